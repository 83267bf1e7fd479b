// Where a run finds its server and how it fetches the common, MAC-named and custom files.
#include <cstring>
#include <strings.h>

#include "autoLauncher.h"
#include "autoParser.h"
#include "clientSettings.h"
#include "fileStream.h"
#include "log.h"
#include "msgIds.h"
#include "net/netif.h"
#include "phoneFiles.h"
#include "platform/chtime.h"
#include "platform/clock.h"
#include "platform/deviceLib.h"
#include "platform/msgbus.h"
#include "platform/runStatus.h"
#include "platform/settings.h"
#include "platform/textUtil.h"
#include "runReport.h"
#include "sysutil.h"

namespace {

const char* const kDhcpFile = "/tmp/plovant_dhcp_options";
// Must stay apart from every code parseAndApply returns, since fetchAndApply hands both back
// through one int and 0 there means applied.
const int kNotFetched = -3;

int profileInt(const char* key, int def) { return kobGetProfileInt(kSystemIni, kAutopSection, key, def); }

bool endsWith(const std::string& s, char c) { return !s.empty() && s.back() == c; }

// The extension (from the last '.') names a configuration file.
bool hasConfigExtension(const std::string& text) {
    // The last dot decides, so "a.cfg.bak" is no configuration file. Only the extension's own
    // length is compared, ignoring case, so "boot.PHP?id=1" is one.
    size_t dot = text.rfind('.');
    if (dot == std::string::npos) return false;
    for (const char* ext : {".cfg", ".ini", ".php", ".xml"})
        if (strncasecmp(text.c_str() + dot, ext, std::strlen(ext)) == 0) return true;
    return false;
}

// Credentials of the settings or of a record go into a URL that has none of its own. The
// text is parsed without placeholders: "$mac" is replaced once, by WorkingUrl.
std::string mergeCredentials(const std::string& text, const std::string& user, const std::string& password) {
    netUrl url;
    parseUrlText(url, text);
    // Text that is no valid URL on its own goes back unchanged and without credentials;
    // UpgradeFromUrl judges it again once WorkingUrl has filled it in.
    if (!isValidUrl(url)) return text;
    // User and password move as a pair: a URL that names its own user keeps its own password, even
    // an empty one.
    if (url.user.empty() && !user.empty()) {
        url.user = user;
        url.password = password;
    }
    return composeUrl(url);
}

// The configured server with its stored credentials; the caller has passed the gate.
launchResult configUrlRun() {
    ZLOG(LOG_LEVEL_INFO, "*** Launch Config URL Upgrade\n");
    std::string url = sysGetRegString(kSystemIni, kAutopSection, "strServerURL", "");
    std::string user, password;
    storedCredentials(user, password);
    launchResult result = autoLauncher::UpgradeFromUrl(mergeCredentials(url, user, password), nullptr);
    explicit_bzero(&password[0], password.size());
    return result;
}

// "C0A80101" -> "192.168.1.1": at most eight hex digits with no "2e" ('.') pair.
bool looksLikeHexIpv4(const std::string& hex) {
    if (hex.size() > 8) return false;
    // Steps by whole bytes, so a "2E" that straddles two bytes does not count: "C2E00101" is C2 E0
    // 01 01 and stays an address, 194.224.1.1.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        if (hex[i] == '2' && (hex[i + 1] == 'e' || hex[i + 1] == 'E')) return false;
    return true;
}

// A value with a lone nibble or a non-hex digit names no address: empty text.
std::string hexIpv4ToText(const std::string& hex) {
    if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return std::string();
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (!out.empty()) out += '.';
        out += std::to_string(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    }
    return out;
}

std::string hexToText(const std::string& hex) {
    // The spare byte keeps &bytes[0] on real storage even for empty text, where the size is 0 / 2
    // + 1 = 1.
    std::string bytes(hex.size() / 2 + 1, '\0');
    int n = kobText2Bin(hex.c_str(), reinterpret_cast<unsigned char*>(&bytes[0]), static_cast<int>(bytes.size()));
    if (n < 0) return std::string();
    bytes.resize(static_cast<size_t>(n));
    // The option's text ends at its first NUL.
    size_t nul = bytes.find('\0');
    return nul == std::string::npos ? bytes : bytes.substr(0, nul);
}

// A vendor option "code, length, URL" becomes the URL.
void stripSubOptionHeader(std::string& text) {
    for (const char* word : {"ftp", "tftp", "http", "https"}) {
        size_t at = text.find(word);
        // A word at position 0 means the text already starts with its URL, so there is no header
        // to remove.
        if (at == std::string::npos || at == 0 || text.size() < 2) continue;
        unsigned char len = static_cast<unsigned char>(text[1]);
        unsigned char n2 = static_cast<unsigned char>(text.size() - 2);
        unsigned char n1 = static_cast<unsigned char>(text.size() - 1);
        if (len == n2 || len == n1) text.erase(0, 2);
    }
}

// Tries the URLs in the order DhcpOptionUrls lists them and stops at the first server that
// delivers a file; the later ones are then not contacted.
launchResult readDhcpOptionUrls() {
    for (const std::string& url : autoLauncher::DhcpOptionUrls())
        if (autoLauncher::UpgradeFromUrl(url, nullptr) > 0) return LAUNCH_FETCHED;
    return LAUNCH_EMPTY;
}

// Two bounded waits, first for the netServer thread to exist, then for it to answer 1. Each sleeps
// at most 180 times for a second, and each question can block another 500 ms. The run goes on
// after the limits too, so a caller gets no verdict from here.
void waitNetworkService() {
    int waits = 0;
    while (msgGetThreadByName("netServer") == 0 && waits++ < 180) {
        ZLOG(LOG_LEVEL_ERROR, "netServer isn't runing, sleep 1s!\n\n");
        kobSleep(1000);
    }
    // Looks the thread up anew for each question, so a netServer that was restarted during the
    // wait is still found.
    auto ask = [] {
        return msgSendMsgToThreadTimeoutEx(msgGetThreadByName("netServer"), MSG_NET_COMPLETE, 0, 0, 0, nullptr, 500);
    };
    waits = 0;
    while (ask() != 1 && waits++ < 180) {
        ZLOG(LOG_LEVEL_ERROR, "network isn't complete, sleep 1s!\n\n");
        kobSleep(1000);
    }
    ZLOG(LOG_LEVEL_INFO, "network complete\n\n");
}

}  // namespace

