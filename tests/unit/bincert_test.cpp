// The certificate parsers over the transfer library's installers, on certificates made
// by the openssl command, in a temporary phone root.
#include <gtest/gtest.h>

#include <dirent.h>
#include <filesystem>
#include <memory>
#include <set>
#include <sys/stat.h>

#include "binParser.h"
#include "log.h"
#include "loggedRootTest.h"
#include "platform/settings.h"
#include "platform/transferConfig.h"
#include "process.h"
#include "servers.h"
#include "testRoot.h"
#include "testSeams.h"

namespace {

constexpr const char* kSystemIni = "/config/system/system.ini";


class CertTest : public loggedRootTest {
protected:
    static void SetUpTestSuite() {
        s_pDir = new tempDir();
        s_pPki = new testPki();
        ASSERT_TRUE(makeTestPki(s_pDir->path(), *s_pPki));
    }
    static void TearDownTestSuite() {
        delete s_pPki;
        delete s_pDir;
    }

    CertTest() { dlSeamResetConfig(); }
    ~CertTest() override { dlSeamResetConfig(); }

    // A download as the upgrader leaves it in "/tmp/".
    std::string download(const std::string& name, const std::string& hostFile) {
        root.write("/tmp/" + name, readHostFile(hostFile));
        return "/tmp/" + name;
    }
    std::unique_ptr<autoBinParser> parser(const char* type, const std::string& key = "") {
        std::unique_ptr<autoBinParser> p = createBinParser("cert", type);
        p->m_strItemKey = key;
        return p;
    }

