#pragma once
#include "platform/actions/programGrant.h"
#include "platform/devactions.h"

#include <string>
#include <sys/types.h>
#include <vector>

// What the two backends of the device actions (actions/host, actions/real; the build
// links one) share with the selection in devactions.cpp.

// Exit status of a child, -1 when it died by a signal or could not be waited for.
int actionsWaitExit(pid_t pid);
// What a backend's child does between fork and exec.
class actionsChildSetup {
public:
    virtual ~actionsChildSetup() = default;
    // Runs in the child, which may have been forked from a threaded process: system calls
    // only, no allocation. nullptr when done, else the name of the step that failed (errno
    // set); the program then does not run.
    virtual const char* inChild() const = 0;
    // Namespaces the child starts in (clone flags). With CLONE_NEWPID the child is the
    // namespace's init: it runs the program as its own child and passes its end on.
    virtual unsigned long cloneFlags() const { return 0; }
    // Runs in the program's own process just before exec (same rules as inChild).
    virtual const char* inProgram() const { return nullptr; }
    // The program's environment; nullptr keeps the process's.
    virtual char* const* environment() const { return nullptr; }
};

// fork/exec of argv (argv[0] a path, no search), after setup when given. A program that
// could not be started (setup refused, exec failed) is logged and gives -1 in both modes.
int actionsSpawn(const std::vector<std::string>& argv, deviceActions::runMode mode,
                 const actionsChildSetup* setup = nullptr);
// The backend's word on whether the clock is trusted: -1 when it has none (the kernel
// decides), else 0 or 1.
int actionsClockTrustOverride();
// The backend's MAC address as 12 hex digits, when it has one of its own (many phones
// side by side on one host share a network namespace); false: the interface decides.
bool actionsMacOverride(std::string& hexDigits);