std::string autoLauncher::UserOptionUrl(const std::string& hex) {
    return looksLikeHexIpv4(hex) ? hexIpv4ToText(hex) : hexToText(hex);
}

// Unlike the user's option, a system option is always decoded as text and may carry a sub-option
// header, which has to go before the URL can be parsed.
std::string autoLauncher::SystemOptionUrl(const std::string& hex) {
    std::string url = hexToText(hex);
    stripSubOptionHeader(url);
    return url;
}

std::string autoLauncher::WorkingUrl(const std::string& text) {
    std::string mac = netGetMACText(0, 0);
    std::string work = text;
    textReplaceAll(work, "$mac", mac);
    if (text.find("$PN") != std::string::npos || text.find("$MA") != std::string::npos) {
        textReplaceAll(work, "$PN", kobGetProfileString(kSystemIni, kAutopSection, "product_name", "Plovant_Hxq_dm"));
        textReplaceAll(work, "$MA", mac);
    }
    // A leading "/" marks a file on the phone itself, so such text must not get the tftp scheme.
    if (work.find("://") == std::string::npos && !textStartsWith(text, "/")) work = "tftp://" + work;
    return work;
}

namespace {

// Downloads one file of the server through the parser and applies it; kNotFetched when
// the URL does not parse or the download fails.
int fetchAndApply(autoParser& parser, const std::string& text, bool forced, runStage stage) {
    netUrl url;
    if (!parseUrlText(url, text)) return kNotFetched;
    runStatus().stage(stage, maskedUrl(url));
    parser.m_strFileUrl = text;
    if (!parser.downloadConfigFile(url, forced)) {
        runStatus().fileVerdict("not fetched");
        return kNotFetched;
    }
    int rc = parser.parseAndApply(forced);
    // Only running out of memory is turned into "not fetched". Other parse errors pass through, so
    // the callers still count the server as one that delivered a file.
    return rc == AUTO_PARSE_NO_MEMORY ? kNotFetched : rc;
}

std::string commonFileName() {
    // The factory settings are asked only when the current ones hold no name.
    std::string name = sysGetRegString(kSystemIni, kAutopSection, "strCommName", "");
    if (name.empty()) name = sysGetRegString(kFactorySystemIni, kAutopSection, "strCommName", "");
    if (name.empty()) ZLOG(LOG_LEVEL_ERROR, "Get COM.cfg name fail\n");
    ZLOG(LOG_LEVEL_INFO, "strCommName = [%s]\n", name.c_str());
    return name;
}

std::string macFileUrl(const std::string& base, const std::string& custom, const std::string& macName) {
    if (custom.empty()) {
        ZLOG(LOG_LEVEL_INFO, "strMacName = [%s]\n", macName.c_str());
        return base + macName;
    }
    ZLOG(LOG_LEVEL_INFO, "Get MAC.CFG's URL OK\n");
    if (hasConfigExtension(custom)) return custom;
    return (endsWith(custom, '/') ? custom : custom + "/") + macName;
}

// Applies the phone's own "-local.cfg" on top of the server's files. CustomProtect switches the
// whole step on; CustomSync makes the server's copy the first choice, with the stored one in
// "/config" as fallback.
void applyCustomLocalFile(autoParser& parser, const std::string& base, const std::string& mac) {
    std::string local = "/config/" + mac + "-local.cfg";
    int protect = profileInt("CustomProtect", 0);
    int syncOn = profileInt("CustomSync", 0);
    ZLOG(LOG_LEVEL_INFO, "Protect = %d, Sync = %d\n", protect, syncOn);
    if (!protect) return;
    int sync = 0;
    if (syncOn) {
        netUrl url;
        if (parseUrlText(url, base + mac + "-local.cfg")) {
            parser.m_strFileUrl = base + mac + "-local.cfg";
            if (parser.downloadFile(url, kAutoCfgFile)) {
                sync = parser.parseAndApply(false);
                // The stored copy is replaced only after a completed download, so a failed one
                // leaves it intact for the fallback below. configServer is told only when the copy
                // succeeded.
                if (sysCopyFile(kAutoCfgFile, local.c_str()) == 0)
                    msgSendMsgToThreadTimeoutEx(msgGetThreadByName("configServer"), MSG_CUSTOM_FILE_REFRESHED, 0, 1, 0, nullptr, 500);
            } else {
                sync = kNotFetched;
            }
        }
    }
    // Falls through to the stored copy when syncing is off, or when the download failed or
    // parseAndApply returned an error.
    if (syncOn && sync == 0) return;
    netUrl url;
    if (parseUrlText(url, local)) {
        parser.m_strFileUrl = local;
        // The stored file takes the same route as a server's file, through kAutoCfgFile, before it
        // is parsed.
        if (parser.downloadFile(url, kAutoCfgFile)) parser.parseAndApply(false);
    }
}

}  // namespace