    static tempDir* s_pDir;
    static testPki* s_pPki;
};
tempDir* CertTest::s_pDir = nullptr;
testPki* CertTest::s_pPki = nullptr;

TEST_F(CertTest, TrustedCaGoesToTheTrustDirectory) {
    ASSERT_TRUE(parser("trusted_cert")->UpgradeFile(download("site-ca.crt", s_pPki->caCert), "/config/certs/ca/site-ca.crt"));
    EXPECT_TRUE(logged("Install CA\n"));
    std::set<std::string> store = listHostNames(root.host("/config/certs"));
    ASSERT_EQ(store.size(), 2u);  // the hashed copy and "ca"
    const std::string hashed = *store.begin() == "ca" ? *store.rbegin() : *store.begin();
    EXPECT_EQ(hashed.substr(hashed.size() - 2), ".0");
    EXPECT_EQ(listHostNames(root.host("/config/certs/ca")), (std::set<std::string>{hashed}));
}

// What each installer takes: the transfer library's two want a certificate; an 802.1X
// file may also be a key alone or a PKCS#12 bundle. A refused file fails as an install.
TEST_F(CertTest, CertificateFilesAreTakenAsTheirUserTakesThem) {
    const std::string der = s_pDir->file("server.der"), p12 = s_pDir->file("client.p12");
    ASSERT_EQ(runProgram({"/usr/bin/openssl", "x509", "-in", s_pPki->serverCert, "-outform", "DER", "-out", der}), 0);
    ASSERT_EQ(runProgram({"/usr/bin/openssl", "pkcs12", "-export", "-in", s_pPki->serverCert, "-inkey", s_pPki->serverKey,
                          "-passout", "pass:secret", "-out", p12}),
              0);
    s_pDir->write("junk.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
    s_pDir->write("junkkey.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    s_pDir->write("text.txt", "just some words\n");
    struct Case {
        std::string file;
        bool ca, server, dot1x;  // taken by trusted_cert, server_cert, 802_1X
    } cases[] = {
        {s_pPki->caCert, true, true, true},
        {der, true, true, true},
        {s_pPki->serverKey, false, false, true},
        {p12, false, false, true},
        {s_pDir->file("junk.pem"), false, false, false},
        {s_pDir->file("junkkey.pem"), false, false, false},
        {s_pDir->file("text.txt"), false, false, false},
    };
    const std::string before = dlCurrentConfig().serverCert;
    for (const Case& c : cases) {
        for (const char* type : {"trusted_cert", "server_cert", "802_1X"}) {
            const bool taken = std::string(type) == "trusted_cert" ? c.ca : type[0] == 's' ? c.server : c.dot1x;
            const std::string what = std::string(type) + " " + c.file;
            sink.clear();
            std::string src = download("upload.pem", c.file);
            EXPECT_EQ(parser(type, "client_cert_url")->UpgradeFile(src, "/config/certs/8021x/"), taken) << what << sink.all();
            EXPECT_FALSE(logged("Invalid Upgrade BIN File [/tmp/upload.pem]!\n")) << what;
            if (taken) continue;
            EXPECT_TRUE(logged("No certificate in [/tmp/upload.pem]\n")) << what << sink.all();
            EXPECT_TRUE(logged("Upgrade Fial\n")) << what;
            EXPECT_FALSE(root.exists("/config/certs/8021x/upload.pem")) << what;
            EXPECT_FALSE(root.exists("/config/certs/ca")) << what;
            EXPECT_FALSE(root.exists("/tmp/WebServer.pem")) << what;
            EXPECT_EQ(dlCurrentConfig().serverCert, before) << what;
            EXPECT_EQ(kobGetProfileString(kSystemIni, "802.1X", "Device_FileName", "<none>"), "<none>") << what;
        }
        std::filesystem::remove_all(root.host("/config"));
        dlSeamResetConfig();
    }
}

// A client file may hold a key: it is the owner's alone, as the server certificate is.
TEST_F(CertTest, Dot1xFilesAreOwnerOnly) {
    for (const char* key : {"root_cert_url", "client_cert_url"}) {
        ASSERT_TRUE(parser("802_1X", key)->UpgradeFile(download("client.pem", s_pPki->clientPem), "/config/certs/8021x/"));
        struct stat st {};
        ASSERT_EQ(::stat(root.host("/config/certs/8021x/client.pem").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
    }
}

TEST_F(CertTest, ServerCertificateFile) {
    struct Case {
        const char* target;
        const char* file;
    } cases[] = {
        {"/config/certs/server/Custom.PEM", "/config/certs/server/Custom.PEM"},
        {"/config/certs/server/", "/config/certs/server/WebServer.pem"},
    };
    for (const Case& c : cases) {
        std::string src = download("phone.pem", s_pPki->clientPem);
        ASSERT_TRUE(parser("server_cert")->UpgradeFile(src, c.target)) << c.target << sink.all();
        EXPECT_EQ(dlCurrentConfig().serverCert, c.file);
        EXPECT_EQ(root.read(c.file), readHostFile(s_pPki->clientPem));
        struct stat st {};
        ASSERT_EQ(::stat(root.host(c.file).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_FALSE(root.exists("/tmp/WebServer.pem"));
        EXPECT_FALSE(root.exists(src));
    }
}

TEST_F(CertTest, Dot1xNameIsRecordedByTheItemKey) {
    struct Case {
        const char* key;
        const char* caName;
        const char* deviceName;
    } cases[] = {
        {"root_cert_url", "ca.crt", "<none>"},
        {"client_cert_url", "<none>", "ca.crt"},
        {"", "<none>", "<none>"},
    };
    for (const Case& c : cases) {
        root.write(kSystemIni, "");
        settingsSeamReset();
        std::string src = download("ca.crt", s_pPki->caCert);
        ASSERT_TRUE(parser("802_1X", c.key)->UpgradeFile(src, "/config/certs/8021x/")) << c.key;
        EXPECT_EQ(root.read("/config/certs/8021x/ca.crt"), readHostFile(s_pPki->caCert));
        EXPECT_EQ(kobGetProfileString(kSystemIni, "802.1X", "CA_FileName", "<none>"), c.caName) << c.key;
        EXPECT_EQ(kobGetProfileString(kSystemIni, "802.1X", "Device_FileName", "<none>"), c.deviceName) << c.key;
    }
}

TEST_F(CertTest, TrustedCaDeleteRemovesOnlyCustomCertificates) {
    for (const char* f : {"/config/certs/foo.pem", "/config/certs/ca/foo.pem", "/config/certs/phonedev",
                          "/config/certs/generic", "/config/certs/ca/site.crt.MD5", "/config/certs/server/WebServer.pem",
                          "/config/certs/firmware_pub.pem"})
        root.write(f, "x");
    sink.clear();
    EXPECT_FALSE(parser("trusted_cert")->Delete("/config/certs/ca/", "x://localhost/foo.pem"));
    EXPECT_TRUE(logged("Just [Delete All Crt Type] Supported\n"));
    EXPECT_TRUE(root.exists("/config/certs/foo.pem"));

    EXPECT_TRUE(parser("trusted_cert")->Delete("/config/certs/ca/", "delete_all"));
    EXPECT_EQ(listHostNames(root.host("/config/certs")), (std::set<std::string>{"ca", "phonedev", "generic", "server", "firmware_pub.pem"}));
    EXPECT_TRUE(listHostNames(root.host("/config/certs/ca")).empty());
    EXPECT_TRUE(root.exists("/config/certs/server/WebServer.pem"));

    EXPECT_FALSE(parser("server_cert")->Delete("", "delete_all"));
    EXPECT_TRUE(logged("Null pointer\n"));
    EXPECT_TRUE(parser("server_cert")->Delete("/config/certs/server/WebServer.pem", ""));
    EXPECT_TRUE(logged("Delete Server CA\n"));
    EXPECT_FALSE(root.exists("/config/certs/server/WebServer.pem"));
}

}  // namespace
