// Message catalogue: gencat-built texts replace defaults only when their fields match.
#include <gtest/gtest.h>
#include <nl_types.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>

#include "base/catalog.h"
#include "base/dprintf.h"
#include "base/zverror.h"
#include "testsupport.h"

// Builds a small message catalogue with gencat in a temporary directory and checks when its texts
// replace the defaults passed by the caller. The fixture points Catalog at that directory and
// installs a printer on a log file, then takes both back after the test, because they are shared
// by the whole process. The matching rule is tested alone through formats_match, then through the
// buffer, log and error paths. The last test leaves the fixture aside and compares the built
// catalogue with messages.def.
extern char** environ;

namespace {

// Runs gencat on src, making cat; true on success.
bool gencat(const std::string& cat, const std::string& src) {
    // gencat takes the catalogue to write first and the source after it. posix_spawn does not
    // search PATH, hence the absolute path.
    const char* argv[] = {"/usr/bin/gencat", cat.c_str(), src.c_str(), nullptr};
    pid_t pid;
    // posix_spawn returns the error number itself, so any value other than 0 means no child was
    // started and there is nothing to wait for.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    int st = 0;
    waitpid(pid, &st, 0);
    // A child ended by a signal has no exit status, so WIFEXITED is tested before the status is
    // read.
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Test catalogue: gencat source lines for set 200.
const char* kTestCatalogue =
    "$quote \"\n"
    "$set 200\n"
    "1 \"%1$s: from catalogue %2$d\\n\"\n"
    "2 \"%2$d and %1$s\\n\"\n"
    "3 \"%3$s %1$s %2$d\\n\"\n"
    "4 \"%1$s: %2$s\\n\"\n"
    "5 \"%1$s %2$d %3$s %4$s\\n\"\n"
    "6 \"%1$s: %2$d%n\\n\"\n"
    "7 \"%2$d for %1$s\\n\"\n"
    "8 \"tab\\there \\\"q\\\" back\\\\slash %1$s\\n\"\n"
    "9 \"%1$s: %2$d\"\n";

class CatalogTest : public ::testing::Test {
protected:
    void SetUp() override {
        zvtest::writeFile(dir.file("zorv.msg"), kTestCatalogue);
        ASSERT_TRUE(gencat(dir.file("zorv.cat"), dir.file("zorv.msg")));
        Catalog::set_directory(dir.path().c_str());
        out = new Printer(new PrinterToFile(nullptr, dir.file("log").c_str(), 0), D_ALWAYS);
        Printer::setDefPrinter(out);
    }
    void TearDown() override {
        // The default is withdrawn before the delete, so the printer is no longer in use when it
        // goes.
        Printer::setDefPrinter(nullptr);
        delete out;
        Catalog::set_directory(nullptr);
    }
    std::string log() { return zvtest::readFile(dir.file("log")); }

    zvtest::TempDir dir;
    Printer* out = nullptr;
};

TEST(CatalogFormats, FieldsMustReadTheSameArguments) {
    struct Case {
        const char* ref;
        const char* fmt;
        bool match;
    };
    // Two formats match when they read the same types at the same argument positions; order, width
    // and repeats do not matter. "%.*s" reads a number and then a text, which is what "%2$.*1$s"
    // does. "%m" reads no argument, so it may stand anywhere. "%ld" and "%lld" count as equal, but
    // "%d" and "%ld" do not.
    const Case cases[] = {
        {"%s %d", "%1$s %2$d", true},
        {"%1$s %2$d", "%2$d %1$s", true},
        {"%-16s %5.2f", "%1$-16s %2$f", true},
        {"100%% %s", "%s is 100%%", true},
        {"%m %s", "%s %m", true},
        {"%ld", "%lld", true},
        {"%c", "%d", true},
        {"%.*s", "%2$.*1$s", true},
        {"%1$s", "%1$s %1$s", true},
        {"%s %d", "%s %s", false},
        {"%s %d", "%s", false},
        {"%s", "%s %d", false},
        {"%d", "%ld", false},
        {"%s", "%p", false},
        {"%f", "%Lf", false},
        {"%*d", "%d", false},
        {"%s %d", "%1$s %d", false},
        {"%1$s", "%1$s%n", false},
        {"%s", "%s %", false},
        {"%s", "%1$s %1$d", false},
        {"%s", "%0$s", false},
        {"%s", "%q", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zv::formats_match(c.ref, c.fmt), c.match) << c.ref << " vs " << c.fmt;
}

TEST_F(CatalogTest, CatalogueTextWinsOnlyWhenFieldsMatch) {
    struct Case {
        int number;
        const char* deflt;
        const char* expect;
    };
    // Each row is printed with the same arguments "alpha", 7 and "beta". Row 2 takes "%2$d and
    // %1$s" from the catalogue and gives "7 and alpha"; row 5 would read a fourth argument that
    // the call does not pass, so its default prints.
    const Case cases[] = {
        {1, "%1$s: default %2$d\n", "alpha: from catalogue 7\n"},
        {2, "%1$s and %2$d\n", "7 and alpha\n"},  // positional swap
        {3, "%1$s %2$d %3$s\n", "beta alpha 7\n"},
        {4, "%1$s: default %2$d\n", "alpha: default 7\n"},       // %s where the default has %d
        {5, "%1$s %2$d %3$s\n", "alpha 7 beta\n"},               // reads one argument more
        {6, "%1$s: %2$d\n", "alpha: 7\n"},                       // %n is never taken
        {7, "%s has %d\n", "7 for alpha\n"},                     // sequential default, positional text
        {8, "x %1$s\n", "tab\there \"q\" back\\slash alpha\n"},  // escapes round-trip
        {99, "%1$s: not in catalogue %2$d\n", "alpha: not in catalogue 7\n"},
    };
    std::string expect;
    for (const auto& c : cases) {
        EXPECT_STREQ(dprintfToBuf(200, c.number, c.deflt, "alpha", 7, "beta").c_str(), c.expect) << c.number;
        // In 0x81 the bit 0x80 selects the form with set and number before the default text, and
        // 0x1 is the level that the fixture's printer has enabled.
        dprintfx(0x81, 200, c.number, c.deflt, "alpha", 7, "beta");
        expect += c.expect;
    }
    // The log holds the rows' texts in order, so the printed path picks the same text as the
    // buffer path.
    EXPECT_EQ(log(), expect);
}

TEST_F(CatalogTest, WithoutCatalogueTheDefaultPrints) {
    zvtest::TempDir empty;
    Catalog::set_directory(empty.path().c_str());
    // The build's catalogue has no set 200: the defaults print.
    dprintfx(0x81, 200, 1, "%1$s: default %2$d\n", "alpha", 7);
    EXPECT_EQ(log(), "alpha: default 7\n");
    Catalog c("no-such-catalogue.cat");
    // A catalogue that cannot be opened is still usable: text() hands back the default it is
    // given.
    EXPECT_EQ(c.available(), 0);
    EXPECT_STREQ(c.text(200, 1, "dflt %s").c_str(), "dflt %s");
}

TEST_F(CatalogTest, FoundThroughEnvironmentAndNlspath) {
    // Drops the fixture's directory, so that the catalogue has to be found through the
    // environment.
    Catalog::set_directory(nullptr);
    ASSERT_EQ(setenv("ZORV_CATALOG_DIR", dir.path().c_str(), 1), 0);
    Catalog::set_directory(nullptr);  // reopen
    EXPECT_STREQ(dprintfToBuf(200, 1, "%1$s: default %2$d\n", "a", 1).c_str(), "a: from catalogue 1\n");
    EXPECT_EQ(Catalog::main().path(), dir.file("zorv.cat").c_str());
    unsetenv("ZORV_CATALOG_DIR");

    // In NLSPATH, %N stands for the catalogue's name, so this template leads to zorv.cat in the
    // test directory.
    std::string nlspath = dir.path() + "/%N";
    ASSERT_EQ(setenv("NLSPATH", nlspath.c_str(), 1), 0);
    Catalog::set_directory(nullptr);
    EXPECT_STREQ(dprintfToBuf(200, 1, "%1$s: default %2$d\n", "b", 2).c_str(), "b: from catalogue 2\n");
    unsetenv("NLSPATH");

    // With both variables gone the built catalogue is open again, and as it has no set 200 the
    // default text prints.
    Catalog::set_directory(nullptr);
    EXPECT_EQ(Catalog::main().path(), ZV_BUILD_DIR "/nls/zorv.cat");
    EXPECT_STREQ(dprintfToBuf(200, 1, "%1$s: default %2$d\n", "c", 3).c_str(), "c: default 3\n");
}

TEST_F(CatalogTest, ErrorTextComesFromTheCatalogue) {
    // The set and number follow the previous error because 0x82 contains the bit 0x80. Text 2 of
    // the catalogue swaps the fields.
    ZvError e(0x82, 1, nullptr, 200, 2, "%1$s and %2$d\n", "alpha", 7);
    EXPECT_STREQ(e.text().c_str(), "7 and alpha\n");
    EXPECT_EQ(e.set(), 200);
    EXPECT_EQ(e.number(), 2);
}

TEST_F(CatalogTest, LookupKeepsErrno) {
    errno = EACCES;
    dprintfx(0x81, 200, 9, "%1$s: %2$d %m\n", "alpha", 1);  // catalogue text drops %m
    EXPECT_EQ(errno, EACCES);
    // Number 98 is not in the catalogue, so the default prints, and its %m is right only if the
    // lookup before it left errno alone.
    dprintfx(0x81, 200, 98, "%1$s: %m\n", "alpha");
    EXPECT_EQ(errno, EACCES);
    // Catalogue text 9 has no line end, so the second message follows directly after "alpha: 1".
    EXPECT_EQ(log(), std::string("alpha: 1alpha: ") + std::strerror(EACCES) + "\n");
}

// Every message of the table is in the built catalogue, text for text.
TEST(BuiltCatalogue, HoldsEveryTableTextExactly) {
    struct Msg {
        int set;
        int number;
        const char* text;
    };
    // ZV_MSG is defined for this one include, so that the entries of messages.def turn into rows
    // of set, number and text.
    const Msg table[] = {
#define ZV_MSG(s, n, t) {s, n, t},
#include "base/messages.def"
#undef ZV_MSG
    };
    // A name with a slash is opened as a path, so NLSPATH plays no part here.
    nl_catd cd = catopen(ZV_BUILD_DIR "/nls/zorv.cat", NL_CAT_LOCALE);
    ASSERT_NE(cd, reinterpret_cast<nl_catd>(-1));
    for (const auto& m : table) {
        // The null default tells a message that is absent from one whose text is empty.
        const char* got = catgets(cd, m.set, m.number, nullptr);
        ASSERT_NE(got, nullptr) << m.set << "/" << m.number;
        EXPECT_STREQ(got, m.text) << m.set << "/" << m.number;
    }
    catclose(cd);
    // The catalogue is opened again inside the argument, and the text is compared before the close
    // because catgets may return a pointer into the open catalogue.
    EXPECT_STREQ(catgets(cd = catopen(ZV_BUILD_DIR "/nls/zorv.cat", NL_CAT_LOCALE), 28, 1, ""),
                 "%1$s: Filter prevented transaction from executing.\n");
    catclose(cd);
}

}  // namespace
