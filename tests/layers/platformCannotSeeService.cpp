// A platform source cannot include a service header.
#include "platform/files.h"
#include "autoServer.h"

int probePlatformCannotSeeService() { return 0; }
