/*
 * Runs the parsers that createBinParser hands out against real files under the fixture's root,
 * then checks what is on disk, the return value, the per-item changed flags and the log. An edit
 * test writes a file, builds an itemGroup, sends it through modify and reads the file back.
 * Generic edits are compared byte for byte, while rule lists are mostly loaded again with pugixml
 * and compared as values. The root and the log sink are shared by the steps of a test, so a loop
 * must reset whatever an earlier case could have left there.
 */
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "autoServer.h"
#include "platform/msgbus.h"
#include "resourceTest.h"

namespace {

constexpr const char* kHead = "<?xml version=\"1.0\"?>\n";
constexpr const char* kTarget = "/config/data/list.xml";

class XmlParserTest : public resourceTest {
protected:
    // Takes the type before the format, the reverse of createBinParser. Both are plain strings, so
    // a swapped pair compiles without complaint.
    bool modify(const char* type, const char* format, itemGroup& g, const char* target = kTarget) {
        return createBinParser(format, type)->Modify(target, g.group);
    }
};

// ---------------------------------------------------------------- generic edit

TEST_F(XmlParserTest, ElementPaths) {
    struct pathCase {
        const char* name;
        std::string before;
        // The section is a dotted path of element names; a numeric component picks a sibling of
        // the name before it, counted from 0. The key names the attribute to set.
        std::string section, key;
        std::string after;  // "" when the file stays as it was
        bool changed;
        // Null means the log isn't checked for this case, not that it has to be empty.
        const char* log;
    };
    const std::string contacts = std::string(kHead) + "<contacts>\n\t<group id=\"a\" />\n</contacts>\n";
    const std::string bare = std::string(kHead) + "<root />\n";
    // Gives "root" followed by seventy ".d" components, 71 in all, which has to be refused as too
    // deep.
    const std::string deep = "root" + [] {
        std::string s;
        for (int i = 0; i < 70; ++i) s += ".d";
        return s;
    }();
    // For "contacts.group.2" the file holds only group 0, so an empty group 1 is appended, then
    // group 2, which gets name="v". A key such as "info::mode" moves its first part into the path:
    // "root" becomes "root.info" with attribute "mode". The twenty-digit index is too large even
    // for 64 bits, so it shows that an overflowing number is refused like 1001 and doesn't wrap to
    // a usable index.
    const pathCase cases[] = {
        {"index appends siblings", contacts, "contacts.group.2", "name", std::string(kHead) +
             "<contacts>\n\t<group id=\"a\" />\n\t<group />\n\t<group name=\"v\" />\n</contacts>\n", true, nullptr},
        {"index 0 is the element itself", contacts, "contacts.group.0", "name", std::string(kHead) +
             "<contacts>\n\t<group id=\"a\" name=\"v\" />\n</contacts>\n", true, nullptr},
        {"empty component is index 0", contacts, "contacts.group.", "id", std::string(kHead) +
             "<contacts>\n\t<group id=\"v\" />\n</contacts>\n", true, nullptr},
        {"prefix key extends the path", bare, "root", "info::mode", std::string(kHead) +
             "<root>\n\t<info mode=\"v\" />\n</root>\n", true, nullptr},
        {"names are created", bare, "root.a.b", "x", std::string(kHead) +
             "<root>\n\t<a>\n\t\t<b x=\"v\" />\n\t</a>\n</root>\n", true, nullptr},
        {"missing root is not created", bare, "other", "x", "", false, nullptr},
        {"no second top-level element", bare, "other.a", "x", "", false, nullptr},
        {"root attribute", bare, "root", "x", std::string(kHead) + "<root x=\"v\" />\n", true, nullptr},
        {"index 1000 is the limit", contacts, "contacts.group.1001", "name", "", false, "Invalid Element Index\n"},
        {"long index", contacts, "contacts.group.99999999999999999999", "name", "", false, "Invalid Element Index\n"},
        {"element name that is no XML name", bare, "root.a b", "x", "", false, "Invalid Element Path\n"},
        {"markup in a name", bare, "root.a><evil", "x", "", false, "Invalid Element Path\n"},
        {"attribute that is no XML name", bare, "root", "x=\"1\" y", "", false, nullptr},
        {"too deep", bare, deep, "x", "", false, "Invalid Element Path\n"},
    };
    for (const pathCase& c : cases) {
        SCOPED_TRACE(c.name);
        root.write(kTarget, c.before);
        itemGroup g({xmlItem(c.section, c.key, "v")});
        // Two neighbouring cases expect the same "Invalid Element Index" text; without clearing,
        // the first one's line would satisfy the second.
        sink.clear();
        EXPECT_EQ(modify("", "xml", g), c.changed);
        // There is one item per case, so its flag and the return value must agree.
        EXPECT_EQ(g.items[0].changed, c.changed);
        EXPECT_EQ(root.read(kTarget), c.after.empty() ? c.before : c.after);
        if (c.log) {
            EXPECT_TRUE(logged(c.log));
        }
    }
}

// Twenty edits in one call: only those attributes change, every other byte stays.
TEST_F(XmlParserTest, TwentyItemsInOneCallKeepTheRestOfTheFile) {
    // The lines carry attributes that no item names, and the text holds entities such as "&amp;"
    // and "&lt;". These show that loading and saving escapes untouched content back to the same
    // bytes.
    std::string before = kHead;
    before += "<settings>\n\t<account id=\"0\">\n";
    for (int i = 0; i < 10; ++i)
        before += "\t\t<line n=\"" + std::to_string(i) + "\" label=\"old" + std::to_string(i) +
                  "\" user=\"u" + std::to_string(i) + "\" keep=\"k&amp;" + std::to_string(i) + "\" />\n";
    before += "\t\t<note>text &lt;stays&gt;</note>\n\t</account>\n\t<other a=\"1\" />\n</settings>\n";
    root.write(kTarget, before);

    std::vector<zaproItem> list;
    std::string expected = before;
    for (int i = 0; i < 10; ++i) {
        std::string n = std::to_string(i);
        // The value contains an ampersand, a quote and a less-than sign, which have to reach the
        // file as "&amp;&quot;&lt;".
        list.push_back(xmlItem("settings.account.line." + n, "label", "new" + n + "&\"<"));
        list.push_back(xmlItem("settings.account.line." + n, "user", "v" + n));
        // Applies the same edit to the expected text by plain replacement, independently of the
        // parser. The closing quote in each pattern keeps the match to one line. ASSERT_NE leaves
        // only this lambda, so the test goes on after a failed search.
        auto swap = [&](const std::string& from, const std::string& to) {
            size_t at = expected.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            expected.replace(at, from.size(), to);
        };
        swap("label=\"old" + n + "\"", "label=\"new" + n + "&amp;&quot;&lt;\"");
        swap("user=\"u" + n + "\"", "user=\"v" + n + "\"");
    }
    itemGroup g(list);
    EXPECT_TRUE(modify("", "xml", g));
    for (const zaproItem& item : g.items) EXPECT_TRUE(item.changed) << item.section;
    EXPECT_EQ(root.read(kTarget), expected);
}

TEST_F(XmlParserTest, NullTakesTheFactoryValue) {
    // The factory copy is found by putting "/phone/factory" in place of "/config": this target is
    // looked up as /phone/factory/data/dial.xml.
    const std::string target = "/config/data/dial.xml";
    const std::string factory = std::string(kHead) + "<root>\n\t<info mode=\"factory\" />\n</root>\n";
    root.write(target, std::string(kHead) + "<root>\n\t<info mode=\"now\" />\n</root>\n");
    root.write("/phone/factory/data/dial.xml", factory);

    // "mode" exists in the factory copy and takes its value; "missing" doesn't, and is written as
    // an empty attribute.
    itemGroup g({xmlItem("root.info", "mode", "%NULL%", target),
                 xmlItem("root.info", "missing", "%NULL%", target)});
    EXPECT_TRUE(createBinParser("xml", "")->Modify(target, g.group));
    EXPECT_EQ(root.read(target), std::string(kHead) + "<root>\n\t<info mode=\"factory\" missing=\"\" />\n</root>\n");
    EXPECT_EQ(root.read("/phone/factory/data/dial.xml"), factory) << "the factory copy is only read";

    struct nullCase {
        const char* path;
        const char* log;
    };
    // The paths cover three failed lookups: a file under /config with no factory copy, a path
    // outside /config, and one that starts with /config but climbs out through "..".
    const nullCase failures[] = {
        {"/config/data/none.xml", "load xml file failed\n"},
        {"/etc/dial.xml", "config file /etc/dial.xml error\n"},
        {"/config/../../../../etc/passwd", "config file /config/../../../../etc/passwd error\n"},
    };
    for (const nullCase& c : failures) {
        SCOPED_TRACE(c.path);
        itemGroup n({xmlItem("root.info", "mode", "%NULL%", c.path)});
        sink.clear();
        // A failed lookup doesn't fail the edit: the call still returns true, and the literal
        // "%NULL%" ends up in the attribute.
        EXPECT_TRUE(createBinParser("xml", "")->Modify(target, n.group));
        EXPECT_TRUE(logged(c.log));
        EXPECT_NE(root.read(target).find("mode=\"%NULL%\""), std::string::npos);
    }
}

TEST_F(XmlParserTest, TargetMissingOrNotXml) {
    itemGroup g({xmlItem("root", "x", "1")});
    EXPECT_FALSE(modify("", "xml", g));
    EXPECT_TRUE(logged("/config/data/list.xml no exist\n"));
    // The closing tag doesn't match, so loading fails; the target must keep its bytes rather than
    // be replaced by a partial tree.
    root.write(kTarget, "<root><unclosed></root>");
    EXPECT_FALSE(modify("", "xml", g));
    EXPECT_TRUE(logged("Load xml file fail\n"));
    EXPECT_EQ(root.read(kTarget), "<root><unclosed></root>");
    EXPECT_FALSE(g.items[0].changed);
}

TEST_F(XmlParserTest, NonXmlParsersRefuseModify) {
    // A valid target is in place, so the refusal can only come from the kind of parser.
    root.write(kTarget, std::string(kHead) + "<root />\n");
    itemGroup g({xmlItem("root", "x", "1")});
    EXPECT_FALSE(modify("wallpaper", "", g));
    EXPECT_TRUE(logged("Modify BIN not supported\n"));
}

// ---------------------------------------------------------------- rule lists

struct rule {
    // Values are held by position: Prefix, Replace and LineID for a dial plan, DialNowRule and
    // LineID for dialnow, where c stays empty.
    std::string a, b, c;
    bool operator==(const rule& o) const { return a == o.a && b == o.b && c == o.c; }
};
// Lets gtest print readable rules when a vector comparison fails.
std::ostream& operator<<(std::ostream& os, const rule& r) { return os << "{" << r.a << "|" << r.b << "|" << r.c << "}"; }

// The Data rules of a list file, attribute values in file order (up to three).
std::vector<rule> rulesOf(const std::string& text, const char* rootName, std::vector<std::string>* names = nullptr) {
    pugi::xml_document doc;
    std::vector<rule> out;
    // Text that doesn't load gives an empty list, and so does another root name, because pugixml
    // returns a null node without children.
    if (!doc.load_string(text.c_str())) return out;
    for (pugi::xml_node data : doc.child(rootName).children("Data")) {
        std::vector<std::string> values;
        for (pugi::xml_attribute a : data.attributes()) {
            values.push_back(a.value());
            // Names are taken from the first rule only, since out stays empty until that rule is
            // pushed.
            if (names && out.empty()) names->push_back(a.name());
        }
        // Pads a shorter rule with empty strings, so the three reads below stay in range, and
        // drops values past the third.
        values.resize(3);
        out.push_back({values[0], values[1], values[2]});
    }
    return out;
}

// The key carries the rule's position and the section stays empty, as a rule list has no element
// path.
std::vector<zaproItem> numbered(const std::vector<std::pair<std::string, std::string>>& keyValues) {
    std::vector<zaproItem> list;
    for (const auto& kv : keyValues) list.push_back(xmlItem("", kv.first, kv.second));
    return list;
}

TEST_F(XmlParserTest, DialPlanRules) {
    const std::string one = std::string(kHead) +
                            "<dialrule>\n\t<Data Prefix=\"1\" Replace=\"2\" LineID=\"3\" />\n</dialrule>\n";
    struct planCase {
        const char* name;
        std::string before;  // "" for no file
        std::vector<std::pair<std::string, std::string>> items;
        std::vector<rule> after;  // empty: the file stays as it was
    };
    // A value is a leading number, then prefix, replace and line. "1,9,00,1" stores 9, 00 and 1;
    // with a leading 0 nothing is stored, while "2,9" is accepted and leaves the other fields
    // empty. The length cases turn on "1,9,00," being 7 characters: 93 more make 100, which is
    // ignored, and 92 make 99, which is taken.
    const planCase cases[] = {
        {"position 3 appends an empty rule between", one, {{"3", "1,9,00,1"}},
         {{"1", "2", "3"}, {"", "", ""}, {"9", "00", "1"}}},
        {"spaces removed", one, {{"1", "1, 9 ,00,1"}}, {{"9", "00", "1"}}},
        {"leading 0 writes nothing", one, {{"1", "0,9,,0"}}, {}},
        {"no number writes nothing", one, {{"1", "x,9,00,1"}}, {}},
        {"empty prefix empties the rest", one, {{"1", "1,,00,1"}}, {{"", "", ""}}},
        {"line takes the rest", one, {{"1", "1,9,00,1,2"}}, {{"9", "00", "1,2"}}},
        {"short value", one, {{"1", "2,9"}}, {{"9", "", ""}}},
        {"key 0 or no number is the first rule", one, {{"x", "1,7,8,9"}}, {{"7", "8", "9"}}},
        {"value of 100 characters is ignored", one, {{"1", "1,9,00," + std::string(93, '1')}}, {}},
        {"value of 99 characters is taken", one, {{"1", "1,9,00," + std::string(92, '1')}},
         {{"9", "00", std::string(92, '1')}}},
        {"position beyond 1000 is refused", one, {{"1001", "1,9,00,1"}}, {}},
        {"position too long to read is refused", one, {{"99999999999999", "1,9,00,1"}}, {}},
        {"negative position is the first rule", one, {{"-4", "1,7,8,9"}}, {{"7", "8", "9"}}},
        {"position is the leading number", one, {{"2nd", "1,7,8,9"}}, {{"1", "2", "3"}, {"7", "8", "9"}}},
        {"new file", "", {{"2", "1,9,00,1"}}, {{"", "", ""}, {"9", "00", "1"}}},
        {"a list of another kind is kept", std::string(kHead) + "<dialnow />\n", {{"1", "1,9,00,1"}}, {}},
    };
    for (const planCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's result, so that a case without a starting file really begins
        // with none.
        fsRemoveFile(kTarget);
        if (!c.before.empty()) root.write(kTarget, c.before);
        itemGroup g(numbered(c.items));
        // Nothing written is no success: the group's actions would run for nothing.
        EXPECT_EQ(modify("dialplan", "xml", g), !c.after.empty());
        if (c.after.empty()) {
            EXPECT_EQ(root.read(kTarget), c.before);
            EXPECT_EQ(root.exists(kTarget), !c.before.empty());
        } else {
            std::vector<std::string> names;
            EXPECT_EQ(rulesOf(root.read(kTarget), "dialrule", &names), c.after);
            EXPECT_EQ(names, (std::vector<std::string>{"Prefix", "Replace", "LineID"}));
        }
        // Unlike a generic edit, a rule edit leaves the item's flag false even when the rule was
        // written; only the return value reports success.
        EXPECT_FALSE(g.items[0].changed);
    }
}

TEST_F(XmlParserTest, DialPlanWritesAtMostHundredRules) {
    std::vector<std::pair<std::string, std::string>> list;
    // Each prefix equals its position, so the last stored rule shows which items were kept.
    for (int i = 1; i <= 150; ++i) list.push_back({std::to_string(i), "1," + std::to_string(i) + ",0,1"});
    itemGroup g(numbered(list));
    EXPECT_TRUE(modify("dialplan", "xml", g));
    std::vector<rule> rules = rulesOf(root.read(kTarget), "dialrule");
    // Must be fatal: with fewer rules, the index 99 below would read past the end.
    ASSERT_EQ(rules.size(), 100u);
    EXPECT_EQ(rules[99].a, "100");
}

TEST_F(XmlParserTest, UnreadableListIsStartedAnew) {
    for (const char* type : {"dialplan", "dialnow"}) {
        SCOPED_TRACE(type);
        bool plan = std::string(type) == "dialplan";
        root.write(kTarget, "not xml at all <<<");
        itemGroup g(numbered({{"1", plan ? "1,5,6,7" : "5xx,1"}}));
        // The notice goes to standard output, not to the log sink, and only the dial plan prints
        // it.
        testing::internal::CaptureStdout();
        EXPECT_TRUE(modify(type, "xml", g));
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("load xml file failed , create a new one") != std::string::npos, plan);
        const char* rootName = plan ? "dialrule" : "dialnow";
        EXPECT_EQ(rulesOf(root.read(kTarget), rootName),
                  (std::vector<rule>{plan ? rule{"5", "6", "7"} : rule{"5xx", "1", ""}}));
    }
}

