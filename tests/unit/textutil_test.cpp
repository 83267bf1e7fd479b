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
