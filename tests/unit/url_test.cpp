#include <gtest/gtest.h>

#include "fileStream.h"
#include "netns.h"
#include "platform/deviceLib.h"

namespace {

struct urlCase {
    const char* text;
    bool parsed;
    const char* scheme;
    const char* user;
    const char* password;
    const char* host;
    int port;
    const char* path;
    const char* query;
    const char* fragment;
    bool valid;
    bool filePath;
    const char* composed;  // what composeUrl gives back
};

const urlCase kCases[] = {
    // A bare address is TFTP; a trailing '/' names a directory.
    {"10.0.0.5/cfg/", true, "tftp", "", "", "10.0.0.5", -1, "/cfg/", "", "", true, false, "tftp://10.0.0.5/cfg/"},
    // Known schemes drop their case; the last '@' ends the user part, the first ':' splits it.
    {"HTTP://user:pa:ss@[fe80::1]:81/a/b.cfg?x=1#top", true, "http", "user", "pa:ss", "fe80::1", 81, "/a/b.cfg",
     "x=1", "top", true, true, "http://user:pa:ss@[fe80::1]:81/a/b.cfg?x=1#top"},
    {"http://u:p@x@h.example/f", true, "http", "u", "p@x", "h.example", -1, "/f", "", "", true, true,
     "http://u:p@x@h.example/f"},
    // User information without ':' fails before the host.
    {"ftp://admin@host/f", false, "ftp", "", "", "", -1, "/f", "", "", false, true, ""},
    {"http://host:80x/f", false, "http", "", "", "host", 0, "/f", "", "", false, true, ""},
    {"http://host:/f", true, "http", "", "", "host", 0, "/f", "", "", false, true, ""},
    {"http://host:99999/f", false, "http", "", "", "host", 0, "/f", "", "", false, true, ""},
    {"http://[::1/f", false, "http", "", "", "", -1, "/f", "", "", false, true, ""},
    // Local files, by path or by "file://"; "FILE" is just an unknown scheme.
    {"/tmp/a.cfg", true, "file", "", "", "127.0.0.1", -1, "/tmp/a.cfg", "", "", true, true, "file:///tmp/a.cfg"},
    {"file:///tmp/a.cfg", true, "file", "", "", "127.0.0.1", -1, "/tmp/a.cfg", "", "", true, true,
     "file:///tmp/a.cfg"},
    {"FILE:///tmp/a.cfg", true, "FILE", "", "", "", -1, "/tmp/a.cfg", "", "", false, true, ""},
    // A server on 127.0.0.1 keeps its host.
    {"http://127.0.0.1:8080/p.cfg", true, "http", "", "", "127.0.0.1", 8080, "/p.cfg", "", "", true, true,
     "http://127.0.0.1:8080/p.cfg"},
    // '#' without '?' stays in the path; '?' without '#' takes the rest.
    {"https://h/a#b", true, "https", "", "", "h", -1, "/a#b", "", "", true, true, "https://h/a#b"},
    {"https://h/a?q#", true, "https", "", "", "h", -1, "/a", "q", "", true, true, "https://h/a?q"},
    // An empty query keeps its '?' before a fragment, or the fragment would join the path.
    {"tftp://t/?#f", true, "tftp", "", "", "t", -1, "/", "", "f", true, false, "tftp://t/?#f"},
    // Brackets only around a whole address.
    {"[[]", false, "tftp", "", "", "", -1, "", "", "", false, false, ""},
    {"http://x[::1]/f", false, "http", "", "", "", -1, "/f", "", "", false, true, ""},
    {"http://[::1]x/f", false, "http", "", "", "", -1, "/f", "", "", false, true, ""},
    {"gopher://h:70", true, "gopher", "", "", "h", 70, "", "", "", true, false, "gopher://h:70"},
    {"", true, "tftp", "", "", "", -1, "", "", "", false, false, ""},
};

TEST(Url, ParsesValidatesAndComposes) {
    for (const urlCase& c : kCases) {
        SCOPED_TRACE(c.text);
        netUrl url;
        EXPECT_EQ(parseUrlText(url, c.text), c.parsed);
        EXPECT_EQ(url.scheme, c.scheme);
        EXPECT_EQ(url.user, c.user);
        EXPECT_EQ(url.password, c.password);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.path, c.path);
        EXPECT_EQ(url.query, c.query);
        EXPECT_EQ(url.fragment, c.fragment);
        EXPECT_EQ(isValidUrl(url), c.valid);
        EXPECT_EQ(isFilePath(url), c.filePath);
        EXPECT_EQ(composeUrl(url), c.composed);
    }
}

TEST(Url, ParseRecordIsClearedFirst) {
    netUrl url;
    parseUrlText(url, "http://u:p@h:81/x?q#f");
    parseUrlText(url, "h2/y");
    EXPECT_EQ(url.user, "");
    EXPECT_EQ(url.port, -1);
    EXPECT_EQ(url.query, "");
    EXPECT_EQ(url.fragment, "");
}

TEST(Url, MaskedUrlHidesOnlyThePassword) {
    netUrl url;
    parseUrlText(url, "ftp://admin:s3cret@h/f.cfg");
    EXPECT_EQ(maskedUrl(url), "ftp://admin:******@h/f.cfg");
    parseUrlText(url, "ftp://admin:@h/f.cfg");
    EXPECT_EQ(maskedUrl(url), "ftp://admin:@h/f.cfg");
}

TEST(Url, MacPlaceholderOnlyThroughParseUrl) {
    if (!enterPrivateNetwork("02:aa:bb:cc:dd:0e")) GTEST_SKIP() << "no network namespaces";
    EXPECT_STREQ(netGetMACText(0, 0), "02aabbccdd0e");
    netUrl url = parseUrl("tftp://h/$mac.cfg?m=$mac");
    EXPECT_EQ(url.path, "/02aabbccdd0e.cfg");
    EXPECT_EQ(url.query, "m=02aabbccdd0e");
    netUrl raw;
    parseUrlText(raw, "tftp://h/$mac.cfg");
    EXPECT_EQ(raw.path, "/$mac.cfg");
}

}  // namespace
