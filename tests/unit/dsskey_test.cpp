/*
 * Checks how XML key layouts become sections of ini files. A test builds a layout with layoutXml,
 * install() hands it to the parser for the given key type, and section() reads the result back
 * from the file. Memory keys fill memory1 to memory18 and line keys start at memory19 in the same
 * ini file, so several tests also check that one kind leaves the other's sections alone. Expansion
 * module keys go to a file of their own beside the layout. The rest covers edits through Modify,
 * broken layouts and the limit on elements.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "platform/files.h"
#include "platform/settings.h"
#include "resourceTest.h"
#include "testSeams.h"

namespace {

constexpr const char* kPhoneIni = "/config/user/hxPhone.ini";

struct keyEntry {
    int type;          // -1: no type attribute
    bool data;         // has an itemdata element
    std::string value, line;
};

// Values are pasted in without XML escaping, so they must not contain quotes, "&" or "<". The text
// in between goes in after the first item, which shows whether a foreign element shifts the
// numbering of the items behind it.
std::string layoutXml(const std::vector<keyEntry>& keys, const std::string& between = "") {
    std::string xml = "<?xml version=\"1.0\"?>\n<dsskey>\n";
    for (size_t i = 0; i < keys.size(); ++i) {
        const keyEntry& k = keys[i];
        xml += "\t<item" + (k.type >= 0 ? " type=\"" + std::to_string(k.type) + "\"" : std::string()) + ">";
        if (k.data) xml += "<itemdata value=\"" + k.value + "\" line=\"" + k.line + "\" />";
        xml += "</item>\n";
        if (i == 0) xml += between;
    }
    return xml + "</dsskey>\n";
}

// The three settings of one key, compared as a unit so that a failed expectation shows them
// together.
struct keySection {
    std::string value, line, type;
    bool operator==(const keySection& o) const { return value == o.value && line == o.line && type == o.type; }
};
// Lets the test framework print a section readably; it must stay in the same namespace as
// keySection to be found.
std::ostream& operator<<(std::ostream& os, const keySection& s) {
    return os << "{" << s.value << "|" << s.line << "|" << s.type << "}";
}

class KeyLayoutTest : public resourceTest {
protected:
    keySection section(const char* file, const std::string& name) {
        iniFile ini;
        ini.Load(file);
        return {ini.GetTextValue(name.c_str(), "Value", "<none>"), ini.GetTextValue(name.c_str(), "Line", "<none>"),
                ini.GetTextValue(name.c_str(), "DKtype", "<none>")};
    }
    // The source is always /tmp/layout.xml. A target ending in a slash is a directory, and the
    // copy there keeps the name layout.xml.
    bool install(const char* type, const std::string& xml, const std::string& target) {
        root.write("/tmp/layout.xml", xml);
        return createBinParser("xml", type)->UpgradeFile("/tmp/layout.xml", target);
    }
};

// A full memory key layout: 20 items, of which the first 18 are converted; a type above
// 99 keeps its number without writing, an item without data writes empty keys, and
// another element between items does not count.
TEST_F(KeyLayoutTest, FullMemoryLayout) {
    // Seeds memory5, which the layout must skip, and memory19, which lies just past the last
    // converted key.
    root.write(kPhoneIni, "[memory5]\nValue = old5\nLine = 9\nDKtype = 7\n\n[memory19]\nValue = line key\n");
    std::vector<keyEntry> keys;
    // Index i - 1 holds key i. Key 8, for example, gets type 1 (8 % 7), value "v8" and line "2" (8
    // % 3).
    for (int i = 1; i <= 20; ++i) keys.push_back({i % 7, true, "v" + std::to_string(i), std::to_string(i % 3)});
    keys[4] = {100, true, "big", "1"};   // memory5 untouched
    keys[6] = {3, false, "", ""};        // memory7 empty
    keys[8] = {-1, true, "notype", "2"};  // memory9 type 0
    // The ini file is replaced once for the whole layout, not once a key.
    struct replacements : fsRecorder {
        int count = 0;
        void record(const fsOp& op) override {
            const std::string name = "hxPhone.ini";
            // Counts renames whose target ends in the ini file's name, whatever directory precedes
            // it. The size check comes first because the unsigned subtraction would wrap on a
            // shorter path.
            count += op.op == fsOp::Rename && op.target.size() >= name.size() &&
                     op.target.compare(op.target.size() - name.size(), name.size(), name) == 0;
        }
    } replaced;
    fsSetRecorder(&replaced);
    const bool installed = install("memory_key", layoutXml(keys, "\t<other type=\"1\" />\n"), "/config/data/memkey.xml");
    // Detached before the assertion: a failed ASSERT leaves the test at once, and the recorder is
    // a local object that would be gone while still registered.
    fsSetRecorder(nullptr);
    ASSERT_TRUE(installed);
    EXPECT_EQ(replaced.count, 1);
    EXPECT_FALSE(logged("UpgradePost Exception\n"));
    for (int k = 1; k <= 18; ++k) {
        SCOPED_TRACE(k);
        const keyEntry& e = keys[k - 1];
        // Without data the type is expected empty as well: key 7 has type 3 but wants three empty
        // strings. With data, a missing type counts as 0, as for key 9.
        keySection want{e.value, e.line, e.data ? std::to_string(e.type < 0 ? 0 : e.type) : ""};
        if (k == 5) want = {"old5", "9", "7"};
        EXPECT_EQ(section(kPhoneIni, "memory" + std::to_string(k)), want);
    }
    // Items 19 and 20 exist in the layout, yet the existing memory19 keeps its value and memory20
    // is not created.
    EXPECT_EQ(section(kPhoneIni, "memory19"), (keySection{"line key", "<none>", "<none>"}));
    EXPECT_EQ(section(kPhoneIni, "memory20"), (keySection{"<none>", "<none>", "<none>"}));
}

TEST_F(KeyLayoutTest, LineKeysFillMemory19To22) {
    root.write(kPhoneIni, "[memory1]\nValue = m1\n\n[memory22]\nValue = old\nLine = 1\nDKtype = 2\n");
    // Three items cover memory19 to memory21, so memory22 must keep its old contents and not be
    // cleared.
    std::vector<keyEntry> keys = {{15, true, "a", "1"}, {15, true, "b", "2"}, {16, true, "c", "3"}};
    ASSERT_TRUE(install("line_key", layoutXml(keys), "/config/data/"));
    EXPECT_TRUE(root.exists("/config/data/layout.xml"));
    EXPECT_EQ(section(kPhoneIni, "memory19"), (keySection{"a", "1", "15"}));
    EXPECT_EQ(section(kPhoneIni, "memory21"), (keySection{"c", "3", "16"}));
    EXPECT_EQ(section(kPhoneIni, "memory22"), (keySection{"old", "1", "2"}));
    EXPECT_EQ(section(kPhoneIni, "memory1"), (keySection{"m1", "<none>", "<none>"}));
}

// Keys here count from 0, and 45 items are offered so that the cut after key39 shows. The layout's
// name selects the file: exp.xml leads to the one ending in 01, exp1.xml to the one ending in 02.
TEST_F(KeyLayoutTest, ExpansionModuleFileFollowsTheLayoutPath) {
    std::vector<keyEntry> keys;
    for (int i = 0; i < 45; ++i) keys.push_back({1, true, "e" + std::to_string(i), "1"});
    const std::pair<const char*, const char*> cases[] = {
        {"/config/user/exp1.xml", "/config/user/Kpx70_00000000000002.cfg"},
        {"/config/user/exp.xml", "/config/user/Kpx70_00000000000001.cfg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        ASSERT_TRUE(install("Extkey", layoutXml(keys), c.first));
        EXPECT_EQ(section(c.second, "key0"), (keySection{"e0", "1", "1"}));
        EXPECT_EQ(section(c.second, "key39"), (keySection{"e39", "1", "1"}));
        EXPECT_EQ(section(c.second, "key40").value, "<none>");
    }
}

TEST_F(KeyLayoutTest, ModifyEditsThenConverts) {
    const std::string target = "/config/data/linekey.xml";
    root.write(target, layoutXml({{15, true, "a", "1"}, {15, true, "b", "2"}}));
    // Item positions in the path count from 0, so "dsskey.item.1" is the second item, which is
    // line key memory20.
    itemGroup g({xmlItem("dsskey.item.1", "itemdata::value", "changed")});
    EXPECT_TRUE(createBinParser("xml", "line_key")->Modify(target, g.group));
    EXPECT_EQ(section(kPhoneIni, "memory20"), (keySection{"changed", "2", "15"}));
    // A failed edit converts nothing.
    itemGroup none({xmlItem("nothing", "x", "1")});
    // With the ini file gone, a conversion after the failed edit would create it again and be
    // noticed.
    fsRemoveFile(kPhoneIni);
    settingsSeamReset();
    EXPECT_FALSE(createBinParser("xml", "line_key")->Modify(target, none.group));
    EXPECT_FALSE(root.exists(kPhoneIni));
}

// Conversion runs after the file has been copied into place, so a layout that cannot be converted
// still installs with success. The log is the sign of the failure.
TEST_F(KeyLayoutTest, BrokenLayoutKeepsTheCopy) {
    struct brokenCase {
        const char* name;
        std::string xml;
        const char* log;
    };
    const brokenCase cases[] = {
        {"not XML", "<dsskey><item>", "Load xml file (/config/data/mk.xml) is error"},
        {"no dsskey", "<?xml version=\"1.0\"?>\n<keys />\n", "Not found element [dsskey] from XML!\n"},
    };
    for (const brokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases expect the same exception message, so the first one's must not satisfy the
        // second.
        sink.clear();
        EXPECT_TRUE(install("memory_key", c.xml, "/config/data/mk.xml"));
        EXPECT_TRUE(logged(c.log));
        EXPECT_TRUE(logged("UpgradePost Exception\n"));
        EXPECT_EQ(root.read("/config/data/mk.xml"), c.xml);
    }
}

// A layout over the element bound is refused before any document is built, on install and
// on edit; the bound is a setting.
TEST_F(KeyLayoutTest, ElementBoundRefusesBeforeBuilding) {
    const std::string target = "/config/data/memorykey.xml";
    std::string bomb = "<dsskey>";
    // Four million elements of four bytes make about 16 MB of text: small to read, but huge as a
    // document tree.
    for (int i = 0; i < 4000000; ++i) bomb += "<a/>";
    bomb += "</dsskey>";
    // Taken once the text is built, so its own memory is already part of the starting peak.
    rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    EXPECT_FALSE(install("memory_key", bomb, target));
    // Assigning a new string gives the buffer back. The peak compared below does not fall with it,
    // since ru_maxrss records the highest use so far, in KiB; the margin is thus 64 MiB.
    bomb = std::string();
    rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    // The text itself is read once; a document of it would take hundreds of MiB.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB";
    EXPECT_TRUE(logged("Too many XML elements in [/tmp/layout.xml]\n"));
    EXPECT_TRUE(logged("Invalid Upgrade BIN File [/tmp/layout.xml]!\n"));
    EXPECT_FALSE(root.exists(target));

    // The root element counts along with the items and their itemdata: three items make 1 + 3 + 3
    // = 7 elements, over the limit of 4, while one item makes 3 and passes.
    root.write("/config/system/system.ini", "[AutoProvision]\nnMaxXmlElements = 4\n");
    settingsSeamReset();
    const std::string three = layoutXml({{15, true, "a", "1"}, {15, true, "b", "2"}, {15, true, "c", "3"}});
    EXPECT_FALSE(install("memory_key", three, target));
    EXPECT_FALSE(root.exists(target));
    // Put in place directly, since install has just refused this layout and Modify needs an
    // existing file to reject.
    root.write(target, three);
    itemGroup g({xmlItem("dsskey.item.1", "itemdata::value", "changed")});
    EXPECT_FALSE(createBinParser("xml", "memory_key")->Modify(target, g.group));
    EXPECT_TRUE(logged("Load xml file fail\n"));
    EXPECT_TRUE(install("memory_key", layoutXml({{15, true, "a", "1"}}), target));
}

}  // namespace
