// Transfers against real servers on loopback, inside a private network namespace.
#include <cstring>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cfgCrypto.h"
#include "clientSettings.h"
#include "fileStream.h"
#include "log.h"
#include "logSink.h"
#include "netns.h"
#include "platform/settings.h"
#include "platform/transfer.h"
#include "platform/transferConfig.h"
#include "process.h"
#include "servers.h"
#include "sysutil.h"
#include "testClock.h"
#include "testRoot.h"
#include "testSeams.h"

namespace {

const char* const kSystemIni = "/config/system/system.ini";

std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(gen());
    return data;
}

int setInt(int code, int value) { return dl_set_option(code, &value); }

httpOptions tlsOptions(const std::string& cert, const std::string& key) {
    httpOptions options;
    options.certFile = cert;
    options.keyFile = key;
    return options;
}

// A test clock that also keeps the length of every sleep.
class sleepLogClock : public testClock {
public:
    void sleepMs(int ms) override {
        sleeps.push_back(ms);
        testClock::sleepMs(ms);
    }
    std::vector<int> sleeps;
};

// An HTTP, an FTP and a TFTP server on one directory, for the streamed transfers.
struct streamServers {
    httpServer http;
    ftpServer ftp;
    tftpServer tftp;
    bool start(const std::string& dir) { return http.start(dir) && ftp.start(dir) && tftp.start(dir); }
    std::vector<std::string> urls(const std::string& path) const { return {http.url(path), ftp.url(path), tftp.url(path)}; }
};

class TransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!enterPrivateNetwork()) GTEST_SKIP() << "no network namespaces";
        dlSeamResetConfig();
        dl_config_init();
        slogOpen("ZAPR", LOG_MODE_SYSLOG);
        slogAssignLevel(LOG_MOD_ANY, 7);
        sink.drain();
    }
    void TearDown() override { slogOpen("ZAPR", 0); }

    // Downloads through the service's stream to /tmp/out.bin and returns what arrived.
    bool download(const std::string& url, std::string* content = nullptr) {
        ns_net::fileDownload stream;
        bool ok = stream.downloadFile(parseUrl(url), "/tmp/out.bin");
        if (content) *content = root.read("/tmp/out.bin");
        return ok;
    }

    // One whole-file HTTP(S) transfer straight through the library, no retries.
    int fetch(const std::string& url, transferResult& result) { return fetchTo(url, "/tmp/out.bin", result); }
    int fetchTo(const std::string& url, const char* local, transferResult& result) {
        ns_net::fileDownload stream;
        httpRequest request{};
        if (!stream.makeRequest(parseUrl(url), &request)) return -100;
        char work[512] = {0};
        int rc = dl_http_recv_to_file(&request, local, work, &result);
        for (char* block : {request.url, request.user, request.password}) std::free(block);
        return rc;
    }

    // The validators of a plain whole-file answer, both present.
    dlValidators validatorsOf(const std::string& url) {
        transferResult result{};
        EXPECT_EQ(fetch(url, result), 0) << result.message;
        const dlValidators seen = dl_last_answer().validators;
        EXPECT_FALSE(seen.strEtag.empty());
        EXPECT_FALSE(seen.strLastModified.empty());
        return seen;
    }

    // Makes the test PKI and trusts its CA the way a provisioned phone does.
    void trustTestCa() {
        ASSERT_TRUE(makeTestPki(pkiDir.path(), pki));
        root.write("/tmp/ca.pem", readHostFile(pki.caCert));
        ASSERT_EQ(dl_install_ca("/tmp/ca.pem"), 0);
        ASSERT_EQ(dl_set_option(DL_OPT_TRUST_DIR_IN_USE, "/config/certs/"), 0);
    }

    std::string logText() {
        sink.drain();
        return sink.all();
    }

    testRoot root;
    sleepLogClock clock;
    logSink sink{root.host("/dev/log")};
    tempDir files;
    tempDir pkiDir;
    testPki pki;
};

TEST_F(TransferTest, EverySchemeDownloadsByteExact) {
    const std::string data = randomBytes(300 * 1024 + 7, 1);
    files.write("f.bin", data);
    root.write("/tmp/local.bin", data);
    trustTestCa();
    httpServer http;
    httpServer https(tlsOptions(pki.serverCert, pki.serverKey));
    ftpServer ftp("fw", "ftp-pass");
    tftpServer tftp;
    tftpServer tftp512(true);  // ignores the block size option: the client must fall back to 512
    ASSERT_TRUE(http.start(files.path()));
    ASSERT_TRUE(https.start(files.path()));
    ASSERT_TRUE(ftp.start(files.path()));
    ASSERT_TRUE(tftp.start(files.path()));
    ASSERT_TRUE(tftp512.start(files.path()));

    const std::string urls[] = {http.url("/f.bin"),
                                https.url("/f.bin"),
                                "ftp://fw:ftp-pass@127.0.0.1:" + std::to_string(ftp.port()) + "/f.bin",
                                tftp.url("/f.bin"),
                                tftp512.url("/f.bin"),
                                "/tmp/local.bin"};
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        std::string got;
        EXPECT_TRUE(download(url, &got));
        EXPECT_TRUE(got == data) << "got " << got.size() << " bytes";
    }
    EXPECT_EQ(logText().find("ftp-pass"), std::string::npos);
}

