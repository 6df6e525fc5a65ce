// The user environment prolog's output: its "env" lines, good and bad, become user
// variables; lines split across reads, over-long lines and a missing final newline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "StepEnvironment.h"
#include "UePrologOutput.h"

// Follows prolog output from a single line to a whole pipe. parseEnvLine() sorts one line into
// variable, syntax error or unknown and, for a variable, writes the text after the "env" word to
// its last argument. UePrologOutput gathers bytes from feed() or readFrom(), cuts them into lines
// and passes each variable to the callback it was built with. Input that was fed is closed with
// finish(), while a pipe is read until readFrom() returns zero or less.
TEST(UePrologOutput, EnvLines) {
    struct Case {
        const char* line;
        EnvLine kind;
        const char* variable;
    };
    // Only a lower-case "env" in the first column counts; other lines are Unknown, not errors.
    // Blanks before the identifier are skipped but those in the value stay, so "env   FOO=a b  c "
    // gives "FOO=a b  c ".
    const Case cases[] = {
        {"env FOO=bar", EnvLine::Variable, "FOO=bar"},
        {"env   FOO=a b  c ", EnvLine::Variable, "FOO=a b  c "},
        {"env\tX_1=", EnvLine::Variable, "X_1="},
        {"env FOO==x=y", EnvLine::Variable, "FOO==x=y"},
        {"envX=1", EnvLine::Variable, "=1"},  // the glued word is skipped, "=1" stays
        {"environment PATH=/x", EnvLine::Variable, "PATH=/x"},
        {"env =v", EnvLine::Variable, "=v"},        // an empty identifier directly before "="
        {"env BAR = x", EnvLine::SyntaxError, ""},  // the identifier is not directly followed by "="
        {"env FOO", EnvLine::SyntaxError, ""},
        {"env", EnvLine::SyntaxError, ""},
        {"env -x=1", EnvLine::SyntaxError, ""},
        {"env A.B=1", EnvLine::SyntaxError, ""},
        {"export FOO=bar", EnvLine::Unknown, ""},
        {" env FOO=bar", EnvLine::Unknown, ""},
        {"ENV FOO=bar", EnvLine::Unknown, ""},
        {"", EnvLine::Unknown, ""},
    };
    for (const Case& c : cases) {
        // No case expects this text, so a Variable result that leaves out unwritten is caught.
        string out("untouched");
        EXPECT_EQ(parseEnvLine(c.line, std::strlen(c.line), out), c.kind) << c.line;
        if (c.kind == EnvLine::Variable) {
            EXPECT_STREQ(out.c_str(), c.variable) << c.line;
        }
    }
}

TEST(UePrologOutput, LinesAcrossReadsBecomeVariablesInOrder) {
    std::vector<std::string> got;
    UePrologOutput r([&](const string& v) { got.push_back(v.c_str()); });
    const std::string text =
        "hello world\nenv A=1\nenv BAR = x\nenv B=two words\nenvX=1\nenv C=3\nenv TAIL=never";
    // Every split point: the result must not depend on how the pipe delivers the bytes.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        got.clear();
        // A new reader for each cut, so no partial line carries over from the previous one.
        UePrologOutput rr([&](const string& v) { got.push_back(v.c_str()); });
        rr.feed(text.data(), cut);
        rr.feed(text.data() + cut, text.size() - cut);
        rr.finish();
        // "BAR = x" is skipped without stopping the lines after it, and TAIL is missing because no
        // newline ends it, even after finish().
        EXPECT_EQ(got, (std::vector<std::string>{"A=1", "B=two words", "=1", "C=3"})) << "cut at " << cut;
        EXPECT_EQ(rr.pending(), 0u);
    }
    (void)r;
}

TEST(UePrologOutput, OverlongLineIsDiscardedWholeAndReadingGoesOn) {
    struct Case {
        size_t length;  // of the "env LONG=..." line, newline excluded
        bool kept;
    };
    const Case cases[] = {{65535, true}, {65536, false}, {200000, false}};
    for (const Case& c : cases) {
        std::vector<std::string> got;
        UePrologOutput r([&](const string& v) { got.push_back(v.c_str()); });
        // The prefix "env LONG=" is 9 characters, so the line comes to exactly c.length.
        std::string line = "env LONG=" + std::string(c.length - 9, 'x');
        std::string text = "env A=1\n" + line + "\nenv B=2\n";
        // In pipe-sized pieces.
        for (size_t at = 0; at < text.size(); at += 4096)
            r.feed(text.data() + at, std::min<size_t>(4096, text.size() - at));
        std::vector<std::string> want = {"A=1"};
        if (c.kept) want.push_back(line.substr(4));
        want.push_back("B=2");
        ASSERT_EQ(got.size(), want.size()) << c.length;
        EXPECT_EQ(got, want) << c.length;
        EXPECT_LE(r.capacity(), UePrologOutput::kLimit);
    }
}

TEST(UePrologOutput, ReadsAPipeToItsEnd) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const std::string text = "env FOO=bar\nnoise\nenv X=1";
    // The text fits in the pipe's buffer, so this write does not wait for a reader; closing the
    // write end next lets the read loop reach the end.
    ASSERT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(p[1]);
    Environment env;
    UePrologOutput r([&](const string& v) { env.addUserVar(&v); });
    while (r.readFrom(p[0]) > 0) {
    }
    ::close(p[0]);
    EXPECT_TRUE(r.ended());
    ASSERT_EQ(env.userVars().size(), 1u);
    EXPECT_STREQ(env.userVars()[0].c_str(), "FOO=bar");
}
