#pragma once
#include "platform/actions/backend.h"

#include <string>
#include <vector>

// The machine as a program of the phone must see it on a development host: the phone's own
// directories (/tmp, /config, /phone, /boot, /data, ...) and device nodes are the phone
// root's (nosuid, nodev), everything else is the host's, read-only; /proc is the view's
// own and /sys is absent. The child starts in private mount and PID namespaces (and a user
// namespace when not root), builds the view as the namespace's init and starts the program
// with the grant's ids and limits and without capabilities, so the view goes away with it
// and the host's mounts never change. Everything is planned in the parent; the child only
// makes system calls.
class hostPhoneView : public actionsChildSetup {
public:
    // root: the phone root on the host ("" for "/": the host is the phone, nothing to map).
    hostPhoneView(const std::string& root, const programGrant& grant);

    const char* inChild() const override;
    unsigned long cloneFlags() const override;
    const char* inProgram() const override;
    char* const* environment() const override { return m_grant.environment(); }

private:
    enum stepKind { STEP_DIR, STEP_FILE, STEP_LINK, STEP_TMPFS, STEP_PROC, STEP_PTS };
    struct viewStep {
        stepKind kind;
        std::string source;  // host path, or a path below the old root ("" for tmpfs)
        std::string target;  // path below the new root
        bool fromRoot;       // source is relative to the phone root
        bool readOnly;
    };

    void planHostEntries();
    void planDevices();
    void planPhoneEntries(const std::string& dir);
    const char* enterNamespace() const;
    const char* makeStep(const viewStep& step, int rootFd) const;

    std::string m_strRoot;
    std::vector<viewStep> m_vSteps;
    const programGrant& m_grant;
    std::string m_strUidMap, m_strGidMap;
};
