// The log is the bottom layer: it cannot include a platform header.
#include "log.h"
#include "platform/root.h"

int probeLogCannotSeePlatform() { return 0; }
