// The plug-and-play thread with real sockets in a network namespace of the test's own: the
// test is the provisioning server (10.77.0.1, a member of 224.0.1.75 on srv0) and the
// service (a loop named "autoServer" that keeps every 0xc0001). A test clock drives the
// thread's timers.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "log.h"
#include "logSink.h"
#include "net/netif.h"
#include "net/pnpManager.h"
#include "netns.h"
#include "platform/settings.h"
#include "process.h"
#include "recordingLoop.h"
#include "testClock.h"
#include "testRoot.h"
#include "testSeams.h"
#include "udpPeer.h"

namespace {

const char kGroup[] = "224.0.1.75";
// The two ends of the namespace's link: the phone is whichever the interface reader picks.
std::string g_phone;
// Both addresses stay empty until pickEnds has run. The expected datagrams below are built from
// g_phone, so they are right only after it.
std::string g_server;

constexpr UINT kSettle = 0x7fff;  // no one handles it: a round trip through a loop

// The service's side of the exchange: the URL of every 0xc0001, with its NUL.
std::vector<std::string> urlsOf(recordingLoop& service) {
    std::vector<std::string> out;
    for (const seenMessage& m : service.seen(0xc0001)) out.push_back(m.extra);
    return out;
}

// Both ends are this one namespace: the server's side must accept datagrams whose source
// is an address of its own (the phone's).
bool pickEnds() {
    if (!queryLocalIp(g_phone)) return false;
    bool phoneIsEth0 = g_phone == "10.77.0.2";
    g_server = phoneIsEth0 ? "10.77.0.1" : "10.77.0.2";
    std::string serverIf = phoneIsEth0 ? "srv0" : "eth0";
    // Linux drops a packet that arrives with one of the host's own addresses as its source unless
    // accept_local is set on the receiving interface. Without this the phone's datagrams would not
    // reach the server socket.
    FILE* f = std::fopen(("/proc/sys/net/ipv4/conf/" + serverIf + "/accept_local").c_str(), "w");
    if (!f) return false;
    bool ok = std::fputs("1", f) >= 0;
    // The write is buffered, so a refusal by the kernel may show only in fclose. The file is
    // closed first and ok tested second, so it is closed even when fputs failed.
    return std::fclose(f) == 0 && ok;
}

// Both ends of the link, so that no interface offers an address.
bool setLink(const char* state) {
    return runProgram({"/usr/sbin/ip", "link", "set", "eth0", state}) == 0 &&
           runProgram({"/usr/sbin/ip", "link", "set", "srv0", state}) == 0;
}

std::string subscribe(uint32_t tick, const std::string& model) {
    std::string t = std::to_string(tick);
    const std::string& ip = g_phone;
    return "SUBSCRIBE sip:MAC0a1b2c3d4e5f@224.0.1.75 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP " + ip + ":5059;branch=z9hG4bK" + t + "\r\n"
           "From: <sip:MAC0a1b2c3d4e5f@224.0.1.75>;tag=" + t + "\r\n"
           "To: <sip:MAC0a1b2c3d4e5f@224.0.1.75>\r\n"
           "Call-ID: " + t + "@" + ip + "\r\n"
           "CSeq: 1 SUBSCRIBE\r\n"
           "Contact: <sip:MAC0a1b2c3d4e5f@" + ip + ":5059>\r\n"
           "Max-Forwards: 70\r\n"
           "User-Agent: Desk 2.0.0.0.0.0.0/2.4.0.17 (0a1b2c3d4e5f; 0a:1b:2c:3d:4e:5f)\r\n"
           "Expires: 0\r\n"
           "Event: ua-profile;profile-type=\"device\";vendor=\"Plovant\";model=\"" + model +
           "\";version=\"2.4.0.17\"\r\n"
           "Accept: application/url\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

// The server's NOTIFY transaction: the same in the request and in its acknowledgement.
std::string notifyDialog(const std::string& callId, int cseq) {
    // The branch depends on the CSeq alone, so cseq 2 gives z9hG4bKs2 whatever the Call-ID. Tests
    // compare the acknowledgement as a whole string, so the order of these headers counts too.
    return "Via: SIP/2.0/UDP 10.77.0.1:5060;branch=z9hG4bKs" + std::to_string(cseq) + "\r\n"
           "From: <sip:prov@10.77.0.1>;tag=p1\r\n"
           "To: <sip:MAC0a1b2c3d4e5f@224.0.1.75>;tag=1\r\n"
           "Call-ID: " + callId + "\r\n"
           "CSeq: " + std::to_string(cseq) + " NOTIFY\r\n";
}

// An empty length means the true size of the body. Any other text goes out as it is, which lets a
// test announce a length that is negative, no number or different from the body.
std::string notify(const std::string& callId, int cseq, const std::string& body, const std::string& length = "",
                   const std::string& event = "ua-profile") {
    return "NOTIFY sip:MAC0a1b2c3d4e5f@10.77.0.2:5059 SIP/2.0\r\n" + notifyDialog(callId, cseq) +
           "Event: " + event + "\r\n"
           "Content-Type: application/url\r\n"
           "Content-Length: " + (length.empty() ? std::to_string(body.size()) : length) + "\r\n"
           "\r\n" + body;
}

std::string ackOf(const std::string& callId, int cseq) {
    return "SIP/2.0 200 OK\r\n" + notifyDialog(callId, cseq) +
           "Content-Length: 0\r\n"
           "\r\n";
}

// The NUL is added as a one-character string because appending the literal "\0" would add nothing:
// it reads as an empty C string.
std::string withNul(const std::string& text) { return text + std::string(1, '\0'); }

class PnpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Done once for the whole suite. pickEnds needs the interfaces of the namespace, so it
        // runs only when entering has succeeded.
        s_bNetns = enterPrivateNetwork("0a:1b:2c:3d:4e:5f") && pickEnds();
    }

