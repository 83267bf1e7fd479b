// The resource upgrader end to end: resource files come from a real HTTP server on
// loopback and land in a temporary phone root; parsers are the real ones.
#include <gtest/gtest.h>

#include <dirent.h>
#include <functional>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <sys/time.h>

#include "binParser.h"
#include "binUpgrader.h"
#include "cfgCrypto.h"
#include "log.h"
#include "loggedRootTest.h"
#include "resourceFiles.h"
#include "platform/settings.h"
#include "platform/transferConfig.h"
#include "process.h"
#include "servers.h"
#include "testClock.h"
#include "testRoot.h"
#include "testSeams.h"

namespace {

// Gives name and usage the same text. The part of usage before the dot is the operation the tests
// vary: "cover", "delete", "modify", or something else. Fields not passed in, such as section,
// key, valueType and action, keep their defaults until a test sets them.
zaproItem binItem(const std::string& usage, const std::string& path, const std::string& value,
                  const std::string& fileType = "") {
    zaproItem item;
    item.kind = "bin";
    item.name = usage;
    item.usage = usage;
    item.fileType = fileType;
    item.path = path;
    item.value = value;
    return item;
}


// Each test puts files into the served directory, turns their names into addresses with url(),
// runs the upgrader through apply() or applyOne(), then judges it by the temporary root and by the
// lines caught in sink.
class BinUpgraderTest : public loggedRootTest {
protected:
    // The server starts once both members exist. EXPECT is used because the ASSERT macros return
    // from the function, which a constructor does not allow.
    BinUpgraderTest() { EXPECT_TRUE(http.start(files.path())); }

    // The name goes in unescaped, so a test can pass percent escapes, ".." or an empty name
    // exactly as written.
    std::string url(const std::string& name) const { return http.url("/" + name); }

    // The group holds pointers into the caller's vector, so changed flags, adjusted values and
    // records are visible there afterwards. The vector must not grow while the group is in use. A
    // false result covers both "nothing to do" and a failure, so the tests also count log lines to
    // tell them apart.
    bool apply(std::vector<zaproItem>& items, bool md5Same = false) {
        zaproItemGroup group;
        for (zaproItem& item : items) group.push_back(&item);
        // A new upgrader for each call means a second run can recognise an earlier install only by
        // what that left in the root.
        auto upgrader = createUpgrader(UPGRADER_BIN);
        if (!upgrader) return false;
        upgrader->m_bMd5Same = md5Same;
        bool result = upgrader->upgradeItems(group);
        // Drained before returning, so that a count taken straight after the call includes this
        // run's lines.
        sink.drain(20);
        return result;
    }
    // Takes a copy, so the caller's item stays as it was and can be applied again. Tests that look
    // at changed, records or adjusted values have to use apply() with their own vector.
    bool applyOne(zaproItem item, bool md5Same = false) {
        std::vector<zaproItem> items{item};
        return apply(items, md5Same);
    }
    size_t count(const std::string& text) const { return sink.count(text); }
    // Paths come back relative to phoneDir with a leading slash, as in "/Ring1.wav"; an empty
    // phoneDir lists the whole root.
    std::set<std::string> tree(const std::string& phoneDir) const {
        return listHostTree(root.host(phoneDir));
    }