// A save that fails, or a file of another root, is a failed edit that leaves the file.
TEST_F(XmlParserTest, RuleListsFailWithoutWriting) {
    // A plain file can't hold list.xml beneath it, so saving to that path has to fail.
    root.write("/config/data/blocker", "a file where a directory would be");
    const std::string foreign = std::string(kHead) + "<contacts>\n\t<Data />\n</contacts>\n";
    root.write(kTarget, foreign);
    for (const char* type : {"dialplan", "dialnow"}) {
        SCOPED_TRACE(type);
        itemGroup g(numbered({{"1", std::string(type) == "dialplan" ? "1,5,6,7" : "5xx,1"}}));
        EXPECT_FALSE(modify(type, "xml", g, "/config/data/blocker/list.xml"));
        EXPECT_FALSE(modify(type, "xml", g));
        EXPECT_EQ(root.read(kTarget), foreign);
    }
}

TEST_F(XmlParserTest, DialNowRules) {
    const std::string one = std::string(kHead) + "<dialnow>\n\t<Data DialNowRule=\"1xx\" LineID=\"1\" />\n</dialnow>\n";
    struct nowCase {
        const char* name;
        std::vector<std::pair<std::string, std::string>> items;
        std::vector<rule> after;
    };
    // The value splits at its first comma after spaces are removed: "1,2,3" gives rule 1 and line
    // "2,3". There is no leading number to switch a rule off, so even an empty value writes a
    // rule, with both attributes present but empty.
    const nowCase cases[] = {
        {"replace the first", {{"1", " 9 xx , 2 "}}, {{"9xx", "2", ""}}},
        {"append at 3", {{"3", "8xx,1"}}, {{"1xx", "1", ""}, {"", "", ""}, {"8xx", "1", ""}}},
        {"empty fields are written", {{"1", ""}}, {{"", "", ""}}},
        {"empty rule empties the line", {{"1", ",3"}}, {{"", "", ""}}},
        {"line takes the rest", {{"1", "1,2,3"}}, {{"1", "2,3", ""}}},
    };
    for (const nowCase& c : cases) {
        SCOPED_TRACE(c.name);
        root.write(kTarget, one);
        itemGroup g(numbered(c.items));
        EXPECT_TRUE(modify("dialnow", "xml", g));
        std::vector<std::string> names;
        EXPECT_EQ(rulesOf(root.read(kTarget), "dialnow", &names), c.after);
        EXPECT_EQ(names, (std::vector<std::string>{"DialNowRule", "LineID"}));
    }
    // No limit on the number of rules.
    std::vector<std::pair<std::string, std::string>> list;
    // Starts from the single rule the last case left. Position 1 replaces it and the others
    // append, giving 150 and not 151.
    for (int i = 1; i <= 150; ++i) list.push_back({std::to_string(i), std::to_string(i) + ",1"});
    itemGroup g(numbered(list));
    EXPECT_TRUE(modify("dialnow", "xml", g));
    EXPECT_EQ(rulesOf(root.read(kTarget), "dialnow").size(), 150u);
}