    void SetUp() override {
        // A skip here leaves out the test body, but googletest still calls TearDown, which is why
        // that checks s_bNetns again before touching the links.
        if (!s_bNetns) GTEST_SKIP() << "no network namespaces";
        settingsSeamReset();
        slogOpen("ZAPR", LOG_MODE_SYSLOG);
        slogAssignLevel(LOG_MOD_ANY, 6);
        // These three files supply what subscribe() expects: the firmware and hardware versions,
        // the User-Agent pattern and the model name. VideoPhone is announced as Holly.
        root.write("/phone/version", "[version]\nFIRMWARE_VERSION = 2.4.0.17\nmodelName = VideoPhone\n");
        root.write("/proc/hwversion", "2.0.0.0.0.0.0\n");
        root.write("/config/user/voip/sipAccount0.cfg",
                   "[General]\nUserAgent = Desk $HW_VER/$FW_VER ($MAC_NO_COLON; $MAC)\n");
        // The server listens before any thread is started, so the first SUBSCRIBE cannot be sent
        // ahead of it.
        ASSERT_TRUE(server.open("0.0.0.0", 5060, kGroup, g_server));
    }
    void TearDown() override {
        // The namespace outlives the single test. A test that stopped early with the link down
        // would otherwise leave the next ones without an address.
        if (s_bNetns) setLink("up");
        // Both loops are members of the fixture, so their threads have to end here, before the
        // members are destroyed. The sender of the URLs goes first, its receiver second.
        process().ShutdownLocalThread(pnp);
        process().ShutdownLocalThread(service);
        slogOpen("ZAPR", 0);
    }
    static chProcessLocal& process() { return uCSystemShareHelpergetGlobalObject(); }

