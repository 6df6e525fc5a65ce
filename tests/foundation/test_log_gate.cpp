// The flag test of dprintfx comes before its arguments: a line whose flags are off
// evaluates nothing, and the test follows the printer in use as its flags and the
// default printer change.
#include <gtest/gtest.h>

#include "base/dprintf.h"
#include "base/printer.h"
#include "testsupport.h"

namespace {

int g_evaluated = 0;
int counted(int v) {
    ++g_evaluated;
    return v;
}

// A default printer on a file for the test's duration.
class FilePrinter {
public:
    explicit FilePrinter(uint64_t flags)
        : out_(new PrinterToFile(nullptr, dir_.file("log").c_str(), 0)), printer_(out_, flags) {
        old_ = Printer::getDefPrinter();
        Printer::setDefPrinter(&printer_);
    }
    ~FilePrinter() { Printer::setDefPrinter(old_); }
    Printer& printer() { return printer_; }
    std::string text() {
        out_->flushPrint();
        return zvtest::readFile(dir_.file("log"));
    }

private:
    zvtest::TempDir dir_;
    PrinterToFile* out_;  // owned by printer_
    Printer printer_;
    Printer* old_;
};

TEST(LogGate, DisabledLinesEvaluateNoArgument) {
    FilePrinter fp(D_ALWAYS | D_LOCK);
    g_evaluated = 0;
    dprintfx(D_ROUTE, "routed %d\n", counted(1));
    dprintfx(D_ROUTE | D_NLS, 31, 2, "%1$s: Failed %2$d\n", "x", counted(2));
    EXPECT_EQ(g_evaluated, 0);
    EXPECT_EQ(dprintf_flag_is_set(D_ROUTE), 0);

    dprintfx(D_LOCK, "lock %d\n", counted(3));
    dprintfx(D_ROUTE | D_LOCK, "either %d\n", counted(4));
    EXPECT_EQ(g_evaluated, 2);
    EXPECT_EQ(fp.text(), "lock 3\neither 4\n");

    // The flags expression itself is evaluated once, whether the line prints or not.
    int calls = 0;
    auto flags = [&calls](uint64_t f) {
        ++calls;
        return f;
    };
    dprintfx(flags(D_LOCK), "once\n");
    dprintfx(flags(D_ROUTE), "never\n");
    EXPECT_EQ(calls, 2);

    // As a lone statement of an if/else.
    if (g_evaluated > 100)
        dprintfx(D_LOCK, "no\n");
    else
        dprintfx(D_LOCK, "else branch\n");
    EXPECT_NE(fp.text().find("else branch\n"), std::string::npos);
}

TEST(LogGate, FollowsThePrinterInUse) {
    Printer other(new PrinterToFile(nullptr, nullptr, 0), D_ALWAYS | D_ROUTE);
    {
        FilePrinter fp(D_ALWAYS);
        EXPECT_EQ(dprintf_flag_is_set(D_ROUTE), 0);
        // Another printer's flags do not open the gate.
        other.set_flags(D_ALWAYS | D_ROUTE | D_LOCK);
        dprintfx(D_LOCK, "not yet\n");
        // The default printer's do, and close it again.
        fp.printer().set_flags(D_ALWAYS | D_LOCK);
        dprintfx(D_LOCK, "now %d\n", 1);
        dprintf_set_flags(D_ROUTE);
        dprintfx(D_LOCK, "closed again\n");
        dprintfx(D_ROUTE, "route\n");
        EXPECT_EQ(fp.text(), "now 1\nroute\n");

        // Swapping the default printer moves the gate to the new one's flags.
        Printer::setDefPrinter(&other);
        EXPECT_EQ(dprintf_flag_is_set(D_LOCK), 1);
        Printer::setDefPrinter(nullptr);
        EXPECT_EQ(dprintf_flag_is_set(D_LOCK), 0) << "the built-in printer's flags";
        EXPECT_EQ(dprintf_flag_is_set(D_ERROR), 1);
    }
    {
        // A default printer destroyed while in use leaves the built-in printer's flags.
        auto* gone = new Printer(new PrinterToFile(nullptr, nullptr, 0), D_ALWAYS | D_LOCK);
        Printer::setDefPrinter(gone);
        EXPECT_EQ(dprintf_flag_is_set(D_LOCK), 1);
        delete gone;
        EXPECT_EQ(dprintf_flag_is_set(D_LOCK), 0);
        EXPECT_EQ(Printer::getDefPrinter(), nullptr);
    }
}

// Lines that the log buffer keeps pass the gate although the flag word does not print them.
TEST(LogGate, BufferedFlagsPassTheGate) {
    FilePrinter fp(D_ALWAYS);
    g_evaluated = 0;
    fp.printer().set_log_buffer(D_LOCK, 4096);
    dprintfx(D_LOCK, "kept %d\n", counted(1));
    dprintfx(D_ROUTE, "dropped %d\n", counted(2));
    EXPECT_EQ(g_evaluated, 1);
    EXPECT_EQ(fp.text(), "");
    EXPECT_EQ(fp.printer().dumpLogsToFile(), 0);
    EXPECT_NE(fp.text().find("kept 1\n"), std::string::npos) << fp.text();
    fp.printer().set_log_buffer(0, 0);
    dprintfx(D_LOCK, "off %d\n", counted(3));
    EXPECT_EQ(g_evaluated, 1);
}

// The output object's own dprintfx (one argument) is not the gated call.
TEST(LogGate, OutputObjectCallIsUntouched) {
    zvtest::TempDir dir;
    PrinterToFile out(nullptr, dir.file("o").c_str(), 0);
    EXPECT_EQ(out.dprintfx(new string("abc")), 3);
    out.flushPrint();
    EXPECT_EQ(zvtest::readFile(dir.file("o")), "abc");
}

}  // namespace
