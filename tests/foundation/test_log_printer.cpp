// Printers: flag filtering, log rotation to ".old", timestamps, echo, buffers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <regex>

#include "base/dprintf.h"
#include "base/loghold.h"
#include "base/printer.h"
#include "testsupport.h"

namespace {

// Sends lines through dprintfx to a printer on a temporary file and reads the file back, to check
// what is printed, where, and in what shape. use() covers the plain case; tests that need a size
// limit build the PrinterToFile themselves and store the Printer in out, so that TearDown frees it
// either way. The default printer belongs to the whole process and is withdrawn after each test.
// The tests cover flags, rotation, stamps, echo, the log buffer, held flushing and escaping.
class PrinterTest : public ::testing::Test {
protected:
    void use(uint64_t flags) {
        out = new Printer(new PrinterToFile(nullptr, path().c_str(), 0), flags);
        Printer::setDefPrinter(out);
    }
    // Also correct for a test that never set out or deleted it early and nulled it, since deleting
    // null does nothing.
    void TearDown() override {
        Printer::setDefPrinter(nullptr);
        delete out;
    }
    std::string path() const { return dir.file("log"); }
    std::string log() const { return zvtest::readFile(path()); }

    zvtest::TempDir dir;
    Printer* out = nullptr;
};

TEST_F(PrinterTest, LinePrintsWhenOneOfItsBitsIsEnabled) {
    struct Case {
        uint64_t printer;
        uint64_t line;
        bool printed;
    };
    // A line prints when it shares a level bit with the printer. The rows with bits 33, 35 and 63
    // need the whole 64-bit word; a test cut to 32 bits would lose them.
    const Case cases[] = {
        {D_DEFAULT_FLAGS, D_ALWAYS, true},
        {D_DEFAULT_FLAGS, D_ERROR, true},
        {D_DEFAULT_FLAGS, 0x8, true},
        {D_DEFAULT_FLAGS, D_LOCK, false},
        {D_DEFAULT_FLAGS, D_NLS | D_LOCK, false},  // 0x80 selects the form, not a level
        {D_DEFAULT_FLAGS, D_NLS | D_ERROR, true},
        {D_DEFAULT_FLAGS, D_NLS, false},
        {D_ALWAYS | D_MUSTER, D_MUSTER, true},     // bit 35
        {D_ALWAYS | D_MUSTER, D_REFCOUNT, false},  // bit 33
        {D_ALWAYS | D_PARALLEL, D_PARALLEL | D_LOCK, true},
        {D_ALWAYS | 0x8000000000000000ULL, 0x8000000000000000ULL, true},
        {D_ALWAYS, 0x8000000000000000ULL, false},
        {0, D_ALWAYS, false},  // flag word 0: logs off
    };
    std::string expect;
    use(0);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        out->set_flags(c.printer);
        // The gate that dprintfx asks first and the printed result must agree for each row.
        EXPECT_EQ(dprintf_flag_is_set(c.line) != 0, c.printed) << i;
        dprintfx(c.line, "case %zu\n", i);
        if (c.printed) expect += "case " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(log(), expect);
}

TEST_F(PrinterTest, DebugSettingAlwaysKeepsBitOne) {
    use(D_DEFAULT_FLAGS);
    // dprintf_set_flags(0) still leaves D_ALWAYS on, whereas set_flags(0) on the printer, as in
    // the table above, turns that off too.
    dprintf_set_flags(0);
    EXPECT_EQ(dprintf_flags(), D_ALWAYS);
    dprintfx(D_ALWAYS, "always\n");
    dprintfx(D_ERROR, "error\n");
    // D_ALWAYS is not named here, yet it stays enabled beside the two given.
    dprintf_set_flags(D_JOB | D_RESERVATION);
    dprintfx(D_RESERVATION, "reservation\n");
    EXPECT_EQ(log(), "always\nreservation\n");
}

TEST_F(PrinterTest, BuiltInPrinterUsesDefaultFlagsOnStderr) {
    // With no default installed, dprintfx goes to a built-in printer that writes to stderr.
    ASSERT_EQ(Printer::getDefPrinter(), nullptr);
    EXPECT_EQ(dprintf_flags(), D_DEFAULT_FLAGS);
    testing::internal::CaptureStderr();
    dprintfx(D_ERROR, "to stderr %d\n", 2);
    dprintfx(D_LOCK, "not printed\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr 2\n");
}

TEST_F(PrinterTest, RotatesToOldAtTheSizeLimit) {
    auto* file = new PrinterToFile(nullptr, path().c_str(), 0);
    file->set_max_size(100);
    out = new Printer(file, D_ALWAYS);
    Printer::setDefPrinter(out);
    // An older ".old" file is in place, so the first rotation has to replace it.
    zvtest::writeFile(path() + ".old", "stale\n");
    // Lines of 30 bytes: three fit under 100 bytes, the fourth starts a new file.
    for (int i = 0; i < 10; ++i) dprintfx(D_ALWAYS, "line %02d .....................\n", i);
    EXPECT_EQ(file->rotations(), 3);
    EXPECT_EQ(log(), "line 09 .....................\n");
    EXPECT_EQ(
        zvtest::readFile(path() + ".old"),
        "line 06 .....................\nline 07 .....................\nline 08 .....................\n");
    // A message larger than the limit is written whole into a fresh file.
    std::string big(150, 'x');
    dprintfx(D_ALWAYS, "%s\n", big.c_str());
    EXPECT_EQ(log(), big + "\n");
    EXPECT_EQ(zvtest::readFile(path() + ".old"), "line 09 .....................\n");
}

TEST_F(PrinterTest, ExistingFileCountsTowardsTheLimit) {
    // The file starts with 91 bytes; the 10 bytes of "next line" would make 101, one over the
    // limit, so the first line already rotates.
    zvtest::writeFile(path(), std::string(90, 'o') + "\n");
    auto* file = new PrinterToFile(nullptr, path().c_str(), 0);
    file->set_max_size(100);
    out = new Printer(file, D_ALWAYS);
    Printer::setDefPrinter(out);
    dprintfx(D_ALWAYS, "next line\n");
    EXPECT_EQ(file->rotations(), 1);
    EXPECT_EQ(log(), "next line\n");

    // Truncate on open starts empty; no limit means no rotation.
    ASSERT_EQ(file->open(path().c_str(), true), 0);
    // The count stays at 1 from before, although 600 bytes are now written without a limit.
    file->set_max_size(0);
    for (int i = 0; i < 20; ++i) dprintfx(D_ALWAYS, "line %02d .....................\n", i);
    EXPECT_EQ(file->rotations(), 1);
    EXPECT_EQ(log().size(), 20u * 30u);
}

TEST_F(PrinterTest, RotationFailureKeepsEveryLine) {
    auto* file = new PrinterToFile(nullptr, path().c_str(), 0);
    // Each line has 12 bytes, so the second would bring the file to 24 and asks for a rotation.
    file->set_max_size(20);
    out = new Printer(file, D_ALWAYS);
    Printer::setDefPrinter(out);
    // A directory in the way of the ".old" name makes the rename fail.
    ASSERT_EQ(mkdir((path() + ".old").c_str(), 0700), 0);
    // The entry inside also keeps the directory from being removed as an empty one.
    ASSERT_EQ(mkdir((path() + ".old/x").c_str(), 0700), 0);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 4; ++i) dprintfx(D_ALWAYS, "line %d ....\n", i);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log(), "line 0 ....\nline 1 ....\nline 2 ....\nline 3 ....\n");
    // The failure is reported on stderr and not in the log, whose four lines must stay exactly as
    // written.
    EXPECT_NE(err.find("Cannot rename log file"), std::string::npos) << err;
    EXPECT_EQ(file->rotations(), 0);
}

