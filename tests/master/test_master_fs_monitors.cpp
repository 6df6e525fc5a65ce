// The master's file-system monitors with a statfs seam: thresholds fire only on a
// crossing, one size and one inode monitor per file system, the suspend and
// terminate actions, and the cases that build nothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "FileSystemMonitors.h"
#include "base/ScaledNumber.h"

namespace {

using namespace fsmon;

// Stands in for the master by writing calls as lines of text into one log, so a test can check the
// order of the actions as well as their arguments. It carries nothing out, and the logs switch is
// the one piece of state it keeps.
class FakeActions : public Actions {
public:
    void mail(const std::string& subject, const std::string& text) override {
        log.push_back("mail " + subject + "|" + text);
    }
    void drain(int t) override { log.push_back("drain " + std::to_string(t)); }
    void resume(int t) override { log.push_back("resume " + std::to_string(t)); }
    int enableLogs(int on) override {
        log.push_back("logs " + std::to_string(on));
        // Hands back the previous setting, as a caller needs when it switches the logs on for one
        // message and then puts them back as they were.
        int was = logs;
        logs = on;
        return was;
    }
    void enableSavelogs(int on) override { log.push_back("savelogs " + std::to_string(on)); }
    void enableAccounting(int on) override { log.push_back("accounting " + std::to_string(on)); }
    void enableReservationAccounting(int on) override {
        log.push_back("resaccounting " + std::to_string(on));
    }
    void shutdown(int status) override { log.push_back("shutdown " + std::to_string(status)); }
    size_t count(const std::string& prefix) const {
        size_t n = 0;
        // Searching backwards from position 0 can match at the start of a line and nowhere else,
        // so text inside a mail body is not counted. The comparison adds 0 or 1.
        for (const std::string& l : log) n += l.rfind(prefix, 0) == 0;
        return n;
    }
    std::vector<std::string> log;
    int logs = 1;
};

// File systems by directory: id, type and the free counts the next statfs answers.
struct FakeFs {
    struct Fs {
        uint32_t id;
        int64_t type;
        int64_t freeBytes;
        int64_t freeInodes;
    };
    // The pointers are not owned. Two directories given the same Fs report the same id and so
    // count as one file system, and a test can change the free counts between two checks.
    std::map<std::string, Fs*> byDir;
    StatFs fn() {
        // The function keeps a pointer to this FakeFs, which therefore has to outlive the Monitors
        // using it. The tests ensure that by declaring it first.
        return [this](const std::string& d, FsStatus& out) {
            auto it = byDir.find(d);
            if (it == byDir.end()) {
                errno = ENOENT;
                return -1;
            }
            // With blocks of one byte, the number of free blocks equals the number of free bytes,
            // so limits can be compared directly with freeBytes.
            out.blockSize = 1;
            out.freeBlocks = it->second->freeBytes;
            out.freeInodes = it->second->freeInodes;
            out.id[0] = it->second->id;
            out.id[1] = 7;
            out.type = it->second->type;
            return 0;
        };
    }
};

TEST(FsThresholdTest, FiresOnlyOnACrossing) {
    FakeActions a;
    Threshold t(Threshold::Notify, "File System Size", "B", Limits{100, 200}, a);
    struct Step {
        // Running totals after the step, not mails sent by that step: 50 follows 99 and leaves
        // lows at 1, and the last 99 raises it to 2 because 201 had crossed the high mark in
        // between.
        int64_t value;
        size_t lows, highs;
    } steps[] = {
        {150, 0, 0}, {100, 0, 0},  // at the mark: nothing
        {99, 1, 0},  {50, 1, 0},   // below: once
        {200, 1, 0},               // at the high mark: nothing
        {201, 1, 1}, {300, 1, 1},  // above: once
        {99, 2, 1},                // below again
    };
    for (const Step& s : steps) {
        t.check(s.value, "fs");
        EXPECT_EQ(a.count("mail File System Size Low"), s.lows) << s.value;
        EXPECT_EQ(a.count("mail Filesystem Space recovered"), s.highs) << s.value;
    }
    // A new threshold whose first check is already below the mark fires at once.
    FakeActions b;
    Threshold u(Threshold::Notify, "Available Inodes", "", Limits{10, 20}, b);
    u.check(5, "fs");
    EXPECT_EQ(b.count("mail Available Inodes Low"), 1u);
    // A disabled one (-1) never fires.
    Threshold off(Threshold::Notify, "File System Size", "B", Limits{}, b);
    off.check(0, "fs");
    // The one mail is still that of the threshold above, which shares this recorder.
    EXPECT_EQ(b.count("mail"), 1u);
}

TEST(FsMonitorsTest, OneSizeAndOneInodeMonitorPerFileSystem) {
    FakeActions a;
    FakeFs fs;
    FakeFs::Fs one{1, 0xef53, 1000, 1000}, two{2, 0x52654973, 1000, 1000};
    fs.byDir = {{"/log", &one}, {"/spool", &one}, {"/exec", &two}};
    Monitors m(a, fs.fn());
    Settings s;
    s.intervalSeconds = 3600;
    // The order matters, as the monitors and their directory lists come out in the order in which
    // the file systems are first met. The last directory is unknown to the fake, so its statfs
    // fails and it adds no monitor.
    s.dirs = {{"/log", Logs, "log files"},
              {"/spool", Schedd, "spool"},
              {"/exec", Startd, "executable files"},
              {"/missing", History, "history directory"}};
    m.start(s);
    std::vector<const Monitor*> got = m.monitors();
    // Sizes: /log+/spool and /exec; inodes: /log+/spool only (the other is a Reiser file system).
    ASSERT_EQ(got.size(), 3u);
    EXPECT_FALSE(got[0]->inodes());
    EXPECT_EQ(got[0]->dirs(), (std::vector<std::string>{"/log", "/spool"}));
    EXPECT_EQ(got[1]->dirs(), (std::vector<std::string>{"/exec"}));
    EXPECT_TRUE(got[2]->inodes());
    EXPECT_EQ(got[2]->dirs(), (std::vector<std::string>{"/log", "/spool"}));
    for (const Monitor* mon : got) {
        ASSERT_EQ(mon->thresholds().size(), 3u);
        // The thresholds run from the most severe to the mildest, opposite to the limits in
        // Settings, where index 2 is the one that terminates.
        EXPECT_EQ(mon->thresholds()[0]->kind(), Threshold::Terminate);
        EXPECT_EQ(mon->thresholds()[2]->kind(), Threshold::Notify);
    }
    // Interval 0 builds nothing.
    s.intervalSeconds = 0;
    m.start(s);
    EXPECT_TRUE(m.monitors().empty());
}

TEST(FsMonitorsTest, SuspendStopsAndResumesWhatItsDirectoriesServe) {
    FakeActions a;
    FakeFs fs;
    FakeFs::Fs one{1, 0xef53, 50, 1000};
    fs.byDir = {{"/log", &one}, {"/spool", &one}, {"/exec", &one}};
    Monitors m(a, fs.fn());
    Settings s;
    s.intervalSeconds = 3600;
    // Index 1 holds the suspend limits. With 50 bytes free against a low mark of 100, start()
    // suspends without waiting for an interval to pass.
    s.size[1] = Limits{100, 200};
    s.dirs = {
        {"/log", Logs, "log files"}, {"/spool", Schedd, "spool"}, {"/exec", Startd, "executable files"}};
    m.start(s);  // the first check is already below
    std::vector<std::string> want = {"drain 1", "drain 4"};
    // Stops the test here if lines are absent, since the checks below index the log up to 3.
    ASSERT_GE(a.log.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(a.log.begin(), a.log.begin() + 2), want);
    EXPECT_EQ(a.log[2].rfind("mail Zorvane suspended|", 0), 0u);
    for (const char* line :
         {"Zorvane logs are being stopped", "Schedd is being drained", "Startd is being drained"})
        EXPECT_NE(a.log[2].find(line), std::string::npos) << line;
    // None of the three directories is registered for accounting, so the mail must not mention it.
    EXPECT_EQ(a.log[2].find("Accounting"), std::string::npos);
    // The logs go off last, after the drains and the mail.
    EXPECT_EQ(a.log[3], "logs 0");
    a.log.clear();
    one.freeBytes = 150;  // between the marks: nothing
    m.checkAll();
    EXPECT_TRUE(a.log.empty());
    // 500 is above the high mark of 200, which ends the suspension: both drained daemons are
    // resumed, one mail is sent and the logs come back on last.
    one.freeBytes = 500;
    m.checkAll();
    EXPECT_EQ(a.count("resume "), 2u);
    EXPECT_EQ(a.count("mail Zorvane resumed|"), 1u);
    EXPECT_EQ(a.log.back(), "logs 1");
}

TEST(FsMonitorsTest, TerminateMailsAndShutsDownWithAFailureStatus) {
    FakeActions a;
    FakeFs fs;
    FakeFs::Fs one{1, 0xef53, 1000, 3};
    fs.byDir = {{"/log", &one}};
    Monitors m(a, fs.fn());
    Settings s;
    s.intervalSeconds = 3600;
    // Three free inodes are below the low mark of 10, so the first check inside start() already
    // terminates. The size limits stay unset and play no part.
    s.inodes[2] = Limits{10, 20};
    s.dirs = {{"/log", Logs, "log files"}};
    m.start(s);
    // The id in the mail is the pair from FakeFs: 1 from this file system and the fixed 7.
    EXPECT_EQ(a.count("mail Zorvane terminated|Zorvane is being terminated because Filesystem ID = 1 7"), 1u)
        << (a.log.empty() ? "" : a.log[0]);
    EXPECT_EQ(a.log.back(), "shutdown 1");
    // The terminate line is logged with the logs on, and their state is kept.
    EXPECT_EQ(a.logs, 1);
}

TEST(ScaledNumberTest, ParsesAndFormatsSizes) {
    struct Case {
        const char* text;
        bool ok;
        int64_t value;
    } cases[] = {{"2048", true, 2048},
                 {"10K", true, 10240},
                 {"1.5g", true, 1610612736},
                 {"750MB", true, 786432000},
                 {"-1", true, -1},
                 {"12Q", false, 0},
                 {"", false, 0},
                 {"M", false, 0}};
    // Units are powers of 1024 in either case, with an optional B: 1.5g is 1.5 * 1073741824 =
    // 1610612736. A negative number is accepted because -1 disables a limit. An unknown letter,
    // empty text or a unit without a number is refused, and the value is then left unchecked.
    for (const Case& c : cases) {
        int64_t v = 0;
        EXPECT_EQ(zv::ScaledNumber::parse(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    EXPECT_EQ(zv::ScaledNumber::format(512, "B"), "512 B");
    // 1536 / 1024 gives 1.5, shown with one decimal, while 512 stays below the first unit and has
    // none. An empty suffix leaves just the scale letter.
    EXPECT_EQ(zv::ScaledNumber::format(1536, "B"), "1.5 KB");
    EXPECT_EQ(zv::ScaledNumber::format(3 * 1024 * 1024, ""), "3.0 M");
}

}  // namespace
