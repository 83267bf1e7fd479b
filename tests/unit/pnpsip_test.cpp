// The SIP reader and writer of plug-and-play and the check of the URL a NOTIFY carries.
// Every datagram is read from a buffer of exactly its size, so a read past its end is
// caught by the sanitizers.
#include <gtest/gtest.h>

#include <vector>

#include "net/pnpManager.h"
#include "net/sipMessage.h"

namespace {

bool parse(const std::string& bytes, sipMessage& out) {
    std::vector<char> exact(bytes.begin(), bytes.end());
    // An empty string goes in as a null pointer with size 0, so the empty case also checks that
    // the reader copes with null.
    return sipParse(exact.empty() ? nullptr : exact.data(), exact.size(), out);
}

// Content-Length matches the 22 bytes of the URL and has spaces around the number to be trimmed.
// The lower-case "via" line is there to tell the two header lookups apart.
const char kNotify[] =
    "NOTIFY sip:MAC0a1b2c3d4e5f@10.77.0.2:5059 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.77.0.1:5060;branch=z9hG4bK1\r\n"
    "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bK2\r\n"
    "From: <sip:pnp@10.77.0.1>;tag=s1\r\n"
    "To: <sip:MAC0a1b2c3d4e5f@224.0.1.75>;tag=1000\r\n"
    "Call-ID: 1000@10.77.0.2\r\n"
    "CSeq: 3 NOTIFY\r\n"
    "Record-Route: <sip:proxy.example;lr>\r\n"
    "via: SIP/2.0/UDP lower.case\r\n"
    "Event: UA-Profile ; effective-by=0\r\n"
    "Content-Type: application/url\r\n"
    "Content-Length:  22 \r\n"
    "\r\n"
    "http://10.77.0.1/a.cfg";

TEST(SipReader, ReadsARequest) {
    sipMessage m;
    // Line ends and blanks ahead of the start line are skipped, so the start line checked below
    // begins at NOTIFY.
    ASSERT_TRUE(parse(std::string("\r\n \t") + kNotify, m));
    EXPECT_FALSE(m.isResponse);
    EXPECT_EQ(m.method, "NOTIFY");
    EXPECT_EQ(m.startLine, "NOTIFY sip:MAC0a1b2c3d4e5f@10.77.0.2:5059 SIP/2.0");
    EXPECT_EQ(m.headers.size(), 11u);
    EXPECT_EQ(m.body, "http://10.77.0.1/a.cfg");
    // A value lookup ignores the case of the name, cuts the value at the first semicolon and trims
    // it: " UA-Profile ; effective-by=0" gives "UA-Profile".
    EXPECT_EQ(m.headerValue("event"), "UA-Profile");
    EXPECT_EQ(m.headerValue("Content-Length"), "22");
    // With several headers of one name, the value comes from the first.
    EXPECT_EQ(m.headerValue("VIA"), "SIP/2.0/UDP 10.77.0.1:5060");
    EXPECT_EQ(m.headerValue("Expires"), "");
    // Unlike headerValue, headerLines matches the case of the name: the "via" line is among the 11
    // headers but not among these two.
    EXPECT_EQ(m.headerLines("Via").size(), 2u);
    // The number is read up to the first non-digit, so "3 NOTIFY" gives 3.
    EXPECT_EQ(sipNumber(m.headerValue("CSeq")), 3);
}

TEST(SipReader, ReadsAResponseStatus) {
    // The status line is recognised in either case, and a status that is no number still makes a
    // response, with status 0.
    const std::pair<const char*, int> cases[] = {
        {"SIP/2.0 200 OK\r\n\r\n", 200},
        {"sip/2.0 500 Server Error\r\n\r\n", 500},
        {"SIP/2.0 abc\r\n\r\n", 0},
        {"SIP/2.0 99999999999999 Huge\r\n\r\n", 999999999},  // saturates, never overflows
    };
    for (const auto& c : cases) {
        sipMessage m;
        ASSERT_TRUE(parse(c.first, m)) << c.first;
        EXPECT_TRUE(m.isResponse);
        EXPECT_EQ(m.status, c.second) << c.first;
    }
}

TEST(SipReader, IgnoresWhatIsNoWholeMessage) {
    std::string binary;
    // The bytes run downwards from 255 to 0, so CR and LF both occur but never as the pair that
    // ends a line.
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(255 - i);
    const std::string cases[] = {
        "",
        "   \r",
        "NOTIFY sip:x SIP/2.0",
        "NOTIFY sip:x SIP/2.0\nVia: a\n\nbody",
        "NOTIFY sip:x SIP/2.0\r\nEvent: ua-profile\r\nContent-Length: 5",  // header section not closed
        "NOTIFY sip:x SIP/2.0\r\nEvent: ua-profile\r\n",
        std::string(65536, 'A'),
        binary,
        std::string("NOTIFY\0\r", 8),
    };
    for (const std::string& c : cases) {
        sipMessage m;
        EXPECT_FALSE(parse(c, m)) << c.substr(0, 40);
    }
    // A null buffer with a non-zero size must be refused before a byte is read.
    sipMessage m;
    EXPECT_FALSE(sipParse(nullptr, 10, m));
}

TEST(SipReader, KeepsNulsAndBinaryInsideAMessage) {
    // The explicit length of 26 is needed because a plain literal would end at the first NUL.
    std::string bytes("NOT\0FY x\r\nA\0b: c\0d\r\n\r\n\0\xff\r\n", 26);
    sipMessage m;
    ASSERT_TRUE(parse(bytes, m));
    EXPECT_EQ(m.method, std::string("NOT\0FY", 6));
    ASSERT_EQ(m.headers.size(), 1u);
    EXPECT_EQ(m.headers[0], std::string("A\0b: c\0d", 8));
    EXPECT_EQ(m.body, std::string("\0\xff\r\n", 4));
    // The name is "A\0b", so a lookup that stopped at the NUL would wrongly find it under "A".
    EXPECT_EQ(m.headerValue("A"), "");
}

TEST(SipWriter, AcknowledgesANotifyWithItsCopiedHeaders) {
    sipMessage notify;
    ASSERT_TRUE(parse(kNotify, notify));
    // The copied headers come out in a fixed order, not the received one: Record-Route arrived
    // after CSeq but is written before From. Event and Content-Type are not copied, and the length
    // is 0 because the answer has no body.
    EXPECT_EQ(pnpBuildNotifyAck(notify).serialise(),
              "SIP/2.0 200 OK\r\n"
              "Via: SIP/2.0/UDP 10.77.0.1:5060;branch=z9hG4bK1\r\n"
              "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bK2\r\n"
              "Record-Route: <sip:proxy.example;lr>\r\n"
              "From: <sip:pnp@10.77.0.1>;tag=s1\r\n"
              "To: <sip:MAC0a1b2c3d4e5f@224.0.1.75>;tag=1000\r\n"
              "Call-ID: 1000@10.77.0.2\r\n"
              "CSeq: 3 NOTIFY\r\n"
              "Content-Length: 0\r\n"
              "\r\n");
}

// No text from a setting or a peer can add a line to what the phone sends.
TEST(SipWriter, LineEndsInsideValuesAreLeftOut) {
    sipMessage notify;
    // Only CR LF ends a line here, so the lone LF and lone CR stay inside the Via and Call-ID
    // values until the writer drops them. The request has no From, To or CSeq header, and the
    // answer simply goes without them.
    ASSERT_TRUE(parse("NOTIFY x SIP/2.0\r\nVia: a\nX-Injected: 1\r\nCall-ID: c\rTo: <sip:x>\r\n\r\n", notify));
    EXPECT_EQ(pnpBuildNotifyAck(notify).serialise(),
              "SIP/2.0 200 OK\r\nVia: aX-Injected: 1\r\nCall-ID: cTo: <sip:x>\r\nContent-Length: 0\r\n\r\n");

    // The message is filled by hand, so this shows that serialise itself strips the line ends. The
    // body keeps its own.
    sipMessage bare;
    bare.startLine = "SIP/2.0 200 OK\r";
    bare.headers = {"A: 1", "\r", "\n", "B: 2"};  // an empty line would end the headers
    bare.body = "x\r\ny";
    EXPECT_EQ(bare.serialise(), "SIP/2.0 200 OK\r\nA: 1\r\nB: 2\r\n\r\nx\r\ny");

    pnpSubscribeValues v;
    v.mac = "0a1b2c3d4e5f";
    v.userAgent = "Desk\r\nX-Injected: 1";
    v.vendor = "Plovant\r\n\r\nBODY";
    v.model = "X9\n";
    v.version = "\r1.2";
    const std::string sent = pnpBuildSubscribe(v).serialise();
    EXPECT_NE(sent.find("\r\nUser-Agent: DeskX-Injected: 1\r\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find(";vendor=\"PlovantBODY\";model=\"X9\";version=\"1.2\"\r\n"), std::string::npos) << sent;
    // The first empty line is also the last four bytes, so the one inside the vendor text did not
    // end the headers early.
    EXPECT_EQ(sent.find("\r\n\r\n"), sent.size() - 4);
    size_t lineEnds = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        if (sent[i] == '\n') {
            EXPECT_TRUE(i > 0 && sent[i - 1] == '\r') << i;
        }
        if (sent[i] == '\r') ++lineEnds;
    }
    // One CR each for the start line, every header and the closing empty line. A stray CR from a
    // value would raise the count.
    EXPECT_EQ(lineEnds, pnpBuildSubscribe(v).headers.size() + 2);
}

