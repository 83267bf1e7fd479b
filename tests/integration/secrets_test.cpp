// Secrets of whole runs: credentials in the server URL, the AES key of an encrypted file,
// a security file and its product key, SIP and web passwords inside the files, and a
// ZaproInfo record with its own credentials and keys. None of them may show in the clear
// in the system log, on the daemon's console, in a file left in "/tmp", in a payload a
// peer received or in the run report.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cfgCrypto.h"
#include "daemonRigTest.h"
#include "platform/settings.h"
#include "runReport.h"
#include "servers.h"

namespace {

const char kMac[] = "0a1b2c3d4e5f";
const char kUrlUser[] = "urlUser";
const char kUrlPass[] = "UrlPass-Q7x3Lm";
const char kAesKey[] = "AesKey-K9m2Zt4Qa";
const char kSipPass[] = "SipPass-X4v8Nb2";
const char kSipPass2[] = "SipPass-Macf1le9";
const char kWebPass[] = "WebPass-R5t1Hy6";
const char kProvPass[] = "ProvPass-Y2u8Rc";
const char kProductKey[] = "SecKey-P2w7Lm0Zz";
const char kFileKey[] = "FileKey-J6h3Bn8C";
const char kSecSipPass[] = "SipPass-Secur3d7";
const char kInfoUser[] = "infoUser";
const char kInfoPass[] = "InfoPass-W3e9Dk";
const char kInfoKey[] = "InfoKey-T8c5Vd1N";
const char kInfoMac[] = "InfoMac-G4s6Ja2P";
const char kInfoSipPass[] = "SipPass-1nfo5Rec";
const char kInfoMacPass[] = "SipPass-M4cInf0z";

std::string hexOf(const std::string& bytes, const char* digits) {
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string base64(const std::string& in) {
    static const char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
        for (size_t k = 0; k < 4; ++k) out += k <= in.size() - i ? kTable[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

std::string encrypted(const std::string& plain, const std::string& keyText) {
    unsigned char key[kCfgAesKeySize];
    aesKeyFromText(keyText, key);
    std::string cipher;
    return encryptConfigData(plain, key, cipher) ? cipher : std::string();
}

class SecretsTest : public daemonRigTest {
protected:
    static void serve(const tempDir& site, const std::string& name, const std::string& content) {
        site.write(name, content);
    }

    // Every place a secret could end up, with where it was found.
    std::vector<std::pair<std::string, std::string>> places() {
        rig.sink.drain();
        std::vector<std::pair<std::string, std::string>> out;
        std::string log;
        for (const std::string& r : rig.sink.records()) log += r;
        out.emplace_back("system log", log);
        out.emplace_back("console", rig.root.exists("/daemon.out") ? rig.root.read("/daemon.out") : "");
        for (const std::string& rel : listHostTree(rig.root.host("/tmp"))) {
            struct stat st {};
            std::string path = rig.root.host("/tmp" + rel);
            if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                out.emplace_back("/tmp" + rel, readHostFile(path));
        }
        for (const char* peer : {"app_hxPhone", "netServer", "configServer"})
            out.emplace_back(std::string("bus payloads to ") + peer, rig.peerLog(peer));
        out.emplace_back(kReportFile, rig.root.exists(kReportFile) ? rig.root.read(kReportFile) : "");
        std::string report;
        EXPECT_EQ(rig.ctl({"report"}, &report), 0);
        out.emplace_back("zaprctl report", report);
        return out;
    }
};

TEST_F(SecretsTest, NoSecretInLogsConsoleTmpOrBus) {
    // 1. A server behind basic authentication, its credentials in the server URL; the
    // common file encrypted with the common AES key; passwords inside both files.
    tempDir site;
    httpServer locked({"", "", "", std::string(kUrlUser) + ":" + kUrlPass, ""});
    ASSERT_TRUE(locked.start(site.path()));
    std::string url = locked.url("/");
    url.insert(url.find("//") + 2, std::string(kUrlUser) + ":" + kUrlPass + "@");
    serve(site, "common.cfg",
          encrypted(std::string("#!version:1.0.0.1\naccount.1.password = ") + kSipPass +
                        "\nsecurity.user_password = admin:" + kWebPass + "\nauto_provision.user_name = prov" +
                        "\nauto_provision.password = " + kProvPass + "\n",
                    kAesKey));
    serve(site, std::string(kMac) + ".cfg",
          encrypted(std::string("#!version:1.0.0.1\naccount.2.label = Desk\naccount.2.password = ") + kSipPass2 + "\n",
                    kAesKey));
    rig.settings("bEnablePoweron = 1\nurl_priority = 0\nUpdateFileMode = 1\nstrServerURL = " + url +
                 "\nstrKeyAES16 = " + kAesKey + "\nstrKeyAES16MAC = " + kAesKey);
    rig.root.write("/config/data/htpasswd", "admin:$1$old$hash\n");
    ASSERT_TRUE(rig.startPeers());
    ASSERT_TRUE(rig.startDaemon());
    ASSERT_TRUE(rig.waitRuns(1)) << rig.sink.all();
    ASSERT_TRUE(rig.sink.has("Upgrade finished [OK]\n")) << rig.sink.all();

    // 2. Files encrypted with a file key that a security file carries under the product key.
    tempDir secSite;
    httpServer plainServer;
    ASSERT_TRUE(plainServer.start(secSite.path()));
    unsigned char fileKey[kCfgAesKeySize];
    aesKeyFromText(kFileKey, fileKey);
    std::string security;
    ASSERT_TRUE(makeSecurityFileData(fileKey, kProductKey, security));
    serve(secSite, "common.cfg",
          encrypted(std::string("#!version:1.0.0.1\naccount.3.password = ") + kSecSipPass + "\n", kFileKey));
    serve(secSite, "common_Security.enc", security);
    rig.root.write("/phone/config/product.ini", std::string("[Security]\nstrSecurityFileKey = ") + kProductKey + "\n");
    kobSetProfileInt("/config/system/system.ini", "AutoProvision", "decrypt_cfg_use_security_file", 1);
    ASSERT_TRUE(rig.runBy({"0xa0002", "0", "0", "--text", plainServer.url("/")})) << rig.sink.all();
    kobSetProfileInt("/config/system/system.ini", "AutoProvision", "decrypt_cfg_use_security_file", 0);

    // 3. A ZaproInfo record: its own credentials for its server and its own keys.
    tempDir infoSite, scratch;
    httpServer infoServer({"", "", "", std::string(kInfoUser) + ":" + kInfoPass, ""});
    ASSERT_TRUE(infoServer.start(infoSite.path()));
    serve(infoSite, "common.cfg",
          encrypted(std::string("#!version:1.0.0.1\naccount.4.password = ") + kInfoSipPass + "\n", kInfoKey));
    serve(infoSite, std::string(kMac) + ".cfg", encrypted(std::string("#!version:1.0.0.1\naccount.5.password = ") + kInfoMacPass + "\n", kInfoMac));
    std::string record(620, '\0');
    auto put = [&record](size_t at, const std::string& text) { record.replace(at, text.size(), text); };
    put(0, kInfoUser);
    put(100, kInfoPass);
    put(200, infoServer.url("/"));
    put(556, kInfoKey);
    put(588, kInfoMac);
    scratch.write("record", record);
    ASSERT_TRUE(rig.runBy({"0xb0001", "2", "0", "--file", scratch.file("record")})) << rig.sink.all();

    // The runs did their work (so the secrets went through every path).
    rig.sink.drain();
    EXPECT_FALSE(locked.requests().empty());
    EXPECT_FALSE(infoServer.requests().empty());
    EXPECT_NE(rig.sink.all().find("Use ZaproInfo AES Key !"), std::string::npos) << rig.sink.all();
    for (const char* account : {"0", "1", "2", "3", "4"})
        EXPECT_TRUE(rig.root.exists(std::string("/config/user/voip/sipAccount") + account + ".cfg")) << account;
    EXPECT_TRUE(rig.root.exists("/config/data/htpasswd")) << rig.sink.all();
    // The report names the servers, with the user but without the password.
    EXPECT_NE(rig.root.read(kReportFile).find(std::string(kUrlUser) + ":******@"), std::string::npos);
    EXPECT_NE(rig.root.read(kReportFile).find(std::string(kInfoUser) + ":******@"), std::string::npos);

    const std::string secrets[] = {kUrlPass,    kAesKey,   kSipPass,  kSipPass2, kWebPass,    kProvPass,
                                   kProductKey, kFileKey,  kSecSipPass, kInfoPass, kInfoKey, kInfoMac,
                                   kInfoSipPass, kInfoMacPass};
    for (const auto& place : places()) {
        for (const std::string& secret : secrets) {
            EXPECT_EQ(place.second.find(secret), std::string::npos) << secret << " in " << place.first;
            EXPECT_EQ(place.second.find(hexOf(secret, "0123456789abcdef")), std::string::npos)
                << secret << " (hex) in " << place.first;
            EXPECT_EQ(place.second.find(hexOf(secret, "0123456789ABCDEF")), std::string::npos)
                << secret << " (HEX) in " << place.first;
        }
        for (const std::string& pair : {std::string(kUrlUser) + ":" + kUrlPass, std::string(kInfoUser) + ":" + kInfoPass})
            EXPECT_EQ(place.second.find(base64(pair)), std::string::npos) << pair << " (base64) in " << place.first;
    }
}

}  // namespace
