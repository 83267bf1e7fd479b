#pragma once
#include "platform/devactions.h"

#include <string>
#include <sys/types.h>
#include <vector>

// What the two backends of the device actions (actions/host, actions/real; the build
// links one) share with the selection in devactions.cpp.

// Exit status of a child, -1 when it died by a signal or could not be waited for.
int actionsWaitExit(pid_t pid);
// fork/exec of argv; the child first runs prepare when given. 127 is the exit status of a
// program that could not be started.
int actionsSpawn(const std::vector<std::string>& argv, deviceActions::runMode mode, void (*prepare)());
// The backend's word on whether the clock is trusted: -1 when it has none (the kernel
// decides), else 0 or 1.
int actionsClockTrustOverride();
// The backend's MAC address as 12 hex digits, when it has one of its own (many phones
// side by side on one host share a network namespace); false: the interface decides.
bool actionsMacOverride(std::string& hexDigits);