    void start(const std::string& autoProvision = "bEnablePNP = 1\n") {
        // The settings must be on disk before the launch: the thread already decides on them while
        // it starts, as the log lines checked right after start() show.
        root.write("/config/system/system.ini", "[AutoProvision]\n" + autoProvision);
        ASSERT_TRUE(process().LaunchLocalThread(service));
        ASSERT_TRUE(process().LaunchLocalThread(pnp));
        settle();
    }
    // Every message, timer and post the thread had to do by now is done.
    void settle() {
        // The service is asked last because what the plug-and-play thread posts ends up in its
        // queue. Asked earlier, it could reply before a URL had been posted, and urlsOf would miss
        // it.
        for (const char* name : {"app_PnpManger", "app_PnpManger", "autoServer"})
            msgSendMsgToThread(msgGetThreadByName(name), kSettle, 0, 0);
    }
    void advance(int ms) {
        clock.advance(ms);
        settle();
    }
    void post(UINT id, const std::string* text = nullptr) {
        THREAD_ID to = msgGetThreadByName("app_PnpManger");
        if (text)
            msgPostMsgToThreadEx(to, id, 0, 0, static_cast<int>(text->size() + 1), text->c_str());
        else
            msgPostMsgToThread(to, id, 0, 0);
        settle();
    }
    void request(const std::string& target = kGroup) { post(0xb0000, &target); }
    // The next datagram the server got, "" when none came.
    std::string next(int timeoutMs = 5000) {
        udpDatagram d;
        // With a timeout of 0 this takes only what has already arrived. That is enough to prove
        // silence after settle(), since the thread has then done its sending. When nothing comes,
        // last keeps the datagram before.
        if (!server.receive(d, timeoutMs)) return "";
        last = d;
        return d.bytes;
    }
    // The next datagram that is no SUBSCRIBE (those are counted).
    std::string answer(int timeoutMs = 5000) {
        // The loop also ends on "", which does not begin with SUBSCRIBE. The timeout holds for
        // each datagram anew, and SUBSCRIBEs taken directly through next() are not counted.
        for (;;) {
            std::string d = next(timeoutMs);
            if (d.rfind("SUBSCRIBE ", 0) != 0) return d;
            ++subscribes;
        }
    }
    // A datagram from the server to the phone, taken by the next poll.
    void toPhone(const std::string& bytes) {
        // The datagram has to be in the phone's socket before the clock moves, or the poll would
        // find nothing. Each call also moves time on by kMonitorMs, so a repetition timer may fire
        // during it.
        ASSERT_TRUE(server.sendTo(bytes, g_phone, 5059));
        advance(PNPManger::kMonitorMs);
    }
    size_t count(const std::string& text) {
        // The sink is drained first so that lines already logged are included. Counts run from the
        // start of the test, not from the last call.
        sink.drain();
        return sink.count(text);
    }

    static bool s_bNetns;
    testRoot root;
    // Declared after root because its path comes from there; the members are built in this order
    // and destroyed in reverse.
    logSink sink{root.host("/dev/log")};
    testClock clock;
    udpPeer server;
    udpDatagram last;
    int subscribes = 0;
    recordingLoop service{"autoServer"};
    PNPManger pnp;
};
bool PnpTest::s_bNetns = false;

TEST_F(PnpTest, FourSubscribesOneSecondApartThenThePollGoesOn) {
    start();
    // The test clock stands still between calls to advance, so the thread reads this same tick
    // when it builds the first SUBSCRIBE.
    uint32_t t0 = kobGetTickCount();
    request();
    EXPECT_EQ(next(), subscribe(t0, "Holly"));
    EXPECT_EQ(last.fromAddress, g_phone);
    EXPECT_EQ(last.fromPort, 5059);
    EXPECT_EQ(last.toAddress, kGroup);
    EXPECT_EQ(last.ttl, 1);
    for (uint32_t k = 1; k <= 3; ++k) {
        // Checks the interval from both sides: nothing at 999 ms, a datagram at 1000. Each
        // repetition carries the tick of its own sending, so for k = 2 the Call-ID begins with t0
        // + 2000.
        advance(999);
        EXPECT_EQ(next(0), "") << "early at " << k;
        advance(1);
        EXPECT_EQ(next(), subscribe(t0 + 1000 * k, "Holly"));
    }
    // Five more intervals without a datagram show that the fourth SUBSCRIBE was the last.
    for (int k = 0; k < 5; ++k) advance(1000);
    EXPECT_EQ(next(0), "");
    EXPECT_EQ(count("Start Requset pnp url timer\n"), 1u);
    EXPECT_EQ(count("Start port monitor\n"), 1u);
    EXPECT_EQ(count("EventVendor = Plovant, EventModel = Holly\n"), 4u);

    // The poll still answers.
    toPhone(notify("n1@prov", 1, "http://10.77.0.1/p.cfg"));
    EXPECT_EQ(next(), ackOf("n1@prov", 1));
    EXPECT_EQ(last.fromPort, 5059);
}

