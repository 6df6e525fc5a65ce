// The node's machine record and its readers on fixture trees under the readers'
// root prefix: /proc/meminfo and /proc/stat, paging rates, the load average, utmp
// and terminal access times; setters and their rounding, change bits, state names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>
#include <utmp.h>

#include <climits>
#include <cstring>

#include "MachineReaders.h"
#include "StartdMachine.h"
#include "testsupport.h"

namespace zvtest {
namespace {

// Gives each test a private directory tree with proc, dev and var/run, and a clock that moves only
// when the test moves it. Tests write the fixture files, call read_proc_fs() to take a snapshot of
// meminfo and stat, then ask the calc functions for figures derived from it. The load average and
// terminal checks need no such call. StartdMachine has readers of its own, so its tests point
// those at this tree and clock as well.
class Fixture {
public:
    Fixture() {
        ::mkdir(dir.file("proc").c_str(), 0755);
        ::mkdir(dir.file("dev").c_str(), 0755);
        ::mkdir(dir.file("var").c_str(), 0755);
        ::mkdir(dir.file("var/run").c_str(), 0755);
        r.setRoot(string(dir.path().c_str()));
        // The lambda keeps a pointer to this object, so a copied or moved Fixture would still read
        // the clock of the original.
        r.setClock([this] { return now; });
    }
    void meminfo(const std::string& t) { writeFile(dir.file("proc/meminfo"), t); }
    void stat(const std::string& t) { writeFile(dir.file("proc/stat"), t); }
    // Moves the clock forward, carrying whole seconds out of tv_usec: 900000 plus 200000 becomes
    // one more second and 100000. Only overflow is carried, so the test that steps back changes
    // tv_sec itself.
    void advance(long sec, long usec = 0) {
        now.tv_sec += sec;
        now.tv_usec += usec;
        while (now.tv_usec >= 1000000) {
            now.tv_usec -= 1000000;
            ++now.tv_sec;
        }
    }
    TempDir dir;
    MachineReaders r;
    // Far enough from zero that a test can subtract idle times of some hundred seconds and still
    // get a valid time.
    timeval now{1000000, 0};
};

// MemTotalX follows MemTotal on purpose: a reader that compared only the prefix could take its 1
// for the total.
const char* kMeminfo =
    "MemTotal:       16384000 kB\n"
    "MemTotalX:      1 kB\n"
    "MemFree:         2048512 kB\n"
    "SwapTotal:         2048 kB\n"
    "SwapFree:          1024 kB\n"
    "Hugepagesize:      2048 kB\n"
    "HugePages_Total:     10\n"
    "HugePages_Free:       4\n";

TEST(StartdReaders, MeminfoKeysAndHugePages) {
    Fixture f;
    f.meminfo(kMeminfo);
    f.stat("cpu  1 2 3\nswap 100 200\n");
    ASSERT_EQ(f.r.read_proc_fs(), 0);
    EXPECT_EQ(f.r.calc_total_regular_real_mem(), 16384000);  // MemTotalX is not MemTotal:
    // Megabytes: 16384000 / 1024.
    EXPECT_EQ(f.r.calc_total_config_real_mem(), 16000);
    EXPECT_EQ(f.r.calc_free_real_mem(), 2048512);
    EXPECT_EQ(f.r.calc_total_virt_mem(), 2048);
    EXPECT_EQ(f.r.calc_free_virt_mem(), 1024);
    // Bytes, from the 2048 kB of Hugepagesize.
    EXPECT_EQ(f.r.calc_large_page_size(), 2048 * 1024);
    EXPECT_EQ(f.r.calc_large_page_count(), 10);
    EXPECT_EQ(f.r.calc_large_page_free(), 4);
    // Megabytes: 10 pages of 2048 kB are 20480 kB.
    EXPECT_EQ(f.r.calc_total_large_page_real_mem(), 20);
    EXPECT_EQ(f.r.current().swap_in, 100);
    EXPECT_EQ(f.r.current().swap_out, 200);
}

TEST(StartdReaders, SnapshotSharedWithinHalfSecondAndFailuresReadZero) {
    Fixture f;
    f.meminfo(kMeminfo);
    f.stat("swap 1 1\n");
    ASSERT_EQ(f.r.read_proc_fs(), 0);
    // This file lacks the other keys, yet the read after the advance succeeds: an absent key is no
    // error, unlike a key without a value.
    f.meminfo("MemTotal: 5 kB\n");
    f.advance(0, 200000);
    ASSERT_EQ(f.r.read_proc_fs(), 0);
    EXPECT_EQ(f.r.calc_total_regular_real_mem(), 16384000) << "read again within 0.5 s";
    f.advance(1);
    ASSERT_EQ(f.r.read_proc_fs(), 0);
    EXPECT_EQ(f.r.calc_total_regular_real_mem(), 5);
    // A malformed key line fails the read; the readers then answer 0, not stale figures.
    f.meminfo("MemFree:\n");
    f.advance(1);
    EXPECT_EQ(f.r.read_proc_fs(), -1);
    EXPECT_EQ(f.r.calc_free_real_mem(), 0);
    ::unlink(f.dir.file("proc/stat").c_str());
    f.advance(1);
    EXPECT_EQ(f.r.read_proc_fs(), -1);
}

TEST(StartdReaders, PagingRatesAndClockStepBack) {
    Fixture f;
    f.meminfo(kMeminfo);
    f.stat("swap 1000 50\n");
    f.r.read_proc_fs();
    EXPECT_EQ(f.r.calc_pages_paged_in(), 0) << "first call";
    EXPECT_EQ(f.r.calc_pages_paged_out(), 0);
    f.stat("swap 1600 80\n");
    // Rates are per second between two snapshots: (1600 - 1000) / 2 = 300 in and (80 - 50) / 2 =
    // 15 out.
    f.advance(2);
    f.r.read_proc_fs();
    EXPECT_EQ(f.r.calc_pages_paged_in(), 300);
    EXPECT_EQ(f.r.calc_pages_paged_out(), 15);
    // Counter wrap is modulo 2^32.
    f.stat("swap -2 80\n");
    f.advance(1);
    f.r.read_proc_fs();
    EXPECT_EQ(f.r.calc_pages_paged_in(), static_cast<int64_t>(4294967294u - 1600u));
    // A clock stepped back: the snapshot is not retaken and the rates stay the
    // last ones, never "all bits set".
    f.stat("swap 100 90\n");
    f.now.tv_sec -= 100;
    EXPECT_EQ(f.r.read_proc_fs(), 0);
    EXPECT_EQ(f.r.calc_pages_paged_in(), static_cast<int64_t>(4294967294u - 1600u));
    EXPECT_EQ(f.r.calc_pages_paged_out(), 0);
}

TEST(StartdReaders, NoSwapLineGivesZeroRates) {
    Fixture f;
    f.meminfo(kMeminfo);
    f.stat("cpu 1 2 3\nintr 5\n");
    f.r.read_proc_fs();
    // Uses up the first call, which answers 0 in any case, so that the zeros checked below come
    // from the absent swap line.
    f.r.calc_pages_paged_in();
    f.advance(1);
    f.r.read_proc_fs();
    EXPECT_EQ(f.r.calc_pages_paged_in(), 0);
    EXPECT_EQ(f.r.calc_pages_paged_out(), 0);
}

TEST(StartdReaders, LoadAverage) {
    Fixture f;
    EXPECT_FLOAT_EQ(f.r.calc_load_avg(), -1.0f);
    writeFile(f.dir.file("proc/loadavg"), "0.50 0.30 0.10 1/200 4242\n");
    EXPECT_FLOAT_EQ(f.r.calc_load_avg(), 0.5f);
    // The first number is readable here, but the line still counts as a failure and gives -1, as
    // does an absent file.
    writeFile(f.dir.file("proc/loadavg"), "0.50 x\n");
    EXPECT_FLOAT_EQ(f.r.calc_load_avg(), -1.0f);
}

// Appends one raw struct utmp, the fixed-size record the file consists of. Zeroing it first and
// copying one byte less than the field keeps ut_line terminated.
void utmpRecord(std::string& out, short type, const char* line) {
    struct utmp u;
    std::memset(&u, 0, sizeof u);
    u.ut_type = type;
    std::strncpy(u.ut_line, line, sizeof u.ut_line - 1);
    out.append(reinterpret_cast<const char*>(&u), sizeof u);
}

// Sets the times after writing, since the write itself would stamp the file with the real time,
// far from the fixture's clock. The parent directory must exist.
void touchAt(const std::string& path, time_t atime) {
    writeFile(path, "");
    struct utimbuf t {
        atime, atime
    };
    ::utime(path.c_str(), &t);
}

TEST(StartdReaders, TerminalIdleFromUtmpAndDevices) {
    Fixture f;
    std::string utmp;
    utmpRecord(utmp, USER_PROCESS, "pts/1");
    utmpRecord(utmp, LOGIN_PROCESS, "tty1");  // not a user process
    utmpRecord(utmp, USER_PROCESS, "tty9");   // no device: idle since the epoch
    writeFile(f.dir.file("var/run/utmp"), utmp);
    ::mkdir(f.dir.file("dev/pts").c_str(), 0755);
    touchAt(f.dir.file("dev/pts/1"), f.now.tv_sec - 300);
    touchAt(f.dir.file("dev/tty1"), f.now.tv_sec - 5);
    touchAt(f.dir.file("dev/mouse"), f.now.tv_sec - 40);
    bool ok = false;
    // The smallest idle time of the user terminals wins: 300 from pts/1 against 1000000 from tty9.
    // Counting tty1 would give 5.
    EXPECT_EQ(f.r.terminalIdle("", "", ok), 300);
    EXPECT_TRUE(ok);
    // A device named by the caller joins the comparison, and its 40 is below 300.
    EXPECT_EQ(f.r.terminalIdle("mouse", "", ok), 40);
    EXPECT_EQ(f.r.ttyIdleTime("tty9"), static_cast<int>(f.now.tv_sec));
    touchAt(f.dir.file("dev/future"), f.now.tv_sec + 100);
    // An access time ahead of the clock gives 0, not a negative idle time.
    EXPECT_EQ(f.r.ttyIdleTime("future"), 0);
    ::unlink(f.dir.file("var/run/utmp").c_str());
    EXPECT_EQ(f.r.terminalIdle("", "", ok), INT_MAX);
    EXPECT_FALSE(ok);
}

TEST(StartdMachineRecord, UserIdleTimeNeverGrowsFasterThanTime) {
    StartdMachine m("node");
    Fixture f;
    m.readers.setRoot(string(f.dir.path().c_str()));
    m.readers.setClock([&] { return f.now; });
    // Empty but readable: no terminal lowers the idle time, so the old baseline grows by the 10 s
    // since the last check.
    writeFile(f.dir.file("var/run/utmp"), "");
    m.last_idle_time = 86400;
    m.last_idle_check = f.now.tv_sec - 10;
    EXPECT_EQ(m.userIdleTime(), 86410);
    m.xEvent(f.now.tv_sec - 3);
    EXPECT_EQ(m.userIdleTime(), 3);
    // Unreadable utmp: the sentinel, and the baseline stays.
    ::unlink(f.dir.file("var/run/utmp").c_str());
    EXPECT_EQ(m.userIdleTime(), INT32_MAX);
    EXPECT_EQ(m.last_idle_time, 3);
}

TEST(StartdMachineRecord, SetterRounding) {
    StartdMachine m("node");
    struct {
        // Kilobytes round to the nearest megabyte, halves up: 1536 is 1.5 and gives 2, 1535 gives
        // 1. Negative input gives 0.
        long kb;
        long mb;
    } cases[] = {{1536, 2}, {1535, 1}, {0, 0}, {-5, 0}, {1048576, 1024}};
    for (auto& c : cases) {
        m.set_free_real_memory_kb(c.kb);
        EXPECT_EQ(m.free_real_memory(), c.mb) << c.kb;
    }
    m.clearChanged();
    m.set_free_real_memory_kb(1048000);  // 1023 MB and 448 KB
    EXPECT_EQ(m.free_real_memory(), 1023);
    EXPECT_TRUE(m.isChanged(25120));
    m.clearChanged();
    // 447 KB over 1023 MB instead of 448, so the rounded value stays the same.
    m.set_free_real_memory_kb(1047999);
    EXPECT_FALSE(m.isChanged(25120)) << "same megabytes mark nothing";
    // The first value is taken whole; the next is averaged with the one held, (4 + 2) / 2 = 3.
    m.set_hierarchical_level_delay(4);
    EXPECT_DOUBLE_EQ(m.hierarchical_level_delay(), 4);
    m.set_hierarchical_level_delay(2);
    EXPECT_DOUBLE_EQ(m.hierarchical_level_delay(), 3);
}

TEST(StartdMachineRecord, ChangeBitsAndReportSet) {
    StartdMachine m("node");
    m.clearChanged();
    // Valid numbers run from 25001 to 25000 + CHANGE_BITS. The three set here lie outside and must
    // be ignored, not land on some other bit.
    m.setChangebit(24000);
    m.setChangebit(25000);
    m.setChangebit(25000 + ZvMachine::CHANGE_BITS + 1);
    for (int s = 24990; s < 25200; ++s) EXPECT_FALSE(m.isChanged(s)) << s;
    const int set[] = {25006, 25012, 25014, 25120, 25099, 25029, 25031, 25041, 25035, 25037, 25054,
                       25118, 25116, 25117, 25119, 25083, 25090, 25149, 25086, 25074, 25087, 25091,
                       25034, 25003, 25132, 25136, 25150, 25157, 25156, 25164, 25155, 25163};
    // Bits are not cleared between rounds, so "default" has to come first, while 25016 is still
    // unset. An empty group or one starting with '+' adds that bit to the 32 listed.
    for (const char* group : {"default", "", "+fast"}) {
        m.set_group(group);
        m.setChangebits();
        int n = 0;
        for (int s = 25001; s <= 25000 + ZvMachine::CHANGE_BITS; ++s) n += m.isChanged(s);
        bool features = std::string(group).empty() || group[0] == '+';
        EXPECT_EQ(n, 32 + (features ? 1 : 0)) << group;
        for (int s : set) EXPECT_TRUE(m.isChanged(s)) << s;
        EXPECT_EQ(m.isChanged(25016), features ? 1 : 0) << group;
    }
}

TEST(StartdMachineRecord, StateNames) {
    StartdMachine m("node");
    struct {
        int max, used;
        // More starters in use than the maximum is still Busy, while a maximum of 0 is None even
        // though 0 of 0 are in use.
        const char* state;
    } cases[] = {{4, 4, "Busy"}, {4, 2, "Running"}, {4, 0, "Idle"}, {0, 0, "None"}, {4, 5, "Busy"}};
    for (auto& c : cases) {
        ZvRunpolicy* p = new ZvRunpolicy();
        p->max_starters = c.max;
        p->starters_in_use = c.used;
        m.setCurrentRunpolicy(p);
        string s;
        m.getStateInfo(s);
        EXPECT_EQ(std::string(s.c_str()), c.state) << c.max << "/" << c.used;
        // An empty name makes initState derive the state from the run policy; a given name, as
        // with Drain below, is kept although the last policy would say Busy.
        m.initState("");
        EXPECT_EQ(std::string(m.startd_state().c_str()), c.state);
    }
    m.initState("Drain");
    EXPECT_EQ(std::string(m.startd_state().c_str()), "Drain");
}

// A machine whose memory reads as zero is given 16 in all three memory fields, and the idle
// baseline starts at 86400 seconds, one day.
TEST(StartdMachineRecord, ResetWithNoMemoryGivesSixteen) {
    StartdMachine m("node");
    Fixture f;
    m.readers.setRoot(string(f.dir.path().c_str()));
    m.readers.setClock([&] { return f.now; });
    f.meminfo("MemTotal: 0 kB\nMemFree: 0 kB\n");
    f.stat("cpu 1\n");
    m.reset("", "");
    EXPECT_EQ(m.real_memory, 16);
    EXPECT_EQ(m.total_real_memory, 16);
    EXPECT_EQ(m.nonpinned_real_memory, 16);
    EXPECT_EQ(m.custom_metric(), 1);
    EXPECT_EQ(m.last_idle_time, 86400);
}

}  // namespace
}  // namespace zvtest