    testClock clock;
    // Declared before the server, so it is destroyed after it and the served directory outlives
    // the server.
    tempDir files;
    httpServer http;
};

// Three runs over one target: a first install, the same file again, and new contents under the
// same name.
TEST_F(BinUpgraderTest, SameRingtoneTwiceIsInstalledOnce) {
    ASSERT_TRUE(makeWavFile(files.file("Ring1.wav"), 4000, 1));
    const std::string first = readHostFile(files.file("Ring1.wav"));
    zaproItem item = binItem("cover.ringtone", "/config/ringtone/", url("Ring1.wav"));

    std::vector<zaproItem> once{item};
    ASSERT_TRUE(apply(once)) << sink.all();
    EXPECT_TRUE(once[0].changed);
    EXPECT_EQ(root.read("/config/ringtone/Ring1.wav"), first);
    // The comparison is exact, so the side file holds the digest alone, without a file name or
    // line end.
    EXPECT_EQ(root.read("/config/ringtone/Ring1.wav.MD5"), md5OfFile("/config/ringtone/Ring1.wav"));
    EXPECT_FALSE(root.exists("/tmp/Ring1.wav"));

    // Cleared so that the count below belongs to the second run only.
    sink.clear();
    std::vector<zaproItem> twice{item};
    // False here means nothing was changed; the log line tells it from a failed download.
    EXPECT_FALSE(apply(twice));
    EXPECT_FALSE(twice[0].changed);
    EXPECT_EQ(count("MD5 is same\n"), 1u) << sink.all();
    EXPECT_FALSE(root.exists("/tmp/Ring1.wav"));
    // Nothing but the ringtone, its side file and the validators' record, no temporary copy.
    EXPECT_EQ(tree("/config/ringtone"), (std::set<std::string>{"/Ring1.wav", "/Ring1.wav.MD5", "/Ring1.wav.VAL"}));

    // Same name, same length argument, other contents: the side file from the first run must not
    // hold this one back.
    ASSERT_TRUE(makeWavFile(files.file("Ring1.wav"), 4000, 2));
    EXPECT_TRUE(applyOne(item));
    EXPECT_EQ(root.read("/config/ringtone/Ring1.wav"), readHostFile(files.file("Ring1.wav")));
    // Also proves that the two generated files differ, without which the check above could pass on
    // a stale file.
    EXPECT_NE(root.read("/config/ringtone/Ring1.wav"), first);
}

TEST_F(BinUpgraderTest, TarForDirectoryTargetIsDecidedByItsSideFile) {
    ASSERT_TRUE(makeTarArchive(files.file("pack.tar"), {{tarMember::FILE, "a.txt", "one"},
                                                         {tarMember::FILE, "sub/b.txt", "two"}}));
    // The trailing slash makes the path a directory, and the side file is named after the archive
    // inside it: "/config/pack/" plus "pack.tar" gives "/config/pack/pack.tar.MD5".
    zaproItem item = binItem("cover.pack", "/config/pack/", url("pack.tar"), "tar");
    ASSERT_TRUE(applyOne(item)) << sink.all();
    EXPECT_EQ(root.read("/config/pack/a.txt"), "one");
    EXPECT_EQ(root.read("/config/pack/sub/b.txt"), "two");
    // The target itself (the directory plus the archive's name) never exists.
    EXPECT_FALSE(root.exists("/config/pack/pack.tar"));
    // md5OfFile() takes a path on the phone, so the archive is copied into the root to get its
    // digest, outside the directory under test.
    root.write("/data/pack.tar", readHostFile(files.file("pack.tar")));
    EXPECT_EQ(root.read("/config/pack/pack.tar.MD5"), md5OfFile("/data/pack.tar"));

    sink.clear();
    EXPECT_FALSE(applyOne(item));
    EXPECT_EQ(count("MD5 is same\n"), 1u) << sink.all();

    // A path naming an existing directory without '/' (the contact archive's): its own
    // side file beside it decides as well.
    root.write("/config/pack/sub/keep", "");
    zaproItem plain = binItem("cover.pack", "/config/pack/sub", url("pack.tar"), "tar");
    // The archive's digest is already recorded for "/config/pack/", yet this installs: a record
    // counts only for its own target.
    EXPECT_TRUE(applyOne(plain));
    // Without a slash the side file is the path plus ".MD5", next to the directory and not within
    // it.
    EXPECT_EQ(root.read("/config/pack/sub.MD5"), md5OfFile("/data/pack.tar"));
    EXPECT_FALSE(applyOne(plain));
}

// One row for each rule on what may form a group and which operations go on when the caller
// reports the digest as unchanged. That flag stops delete and unknown words but not cover; without
// it, an unknown word or a bare type installs like a cover.
TEST_F(BinUpgraderTest, GroupAndOperationRules) {
    ASSERT_TRUE(makeWavFile(files.file("Ring2.wav"), 2000));
    const std::string ring = url("Ring2.wav");
    struct Case {
        const char* what;
        std::vector<zaproItem> items;
        bool md5Same;
        bool result;
        // Expected exactly once for the whole group, however many items it has.
        const char* log;  // logged once
    } cases[] = {
        {"empty group", {}, false, false, "Item list is empty !!\n"},
        {"two paths", {binItem("cover.ringtone", "/config/a/", ring), binItem("cover.ringtone", "/config/b/", ring)},
         false, false, "Not same bin file\n"},
        {"no path", {binItem("cover.ringtone", "", ring)}, false, false, "Not same bin file\n"},
        {"two covers", {binItem("cover.ringtone", "/config/r/", ring), binItem("cover.ringtone", "", ring)}, false,
         false, "Only supported one bin\n"},
        {"delete while same", {binItem("delete.ringtone", "/config/r/", "delete_all")}, true, false,
         "Bin MD5 is same\n"},
        {"unknown word while same", {binItem("replace.ringtone", "/config/r1/", ring)}, true, false,
         "Bin MD5 is same\n"},
        {"unknown word installs", {binItem("replace.ringtone", "/config/r2/", ring)}, false, true, "Bin file size"},
        {"bare type installs", {binItem("ringtone", "/config/r3/", ring)}, false, true, "Bin file size"},
        {"cover while same installs", {binItem("cover.ringtone", "/config/r4/", ring)}, true, true, "Bin file size"},
        {"bad url", {binItem("cover.ringtone", "/config/r5/", "http://host:80x/Ring2.wav")}, false, false,
         "Download bin fail\n"},
        {"missing file", {binItem("cover.ringtone", "/config/r6/", url("none.wav"))}, false, false,
         "Download bin fail\n"},
    };
    // Not const, because apply() writes the changed flags into the items of the row.
    for (Case& c : cases) {
        sink.clear();
        EXPECT_EQ(apply(c.items, c.md5Same), c.result) << c.what;
        EXPECT_EQ(count(c.log), 1u) << c.what << "\n" << sink.all();
        // Only the first item is marked, and only when the run succeeded.
        for (size_t i = 0; i < c.items.size(); ++i) EXPECT_EQ(c.items[i].changed, c.result && i == 0) << c.what;
    }
    for (const char* dir : {"/config/r2/", "/config/r3/", "/config/r4/"})
        EXPECT_EQ(root.read(std::string(dir) + "Ring2.wav"), readHostFile(files.file("Ring2.wav"))) << dir;
    // This row was refused because of the flag, so no file may have arrived, while the same word
    // without the flag installed into r2.
    EXPECT_FALSE(root.exists("/config/r1/Ring2.wav"));
}

TEST_F(BinUpgraderTest, ModifyGroupGoesToOneCallWithLineNumbersAdjusted) {
    root.write("/config/user/user.ini", "[Sync]\nAutoLine = 0\n");
    std::vector<zaproItem> items;
    // Twenty items with one path would be refused as a cover group; for modify they belong
    // together.
    for (int i = 0; i < 20; ++i) {
        zaproItem item = binItem("modify.layout", "/config/data/layout.xml", std::to_string(i));
        item.section = "root.entry." + std::to_string(i);
        item.key = "value";
        items.push_back(item);
    }
    // Only these four carry the line type; item 4 stays untyped as the control.
    items[0].valueType = items[1].valueType = items[2].valueType = items[3].valueType = "int.LineID";
    items[0].value = "1";
    items[1].value = "0";
    items[2].value = "123";
    items[3].value = "%NULL%";
    // This type has no XML editor: the base parser refuses, once for the whole group.
    EXPECT_FALSE(apply(items));
    EXPECT_EQ(count("Modify BIN not supported\n"), 1u) << sink.all();
    EXPECT_EQ(count("Only supported one bin\n"), 0u);
    // The values are adjusted in the caller's items before the parser refuses: "1" becomes "0",
    // "0" stays "0" and does not go negative, "123" ends as "12", and the "%NULL%" marker passes
    // through. The untyped "4" is untouched.
    EXPECT_EQ(items[0].value, "0");
    EXPECT_EQ(items[1].value, "0");
    EXPECT_EQ(items[2].value, "12");
    EXPECT_EQ(items[3].value, "%NULL%");
    EXPECT_EQ(items[4].value, "4");

    sink.clear();
    // The items still hold their adjusted values, which does not matter here: the flag ends the
    // run before the parser is asked.
    EXPECT_FALSE(apply(items, true));
    EXPECT_EQ(count("Bin MD5 is same\n"), 1u);
}

TEST_F(BinUpgraderTest, DeleteGoesToTheParserWithTheCommand) {
    root.write("/config/ringtone/Ring1.wav", "x");
    // Not the digest of the file beside it; deletion does not depend on the two agreeing.
    root.write("/config/ringtone/Ring1.wav.MD5", "0123");
    root.write("/config/ringtone/Ring2.wav", "y");
    // Only the last part of the value picks the file within the directory, so Ring1.wav goes with
    // its side file and Ring2.wav stays.
    std::vector<zaproItem> items{binItem("delete.ringtone", "/config/ringtone/", "x://localhost/Ring1.wav")};
    EXPECT_TRUE(apply(items));
    EXPECT_TRUE(items[0].changed);
    EXPECT_EQ(tree("/config/ringtone"), (std::set<std::string>{"/Ring2.wav"}));
}

// Names taken from the URL never leave "/tmp/", run nothing, and never stand for "/tmp".
TEST_F(BinUpgraderTest, HostileUrlNames) {
    files.write("; rm -rf x", "RIFF a");
    files.write("$(reboot)", "RIFF b");
    root.write("/x/keep", "keep");
    root.write("/config/keep", "keep");
    // Taken before any run, so the end of the test can compare the whole root in both directions.
    const std::set<std::string> before = tree("");
    struct Case {
        std::string url;
        const char* installed;  // nullptr: refused before any transfer
    } cases[] = {
        {url("%3B%20rm%20-rf%20x"), "%3B%20rm%20-rf%20x"},
        {url("$(reboot)"), "$(reboot)"},
        {url("sub/.."), nullptr},
        {url(".."), nullptr},
        {url("."), nullptr},
        {url(""), nullptr},
        {url("dir/"), nullptr},
    };
    for (const Case& c : cases) {
        sink.clear();
        // Counted before the run; an unchanged count afterwards shows that a refused name never
        // reached the server.
        const size_t requests = http.requests().size();
        bool result = applyOne(binItem("cover.tone", "/config/ringtone/", c.url));
        EXPECT_EQ(result, c.installed != nullptr) << c.url << "\n" << sink.all();
        if (c.installed) {
            EXPECT_TRUE(root.exists(std::string("/config/ringtone/") + c.installed)) << c.url;
        } else {
            EXPECT_EQ(count("Download bin fail\n"), 1u) << c.url;
            EXPECT_EQ(http.requests().size(), requests) << c.url;
        }
        // lstat() does not follow links, so a "/tmp" replaced by a link to a directory would fail
        // here too.
        struct stat st {};
        ASSERT_EQ(::lstat(root.host("/tmp").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.url;
    }
    // A raw "; rm -rf x" (which the transfer may or may not take) changes nothing either.
    applyOne(binItem("cover.tone", "/config/ringtone/", url("; rm -rf x")));
    EXPECT_EQ(root.read("/x/keep"), "keep");
    EXPECT_FALSE(root.exists("/tmp/.reboot"));
    std::set<std::string> after = tree("");
    std::set<std::string> added;
    for (const std::string& p : after)
        if (!before.count(p)) added.insert(p);
    // rfind() with position 0 tests for a prefix. New entries may appear only in these two places.
    for (const std::string& p : added)
        EXPECT_TRUE(p.rfind("/config/ringtone", 0) == 0 || p.rfind("/tmp/", 0) == 0) << p;
    // The other direction: nothing that was there before may have gone.
    for (const std::string& p : before) EXPECT_TRUE(after.count(p)) << p;
}

// Tells whether a file was installed again even when its bytes are the same: a replacement by
// rename brings another inode, a rewrite in place another modification time.
struct fileStamp {
    ino_t ino = 0;
    timespec mtime{};
    bool operator==(const fileStamp& o) const {
        return ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};
fileStamp stampOf(const std::string& hostPath) {
    struct stat st {};
    // A file that cannot be examined gives the zero stamp, so two absent files compare equal;
    // callers also check the contents.
    if (::stat(hostPath.c_str(), &st) != 0) return {};
    return {st.st_ino, st.st_mtim};
}

// Downloads have a directory of their own: a "/tmp" file of the same name stays, and a
// server certificate named as its staging copy is installed.
TEST_F(BinUpgraderTest, DownloadsNeverTouchOtherTmpFiles) {
    for (const char* name : {"plovant_dhcp_options", "xxx.cfg"}) {
        root.write(std::string("/tmp/") + name, "the daemon's own");
        files.write(name, "served");
        ASSERT_TRUE(applyOne(binItem("cover.tone", "/config/r/", url(name)))) << name << sink.all();
        // The file already in "/tmp" keeps its own text although a download of the same name has
        // just passed through.
        EXPECT_EQ(root.read(std::string("/tmp/") + name), "the daemon's own") << name;
        EXPECT_EQ(root.read(std::string("/config/r/") + name), "served") << name;
    }
    testPki pki;
    ASSERT_TRUE(makeTestPki(files.path(), pki));
    files.write("WebServer.pem", readHostFile(pki.clientPem));
    dlSeamResetConfig();
    EXPECT_TRUE(applyOne(binItem("cover.server_cert", "/config/certs/server/", url("WebServer.pem"), "cert")))
        << sink.all();
    EXPECT_EQ(root.read("/config/certs/server/WebServer.pem"), readHostFile(pki.clientPem));
    // The certificate's install leaves no copy behind in "/tmp".
    EXPECT_FALSE(root.exists("/tmp/WebServer.pem"));
    dlSeamResetConfig();
}

// What is installed need not be the download (a scaled picture): the side file's digest of
// the download tells that it did not change, and nothing is done again.
TEST_F(BinUpgraderTest, InstalledFormIsJudgedByItsDownload) {
    SKIP_WHERE_TOOLS_RUN_FOR_REAL();
    std::string out;
    // The "PNG:" prefix fixes the output format whatever the file name says. The tool's output is
    // kept for the failure message.
    ASSERT_EQ(runProgram({"/usr/bin/convert", "-size", "300x200", "gradient:red-blue", "PNG:" + files.file("bg.png")},
                         &out),
              0)
        << out;
    const zaproItem item = binItem("cover.wallpaper", "/config/wallpaper/", url("bg.png"), "image");
    ASSERT_TRUE(applyOne(item)) << sink.all();
    // A precondition: if the installed picture equalled the download, the rest would not show
    // which of the two the digest is taken from.
    ASSERT_NE(root.read("/config/wallpaper/bg.png"), readHostFile(files.file("bg.png")));
    const fileStamp installed = stampOf(root.host("/config/wallpaper/bg.png"));
    sink.clear();
    EXPECT_FALSE(applyOne(item));
    EXPECT_EQ(count("MD5 is same\n"), 1u) << sink.all();
    // Neither the inode nor the time moved, so the picture was not converted and written again.
    EXPECT_EQ(stampOf(root.host("/config/wallpaper/bg.png")), installed);
}

// The side file is written once the post-step is done: an install cut after its copy (the
// new file there, no record) or whose post-step failed is done again.
TEST_F(BinUpgraderTest, InstallWithoutItsPostStepIsDoneAgain) {
    const std::string layout = "<dsskey><item type=\"15\"><itemdata value=\"2001\" line=\"1\"/></item></dsskey>";
    files.write("mk.xml", layout);
    // The target already holds the very bytes that will be served, but has no side file. Equal
    // contents alone must not count as installed, or the post-step would be skipped.
    root.write("/config/data/memorykey.xml", layout);
    ASSERT_TRUE(applyOne(binItem("cover.memory_key", "/config/data/memorykey.xml", url("mk.xml"), "xml")))
        << sink.all();
    // Evidence that the post-step ran: the value "2001" from the layout has reached the settings
    // file.
    EXPECT_EQ(kobGetProfileString("/config/user/hxPhone.ini", "memory1", "Value", ""), "2001");
    EXPECT_EQ(root.read("/config/data/memorykey.xml.MD5"), md5OfFile("/config/data/memorykey.xml"));

    // With actions to follow, the record waits for them: it goes to whoever runs them.
    files.write("mk.xml", layout + " ");
    std::vector<zaproItem> acted{binItem("cover.memory_key", "/config/data/memorykey.xml", url("mk.xml"), "xml")};
    // Any non-empty action makes the run hand its record over; the text itself is not what is
    // tested.
    acted[0].action = "msgPostMessage(\"app_hxPhone\", 0x10007, 38, 9);";
    ASSERT_TRUE(apply(acted)) << sink.all();
    // The record of the first install is gone as well, so until the actions are done the target
    // counts as not installed.
    EXPECT_FALSE(root.exists("/config/data/memorykey.xml.MD5"));
    // Must stop the test here, since the next lines index the first record.
    ASSERT_FALSE(acted[0].records.empty());
    // A record is a pair: the path of the side file and the digest to be written into it.
    EXPECT_EQ(acted[0].records[0].first, "/config/data/memorykey.xml.MD5");
    EXPECT_EQ(acted[0].records[0].second, md5OfFile("/config/data/memorykey.xml"));

    // No GUI to tell of a new contact list: installed, not recorded, installed again.
    files.write("contacts.xml", "<contacts/>");
    const zaproItem contacts = binItem("cover.contact_list", "/config/data/contactData.xml", url("contacts.xml"), "xml");
    // The same download twice: without a record from the first run, the second has to install
    // again.
    for (int run = 0; run < 2; ++run) {
        EXPECT_TRUE(applyOne(contacts)) << run << sink.all();
        EXPECT_FALSE(root.exists("/config/data/contactData.xml.MD5")) << run;
    }
}

// A deleted file takes its side file along, so the next cover brings it back.
TEST_F(BinUpgraderTest, DeletedFileComesBackWithTheNextCover) {
    files.write("plan.xml", "<dialrule><Data Prefix=\"9\" Replace=\"\" LineID=\"1\"/></dialrule>");
    const zaproItem cover = binItem("cover.dialplan", "/config/data/dialplan.xml", url("plan.xml"), "xml");
    ASSERT_TRUE(applyOne(cover)) << sink.all();
    // Without a side file to begin with, the return of the file below would prove nothing.
    ASSERT_TRUE(root.exists("/config/data/dialplan.xml.MD5"));
    EXPECT_TRUE(applyOne(binItem("delete.dialplan", "/config/data/dialplan.xml", "delete_all")));
    // An empty directory: the file, its digest and any other record have all gone.
    EXPECT_EQ(tree("/config/data"), std::set<std::string>{});
    // The served file has not changed, so a side file left behind would have ended this run as
    // "MD5 is same".
    EXPECT_TRUE(applyOne(cover)) << sink.all();
    EXPECT_EQ(root.read("/config/data/dialplan.xml"), readHostFile(files.file("plan.xml")));
}

}  // namespace

// The validators of an install are sent on the next run only while what they belong to
// stands: its side file, its URL, a run that is not forced. A 304 is "MD5 is same" and
// leaves the install and its records as they were; any other answer is judged as before.
TEST_F(BinUpgraderTest, AsksBeforeDownloadingOnlyWhileTheInstallStands) {
    struct Case {
        const char* what;
        const char* control;  // of the server, for both runs
        // Runs between the two installs, with the served file's host path and the item, which it
        // may alter for the second run. May be null.
        std::function<void(const std::string& file, zaproItem& item)> between;
        bool forced;
        bool asked;      // validators sent on the second run
        bool installed;  // the second run installs
    } cases[] = {
        {"unchanged", "", nullptr, false, true, false},
        {"changed on the server", "", [](const std::string& f, zaproItem&) { ASSERT_TRUE(makeWavFile(f, 3000, 9)); },
         false, true, true},
        {"forced run", "", nullptr, true, false, false},
        {"another URL", "", [](const std::string&, zaproItem& item) { item.value += "?site=2"; }, false, false, false},
        {"record gone", "",
         [this](const std::string&, zaproItem& item) { ::unlink(root.host(item.path + "Ring.wav.MD5").c_str()); }, false,
         false, true},
        {"record of another download", "",
         [this](const std::string&, zaproItem& item) { root.write(item.path + "Ring.wav.MD5", std::string(32, '0')); },
         false, false, true},
        {"record too large", "",
         [this](const std::string&, zaproItem& item) {
             const std::string val = item.path + "Ring.wav.VAL";
             std::string text = root.read(val);
             // Pushes 5000 characters in front of the first quote. The record still exists but is
             // not used: no validators are sent, the file is fetched in full, and its digest shows
             // it unchanged.
             root.write(val, text.insert(text.find('"'), 5000, 'x'));
         },
         false, false, false},
        {"record with a line break in a header", "",
         [this](const std::string&, zaproItem& item) {
             const std::string val = item.path + "Ring.wav.VAL";
             std::string text = root.read(val);
             // Puts a quoted text and a carriage return in front of the first quote. Such a value
             // must not go out in a request header, so the second run asks for the whole file.
             root.write(val, text.insert(text.find('"'), "\"a\"\r"));
         },
         false, false, false},
        {"Last-Modified only", "etag=0\n", nullptr, false, true, false},
        {"no validators", "etag=0\nlast_modified=0\n", nullptr, false, false, false},
    };
    int n = 0;
    for (Case& c : cases) {
        // Each row has its own directory on both sides, /config/c1/ with c1/Ring.wav and so on, so
        // no record carries over from the row before.
        const std::string dir = "/config/c" + std::to_string(++n) + "/";
        const std::string served = files.file("c" + std::to_string(n) + "/Ring.wav");
        ::mkdir(files.file("c" + std::to_string(n)).c_str(), 0755);
        ASSERT_TRUE(makeWavFile(served, 3000, 1));
        // A time of its own in the past: Last-Modified counts whole seconds.
        const timeval past[2] = {{1700000000, 0}, {1700000000, 0}};
        // A row that rewrites the file then gets the present time, many whole seconds later, so
        // its Last-Modified is sure to differ.
        ASSERT_EQ(::utimes(served.c_str(), past), 0);
        http.control(c.control);
        zaproItem item = binItem("cover.ringtone", dir, url("c" + std::to_string(n) + "/Ring.wav"));
        ASSERT_TRUE(applyOne(item)) << c.what << sink.all();
        const std::string target = dir + "Ring.wav";
        // Only the row without any validators leaves no record; one of the two headers is enough
        // for it.
        EXPECT_EQ(root.exists(target + ".VAL"), std::string(c.control).find("last_modified=0") == std::string::npos)
            << c.what;
        if (c.between) c.between(served, item);
        // Taken after the step in between, so that only what the second run does can show as a
        // difference.
        const fileStamp installed = stampOf(root.host(target));
        const std::string side = root.exists(target + ".MD5") ? root.read(target + ".MD5") : "";
        const std::string val = root.exists(target + ".VAL") ? root.read(target + ".VAL") : "";

        sink.clear();
        std::vector<zaproItem> again{item};
        zaproItemGroup group{&again[0]};
        auto upgrader = createUpgrader(UPGRADER_BIN);
        // Run by hand here because apply() has no parameter for a forced run.
        upgrader->m_bForced = c.forced;
        EXPECT_EQ(upgrader->upgradeItems(group), c.installed) << c.what << sink.all();
        sink.drain(20);
        const std::string request = http.requests().back();
        std::smatch m;
        // The match points into request, which therefore has to be a named string that lives as
        // long as the match. The assertion must hold before the groups are read.
        ASSERT_TRUE(std::regex_search(request, m, std::regex(R"( inm=(\S*) ims=(.*)$)"))) << request;
        // Either header counts as asking: with "etag=0" the first group is empty and the second
        // carries the date.
        EXPECT_EQ(m[1].length() + m[2].length() > 0, c.asked) << c.what << ": " << request;
        // Asked but installed is the changed file, answered in full. Neither asked nor installed
        // is a full download whose digest turned out the same.
        const bool notModified = c.asked && !c.installed;
        EXPECT_EQ(count("Not modified (304) [" + item.value + "]\n"), notModified ? 1u : 0u) << c.what << sink.all();
        // Logged on both ways of finding nothing new, by a 304 or by comparing digests after a
        // download.
        EXPECT_EQ(count("MD5 is same\n"), c.installed ? 0u : 1u) << c.what;
        EXPECT_EQ(root.read(target), readHostFile(served)) << c.what;
        // Also holds where the side file was removed or overwritten in between: the second run has
        // put it right.
        EXPECT_EQ(root.read(target + ".MD5"), md5OfFile(target.c_str())) << c.what;
        if (!c.installed) {
            EXPECT_EQ(stampOf(root.host(target)), installed) << c.what;
        }
        if (notModified) {
            // A 304 brings no contents to take a digest from, so both records have to survive it
            // byte for byte.
            EXPECT_EQ(root.read(target + ".MD5"), side) << c.what;
            EXPECT_EQ(root.read(target + ".VAL"), val) << c.what;
        }
        // Whatever the second answer, the record beside the install names it.
        if (!val.empty() && !c.forced) {
            // The validators' record carries the digest of the install it belongs to, which ties
            // the two together.
            EXPECT_NE(root.read(target + ".VAL").find(md5OfFile(target.c_str())), std::string::npos) << c.what;
        }
        // The download directory is empty after every outcome, installed or not.
        EXPECT_TRUE(tree("/tmp/zapro_res").empty()) << c.what;
    }
}
