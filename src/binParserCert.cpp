// The certificate parsers: trusted CAs and the phone's own certificate go to the transfer
// library's installers, 802.1X files are copied and their names recorded.
#include "binParser.h"

#include <cstring>

#include "log.h"
#include "phoneFiles.h"
#include "platform/files.h"
#include "platform/settings.h"
#include "platform/transfer.h"
#include "platform/transferConfig.h"
#include "sysutil.h"

namespace {

constexpr const char* kCertStore = "/config/certs/";
constexpr const char* kCertStoreCa = "/config/certs/ca/";
// The firmware key stays too: a server that could remove it could install unsigned images.
constexpr const char* kProtectedCerts[] = {"phoneca", "ca",     "generic",         "phonedev",
                                           "trusted", "server", "firmware_pub.pem"};
constexpr const char* kServerCertStaging = "/tmp/WebServer.pem";
constexpr const char* kDefaultServerCert = "/config/certs/server/WebServer.pem";

bool isProtectedCert(const std::string& name) {
    for (const char* kept : kProtectedCerts)
        if (name == kept) return true;
    return false;
}

// The custom certificates: every entry of the store but the phone's own, and its CA copy.
void removeCustomCerts() {
    std::vector<std::string> names;
    if (!fsListDir(kCertStore, names)) return;
    for (const std::string& name : names) {
        if (isProtectedCert(name)) continue;
        fsRemoveFile((kCertStore + name).c_str());
        fsRemoveFile((kCertStoreCa + name).c_str());
    }
    // A removed certificate must not come back trusted after a power cut.
    fsSyncPath(kCertStore);
    fsSyncPath(kCertStoreCa);
}

}  // namespace

bool autoCertParser::holdsCredential(bool keyOrBundle) {
    const char* source = m_strSourcePath.c_str();
    if (keyOrBundle ? dlHoldsCredential(source) : dlHoldsCertificate(source)) return true;
    ZLOG(LOG_LEVEL_ERROR, "No certificate in [%s]\n", source);
    return false;
}

// ---- trusted CA ---------------------------------------------------------------------------

bool autoCrtParser::Check() { return CheckSpace(); }

bool autoCrtParser::Upgrade() {
    ZLOG(LOG_LEVEL_INFO, "Install CA\n");
    return holdsCredential(false) && dl_install_ca(m_strSourcePath.c_str()) == 0;
}

bool autoCrtParser::Delete(const std::string& target, const std::string& command) {
    if (target.empty() || command.empty()) {
        ZLOG(LOG_LEVEL_WARNING, "Null pointer\n");
        return false;
    }
    if (parseDeleteCommand(command).m_eKind != binDeleteCommand::ALL_FILES) {
        ZLOG(LOG_LEVEL_ERROR, "Just [Delete All Crt Type] Supported\n");
        return false;
    }
    removeCustomCerts();
    if (!autoBinParser::Delete(target, command)) ZLOG(LOG_LEVEL_WARNING, "Delete crt fail\n");
    return true;
}

// ---- the phone's own certificate ------------------------------------------------------------

bool autoPemParser::Check() { return CheckSpace(); }

bool autoPemParser::Upgrade() {
    ZLOG(LOG_LEVEL_INFO, "Install Server CA\n");
    if (!holdsCredential(false)) return false;
    // It usually carries the private key: readable by the owner only, also while staged.
    // A download that is the staging file already is not copied onto and removed.
    if (m_strSourcePath != kServerCertStaging) {
        fsCopyFileAtomic(m_strSourcePath.c_str(), kServerCertStaging, 0600);
        fsRemoveFile(m_strSourcePath.c_str());
    }
    const bool named = m_strTargetPath.find(".pem") != std::string::npos ||
                       m_strTargetPath.find(".PEM") != std::string::npos;
    const std::string file = named ? m_strTargetPath : kDefaultServerCert;
    const std::string previous = dlCurrentConfig().serverCert;
    dl_set_option(DL_OPT_SERVER_CERT, file.c_str());
    if (dl_install_ser_ca(kServerCertStaging) != 0) {
        // Refused: the library keeps the certificate it had.
        dl_set_option(DL_OPT_SERVER_CERT, previous.c_str());
        return false;
    }
    fsRemoveFile(kServerCertStaging);
    return true;
}

bool autoPemParser::Delete(const std::string& target, const std::string& command) {
    if (target.empty()) {
        ZLOG(LOG_LEVEL_WARNING, "Null pointer\n");
        return false;
    }
    ZLOG(LOG_LEVEL_INFO, "Delete Server CA\n");
    return autoBinParser::Delete(target, command);
}

// ---- 802.1X ---------------------------------------------------------------------------------

bool auto802_1XCrtParser::Check() { return CheckSpace(); }

bool auto802_1XCrtParser::Upgrade() {
    // A client file may hold the private key: readable by the owner only.
    if (!holdsCredential(true) || !copyToTarget(0600)) return false;
    size_t slash = m_strSourcePath.rfind('/');
    if (slash == std::string::npos) return true;
    const std::string name = m_strSourcePath.substr(slash + 1);
    if (m_strItemKey == "root_cert_url")
        kobSetProfileString(kSystemIni, "802.1X", "CA_FileName", name.c_str());
    else if (m_strItemKey == "client_cert_url")
        kobSetProfileString(kSystemIni, "802.1X", "Device_FileName", name.c_str());
    return true;
}
