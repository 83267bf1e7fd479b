/*
 * Reads the phone's ini settings and passes them one by one to the transfer library through
 * dl_set_option. The start-up path initialises the library, then sets everything; the refresh path
 * skips initialisation and repeats just the log level, trust, certificate, IPv6 and user agent
 * settings. Both share the small helpers below, which reread the ini on every call, so nothing is
 * cached here. A rejected option is at most logged: the remaining ones are still applied and both
 * entry points return true.
 */
#include "clientSettings.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "log.h"
#include "phoneFiles.h"
#include "platform/deviceLib.h"
#include "platform/settings.h"
#include "platform/textUtil.h"
#include "platform/transfer.h"
#include "sysutil.h"

namespace {

const char* const kDefaultAgent = "Http(s) Client 1.0";
const char* const kCertDir = "/config/certs/";
const char* const kServerCert = "/config/certs/server/WebServer.pem";
constexpr size_t kMaxAgent = 255;
// 60 * 1024 * 1024.
constexpr int kMaxSize = 62914560;
constexpr int kRedirectLimit = 5;

int systemInt(const char* section, const char* key, int def) {
    return kobGetProfileInt(kSystemIni, section, key, def);
}

// A null failure text makes a rejected option silent; the caller learns of a failure in neither
// case.
void setInt(int code, int value, const char* failure) {
    if (dl_set_option(code, &value) != 0 && failure) ZLOG(LOG_LEVEL_ERROR, "%s", failure);
}

void setText(int code, const std::string& value, const char* failure) {
    if (dl_set_option(code, value.c_str()) != 0 && failure) ZLOG(LOG_LEVEL_ERROR, "%s", failure);
}

void applyLogLevel() {
    int level = systemInt("sipServerOptions", "nLogLevel", 3);
    // Values outside 4 to 6 fall back to 3 instead of being clamped to the nearest bound, so a
    // stored 9 gives 3, not 6.
    if (level < 4 || level > 6) level = 3;
    dl_set_log_module_level(0, level);
}

void setTrustPath() {
    setText(DL_OPT_TRUST_DIR, kCertDir, "Set trust path err\n");
    int caCert = systemInt("https", "CaCert", 0);
    // CaCert 1 uses the same directory as the option above, 2 the ca directory, and any other
    // value, including a missing key, phoneca.
    const char* inUse = caCert == 1 ? kCertDir : caCert == 2 ? "/config/certs/ca/" : "/config/certs/phoneca/";
    setText(DL_OPT_TRUST_DIR_IN_USE, inUse, "Set trust use path err\n");
}

void setServerCert() {
    setText(DL_OPT_SERVER_CERT, kServerCert, "Set server file err\n");
    int devCert = systemInt("https", "DevCert", 0);
    setText(DL_OPT_SERVER_CERT_IN_USE, devCert == 1 ? kServerCert : "/config/certs/phonedev/WebServer.pem",
            "Set server use file err\n");
}

void setCnValidation() { setInt(DL_OPT_CN_VALIDATION, systemInt("https", "CNValidation", 0) == 1 ? 1 : 0, nullptr); }

// Modes 1 and 2 give 1; any other mode, like a missing key, gives 0.
int ipv6Flag() {
    int mode = systemInt("Network", "IPAddressMode", 0);
    return mode == 1 || mode == 2 ? 1 : 0;
}

std::string colonMac(const std::string& mac) {
    char text[32] = {0};
    const char* m = mac.c_str();
    // The format reads pairs up to offset 11, so shorter text is returned unchanged.
    // "001122AABBCC" becomes "00:11:22:AA:BB:CC"; characters after the twelfth are dropped.
    if (mac.size() < 12) return mac;
    std::snprintf(text, sizeof text, "%.2s:%.2s:%.2s:%.2s:%.2s:%.2s", m, m + 2, m + 4, m + 6, m + 8, m + 10);
    return text;
}

std::string buildUserAgent(std::string agent) {
    std::string firmware = kobGetProfileString("/phone/version", "version", "FIRMWARE_VERSION", "...");
    const char* macText = netGetMACText(0, 0);
    // A std::string must not be built from a null pointer, so a missing address becomes empty
    // text.
    std::string mac = macText ? macText : "";
    if (agent.find("$HW_VER") != std::string::npos) textReplaceAll(agent, "$HW_VER", sysGetHardwareVersion());
    textReplaceAll(agent, "$FW_VER", firmware);
    // "$MAC" is also the start of "$MAC_NO_COLON", so the longer name is tested first; replacing
    // "$MAC" there would leave "_NO_COLON" behind in the agent.
    if (agent.find("$MAC_NO_COLON") != std::string::npos)
        textReplaceAll(agent, "$MAC_NO_COLON", mac);
    else
        textReplaceAll(agent, "$MAC", colonMac(mac));
    // The cut comes after the replacements because they can lengthen the text.
    if (agent.size() > kMaxAgent) agent.resize(kMaxAgent);
    return agent;
}

// Called only from applyClientSettings, so a changed timeout, speed limit or transfer time is not
// picked up by a refresh.
void setTransferOptions() {
    setInt(DL_OPT_SSL_METHOD, 0, "Set ssl metohd err\n");
    setInt(DL_OPT_TRUST_CERTS, systemInt("https", "TrustCertificates", 1), "Set ssl trust err\n");
    setInt(DL_OPT_IPV6, ipv6Flag(), "Set IPv6 state err\n");
    setInt(DL_OPT_REDIRECT_LIMIT, kRedirectLimit, "Set redirect time err\n");
    setInt(DL_OPT_TIMEOUT, systemInt("HttpServer", "TimeOut", 5), "Set time out err\n");
    setInt(DL_OPT_MAX_SIZE, kMaxSize, "Set max size err\n");
    // A server that drips bytes, or trickles a file for hours, must not hold a run.
    setInt(DL_OPT_LOW_SPEED_LIMIT, systemInt("HttpServer", "LowSpeedLimit", 1024), "Set low speed limit err\n");
    setInt(DL_OPT_LOW_SPEED_TIME, systemInt("HttpServer", "LowSpeedTime", 30), "Set low speed time err\n");
    setInt(DL_OPT_MAX_TIME, systemInt("HttpServer", "MaxTransferTime", 0), "Set transfer time err\n");
    // The library's fixed ring configuration: flag bytes 0 and 1, then the NUL-terminated
    // name "test1". The block's layout is part of the library's option contract; it is no
    // test value and stays as the library expects it.
    unsigned char block[128] = {0, 1};
    // Six bytes: the five letters and their NUL, at offsets 2 to 7; the rest of the block stays
    // zero.
    std::memcpy(block + 2, "test1", 6);
    if (dl_set_option(DL_OPT_BLOCK128, block) != 0) ZLOG(LOG_LEVEL_ERROR, "Set ring cfg err\n");
}

}  // namespace