TEST_F(PnpTest, OnlyAnAnswerToOurSubscribeEndsTheRepetition) {
    start();
    struct responseCase {
        const char* what;
        int status;
        const char* callId;  // "" for the SUBSCRIBE's own
        const char* cseq;    // nullptr for none
        bool stops;
    };
    // Any 2xx and 500 end the repetition; 100, 404 and 503 do not. Call-ID and CSeq must both be
    // those of the SUBSCRIBE, while the method in CSeq may be in lower case.
    const responseCase cases[] = {
        {"200", 200, "", "1 SUBSCRIBE", true},
        {"202", 202, "", "1 subscribe", true},
        {"299", 299, "", "1 SUBSCRIBE", true},
        {"500", 500, "", "1 SUBSCRIBE", true},
        {"100", 100, "", "1 SUBSCRIBE", false},
        {"404", 404, "", "1 SUBSCRIBE", false},
        {"503", 503, "", "1 SUBSCRIBE", false},
        {"bare 200", 200, nullptr, nullptr, false},
        {"another Call-ID", 200, "1@intruder", "1 SUBSCRIBE", false},
        {"another CSeq", 200, "", "2 SUBSCRIBE", false},
        {"another method", 200, "", "1 NOTIFY", false},
    };
    for (const responseCase& c : cases) {
        SCOPED_TRACE(c.what);
        request();
        sipMessage sent;
        // This is the SUBSCRIBE of the present case only because the case before ended with an
        // empty socket.
        const std::string first = next();
        ASSERT_TRUE(sipParse(first.data(), first.size(), sent));
        std::string response = "SIP/2.0 " + std::to_string(c.status) + " Whatever\r\n";
        // A null callId leaves the header out, and an empty one copies the Call-ID from the
        // SUBSCRIBE just received. The outer test must come first, as the inner one reads through
        // the pointer.
        if (c.callId) response += "Call-ID: " + (*c.callId ? c.callId : sent.headerValue("Call-ID")) + "\r\n";
        if (c.cseq) response += std::string("CSeq: ") + c.cseq + "\r\n";
        toPhone(response + "\r\n");
        int more = 0;
        for (int k = 0; k < 3; ++k) {
            advance(1000);
            // Where silence is expected there is no wait. Otherwise up to 5 seconds are allowed
            // for the datagram, and one SUBSCRIBE is due per step: four in all, less the one
            // already taken, makes three.
            if (next(c.stops ? 0 : 5000) != "") ++more;
        }
        EXPECT_EQ(more, c.stops ? 0 : 3);
        advance(1000);
        EXPECT_EQ(next(0), "");
    }
}

