// A platform source sees the platform's headers and the log.
#include "log.h"
#include "platform/msgbus.h"
#include "platform/settings.h"

int probePlatformSeesPlatform() { return LOG_LEVEL_INFO; }
