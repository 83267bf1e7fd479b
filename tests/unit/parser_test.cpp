/*
 * Drives the parser of provisioning files from file to effect: a test writes a file under its test
 * root, lets autoParser read, group and apply it, then checks ini files, the action log, reboot
 * requests, MD5 records and log lines. Settings and passwords go through the real upgraders, while
 * resource and firmware groups reach a recorder chosen by the createUpgrader defined here. The
 * fixture installs the hooks and the translator map before a test and removes them afterwards.
 * What the recorder sees, and the switches that make it fail or vanish, are globals that SetUp
 * resets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <string>
#include <vector>
#include <unistd.h>

#include "autoParser.h"
#include "cfgCrypto.h"
#include "cfgValueRules.h"
#include "cipherKeys.h"
#include "fileUpgrader.h"
#include "log.h"
#include "logSink.h"
#include "msgIds.h"
#include "privateNetEnv.h"
#include "pwdFile.h"
#include "platform/files.h"
#include "platform/msgbus.h"
#include "phoneFiles.h"
#include "platform/settings.h"
#include "recordingLoop.h"
#include "runHooks.h"
#include "testClock.h"
#include "testRoot.h"
#include "translatorMap.h"
#include "zaproTranslator.h"

namespace {

// The MAC as it appears in file names such as 020000000001.cfg. Tests that rely on it are skipped
// when privateNetEnv is not ready.
const char* const kMac = "020000000001";
// Registered during static initialisation, before main runs the tests; gtest owns the object and
// deletes it.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new privateNetEnv);

// Answers the parser's questions to the running phone without side effects: a reboot request is
// only remembered, and WaitTalkIdle returns at once, so no test waits for a call to end.
class recordingHooks : public autoRunHooks {
public:
    void RequestReboot() override { m_bReboot = true; }
    // Reads the flag RequestReboot sets, so a reboot asked for early in a run is visible to later
    // questions in that run.
    bool IsRebootPending() const override { return m_bReboot; }
    void NotifyGuiUpgrade(int kind, bool) override {
        // Other kinds of notice are ignored, which makes the counter the number of start notices.
        if (kind == 0) ++m_nStarts;
    }
    int WaitTalkIdle(int) override { return 1; }
    bool m_bReboot = false;
    int m_nStarts = 0;
};

// Resource and firmware upgraders are recorded, not run: what reached them and in which order.
struct upgradeCall {
    std::string kind;
    std::vector<std::string> values;
    // True when the parser told the upgrader that the file's digest equals the recorded one.
    bool md5Same;
};
// Global because the parser gets its upgraders from a free function, which has no access to the
// fixture.
std::vector<upgradeCall> g_calls;
// Result of the recorder for groups of kind "rom"; groups of other kinds succeed whatever its
// value.
bool g_bRomResult = true;

class recordingUpgrader : public autoFileUpgrader {
public:
    bool upgradeItems(zaproItemGroup& group) override {
        // A group holds items of one kind, so the first item's kind is that of the group. The
        // group must not be empty, or front() is undefined.
        upgradeCall call{group.front()->kind, {}, m_bMd5Same};
        for (zaproItem* item : group) call.values.push_back(item->value);
        g_calls.push_back(call);
        bool ok = call.kind != "rom" || g_bRomResult;
        // Marking one item is enough to make the group count as changed. A failed rom group stays
        // unmarked, and the tests with g_bRomResult false expect no reboot.
        if (ok) group.front()->changed = true;
        return ok;
    }
};
bool g_bNoBinUpgrader = false;

}  // namespace

// This test's own upgrader table. A definition here keeps the product's table (the only
// thing upgraderFactory.cpp holds) out of the link; settings and passwords stay real.
std::unique_ptr<autoFileUpgrader> createUpgrader(int code) {
    switch (code) {
    case UPGRADER_CFG: return std::make_unique<autoCfgUpgrader>();
    case UPGRADER_PWD: return std::make_unique<autoPwdUpgader>();
    // The null result lets a test check that a group without an upgrader does not stop the groups
    // after it.
    case UPGRADER_BIN: return g_bNoBinUpgrader ? nullptr : std::make_unique<recordingUpgrader>();
    case UPGRADER_ROM: return std::make_unique<recordingUpgrader>();
    default: return nullptr;
    }
}

namespace {

class parserTest : public ::testing::Test {
protected:
    // The tests share one process, so globals left by an earlier test are reset here, before the
    // map is loaded and anything is parsed.
    void SetUp() override {
        setRunHooks(&m_hooks);
        g_bNoBinUpgrader = false;
        g_calls.clear();
        g_bRomResult = true;
        loadMap(m_root);
    }
    // m_hooks dies with the fixture, so the global pointer to it must be cleared. Releasing the
    // translator keeps this test's map out of the next one.
    void TearDown() override {
        setRunHooks(nullptr);
        zaproTranslator::releaseInstance();
    }
    // Takes the root as a parameter because one test builds a new root per format. The actions in
    // the map append to actions.log under that root, which actionsRun reads. A failed ASSERT here
    // leaves this helper, not the calling test.
    void loadMap(const testRoot& root) {
        root.write("/config/zaproTranslator.xml", translatorMapText(root.inCommand("/tmp/actions.log")));
        ASSERT_TRUE(zaproTranslator::getInstance()->loadTransData("/config/zaproTranslator.xml"));
    }
    // Acts like one provisioning run with a parser of its own, so between two calls only files,
    // stored settings and globals carry over. With an empty url the file counts as the common one,
    // whose digest goes to MD5_CFG. The result is 0 when applied and negative when the file could
    // not be read.
    int apply(const std::string& content, bool bForce = false, const std::string& url = "") {
        m_root.write(kAutoCfgFile, content);
        autoParser parser;
        parser.m_strUrl = url;
        parser.m_strFileUrl = url;
        int rc = parser.parseAndApply(bForce);
        // Copied out because the parser, and with it the plain text of a decrypted file, is gone
        // when this returns.
        m_strCustomMacUrl = parser.m_strCustomMacUrl;
        return rc;
    }
    std::string value(const char* file, const char* section, const char* key) {
        return kobGetProfileString(file, section, key, "<none>");
    }
    std::string actionsRun() { return m_root.read("/tmp/actions.log"); }
    // Loads content without applying it and returns the number of items per group, in file order.
    // A file that does not load gives an empty list.
    std::vector<size_t> groupSizes(const std::string& content) {
        m_root.write(kAutoCfgFile, content);
        autoParser parser;
        bool bM7 = false;
        std::vector<size_t> sizes;
        if (!parser.loadConfigFile(kAutoCfgFile, bM7)) return sizes;
        itemList group;
        for (size_t pos = 0; pos < parser.pairs().size();) {
            // fillItems returns the position after the group it built, which is where the next
            // group starts. The loop ends only if that position moves forward.
            pos = parser.fillItems(pos, group);
            if (!group.empty()) sizes.push_back(group.size());
            group.clear();
        }
        return sizes;
    }

    // As the first member it is built before the clock and the hooks and destroyed after them.
    testRoot m_root;
    testClock m_clock;
    recordingHooks m_hooks;
    std::string m_strCustomMacUrl;
};

// File numbers start at 0 and account numbers at 1, so account.1 is stored in sipAccount0.cfg.
const char* const kSip0 = "/config/user/voip/sipAccount0.cfg";
const char* const kSystem = "/config/system/system.ini";

// ---- reading ----

struct m7Case {
    const char* name;
    std::string content;
    // Whether the file begins with a valid "#!version:" marker; a marker with nothing after the
    // colon does not count.
    bool bM7;
    cfgPairList pairs;
};

// Whatever the format, the pairs come out under M7 names. For example, Label under the path
// sipAccount2.cfg becomes account.3.label, since file 2 belongs to account 3. An M2 line needs a
// section before its key, so "nodot=1" yields nothing.
TEST_F(parserTest, ReadsEachFormatIntoPairs) {
    const std::vector<m7Case> cases = {
        {"bom before version", "\xEF\xBB\xBF#!version:1.0.0.1\naccount.1.label = Alice \n", true,
         {{"account.1.label", "Alice"}}},
        {"comments, hash in value, no key",
         "#!version:1\n# note\n  ; x\n=orphan\nno equals\naccount.1.label=a#b\n\taccount.2.label\t=\tB c\t\n", true,
         {{"account.1.label", "a#b"}, {"account.2.label", "B c"}}},
        {"every kind of white space around key and value",
         "#!version:1\n\v\f account.1.label \r\t= \f A b \v\r\n", true, {{"account.1.label", "A b"}}},
        {"section header stops reading", "#!version:1\naccount.1.label=A\n[stop]\naccount.2.label=B\n", true,
         {{"account.1.label", "A"}}},
        // ... whose name the map does not know: counted, not kept.
        {"bracket without close is a key", "#!version:1\n[x=1\naccount.1.label=A\n", true,
         {{"account.1.label", "A"}}},
        {"marker needs a word", "#!version:\n[account]\npath=/config/user/voip/sipAccount0.cfg\nLabel=A\n", false,
         {{"account.1.label", "A"}}},
        {"m1 path applies to the entries after it",
         "[account]\nLabel=early\npath = /config/user/voip/sipAccount2.cfg\nLabel = late \n#Label=hidden\n", false,
         {{"account.3.label", "late"}}},
        {"m2 sections", "[ cfg:/config/user/voip/sipAccount1.cfg , ignored]\naccount.Label=M2\nnodot=1\n"
                        "[ini:/config/system/network.ini]\n802.1X.identity=me\n"
                        "[psw:/config/data/htpasswd]\nbob=pw1\n-eve=x\n", false,
         {{"account.2.label", "M2"}, {"network.identity", "me"}, {"security.user_password", "bob:pw1"},
          {"security.del_user", "eve:x"}}},
        {"m2 prefix is case-sensitive", "[CFG:/config/user/voip/sipAccount1.cfg]\naccount.Label=M2\n", false, {}},
        {"lines across several reads, an overlong one skipped",
         "#!version:1\naccount.1.label=A\n" + std::string(CFG_LINE_MAX + 10, 'x') + "=1\n# " +
             std::string(70000, 'c') + "\naccount.2.label=B",
         true, {{"account.1.label", "A"}, {"account.2.label", "B"}}},
    };
    for (const m7Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_root.write(kAutoCfgFile, c.content);
        autoParser parser;
        // Starts as the opposite of the expected value, so the check below fails if loading leaves
        // the flag untouched.
        bool bM7 = !c.bM7;
        // Loading reports failure when no pair is left, as with the upper-case CFG section.
        EXPECT_EQ(parser.loadConfigFile(kAutoCfgFile, bM7), !c.pairs.empty());
        EXPECT_EQ(bM7, c.bM7);
        EXPECT_EQ(parser.pairs(), c.pairs);
        // The digest taken while reading is the whole file's (a byte-order mark removed).
        cfgPairList pairs;
        std::string md5;
        readConfigFile(kAutoCfgFile, bM7, pairs, nullptr, &md5);
        EXPECT_EQ(md5, md5OfFile(kAutoCfgFile));
    }
}

// Loading rewrites the file itself: the three bytes EF BB BF go from its start and the rest stays
// byte for byte.
TEST_F(parserTest, IniFileLosesItsByteOrderMark) {
    m_root.write(kAutoCfgFile, "\xEF\xBB\xBF[account]\npath=/config/user/voip/sipAccount0.cfg\nLabel=A\n");
    autoParser parser;
    bool bM7 = true;
    ASSERT_TRUE(parser.loadConfigFile(kAutoCfgFile, bM7));
    EXPECT_FALSE(bM7);
    EXPECT_EQ(m_root.read(kAutoCfgFile), "[account]\npath=/config/user/voip/sipAccount0.cfg\nLabel=A\n");
}

// The admin name "boss" comes from the file. The file names no user, so "phoneuser" comes from
// user.ini. No name for var exists in either place, so s3 gives no pair. Under an .htpasswd path
// the value counts as it stands, but only in [user_password]: "y" is kept, and "x" in [Web] is
// dropped.
TEST_F(parserTest, PasswordSectionsTakeTheLoginNameFromFileThenPhone) {
    m_root.write("/config/user/user.ini", "[UserName]\nuser=phoneuser\n");
    m_root.write(kAutoCfgFile,
                 "[UserName]\nadmin=boss\n[AdminPassword]\npassword=s1\n[UserPassword]\npassword=s2\n"
                 "[VarPassword]\npassword=s3\n[Web]\npath=/plovant/config/.htpasswd\nroot=x\n"
                 "[user_password]\npath=/plovant/config/.htpasswd\nroot=y\n");
    autoParser parser;
    bool bM7 = false;
    ASSERT_TRUE(parser.loadConfigFile(kAutoCfgFile, bM7));
    cfgPairList expected = {{"security.user_password", "boss:s1"},
                            {"security.user_password", "phoneuser:s2"},
                            {"security.user_password", "y"}};
    EXPECT_EQ(parser.pairs(), expected);
}

// The M7 file says enable=0 where the others say Enable=1, because the map inverts this value for
// M7 only. All three must therefore store the same account file.
TEST_F(parserTest, ThreeFormatsSayingTheSameGiveTheSameIniFiles) {
    const std::map<std::string, std::string> files = {
        {"m7", "#!version:1.0\naccount.1.label=Alice\naccount.1.enable=0\naccount.2.label=Bob\n"
               "auto_provision.repeat_minutes=60\nnetwork.identity=me\n"},
        {"m1", "[account]\npath=/config/user/voip/sipAccount0.cfg\nLabel=Alice\nEnable=1\n"
               "path=/config/user/voip/sipAccount1.cfg\nLabel=Bob\n"
               "[AutoProvision]\npath=/config/system/system.ini\nnRepeatMinutes=60\n"
               "[802.1X]\npath=/config/system/network.ini\nidentity=me\n"},
        {"m2", "[cfg:/config/user/voip/sipAccount0.cfg]\naccount.Label=Alice\naccount.Enable=1\n"
               "[cfg:/config/user/voip/sipAccount1.cfg]\naccount.Label=Bob\n"
               "[cfg:/config/system/system.ini]\nAutoProvision.nRepeatMinutes=60\n"
               "[ini:/config/system/network.ini]\n802.1X.identity=me\n"},
    };
    // system.ini is not compared whole: it also holds the digest of the applied file, which
    // differs between the formats. One value from it is compared instead.
    const char* targets[] = {kSip0, "/config/user/voip/sipAccount1.cfg", "/config/system/network.ini"};
    std::map<std::string, std::vector<std::string>> results;
    for (const auto& f : files) {
        // A new root per format, so settings written by one format cannot make the next one pass.
        testRoot root;
        loadMap(root);
        root.write(kAutoCfgFile, f.second);
        autoParser parser;
        ASSERT_EQ(parser.parseAndApply(false), 0) << f.first;
        for (const char* t : targets) results[f.first].push_back(root.read(t));
        results[f.first].push_back(kobGetProfileString(kSystem, "AutoProvision", "nRepeatMinutes", ""));
    }
    // Guards the comparisons below, which would also hold if all three formats wrote nothing.
    // Index 0 is the first account file, index 3 the repeat minutes.
    EXPECT_NE(results["m7"][0], "");
    EXPECT_EQ(results["m7"][3], "60");
    EXPECT_EQ(results["m1"], results["m7"]);
    EXPECT_EQ(results["m2"], results["m7"]);
}

// ---- grouping and factory values ----

TEST_F(parserTest, GroupsAreRunsOfOneKindAndOneTarget) {
    // A group ends where the kind or the target file changes, and items are not reordered to join
    // an earlier group: accounts 1, 2, 1 give sizes 1, 1, 1. Unknown keys and empty values drop
    // out without splitting the group around them, so label, nope.x, an empty enable and enable=1
    // give one group of 2.
    struct groupCase {
        const char* name;
        const char* body;
        std::vector<size_t> sizes;
    };
    const std::vector<groupCase> cases = {
        {"same file", "account.1.label=A\naccount.1.enable=1\n", {2}},
        {"other file between", "account.1.label=A\naccount.2.label=B\naccount.1.enable=1\n", {1, 1, 1}},
        {"unknown and empty keys vanish", "account.1.label=A\nnope.x=1\naccount.1.enable=\naccount.1.enable=1\n",
         {2}},
        {"cover resources with different values", "ringtone.url=http://a/1.wav\nringtone.url=http://a/2.wav\n",
         {1, 1}},
        // A repeat of a resource key with the same value is the same operation: one entry.
        {"cover resources with the same value", "ringtone.url=http://a/1.wav\nringtone.url=http://a/1.wav\n", {1}},
        {"modify resources of one file", "contacts.add=x\ncontacts.add=y\n", {2}},
        {"kind changes", "account.1.label=A\nsecurity.user_password=a:b\n", {1, 1}},
    };
    for (const groupCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(groupSizes(std::string("#!version:1\n") + c.body), c.sizes);
    }
}

// Both markers ask for the factory value of a key. A leading question mark in the factory file is
// dropped: "?" gives an empty value and "?1" gives "1", while "plain" is taken as it is. With no
// factory file for account 2 the value is empty, and a resource such as ringtone.url gets "%NULL%"
// whichever marker was used.
TEST_F(parserTest, FactoryValuesComeFromThePhonesFactoryFiles) {
    m_root.write("/phone/factory/user/voip/sipAccount0.cfg", "[account]\nLabel=?\nEnable=?1\n");
    m_root.write("/phone/factory/user/user.ini", "[Features]\nbDND=plain\n");
    struct factoryCase {
        const char* key;
        const char* marker;
        const char* expected;
    };
    const std::vector<factoryCase> cases = {
        {"account.1.label", "%NULL%", ""},        {"account.1.enable", "!NULL!", "1"},
        {"features.dnd", "%NULL%", "plain"},      {"account.2.label", "%NULL%", ""},
        {"ringtone.url", "!NULL!", "%NULL%"},     {"outside.v", "%NULL%", ""},
    };
    for (const factoryCase& c : cases) {
        SCOPED_TRACE(c.key);
        m_root.write(kAutoCfgFile, std::string("#!version:1\n") + c.key + "=" + c.marker + "\n");
        autoParser parser;
        bool bM7 = false;
        ASSERT_TRUE(parser.loadConfigFile(kAutoCfgFile, bM7));
        itemList group;
        parser.fillItems(0, group);
        ASSERT_EQ(group.size(), 1u);
        EXPECT_EQ(group[0]->value, c.expected);
    }
}

TEST_F(parserTest, BooleanSenseDependsOnTheFormat) {
    ASSERT_EQ(apply("#!version:1\naccount.1.enable=1\n"), 0);
    // Kept before the second run overwrites the same key. The M7 value 1 is stored as 0, the M2
    // value 1 as 1.
    std::string m7Stored = value(kSip0, "account", "Enable");
    ASSERT_EQ(apply("[cfg:/config/user/voip/sipAccount0.cfg]\naccount.Enable=1\n"), 0);
    EXPECT_EQ(value(kSip0, "account", "Enable"), "1");
    EXPECT_EQ(m7Stored, "0");
}

// ---- applying ----

TEST_F(parserTest, AppliesFlushesAndRunsEachActionOnce) {
    // The MAC-file location counts when it opens its group.
    ASSERT_EQ(apply("#!version:1\naccount.1.label=A\ncustom_mac_cfg.url=http://other/\n"
                    "auto_provision.server_url=http://s/\n"),
              0);
    EXPECT_NE(m_root.read(kSip0).find("Label=A"), std::string::npos) << m_root.read(kSip0);
    EXPECT_EQ(value(kSystem, "AutoProvision", "strServerURL"), "http://s/");
    EXPECT_EQ(m_strCustomMacUrl, "http://other/");
    // Two ini files changed, and the action of each ran once, in file order.
    EXPECT_EQ(actionsRun(), "account\nautop\n");
    // The start notice is sent once per run, not once per changed group.
    EXPECT_EQ(m_hooks.m_nStarts, 1);
    EXPECT_FALSE(m_hooks.m_bReboot);
}

TEST_F(parserTest, RebootItemSuppressesActionsAndIsBroadcast) {
    recordingLoop listener{"app_listener"};
    // The listener must be running before apply, or it would miss the broadcast.
    ASSERT_TRUE(uCSystemShareHelpergetGlobalObject().LaunchLocalThread(listener));
    ASSERT_EQ(apply("#!version:1\naccount.1.label=A\nfeatures.restart=1\n"), 0);
    EXPECT_TRUE(listener.waitFor(MSG_REBOOT_PENDING));
    uCSystemShareHelpergetGlobalObject().ShutdownLocalThread(listener);
    EXPECT_TRUE(m_hooks.m_bReboot);
    // The label changed too, but its action is left out because a reboot is pending.
    EXPECT_EQ(actionsRun(), "");
    // An unchanged value changes nothing, so it neither reboots nor acts.
    m_hooks.m_bReboot = false;
    // Forced, so that the unchanged value is what prevents the reboot and not a digest that
    // matches. The value 1 is already stored by the run above.
    ASSERT_EQ(apply("#!version:1\nfeatures.restart=1\n", true), 0);
    EXPECT_FALSE(m_hooks.m_bReboot);
    // Nor does it lend its reboot or action to a changed item of a later group.
    ASSERT_EQ(apply("#!version:1\nfeatures.restart=1\naccount.1.label=B\n", true), 0);
    EXPECT_FALSE(m_hooks.m_bReboot);
    // The log was empty until now, so this line comes from the label that changed from A to B.
    EXPECT_EQ(actionsRun(), "account\n");
}

TEST_F(parserTest, UnchangedFileAppliesOnlyResourcesAndFirmware) {
    const std::string file = "#!version:1\naccount.1.label=A\nringtone.url=http://a/1.wav\n";
    ASSERT_EQ(apply(file), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_FALSE(g_calls[0].md5Same);
    // A change made on the phone after the file was applied; if the unchanged file were applied
    // again, "A" would return.
    kobSetProfileString(kSip0, "account", "Label", "edited");

    ASSERT_EQ(apply(file), 0);
    EXPECT_EQ(value(kSip0, "account", "Label"), "edited");
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_TRUE(g_calls[1].md5Same);
    EXPECT_EQ(m_hooks.m_nStarts, 2);  // once for the new file, once when the resource changed

    // Forcing skips the digest comparison, so the file overwrites the edited label.
    ASSERT_EQ(apply(file, true), 0);
    EXPECT_EQ(value(kSip0, "account", "Label"), "A");
}

TEST_F(parserTest, SettingsThatCannotBeWrittenAreAppliedAgainNextRun) {
    // A plain file where the account directory must go: the account file cannot be written.
    m_root.write("/config/user/voip", "not a directory");
    const std::string file = "#!version:1\naccount.1.label=A\n";
    ASSERT_EQ(apply(file), 0);
    // The digest is recorded only when the settings could be written. The run itself still returns
    // 0, so this missing record is what makes the next run try again.
    EXPECT_EQ(value(kSystem, "OLD_VER", "MD5_CFG"), "<none>");
    ASSERT_EQ(apply(file), 0);
    EXPECT_EQ(m_hooks.m_nStarts, 2);  // not skipped as unchanged
    ::unlink(m_root.host("/config/user/voip").c_str());
    ASSERT_EQ(apply(file), 0);
    EXPECT_NE(m_root.read(kSip0).find("Label=A"), std::string::npos) << m_root.read(kSip0);
    // An MD5 digest as text has 32 hexadecimal digits.
    EXPECT_EQ(value(kSystem, "OLD_VER", "MD5_CFG").size(), 32u);
}

// One parser serves every file of a server. A flush that fails after a forced or a local
// file forgets no record of the file before it, whose settings were written.
TEST_F(parserTest, FailedFlushForgetsOnlyTheRecordOfItsOwnFile) {
    // Each case first applies a common file that can be written, then a second file whose flush
    // fails. The MD5_CFG record of the first must survive.
    struct {
        const char* name;
        bool forced;
        std::string url;
    } cases[] = {
        {"forced", true, "http://s/common.cfg"},
        {"local", false, std::string("/data/") + kMac + "-local.cfg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.forced && !privateNetEnv::ready()) continue;  // the local file is known by the MAC
        // Emptied so that the first file counts as new in both rounds.
        kobSetRegistryString(kSystem, "OLD_VER", "MD5_CFG", "");
        // One parser is used for both files on purpose, unlike in apply(), because state kept from
        // the first file is what is being tested.
        autoParser parser;
        parser.m_strUrl = parser.m_strFileUrl = "http://s/common.cfg";
        // Touches system.ini only, so this flush succeeds and leaves a digest.
        m_root.write(kAutoCfgFile, std::string("#!version:1\nauto_provision.repeat_minutes=") + c.name + "\n");
        ASSERT_EQ(parser.parseAndApply(false), 0);
        const std::string md5 = value(kSystem, "OLD_VER", "MD5_CFG");
        ASSERT_EQ(md5.size(), 32u);

        m_root.write("/config/user/voip", "not a directory");
        parser.m_strUrl = parser.m_strFileUrl = c.url;
        m_root.write(kAutoCfgFile, std::string("#!version:1\naccount.1.label=") + c.name + "\n");
        ASSERT_EQ(parser.parseAndApply(c.forced), 0);
        EXPECT_EQ(value(kSystem, "OLD_VER", "MD5_CFG"), md5);
        ::unlink(m_root.host("/config/user/voip").c_str());
        // With the obstacle gone, settings still pending from the failed flush can go out now
        // instead of in the next round. The directory is then removed, so that the next round can
        // put a plain file in its place.
        kobRegFlushAllFile();
        std::filesystem::remove_all(m_root.host("/config/user/voip"));
    }
}

TEST_F(parserTest, FirstFirmwareGroupWaitsForTheRest) {
    // A record set beforehand, so that finding it empty afterwards proves the firmware run emptied
    // it.
    kobSetRegistryString(kSystem, "OLD_VER", "MD5_MAC_CFG", "abc");
    ASSERT_EQ(apply("#!version:1\nfirmware.url=http://a/1.rom\nringtone.url=http://a/r1\n"
                    "firmware.url=http://a/2.rom\nringtone.url=http://a/r2\n"),
              0);
    std::vector<std::string> order;
    for (const upgradeCall& c : g_calls) order.push_back(c.values.front());
    // The file names 1.rom, r1, 2.rom, r2. The first firmware group is set aside and runs last; a
    // later one keeps its place.
    EXPECT_EQ(order, (std::vector<std::string>{"http://a/r1", "http://a/2.rom", "http://a/r2", "http://a/1.rom"}));
    EXPECT_TRUE(m_hooks.m_bReboot);
    // After an installed firmware both records are emptied, so the next run takes both files as
    // new and applies them again.
    EXPECT_EQ(value(kSystem, "OLD_VER", "MD5_CFG"), "");
    EXPECT_EQ(value(kSystem, "OLD_VER", "MD5_MAC_CFG"), "");
}

// Firmware that was not installed asks for no reboot and leaves the digest recorded, so the same
// file counts as unchanged next time.
TEST_F(parserTest, FailedFirmwareKeepsTheMd5Records) {
    g_bRomResult = false;
    ASSERT_EQ(apply("#!version:1\nfirmware.url=http://a/1.rom\n"), 0);
    EXPECT_FALSE(m_hooks.m_bReboot);
    EXPECT_EQ(value(kSystem, "OLD_VER", "MD5_CFG").size(), 32u);
}

// An unchanged file still hands its firmware group to the firmware upgrader, which is told
// that the file is unchanged.
TEST_F(parserTest, FirmwareGroupOfAnUnchangedFile) {
    g_bRomResult = false;  // a failed install keeps the MD5 record, so the file stays unchanged
    const std::string file = "#!version:1\naccount.1.label=A\nfirmware.url=http://a/1.rom\n";
    ASSERT_EQ(apply(file), 0);
    ASSERT_EQ(apply(file), 0);
    // One call per run: the label goes to the real settings upgrader and is not recorded.
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[1].kind, "rom");
    EXPECT_EQ(g_calls[1].values, std::vector<std::string>{"http://a/1.rom"});
    EXPECT_FALSE(g_calls[0].md5Same);
    EXPECT_TRUE(g_calls[1].md5Same);
}

// A kind the factory does not know skips its group with a warning; the rest applies.
TEST_F(parserTest, UnknownKindSkipsItsGroupThroughTheParser) {
    // Made before slogOpen sends the log to syslog, since it is what receives the records at the
    // root's /dev/log.
    logSink sink{m_root.host("/dev/log")};
    slogOpen("ZAPR", LOG_MODE_SYSLOG);
    // The element name gives the kind, and it is case-sensitive: objects under <CFG> have a kind
    // without an upgrader, those under <cfg> a known one.
    m_root.write("/config/zaproTranslator.xml",
                 "<zaproTranslator><CFG><object name=\"upper\" path=\"/config/user/user.ini\" section=\"U\">"
                 "<item name=\"v\" key=\"v\"/></object></CFG><cfg><object name=\"features\" "
                 "path=\"/config/user/user.ini\" section=\"Features\"><item name=\"dnd\" key=\"bDND\"/></object>"
                 "</cfg></zaproTranslator>");
    ASSERT_TRUE(zaproTranslator::getInstance()->loadTransData("/config/zaproTranslator.xml"));
    EXPECT_EQ(apply("#!version:1\nupper.v=1\nfeatures.dnd=1\n"), 0);
    // The log leaves syslog before the sink goes out of scope.
    slogOpen("ZAPR", 0);
    EXPECT_EQ(value(kUserIni, "U", "v"), "<none>");
    EXPECT_EQ(value(kUserIni, "Features", "bDND"), "1");
    EXPECT_TRUE(sink.waitFor("Create file upgrader [CFG] fail!\n")) << sink.all();
}

// An empty value in an M1 or M2 file is read but changes no setting.
TEST_F(parserTest, EmptyValueInM1AndM2LeavesTheSetting) {
    const char* const files[] = {
        "[account]\npath=/config/user/voip/sipAccount0.cfg\nLabel=\nEnable=1\n",
        "[cfg:/config/user/voip/sipAccount0.cfg]\naccount.Label=\naccount.Enable=1\n",
    };
    for (const char* file : files) {
        SCOPED_TRACE(file);
        // Both settings start with values the file could change. Enable going from 0 to 1 proves
        // that the file was applied, so the kept label is not the result of a skipped run.
        kobSetProfileString(kSip0, "account", "Label", "kept");
        kobSetProfileString(kSip0, "account", "Enable", "0");
        ASSERT_EQ(apply(file, true), 0);
        EXPECT_EQ(value(kSip0, "account", "Label"), "kept");
        EXPECT_EQ(value(kSip0, "account", "Enable"), "1");
    }
}

TEST_F(parserTest, MissingUpgraderSkipsItsGroupOnly) {
    g_bNoBinUpgrader = true;
    // The ringtone group comes first, so the stored label shows that the run went on past the
    // missing upgrader and still returned 0.
    ASSERT_EQ(apply("#!version:1\nringtone.url=http://a/1.wav\naccount.1.label=A\n"), 0);
    EXPECT_EQ(value(kSip0, "account", "Label"), "A");
}

TEST_F(parserTest, ChangedCommonFileEmptiesTheMacRecord) {
    if (!privateNetEnv::ready()) GTEST_SKIP() << "no private network";
    // The MAC in the file name makes the parser keep this file's digest in MD5_MAC_CFG and leave
    // MD5_CFG alone.
    const std::string macUrl = std::string("http://s/") + kMac + ".cfg";
    ASSERT_EQ(apply("#!version:1\naccount.1.label=M\n", false, macUrl), 0);
    std::string macMd5 = value(kSystem, "OLD_VER", "MD5_MAC_CFG");
    ASSERT_EQ(macMd5.size(), 32u);
    EXPECT_EQ(value(kSystem, "OLD_VER", "MD5_CFG"), "<none>");

    ASSERT_EQ(apply("#!version:1\naccount.1.label=C\n", false, "http://s/common.cfg"), 0);
    // The common file has just overwritten a setting of the MAC file: the label went from M to C.
    // With its record emptied, the unchanged MAC file is applied again and its M wins.
    EXPECT_EQ(value(kSystem, "OLD_VER", "MD5_MAC_CFG"), "");
    // So the same MAC file applies again.
    ASSERT_EQ(apply("#!version:1\naccount.1.label=M\n", false, macUrl), 0);
    EXPECT_EQ(value(kSip0, "account", "Label"), "M");
    // The local MAC file applies every time and records nothing.
    kobSetProfileString(kSip0, "account", "Label", "edited");
    ASSERT_EQ(apply("#!version:1\naccount.1.label=M\n", false, std::string("/data/") + kMac + "-local.cfg"), 0);
    EXPECT_EQ(value(kSip0, "account", "Label"), "M");
}

// ---- encrypted files ----

TEST_F(parserTest, EncryptedFileAppliesWithTheRightKeyOnly) {
    const std::string plain = "#!version:1\naccount.1.label=Secret\n";
    unsigned char key[kCfgAesKeySize];
    aesKeyFromText("K3yForC0mmon", key);
    std::string cipher;
    ASSERT_TRUE(encryptConfigData(plain, key, cipher));

    kobSetProfileString(kSystem, "AutoProvision", "strKeyAES16", "WrongKey");
    // A wrong key gives -2, stores no setting and leaves the cipher text in place as it came.
    EXPECT_EQ(apply(cipher), -2);
    EXPECT_FALSE(m_root.exists(kSip0));
    EXPECT_EQ(m_root.read(kAutoCfgFile), cipher);

    kobSetProfileString(kSystem, "AutoProvision", "strKeyAES16", "K3yForC0mmon");
    EXPECT_EQ(apply(cipher), 0);
    EXPECT_EQ(value(kSip0, "account", "Label"), "Secret");
}

TEST_F(parserTest, SecurityFileNextToTheConfigurationGivesTheKey) {
    if (!privateNetEnv::ready()) GTEST_SKIP() << "no private network";
    unsigned char key[kCfgAesKeySize];
    aesKeyFromText("FromSecurityF1le", key);
    std::string cipher, security;
    ASSERT_TRUE(encryptConfigData("#!version:1\naccount.1.label=ViaSec\n", key, cipher));
    // The security file carries the configuration's key, itself encrypted with a default key. For
    // y0000.cfg it is looked up as y0000_Security.enc in the same directory.
    ASSERT_TRUE(makeSecurityFileData(key, defaultSecurityFileKey(), security));
    m_root.write("/tmp/srv/y0000.cfg", cipher);
    m_root.write("/tmp/srv/y0000_Security.enc", security);
    // Turns on the lookup. No key text is set in this test, so the key can come only from the
    // security file.
    kobSetProfileInt(kSystem, "AutoProvision", "decrypt_cfg_use_security_file", 1);
    EXPECT_EQ(apply(cipher, false, "/tmp/srv/y0000.cfg"), 0);
    EXPECT_EQ(value(kSip0, "account", "Label"), "ViaSec");
    // The working copy of the security file must not stay behind after the run.
    EXPECT_FALSE(m_root.exists("/tmp/Security.enc"));

    // Without the security file the same cipher text cannot be decrypted, which shows that no key
    // was kept from the first run.
    fsRemoveFile("/tmp/srv/y0000_Security.enc");
    EXPECT_EQ(apply(cipher, false, "/tmp/srv/y0000.cfg"), -2);
}

// ---- bad input ----

TEST_F(parserTest, BadFilesFailAndChangeNothing) {
    std::string binary;
    // Fixed data that looks random: 7919 is odd, so the low byte runs through all 256 values
    // before repeating, starting 0, 239, 222. The 4096 bytes hold 16 such rounds.
    for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 7919) & 0xff);
    std::string control(64, '\x01');
    struct badCase {
        const char* name;
        std::string content;
        // -2 means the content was taken for cipher text and could not be decrypted, -1 that it
        // was read as plain text and held no usable pair.
        int rc;
    };
    const std::vector<badCase> cases = {
        {"empty", "", -1},
        {"truncated marker", "#!vers", -1},
        {"truncated after marker", "#!version:1\n", -1},
        {"truncated pair", "#!version:1\naccount.1.lab", -1},
        {"binary", binary, -2},
        {"control bytes", control, -1},
        {"huge line", "#!version:1\naccount.1.label=" + std::string(1 << 20, 'x'), -1},
        {"huge ini line", "[account]\npath=/config/user/voip/sipAccount0.cfg\n" + std::string(1 << 20, 'y'), -1},
    };
    for (const badCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(apply(c.content), c.rc);
        // The cases share one root, so anything a bad file left behind would make the later cases
        // fail as well.
        EXPECT_FALSE(m_root.exists(kSip0));
        EXPECT_EQ(value(kSystem, "OLD_VER", "MD5_CFG"), "<none>");
        EXPECT_EQ(m_hooks.m_nStarts, 0);
    }
}

// ---- bounded reading ----

// A file repeating one setting holds one entry, with the last value, whatever its size;
// unknown keys are counted and only the first few named in the log.
TEST_F(parserTest, RepeatedSettingsKeepOneEntryAndUnknownKeysACount) {
    logSink sink{m_root.host("/dev/log")};
    slogOpen("ZAPR", LOG_MODE_SYSLOG);
    std::string m7 = "#!version:1\n", m1 = "";
    // Each round repeats one known setting and adds a new unknown key to the M7 text, giving 2000
    // different unknown names. The M1 text also repeats its section and path.
    for (int i = 0; i < 2000; ++i) {
        m7 += "account.1.label = v" + std::to_string(i) + "\nvendor.key" + std::to_string(i) + " = x\n";
        m1 += "[account]\npath=/config/user/voip/sipAccount0.cfg\nLabel=w" + std::to_string(i) + "\nOther=1\n";
    }
    for (const auto& c : {std::make_pair(m7, "v1999"), std::make_pair(m1, "w1999")}) {
        m_root.write(kAutoCfgFile, c.first);
        autoParser parser;
        bool bM7 = false;
        ASSERT_TRUE(parser.loadConfigFile(kAutoCfgFile, bM7));
        EXPECT_EQ(parser.pairs(), (cfgPairList{{"account.1.label", c.second}}));
    }
    // Records still waiting in the socket are collected before they are counted below.
    sink.drain();
    slogOpen("ZAPR", 0);
    size_t named = 0;
    // The comparison adds 1 for a record that names a vendor key and 0 for others. Five names are
    // logged and the remaining 2000 - 5 = 1995 are summed up in one line.
    for (const std::string& r : sink.records()) named += r.find("Not found item vendor.key") != std::string::npos;
    EXPECT_EQ(named, 5u) << sink.all();
    EXPECT_TRUE(sink.has("Not found 1995 more items\n")) << sink.all();
}

// One line limit for every format: a longer line is skipped with a warning, the lines
// after it are read.
TEST_F(parserTest, OverlongLinesAreSkippedInEveryFormat) {
    const std::string longValue(CFG_LINE_MAX + 10, 'x');
    const std::string files[] = {
        "#!version:1\naccount.1.label=" + longValue + "\naccount.1.enable=1\n",
        "[account]\npath=/config/user/voip/sipAccount0.cfg\nLabel=" + longValue + "\nEnable=1\n",
    };
    for (const std::string& file : files) {
        // A new sink per file, so the warning found must come from this file and not from the one
        // before.
        logSink sink{m_root.host("/dev/log")};
        slogOpen("ZAPR", LOG_MODE_SYSLOG);
        m_root.write(kAutoCfgFile, file);
        autoParser parser;
        bool bM7 = false;
        ASSERT_TRUE(parser.loadConfigFile(kAutoCfgFile, bM7));
        // The line after the overlong one is read, so skipping stops at the line break and does
        // not swallow the next entry.
        EXPECT_EQ(parser.pairs(), (cfgPairList{{"account.1.enable", "1"}}));
        EXPECT_TRUE(sink.waitFor("Skip line longer than 65536 bytes\n")) << sink.all();
        slogOpen("ZAPR", 0);
    }
}

// Lines are read a block at a time: a line across two blocks is read whole, a line of
// exactly the limit is kept, the last line needs no line break.
TEST_F(parserTest, LinesAcrossReadBlocksAndAtTheLimit) {
    const std::string head = "#!version:1\n", key = "account.1.label=";
    // Builds a comment line of exactly length bytes, counting the "#" and the line break, so
    // length must be at least 2.
    auto comment = [](size_t length) { return "#" + std::string(length - 2, 'c') + "\n"; };
    struct lineCase {
        size_t before;  // bytes of the file before the label line
        size_t length;  // of the label line, without its line break
        const char* end;
        bool kept;
    };
    // In the first case the label line covers bytes 65530 to 65569 and so crosses the block end at
    // 65536. In the second it starts at 65520, and the 16 bytes of "account.1.label=" end exactly
    // at that boundary.
    const lineCase cases[] = {
        {65530, 40, "\n", true},          // across the first block's end
        {65536 - 16, 40, "", true},       // the value starts a block, no line break at the end
        {100, CFG_LINE_MAX, "\n", true},  // exactly the limit
        {100, CFG_LINE_MAX + 1, "\n", false},
    };
    for (const lineCase& c : cases) {
        // The length includes the key, so a line of 40 leaves 24 characters of value, and the
        // limit applies to key and value together.
        const std::string value(c.length - key.size(), 'v');
        const std::string file = head + comment(c.before - head.size()) + key + value + c.end;
        // The enable line is added only after a line break; otherwise it would become part of the
        // label's value.
        m_root.write(kAutoCfgFile, file + (c.end[0] ? "account.1.enable=1\n" : ""));
        autoParser parser;
        bool bM7 = false;
        ASSERT_TRUE(parser.loadConfigFile(kAutoCfgFile, bM7)) << c.before << "+" << c.length;
        cfgPairList want;
        if (c.kept) want.push_back({"account.1.label", value});
        if (c.end[0]) want.push_back({"account.1.enable", "1"});
        EXPECT_EQ(parser.pairs(), want) << c.before << "+" << c.length;
    }
}

TEST_F(parserTest, ValueWithALineBreakIsDroppedWithALogLine) {
    logSink sink{m_root.host("/dev/log")};
    slogOpen("ZAPR", LOG_MODE_SYSLOG);
    kobSetProfileString(kSip0, "account", "Label", "kept");
    // The carriage return sits inside the value, so trimming white space at the ends does not
    // remove it. The other item of the same group is still applied.
    ASSERT_EQ(apply("#!version:1\naccount.1.label=two\rlines\naccount.1.enable=1\n", true), 0);
    slogOpen("ZAPR", 0);
    EXPECT_EQ(value(kSip0, "account", "Label"), "kept");
    EXPECT_EQ(value(kSip0, "account", "Enable"), "0");  // the map's enable is inverted
    EXPECT_TRUE(sink.waitFor("Value of [account.1.label] holds a line break, dropped\n")) << sink.all();
}

// With a key set, cipher text whose first bytes pass the plain test is decrypted once it
// shows no valid line; without a key such a file stays unreadable.
TEST_F(parserTest, CipherTextThatLooksPlainIsDecryptedWhenAKeyIsSet) {
    const std::string plain = "#!version:1.0.0.1\naccount.1.label=Hidden\n";
    // A key text under which the cipher text of this very plain text begins like a plain file;
    // empty when none was found.
    const std::string keyText = misreadKey(plain);
    ASSERT_FALSE(keyText.empty());
    unsigned char key[kCfgAesKeySize];
    aesKeyFromText(keyText, key);
    std::string cipher;
    ASSERT_TRUE(encryptConfigData(plain, key, cipher));
    m_root.write("/tmp/probe", cipher);
    // Confirms the setup: the first check takes this cipher text for plain.
    ASSERT_FALSE(isEncryptedFile("/tmp/probe"));

    // The result is -1 and not -2, because without a key the file is treated as plain text with no
    // valid line.
    EXPECT_EQ(apply(cipher), -1);
    EXPECT_FALSE(m_root.exists(kSip0));
    for (const char* mode : {"0", "1"}) {
        SCOPED_TRACE(mode);
        // Decryption must work under either mode. The label is reset to "old" and the run is
        // forced, so the second round cannot pass on the result of the first.
        kobSetProfileString(kSystem, "AutoProvision", "UpdateFileMode", mode);
        kobSetProfileString(kSystem, "AutoProvision", "strKeyAES16", keyText.c_str());
        kobSetProfileString(kSip0, "account", "Label", "old");
        EXPECT_EQ(apply(cipher, true), 0);
        EXPECT_EQ(value(kSip0, "account", "Label"), "Hidden");
    }
}

// The plain text of an encrypted file goes with the parser that decrypted it.
TEST_F(parserTest, DecryptedTextIsRemovedWithItsParser) {
    unsigned char key[kCfgAesKeySize];
    aesKeyFromText("K3yForC0mmon", key);
    std::string cipher;
    ASSERT_TRUE(encryptConfigData("#!version:1\naccount.1.label=Secret\n", key, cipher));
    kobSetProfileString(kSystem, "AutoProvision", "strKeyAES16", "K3yForC0mmon");
    m_root.write(kAutoCfgFile, cipher);
    {
        autoParser parser;
        ASSERT_EQ(parser.parseAndApply(false), 0);
        // Decrypting replaces the cipher text in the same file, so the secret is readable on disk
        // while the parser lives.
        EXPECT_NE(m_root.read(kAutoCfgFile).find("Secret"), std::string::npos);
    }
    EXPECT_FALSE(m_root.exists(kAutoCfgFile));
    // A plain file is the caller's and stays.
    EXPECT_EQ(apply("#!version:1\naccount.1.label=Open\n"), 0);
    // The parser inside apply() is already destroyed here, so its cleanup has left the plain file
    // alone.
    EXPECT_TRUE(m_root.exists(kAutoCfgFile));
}

}  // namespace