TEST_F(PnpTest, ANewNotifyIsPostedOnceAndEveryOneAcknowledged) {
    start();
    request();
    ASSERT_NE(next(), "");
    const std::string url = "http://10.77.0.1/p.cfg";
    struct step {
        const char* callId;
        int cseq;
        size_t posted;  // 0xc0001 seen so far
    };
    // The order matters, as each step is judged against the NOTIFYs before it. CSeq 1 after CSeq 2
    // in the same Call-ID posts nothing, while CSeq 1 in a new Call-ID does.
    const step steps[] = {
        {"n1@prov", 1, 1},  // new Call-ID
        {"n1@prov", 1, 1},  // the same again: acknowledged only
        {"n1@prov", 2, 2},  // higher CSeq
        {"n1@prov", 1, 2},  // lower CSeq
        {"n2@prov", 1, 3},  // another Call-ID
    };
    for (const step& s : steps) {
        SCOPED_TRACE(std::string(s.callId) + " " + std::to_string(s.cseq));
        toPhone(notify(s.callId, s.cseq, url));
        // answer() passes over SUBSCRIBEs that the moving clock sets off in between, and counts
        // them for the check at the end.
        EXPECT_EQ(answer(), ackOf(s.callId, s.cseq));
        EXPECT_EQ(last.fromPort, 5059);
        EXPECT_EQ(urlsOf(service).size(), s.posted);
    }
    for (const std::string& u : urlsOf(service)) EXPECT_EQ(u, withNul(url));
    // A NOTIFY does not end the repetition by itself.
    for (int k = 0; k < 4; ++k) advance(1000);
    EXPECT_EQ(answer(0), "");
    // Four were sent; the first was taken by next() and so is not in the count.
    EXPECT_EQ(subscribes, 3);
}

TEST_F(PnpTest, DatagramsOfAnyShapeAreAnsweredOrIgnored) {
    start();
    request();
    ASSERT_NE(next(), "");
    std::string binary;
    // As 7 and 256 share no factor, the 4096 bytes hold each byte value 16 times, NUL, CR and LF
    // among them.
    for (int i = 0; i < 4096; ++i) binary += static_cast<char>(i * 7);
    const std::string url = "http://10.77.0.1/p.cfg";
    struct shape {
        const char* what;
        std::string datagram;
        bool acknowledged;
        std::string posted;  // "" for none
    };
    int c = 0;
    // Each NOTIFY gets its own Call-ID. With a shared one, a URL might be held back as a
    // repetition and the shape itself would go untested.
    auto id = [&c] { return "c" + std::to_string(++c) + "@prov"; };
    std::string unclosed = notify(id(), 1, "");
    // The body is empty, so the last two bytes are the blank line that closes the headers.
    unclosed.resize(unclosed.size() - 2);
    // An acknowledgement does not mean that the URL is accepted: a bad length, a local path or
    // another scheme is answered and then dropped. A length of 4000 yields the body that is there,
    // a shorter one cuts off what follows. 65507 bytes is the largest UDP payload over IPv4: 65535
    // less 20 for the IP header and 8 for the UDP header. Strings with a NUL inside are given
    // their size, or they would end at it.
    const shape shapes[] = {
        {"binary", binary, false, ""},
        {"no CR LF", "NOTIFY sip:x SIP/2.0 Event: ua-profile", false, ""},
        {"64 KiB", std::string(65507, 'N'), false, ""},
        {"headers not closed", unclosed, false, ""},
        {"NULs", std::string("NOTIFY\0\0\r\n\0", 11), false, ""},
        {"other event", notify(id(), 1, url, "", "dialog"), false, ""},
        {"other method", "SUBSCRIBE sip:x SIP/2.0\r\nEvent: ua-profile\r\nContent-Length: 0\r\n\r\n", false, ""},
        {"length 0", notify(id(), 1, url, "0"), true, ""},
        {"length negative", notify(id(), 1, url, "-5"), true, ""},
        {"length no number", notify(id(), 1, url, "many"), true, ""},
        {"no length", "NOTIFY x SIP/2.0\r\nCall-ID: z\r\nCSeq: 1 NOTIFY\r\nEvent: ua-profile\r\n\r\n" + url, true, ""},
        {"length beyond the body", notify(id(), 1, url, "4000"), true, url},
        {"length within the body", notify(id(), 1, url + "trailing junk", std::to_string(url.size())), true, url},
        {"body with a line end", notify(id(), 1, url + "\r\n"), true, url},
        {"NUL in the body", notify(id(), 1, std::string("http://10.77.0.1/\0p.cfg", 23)), true, ""},
        {"local path", notify(id(), 1, "/config/system/system.ini"), true, ""},
        {"file scheme", notify(id(), 1, "file:///tmp/xxx.cfg"), true, ""},
        {"no scheme", notify(id(), 1, "10.77.0.1/p.cfg"), true, ""},
        {"binary body", notify(id(), 1, binary), true, ""},
    };
    for (const shape& s : shapes) {
        SCOPED_TRACE(s.what);
        size_t before = urlsOf(service).size();
        toPhone(s.datagram);
        std::string got = answer(s.acknowledged ? 5000 : 0);
        // When nothing came, got is empty and the comparison is false, which is what an ignored
        // shape expects.
        EXPECT_EQ(got.rfind("SIP/2.0 200 OK\r\n", 0) == 0, s.acknowledged) << got;
        std::vector<std::string> urls = urlsOf(service);
        // A fatal check, because back() below needs at least one element.
        ASSERT_EQ(urls.size(), before + (s.posted.empty() ? 0 : 1));
        if (!s.posted.empty()) {
            EXPECT_EQ(urls.back(), withNul(s.posted));
        }
    }
    // The four are length 0, the negative one, the one that is no number and the missing header.
    EXPECT_EQ(count("Content-Length is 0,formate error!Do not Zapro!\n"), 4u);
}

