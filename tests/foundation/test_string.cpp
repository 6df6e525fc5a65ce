#include <gtest/gtest.h>

#include "base/zvstring.h"

TEST(String, InlineUpTo23CharactersThenHeap) {
    string s("12345678901234567890123");
    EXPECT_EQ(s.length(), 23);
    EXPECT_FALSE(s.on_heap());
    s += "4";
    EXPECT_TRUE(s.on_heap());
    EXPECT_STREQ(s.c_str(), "123456789012345678901234");
    string moved(std::move(s));
    EXPECT_STREQ(moved.c_str(), "123456789012345678901234");
    EXPECT_TRUE(s.empty());
}

TEST(String, SelfAppendAcrossGrowthKeepsText) {
    string s("abcdefghijklmnopqrstu");
    s.append(s.c_str(), s.size());
    EXPECT_STREQ(s.c_str(), "abcdefghijklmnopqrstuabcdefghijklmnopqrstu");
}

TEST(String, CutsAndNumbers) {
    struct Case {
        const char* in;
        char c;
        const char* trunc;
        const char* cut;
    };
    const Case cases[] = {
        {"10.1.2.3", '.', "10.1.2", "10"},
        {"step.1@host", '@', "step.1", "step.1"},
        {"plain", '.', "plain", "plain"},
    };
    for (const auto& c : cases) {
        string a(c.in), b(c.in);
        EXPECT_STREQ(a.strtrunc(c.c).c_str(), c.trunc) << c.in;
        EXPECT_STREQ(b.strcut(c.c).c_str(), c.cut) << c.in;
    }
    EXPECT_EQ(string("-213").isint(), 1);
    EXPECT_EQ(string("21a").isint(), 0);
    EXPECT_EQ(string("").isint(), 0);
    EXPECT_EQ(string("213").toint(), 213);
    EXPECT_EQ(strcmpx(nullptr, ""), 0);
}