TEST_F(PrinterTest, TimestampBeginsEveryLine) {
    use(D_ALWAYS);
    out->set_timestamps(true);
    // One message with two lines gets two stamps, so stamps go by line and not by call.
    dprintfx(D_ALWAYS, "first\nsecond\n");
    dprintfx(D_ALWAYS, "third");
    std::regex re(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d first\n)"
                  R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d second\n)"
                  R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d third)");
    // regex_match has to cover the whole log, so a stray stamp or line end after "third" would
    // fail.
    EXPECT_TRUE(std::regex_match(log(), re)) << log();
}

TEST_F(PrinterTest, EchoToStderrAndDisable) {
    use(D_ALWAYS);
    out->set_echo_stderr(true);
    testing::internal::CaptureStderr();
    dprintfx(D_ALWAYS, "both %s\n", "places");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "both places\n");
    out->disablePrint();
    // Disabling the printer closes the gate as well, even for D_ALWAYS.
    EXPECT_EQ(dprintf_flag_is_set(D_ALWAYS), 0);
    dprintfx(D_ALWAYS, "dropped\n");
    EXPECT_EQ(log(), "both places\n");
}

TEST_F(PrinterTest, ClearAndDestroyResetTheDefault) {
    use(D_ALWAYS);
    EXPECT_EQ(Printer::getDefPrinter(), out);
    // Clearing only withdraws the default; the printer itself lives on and is installed again
    // below.
    dprintf_clear();
    EXPECT_EQ(Printer::getDefPrinter(), nullptr);
    Printer::setDefPrinter(out);
    delete out;  // a destroyed default printer is no longer the default
    out = nullptr;
    EXPECT_EQ(Printer::getDefPrinter(), nullptr);
    testing::internal::CaptureStderr();
    dprintfx(D_ALWAYS, "after\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "after\n");
}

TEST_F(PrinterTest, StreamPrinters) {
    FILE* f = std::fopen(path().c_str(), "a");
    ASSERT_NE(f, nullptr);
    out = new Printer(new PrinterToFile(f, nullptr, 1), D_ALWAYS);  // owns and closes f
    EXPECT_EQ(out->output()->get_fp(), f);
    out->print("given stream\n", 13);
    PrinterToStdout so;
    // The stdout printer has no file to open, so even a path that cannot exist counts as success.
    EXPECT_EQ(so.open("/nonexistent/x"), 0);
    EXPECT_STREQ(so.getName(), "stdout");
    EXPECT_EQ(so.get_fp(), stdout);
    EXPECT_EQ(so.dcopy(nullptr), -1);
    PrinterToFile none(nullptr, nullptr, 0);
    // Neither a stream nor a name was given, so there is nowhere to write and the call reports -1.
    EXPECT_EQ(none.write("x", 1), -1);
    // The constructor has no result to return; that the file could not be opened shows in the -1
    // of the next call.
    PrinterToFile bad(nullptr, "/nonexistent/dir/log", 0);
    EXPECT_EQ(bad.dprintfx(new string("x")), -1);
    // Closing f writes out what stdio still holds, so the file is read after this. out is set to
    // null to keep TearDown from freeing the printer again.
    delete out;
    out = nullptr;
    EXPECT_EQ(log(), "given stream\n");
}

TEST(DprintfBuffers, FormsAndTime) {
    EXPECT_STREQ(dprintfToBuf(0, 0, "%s=%d", "a", 1).c_str(), "a=1");
    EXPECT_STREQ(dprintfToBuf(900, 1, "%2$s %1$s", "world", "hello").c_str(), "hello world");
    string s("old");
    // The form with a string in front replaces its old content. 0x83 contains 0x80, so set 900 and
    // number 2 come before the format; the call with 3 has neither.
    dprintfToBuf(s, 0x83, 900, 2, "%1$s: %2$d\n", "prog", 4);
    EXPECT_STREQ(s.c_str(), "prog: 4\n");
    dprintfToBuf(s, 3, "Step %s on %s", "s.1", "node");
    EXPECT_STREQ(s.c_str(), "Step s.1 on node");
    std::string big(3000, 'y');
    // 3000 characters and the "!" make 3001, so the result is not cut to a fixed buffer size.
    EXPECT_EQ(dprintfToBuf(0, 0, "%s!", big.c_str()).size(), 3001u);

    char buf[26], want[26];
    time_t t = 1700000000;
    ctime_r(&t, want);
    // ctime_r fills 26 bytes: 24 characters, a line end and the terminator. The line end at index
    // 24 is cut off because NLS_Time_r is expected to give the time without it.
    want[24] = '\0';
    EXPECT_STREQ(NLS_Time_r(buf, 1700000000), want);

    const char* before = dprintf_command();
    dprintf_set_command("Zorv_startd");
    EXPECT_STREQ(dprintf_command(), "Zorv_startd");
    dprintf_set_command(before);
}

}  // namespace