TEST_F(PnpTest, OutOfDialogNotifiesCanBeRefused) {
    start("bEnablePNP = 1\nPNPOutDialogMSGEnable = 0\n");
    uint32_t t0 = kobGetTickCount();
    request();
    ASSERT_NE(next(), "");
    const std::string url = "http://10.77.0.1/p.cfg";
    toPhone(notify("foreign@prov", 1, url));
    // A refused NOTIFY is still acknowledged; only the post to the service is withheld.
    EXPECT_EQ(answer(), ackOf("foreign@prov", 1));
    EXPECT_TRUE(urlsOf(service).empty());
    EXPECT_EQ(count("Call-ID is not same as SubScribe!Do not Zapro!\n"), 1u);
    // The Call-ID of the first SUBSCRIBE, put together as in subscribe(): the tick at the request,
    // then the phone's address.
    std::string ours = std::to_string(t0) + "@" + g_phone;
    toPhone(notify(ours, 1, url));
    EXPECT_EQ(answer(), ackOf(ours, 1));
    EXPECT_EQ(urlsOf(service), std::vector<std::string>{withNul(url)});
}

TEST_F(PnpTest, DisabledSendsNothing) {
    start("bEnablePNP = 0\n");
    EXPECT_EQ(count("No need PNP Monitor. Reason: PNP CLOSED\n"), 1u);
    request();
    // Long enough for a first SUBSCRIBE and its three repetitions, had there been any.
    for (int k = 0; k < 4; ++k) advance(1000);
    EXPECT_EQ(next(0), "");
    ASSERT_TRUE(server.sendTo(notify("n1@prov", 1, "http://10.77.0.1/p.cfg"), g_phone, 5059));
    advance(1000);
    EXPECT_EQ(next(0), "");
    EXPECT_TRUE(urlsOf(service).empty());
}

TEST_F(PnpTest, TheModelNameAndAnEmptyTarget) {
    start();
    const std::pair<const char*, const char*> models[] = {{"VideoPhone", "Holly"}, {"", "Holly"}, {"X9", "X9"}};
    for (const auto& m : models) {
        // Rewritten while the thread runs: the model name has to be read again for each request,
        // not once at the start.
        root.write("/phone/version", std::string("[version]\nFIRMWARE_VERSION = 2.4.0.17\nmodelName = ") + m.first +
                                         "\n");
        uint32_t tick = kobGetTickCount();
        request();
        EXPECT_EQ(next(), subscribe(tick, m.second));
        // The Call-ID is made from the tick, and the clock does not move by itself. Two requests
        // at the same tick would send identical SUBSCRIBEs.
        advance(1);  // every request its own Call-ID
    }
    post(0xb0000, nullptr);
    EXPECT_EQ(count("PNP Request URL Invalid !\n"), 1u);
    for (int k = 0; k < 4; ++k) advance(1000);
    EXPECT_EQ(next(0), "");  // an empty request also ended the repetition before it
}