TEST_F(TransferTest, ThreeAttemptsWithBackOff) {
    httpServer gone;
    ASSERT_TRUE(gone.start(files.path()));
    std::string url = gone.url("/f.bin");
    gone.stop();
    struct {
        std::string url;
        bool logsFailures;
    } cases[] = {{url, true}, {"gopher://127.0.0.1/f.bin", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        sink.drain();
        const size_t from = sink.records().size();
        int64_t before = clock.monotonicMs();
        EXPECT_FALSE(download(c.url));
        // Waits of 2 and 4 s before the second and third attempts, none after the last.
        EXPECT_EQ(clock.monotonicMs() - before, 6000);
        int failures = 0;
        bool failed = false;
        sink.drain();
        const std::vector<std::string> records = sink.records();
        for (size_t i = from; i < records.size(); ++i) {
            const std::string& r = records[i];
            failed |= r.find("download file fail!!\n") != std::string::npos;
            if (r.find("http to file failed, code = 7, msg = ") != std::string::npos &&
                r.find("cout = " + std::to_string(failures) + "\n") != std::string::npos)
                ++failures;
        }
        EXPECT_EQ(failures, c.logsFailures ? 3 : 0) << sink.all();
        EXPECT_TRUE(failed);
    }
}

// Whole-file downloads and head reads retry on one rule: 2 s before the second attempt,
// 4 s before the third, nothing after the last.
TEST_F(TransferTest, DownloadAndHeadReadBackOffAlike) {
    httpServer gone;
    ASSERT_TRUE(gone.start(files.path()));
    const std::string url = gone.url("/f.bin");
    gone.stop();
    const std::vector<int> expected{2000, 4000};
    for (const std::string& target : {url, std::string("gopher://127.0.0.1/f.bin")}) {
        SCOPED_TRACE(target);
        clock.sleeps.clear();
        EXPECT_FALSE(download(target));
        EXPECT_EQ(clock.sleeps, expected) << "downloadFile";
        clock.sleeps.clear();
        ns_net::fileDownload stream;
        stream.m_strUrl = target;
        char head[16];
        EXPECT_EQ(stream.readHead(head, sizeof head), 0);
        EXPECT_EQ(clock.sleeps, expected) << "readHead";
    }
}

// A stream closes what it opened: Close forgets the handle, a second Open replaces the
// first stream, and a stream that goes away open closes itself.
TEST_F(TransferTest, StreamsCloseThemselves) {
    files.write("rom.bin", randomBytes(256 * 1024, 4));
    streamServers servers;
    ASSERT_TRUE(servers.start(files.path()));
    for (const std::string& url : servers.urls("/rom.bin")) {
        SCOPED_TRACE(url);
        {
            ns_net::fileDownload stream;
            stream.m_strUrl = url;
            ASSERT_TRUE(stream.Open());
            ASSERT_TRUE(stream.Open());
            EXPECT_EQ(dlSeamOpenStreams(), 1);
            EXPECT_TRUE(stream.Close());
            EXPECT_EQ(stream.m_nHandle, -1);
            EXPECT_EQ(dlSeamOpenStreams(), 0);
            EXPECT_TRUE(stream.Close());
            ASSERT_TRUE(stream.Open());
            char piece[100];
            EXPECT_EQ(stream.Read(piece, sizeof piece), 100);
        }
        EXPECT_EQ(dlSeamOpenStreams(), 0);
    }
}

TEST_F(TransferTest, TftpTransferShorterThanAnnouncedFails) {
    files.write("f.bin", randomBytes(10000, 5));
    shortTftpServer tftp;
    ASSERT_TRUE(tftp.start(files.path()));
    root.write("/tmp/out.bin", "the previous file");
    transferResult result{};
    int rc = dl_tftp_recv_to_file("127.0.0.1", tftp.port(), "/f.bin", "/tmp/out.bin", &result);
    EXPECT_NE(rc, 0);
    // Half the file arrived before the server ended the transfer: the size check refuses
    // it, and the previous file stays as it was, with no partial file beside it.
    EXPECT_NE(std::string(result.message).find("5000 of 10000"), std::string::npos) << result.message;
    EXPECT_EQ(root.read("/tmp/out.bin"), "the previous file");
    EXPECT_FALSE(root.exists("/tmp/out.bin.part"));
}

TEST_F(TransferTest, BrokenTransfersFail) {
    files.write("f.bin", randomBytes(200 * 1024, 2));
    httpServer http;
    ASSERT_TRUE(http.start(files.path()));
    ASSERT_EQ(setInt(DL_OPT_TIMEOUT, 1), 0);
    struct {
        std::string path;
        int maxSize;
        int code;  // 0: success
    } cases[] = {
        {"/missing.bin", 0, 404},
        {"/drop/f.bin", 0, 18},           // connection closed mid-body: partial file
        {"/stall/f.bin", 0, 28},          // stalls longer than the time-out
        {"/trickle/f.bin", 0, 0},         // takes 3 s in all but never stalls for 1 s
        {"/f.bin", 100 * 1024, 63},       // larger than the maximum size
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(setInt(DL_OPT_MAX_SIZE, c.maxSize), 0);
        transferResult result{};
        int rc = fetch(http.url(c.path), result);
        EXPECT_EQ(rc == 0, c.code == 0) << result.message;
        EXPECT_EQ(result.code, c.code) << result.message;
        if (c.code) {
            EXPECT_STRNE(result.message, "");
        }
    }
}

// A file that cannot be written fails its transfer, whether the write that fails falls
// within the transfer or after its last byte, and a replaced file stays as it was.
TEST_F(TransferTest, AFileThatCannotBeWrittenFailsTheTransfer) {
    files.write("small.bin", randomBytes(40 * 1024, 21));
    files.write("large.bin", randomBytes(400 * 1024, 22));
    httpServer http;
    tftpServer tftp;
    ASSERT_TRUE(http.start(files.path()));
    ASSERT_TRUE(tftp.start(files.path()));
    using fetcher = std::function<int(const char*, transferResult&)>;
    const fetcher viaHttp = [&](const char* path, transferResult& result) { return fetch(http.url(path), result); };
    const fetcher viaTftp = [&](const char* path, transferResult& result) {
        return dl_tftp_recv_to_file("127.0.0.1", tftp.port(), path, "/tmp/out.bin", &result);
    };
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    for (const fetcher& run : {viaHttp, viaTftp}) {
        for (const char* path : {"/small.bin", "/large.bin"}) {
            SCOPED_TRACE(path);
            root.write("/tmp/out.bin", "the previous file");
            rlimit small = saved;
            small.rlim_cur = 16 * 1024;
            ::setrlimit(RLIMIT_FSIZE, &small);
            transferResult result{};
            const int rc = run(path, result);
            ::setrlimit(RLIMIT_FSIZE, &saved);
            EXPECT_NE(rc, 0);
            EXPECT_EQ(result.code, 23) << result.message;
            EXPECT_EQ(std::string(result.message), "cannot write the local file: File too large");
            EXPECT_EQ(root.read("/tmp/out.bin"), "the previous file");
        }
    }
    ::sigaction(SIGXFSZ, &previous, nullptr);
}

TEST_F(TransferTest, SlowServersAreCutOffBySpeedAndTotalTime) {
    files.write("f.bin", randomBytes(200 * 1024, 3));
    httpServer http;
    ASSERT_TRUE(http.start(files.path()));
    ASSERT_EQ(setInt(DL_OPT_TIMEOUT, 5), 0);
    struct {
        std::string path;
        int lowSpeedTime;
        int maxTime;
        const char* message;  // nullptr: success
    } cases[] = {
        // A byte every 0.2 s never stalls for the time-out, but is far below 100 bytes/s.
        {"/drip/f.bin", 1, 0, "slower than 100 bytes/s for 1 s"},
        {"/trickle/f.bin", 1, 0, nullptr},  // 3 s in all, well above the low speed
        {"/trickle/f.bin", 1, 1, "transfer took longer than 1 s"},
        {"/trickle/f.bin", 0, 0, nullptr},  // low-speed test off
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.maxTime));
        ASSERT_EQ(setInt(DL_OPT_LOW_SPEED_LIMIT, 100), 0);
        ASSERT_EQ(setInt(DL_OPT_LOW_SPEED_TIME, c.lowSpeedTime), 0);
        ASSERT_EQ(setInt(DL_OPT_MAX_TIME, c.maxTime), 0);
        transferResult result{};
        int rc = fetch(http.url(c.path), result);
        if (!c.message) {
            EXPECT_EQ(rc, 0) << result.message;
            continue;
        }
        EXPECT_NE(rc, 0);
        EXPECT_EQ(result.code, 28);
        EXPECT_STREQ(result.message, c.message);
        EXPECT_FALSE(root.exists("/tmp/out.bin.part"));
    }
}

