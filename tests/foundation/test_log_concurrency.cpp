// ZV_TEST_LABEL_CONCURRENCY
// Many threads on one log: every message arrives whole, none lost, none torn.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "base/dprintf.h"
#include "base/printer.h"
#include "testsupport.h"

namespace {

// Lets sixteen threads log framed lines at the same moment, then reads the files back and checks
// the frames. run_writers produces the load for the three tests: a plain file, a file that
// rotates, and two printers that take turns as the default. check_lines records in a map the
// number expected next from each thread, and the rotation test carries that map from the old file
// to the current one.
constexpr int kThreads = 16;
constexpr int kLines = 300;

// Line n of thread t: a body whose length varies, framed so a torn line shows.
void write_line(int t, int n) {
    std::string body(static_cast<size_t>(40 + (t * 37 + n * 11) % 400), static_cast<char>('a' + t));
    dprintfx(D_ALWAYS, "<T%02d L%04d %s T%02d>\n", t, n, body.c_str(), t);
}

// Checks every line of text; counts the lines of each thread, which must come
// in order. Returns the number of well-formed lines.
int check_lines(const std::string& text, std::map<int, int>& next) {
    std::istringstream in(text);
    std::string line;
    int good = 0;
    while (std::getline(in, line)) {
        // t and t2 start unequal, so a line that does not parse also fails the comparison of the
        // two frame ends.
        int t = -1, n = -1, t2 = -2;
        // The longest body is 439 characters, and %511s leaves room for the terminator.
        char body[512];
        EXPECT_EQ(std::sscanf(line.c_str(), "<T%2d L%4d %511s T%2d>", &t, &n, body, &t2), 4) << line;
        EXPECT_EQ(t, t2) << line;
        EXPECT_EQ(std::string(body).find_first_not_of(static_cast<char>('a' + t)), std::string::npos) << line;
        // Numbers may skip, because lines can be rotated away or go to another printer, but they
        // may not go back.
        EXPECT_GE(n, next[t]) << line;
        next[t] = n + 1;
        ++good;
    }
    return good;
}

void run_writers() {
    std::vector<std::thread> ts;
    std::atomic<int> ready{0};
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([t, &ready] {
            // Threads wait here until all sixteen have started, so that their writes overlap.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int n = 0; n < kLines; ++n) write_line(t, n);
        });
    for (auto& th : ts) th.join();
}

TEST(LogConcurrency, SixteenThreadsNeverTearALine) {
    zvtest::TempDir dir;
    Printer out(new PrinterToFile(nullptr, dir.file("log").c_str(), 0), D_ALWAYS);
    Printer::setDefPrinter(&out);
    run_writers();
    Printer::setDefPrinter(nullptr);
    std::map<int, int> next;
    EXPECT_EQ(check_lines(zvtest::readFile(dir.file("log")), next), kThreads * kLines);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << t;
}

TEST(LogConcurrency, RotationUnderLoadKeepsLinesWholeAndFilesUnderTheLimit) {
    zvtest::TempDir dir;
    auto* file = new PrinterToFile(nullptr, dir.file("log").c_str(), 0);
    const int64_t limit = 64 * 1024;
    // The bodies alone come to at least 4800 * 40 = 192000 bytes, well over 65536, so rotation
    // must happen.
    file->set_max_size(limit);
    Printer out(file, D_ALWAYS);
    Printer::setDefPrinter(&out);
    run_writers();
    Printer::setDefPrinter(nullptr);
    EXPECT_GT(file->rotations(), 0);
    std::string cur = zvtest::readFile(dir.file("log"));
    std::string old = zvtest::readFile(dir.file("log.old"));
    EXPECT_LE(static_cast<int64_t>(cur.size()), limit);
    EXPECT_LE(static_cast<int64_t>(old.size()), limit);
    std::map<int, int> next;
    // The old file holds the earlier lines and is checked first. Repeated rotation keeps just the
    // last two files, so the total is not compared with 4800.
    int lines = check_lines(old, next);
    lines += check_lines(cur, next);
    EXPECT_GT(lines, 0);
}

TEST(LogConcurrency, SwappingTheDefaultPrinterLosesNothing) {
    zvtest::TempDir dir;
    Printer a(new PrinterToFile(nullptr, dir.file("a").c_str(), 0), D_ALWAYS);
    Printer b(new PrinterToFile(nullptr, dir.file("b").c_str(), 0), D_ALWAYS);
    Printer::setDefPrinter(&a);
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        for (int i = 0; !done.load(); ++i) {
            Printer::setDefPrinter(i % 2 ? &a : &b);
            std::this_thread::yield();
        }
    });
    run_writers();
    done.store(true);
    // The swapper must have ended before the default is cleared, or it could install a or b again.
    swapper.join();
    Printer::setDefPrinter(nullptr);
    std::map<int, int> na, nb;
    int lines =
        check_lines(zvtest::readFile(dir.file("a")), na) + check_lines(zvtest::readFile(dir.file("b")), nb);
    // How the lines are shared between the two files depends on timing; only their sum is fixed.
    EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
