// ZvError chains, fatal errors and the version line.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <regex>
#include <utility>

#include "base/dprintf.h"
#include "base/printer.h"
#include "base/version.h"
#include "base/zverror.h"
#include "testsupport.h"

namespace {

// Checks ZvError chains, the fatal error exit and the version line. A chain is built oldest first,
// each new error taking its cause as a constructor argument, and deleting the newest frees those
// it still holds. The fixture makes a file the default printer, so a test can compare the text an
// error returns with the text it prints.
class ErrorTest : public ::testing::Test {
protected:
    void SetUp() override {
        out = new Printer(new PrinterToFile(nullptr, dir.file("log").c_str(), 0), D_ALWAYS);
        Printer::setDefPrinter(out);
    }
    void TearDown() override {
        Printer::setDefPrinter(nullptr);
        delete out;
    }
    std::string log() { return zvtest::readFile(dir.file("log")); }

    zvtest::TempDir dir;
    Printer* out = nullptr;
};

TEST_F(ErrorTest, ChainExplainsNewestFirst) {
    // Flags without 0x80 are followed directly by the format, and the set stays 0. The next error
    // has 0x82 and so takes set 1 and number 19 first.
    auto* first = new ZvError(1, 1, nullptr, "%s: Cannot create job queue.", "Zorv_schedd");
    auto* second = new ZvError(0x82, 1, first, 1, 19,
                               "%1$s: 2512-027 Dynamic load of %2$s from %3$s failed. errno=%4$d [%5$s]\n",
                               "Zorv_starter", "/lib/x.so", "", 0, "no such file");
    auto* third = new ZvError(0x80000082, 2, second, "outer\n");
    EXPECT_EQ(third->previous(), second);
    EXPECT_EQ(second->previous(), first);
    EXPECT_EQ(first->previous(), nullptr);
    EXPECT_EQ(third->flags(), 0x80000082u);
    EXPECT_EQ(third->severity(), 2);
    EXPECT_EQ(second->set(), 1);
    EXPECT_EQ(second->number(), 19);
    EXPECT_EQ(first->set(), 0);
    const char* want =
        "outer\n"
        "Zorv_starter: 2512-027 Dynamic load of /lib/x.so from  failed. errno=0 [no such file]\n"
        "Zorv_schedd: Cannot create job queue.\n";
    EXPECT_STREQ(third->explain().c_str(), want);
    // Of these three calls only this one prints, since the next has no chain and the last has a
    // level that is off; the log must therefore hold the chain exactly once.
    third->explain(1);
    ZvError::explain(nullptr, 1);
    ZvError::explain(second, D_LOCK);  // not enabled: nothing printed
    EXPECT_EQ(log(), want);

    // The chain is cut here and the caller owns the released part, so both halves need their own
    // delete.
    ZvError* rest = third->release_previous();
    EXPECT_EQ(rest, second);
    EXPECT_STREQ(third->explain().c_str(), "outer\n");
    delete third;
    delete rest;  // frees first with it
}

TEST_F(ErrorTest, LongChainIsFreedWithoutRecursion) {
    ZvError* e = nullptr;
    // Freeing by recursion would take a stack frame for each of the 200000 errors and could
    // exhaust the stack.
    for (int i = 0; i < 200000; ++i) e = new ZvError(1, 1, e, "e%d", i);
    EXPECT_STREQ(e->text().c_str(), "e199999");
    delete e;
}

// Errors travel by value: a thrown chain reaches the handler whole, and one kept
// past the handler (moved into a new error, as a cause) is freed once.
TEST_F(ErrorTest, ThrownChainIsCaughtByReferenceAndKeptByMoving) {
    ZvError* kept = nullptr;
    try {
        throw ZvError(0x83, 2, new ZvError(1, 1, nullptr, "cause"), "Cannot %s file %s.", "send", "a.out");
    } catch (ZvError& e) {
        EXPECT_EQ(e.severity(), 2);
        // The move takes the cause out of the caught error, so the end of the handler does not
        // free what kept now holds.
        kept = new ZvError(1, 1, new ZvError(std::move(e)), "outer");
        EXPECT_EQ(e.previous(), nullptr);
    }
    ASSERT_NE(kept, nullptr);
    EXPECT_STREQ(kept->explain().c_str(), "outer\nCannot send file a.out.\ncause\n");
    EXPECT_EQ(kept->previous()->flags(), 0x83u);
    delete kept;
}

TEST(FatalError, PrintsFileAndLineThenAborts) {
    // The threadsafe style runs the test program afresh for the dying child instead of going on
    // from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        zvexcept("Step %s doesn't have any Node objects.\n", "n1.3"),
        "Fatal error at .*test_log_error\\.cpp, line [0-9]+: Step n1\\.3 doesn't have any Node objects\\.");
    // The pattern ends in a line break that the message lacks, so zvexcept has to add it.
    EXPECT_DEATH(zvexcept("no newline"), "line [0-9]+: no newline\n");
}

TEST_F(ErrorTest, VersionLine) {
    // The directory is removed and the name is padded: 11 characters and 6 spaces put the version
    // at column 18.
    EXPECT_STREQ(zv_version_text("/opt/zorv/bin/Zorv_schedd").c_str(),
                 "Zorv_schedd      4.1.1.12  zv41112  2012/08/29  RHEL  5.0  212\n");
    // A long name is not cut; the line goes to the default printer even with
    // only bit 0x1 enabled.
    zv_version_line("Zorv_negotiator_long");
    // rfind with position 0 can match only at the very start of the log.
    EXPECT_EQ(log().rfind("Zorv_negotiator_long 4.1.1.12  ", 0), 0u) << log();
    EXPECT_EQ(log().substr(log().size() - 6), "  212\n");
}

}  // namespace