// Both settings must be on: the one that lets TR069 disable these runs, and TR069 itself.
bool autoLauncher::IsTr069Blocking() {
    return kobGetProfileInt(kSystemIni, "zapro_enable", "tr069_disable_zapro_start", 0) != 0 &&
           kobGetProfileInt("/config/TR069/tr069.ini", "ManagementServer", "EnableTR069", 0) != 0;
}

static bool gateBlocks() {
    if (!autoLauncher::IsTr069Blocking()) return false;
    ZLOG(LOG_LEVEL_INFO, "TR069 is runing, Zapro disabled!\n");
    return true;
}

int autoLauncher::WaitNetworkReady() {
    runStatus().stage(runStage::network);
    chTimeout deadline(120000);
    for (;;) {
        // Tested before the deadline, so a ready network returns at once and the last sleep is
        // still followed by one more look.
        if (netGetNetworkSta() == 2) return 1;
        if (deadline.IsTimeout()) {
            ZLOG(LOG_LEVEL_INFO, "Network not ready, skip upgrade\n");
            return 0;
        }
        ZLOG(LOG_LEVEL_INFO, "Wait network for upgrade\n");
        kobSleep(1000);
    }
}

// The launch handler has passed the gate already; LaunchByPriority waits for the network.
launchResult autoLauncher::LaunchUpgrade(autoPoweronState poweron) {
    ZLOG(LOG_LEVEL_INFO, "*** Launch Upgrade\n");
    return LaunchByPriority(poweron, true);
}