TEST_F(PnpTest, NetworkChangesOpenAndCloseTheSocket) {
    // With both ends down before the launch, the thread starts without an address and logs that as
    // its reason.
    ASSERT_TRUE(setLink("down"));
    start();
    EXPECT_EQ(count("No need PNP Monitor. Reason: NET UNAVAIL\n"), 1u);
    ASSERT_TRUE(setLink("up"));
    request();
    ASSERT_TRUE(setLink("down"));
    // The thread is told of a change by 0x2002, so the link must already be in its new state when
    // the message is posted. The same holds for the way up.
    post(0x2002);
    ASSERT_TRUE(setLink("up"));
    post(0x2002);
    toPhone(notify("n1@prov", 1, "http://10.77.0.1/p.cfg"));
    EXPECT_EQ(answer(), ackOf("n1@prov", 1));

    // The run used the URL; plug-and-play was switched off meanwhile.
    root.write("/config/system/system.ini", "[AutoProvision]\nbEnablePNP = 0\n");
    // The thread checks the settings again on this message, so the NOTIFY that follows is neither
    // answered nor posted.
    post(0xb0002);
    toPhone(notify("n2@prov", 1, "http://10.77.0.1/p.cfg"));
    EXPECT_EQ(next(0), "");
    EXPECT_EQ(urlsOf(service).size(), 1u);
}

// A NOTIFY reaches the service only between a request and the end of the service's wait
// for the answer (or the use of the answer); at any other time it is not even received.
TEST_F(PnpTest, OutsideTheDiscoveryANotifyChangesNothing) {
    start();
    const std::string url = "http://10.77.0.1/p.cfg";
    int n = 0;
    // Each step leaves the thread outside a discovery, then a server tries a NOTIFY.
    const std::pair<const char*, std::function<void()>> steps[] = {
        {"before any request", [] {}},
        {"a network change before any request", [&] { post(0x2002); }},
        {"the wait ended",
         [&] {
             request();
             // One jump over the whole wait, after which a NOTIFY must have no effect.
             advance(PNPManger::kDiscoveryMs);
         }},
        {"a network change after the wait", [&] { post(0x2002); }},
        {"the answer was used",
         [&] {
             request();
             toPhone(notify("used@prov", 1, url));
             ASSERT_EQ(answer(), ackOf("used@prov", 1));
             post(0xb0002);
         }},
    };
    size_t posted = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.first);
        s.second();
        // Taken after the step, because the last one posts a URL of its own.
        posted = urlsOf(service).size();
        // Clears away the SUBSCRIBEs that the step caused, so that anything next(0) finds would be
        // an answer to the late NOTIFY.
        server.drain();
        // A new Call-ID each time, so that silence cannot come from the rule against repeated
        // NOTIFYs.
        toPhone(notify("late" + std::to_string(++n) + "@prov", 1, url));
        EXPECT_EQ(next(0), "");
        EXPECT_EQ(urlsOf(service).size(), posted);
    }
    EXPECT_EQ(posted, 1u);
    // Inside the wait it is taken until its last moment.
    request();
    // toPhone adds another kMonitorMs, so the poll that takes this NOTIFY runs at kDiscoveryMs -
    // 1, one millisecond before the wait ends.
    advance(PNPManger::kDiscoveryMs - PNPManger::kMonitorMs - 1);
    server.drain();
    toPhone(notify("last@prov", 1, url));
    EXPECT_EQ(answer(), ackOf("last@prov", 1));
    EXPECT_EQ(urlsOf(service).size(), 2u);
}

}  // namespace
