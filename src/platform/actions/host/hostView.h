#pragma once
#include "platform/actions/backend.h"

#include <string>
#include <vector>

// The machine as a program of the phone must see it on a development host: the phone's own
// directories (/tmp, /config, /phone, /boot, /data, ...) and device nodes are the phone
// root's, everything else is the host's, read-only. The child builds it in a private mount
// namespace of its own just before exec, so the view goes away with the child and the
// host's mounts never change. Everything is planned in the parent; the child only makes
// system calls.
class hostPhoneView : public actionsChildSetup {
public:
    // root: the phone root on the host ("" for "/": the host is the phone, nothing to map).
    explicit hostPhoneView(const std::string& root);

    const char* inChild() const override;
    char* const* environment() const override { return m_vEnv.data(); }

private:
    enum stepKind { STEP_DIR, STEP_FILE, STEP_LINK, STEP_TMPFS };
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
    void planEnvironment();
    const char* enterNamespace() const;
    const char* makeStep(const viewStep& step, int rootFd) const;

    std::string m_strRoot;
    std::vector<viewStep> m_vSteps;
    std::string m_strUidMap, m_strGidMap;
    std::vector<std::string> m_vEnvText;
    std::vector<char*> m_vEnv;
};