// Tries the DHCP options and the configured URL in the order url_priority gives, 0 meaning DHCP
// first; the second source is used only when the first fetched nothing. The network wait happens
// once here, which is why LaunchDhcp is called with false.
launchResult autoLauncher::LaunchByPriority(autoPoweronState poweron, bool gatePassed) {
    if (!WaitNetworkReady()) return LAUNCH_EMPTY;
    bool first = poweron == autoPoweronState::POWERON_NONE;
    // With POWERON_NONE the configured URL needs bEnablePoweron; in any other state it is allowed.
    // With bEnablePoweron 0 and url_priority 1, a POWERON_NONE run therefore uses DHCP alone.
    bool allowed = !first || profileInt("bEnablePoweron", 0) != 0;
    // LaunchConfigUrl checks the TR069 gate itself; a caller that has passed it goes straight to
    // configUrlRun.
    auto configUrl = [gatePassed] { return gatePassed ? configUrlRun() : LaunchConfigUrl(); };
    if (profileInt("url_priority", 0) == 0) {
        if (LaunchDhcp(false) > 0) return LAUNCH_FETCHED;
        return allowed ? configUrl() : LAUNCH_EMPTY;
    }
    if (allowed && configUrl() > 0) return LAUNCH_FETCHED;
    return LaunchDhcp(false);
}

