/*
 * Tests the translation between dotted keys and places in files, in both directions. The fixture
 * writes an XML map below a test root, loads it into the shared translator and releases that
 * instance after each test, so a test has to load a map before it looks anything up. Forward
 * lookups turn a key into an item with path, section, ini key and actions; reverse lookups lead
 * from path, section and ini key back to the dotted key. The last tests load the map from
 * resources and check that both directions agree and that the example files use mapped keys.
 */
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <fstream>
#include <sstream>

#include "testRoot.h"
#include "zaproTranslator.h"

namespace {

// acct: indexed object (0-5) with a masked item, a later unmasked item that the masked
// one shadows, and an indexed nested object. A second "acct" comes later in the file.
const char* const kMap = R"(<?xml version="1.0"?>
<zaproTranslator>
 <cfg>
  <object name="acct" indexMask="%%" range="0-5" path="/config/acct%%.cfg" section="sec" action="a(%%);">
   <item name="label" key="Label" action="b();"/>
   <item name="own" section="own%%" key="Own"/>
   <item name="line" indexMask="##" range="1-3" key="Line##"/>
   <item name="line.9" key="Shadowed"/>
   <object name="srv" indexMask="$$" range="1-2" section="Srv$$" action="c($$);" reboot="1">
    <item name="addr" key="Addr" action="d();" encrypt="1"/>
   </object>
  </object>
  <object name="plain" path="/plovant/config/p.ini" section="S">
   <item name="x" key="X"/>
  </object>
  <object name="norange" indexMask="%%" path="/config/n%%.cfg" section="N">
   <item name="v" key="V"/>
  </object>
  <object name="acct" path="/config/dup.ini" section="D">
   <item name="other" key="O"/>
  </object>
 </cfg>
 <bin>
  <comment-like note="not an object: reading starts at the first object"/>
  <object name="tone" path="/phone/ringtone/">
   <item name="file" usage="cover.ringtone"/>
  </object>
 </bin>
</zaproTranslator>)";

class TranslatorTest : public ::testing::Test {
protected:
    void SetUp() override { tr = zaproTranslator::getInstance(); }
    // Runs before the fixture's members are destroyed, so the test root still exists while the
    // instance is released.
    void TearDown() override { zaproTranslator::releaseInstance(); }

    // Returns the loader's own result, so the same helper serves maps that must load and maps that
    // must be refused.
    bool load(const std::string& text, const char* path = "/config/zaproTranslator.xml") {
        root.write(path, text);
        return tr->loadTransData(path);
    }

    testRoot root;
    zaproTranslator* tr = nullptr;
};

// The defaults let a row for a key that must not be found end after "found"; the loop leaves its
// other columns unread.
struct forwardCase {
    const char* key;
    bool found;
    const char* kind = "";
    const char* path = "";
    const char* section = "";
    const char* itemKey = "";
    const char* action = "";
    bool reboot = false;
};