TEST_F(TransferTest, ComposedUrlOf530CharactersIsRefusedBeforeAnyTransfer) {
    httpServer http;
    ASSERT_TRUE(http.start(files.path()));
    const std::string base = http.url("/");
    for (size_t length : {529u, 530u}) {
        SCOPED_TRACE(length);
        download(base + std::string(length - base.size(), 'a'));
    }
    std::vector<std::string> seen = http.requests();
    ASSERT_EQ(seen.size(), 3u);  // the three attempts of the 529-character URL only
    EXPECT_NE(logText().find("Url length > 512\n"), std::string::npos);
}

TEST_F(TransferTest, CertificateTrustAndHostNameChecks) {
    files.write("f.bin", "secure");
    ASSERT_TRUE(makeTestPki(pkiDir.path(), pki));
    httpServer good(tlsOptions(pki.serverCert, pki.serverKey));
    httpServer otherHost(tlsOptions(pki.otherCert, pki.otherKey));
    ASSERT_TRUE(good.start(files.path()));
    ASSERT_TRUE(otherHost.start(files.path()));
    root.write("/tmp/ca.pem", readHostFile(pki.caCert));
    struct {
        const char* what;
        bool installCa;
        int trust;
        int cn;
        bool toOtherHost;
        bool ok;
    } cases[] = {
        // The CA, once installed, stays: the cases without it come first.
        {"untrusted, trust flag 1", false, 1, 0, false, false},
        {"untrusted, trust flag 0", false, 0, 0, false, true},
        {"trusted CA", true, 1, 1, false, true},
        {"other host name, validation 1", true, 1, 1, true, false},
        {"other host name, validation 0", true, 1, 0, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dlSeamResetConfig();
        ASSERT_EQ(dl_set_option(DL_OPT_TRUST_DIR_IN_USE, "/config/certs/"), 0);
        if (c.installCa) {
            ASSERT_EQ(dl_install_ca("/tmp/ca.pem"), 0);
        }
        ASSERT_EQ(setInt(DL_OPT_TRUST_CERTS, c.trust), 0);
        ASSERT_EQ(setInt(DL_OPT_CN_VALIDATION, c.cn), 0);
        transferResult result{};
        EXPECT_EQ(fetch((c.toOtherHost ? otherHost : good).url("/f.bin"), result) == 0, c.ok) << result.message;
    }
}

TEST_F(TransferTest, ClientCertificateInUseIsShown) {
    files.write("f.bin", "for phones with a certificate");
    trustTestCa();
    httpOptions options = tlsOptions(pki.serverCert, pki.serverKey);
    options.clientCa = pki.caCert;
    httpServer strict(options);
    ASSERT_TRUE(strict.start(files.path()));
    root.write("/tmp/WebServer.pem", readHostFile(pki.clientPem));
    ASSERT_EQ(dl_install_ser_ca("/tmp/WebServer.pem"), 0);
    transferResult result{};
    EXPECT_NE(fetch(strict.url("/f.bin"), result), 0);  // no certificate in use yet
    ASSERT_EQ(dl_set_option(DL_OPT_SERVER_CERT_IN_USE, "/config/certs/server/WebServer.pem"), 0);
    EXPECT_EQ(fetch(strict.url("/f.bin"), result), 0) << result.message;
    EXPECT_EQ(root.read("/tmp/out.bin"), "for phones with a certificate");
}

TEST_F(TransferTest, StreamedReadsReturnFullPiecesAndExactBytes) {
    const std::string data = randomBytes(1024 * 1024 + 123, 3);
    files.write("rom.bin", data);
    streamServers servers;
    ASSERT_TRUE(servers.start(files.path()));
    constexpr int kPiece = 64 * 1024;  // well above libcurl's receive buffer and a TFTP block
    for (const std::string& url : servers.urls("/rom.bin")) {
        SCOPED_TRACE(url);
        ns_net::fileDownload stream;
        stream.m_strUrl = url;
        ASSERT_TRUE(stream.Open());
        std::string got;
        std::vector<char> buffer(kPiece);
        std::vector<int> sizes;
        for (int n; (n = stream.Read(buffer.data(), kPiece)) > 0;) {
            sizes.push_back(n);
            got.append(buffer.data(), static_cast<size_t>(n));
        }
        EXPECT_TRUE(stream.Close());
        EXPECT_TRUE(got == data) << got.size();
        ASSERT_EQ(sizes.size(), data.size() / kPiece + 1);
        for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], kPiece) << i;
        EXPECT_EQ(sizes.back(), static_cast<int>(data.size() % kPiece));

        char head[1000];
        EXPECT_EQ(stream.readHead(head, sizeof head), 1000);
        EXPECT_EQ(std::string(head, sizeof head), data.substr(0, sizeof head));
    }
}