namespace {

// The log buffer keeps what the flag word does not print, until it is dumped.
TEST_F(PrinterTest, LogBufferKeepsUnprintedLinesUntilDumped) {
    use(D_ALWAYS);
    EXPECT_EQ(out->dumpLogsToFile(), -3) << "no buffer";
    // Lines with this flag are kept in memory, up to 32 bytes, while the printer's own flags still
    // print D_ALWAYS alone.
    out->set_log_buffer(D_FULLDEBUG, 32);
    EXPECT_EQ(out->dumpLogsToFile(), -4) << "empty";
    dprintfx(D_ALWAYS, "printed\n");
    dprintfx(D_FULLDEBUG, "held %d\n", 1);
    // Nine lines of 7 bytes make 63 bytes, so at most four whole ones fit in 32 and the early ones
    // must go.
    for (int i = 2; i <= 9; ++i) dprintfx(D_FULLDEBUG, "held %d\n", i);
    EXPECT_EQ(log().find("held"), std::string::npos);
    EXPECT_EQ(out->dumpLogsToFile(), 0);
    std::string l = log();
    EXPECT_NE(l.find("printed\n"), std::string::npos);
    // The oldest whole lines gave way to the newest within 32 bytes.
    EXPECT_EQ(l.find("held 1\n"), std::string::npos);
    EXPECT_NE(l.find("held 9\n"), std::string::npos);
    EXPECT_NE(l.find("BEGIN OF LOG BUFFER"), std::string::npos);
    EXPECT_EQ(out->dumpLogsToFile(), -4) << "the dump empties the buffer";
}

TEST_F(PrinterTest, PrintingCanBeTurnedOffAndOnAgain) {
    use(D_ALWAYS);
    // Lines logged while printing is off are dropped and not kept for later: "lost" does not
    // appear after printing is on again.
    out->enablePrint(0);
    EXPECT_EQ(out->printEnabled(), 0);
    dprintfx(D_ALWAYS, "lost\n");
    out->enablePrint(1);
    dprintfx(D_ALWAYS, "back\n");
    EXPECT_EQ(log().find("lost"), std::string::npos);
    EXPECT_NE(log().find("back\n"), std::string::npos);
}

// Under a hold the lines wait in the file's buffer (a few, short of its size), and
// reach the file, in order, at the end of the last of nested holds.
TEST_F(PrinterTest, HeldLinesReachTheFileWhenTheLastHoldEnds) {
    use(D_ALWAYS);
    dprintfx(D_ALWAYS, "before\n");
    // Holds are counted, so two begins need two ends. After the first end one hold remains, and
    // "one" is still missing from the file.
    zv::holdLogFlush(true);
    zv::holdLogFlush(true);
    dprintfx(D_ALWAYS, "one\n");
    dprintfx(D_ALWAYS, "two\n");
    EXPECT_EQ(log().find("one"), std::string::npos);
    zv::holdLogFlush(false);
    EXPECT_EQ(log().find("one"), std::string::npos);
    zv::holdLogFlush(false);
    EXPECT_NE(log().find("before\n"), std::string::npos);
    EXPECT_LT(log().find("one\n"), log().find("two\n"));
    zv::holdLogFlush(false);  // one end too many changes nothing
    dprintfx(D_ALWAYS, "after\n");
    EXPECT_NE(log().find("after\n"), std::string::npos);
}

}  // namespace