TEST_F(TranslatorTest, ForwardLookup) {
    ASSERT_TRUE(load(kMap));
    // Key numbers count from 1 and are shifted by the start of the range: with "0-5", acct.1 gives
    // file number 0, acct.6 gives 5, and 0 or 7 find nothing. An item's own section replaces the
    // object's, and the object's number fills its mask too ("own0"). Actions are joined from the
    // outside in, as in "a(1);c(2);d();".
    const forwardCase cases[] = {
        {"acct.1.label", true, "cfg", "/config/acct0.cfg", "sec", "Label", "a(0);b();", false},
        {"acct.6.label", true, "cfg", "/config/acct5.cfg", "sec", "Label", "a(5);b();", false},
        {"acct.1.own", true, "cfg", "/config/acct0.cfg", "own0", "Own", "a(0);", false},
        {"acct.7.label", false},
        {"acct.0.label", false},
        {"acct.x.label", false},
        {"acct", false},
        {"acct.1.line.2", true, "cfg", "/config/acct0.cfg", "sec", "Line2", "a(0);", false},
        // an invalid item index ends the search although "line.9" would match later
        {"acct.1.line.9", false},
        // a masked item needs its index component
        {"acct.1.line", false},
        {"acct.2.srv.2.addr", true, "cfg", "/config/acct1.cfg", "Srv2", "Addr", "a(1);c(2);d();", true},
        {"acct.2.srv.3.addr", false},
        // the second object of the same name is tried when the first does not match
        {"acct.other", true, "cfg", "/config/dup.ini", "D", "O", "", false},
        // without a range the key number is the ini number
        {"norange.3.v", true, "cfg", "/config/n3.cfg", "N", "V", "", false},
        {"plain.x", true, "cfg", "/plovant/config/p.ini", "S", "X", "", false},
        {"plain.y", false},
        // keys that spell an item's names out: found only as the search would find them
        {"acct.label", true, "cfg", "/config/acct%%.cfg", "sec", "Label", "a(%%);b();", false},
        {"acct.line.9", false},
        {"acct.srv.addr", false},
        {"tone.file", true, "bin", "/phone/ringtone/", "", "", "", false},
    };
    for (const forwardCase& c : cases) {
        zaproItem item;
        // A lookup has to clear what an earlier use left in the item; the check for an empty value
        // below depends on this.
        item.value = "stale";
        ASSERT_EQ(tr->lookupItem(c.key, item), c.found) << c.key;
        // The search without the item agrees on every key.
        std::string kind = "stale";
        ASSERT_EQ(tr->lookupKind(c.key, kind), c.found) << c.key;
        if (!c.found) continue;
        EXPECT_EQ(kind, c.kind) << c.key;
        EXPECT_EQ(item.kind, c.kind) << c.key;
        EXPECT_EQ(item.path, c.path) << c.key;
        EXPECT_EQ(item.section, c.section) << c.key;
        EXPECT_EQ(item.key, c.itemKey) << c.key;
        EXPECT_EQ(item.action, c.action) << c.key;
        EXPECT_EQ(item.reboot, c.reboot) << c.key;
        EXPECT_TRUE(item.value.empty()) << c.key;
        EXPECT_FALSE(item.changed) << c.key;
    }
    // The table has no column for encrypt or name, so they are checked here. The name is the
    // innermost item's own, not the whole dotted key.
    zaproItem item;
    ASSERT_TRUE(tr->lookupItem("acct.2.srv.1.addr", item));
    EXPECT_TRUE(item.encrypt);
    EXPECT_EQ(item.name, "addr");
}

// Joins the fields into one text, so that a single comparison covers them and a failure prints
// both items in full.
std::string describe(const zaproItem& i) {
    return i.name + "|" + i.kind + "|" + i.usage + "|" + i.path + "|" + i.section + "|" + i.key + "|" + i.action + "|" +
           i.indexMask + "|" + i.range + "|" + i.value + "|" + std::to_string(i.encrypt) + std::to_string(i.reboot);
}