TEST_F(TransferTest, StreamFailuresAndUnopenedClose) {
    httpServer http;
    ASSERT_TRUE(http.start(files.path()));
    ns_net::fileDownload stream;
    EXPECT_TRUE(stream.Close());  // never opened: no library call
    stream.m_strUrl = http.url("/missing.bin");
    EXPECT_FALSE(stream.Open());
    char head[16];
    EXPECT_EQ(stream.readHead(head, sizeof head), 0);
    stream.m_strUrl = "gopher://127.0.0.1/x";
    EXPECT_FALSE(stream.Open());
    EXPECT_EQ(stream.m_nKind, 0);
    EXPECT_EQ(stream.Read(head, sizeof head), -1);
    std::string log = logText();
    EXPECT_NE(log.find("http open Err, msg = HTTP status 404\n"), std::string::npos) << log;
    EXPECT_NE(log.find("URL Protocol ERR\n"), std::string::npos);
}

TEST_F(TransferTest, CredentialsReachBasicAndDigestServersButNoLog) {
    files.write("cfg.txt", "account=1\n");
    httpOptions basicAuth, digestAuth;
    basicAuth.basic = "phone:b4sic-pw";
    digestAuth.digest = "phone:d1gest-pw";
    httpServer basic(basicAuth);
    httpServer digest(digestAuth);
    ASSERT_TRUE(basic.start(files.path()));
    ASSERT_TRUE(digest.start(files.path()));
    auto withUser = [](const std::string& url, const std::string& cred) {
        return url.substr(0, url.find("://") + 3) + cred + "@" + url.substr(url.find("://") + 3);
    };
    // From the URL.
    EXPECT_TRUE(download(withUser(basic.url("/cfg.txt"), "phone:b4sic-pw")));
    EXPECT_TRUE(download(withUser(digest.url("/cfg.txt"), "phone:d1gest-pw")));
    EXPECT_FALSE(download(withUser(digest.url("/cfg.txt"), "phone:wrong-pw")));
    // From the settings, stored encrypted.
    std::string stored = "d1gest-pw";
    ASSERT_EQ(sysEncryptPassword(stored), 1);
    ASSERT_NE(stored, "d1gest-pw");
    kobSetRegistryString(kSystemIni, "AutoProvision", "strUserName", "phone");
    kobSetRegistryString(kSystemIni, "AutoProvision", "strPassword", stored.c_str());
    EXPECT_TRUE(download(digest.url("/cfg.txt")));

    bool sawBasic = false, sawDigest = false;
    for (const std::string& r : basic.requests()) sawBasic |= r.find("auth=Basic") != std::string::npos;
    for (const std::string& r : digest.requests()) sawDigest |= r.find("auth=Digest") != std::string::npos;
    EXPECT_TRUE(sawBasic);
    EXPECT_TRUE(sawDigest);
    std::string log = logText();
    for (const char* secret : {"b4sic-pw", "d1gest-pw", "wrong-pw"}) EXPECT_EQ(log.find(secret), std::string::npos);
}

