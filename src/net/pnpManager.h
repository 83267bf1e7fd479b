#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "autoTimer.h"
#include "net/netSocket.h"
#include "net/sipMessage.h"
#include "platform/msgbus.h"

// Plug-and-play discovery on a loop of its own ("app_PnpManger"): on request of the service
// (0xb0000 with the target address) it sends SIP SUBSCRIBEs for "ua-profile" from the local
// address, port 5059, polls the socket for a server's NOTIFY, acknowledges it and hands the
// provisioning URL of its body to the service as 0xc0001. The socket is open only inside
// the discovery window: from a request until the service's wait for the answer ends (or the
// service used the answer), so no host can hand the phone a server at any other time.
class PNPManger : public chThreadLocal, public autoTimerInc {
public:
    static constexpr int kLocalPort = 5059;
    static constexpr int kServerPort = 5060;
    static constexpr int kMonitorMs = 300;
    static constexpr int kRequestMs = 1000;
    static constexpr int kDiscoveryMs = 10000;  // the service's wait for the answer

    PNPManger();
    ~PNPManger() override;

    int OnMessage(msgObject& msg) override;
    void OnThreadStart() override;
    void OnThreadStop() override;
    int OnTimerMessage(msgObject& msg) override { return autoTimerInc::OnTimerMessage(msg); }

    void pnpReadConfig();
    void pnpOpenSocket();
    void pnpSendSubscribe();
    int pnpOnRequestTimer(msgObject& msg);
    int pnpOnMonitorTimer(msgObject& msg);
    int pnpOnDiscoveryEnd(msgObject& msg);
    void pnpHandleNotify(const sipMessage& notify);
    bool IsReady() const { return m_bActive && m_socket.isOpen(); }

private:
    int OnRequest(msgObject& msg);
    void OnNetworkChanged();
    void OnPnpUsed();
    void OnDatagram(const netAddress& from);
    void OnResponse(const sipMessage& response);
    bool IsOurCallId(const std::string& callId) const;
    void OpenDiscovery();
    void CloseDiscovery();
    void KillTimers();

    udpSocket m_socket;
    bool m_bEnabled = false;
    bool m_bActive = false;
    chThreadTimer m_timerMonitor;
    chThreadTimer m_timerRequest;
    chThreadTimer m_timerDiscovery;
    bool m_bDiscovering = false;
    int64_t m_nRepeatMs = 0;
    std::string m_strTarget;
    std::string m_strLastCallId;
    std::string m_strLastCSeq;
    std::vector<std::string> m_vecSubscribeCallIds;  // of the request under way, the last at the back
};

// The SUBSCRIBE of one request, as sent.
struct pnpSubscribeValues {
    std::string mac;         // twelve hex digits
    std::string domain;      // of the request URI
    std::string local;       // "address:port" of the phone
    std::string localIp;
    uint32_t tick = 0;
    std::string userAgent;
    std::string vendor;
    std::string model;
    std::string version;
};
sipMessage pnpBuildSubscribe(const pnpSubscribeValues& v);
// The 200 OK that acknowledges a NOTIFY: its Via, Record-Route, From, To, Call-ID and CSeq
// lines copied, then "Content-Length: 0".
sipMessage pnpBuildNotifyAck(const sipMessage& notify);
// The URL a NOTIFY body may hand to the service: a transfer URL (http, https, ftp, tftp) with
// a host, white space around it removed; "" for anything else.
std::string pnpProvisioningUrl(const std::string& text);
// The user agent setting with its placeholders filled in.
std::string pnpUserAgent(std::string text, const std::string& hardware, const std::string& firmware,
                         const std::string& mac);