// The item built from where the judging search found it is the one a search builds; a
// match of a map since replaced, or of nesting too deep to keep, falls back to a search.
TEST_F(TranslatorTest, ItemBuiltFromItsMatchIsTheSearchedOne) {
    // Nests one object more than a match can keep, each with its own number, so that a wrong level
    // shows up in the path, section and action.
    std::string deep = "<zaproTranslator><cfg>";
    for (int i = 0; i < zaproMatch::kLevels + 1; ++i)
        deep += "<object name=\"d" + std::to_string(i) + "\" indexMask=\"@\" range=\"1-9\" path=\"/config/d@.ini\" "
                "section=\"s@\" action=\"a" + std::to_string(i) + "(@);\">";
    deep += "<item name=\"k\" key=\"K\"/>";
    for (int i = 0; i < zaproMatch::kLevels + 1; ++i) deep += "</object>";
    deep += "</cfg></zaproTranslator>";
    // Names the five levels d0 to d4, which fits the map built above when kLevels is 4. With
    // another kLevels the key is not found and the assertion after the loop fails, so the two must
    // change together.
    const std::string deepKey = "d0.1.d1.2.d2.3.d3.4.d4.5.k";
    for (const std::string& map : {std::string(kMap), deep}) {
        ASSERT_TRUE(load(map));
        for (const char* key : {"acct.1.label", "acct.6.own", "acct.1.line.2", "acct.2.srv.2.addr", "acct.other",
                                "norange.3.v", "plain.x", "tone.file", deepKey.c_str()}) {
            zaproItem searched, built;
            std::string kind;
            zaproMatch match;
            // Both maps are tried with the same list of keys; a key that the current map lacks is
            // passed over here.
            if (!tr->lookupKind(key, kind, &match)) continue;
            ASSERT_TRUE(tr->lookupItem(key, searched)) << key;
            ASSERT_TRUE(tr->buildItem(key, &match, built)) << key;
            EXPECT_EQ(describe(built), describe(searched)) << key;
        }
    }
    // The deep map was loaded last in the loop, so it is still the current one.
    zaproMatch match;
    std::string kind;
    ASSERT_TRUE(tr->lookupKind(deepKey, kind, &match));
    // A depth above kLevels is how a match shows that it could not keep every level.
    EXPECT_GT(match.depth, zaproMatch::kLevels);
    ASSERT_TRUE(load(kMap));
    zaproItem item;
    EXPECT_FALSE(tr->buildItem(deepKey, &match, item));  // the old map's pointers are not used
    // Here the key exists in both maps but leads to different places. The match is taken from the
    // first map, so getting q.ini and X2 proves that the item was searched again in the new one.
    ASSERT_TRUE(tr->lookupKind("plain.x", kind, &match));
    ASSERT_TRUE(load("<zaproTranslator><cfg><object name=\"plain\" path=\"/config/q.ini\" section=\"Q\">"
                     "<item name=\"x\" key=\"X2\"/></object></cfg></zaproTranslator>"));
    ASSERT_TRUE(tr->buildItem("plain.x", &match, item));
    EXPECT_EQ(item.path + "|" + item.key, "/config/q.ini|X2");
}

// A name whose objects hold many items is searched item by item rather than indexed at
// load: its keys are found all the same.
TEST_F(TranslatorTest, LargeObjectsAreFoundToo) {
    std::string map = "<zaproTranslator><cfg><object name=\"big\" path=\"/config/b.ini\" section=\"s\">";
    // The items run from i0 to i1499: the last one must be found, and i1500, one past the end,
    // must not.
    for (int i = 0; i < 1500; ++i) map += "<item name=\"i" + std::to_string(i) + "\" key=\"k" + std::to_string(i) + "\"/>";
    ASSERT_TRUE(load(map + "</object></cfg></zaproTranslator>"));
    zaproItem item;
    ASSERT_TRUE(tr->lookupItem("big.i1499", item));
    EXPECT_EQ(item.path + "|" + item.section + "|" + item.key, "/config/b.ini|s|k1499");
    std::string kind;
    zaproMatch match;
    ASSERT_TRUE(tr->lookupKind("big.i7", kind, &match));
    ASSERT_TRUE(tr->buildItem("big.i7", &match, item));
    EXPECT_EQ(kind + "|" + item.key, "cfg|k7");
    EXPECT_FALSE(tr->lookupItem("big.i1500", item));
}

TEST_F(TranslatorTest, ForwardLookupCutsKeysAt127Characters) {
    // "o." and 125 letters make exactly 127 characters, the longest key that is compared in full.
    // The third key below has 128: the cut leaves "o.", 124 times "n" and one "z", which differs
    // from the name in its last character.
    const std::string name(125, 'n');
    ASSERT_TRUE(load("<zaproTranslator><cfg><object name=\"o\" path=\"/config/o.ini\" section=\"s\">"
                     "<item name=\"" + name + "\" key=\"k\"/></object></cfg></zaproTranslator>"));
    zaproItem item;
    EXPECT_TRUE(tr->lookupItem("o." + name, item));
    EXPECT_TRUE(tr->lookupItem("o." + name + "zzzzzzzzzz", item));  // the tail is cut off
    EXPECT_FALSE(tr->lookupItem("o." + name.substr(1) + "zz", item));
}

// An empty "expected" means that no key is found.
struct reverseCase {
    const char* path;
    const char* section;
    const char* key;
    const char* expected;
};

