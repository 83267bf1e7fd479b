#pragma once
#include <string>
#include <vector>

// What a program run by the service is given, planned in the parent; the child applies it.
class programGrant {
public:
    enum kind {
        GRANT_CONFINED,  // the program user, no capabilities, limits, only `writable` writable
        GRANT_ROOT_FILES,  // root's files, but no capabilities, limits, only `writable` writable
        GRANT_INSTALLER  // root of the device: the installer tool of a verified image
    };
    // writable: phone directories the program may write (as the program sees them).
    programGrant(kind k, const std::vector<std::string>& writable);
    // The environment points into the grant's own texts: made in place, never copied.
    programGrant(const programGrant&) = delete;
    programGrant& operator=(const programGrant&) = delete;

    kind grantKind() const { return m_eKind; }
    // Everything read-only but the writable directories (needs a private mount namespace).
    const char* confineWrites() const;
    // Limits (not for the installer), ids, no capabilities, no new privileges.
    const char* dropPrivileges() const;
    // PATH, and ZAPR_ROOT when given.
    char* const* environment() const { return m_vEnv.data(); }
    void setRootVariable(const char* root);
    unsigned programUid() const { return m_nUid; }
    unsigned programGid() const { return m_nGid; }

private:
    void pointEnvironment();

    kind m_eKind;
    std::vector<std::string> m_vWritable;
    unsigned m_nUid, m_nGid;
    std::vector<std::string> m_vEnvText;
    std::vector<char*> m_vEnv;
};

// The grant of a program the service runs by default: the program user, except the phone's
// factory script (root's files, /config and /tmp) and tar while it unpacks archives (root's
// files, its work directory only).
programGrant defaultGrant(const std::vector<std::string>& argv, const std::vector<std::string>& writable);
