/*
 * Checks the in-memory line model of an ini file, which edits a text and leaves the lines it does
 * not touch as they were. Each test parses a text, edits it through set, erase or apply and
 * compares the whole resulting text, so the place of a new line counts as much as its value.
 * Lookups have to agree with that text at any moment. The disk is not involved.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/settingsIni.h"

namespace {

// The edit is a function, so one row can make several edits in order; the name is printed when the
// row fails.
struct editCase {
    const char* name;
    std::string before;
    std::function<void(iniLines&)> edit;
    std::string after;
};

TEST(IniLines, EditsLandWhereAPersonWouldPutThem) {
    // A new key goes right after the last key of its section, so blank lines and comments that
    // follow stay below it. A new section gets a blank line in front, and in the third row b still
    // grows above that line. Erasing y moves the place for the next key back to just below x,
    // above the note.
    const std::vector<editCase> cases = {
        {"new key after the section's last key", "[a]\nx=1\n\n[b]\ny=2\n",
         [](iniLines& l) { l.set("a", "z", "3"); }, "[a]\nx=1\nz=3\n\n[b]\ny=2\n"},
        {"new key of the last section", "[a]\nx=1\n\n[b]\ny=2\n", [](iniLines& l) { l.set("b", "z", "3"); },
         "[a]\nx=1\n\n[b]\ny=2\nz=3\n"},
        {"new section, then a key for the one before it", "[b]\ny=2\n",
         [](iniLines& l) {
             l.set("c", "k", "v");
             l.set("b", "w", "1");
             l.set("c", "m", "n");
         },
         "[b]\ny=2\nw=1\n\n[c]\nk=v\nm=n\n"},
        {"keys before any header go to the top", "; top\n[a]\nx=1\n", [](iniLines& l) { l.set("", "g", "1"); },
         "g=1\n; top\n[a]\nx=1\n"},
        {"erased last key: the next goes after the one before", "[a]\nx=1\n; note\ny=2\n[b]\n",
         [](iniLines& l) {
             l.erase("a", "y");
             l.set("a", "z", "3");
         },
         "[a]\nx=1\nz=3\n; note\n[b]\n"},
        {"erased only key: the next goes after the header", "[a]\nx=1\n[b]\n",
         [](iniLines& l) {
             l.erase("a", "x");
             l.set("a", "z", "3");
         },
         "[a]\nz=3\n[b]\n"},
        {"duplicates collapse into the first", "[a]\nx=1\ny=0\nx=2\n", [](iniLines& l) { l.set("a", "x", "3"); },
         "[a]\nx=3\ny=0\n"},
        {"a repeated section grows in its first block", "[a]\nx=1\n[b]\n[a]\ny=2\n",
         [](iniLines& l) { l.set("a", "z", "1"); }, "[a]\nx=1\nz=1\n[b]\n[a]\ny=2\n"},
        {"value rewritten in place, spacing and CR kept", "[a]\r\nx = 1\r\n; keep\r\n",
         [](iniLines& l) { l.set("a", "x", "2"); }, "[a]\r\nx = 2\r\n; keep\r\n"},
        {"odd lines stay", "junk line\n[a]\n=novalue\nx=1\n", [](iniLines& l) { l.set("a", "x", "5"); },
         "junk line\n[a]\n=novalue\nx=5\n"},
    };
    for (const editCase& c : cases) {
        iniLines lines;
        lines.parse(c.before);
        c.edit(lines);
        EXPECT_EQ(lines.text(), c.after) << c.name;
    }
}

TEST(IniLines, FindSeesTheFirstOccurrenceAndCopiesAreIndependent) {
    iniLines lines;
    lines.parse("[a]\nx=1\nx=2\n[b]\nx=3\n");
    ASSERT_NE(lines.find("a", "x"), nullptr);
    EXPECT_EQ(*lines.find("a", "x"), "1");
    EXPECT_EQ(*lines.find("b", "x"), "3");
    EXPECT_EQ(lines.find("c", "x"), nullptr);

    iniLines copy = lines;
    copy.set("a", "x", "9");
    copy.set("a", "new", "1");
    // Edits to the copy, a changed value as well as an added key, must not show in the original.
    // Storage shared between the two would fail here.
    EXPECT_EQ(*lines.find("a", "x"), "1");
    EXPECT_EQ(lines.find("a", "new"), nullptr);
    EXPECT_EQ(*copy.find("a", "x"), "9");
    EXPECT_EQ(copy.text(), "[a]\nx=9\nnew=1\n[b]\nx=3\n");
    // set tells whether anything changed and erase whether there was something to remove, so
    // repeating either one gives false.
    EXPECT_FALSE(copy.set("a", "x", "9"));
    EXPECT_TRUE(copy.erase("a", "new"));
    EXPECT_FALSE(copy.erase("a", "new"));
}

// The file cannot hold blanks around a value; what the object reports must be what a
// read of its own text gives (found by fuzzing: "k= x " read back as "x").
TEST(IniLines, ValuesReadBackFromTheTextAsTheObjectReportsThem) {
    iniLines lines;
    lines.parse("[a]\nold = 1 \r\n");
    lines.set("a", "old", " \t2 ");
    lines.set("a", "new", " x ");
    lines.set("b", "k", "  ");
    iniLines again;
    again.parse(lines.text());
    for (auto key : {std::make_pair("a", "old"), std::make_pair("a", "new"), std::make_pair("b", "k")}) {
        ASSERT_NE(lines.find(key.first, key.second), nullptr) << key.second;
        ASSERT_NE(again.find(key.first, key.second), nullptr) << key.second;
        EXPECT_EQ(*lines.find(key.first, key.second), *again.find(key.first, key.second)) << key.second;
    }
    EXPECT_EQ(*lines.find("a", "old"), "2");
    // old keeps its spaced equals sign and its CR, new gets the plain form, and the value made of
    // blanks becomes empty while its key stays.
    EXPECT_EQ(lines.text(), "[a]\nold = 2\r\nnew=x\n\n[b]\nk=\n");
}

}  // namespace

namespace {

// Erased lines are dropped from storage in bulk; lookups, the text and the place of the
// next new key must not notice. A batch of edits must land as the same edits one by one.
TEST(IniLines, LongRunsOfEditsKeepLookupsTextAndPlacement) {
    iniLines lines;
    lines.parse("; head\n[a]\nx=1\n; tail of a\n[b]\ny=2\n");
    std::vector<iniEdit> batch;
    for (int i = 0; i < 300; ++i) batch.push_back({"a", "k" + std::to_string(i), std::to_string(i)});
    lines.apply(batch);
    for (int i = 0; i < 300; ++i) {
        // One key survives in the middle of a long run of erased lines, so lookups and the place
        // for new keys have to hold while lines around it go away.
        if (i == 150) continue;
        EXPECT_TRUE(lines.erase("a", "k" + std::to_string(i))) << i;
    }
    EXPECT_FALSE(lines.erase("a", "k0"));
    EXPECT_EQ(lines.find("a", "k0"), nullptr);
    ASSERT_NE(lines.find("a", "k150"), nullptr);
    EXPECT_EQ(*lines.find("a", "k150"), "150");
    // k150 is the last key of the section by now, so z goes right below it and above the comment.
    lines.set("a", "z", "9");
    // An edit without a value erases its key. With y gone [b] has only its header, so w goes
    // straight below that. Erasing q from a section that does not exist does nothing, and the edit
    // after it creates both section and key.
    lines.apply({{"b", "y", std::nullopt},
                 {"b", "w", std::string("3")},
                 {"c", "q", std::nullopt},
                 {"c", "q", std::string("4")}});
    EXPECT_EQ(lines.text(), "; head\n[a]\nx=1\nk150=150\nz=9\n; tail of a\n[b]\nw=3\n\n[c]\nq=4\n");
    ASSERT_NE(lines.find("a", "x"), nullptr);
    EXPECT_EQ(*lines.find("a", "x"), "1");
    EXPECT_EQ(lines.find("b", "y"), nullptr);
    std::vector<iniEntry> a = lines.sectionEntries("a");
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[1].key, "k150");
    EXPECT_EQ(a[2].value, "9");
}

}  // namespace