// The order of the result is the order of the attempts: the user's option first, then the system
// options as listed, "66,43" by default. Options without a value are left out.
std::vector<std::string> autoLauncher::DhcpOptionUrls() {
    std::vector<std::string> urls;
    iniFile options;
    options.Load(kDhcpFile);
    std::string userOption = sysGetRegString(kSystemIni, kAutopSection, "listUserOptions", "");
    std::string value = userOption.empty() ? std::string() : options.GetTextValue("DHCP", userOption.c_str(), "");
    if (!value.empty()) {
        ZLOG(LOG_LEVEL_INFO, "User DHCP Option %s URL\n", userOption.c_str());
        urls.push_back(UserOptionUrl(value));
    }
    std::string systemOptions = sysGetRegString(kSystemIni, kAutopSection, "listSystemOptions", "66,43");
    size_t start = 0;
    // "<=" lets an empty last name through, as substr accepts a start equal to the size. For "66,
    // 43" the first pass reads "66" and sets start to 3; the second trims " 43", finds no comma
    // and sets start to 7, past the size of 6, which ends the loop.
    while (start <= systemOptions.size()) {
        size_t comma = systemOptions.find(',', start);
        std::string name = textTrim(systemOptions.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        start = comma == std::string::npos ? systemOptions.size() + 1 : comma + 1;
        std::string hex = name.empty() ? std::string() : options.GetTextValue("DHCP", name.c_str(), "");
        if (hex.empty()) continue;
        ZLOG(LOG_LEVEL_INFO, "System DHCP Option %s URL\n", name.c_str());
        urls.push_back(SystemOptionUrl(hex));
    }
    return urls;
}

launchResult autoLauncher::LaunchDhcp(bool wait) {
    if (byZero) {
        ZLOG(LOG_LEVEL_INFO, "-bzero, not update by DHCP!!\n");
        return LAUNCH_EMPTY;
    }
    ZLOG(LOG_LEVEL_INFO, "*** Launch DHCP Upgrade\n");
    if (wait && !WaitNetworkReady()) return LAUNCH_EMPTY;
    regHandle h = sysRegOpen(kSystemIni, kAutopSection);
    int enabled = sysRegGetInt(h, "bEnableDHCPOption", 1);
    // DHCP options count only on network type 0, and only while bEnableDHCPOption is set; a
    // missing entry counts as set.
    if (netGetNetworkType() != 0 || !enabled) return LAUNCH_EMPTY;
    return readDhcpOptionUrls();
}

// The entry for callers that have not passed the gate. It does not call WaitNetworkReady, so a
// caller that needs that wait does it first, as LaunchByPriority does.
launchResult autoLauncher::LaunchConfigUrl() {
    if (gateBlocks()) return LAUNCH_EMPTY;
    return configUrlRun();
}

launchResult autoLauncher::LaunchUrl(const std::string& url) {
    // The gate comes before the network wait, so a blocked request returns at once instead of
    // after up to 120 seconds.
    if (gateBlocks()) return LAUNCH_EMPTY;
    ZLOG(LOG_LEVEL_INFO, "*** Launch URL Upgrade\n");
    if (!WaitNetworkReady()) return LAUNCH_EMPTY;
    // An empty URL means the configured server; the gate is already passed, so configUrlRun is
    // called directly.
    return url.empty() ? configUrlRun() : UpgradeFromUrl(url, nullptr);
}

// Reached through the launch handler only, which has passed the gate.
launchResult autoLauncher::LaunchWithInfo(const ZaproInfo* info) {
    ZLOG(LOG_LEVEL_INFO, "*** Launch Upgrade With ZaproInfo\n");
    if (!info) {
        ZLOG(LOG_LEVEL_ERROR, "pZaproInfo is NULL\n");
        return LAUNCH_EMPTY;
    }
    if (!WaitNetworkReady()) return LAUNCH_EMPTY;
    return UpgradeFromUrl(InfoUrl(*info), info);
}

std::string autoLauncher::InfoUrl(const ZaproInfo& info) { return mergeCredentials(info.url, info.user, info.password); }

launchResult autoLauncher::UpgradeFromUrl(const std::string& text, const ZaproInfo* info) {
    // The downloaded files hold passwords, decrypted ones too: none stays in "/tmp" after the run.
    struct removeDownload {
        ~removeDownload() { fsRemoveFile(kAutoCfgFile); }
    } cleanup;
    // Set only for a local path containing "xml_browser_config", and passed on only when the URL
    // is taken as a single file; the common and MAC files below are fetched unforced.
    bool forced = textStartsWith(text, "/") && text.find("xml_browser_config") != std::string::npos;
    waitNetworkService();
    refreshClientSettings();
    std::string work = WorkingUrl(text);
    netUrl url;
    parseUrlText(url, work);
    ZLOG(LOG_LEVEL_INFO, "type = %s,hostname = %s, username = %s, psw = ******, port = %d\n", url.scheme.c_str(),
         url.host.c_str(), url.user.c_str(), url.port);
    if (!isValidUrl(url)) {
        ZLOG(LOG_LEVEL_INFO, "Invalid URL !\n");
        return LAUNCH_EMPTY;
    }
    currentRun().Server(url);
    // One parser serves all files of the run, because the common file can set m_strCustomMacUrl,
    // which decides where the MAC file comes from.
    autoParser parser(info);
    if (isFilePath(url) && (hasConfigExtension(url.path) || !url.query.empty())) {
        parser.m_strFileUrl = work;
        runStatus().stage(runStage::configFile, maskedUrl(url));
        if (parser.downloadConfigFile(url, forced))
            return parser.parseAndApply(forced) == AUTO_PARSE_NO_MEMORY ? LAUNCH_EMPTY : LAUNCH_FETCHED;
        ZLOG(LOG_LEVEL_INFO, "File can't be parsed! look upon as DIR\n");
    }
    std::string base = endsWith(work, '/') ? work : work + "/";
    std::string mac = netGetMACText(0, 0);
    int common = fetchAndApply(parser, base + commonFileName(), false, runStage::commonFile);
    // The custom address counts only when the common file was fetched in this run.
    std::string custom = common == kNotFetched ? std::string() : parser.m_strCustomMacUrl;
    // IgnoreMac ends the run here, so the custom local file is skipped along with the MAC file.
    if (profileInt("IgnoreMac", 0)) {
        ZLOG(LOG_LEVEL_WARNING, "MAC cfg update invalid\n");
        return common != kNotFetched ? LAUNCH_FETCHED : LAUNCH_EMPTY;
    }
    int macResult = fetchAndApply(parser, macFileUrl(base, custom, mac + ".cfg"), false, runStage::macFile);
    // Comes last so that the protected local values are applied after those of the common and MAC
    // files.
    applyCustomLocalFile(parser, base, mac);
    return common != kNotFetched || macResult != kNotFetched ? LAUNCH_FETCHED : LAUNCH_EMPTY;
}

// Uses no gate, network wait or download; it parses what is already in place, forced, and turns
// parseAndApply's 0 for success into 1.
int autoLauncher::ApplyLocalFile() {
    autoParser parser(nullptr);
    return parser.parseAndApply(true) == 0 ? 1 : 0;
}