TEST_F(TranslatorTest, ReverseLookup) {
    ASSERT_TRUE(load(kMap));
    // The numbering runs backwards here: file number 5 in the range "0-5" gives 5 - 0 + 1 = 6, and
    // number 6 is outside. With section and ini key both empty the path alone decides, and the
    // object's first item is returned.
    const reverseCase cases[] = {
        {"/config/acct0.cfg", "sec", "Label", "acct.1.label"},
        {"/config/acct5.cfg", "sec", "Label", "acct.6.label"},
        {"/config/acct6.cfg", "sec", "Label", ""},
        {"/config/acct0.cfg", "sec", "Line3", "acct.1.line.3"},
        {"/config/acct0.cfg", "sec", "Line4", ""},
        {"/config/acct1.cfg", "Srv2", "Addr", "acct.2.srv.2.addr"},
        {"/config/acct0.cfg", "", "", "acct.1.label"},
        {"/config/acct0.cfg", "sec", "Nope", ""},
        {"/config/dup.ini", "D", "O", "acct.other"},
        {"/config/n3.cfg", "N", "V", "norange.3.v"},
        // written without the "/plovant" or "/phone" prefix of the pattern
        {"/config/p.ini", "S", "X", "plain.x"},
        {"/plovant/config/p.ini", "S", "X", "plain.x"},
        // a directory pattern matches any file directly in it
        {"/ringtone/Ring1.wav", "", "", "tone.file"},
        {"/phone/ringtone/Other.wav", "", "", "tone.file"},
        {"/phone/ringtone/sub/Ring1.wav", "", "", ""},
        {"", "S", "X", ""},
    };
    for (const reverseCase& c : cases)
        EXPECT_EQ(tr->lookupKey(c.path, c.section, c.key), c.expected) << c.path << " " << c.section << " " << c.key;
}

TEST_F(TranslatorTest, ResourceItemsWithAKeyAreFoundWhereverTheFileIs) {
    // The "rom" object comes first in the map and matches by section and ini key, whatever the
    // path. That is why it wins even for /tmp/c.ini, the exact path of the second object.
    ASSERT_TRUE(load("<zaproTranslator><rom><object name=\"fw\" path=\"/tmp/firmware.rom\" section=\"f\">"
                     "<item name=\"url\" key=\"url\"/></object></rom>"
                     "<cfg><object name=\"c\" path=\"/tmp/c.ini\" section=\"f\">"
                     "<item name=\"url\" key=\"url\"/></object></cfg></zaproTranslator>"));
    EXPECT_EQ(tr->lookupKey("/anywhere/else", "f", "url"), "fw.url");
    EXPECT_EQ(tr->lookupKey("/tmp/c.ini", "f", "url"), "fw.url");  // the first match wins
    EXPECT_EQ(tr->lookupKey("/anywhere/else", "f", "other"), "");
}

TEST_F(TranslatorTest, LoadingReplacesOrKeepsTheMap) {
    ASSERT_TRUE(load(kMap));
    const char* second = "<zaproTranslator><cfg><object name=\"new\" path=\"/config/n.ini\" section=\"s\">"
                         "<item name=\"k\" key=\"K\"/></object></cfg></zaproTranslator>";
    ASSERT_TRUE(load(second, "/config/second.xml"));
    zaproItem item;
    // The second map replaces the first as a whole; nothing is merged.
    EXPECT_FALSE(tr->lookupItem("plain.x", item));
    EXPECT_TRUE(tr->lookupItem("new.k", item));

    // The loader reports its errors on standard output, so it is captured around the four failing
    // loads and taken back before the checks.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(load("<otherRoot/>", "/config/noroot.xml"));
    EXPECT_FALSE(load("<zaproTranslator><cfg>", "/config/broken.xml"));
    EXPECT_FALSE(tr->loadTransData("/config/missing.xml"));
    EXPECT_FALSE(tr->loadTransData(nullptr));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("no root elem [zaproTranslator]! \n"), std::string::npos) << out;
    EXPECT_NE(out.find("failed to load file [/config/broken.xml]! \n"), std::string::npos) << out;
    EXPECT_NE(out.find("failed to load file [/config/missing.xml]! \n"), std::string::npos) << out;
    // None of the four failures has touched the map loaded before them.
    EXPECT_TRUE(tr->lookupItem("new.k", item));

    // A root element without content is a valid map, not a failure: the load succeeds and leaves
    // nothing to find.
    ASSERT_TRUE(load("<zaproTranslator/>", "/config/empty.xml"));
    EXPECT_FALSE(tr->lookupItem("new.k", item));
    EXPECT_EQ(tr->lookupKey("/config/n.ini", "s", "K"), "");
}