// ---------------------------------------------------------------- contact list

// The GUI: a loop on the bus that remembers what it was sent.
class guiLoop : public chThreadLocal {
public:
    guiLoop() : chThreadLocal("app_hxPhone") {}
    // Runs on the loop's own thread while the test reads the results from another, hence the
    // atomic members. Other messages return 0 and aren't counted.
    int OnMessage(msgObject& msg) override {
        if (msg.message != MSG_CONTACTS_INSTALLED) return 0;
        m_nW = static_cast<long>(msg.wParam);
        m_nL = msg.lParam;
        m_nExtra = msg.GetExtraSize();
        m_nCount++;
        return 1;
    }
    std::atomic<int> m_nCount{0};
    std::atomic<long> m_nW{0}, m_nL{0};
    // Starts at -1 so that the expected size of 0 can't be mistaken for a message that never came.
    std::atomic<int> m_nExtra{-1};
};

TEST_F(XmlParserTest, ContactListTellsTheGui) {
    const std::string list = std::string(kHead) + "<contacts />\n";
    root.write("/tmp/contacts.xml", list);
    {
        // The scope ends the loop's life before the second half, which needs the bus without a
        // GUI.
        guiLoop gui;
        ASSERT_TRUE(uCSystemShareHelpergetGlobalObject().LaunchLocalThread(gui));
        EXPECT_TRUE(createBinParser("xml", "contact_list")->UpgradeFile("/tmp/contacts.xml", "/config/data/contacts.xml"));
        // Stopping the loop comes before the checks, so the counters no longer change while they
        // are read.
        uCSystemShareHelpergetGlobalObject().ShutdownLocalThread(gui);
        EXPECT_EQ(gui.m_nCount.load(), 1);
        EXPECT_EQ(gui.m_nW.load(), 38);
        EXPECT_EQ(gui.m_nL.load(), 4);
        EXPECT_EQ(gui.m_nExtra.load(), 0);
        EXPECT_FALSE(logged("UpgradePost Exception\n"));
    }
    // Without a GUI the list is installed all the same.
    fsRemoveFile("/config/data/contacts.xml");
    // The installed copy was removed first, so finding it again proves that this call wrote it,
    // even though the notification failed and was logged.
    EXPECT_TRUE(createBinParser("xml", "contact_list")->UpgradeFile("/tmp/contacts.xml", "/config/data/contacts.xml"));
    EXPECT_TRUE(logged("UpgradePost Exception\n"));
    EXPECT_EQ(root.read("/config/data/contacts.xml"), list);
}

}  // namespace
