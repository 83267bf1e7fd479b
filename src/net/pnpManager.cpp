/*
 * Asks for a provisioning URL over SIP and passes the answer to the autoServer thread. A request
 * message opens a discovery: a SUBSCRIBE goes out and is repeated by one timer, while a second
 * polls the socket and a third ends the discovery. A matching response stops the repetition; a
 * NOTIFY is acknowledged, checked and its URL posted. The socket is opened only during a discovery
 * with the feature enabled and the network up, so m_bDiscovering and m_bActive must be set before
 * pnpOpenSocket().
 */
#include "net/pnpManager.h"

#include <cstdio>
#include <strings.h>

#include "fileStream.h"
#include "log.h"
#include "msgIds.h"
#include "net/netif.h"
#include "phoneFiles.h"
#include "platform/clock.h"
#include "platform/deviceLib.h"
#include "platform/settings.h"
#include "platform/textUtil.h"
#include "sysutil.h"

namespace {

const char* const kService = "autoServer";
const char* const kVersionFile = "/phone/version";
const char* const kSipAccount = "/config/user/voip/sipAccount0.cfg";
// The poll takes what has arrived without waiting, so the loop is never kept from its
// messages (a stop among them); a bound keeps a flood from holding it either.
constexpr int kReceiveWaitMs = 0;
constexpr int kDatagramsPerPoll = 16;
constexpr int kTtlOwnSegment = 1;

// "001122aabbcc" becomes "00:11:22:aa:bb:cc", 17 characters and the terminator. Text shorter than
// 12 is returned as it is, since the fixed offsets would run past its end.
std::string colonMac(const std::string& mac) {
    if (mac.size() < 12) return mac;
    char text[18];
    std::snprintf(text, sizeof text, "%.2s:%.2s:%.2s:%.2s:%.2s:%.2s", mac.c_str(), mac.c_str() + 2, mac.c_str() + 4,
                  mac.c_str() + 6, mac.c_str() + 8, mac.c_str() + 10);
    return text;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string modelText() {
    std::string model = KOB_SubClass::kobGetRegistryString(kVersionFile, "version", "modelName", "VideoPhone");
    return model.empty() || model == "VideoPhone" ? sysGetDeviceName() : model;
}

bool isTransferScheme(const std::string& scheme) {
    for (const char* s : {"http", "https", "ftp", "tftp"})
        if (scheme == s) return true;
    return false;
}

// A Content-Length value as a count: -1 unless it is a plain decimal number.
long contentLength(const std::string& value) {
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return -1;
    // Ten digits or more are capped, because std::stol throws when the number does not fit a long.
    // The cap does no harm: the caller cuts the body with substr, which stops at its end.
    return value.size() > 9 ? 999999999L : std::stol(value);
}

netUrl parsedUrl(const std::string& text) {
    netUrl url;
    parseUrlText(url, text);
    return url;
}

}  // namespace

// One tick value serves as branch, From tag and Call-ID: tick 5000 gives branch z9hG4bK5000, where
// z9hG4bK is the prefix SIP prescribes. The Call-ID form and the CSeq of 1 are what IsOurCallId()
// and OnResponse() compare with, so change them together.
sipMessage pnpBuildSubscribe(const pnpSubscribeValues& v) {
    const std::string uri = "sip:MAC" + v.mac + "@" + v.domain;
    const std::string tick = std::to_string(v.tick);
    sipMessage m;
    m.startLine = "SUBSCRIBE " + uri + " SIP/2.0";
    m.headers = {
        "Via: SIP/2.0/UDP " + v.local + ";branch=z9hG4bK" + tick,
        "From: <" + uri + ">;tag=" + tick,
        "To: <" + uri + ">",
        "Call-ID: " + tick + "@" + v.localIp,
        "CSeq: 1 SUBSCRIBE",
        "Contact: <sip:MAC" + v.mac + "@" + v.local + ">",
        "Max-Forwards: 70",
        "User-Agent: " + v.userAgent,
        "Expires: 0",
        "Event: ua-profile;profile-type=\"device\";vendor=" + quoted(v.vendor) + ";model=" + quoted(v.model) +
            ";version=" + quoted(v.version),
        "Accept: application/url",
        "Content-Length: 0",
    };
    return m;
}

// Echoes the headers by which the sender matches a response to its request; repeated lines such as
// several Via are all copied.
sipMessage pnpBuildNotifyAck(const sipMessage& notify) {
    sipMessage ack;
    ack.startLine = "SIP/2.0 200 OK";
    for (const char* name : {"Via", "Record-Route", "From", "To", "Call-ID", "CSeq"})
        for (const std::string& line : notify.headerLines(name)) ack.headers.push_back(line);
    ack.headers.push_back("Content-Length: 0");
    return ack;
}

std::string pnpProvisioningUrl(const std::string& text) {
    std::string candidate = textTrim(text);
    for (char c : candidate)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::string();
    // Only a URL that names its scheme: a bare path would be read as a local file.
    if (candidate.find("://") == std::string::npos) return std::string();
    netUrl url;
    if (!parseUrlText(url, candidate) || !isTransferScheme(url.scheme) || !isValidUrl(url)) return std::string();
    // The trimmed text itself is returned, not a form rebuilt from the parsed parts; an empty
    // string means refused.
    return candidate;
}

std::string pnpUserAgent(std::string text, const std::string& hardware, const std::string& firmware,
                         const std::string& mac) {
    textReplaceAll(text, "$HW_VER", hardware);
    textReplaceAll(text, "$FW_VER", firmware);
    // Must come before $MAC, which is its beginning: the other way round "$MAC_NO_COLON" would
    // turn into the colon form followed by "_NO_COLON".
    textReplaceAll(text, "$MAC_NO_COLON", mac);
    textReplaceAll(text, "$MAC", colonMac(mac));
    return text;
}

PNPManger::PNPManger() : chThreadLocal(kPnpThread) {}

// Settings are read when the thread starts: this object is built before the phone root is known.
PNPManger::~PNPManger() {
    KillTimers();
    StopTimer(&m_timerDiscovery);
}

// Leaves the discovery timer running: a network change during a discovery must not remove its time
// limit. Code that ends a discovery stops that timer itself.
void PNPManger::KillTimers() {
    StopTimer(&m_timerMonitor);
    StopTimer(&m_timerRequest);
}

void PNPManger::OnThreadStart() {
    KillTimers();
    pnpReadConfig();
    pnpOpenSocket();
}

void PNPManger::OnThreadStop() {
    m_bActive = false;
    CloseDiscovery();
}

// Has to run before the first SUBSCRIBE, as pnpOpenSocket() opens nothing while m_bDiscovering is
// false. Forgetting the old Call-IDs keeps late responses to an earlier request from stopping the
// new repetition, and restarting the timer gives the new request the full time.
void PNPManger::OpenDiscovery() {
    m_bDiscovering = true;
    m_vecSubscribeCallIds.clear();
    StopTimer(&m_timerDiscovery);
    StartTimer(&m_timerDiscovery, kDiscoveryMs, this, asMsgMethod(&PNPManger::pnpOnDiscoveryEnd));
}

// Outside a discovery nothing is received at all: a NOTIFY then changes nothing.
void PNPManger::CloseDiscovery() {
    if (m_bDiscovering) ZLOG(LOG_LEVEL_INFO, "PNP discovery ended\n");
    m_bDiscovering = false;
    KillTimers();
    StopTimer(&m_timerDiscovery);
    m_socket.close();
}

int PNPManger::pnpOnDiscoveryEnd(msgObject&) {
    CloseDiscovery();
    return 1;
}

int PNPManger::OnMessage(msgObject& msg) {
    switch (msg.message) {
    case MSG_NET_CHANGED:
        OnNetworkChanged();
        return 1;
    case MSG_PNP_START:
        return OnRequest(msg);
    case MSG_PNP_USED:
        OnPnpUsed();
        return 1;
    case MSG_TIMER:
        return OnTimerMessage(msg);
    default:
        return 0;
    }
}

void PNPManger::pnpReadConfig() {
    m_bEnabled = kobGetProfileInt(kSystemIni, kAutopSection, "bEnablePNP", 0) != 0;
    // The network is queried only when the feature is enabled, which spares a disabled phone the
    // error record queryLocalIp() writes when there is no address.
    m_bActive = m_bEnabled && netGetNetworkSta() == 2;
}

void PNPManger::pnpOpenSocket() {
    // openBound() refuses a socket that is already open, and the local address may have changed
    // since the last bind.
    m_socket.close();
    if (!m_bActive) {
        ZLOG(LOG_LEVEL_INFO, "No need PNP Monitor. Reason: %s\n", m_bEnabled ? "NET UNAVAIL" : "PNP CLOSED");
        return;
    }
    if (!m_bDiscovering) return;
    std::string ip;
    queryLocalIp(ip);
    if (!m_socket.openBound(ip.c_str(), kLocalPort)) {
        ZLOG(LOG_LEVEL_ERROR, "Fail to create PNP socket. IP[%s]\n", ip.c_str());
        return;
    }
    m_socket.setMulticastOut(kTtlOwnSegment);
}

void PNPManger::OnNetworkChanged() {
    KillTimers();
    pnpReadConfig();
    if (m_bActive && m_bDiscovering) {
        pnpOpenSocket();
        StartTimer(&m_timerMonitor, kMonitorMs, this, asMsgMethod(&PNPManger::pnpOnMonitorTimer));
    } else {
        // m_bDiscovering is left as it is, so when the network returns before the time limit the
        // same discovery gets its socket back.
        m_socket.close();
    }
}

// The service used the answer: its wait is over.
void PNPManger::OnPnpUsed() {
    pnpReadConfig();
    CloseDiscovery();
}

int PNPManger::OnRequest(msgObject& msg) {
    KillTimers();
    const char* data = static_cast<const char*>(msg.GetExtraData());
    std::string target = data ? std::string(data, static_cast<size_t>(msg.GetExtraSize())) : std::string();
    // The data may come with or without a terminator: everything before the first NUL is taken, or
    // all of it when there is none.
    m_strTarget = target.substr(0, target.find('\0'));
    if (m_strTarget.empty()) {
        ZLOG(LOG_LEVEL_WARNING, "PNP Request URL Invalid !\n");
        return 0;
    }
    OpenDiscovery();
    pnpSendSubscribe();
    m_nRepeatMs = kRequestMs;
    StartTimer(&m_timerRequest, kRequestMs, this, asMsgMethod(&PNPManger::pnpOnRequestTimer));
    ZLOG(LOG_LEVEL_INFO, "Start Requset pnp url timer\n");
    return 1;
}

int PNPManger::pnpOnRequestTimer(msgObject&) {
    StopTimer(&m_timerRequest);
    pnpSendSubscribe();
    // Counts up to the last repetition. With kRequestMs as K the value starts at K; the first two
    // firings raise it to 2K and 3K and start the timer again, the third raises it to 4K and does
    // not. That makes at most four SUBSCRIBEs, the first one included.
    m_nRepeatMs += kRequestMs;
    if (m_nRepeatMs <= 3 * kRequestMs)
        StartTimer(&m_timerRequest, kRequestMs, this, asMsgMethod(&PNPManger::pnpOnRequestTimer));
    return 1;
}

void PNPManger::pnpSendSubscribe() {
    pnpSubscribeValues v;
    queryLocalIp(v.localIp);
    const char* mac = netGetMACText(0, 0);
    v.mac = mac ? mac : "";
    if (!IsReady()) {
        pnpReadConfig();
        pnpOpenSocket();
        // Nothing is sent this time, but a pending repetition tries to open the socket again.
        if (!IsReady()) return;
    }
    netAddress destination;
    // The target must be a numeric address, as set() looks up no host names.
    if (!destination.set(m_strTarget.c_str(), kServerPort)) {
        ZLOG(LOG_LEVEL_WARNING, "PNP target [%s] is no address\n", m_strTarget.c_str());
        return;
    }
    v.version = kobGetProfileString(kVersionFile, "version", "FIRMWARE_VERSION", "...");
    v.domain = KOB_SubClass::kobGetRegistryString(kSystemIni, kAutopSection, "PNPDomainName", "224.0.1.75");
    v.model = modelText();
    v.vendor = KOB_SubClass::kobGetRegistryString(kSystemIni, kAutopSection, "PNPEventVendor", "Plovant");
    ZLOG(LOG_LEVEL_INFO, "EventVendor = %s, EventModel = %s\n", v.vendor.c_str(), v.model.c_str());
    v.local = v.localIp + ":" + std::to_string(kLocalPort);
    v.tick = kobGetTickCount();
    v.userAgent = pnpUserAgent(KOB_SubClass::kobGetRegistryString(kSipAccount, "General", "UserAgent", ""),
                               sysGetHardwareVersion(), v.version, v.mac);
    std::string datagram = pnpBuildSubscribe(v).serialise();
    // Every repetition has a tick of its own and so a new Call-ID; all are kept, since a response
    // may belong to any of them.
    m_vecSubscribeCallIds.push_back(std::to_string(v.tick) + "@" + v.localIp);
    if (!m_socket.sendTo(datagram.data(), static_cast<int>(datagram.size()), destination))
        ZLOG(LOG_LEVEL_WARNING, "PNP SUBSCRIBE to %s not sent\n", destination.text(true).c_str());
    // A poll already pending is left alone, so repeating the SUBSCRIBE does not put it off.
    if (!FindTimer(&m_timerMonitor)) {
        ZLOG(LOG_LEVEL_INFO, "Start port monitor\n");
        StartTimer(&m_timerMonitor, kMonitorMs, this, asMsgMethod(&PNPManger::pnpOnMonitorTimer));
    }
}

int PNPManger::pnpOnMonitorTimer(msgObject&) {
    StopTimer(&m_timerMonitor);
    if (!IsReady()) return 1;
    // Stops when nothing is waiting, on an error or on an empty datagram; whatever is still queued
    // is left for the next poll.
    for (int n = 0; n < kDatagramsPerPoll && IsReady() && m_socket.receive(kReceiveWaitMs) > 0; ++n)
        OnDatagram(m_socket.peer());
    StartTimer(&m_timerMonitor, kMonitorMs, this, asMsgMethod(&PNPManger::pnpOnMonitorTimer));
    return 1;
}

void PNPManger::OnDatagram(const netAddress& from) {
    const std::vector<unsigned char>& bytes = m_socket.buffer();
    sipMessage message;
    if (!sipParse(bytes.data(), bytes.size(), message)) return;
    if (message.isResponse) {
        OnResponse(message);
        return;
    }
    if (message.method != "NOTIFY" || message.headerValue("Event") != "ua-profile") return;
    // Acknowledged before the body is looked at, so a NOTIFY whose URL is refused later gets its
    // 200 as well.
    std::string ack = pnpBuildNotifyAck(message).serialise();
    m_socket.sendTo(ack.data(), static_cast<int>(ack.size()), from);
    pnpHandleNotify(message);
}

// Only an answer to a SUBSCRIBE of this request ends the repetition.
void PNPManger::OnResponse(const sipMessage& response) {
    // Any 2xx or a 500 counts as an answer; after other statuses, such as 100 or 404, the
    // repetition goes on.
    if ((response.status < 200 || response.status > 299) && response.status != 500) return;
    const std::string cseq = response.headerValue("CSeq");
    // Finds where the method starts: in "1 SUBSCRIBE" that is index 2, behind the number and the
    // blank.
    const size_t method = cseq.find_first_not_of("0123456789 \t");
    if (!IsOurCallId(response.headerValue("Call-ID")) || sipNumber(cseq) != 1 || method == std::string::npos ||
        strcasecmp(cseq.c_str() + method, "SUBSCRIBE") != 0)
        return;
    // Polling continues, because the URL arrives separately in a NOTIFY.
    StopTimer(&m_timerRequest);
}

bool PNPManger::IsOurCallId(const std::string& callId) const {
    for (const std::string& ours : m_vecSubscribeCallIds)
        if (callId == ours) return true;
    return false;
}

void PNPManger::pnpHandleNotify(const sipMessage& notify) {
    if (!m_bDiscovering) return;
    std::string callId = notify.headerValue("Call-ID");
    std::string cseq = notify.headerValue("CSeq");
    long length = contentLength(notify.headerValue("Content-Length"));
    // Covers a missing or malformed length as well as 0, since contentLength() gives -1 for those.
    if (length <= 0) {
        ZLOG(LOG_LEVEL_INFO, "Content-Length is 0,formate error!Do not Zapro!\n");
        return;
    }
    std::string text = notify.body.substr(0, static_cast<size_t>(length));
    // With the setting at 0 only a NOTIFY carrying the Call-ID of one of our SUBSCRIBEs is
    // accepted; otherwise the Call-ID is not compared.
    if (kobGetRegistryInt(kSystemIni, kAutopSection, "PNPOutDialogMSGEnable", 1) == 0 &&
        !IsOurCallId(callId)) {
        ZLOG(LOG_LEVEL_INFO, "Call-ID is not same as SubScribe!Do not Zapro!\n");
        return;
    }
    std::string url = pnpProvisioningUrl(text);
    if (url.empty()) {
        ZLOG(LOG_LEVEL_WARNING, "PNP body is no provisioning URL, ignored\n");
        return;
    }
    // Drops repeats within one Call-ID: after CSeq 2, another 2 is ignored and 3 passes. The pair
    // is remembered only once a URL has been accepted, so a refused NOTIFY does not block a
    // corrected one with the same numbers.
    if (callId == m_strLastCallId && sipNumber(cseq) <= sipNumber(m_strLastCSeq)) return;
    m_strLastCallId = callId;
    m_strLastCSeq = cseq;
    ZLOG(LOG_LEVEL_INFO, "PNP URL [%s]\n", maskedUrl(parsedUrl(url)).c_str());
    // The size includes the terminating NUL. The discovery stays open after this, until
    // MSG_PNP_USED or the time limit closes it.
    msgPostMsgToThreadEx(msgGetThreadByName(kService), MSG_PNP_ANSWER, 0, 0, static_cast<int>(url.size() + 1), url.c_str());
}