// Texts from the spool or the wire reach the log escaped: control bytes and bytes
// that are not UTF-8 become \xNN; text, tabs, line ends and UTF-8 stay.
TEST_F(PrinterTest, ControlAndNonUtf8BytesAreEscaped) {
    use(D_DEFAULT_FLAGS);
    // The euro sign is the three bytes e2 82 ac, so e2 82 alone is a cut sequence and both bytes
    // are escaped. c0 af spells a slash in two bytes where one is enough, which UTF-8 forbids.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"job loca\xffhost.33", "job loca\\xffhost.33"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"cr\rbell\a", "cr\\x0dbell\\x07"},
        {"caf\xc3\xa9 \xe2\x82\xac\tok", "caf\xc3\xa9 \xe2\x82\xac\tok"},
        {"overlong \xc0\xaf, cut \xe2\x82", "overlong \\xc0\\xaf, cut \\xe2\\x82"},
    };
    for (const Case& c : cases) {
        ::truncate(path().c_str(), 0);
        // The bar puts an ordinary byte directly after the text, so the cut sequence in the last
        // row is followed by something that cannot complete it.
        dprintfx(D_ALWAYS, "%s|\n", c.in.c_str());
        EXPECT_EQ(log(), c.out + "|\n") << c.out;
    }
}

// A line break inside a text argument cannot start a forged line of its own; the
// line breaks of the format itself stay, also beside a clean argument.
TEST_F(PrinterTest, LineBreaksFromArgumentsStayInTheirLine) {
    use(D_DEFAULT_FLAGS);
    // A line break that comes from an argument is logged as a backslash and an "n", even when it
    // ends the text: "one\ntwo\n" printed with "%s" leaves no real line end at all. The row with
    // numbers puts its text last, so it is found only if each argument before it is read at its
    // own size.
    struct Case {
        const char* what;
        // The row holds the whole call, since the number and types of the arguments differ from
        // row to row.
        std::function<void()> print;
        std::string out;
    } cases[] = {
        {"forged line",
         [] { dprintfx(D_ALWAYS, "job %s arrived\n", "a.1\n01/01 00:00:00 Shutdown completed."); },
         "job a.1\\n01/01 00:00:00 Shutdown completed. arrived\n"},
        {"text ending in a line break", [] { dprintfx(D_ALWAYS, "%s", "one\ntwo\n"); }, "one\\ntwo\n"},
        {"positional catalogue form",
         [] { dprintfx(D_ALWAYS | D_NLS, 0, 0, "%2$s from %1$s\n", "host\nx", "order"); },
         "order from host\\nx\n"},
        {"after numbers of every width",
         [] { dprintfx(D_ALWAYS, "%d %ld %lld %c %f %p %s\n", 1, 2L, 3LL, 'c', 0.5, (void*)0, "a\nb"); },
         "1 2 3 c 0.500000 (nil) a\\nb\n"},
        {"format's own lines", [] { dprintfx(D_ALWAYS, "two\nlines %s\n", "clean"); }, "two\nlines clean\n"},
    };
    for (const Case& c : cases) {
        ::truncate(path().c_str(), 0);
        c.print();
        EXPECT_EQ(log(), c.out) << c.what;
    }
}