TEST_F(TransferTest, RedirectsOnlyToWebServers) {
    files.write("f.bin", "moved here");
    root.write("/data/secret", "local file");
    httpServer http;
    ftpServer ftp;
    ASSERT_TRUE(http.start(files.path()));
    ASSERT_TRUE(ftp.start(files.path()));
    struct {
        std::string to;
        bool ok;
    } cases[] = {{http.url("/f.bin"), true},
                 {"file://" + root.host("/data/secret"), false},
                 {ftp.url("/f.bin"), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        transferResult result{};
        EXPECT_EQ(fetch(http.url("/redirect?to=" + c.to), result) == 0, c.ok) << result.message;
        if (c.ok) {
            EXPECT_EQ(root.read("/tmp/out.bin"), "moved here");
        }
    }
}

TEST_F(TransferTest, CertificateInstallation) {
    ASSERT_TRUE(makeTestPki(pkiDir.path(), pki));
    root.write("/tmp/ca.pem", readHostFile(pki.caCert));
    root.write("/tmp/junk.pem", "-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(dl_install_ca("/tmp/junk.pem"), -1);
    EXPECT_EQ(dl_install_ca("/tmp/none.pem"), -1);
    EXPECT_EQ(dl_install_ca("/tmp/ca.pem"), 0);

    std::string hash;
    ASSERT_EQ(runProgram({"/usr/bin/openssl", "x509", "-hash", "-noout", "-in", pki.caCert}, &hash), 0);
    hash.resize(8);
    const std::string copies[] = {"/config/certs/" + hash + ".0", "/config/certs/ca/" + hash + ".0"};
    auto inodeOf = [&](const std::string& file) {
        struct stat st {};
        return ::stat(root.host(file).c_str(), &st) == 0 ? st.st_ino : 0;
    };
    // Again: the copies that hold it stay as they are, a damaged one is written anew.
    const std::string pem = root.read(copies[0]);
    root.write(copies[1], "damaged");
    const ino_t first[] = {inodeOf(copies[0]), inodeOf(copies[1])};
    EXPECT_EQ(dl_install_ca("/tmp/ca.pem"), 0);
    EXPECT_EQ(inodeOf(copies[0]), first[0]);
    EXPECT_NE(inodeOf(copies[1]), first[1]);
    for (const std::string& copy : copies) {
        EXPECT_EQ(root.read(copy), pem) << copy;
        EXPECT_FALSE(root.exists(copy.substr(0, copy.size() - 1) + "1")) << copy;  // no second copy
    }

    root.write("/tmp/WebServer.pem", readHostFile(pki.clientPem));
    EXPECT_EQ(dl_install_ser_ca("/tmp/junk.pem"), -1);
    EXPECT_EQ(dl_install_ser_ca("/tmp/WebServer.pem"), 0);
    EXPECT_EQ(root.read("/config/certs/server/WebServer.pem"), readHostFile(pki.clientPem));
    struct stat st {};
    ASSERT_EQ(::stat(root.host("/config/certs/server/WebServer.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // it carries the private key
}

TEST_F(TransferTest, ClientSettingsAtStartAndOnRefresh) {
    root.write("/phone/version", "[version]\nFIRMWARE_VERSION=1.2.3\n");
    root.write("/phone/factory/system/system.ini", "[HttpServer]\nstrUserAgent=Factory $FW_VER\n");
    struct {
        const char* ini;
        const char* agentAtStart;
        const char* agentOnRefresh;
        int logLevel;
        const char* trustInUse;
        const char* certInUse;
        int ipv6;
        int cn;
    } cases[] = {
        {"[sipServerOptions]\nnLogLevel=7\n[https]\nCaCert=1\n", "Factory 1.2.3", "Http(s) Client 1.0", 3,
         "/config/certs/", "/config/certs/phonedev/WebServer.pem", 0, 0},
        {"[sipServerOptions]\nnLogLevel=4\n[https]\nCaCert=2\nDevCert=1\nCNValidation=1\n[Network]\nIPAddressMode=2\n"
         "[HttpServer]\nstrUserAgent=Phone $FW_VER $MAC\n",
         "Phone 1.2.3 02:00:00:00:00:01", "Phone 1.2.3 02:00:00:00:00:01", 4, "/config/certs/ca/",
         "/config/certs/server/WebServer.pem", 1, 1},
        {"[sipServerOptions]\nnLogLevel=2\n[Network]\nIPAddressMode=3\n"
         "[HttpServer]\nstrUserAgent=$MAC_NO_COLON/$MAC\n",
         "020000000001/$MAC", "020000000001/$MAC", 3, "/config/certs/phoneca/",
         "/config/certs/phonedev/WebServer.pem", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        root.write(kSystemIni, c.ini);
        settingsSeamReset();
        dlSeamResetConfig();
        ASSERT_TRUE(applyClientSettings());
        dlConfigSnapshot cfg = dlCurrentConfig();
        EXPECT_EQ(cfg.userAgent, c.agentAtStart);
        EXPECT_EQ(cfg.logLevel, c.logLevel);
        EXPECT_EQ(cfg.trustDir, "/config/certs/");
        EXPECT_EQ(cfg.trustDirInUse, c.trustInUse);
        EXPECT_EQ(cfg.serverCert, "/config/certs/server/WebServer.pem");
        EXPECT_EQ(cfg.serverCertInUse, c.certInUse);
        EXPECT_EQ(cfg.ipv6, c.ipv6);
        EXPECT_EQ(cfg.cnValidation, c.cn);
        EXPECT_EQ(cfg.trustCerts, 1);
        EXPECT_EQ(cfg.redirectLimit, 5);
        EXPECT_EQ(cfg.maxSize, 62914560);
        EXPECT_EQ(cfg.timeout, 5);
        EXPECT_EQ(cfg.block128[1], 1);
        EXPECT_STREQ(reinterpret_cast<const char*>(cfg.block128 + 2), "test1");
        ASSERT_TRUE(refreshClientSettings());
        EXPECT_EQ(dlCurrentConfig().userAgent, c.agentOnRefresh);
    }
    // The user agent reaches the server.
    files.write("f.bin", "x");
    httpServer http;
    ASSERT_TRUE(http.start(files.path()));
    EXPECT_TRUE(download(http.url("/f.bin")));
    ASSERT_FALSE(http.requests().empty());
    EXPECT_NE(http.requests().back().find("ua=020000000001/$MAC"), std::string::npos) << http.requests().back();
}

// A ranged request continues only what the server vouches is the same file: a 206 from
// the asked byte appends, anything else starts the local file again from 0.
TEST_F(TransferTest, ResumeAppendsOnlyAValidatedRange) {
    const std::string data = randomBytes(300 * 1024 + 11, 7);
    const std::string changed = randomBytes(200 * 1024 + 3, 8);
    const long long kept = 100 * 1024 + 5;
    files.write("f.bin", data);
    httpServer http;
    ASSERT_TRUE(http.start(files.path()));
    const dlValidators seen = validatorsOf(http.url("/f.bin"));
    const dlValidators lastModifiedOnly{"", seen.strLastModified};
    struct {
        const char* name;
        std::string control;
        dlValidators ifRange;
        long long offset;
        bool changeFile;
        bool resumed;
        int code;               // 0: success
        std::string ifRangeSent;  // "": no Range at all
    } cases[] = {
        {"strong etag", "", seen, kept, false, true, 0, seen.strEtag},
        {"last-modified only", "etag=0", lastModifiedOnly, kept, false, true, 0, seen.strLastModified},
        {"weak etag falls back to the date", "", {"W/" + seen.strEtag, seen.strLastModified}, kept, false, true, 0,
         seen.strLastModified},
        {"server ignores ranges", "ignore_range=1", seen, kept, false, false, 0, seen.strEtag},
        {"no validators: no range", "", {}, kept, false, false, 0, ""},
        {"nothing left: 416, asked again from 0", "", seen, static_cast<long long>(data.size()), false, false, 0,
         seen.strEtag},
        {"206 from the wrong byte", "bad_range=1", seen, kept, false, false, 33, seen.strEtag},
        {"file changed", "", seen, kept, true, false, 0, seen.strEtag},  // last: the file stays changed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string want = c.changeFile ? changed : data;
        if (c.changeFile) files.write("f.bin", changed);
        http.control(c.control);
        const std::string prefix = data.substr(0, static_cast<size_t>(c.offset));
        root.write("/tmp/out.bin", prefix);
        const size_t before = http.requests().size();
        transferResult result{};
        int rc;
        {
            dlResumeFrom resume(c.offset, c.ifRange);
            rc = fetch(http.url("/f.bin"), result);
        }
        const dlAnswer answer = dl_last_answer();
        const std::vector<std::string> sent = http.requests();
        ASSERT_GT(sent.size(), before);
        const std::string& ask = sent[before];
        if (c.ifRangeSent.empty()) {
            EXPECT_NE(ask.find("range= if-range= "), std::string::npos) << ask;
        } else {
            EXPECT_NE(ask.find("range=bytes=" + std::to_string(c.offset) + "- if-range=" + c.ifRangeSent + " "),
                      std::string::npos)
                << ask;
        }
        EXPECT_EQ(result.code, c.code) << result.message;
        if (c.code) {
            EXPECT_NE(rc, 0);
            // Refused before any byte: the kept prefix is as it was.
            EXPECT_TRUE(root.read("/tmp/out.bin") == prefix);
            continue;
        }
        EXPECT_EQ(rc, 0) << result.message;
        EXPECT_EQ(answer.bResumed, c.resumed);
        EXPECT_EQ(answer.nResumedAt, c.resumed ? c.offset : 0);
        EXPECT_EQ(answer.nStatus, c.resumed ? 206 : 200);
        EXPECT_EQ(answer.nBodyBytes, static_cast<long long>(want.size()) - answer.nResumedAt);
        const std::string got = root.read("/tmp/out.bin");
        EXPECT_TRUE(got == want) << got.size() << " of " << want.size();
    }
}

// Under a resume a whole-file receive writes in place: a cut leaves exactly the bytes that
// arrived, and the next request from there completes the file. FTP asks with REST; a
// server that refuses REST sends the whole file again.
TEST_F(TransferTest, CutTransferKeepsItsBytesAndContinues) {
    const std::string data = randomBytes(256 * 1024 + 77, 9);
    files.write("f.bin", data);
    httpServer http;
    ftpServer ftp;
    ASSERT_TRUE(http.start(files.path()));
    ASSERT_TRUE(ftp.start(files.path()));
    auto ftpFetch = [&](transferResult& result) {
        return dl_ftp_recv_to_file("127.0.0.1", ftp.port(), "", "", "/f.bin", "/tmp/out.bin", &result);
    };
    auto httpFetch = [&](transferResult& result) { return fetch(http.url("/f.bin"), result); };
    struct {
        const char* name;
        std::function<int(transferResult&)> run;
        std::function<void(const std::string&)> control;
        const char* refusal;  // control line that refuses the resume
    } cases[] = {
        {"http", httpFetch, [&](const std::string& l) { http.control(l); }, "ignore_range=1"},
        {"ftp", ftpFetch, [&](const std::string& l) { ftp.control(l); }, "refuse_rest=1"},
    };
    const long long cut = 70000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool refused : {false, true}) {
            SCOPED_TRACE(refused ? "resume refused" : "resume taken");
            c.control("cuts=" + std::to_string(cut));
            root.write("/tmp/out.bin", "an older, longer partial file that the first answer replaces");
            transferResult result{};
            dlValidators validators;
            {
                dlResumeFrom fresh(0, {});
                EXPECT_NE(c.run(result), 0);
                validators = dl_last_answer().validators;
            }
            ASSERT_TRUE(root.read("/tmp/out.bin") == data.substr(0, cut)) << root.read("/tmp/out.bin").size();
            c.control(refused ? c.refusal : "");
            {
                dlResumeFrom resume(cut, validators);
                EXPECT_EQ(c.run(result), 0) << result.message;
            }
            const dlAnswer answer = dl_last_answer();
            EXPECT_EQ(answer.bResumed, !refused);
            EXPECT_EQ(answer.nBodyBytes, static_cast<long long>(data.size()) - (refused ? 0 : cut));
            EXPECT_TRUE(root.read("/tmp/out.bin") == data);
        }
    }
}

// A conditional request answered 304 succeeds without a body and leaves the local file;
// a changed file comes in full; without validators nothing conditional is sent.
// A Last-Modified within the second of the answer's Date may hide a change made in that same
// second: it is not kept as a validator; one a second older is.
TEST_F(TransferTest, ALastModifiedOfTheAnswersOwnSecondIsNoValidator) {
    files.write("f.bin", randomBytes(4096, 15));
    httpServer http;
    ASSERT_TRUE(http.start(files.path()));
    transferResult result{};
    // A server whose Date is not a second past the file's time (here its clock is behind;
    // a Date of the same second is the same case, but a loaded machine may let that second
    // pass before the request).
    http.control("date_skew=-5\n");
    ASSERT_EQ(fetch(http.url("/f.bin"), result), 0) << result.message;
    const dlValidators seen = dl_last_answer().validators;
    EXPECT_FALSE(seen.strEtag.empty());
    EXPECT_TRUE(seen.strLastModified.empty());
    http.control("date_skew=2\n");
    ASSERT_EQ(fetch(http.url("/f.bin"), result), 0) << result.message;
    EXPECT_FALSE(dl_last_answer().validators.strLastModified.empty());
}

TEST_F(TransferTest, ConditionalRequestsKeepWhatDidNotChange) {
    const dlDigestWhileReceiving digest;  // the answers carry the MD5 of what was written
    const std::string data = randomBytes(50 * 1024, 10);
    files.write("f.bin", data);
    httpServer http;
    ASSERT_TRUE(http.start(files.path()));
    const dlValidators seen = validatorsOf(http.url("/f.bin"));
    transferResult result{};
    struct {
        const char* name;
        dlValidators validators;
        bool change;
        bool notModified;
        std::string sent;  // what the request carried
    } cases[] = {
        {"etag holds", seen, false, true, "inm=" + seen.strEtag + " ims=" + seen.strLastModified},
        {"date holds", {"", seen.strLastModified}, false, true, "inm= ims=" + seen.strLastModified},
        {"no validators", {}, false, false, "inm= ims=\n"},
        {"file changed", seen, true, false, "inm=" + seen.strEtag},  // last: the file stays changed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string now = c.change ? randomBytes(60 * 1024, 11) : data;
        if (c.change) files.write("f.bin", now);
        root.write("/tmp/out.bin", "installed");
        const size_t before = http.requests().size();
        {
            dlConditional ask(c.validators);
            EXPECT_EQ(fetch(http.url("/f.bin"), result), 0) << result.message;
        }
        const dlAnswer answer = dl_last_answer();
        EXPECT_EQ(answer.bNotModified, c.notModified);
        EXPECT_EQ(std::string(answer.szMd5), c.notModified ? "" : md5OfFile("/tmp/out.bin"));
        EXPECT_EQ(answer.nStatus, c.notModified ? 304 : 200);
        EXPECT_TRUE(root.read("/tmp/out.bin") == (c.notModified ? std::string("installed") : now));
        ASSERT_GT(http.requests().size(), before);
        EXPECT_NE((http.requests()[before] + "\n").find(c.sent), std::string::npos) << http.requests()[before];
        // The download of a whole file too: its part never replaces the file on a 304.
        root.write("/tmp/out.bin", "installed");
        {
            dlConditional ask(c.validators);
            std::string got;
            EXPECT_TRUE(download(http.url("/f.bin"), &got));
            EXPECT_TRUE(got == (c.notModified ? std::string("installed") : now));
        }
        EXPECT_FALSE(root.exists("/tmp/out.bin.part"));
        // Written in place, a 304 leaves no file where there was none.
        {
            dlResumeFrom inPlace(0, {});
            dlConditional ask(c.validators);
            EXPECT_EQ(fetchTo(http.url("/f.bin"), "/tmp/none.bin", result), 0) << result.message;
        }
        EXPECT_EQ(root.exists("/tmp/none.bin"), !c.notModified);
        ::unlink(root.host("/tmp/none.bin").c_str());
    }
}

// A stream opened under a resume starts at the offset when the answer says it resumed.
TEST_F(TransferTest, StreamsResumeWhereTheAnswerSays) {
    const std::string data = randomBytes(200 * 1024, 12);
    files.write("rom.bin", data);
    streamServers servers;
    ASSERT_TRUE(servers.start(files.path()));
    const dlValidators seen = validatorsOf(servers.http.url("/rom.bin"));
    const long long offset = 123457;
    for (const std::string& url : servers.urls("/rom.bin")) {
        SCOPED_TRACE(url);
        const bool tftp = url.compare(0, 4, "tftp") == 0;
        ns_net::fileDownload stream;
        stream.m_strUrl = url;
        {
            dlResumeFrom resume(offset, seen);
            ASSERT_TRUE(stream.Open());
        }
        const dlAnswer answer = dl_last_answer();
        EXPECT_EQ(answer.bResumed, !tftp);
        std::string got;
        char piece[8192];
        for (int n; (n = stream.Read(piece, sizeof piece)) > 0;) got.append(piece, static_cast<size_t>(n));
        EXPECT_TRUE(got == data.substr(answer.bResumed ? static_cast<size_t>(offset) : 0)) << got.size();
        EXPECT_EQ(dl_last_answer().nBodyBytes, static_cast<long long>(got.size()));
    }
}

// The attempts of a whole-file download continue the part the last one left, from its
// size; an answer that starts again (ranges ignored, the file changed) gives the whole new
// file, never a splice of two. The back-off between attempts stays.
TEST_F(TransferTest, DownloadAttemptsContinueTheirPart) {
    const dlDigestWhileReceiving digest;  // the answers carry the MD5 of what was written
    const std::string data = randomBytes(400 * 1024 + 9, 13);
    const std::string next = randomBytes(380 * 1024 + 1, 14);
    files.write("f.bin", data);
    files.write("f.bin.v2", next);
    httpServer http;
    ftpServer ftp;
    ASSERT_TRUE(http.start(files.path()));
    ASSERT_TRUE(ftp.start(files.path()));
    struct {
        const char* name;
        bool useFtp;
        std::string control;
        const std::string& want;
        std::vector<long long> resumedAt;  // one "Resume" line each

        int cuts;
    } cases[] = {
        {"http cut twice", false, "cuts=1000,250000", data, {1000, 250000}, 2},
        {"http cut inside the first piece", false, "cuts=1", data, {1}, 1},
        {"ftp cut twice", true, "cuts=70000,300001", data, {70000, 300001}, 2},
        {"ranges ignored", false, "cuts=100000\nignore_range=1", data, {}, 1},
        // The second answer starts the new file again; the third continues that one.
        {"file changed", false, "cuts=100000,200000\nswap_after=1", next, {200000}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.useFtp ? ftp.control(c.control) : http.control(c.control);
        root.write("/tmp/out.bin", "the previous file");
        root.write("/tmp/out.bin.part", "a part left from another download");
        clock.sleeps.clear();
        sink.drain();
        const size_t from = sink.records().size();
        std::string got;
        EXPECT_TRUE(download((c.useFtp ? ftp.url("/f.bin") : http.url("/f.bin")), &got));
        EXPECT_TRUE(got == c.want) << got.size() << " of " << c.want.size();
        // The digest came with the bytes, the kept prefix of a resume included.
        EXPECT_EQ(std::string(dl_last_answer().szMd5), md5OfFile("/tmp/out.bin"));
        EXPECT_FALSE(root.exists("/tmp/out.bin.part"));
        sink.drain();
        std::vector<long long> resumed;
        const std::vector<std::string> records = sink.records();
        for (size_t i = from; i < records.size(); ++i) {
            const size_t at = records[i].find("] at ");
            if (records[i].find("Resume [") != std::string::npos && at != std::string::npos)
                resumed.push_back(std::atoll(records[i].c_str() + at + 5));
        }
        EXPECT_EQ(resumed, c.resumedAt) << sink.all();
        const std::vector<int> backOff{2000, 4000};
        EXPECT_EQ(clock.sleeps, std::vector<int>(backOff.begin(), backOff.begin() + c.cuts));
    }
    // Cut in every attempt: the download fails, the previous file stays, no part is left.
    http.control("cuts=1000,2000,3000");
    root.write("/tmp/out.bin", "the previous file");
    EXPECT_FALSE(download(http.url("/f.bin")));
    EXPECT_EQ(root.read("/tmp/out.bin"), "the previous file");
    EXPECT_FALSE(root.exists("/tmp/out.bin.part"));
}

}  // namespace