TEST(PnpUrl, OnlyTransferUrlsWithAHostPass) {
    // A passing URL comes back trimmed but otherwise unchanged, including the case of its scheme
    // and the $mac placeholder; a refused one comes back empty. Port 0, an inner space, a NUL and
    // a DEL byte each cause refusal.
    const std::pair<std::string, std::string> cases[] = {
        {"http://10.77.0.1/a.cfg", "http://10.77.0.1/a.cfg"},
        {" https://user:pw@prov.example:8443/dir/\r\n", "https://user:pw@prov.example:8443/dir/"},
        {"ftp://prov.example/", "ftp://prov.example/"},
        {"TFTP://10.0.0.1", "TFTP://10.0.0.1"},
        {"http://prov.example/$mac.cfg", "http://prov.example/$mac.cfg"},
        {"", ""},
        {"   ", ""},
        {"/config/system/system.ini", ""},
        {"/tmp/xml_browser_config", ""},
        {"file:///etc/shadow", ""},
        {"prov.example/a.cfg", ""},
        {"gopher://prov.example/", ""},
        {"http://", ""},
        {"http://prov.example:0/", ""},
        {"http://prov.example/a b.cfg", ""},
        {std::string("http://prov.example/a\0.cfg", 26), ""},
        {"http://prov.example/\x7f", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(pnpProvisioningUrl(c.first), c.second) << c.first;
}

TEST(PnpUserAgent, FillsPlaceholders) {
    // $MAC_NO_COLON has to be matched before its prefix $MAC, or it would leave "_NO_COLON"
    // behind. $MAC_NO is no placeholder of its own, so it becomes the MAC with colons followed by
    // "_NO".
    EXPECT_EQ(pnpUserAgent("P $HW_VER $FW_VER $MAC_NO_COLON $MAC $MAC_NO", "2.0.0.0", "1.2.3", "0a1b2c3d4e5f"),
              "P 2.0.0.0 1.2.3 0a1b2c3d4e5f 0a:1b:2c:3d:4e:5f 0a:1b:2c:3d:4e:5f_NO");
    EXPECT_EQ(pnpUserAgent("", "h", "f", "0a1b2c3d4e5f"), "");
}

}  // namespace
