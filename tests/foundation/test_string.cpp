/*
 * Checks the string class where its storage changes between the object itself and the heap, and
 * where an argument points into the string being changed. The expected text comes from literals or
 * from std::string, so the class is not measured against itself. The cutting, number and
 * formatting helpers are checked alongside.
 */
#include <gtest/gtest.h>

#include <string>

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
    // The text has 21 characters, so doubling it to 42 passes the inline limit of 23 while the
    // source still points into the old buffer.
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

// The last inline byte holds the room left and doubles as the terminator of a full
// buffer: every way of reaching a length must leave length, text and terminator right.
TEST(String, LengthsAroundTheInlineLimitByEveryRoad) {
    EXPECT_EQ(sizeof(string), 24u);
    const std::string full = "abcdefghijklmnopqrstuvwxyz0123456789";
    // 22, 23 and 24 straddle the inline limit; 35 is one short of the 36 characters in full, so
    // set_length still has to cut.
    for (size_t n : {0u, 1u, 22u, 23u, 24u, 35u}) {
        std::string want = full.substr(0, n);
        string built(want.c_str());
        string grown;
        for (char c : want) grown += c;
        string cut(full.c_str());
        cut.set_length(n);
        string padded;
        padded.margin(static_cast<int>(n));
        string source(want.c_str());
        string moved(std::move(source));
        for (const string* s : {&built, &grown, &cut, &moved}) {
            EXPECT_EQ(s->size(), n) << n;
            EXPECT_STREQ(s->c_str(), want.c_str()) << n;
        }
        EXPECT_EQ(padded.size(), n);
        EXPECT_EQ(std::string(padded.c_str()), std::string(n, ' '));
        EXPECT_EQ(built.on_heap(), n > 23) << n;
        EXPECT_EQ(built.capacity() >= static_cast<int>(n), true);
        string copy;
        copy = built;
        EXPECT_TRUE(copy == built);
        copy = copy.c_str() + (n ? 1 : 0);  // from inside its own buffer
        EXPECT_STREQ(copy.c_str(), want.c_str() + (n ? 1 : 0)) << n;
    }
    string num(1234567890123456789LL);
    EXPECT_STREQ(num.c_str(), "1234567890123456789");
    // The 36 characters of the result do not fit inline.
    EXPECT_STREQ(string::format("%s", full.c_str()).c_str(), full.c_str());
}
