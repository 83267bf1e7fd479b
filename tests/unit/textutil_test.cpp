/*
 * Checks the text helpers at their edges, on literals and with no shared state: trimming,
 * replacing in place, testing prefixes and splitting lines into key and value pairs.
 */
#include "platform/textUtil.h"

#include <gtest/gtest.h>

TEST(TextUtil, TrimWholeOrRange) {
    EXPECT_EQ(textTrim("  a b \t\r\n\v\f"), "a b");
    EXPECT_EQ(textTrim(" \n "), "");
    EXPECT_EQ(textTrim("x"), "x");
    EXPECT_EQ(textTrim("k = v ", 3), "v");
    EXPECT_EQ(textTrim(" key = v", 0, 5), "key");
    EXPECT_EQ(textTrim("ab", 1, 99), "b");  // an end past the text is the end
}

TEST(TextUtil, ReplaceAllDoesNotSearchWhatItPutIn) {
    std::string text = "$MAC-$MAC";
    textReplaceAll(text, "$MAC", "$MAC$MAC");
    EXPECT_EQ(text, "$MAC$MAC-$MAC$MAC");
    // An empty search text has to change nothing, as it would otherwise match at every position.
    textReplaceAll(text, "", "x");
    EXPECT_EQ(text, "$MAC$MAC-$MAC$MAC");
    textReplaceAll(text, "$MAC", "");
    EXPECT_EQ(text, "-");
}

TEST(TextUtil, StartsWith) {
    EXPECT_TRUE(textStartsWith("<rom name=", "<rom"));
    EXPECT_TRUE(textStartsWith("x", ""));
    EXPECT_FALSE(textStartsWith("<ro", "<rom"));
    EXPECT_FALSE(textStartsWith("</rom>", "<rom"));
}

TEST(TextUtil, KeyValueLinesKeepTheRestOfTheLineAndPassOverOthers) {
    using fields = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(textKeyValueLines("a=1\nno equals\nurl=http://h/?x=1\n=v\nempty=\nlast=end"),
              (fields{{"a", "1"}, {"url", "http://h/?x=1"}, {"", "v"}, {"empty", ""}, {"last", "end"}}));
    EXPECT_EQ(textKeyValueLines("head line\nk=v\n", 10), (fields{{"k", "v"}}));
    // Offset 2 is the "v" of the first line, whose "=" sits at offset 1, so only the second line
    // still gives a pair.
    EXPECT_EQ(textKeyValueLines("k=v\nx=y\n", 2), (fields{{"x", "y"}})) << "no key taken from before the start";
    EXPECT_TRUE(textKeyValueLines("").empty());
}