// Every key the shipped map can produce, with the first and the last number of each range.
void collectKeys(const pugi::xml_node& obj, const std::string& prefix, std::vector<std::string>& keys);

// Gives the number parts to put after a name in a key: an empty text without a mask, ".1" for a
// mask without a readable range, otherwise the first and last number. "0-5" gives ".1" and ".6",
// as keys count from 1 whatever the range starts with.
std::vector<std::string> numbers(const pugi::xml_node& node) {
    if (std::string(node.attribute("indexMask").value()).empty()) return {""};
    int lo = 0, hi = 0;
    if (std::sscanf(node.attribute("range").value(), "%d-%d", &lo, &hi) != 2) return {".1"};
    return {".1", "." + std::to_string(hi - lo + 1)};
}

// Walks an object and its nested objects. The head ends in a dot and carries the numbers chosen so
// far, so each nested object is visited once for every number of its parent.
void collectKeys(const pugi::xml_node& obj, const std::string& prefix, std::vector<std::string>& keys) {
    for (const std::string& n : numbers(obj)) {
        const std::string head = prefix + obj.attribute("name").value() + n + ".";
        for (pugi::xml_node item : obj.children("item"))
            for (const std::string& m : numbers(item)) keys.push_back(head + item.attribute("name").value() + m);
        for (pugi::xml_node nested : obj.children("object")) collectKeys(nested, head, keys);
    }
}

TEST_F(TranslatorTest, ShippedMapLookupsAreInverse) {
    std::ifstream in(sourcePath("resources/zaproTranslator.xml"));
    std::stringstream text;
    text << in.rdbuf();
    ASSERT_TRUE(load(text.str()));

    // The keys are collected by a separate parse of the same text, so that the translator's own
    // reading is not what decides which keys get tested.
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(text.str().c_str()));
    std::vector<std::string> keys;
    for (pugi::xml_node group : doc.child("zaproTranslator").children())
        for (pugi::xml_node obj : group.children("object")) collectKeys(obj, "", keys);
    // An empty or short list would let the loop below pass without testing much.
    ASSERT_GT(keys.size(), 50u);

    for (const std::string& key : keys) {
        zaproItem item;
        ASSERT_TRUE(tr->lookupItem(key, item)) << key;
        EXPECT_FALSE(item.path.empty()) << key;
        // Two keys that share path, section and ini key cannot both pass, because a reverse lookup
        // returns a single key. A new map entry therefore needs a target of its own.
        EXPECT_EQ(tr->lookupKey(item.path, item.section, item.key), key)
            << key << " -> " << item.path << " [" << item.section << "] " << item.key;
    }
}

TEST_F(TranslatorTest, ExampleM7FilesUseOnlyMappedKeys) {
    std::ifstream in(sourcePath("resources/zaproTranslator.xml"));
    std::stringstream text;
    text << in.rdbuf();
    ASSERT_TRUE(load(text.str()));
    for (const char* file : {"examples/common.cfg", "examples/0a1b2c3d4e5f.cfg", "examples/resources.cfg"}) {
        std::ifstream cfg(sourcePath(file));
        ASSERT_TRUE(cfg.good()) << file;
        std::string line;
        int keys = 0;
        while (std::getline(cfg, line)) {
            size_t eq = line.find('=');
            // Blank lines, "#" comments and lines without "=" hold no key.
            if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
            std::string key = line.substr(0, eq);
            // Removes blanks between the key and "=". If the key is all blanks, the search gives
            // npos, and npos + 1 wraps to 0, so everything is erased.
            key.erase(key.find_last_not_of(" \t") + 1);
            zaproItem item;
            EXPECT_TRUE(tr->lookupItem(key, item)) << file << ": " << key;
            ++keys;
        }
        // Guards against a file in which hardly any line is recognised as a setting.
        EXPECT_GT(keys, 10) << file;
    }
}

}  // namespace
