/*
 * Tests the upgraders, which apply items to ini files and to the web password file. Most tests
 * prepare the stored state, build items, pass them as one group to a new upgrader of the wanted
 * kind, and then look at the result, the "changed" flags, the files and the log. The framework
 * tests work without the fixture and cover the codes for kinds and operations, the factory and the
 * default handling of a group. Configuration and password upgraders follow, each with values they
 * convert, refuse or leave as they are.
 */
#include <gtest/gtest.h>

#include "binUpgrader.h"
#include "cfgValueRules.h"
#include "fileUpgrader.h"
#include "log.h"
#include "loggedRootTest.h"
#include "platform/deviceLib.h"
#include "platform/settings.h"
#include "pwdFile.h"
#include "testRoot.h"

namespace {

constexpr const char* kSystemIni = "/config/system/system.ini";
constexpr const char* kUserIni = "/config/user/user.ini";
constexpr const char* kAccountFile = "/config/user/voip/sipAccount0.cfg";
constexpr const char* kHtpasswd = "/config/data/htpasswd";

// Usage, value type and encrypt keep their defaults; a test that needs them sets them afterwards.
zaproItem makeItem(const std::string& path, const std::string& section, const std::string& key,
                   const std::string& value) {
    zaproItem item;
    item.kind = "cfg";
    item.path = path;
    item.section = section;
    item.key = key;
    item.value = value;
    item.name = section + "." + key;
    return item;
}

std::string stored(const char* file, const char* section, const char* key) {
    return kobGetProfileString(file, section, key, "<none>");
}

class UpgraderTest : public loggedRootTest {
protected:
    // Applies items as one group of the kind; returns the upgrader's result.
    bool applyAs(int kind, std::vector<zaproItem>& items) {
        zaproItemGroup group;
        // The group points into the caller's vector, so whatever the upgrader sets, such as
        // "changed" or a new path, can be read there after the call.
        for (zaproItem& item : items) group.push_back(&item);
        auto upgrader = createUpgrader(kind);
        // An unknown kind gives no upgrader, which counts as a failed group.
        bool result = upgrader && upgrader->upgradeItems(group);
        sink.drain(0);  // the socket queue is short: a full one would block the logger
        return result;
    }
    bool applyCfg(std::vector<zaproItem>& items) { return applyAs(UPGRADER_CFG, items); }
    bool applyPwd(std::vector<zaproItem>& items) { return applyAs(UPGRADER_PWD, items); }
};

// ---------------------------------------------------------------- framework

TEST(UpgraderFramework, KindAndOperationCodes) {
    // Names are compared exactly: another case, a longer word and an empty text all get the code
    // 4.
    const std::pair<const char*, int> kinds[] = {{"cfg", 0}, {"bin", 1}, {"pwd", 2}, {"rom", 3},
                                                 {"CFG", 4}, {"", 4},    {"cfgx", 4}};
    for (const auto& k : kinds) EXPECT_EQ(kindCode(k.first), k.second) << k.first;

    // The word before the dot decides, and it may stand alone. An empty usage means cover, while
    // an unknown, differently cased or overlong word is reported as unknown rather than treated as
    // cover.
    const std::pair<std::string, int> usages[] = {
        {"modify.dialplan", OPERATION_MODIFY}, {"cover.ringtone", OPERATION_COVER},
        {"delete.wallpaper", OPERATION_DELETE}, {"cover", OPERATION_COVER},
        {"", OPERATION_COVER},                 {"replace.ringtone", OPERATION_UNKNOWN},
        {"Cover.ringtone", OPERATION_UNKNOWN}, {std::string(30, 'c') + ".x", OPERATION_UNKNOWN},
    };
    for (const auto& u : usages) EXPECT_EQ(operationCode(u.first), u.second) << u.first;
}

TEST(UpgraderFramework, CommonItemPath) {
    zaproItem a, b, c, d;
    a.path = "/config/a.ini";
    c.path = "/config/a.ini";
    d.path = "/config/d.ini";
    // Items without a path are passed over, so b does not disturb the path shared by a and c. Two
    // different paths and no path at all both give an empty text, and the caller cannot tell them
    // apart.
    EXPECT_EQ(commonItemPath({&a, &b, &c}), "/config/a.ini");
    EXPECT_EQ(commonItemPath({&a, &b, &d}), "");
    EXPECT_EQ(commonItemPath({&b}), "");
    EXPECT_EQ(commonItemPath({}), "");
}

TEST(UpgraderFramework, FactoryGivesOneNewUpgraderPerKnownKind) {
    auto a = createUpgrader(UPGRADER_CFG);
    auto b = createUpgrader(UPGRADER_CFG);
    ASSERT_TRUE(a && b);
    // Upgraders carry state such as m_bMd5Same, so two groups must not get the same object.
    EXPECT_NE(a.get(), b.get());
    EXPECT_NE(dynamic_cast<autoCfgUpgrader*>(a.get()), nullptr);
    EXPECT_NE(dynamic_cast<autoPwdUpgader*>(createUpgrader(UPGRADER_PWD).get()), nullptr);
    EXPECT_FALSE(a->m_bMd5Same);
    EXPECT_NE(dynamic_cast<autoBinUpgrader*>(createUpgrader(UPGRADER_BIN).get()), nullptr);
    EXPECT_NE(createUpgrader(UPGRADER_ROM), nullptr);
    // A code without an upgrader gives a null pointer, which callers have to check.
    for (int code : {int(UPGRADER_NONE), -1}) EXPECT_EQ(createUpgrader(code), nullptr) << code;
}

// Fails on its first call and hands later ones to the base class. This shows that one failed item
// does not stop the group but still makes its result false.
class countingUpgrader : public autoFileUpgrader {
public:
    bool upgradeItem(zaproItem* item) override {
        ++m_nCalls;
        return m_nCalls > 1 && autoFileUpgrader::upgradeItem(item);
    }
    int m_nCalls = 0;
};

TEST(UpgraderFramework, DefaultGroupTriesEveryItem) {
    zaproItem a, b;
    countingUpgrader upgrader;
    zaproItemGroup group{&a, &b};
    EXPECT_FALSE(upgrader.upgradeItems(group));  // the first fails
    EXPECT_EQ(upgrader.m_nCalls, 2);

    autoFileUpgrader plain;
    EXPECT_TRUE(plain.upgradeItems(group));
    // An empty group and a group with a null item both fail, although the base class accepts every
    // real item.
    zaproItemGroup empty;
    EXPECT_FALSE(plain.upgradeItems(empty));
    zaproItemGroup withNull{&a, nullptr};
    EXPECT_FALSE(plain.upgradeItems(withNull));
}

// ---------------------------------------------------------------- configuration upgrader

struct ruleCase {
    const char* what;
    const char* path;
    const char* section;
    const char* key;
    const char* valueType;
    const char* value;
    const char* expected;
    const char* autoLine;  // nullptr: not set
};

TEST_F(UpgraderTest, CfgValueRules) {
    // "shared" and "private" become 1 and 0 only in an account file. "!boolean" turns "0" into "1"
    // and anything else into "0". A line number goes down by one when AutoLine is stored as 0,
    // does not drop below 0, and keeps two characters at most. Each row has to differ from what is
    // stored by then, because a value that is already there would leave "changed" false; the three
    // ShareLine rows for the account file therefore give 1, 0 and 2 in turn.
    const ruleCase cases[] = {
        {"shared line", kAccountFile, "account", "ShareLine", "", "shared", "1", nullptr},
        {"private line", kAccountFile, "account", "ShareLine", "", "private", "0", nullptr},
        {"other share value", kAccountFile, "account", "ShareLine", "", "2", "2", nullptr},
        {"share outside accounts", "/config/user/other.cfg", "account", "ShareLine", "", "shared", "shared", nullptr},
        {"inverted 1", kUserIni, "Features", "Off1", "!boolean", "1", "0", nullptr},
        {"inverted text", kUserIni, "Features", "Off2", "!boolean", "yes", "0", nullptr},
        {"inverted 0", kUserIni, "Features", "Off3", "!boolean", "0", "1", nullptr},
        {"plain boolean", kUserIni, "Features", "On", "boolean", "1", "1", nullptr},
        {"line from 0", kUserIni, "PhoneSetting", "L1", "int.LineID", "1", "0", "0"},
        {"line 0 stays", kUserIni, "PhoneSetting", "L2", "int.LineID", "0", "0", "0"},
        {"line of 3 digits", kUserIni, "PhoneSetting", "L3", "int.LineID", "123", "12", "0"},
        {"line, AutoLine 1", kUserIni, "PhoneSetting", "L4", "int.LineID", "1", "1", "1"},
        {"line, AutoLine missing", kUserIni, "PhoneSetting", "L5", "int.LineID", "1", "1", nullptr},
        {"line at the int floor", kUserIni, "PhoneSetting", "L6", "int.LineID", "-2147483648", "0", "0"},
        {"line beyond any int", kUserIni, "PhoneSetting", "L7", "int.LineID", "99999999999", "99", "0"},
    };
    for (const ruleCase& c : cases) {
        SCOPED_TRACE(c.what);
        regHandle sync = registryOpen(kUserIni, "Sync");
        ASSERT_NE(sync, nullptr);
        // The stored setting outlives a row, so a row without AutoLine has to delete what the row
        // before it wrote.
        if (c.autoLine)
            registrySetString(sync, "AutoLine", c.autoLine);
        else
            registryDeleteKey(sync, "AutoLine");
        registryFlush(sync);
        std::vector<zaproItem> items{makeItem(c.path, c.section, c.key, c.value)};
        items[0].valueType = c.valueType;
        EXPECT_TRUE(applyCfg(items));
        EXPECT_TRUE(items[0].changed);
        EXPECT_EQ(stored(c.path, c.section, c.key), c.expected);
    }
}

TEST_F(UpgraderTest, ProvisionModeSetsRepeatAndWeekly) {
    // One mode value sets up to three switches. Mode 6 stores 1 for the item and for repeat and 0
    // for weekly; mode 8 stores 0 for the item and 1 for the other two. Modes 1 and 2, and numbers
    // off the scale such as 12 or -3, store 1 for the item and leave the others untouched. Text
    // such as "abc" is stored as it is, but clears the other two as mode 0 does.
    struct modeCase {
        const char* value;
        const char* item;
        const char* repeat;
        const char* weekly;
    } cases[] = {
        {"0", "0", "0", "0"},  {"1", "1", "-", "-"}, {"2", "1", "-", "-"},    {"4", "0", "1", "0"},
        {"5", "0", "0", "1"},  {"6", "1", "1", "0"}, {"7", "1", "0", "1"},    {"8", "0", "1", "1"},
        {"9", "1", "1", "1"},  {"12", "1", "-", "-"}, {"-3", "1", "-", "-"}, {"abc", "abc", "0", "0"},
    };
    for (const modeCase& c : cases) {
        SCOPED_TRACE(c.value);
        // "-" is a value no mode writes, so a switch left alone can be told from one set to 0.
        for (const char* key : {"bEnableRepeat", "bEnableWeekly", "bEnablePoweron"})
            kobSetProfileString(kSystemIni, "AutoProvision", key, "-");
        std::vector<zaproItem> items{makeItem(kSystemIni, "AutoProvision", "bEnablePoweron", c.value)};
        items[0].name = "auto_provision.mode";
        applyCfg(items);
        EXPECT_EQ(stored(kSystemIni, "AutoProvision", "bEnablePoweron"), c.item);
        EXPECT_EQ(stored(kSystemIni, "AutoProvision", "bEnableRepeat"), c.repeat);
        EXPECT_EQ(stored(kSystemIni, "AutoProvision", "bEnableWeekly"), c.weekly);
    }
}

TEST_F(UpgraderTest, DeviceRandomDataMustBeValidWhenUsed) {
    const char* file = "/phone/config/ADVnumber.cfg";
    std::vector<zaproItem> items{makeItem(file, "sn", "sn", "short")};
    applyCfg(items);
    EXPECT_EQ(stored(file, "sn", "sn"), "short");  // not used: kept

    // The check applies once this setting is 1. The refused value and the accepted one below it
    // both have 16 characters, so it is the "!" that makes the first invalid, not its length. An
    // invalid value is replaced by an empty one.
    kobSetProfileInt(kSystemIni, "AutoProvision", "use_build_in_aes_key_16_mac", 1);
    items = {makeItem(file, "sn", "sn", "abcdEFGH1234567!")};
    applyCfg(items);
    EXPECT_EQ(stored(file, "sn", "sn"), "");
    EXPECT_TRUE(logged("AES_RANDOM_KEY is invalid! Clear it!\n"));
    items = {makeItem(file, "sn", "sn", "abcdEFGH12345678")};
    applyCfg(items);
    EXPECT_EQ(stored(file, "sn", "sn"), "abcdEFGH12345678");
}

TEST_F(UpgraderTest, CustomMacFileGoesToTheTemporaryConfig) {
    std::vector<zaproItem> items{makeItem("/tmp/download.cfg", "CUSTOM_MAC_CFG_PATH", "server_address",
                                          "http://127.0.0.1/mac/")};
    EXPECT_TRUE(applyCfg(items));
    // The section name causes the redirect. The new path is written into the item itself, and the
    // file the item first named is not created.
    EXPECT_EQ(items[0].path, "/tmp/zapro_tmp_config.cfg");
    EXPECT_EQ(stored("/tmp/zapro_tmp_config.cfg", "CUSTOM_MAC_CFG_PATH", "server_address"), "http://127.0.0.1/mac/");
    EXPECT_FALSE(root.exists("/tmp/download.cfg"));
    EXPECT_TRUE(logged("Get CustomMacUrl, Set to file /tmp/zapro_tmp_config.cfg\n"));
}

TEST_F(UpgraderTest, NewLimitIpAsksForTheMessageBox) {
    // The stored address comes again first, under a key in lower case, and raises no flag. A
    // different address sets it and is stored as well.
    kobSetProfileString(kSystemIni, "ActionURI", "LimitIP", "10.0.0.1");
    std::vector<zaproItem> items{makeItem(kSystemIni, "ActionURI", "limitip", "10.0.0.1")};
    applyCfg(items);
    EXPECT_EQ(stored(kSystemIni, "ActionURI", "ActionURIShowMsgBox"), "<none>");
    items = {makeItem(kSystemIni, "ActionURI", "LimitIP", "10.0.0.2")};
    EXPECT_TRUE(applyCfg(items));
    EXPECT_EQ(stored(kSystemIni, "ActionURI", "ActionURIShowMsgBox"), "1");
    EXPECT_EQ(stored(kSystemIni, "ActionURI", "LimitIP"), "10.0.0.2");
}

TEST_F(UpgraderTest, UnlockPinIsStoredAsHash) {
    std::vector<zaproItem> items{makeItem(kUserIni, "Phone_Lock", "Unlock_PIN", "4711")};
    ASSERT_TRUE(applyCfg(items));
    const std::string hash = stored(kUserIni, "Phone_Lock", "Unlock_PIN");
    // Two characters of salt and eleven of hash make up 13; a PIN of up to eight characters needs
    // one such block.
    ASSERT_EQ(hash.size(), 13u);
    // The salt is not known beforehand, so the stored hash is passed back in to supply it, and
    // hashing the right PIN again must give the same text.
    EXPECT_EQ(cryptHash("4711", hash.c_str()), hash);
    EXPECT_NE(cryptHash("4712", hash.c_str()), hash);
}

TEST_F(UpgraderTest, EncryptedValues) {
    // Encryption on (EnLock missing): the stored text decrypts to the value.
    std::vector<zaproItem> items{makeItem(kAccountFile, "account", "password", "2001-secret")};
    items[0].encrypt = true;
    ASSERT_TRUE(applyCfg(items));
    const std::string sealed = stored(kAccountFile, "account", "password");
    EXPECT_NE(sealed, "2001-secret");
    char plain[kPwDataSize] = {0};
    ASSERT_EQ(pw_data_decrypt(sealed.c_str(), plain), 0);
    EXPECT_STREQ(plain, "2001-secret");

    // A value the cipher refuses is not written, and never logged.
    const std::string huge(200, 'x');
    // The refused value leaves the one sealed before in place, and the log shows asterisks instead
    // of the text.
    items = {makeItem(kAccountFile, "account", "password", huge)};
    items[0].encrypt = true;
    EXPECT_FALSE(applyCfg(items));
    EXPECT_FALSE(items[0].changed);
    EXPECT_EQ(stored(kAccountFile, "account", "password"), sealed);
    EXPECT_TRUE(logged("Encrypt value ****** fail\n"));
    EXPECT_EQ(sink.all().find(huge), std::string::npos);

    // From here on encryption is switched off. An empty password is still reported as empty rather
    // than as not supported, so that reason is tested first; a real password is then stored as
    // plain text.
    kobSetProfileString(kUserIni, "PhoneSetting", "EnLock", "0");
    items = {makeItem(kAccountFile, "account", "password", "")};
    items[0].encrypt = true;
    applyCfg(items);
    EXPECT_TRUE(logged("Skipped Encrypt Password! Reason: [Empty Password]\n"));
    items = {makeItem(kAccountFile, "account", "password", "plain")};
    items[0].encrypt = true;
    applyCfg(items);
    EXPECT_TRUE(logged("Skipped Encrypt Password! Reason: [Not Supported]\n"));
    EXPECT_EQ(stored(kAccountFile, "account", "password"), "plain");
}

TEST_F(UpgraderTest, GroupWritesRunsOfSectionsAndReportsOnlyChanges) {
    // The section changes and then changes back within the group, so the upgrader has to switch
    // sections twice and still write every value to the right one.
    std::vector<zaproItem> items{makeItem(kAccountFile, "account", "Label", "A"),
                                 makeItem(kAccountFile, "SipServer1", "Server", "sip.example.com"),
                                 makeItem(kAccountFile, "account", "Enable", "1")};
    ASSERT_TRUE(applyCfg(items));
    for (const zaproItem& item : items) EXPECT_TRUE(item.changed) << item.key;
    // Flushed by the upgrader itself: the file on disk holds every value.
    iniFile ini;
    ASSERT_TRUE(ini.Load(kAccountFile));
    EXPECT_EQ(ini.GetTextValue("account", "Label", ""), "A");
    EXPECT_EQ(ini.GetTextValue("SipServer1", "Server", ""), "sip.example.com");
    EXPECT_EQ(ini.GetTextValue("account", "Enable", ""), "1");

    // Writing the value that is already stored is no error, but the group returns false because
    // nothing changed.
    std::vector<zaproItem> again{makeItem(kAccountFile, "account", "Label", "A")};
    EXPECT_FALSE(applyCfg(again));
    EXPECT_FALSE(again[0].changed);

    // Without a path there is no file to open, and the group fails with a log line.
    std::vector<zaproItem> bad{makeItem("", "account", "Label", "A")};
    EXPECT_FALSE(applyCfg(bad));
    EXPECT_TRUE(logged("File handle NULL\n"));
    std::vector<zaproItem> none;
    EXPECT_FALSE(applyCfg(none));
}

TEST_F(UpgraderTest, WebLoginRenameFollowsTheName) {
    root.write(kHtpasswd, "admin:abJnggxhB/yWI\nuser:abmF1QH4PEr.E\n");
    // The old name is read from this setting when a new one arrives, so it must match the password
    // file before the rename. Only the name in the file changes; the hash and the order of users
    // stay.
    kobSetProfileString(kUserIni, "UserName", "admin", "admin");
    std::vector<zaproItem> same{makeItem(kUserIni, "UserName", "admin", "admin")};
    EXPECT_FALSE(applyCfg(same));
    EXPECT_EQ(root.read(kHtpasswd), "admin:abJnggxhB/yWI\nuser:abmF1QH4PEr.E\n");

    std::vector<zaproItem> renamed{makeItem(kUserIni, "UserName", "admin", "chief")};
    EXPECT_TRUE(applyCfg(renamed));
    EXPECT_EQ(root.read(kHtpasswd), "chief:abJnggxhB/yWI\nuser:abmF1QH4PEr.E\n");

    // No such web user: the name is still written, the rename is reported as failed.
    std::vector<zaproItem> missing{makeItem(kUserIni, "UserName", "var", "tech")};
    EXPECT_TRUE(applyCfg(missing));
    EXPECT_TRUE(missing[0].changed);
    EXPECT_TRUE(logged("Can't find user []\n"));
    EXPECT_TRUE(logged("Modify web login user name fail\n"));
}

// ---------------------------------------------------------------- password upgrader

TEST(CryptHash, ChunksOfEightShareTheSalt) {
    // perl -e 'print crypt("secret12","Xy"), crypt("3","Xy")'
    EXPECT_EQ(cryptHash("secret123", "Xy"), "Xy.ZNO29qVNMgXyrUcTdK30vKM");
    // perl -e 'print crypt("password","ab")' and crypt("","ab")
    EXPECT_EQ(cryptHash("password", "abJnggxhB/yWI"), "abJnggxhB/yWI");
    EXPECT_EQ(cryptHash("", "ab"), "abmF1QH4PEr.E");

    // Without a given salt a new one is made. Nine characters take two chunks, so the result is 2
    // * 13 = 26 long, and the second chunk starts at 13 with the same salt.
    const std::string nine = cryptHash("123456789", nullptr);
    ASSERT_EQ(nine.size(), 26u);
    EXPECT_EQ(nine.substr(0, 2), nine.substr(13, 2));
    EXPECT_EQ(cryptHash("123456789", nine.c_str()), nine);
    // 100 characters fill twelve chunks of eight and leave four for a thirteenth.
    EXPECT_EQ(cryptHash(std::string(200, 'p'), nullptr).size(), 13u * 13u);  // cut to 100 characters
}

TEST_F(UpgraderTest, PasswordGroupEdits) {
    const std::string original = "admin:abJnggxhB/yWI\nguest:abmF1QH4PEr.E\n";
    root.write(kHtpasswd, original);
    // Values have the form "name:password", and the usage picks the operation.
    auto pwd = [](const char* usage, const char* value) {
        zaproItem item = makeItem(kHtpasswd, "user", "", value);
        item.kind = "pwd";
        item.usage = usage;
        return item;
    };

    // The same password again, a missing user to delete, bad values: nothing changes.
    std::vector<zaproItem> idle{pwd("cover.pwd", "admin:password"), pwd("delete.pwd", "ghost:x"),
                                pwd("cover.pwd", "novalue"), pwd("cover.pwd", "admin:"),
                                pwd("cover.pwd", ":pw"), pwd("swap.pwd", "admin:other"),
                                pwd("cover.pwd", "evil\nroot:pw")};
    // A NUL would be written into the file while the log shows only "evil".
    idle.push_back(pwd("cover.pwd", ""));
    // The length is given because a plain literal would end at the NUL: 4 + 1 + 4 + 1 + 2 = 12
    // characters.
    idle.back().value = std::string("evil\0name:pw", 12);
    EXPECT_FALSE(applyPwd(idle));
    EXPECT_EQ(root.read(kHtpasswd), original);
    EXPECT_TRUE(logged("Unknown type [swap.pwd]!\n"));

    // Modify needs an existing user, whereas cover adds one that is missing, as the next group
    // shows.
    std::vector<zaproItem> missing{pwd("modify.pwd", "ghost:pw")};
    EXPECT_FALSE(applyPwd(missing));
    EXPECT_TRUE(logged("Can't find username, update password failed\n"));
    EXPECT_EQ(root.read(kHtpasswd), original);

    std::vector<zaproItem> edits{pwd("cover.pwd", "newbie:pw1"), pwd("modify.pwd", "admin:changed"),
                                 pwd("delete.pwd", "guest:x")};
    EXPECT_TRUE(applyPwd(edits));
    for (const zaproItem& item : edits) EXPECT_TRUE(item.changed) << item.value;
    pwdList list;
    ASSERT_TRUE(loadPasswordFile(kHtpasswd, list));
    // Guest is gone and the new user is appended, so admin stays first and newbie comes second.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "admin");
    EXPECT_EQ(cryptHash("changed", list[0].hash.c_str()), list[0].hash);
    EXPECT_EQ(list[0].hash.substr(0, 2), "ab");  // the stored salt is kept
    EXPECT_EQ(list[1].name, "newbie");
    EXPECT_EQ(cryptHash("pw1", list[1].hash.c_str()), list[1].hash);
    EXPECT_TRUE(logged("Add User [newbie]\n"));
    EXPECT_TRUE(logged("Modify User[admin]'s Password !\n"));
    EXPECT_EQ(sink.all().find("pw1"), std::string::npos);

    // "%NULL%" is how an empty password is asked for; leaving the part after the colon empty is
    // refused, as "admin:" was above.
    std::vector<zaproItem> reset{pwd("cover.pwd", "newbie:%NULL%")};
    EXPECT_TRUE(applyPwd(reset));
    ASSERT_TRUE(loadPasswordFile(kHtpasswd, list));
    EXPECT_EQ(cryptHash("", list[1].hash.c_str()), list[1].hash);
}

TEST_F(UpgraderTest, PasswordGroupRefusals) {
    zaproItem a = makeItem(kHtpasswd, "user", "", "admin:pw");
    zaproItem b = makeItem("/config/data/other", "user", "", "admin:pw");
    a.usage = b.usage = "cover.pwd";
    // One group edits one password file, so items with different paths are refused before anything
    // is opened.
    std::vector<zaproItem> two{a, b};
    EXPECT_FALSE(applyPwd(two));
    EXPECT_TRUE(logged("Not same pwd file\n"));

    // Even a cover, which may add users, does not create a missing file.
    std::vector<zaproItem> noFile{a};
    EXPECT_FALSE(applyPwd(noFile));
    EXPECT_TRUE(logged("Open Password file fail\n"));
    EXPECT_FALSE(root.exists(kHtpasswd));
}

TEST_F(UpgraderTest, RenameWebUser) {
    root.write(kHtpasswd, "admin:abJnggxhB/yWI\n");
    EXPECT_FALSE(renameWebUser("nobody", "x"));
    EXPECT_TRUE(logged("Can't find user [nobody]\n"));
    // The file holds one user per line, so a line break in a name would start another entry. Such
    // a name and an empty one are refused, and the file stays as it was.
    EXPECT_FALSE(renameWebUser("admin", "bad\nname"));
    EXPECT_FALSE(renameWebUser("admin", ""));
    EXPECT_EQ(root.read(kHtpasswd), "admin:abJnggxhB/yWI\n");
    EXPECT_TRUE(renameWebUser("admin", "boss"));
    EXPECT_EQ(root.read(kHtpasswd), "boss:abJnggxhB/yWI\n");
}

}  // namespace