bool applyClientSettings() {
    dl_config_init();
    dl_log_init(3, 0);
    applyLogLevel();
    setTrustPath();
    setServerCert();
    setCnValidation();
    // An empty user setting falls through to the factory file, and an empty result there to the
    // built-in agent.
    std::string pattern = kobGetProfileString(kSystemIni, "HttpServer", "strUserAgent", "");
    if (pattern.empty()) pattern = kobGetProfileString(kFactorySystemIni, "HttpServer", "strUserAgent", kDefaultAgent);
    if (pattern.empty()) pattern = kDefaultAgent;
    setText(DL_OPT_USER_AGENT, buildUserAgent(pattern), "Set UA err\n");
    setTransferOptions();
    return true;
}

bool refreshClientSettings() {
    setInt(DL_OPT_TRUST_CERTS, systemInt("https", "TrustCertificates", 1), "Set ssl trust err\n");
    applyLogLevel();
    setInt(DL_OPT_IPV6, ipv6Flag(), "Set IPv6 state err\n");
    setTrustPath();
    setServerCert();
    setCnValidation();
    // The factory file counts only at start-up.
    std::string pattern = kobGetProfileString(kSystemIni, "HttpServer", "strUserAgent", kDefaultAgent);
    if (pattern.empty()) pattern = kDefaultAgent;
    // Unlike at start-up, a rejected user agent is not logged here.
    setText(DL_OPT_USER_AGENT, buildUserAgent(pattern), nullptr);
    return true;
}
