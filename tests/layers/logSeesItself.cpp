// The log's own view holds its header.
#include "log.h"

int probeLogSeesItself() { return LOG_LEVEL_INFO; }
