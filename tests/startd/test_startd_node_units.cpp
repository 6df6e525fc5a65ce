// Topology readers on fixture trees, the CPU affinity table on this machine, the
// process snapshot and the usage of a real process tree, and the process-tracking
// backends (command texts on a directory; cgroup2 groups for real).
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "CpuAffinity.h"
#include "ProcessTable.h"
#include "Startd.h"
#include "Topology.h"
#include "base/printer.h"
#include "config/ZvConfig.h"
#include "model/StepVars.h"
#include "process/Process.h"
#include "process/ProcessTracking.h"
#include "testsupport.h"

namespace zvtest {
namespace {

// Makes every directory of a path from the top down by calling mkdir at each slash and at the last
// character: "a/b" gives "a/" and then "a/b". The result of mkdir is not checked, so directories
// that exist already are passed over and callers may repeat a common prefix.
void mkdirs(const std::string& p) {
    std::string cur;
    for (size_t i = 0; i < p.size(); ++i) {
        cur += p[i];
        if (p[i] == '/' || i + 1 == p.size()) ::mkdir(cur.c_str(), 0755);
    }
}

// cpus logical CPUs; offline: those whose online file holds 0 (cpu0 has none).
void cpuTree(const TempDir& d, int cpus, const std::vector<int>& offline, int deviceTreeCores = 0) {
    for (int c = 0; c < cpus; ++c) {
        std::string dir = d.file("sys/devices/system/cpu/cpu" + std::to_string(c));
        mkdirs(dir);
        if (c > 0)
            writeFile(dir + "/online",
                      std::find(offline.begin(), offline.end(), c) != offline.end() ? "0\n" : "1\n");
    }
    // One empty directory per core. With the default of 0 not even proc/device-tree is made, which
    // is how the callers get a machine without a device tree.
    for (int k = 0; k < deviceTreeCores; ++k)
        mkdirs(d.file("proc/device-tree/cpus/Talvex,POWER@" + std::to_string(k)));
}

// Each case builds a fresh tree and compares the SMT state with the threads per core, which is
// cpus / cores. 8 CPUs on 2 cores are four threads each: with only 0 and 4 online the state is 0,
// and with 2 and 3 offline core 0 runs two threads while core 1 runs four, which gives 3. All 16
// threads on 4 cores give 1. No device tree, or one thread per core, gives 2, as there is nothing
// to switch.
TEST(StartdTopology, CpusCoresAndSmtStates) {
    struct Case {
        const char* name;
        int cpus, cores;
        std::vector<int> offline;
        int smt;
    } cases[] = {
        {"no device tree", 4, 0, {}, 2},
        {"all threads on", 16, 4, {}, 1},
        {"one thread per core", 8, 2, {1, 2, 3, 5, 6, 7}, 0},
        {"two of four", 8, 2, {2, 3}, 3},
        {"as many cores as cpus", 4, 4, {}, 2},
    };
    for (const Case& c : cases) {
        TempDir d;
        cpuTree(d, c.cpus, c.offline, c.cores);
        Topology t(string(d.path().c_str()));
        EXPECT_EQ(t.smtState(), c.smt) << c.name;
        std::vector<int> online = t.onlineCpus();
        EXPECT_EQ(online.size(), static_cast<size_t>(c.cpus) - c.offline.size()) << c.name;
        // Without a device tree the number of cores is left unchecked; only the SMT state and the
        // online CPUs are compared.
        if (c.cores > 0) {
            std::vector<CpuCore> cores = t.cores();
            ASSERT_EQ(cores.size(), static_cast<size_t>(c.cores)) << c.name;
        }
    }
}

// setSmtState rewrites the online files of the secondary threads, and smtState must then read the
// same state back from those files. The second argument is the state wanted, and on this tree of
// four threads per core the three calls go through 3, 0 and 1 in turn.
TEST(StartdTopology, SmtSwitchWritesOnlineFiles) {
    TempDir d;
    cpuTree(d, 16, {}, 4);
    Topology t(string(d.path().c_str()));
    // One character per CPU. The first thread of each core (0, 4, 8, 12) shows as '-' and is not
    // read, since cpu0 has no online file at all.
    auto states = [&] {
        std::string s;
        for (int c = 0; c < 16; ++c)
            s += c % 4 == 0
                     ? '-'
                     : readFile(d.file("sys/devices/system/cpu/cpu" + std::to_string(c) + "/online"))[0];
        return s;
    };
    EXPECT_EQ(t.setSmtState('1', 3), 1);
    // State 3 keeps two threads of each core: the first one and the second, whose file holds 1,
    // while the third and fourth hold 0.
    EXPECT_EQ(states(), "-100-100-100-100");
    EXPECT_EQ(t.smtState(), 3);
    EXPECT_EQ(t.setSmtState('0', 0), 1);
    EXPECT_EQ(states(), "-000-000-000-000");
    EXPECT_EQ(t.smtState(), 0);
    EXPECT_EQ(t.setSmtState('1', 1), 1);
    EXPECT_EQ(states(), "-111-111-111-111");
    // No device tree: nothing to switch, nothing written.
    TempDir flat;
    cpuTree(flat, 4, {});
    // The call still returns 1, so a caller cannot tell from the result that nothing was switched.
    EXPECT_EQ(Topology(string(flat.path().c_str())).setSmtState('0', 0), 1);
    EXPECT_EQ(readFile(flat.file("sys/devices/system/cpu/cpu1/online")), "1\n");
}

// Node 0 has memory and is returned with its CPUs. The only figure in the meminfo of node 1 is 0
// kB, so that node is left out of the result and its CPUs 2 and 3 go to the memoryless list
// instead.
TEST(StartdTopology, NumaNodesAndMemorylessCpus) {
    TempDir d;
    cpuTree(d, 4, {});
    mkdirs(d.file("sys/devices/system/node/node0/cpu0"));
    mkdirs(d.file("sys/devices/system/node/node0/cpu1"));
    writeFile(d.file("sys/devices/system/node/node0/meminfo"),
              "Node 0 MemTotal:       4096 kB\nNode 0 MemFree: 1 kB\n");
    mkdirs(d.file("sys/devices/system/node/node1/cpu2"));
    mkdirs(d.file("sys/devices/system/node/node1/cpu3"));
    writeFile(d.file("sys/devices/system/node/node1/meminfo"), "Node 1 MemFree: 0 kB\n");
    Topology t(string(d.path().c_str()));
    std::vector<int> memoryless;
    std::vector<NumaNode> nodes = t.numaNodes(&memoryless);
    ASSERT_EQ(nodes.size(), 1u);
    // The expected 4096 is the MemTotal figure of node 0, not the 1 kB of its MemFree line.
    EXPECT_EQ(nodes[0].free_kb, 4096);
    EXPECT_EQ(nodes[0].cpus, (std::vector<int>{0, 1}));
    EXPECT_EQ(memoryless, (std::vector<int>{2, 3}));
}

// The lookup goes in two steps: the device's devspec names a directory under proc/device-tree, and
// the associativity file there holds the id. A missing devspec gives -1.
TEST(StartdTopology, DeviceMcmId) {
    TempDir d;
    Topology t(string(d.path().c_str()));
    EXPECT_EQ(t.deviceMcmId("eth0"), -1) << "no devspec";
    mkdirs(d.file("sys/class/net/eth0/device"));
    // The blanks and the newline around the path have to be stripped, or the joined path would not
    // lead to pci@800.
    writeFile(d.file("sys/class/net/eth0/device/devspec"), " /pci@800 \n");
    mkdirs(d.file("proc/device-tree/pci@800"));
    // The words are written as raw bytes in the order of this machine, 64 bytes in all with the
    // unnamed ones zero. The expected 7 is the word at index 3.
    int32_t words[16] = {4, 0, 1, 7, 9};
    writeFile(d.file("proc/device-tree/pci@800/ostrel,associativity"),
              std::string(reinterpret_cast<char*>(words), sizeof words));
    EXPECT_EQ(t.deviceMcmId("eth0"), 7);
    // Only the first word changes, from 4 to 2, and the answer turns from 7 to -1: that word
    // decides whether the entry at index 3 may be used.
    words[0] = 2;
    writeFile(d.file("proc/device-tree/pci@800/ostrel,associativity"),
              std::string(reinterpret_cast<char*>(words), sizeof words));
    EXPECT_EQ(t.deviceMcmId("eth0"), -1);
}

TEST(StartdTopology, RealMachineIsSane) {
    // An empty root reads the running system's own files. The braces matter: with parentheses this
    // line would declare a function instead of an object.
    Topology t{string()};
    std::vector<int> online = t.onlineCpus();
    EXPECT_GE(online.size(), 1u);
    EXPECT_LE(online.size(), static_cast<size_t>(::sysconf(_SC_NPROCESSORS_CONF)));
    size_t inCores = 0;
    // Every online CPU has to belong to exactly one core, so the sizes of the cores add up to the
    // online count. A CPU that was dropped or counted twice would show here.
    for (const CpuCore& c : t.cores()) inCores += c.cpus.size();
    EXPECT_EQ(inCores, online.size());
}

// ---- CPU affinity

cpu_set_t affinityOf(pid_t pid) {
    // The set is cleared first, so that a failed query yields an empty set rather than whatever
    // was on the stack.
    cpu_set_t s;
    CPU_ZERO(&s);
    sched_getaffinity(pid, sizeof s, &s);
    return s;
}

// Forks a process that only waits, as a target for affinity calls. It leaves through _exit so that
// it does not run the exit handlers it inherited from the test program. The caller has to kill and
// reap it.
pid_t sleeper() {
    pid_t p = ::fork();
    if (p == 0) {
        ::pause();
        ::_exit(0);
    }
    return p;
}

// reserveCpu lowers the number of available units and returns what is left; setAffinity then ties
// a process to the lowest free unit without lowering the number again. On four CPUs the calls run:
// reserve 3, bind 3, reserve 2, clear 3. The cleared unit 0 goes to the third process although
// unit 1 is still held.
TEST(StartdAffinity, LogicalModeBindsFreesAndReusesTheLowestUnit) {
    StartdLinuxCpuAffinity a([] { return string("LOGICAL"); });
    int n = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
    ASSERT_EQ(a.reserveCpu("s.1.0"), n - 1);
    ASSERT_EQ(a.totalCpuCount(), n);
    pid_t p1 = sleeper(), p2 = sleeper();
    EXPECT_EQ(a.setAffinity("s.1.0", p1), n - 1);
    cpu_set_t s1 = affinityOf(p1);
    EXPECT_EQ(CPU_COUNT(&s1), 1);
    EXPECT_TRUE(CPU_ISSET(0, &s1));
    // On a machine with one CPU there is no second unit to hand out, so the second process stays
    // unbound and is only cleaned up at the end.
    if (n >= 2) {
        ASSERT_EQ(a.reserveCpu("s.2.0"), n - 2);
        a.setAffinity("s.2.0", p2);
        cpu_set_t s2 = affinityOf(p2);
        EXPECT_TRUE(CPU_ISSET(1, &s2));
        // The status file shows the binding too.
        std::ifstream st("/proc/" + std::to_string(p2) + "/status");
        std::string line, allowed;
        while (std::getline(st, line)) {
            if (line.rfind("Cpus_allowed_list:", 0) == 0) allowed = line;
        }
        EXPECT_NE(allowed.find("\t1"), std::string::npos) << allowed;
    }
    // With two or more CPUs the second step still holds its unit, so one less than the total is
    // available; with a single CPU the clear gives back the only unit there is.
    EXPECT_EQ(a.clearAffinity("s.1.0", p1), n >= 2 ? n - 1 : n);
    EXPECT_EQ(a.clearAffinity("s.1.0", p1), -1) << "second clear finds nothing";
    pid_t p3 = sleeper();
    a.reserveCpu("s.3.0");
    a.setAffinity("s.3.0", p3);
    cpu_set_t s3 = affinityOf(p3);
    EXPECT_TRUE(CPU_ISSET(0, &s3)) << "the freed unit is handed out first";
    for (pid_t p : {p1, p2, p3}) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
    }
}

TEST(StartdAffinity, ExhaustionReleaseAndModes) {
    StartdLinuxCpuAffinity a([] { return string("LOGICAL"); });
    int n = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
    // Reservations are counted, not tied to distinct steps: the same name takes a unit each time
    // until none is left, and the next request gets -1.
    for (int i = 0; i < n; ++i) ASSERT_GE(a.reserveCpu("s"), 0);
    EXPECT_EQ(a.reserveCpu("s"), -1);
    EXPECT_EQ(a.releaseCpu("s"), 1);
    // One unit is back already, so these calls release more than was ever reserved. The number has
    // to stop at the total, or later steps would be promised CPUs that do not exist.
    for (int i = 0; i < n + 3; ++i) a.releaseCpu("s");
    EXPECT_EQ(a.availableCpuCount(), n) << "release never goes above the total";
    // The mode is compared with case, so the lower-case word selects no mode and no table is
    // built. Binding then answers -2, which sets it apart from the -1 of a bind that failed.
    StartdLinuxCpuAffinity off([] { return string("logical"); });
    EXPECT_EQ(off.setAffinity("s", ::getpid()), -2) << "no table";
    EXPECT_EQ(off.availableCpuCount(), -1) << "and the count is left alone";
    // A failed bind (no such process) frees the unit again.
    a.reserveCpu("s");
    int before = a.availableCpuCount();
    // The reservation left n - 1 units, and the failed bind gives that unit back, so n are
    // available again and no entry keeps the pid.
    EXPECT_EQ(a.setAffinity("s", 999999999), -1);
    EXPECT_EQ(a.availableCpuCount(), before + 1);
    for (const auto& e : a.entries()) EXPECT_EQ(e.pid, 0);
}

// In this mode a unit is a package and its mask covers all the logical CPUs in it. With lcpu / 2
// as the package, CPUs 0 and 1 share unit 0, 2 and 3 share unit 1, and an odd CPU at the end has
// one of its own: five CPUs give (5 + 1) / 2 = 3 units.
TEST(StartdAffinity, PhysicalModeMergesPackages) {
    StartdLinuxCpuAffinity a([] { return string("PHYSICAL"); });
    // The mapping has to be set before initialize, which builds the table from it.
    a.setPackageOf([](int lcpu) { return lcpu / 2; });
    a.initialize();
    int n = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
    std::vector<StartdLinuxCpuAffinity::CpuMap> e = a.entries();
    ASSERT_EQ(static_cast<int>(e.size()), (n + 1) / 2);
    EXPECT_EQ(e[0].lcpu, 0);
    EXPECT_EQ(e[0].pcpu, 0);
    if (n >= 2) {
        EXPECT_TRUE(CPU_ISSET(1, &e[0].mask));
    }
    EXPECT_EQ(a.availableCpuCount(), (n + 1) / 2);
    StartdLinuxCpuAffinity bad([] { return string("PHYSICAL"); });
    bad.setPackageOf([](int) { return -1; });
    EXPECT_EQ(bad.reserveCpu("s"), -1) << "unknown packages fail the build";
}

// ---- process snapshot and usage

TEST(StartdProcessTable, StatLineWithBlanksAndParentheses) {
    _ProcInfo r;
    std::string tail;
    // Every value equals its position in the line counted from zero, with pid at 0, the name at 1,
    // the state at 2 and the parent at 3. A parser that is off by one therefore shows up as a
    // wrong number: utime must be 13, cstime 16, nswap 35.
    for (int i = 4; i < 45; ++i) tail += " " + std::to_string(i);
    ASSERT_EQ(ProcessTable::setFieldsFromStat(r, ("123 (my prog) R 1" + tail).c_str()), 1);
    EXPECT_EQ(r.pid, 123);
    EXPECT_STREQ(r.comm, "my prog");
    EXPECT_EQ(r.state, 'R');
    EXPECT_EQ(r.ppid, 1);
    EXPECT_EQ(r.utime, 13);
    EXPECT_EQ(r.cstime, 16);
    EXPECT_EQ(r.minflt, 9u);
    EXPECT_EQ(r.nswap, 35u);
    _ProcInfo q;
    ProcessTable::setFieldsFromStat(q, ("7 (a) b) c (with a long name) S 3" + tail).c_str());
    EXPECT_STREQ(q.comm, "a) b) c (with a ") << "the last ')' ends the name; 16 characters kept";
    EXPECT_EQ(q.ppid, 3);
}

// Writes a stat file of 45 items in which everything after the parent is zero except utime at
// position 13 and cutime at position 15, counted from zero. Both times are in clock ticks.
void statFile(const TempDir& d, int pid, int ppid, long long utime, long long cutime,
              const char* name = "proc") {
    mkdirs(d.file("proc/" + std::to_string(pid)));
    std::string line = std::to_string(pid) + " (" + name + ") S " + std::to_string(ppid);
    for (int f = 4; f < 45; ++f) {
        long long v = f == 13 ? utime : f == 15 ? cutime : 0;
        line += " " + std::to_string(v);
    }
    writeFile(d.file("proc/" + std::to_string(pid) + "/stat"), line + "\n");
}

TEST(StartdProcessTable, FixtureTreeSumsDescendantsAndSkipsVanished) {
    TempDir d;
    // The times are given as multiples of the tick rate, so that the expected seconds hold for any
    // rate.
    long tck = ZV_CLK_TCK;
    statFile(d, 1, 0, 0, 0, "init");
    statFile(d, 10, 1, 2 * tck, 0, "starter");      // starter: 2 s of its own
    statFile(d, 11, 10, tck / 2, tck, "task");      // child: 0.5 s, its ended children 1 s
    statFile(d, 12, 10, tck, 0, "task");            // child: 1 s
    statFile(d, 13, 11, 3 * tck, 0, "grandchild");  // grandchild: 3 s
    statFile(d, 14, 1, 7 * tck, 0, "escaped");      // reparented to 1: not counted
    mkdirs(d.file("proc/15"));                      // vanished between listing and stat
    ProcessTable t;
    t.setRoot(string(d.path().c_str()));
    ASSERT_EQ(t.walk_tree(), 1);
    // The seven directories give six processes: pid 15 has no stat file and is skipped without
    // failing the walk.
    EXPECT_EQ(t.numProcs(), 6);
    rusage64 starter, job;
    // The job is all descendants of the starter without the starter itself: 0.5 + 1 for pid 11 and
    // its ended children, 1 for pid 12 and 3 for pid 13 make 5.5 s. The 2 s of pid 10 are reported
    // apart.
    t.collect_job_usage(t.find(10), starter, job);
    EXPECT_EQ(starter.utime_sec, 2);
    EXPECT_EQ(job.utime_sec, 5);
    EXPECT_EQ(job.utime_usec, 500000);
    int kids[2];
    // Only direct children are listed, so pid 13 is not among them. An array that is too small
    // gives 0 rather than a partial list, which a caller cannot tell from having no children.
    EXPECT_EQ(t.get_child_pids(10, 2, kids), 2);
    EXPECT_EQ(t.get_child_pids(10, 1, kids), 0) << "two children do not fit in one";
    // A stat file with too few items fails the snapshot.
    mkdirs(d.file("proc/16"));
    writeFile(d.file("proc/16/stat"), "16 (short) S 1 2 3\n");
    EXPECT_EQ(t.walk_tree(), 0);
}

TEST(StartdProcessTable, ThousandAndOneRecordsGrowTheArray) {
    TempDir d;
    // Pid 1 is the root and the other 1029 are its children. The capacity is compared exactly, so
    // a change to the way the array grows has to change that number too, while the table size is
    // only given a lower bound.
    for (int pid = 1; pid <= 1030; ++pid) statFile(d, pid, pid == 1 ? 0 : 1, 0, 0);
    ProcessTable t;
    t.setRoot(string(d.path().c_str()));
    ASSERT_EQ(t.walk_tree(), 1);
    EXPECT_EQ(t.numProcs(), 1030);
    EXPECT_EQ(t.procInfoCapacity(), 1123);
    EXPECT_GE(t.tableSize(), 1031);
}

// A process tree that burns a known CPU time: the starter forks a child that
// forks a grandchild; each spins for its share, then they wait to be measured.
TEST(StartdProcessTable, RealTreeBurnsKnownCpuTime) {
    // Each process writes one byte to this pipe when its share of CPU time is spent. Three bytes
    // mean that all of them are done, and as they then pause instead of exiting, the snapshot
    // finds the tree whole and its times at rest.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    auto spin = [](double seconds) {
        timespec start{}, now{};
        // The clock counts the CPU time of the calling process only, so a process that is kept
        // waiting for a CPU spins longer in real time but burns the same share.
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
        do {
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        } while ((now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9 < seconds);
    };
    pid_t starter = ::fork();
    if (starter == 0) {
        pid_t child = ::fork();
        if (child == 0) {
            pid_t grand = ::fork();
            if (grand == 0) {
                spin(0.3);
                (void)!::write(ready[1], "g", 1);
                ::pause();
                ::_exit(0);
            }
            spin(0.2);
            (void)!::write(ready[1], "c", 1);
            ::pause();
            ::_exit(0);
        }
        spin(0.1);
        (void)!::write(ready[1], "s", 1);
        ::pause();
        ::_exit(0);
    }
    char b[3];
    size_t got = 0;
    // A read may return fewer bytes than were asked for, as the three writes come at different
    // times, so the loop goes on until all have arrived.
    while (got < 3) {
        ssize_t n = ::read(ready[0], b, 3 - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ProcessTable t;
    ASSERT_EQ(t.walk_tree(), 1);
    rusage64 s, j;
    t.collect_job_usage(t.find(starter), s, j);
    // User and system time are added, because the clock calls in the spin may be charged to
    // either. The job is the child's 0.2 s and the grandchild's 0.3 s; the tolerances leave room
    // for the coarse ticks of /proc.
    double st = s.utime_sec + s.utime_usec / 1e6 + s.stime_sec + s.stime_usec / 1e6;
    double jt = j.utime_sec + j.utime_usec / 1e6 + j.stime_sec + j.stime_usec / 1e6;
    EXPECT_NEAR(st, 0.1, 0.06);
    EXPECT_NEAR(jt, 0.5, 0.12);
    // The whole tree ends: the descendants the snapshot found, then the starter.
    std::vector<int> tree{starter};
    // The list grows while it is walked, so it is indexed and not iterated: push_back may move the
    // elements. The pids come from the snapshot taken earlier, which still holds the parent links.
    for (size_t k = 0; k < tree.size(); ++k) {
        int kids[16];
        int n = t.get_child_pids(tree[k], 16, kids);
        for (int i = 0; i < n; ++i) tree.push_back(kids[i]);
    }
    for (int p : tree) ::kill(p, SIGKILL);
    ::waitpid(starter, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

// ---- process tracking

TEST(StartdTracking, FileBackendTextsAndJobList) {
    // This backend passes text through files: a command is written to pt_cmd exactly as given,
    // without a newline, and the job list is pt_jobs returned unchanged.
    TempDir d;
    mkdirs(d.file("processtracking"));
    writeFile(d.file("processtracking/pt_cmd"), "");
    writeFile(d.file("modules"), "ext4 1 0\nproctrk_v2 12 0 - Live\n");
    FileTrackingBackend b(string(d.path().c_str()));
    string why;
    EXPECT_TRUE(b.loaded(why)) << "a prefix match counts";
    ASSERT_GT(b.command(string("2,1234")), 0);
    EXPECT_EQ(readFile(d.file("processtracking/pt_cmd")), "2,1234");
    writeFile(d.file("processtracking/pt_jobs"), "2\n1234 512\n5678 256\n");
    string text;
    ASSERT_TRUE(b.jobList(text));
    EXPECT_EQ(std::string(text.c_str()), "2\n1234 512\n5678 256\n");
    writeFile(d.file("modules"), "ext4 1 0\n");
    // The module list is read again on each call, so a module that has gone is noticed.
    EXPECT_FALSE(b.loaded(why));
}

TEST(StartdTracking, CgroupGroupsFreezeResumeKillAndListJobs) {
    string mount = CgroupTrackingBackend::findMount(string("/proc/self/mountinfo"));
    // On a CI machine a missing hierarchy is a failure, so that the test cannot drop out there
    // unnoticed; elsewhere it is skipped.
    if (mount.empty() && std::getenv("CI")) FAIL() << "no cgroup2 hierarchy is mounted";
    if (mount.empty()) GTEST_SKIP() << "no cgroup2 hierarchy";
    // The pid in the node name keeps test runs at the same time on one machine out of each other's
    // groups.
    std::string node = "t" + std::to_string(::getpid());
    CgroupTrackingBackend b{string(node.c_str())};
    string why;
    ASSERT_TRUE(b.loaded(why)) << why.c_str();
    // Commands are texts that begin with a number. As used here, 3 checks the version, 2 registers
    // a starter by pid, 4 freezes its group, 5 resumes it and 6 stores a state that the job list
    // shows. A positive result means success.
    EXPECT_GT(b.command(string("0,1")), 0);
    EXPECT_GT(b.command(string("3,1000")), 0);
    EXPECT_LT(b.command(string("3,999")), 0) << "only version 1000";
    // A starter with a double-forked, setsid'd grandchild: it stays in the group.
    int pfd[2];
    // The starter blocks on this pipe until it has been registered. Children inherit the group of
    // their parent when they are forked, so forking before the registration would leave them
    // outside.
    ASSERT_EQ(::pipe(pfd), 0);
    pid_t starter = ::fork();
    if (starter == 0) {
        char c;
        (void)!::read(pfd[0], &c, 1);  // registered
        // The process in the middle exits at once, and the grandchild has a session of its own and
        // a new parent. Nothing but the group ties it to the starter any more.
        if (::fork() == 0) {
            ::setsid();
            if (::fork() == 0)
                for (;;) ::pause();
            ::_exit(0);
        }
        for (;;) ::pause();
    }
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "2,%d", starter);
    ASSERT_GT(b.command(string(cmd)), 0);
    (void)!::write(pfd[1], "x", 1);
    ASSERT_TRUE(waitFor([&] { return b.jobProcesses(starter).size() >= 2; })) << "escapee in the group";
    std::snprintf(cmd, sizeof cmd, "4,%d,0", starter);
    EXPECT_GT(b.command(string(cmd)), 0);
    // The registration made a group named after the starter's pid. The file is read once without
    // waiting, so the freeze command may return only when the group is really frozen.
    std::string events =
        readFile(std::string(b.base().c_str()) + "/" + std::to_string(starter) + "/cgroup.events");
    EXPECT_NE(events.find("frozen 1"), std::string::npos) << events;
    std::snprintf(cmd, sizeof cmd, "5,%d,0", starter);
    EXPECT_GT(b.command(string(cmd)), 0);
    std::snprintf(cmd, sizeof cmd, "6,%d,%d", starter, 512);
    // Storing the state can fail on some hierarchies. The list then shows 0 for the job, so the
    // expected text follows the result of this command.
    bool stateKept = b.command(string(cmd)) > 0;
    string list;
    ASSERT_TRUE(b.jobList(list));
    // The first line of a job list is the number of jobs, followed by one line with pid and state
    // for each.
    std::string expect = "1\n" + std::to_string(starter) + " " + (stateKept ? "512" : "0") + "\n";
    EXPECT_EQ(std::string(list.c_str()), expect);
    EXPECT_EQ(b.killJob(starter), 0);
    ::waitpid(starter, nullptr, 0);
    EXPECT_TRUE(waitFor([&] { return b.jobProcesses(starter).empty(); })) << "the whole tree is gone";
    // A group can be removed only when no live process is left in it, so ending the job is tried
    // until it succeeds.
    ASSERT_TRUE(waitFor([&] { return b.endJob(starter) == 0; }));
    ASSERT_TRUE(b.jobList(list));
    EXPECT_EQ(std::string(list.c_str()), "0\n");
    ::rmdir(b.base().c_str());
}

// A starter made in its step's group: clone3 into a group made before the spawn,
// which carries the starter's pid, so the registration moves nothing and every
// command by pid reaches the group; a restarted daemon's job list finds it by that
// pid. A failed spawn leaves no group; an identity change still happens in the
// child; the next load removes spawn groups an ended daemon left empty.
TEST(StartdTracking, AStarterIsBornInItsGroupWhichKeepsItsPid) {
    string mount = CgroupTrackingBackend::findMount(string("/proc/self/mountinfo"));
    if (mount.empty() && std::getenv("CI")) FAIL() << "no cgroup2 hierarchy is mounted";
    if (mount.empty()) GTEST_SKIP() << "no cgroup2 hierarchy";
    std::string node = "b" + std::to_string(::getpid());
    CgroupTrackingBackend b{string(node.c_str())};
    string why;
    ASSERT_TRUE(b.loaded(why)) << why.c_str();
    const std::string base = b.base().c_str();
    auto spawnGroups = [&] {
        int n = 0;
        if (DIR* d = ::opendir(base.c_str())) {
            while (dirent* e = ::readdir(d)) n += std::strncmp(e->d_name, "spawn.", 6) == 0;
            ::closedir(d);
        }
        return n;
    };
    struct Case {
        const char* what;
        bool asNobody;
    } cases[] = {{"as the daemon", false}, {"as another user", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct Tree : Process {};
        Tree t;
        if (c.asNobody) t.runAs(65534, 65534);
        string group;
        // The call makes the group, fills in its name and returns a descriptor of it. The
        // descriptor has to be given to the process object before the spawn, since the child is
        // placed while it is being created.
        int fd = b.openSpawnGroup(group);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(spawnGroups(), 1);
        t.spawnIntoCgroup(fd);
        // The shell starts two sleeps and waits for them, so the group holds three processes for
        // as long as the test needs them. The arrays are there because argv takes pointers to
        // writable characters.
        char sh[] = "/bin/sh", dashc[] = "-c", script[] = "sleep 60 & sleep 60 & wait";
        char* argv[] = {sh, dashc, script, nullptr};
        int pid = t.spawnv(nullptr, -1, nullptr, "/bin/sh", argv);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(Process::lastSpawnBornInCgroup());
        EXPECT_GE(b.adoptSpawnGroup(fd, group, pid, true), 0);
        char cmd[64];
        std::snprintf(cmd, sizeof cmd, "2,%d", pid);
        EXPECT_GT(b.command(string(cmd)), 0);
        // A starter forked outside gets a group named after its pid when it is registered. Here no
        // such directory may appear, since the starter already sits in its spawn group.
        EXPECT_FALSE(std::ifstream(base + "/" + std::to_string(pid)).good()) << "nothing was moved";
        std::string cg = readFile("/proc/" + std::to_string(pid) + "/cgroup");
        EXPECT_NE(cg.find("/zorv." + node + "/" + std::string(group.c_str()) + "\n"), std::string::npos)
            << cg;
        EXPECT_TRUE(waitFor([&] { return b.jobProcesses(pid).size() == 3u; }))
            << "the shell and both children in the group";
        if (c.asNobody) {
            std::string st = readFile("/proc/" + std::to_string(pid) + "/status");
            // The four numbers are the real, effective, saved and file system user ids; all of
            // them must have changed, and the supplementary groups must begin with the new group.
            EXPECT_NE(st.find("Uid:\t65534\t65534\t65534\t65534"), std::string::npos) << st;
            EXPECT_NE(st.find("Groups:\t65534"), std::string::npos) << st;
        }
        // A restarted daemon: its job list names the starter, and a freeze by pid
        // reaches the group.
        CgroupTrackingBackend again{string(node.c_str())};
        ASSERT_TRUE(again.loaded(why));
        string list;
        ASSERT_TRUE(again.jobList(list));
        // The state is 0 because no state was stored for this job. Where the pid cannot be kept
        // with the group, the list is empty and the commands by pid are left out.
        bool attributes = std::string(list.c_str()) == "1\n" + std::to_string(pid) + " 0\n";
        if (attributes) {
            std::snprintf(cmd, sizeof cmd, "4,%d,0", pid);
            EXPECT_GT(again.command(string(cmd)), 0);
            EXPECT_NE(readFile(base + "/" + std::string(group.c_str()) + "/cgroup.events").find("frozen 1"),
                      std::string::npos);
            std::snprintf(cmd, sizeof cmd, "5,%d,0", pid);
            EXPECT_GT(again.command(string(cmd)), 0);
        } else {
            EXPECT_EQ(std::string(list.c_str()), "0\n") << "no extended attributes on this hierarchy";
        }
        EXPECT_EQ(b.killJob(pid), 0);
        t.wait();
        EXPECT_TRUE(waitFor([&] { return b.jobProcesses(pid).empty(); }));
        EXPECT_TRUE(waitFor([&] { return b.endJob(pid) == 0; }));
        // The group has to be gone before the next case, which expects to find exactly one after
        // making its own.
        EXPECT_EQ(spawnGroups(), 0);
    }
    // A spawn that failed: the group goes with it.
    string group;
    int fd = b.openSpawnGroup(group);
    ASSERT_GE(fd, 0);
    // Without a child there is no pid to keep; the call returns -1 and removes the group itself.
    EXPECT_EQ(b.adoptSpawnGroup(fd, group, -1, false), -1);
    EXPECT_EQ(spawnGroups(), 0);
    // An ended daemon's empty spawn group is removed at the next load.
    ASSERT_EQ(::mkdir((base + "/spawn.1.0").c_str(), 0755), 0);
    CgroupTrackingBackend again{string(node.c_str())};
    ASSERT_TRUE(again.loaded(why));
    EXPECT_EQ(spawnGroups(), 0);
    ::rmdir(base.c_str());
}

// A prestarted starter is born in a group of its own that no command reaches and the
// job list does not show until its registration, which then moves nothing; one that
// ends without a registered step takes its group with it once nothing of it is left.
TEST(StartdTracking, APrestartedStarterWaitsInItsGroupUntilItsRegistration) {
    string mount = CgroupTrackingBackend::findMount(string("/proc/self/mountinfo"));
    if (mount.empty() && std::getenv("CI")) FAIL() << "no cgroup2 hierarchy is mounted";
    if (mount.empty()) GTEST_SKIP() << "no cgroup2 hierarchy";
    std::string node = "p" + std::to_string(::getpid());
    CgroupTrackingBackend b{string(node.c_str())};
    string why;
    ASSERT_TRUE(b.loaded(why)) << why.c_str();
    const std::string base = b.base().c_str();
    // Counts every subdirectory whatever its name, so a group named after a pid would be seen too
    // if the registration moved the starter into one.
    auto groups = [&] {
        int n = 0;
        if (DIR* d = ::opendir(base.c_str())) {
            while (dirent* e = ::readdir(d)) n += e->d_type == DT_DIR && e->d_name[0] != '.';
            ::closedir(d);
        }
        return n;
    };
    for (bool registered : {true, false}) {
        SCOPED_TRACE(registered ? "registered" : "never registered");
        struct Tree : Process {};
        Tree t;
        string group;
        int fd = b.openSpawnGroup(group);
        ASSERT_GE(fd, 0);
        t.spawnIntoCgroup(fd);
        char sh[] = "/bin/sh", dashc[] = "-c", script[] = "sleep 60 & sleep 60 & wait";
        char* argv[] = {sh, dashc, script, nullptr};
        int pid = t.spawnv(nullptr, -1, nullptr, "/bin/sh", argv);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(Process::lastSpawnBornInCgroup());
        ASSERT_EQ(b.parkSpawnGroup(fd, group, pid, true), 0);
        const std::string dir = base + "/" + std::string(group.c_str());
        // The members are read straight from the group's own file, because the backend does not
        // answer for a parked group by pid.
        auto inside = [&] {
            std::ifstream f(dir + "/cgroup.procs");
            std::vector<int> v;
            for (int p; f >> p;) v.push_back(p);
            return v;
        };
        EXPECT_TRUE(waitFor([&] { return inside().size() == 3u; })) << "the tree is born in the group";
        string list;
        ASSERT_TRUE(b.jobList(list));
        EXPECT_EQ(std::string(list.c_str()), "0\n");
        EXPECT_TRUE(b.jobProcesses(pid).empty()) << "no command reaches a parked group";
        if (registered) {
            char cmd[64];
            std::snprintf(cmd, sizeof cmd, "2,%d", pid);
            // The registration turns the parked group into the group of a job: from here on the
            // same pid lists its processes and reaches it with commands.
            EXPECT_GT(b.command(string(cmd)), 0);
            EXPECT_EQ(groups(), 1) << "nothing was moved";
            EXPECT_EQ(b.jobProcesses(pid).size(), 3u);
            CgroupTrackingBackend again{string(node.c_str())};
            ASSERT_TRUE(again.loaded(why));
            ASSERT_TRUE(again.jobList(list));
            if (std::string(list.c_str()) != "0\n") {  // "0": no extended attributes on this hierarchy
                EXPECT_EQ(std::string(list.c_str()), "1\n" + std::to_string(pid) + " 0\n");
            }
            EXPECT_EQ(b.killJob(pid), 0);
            t.wait();
            EXPECT_TRUE(waitFor([&] { return b.jobProcesses(pid).empty(); }));
            EXPECT_TRUE(waitFor([&] { return b.endJob(pid) == 0; }));
        } else {
            // The starter ends; what it left keeps the group, which goes once they end.
            t.kill(SIGKILL);
            t.wait();
            // Only the starter is dead; its two sleeps live on in the group. The call still
            // returns 0 although the group stays, so the result does not say that the directory is
            // gone.
            EXPECT_EQ(b.endJob(pid), 0);
            EXPECT_EQ(groups(), 1);
            for (int p : inside()) ::kill(p, SIGKILL);
            EXPECT_TRUE(waitFor([&] { return inside().empty(); }));
            // Ending the job again repeats the attempt to remove the group. The directory count is
            // checked instead of the result, which was 0 before the removal as well.
            EXPECT_TRUE(waitFor([&] {
                b.endJob(pid);
                return groups() == 0;
            }));
        }
        EXPECT_EQ(groups(), 0);
    }
    // A spawn that was not made inside: the group goes at once.
    string group;
    int fd = b.openSpawnGroup(group);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(b.parkSpawnGroup(fd, group, 12345, false), -1);
    EXPECT_EQ(groups(), 0);
    ::rmdir(base.c_str());
}

// The daemon's use of the group of a step: the step's whole tree, a setsid'd
// grandchild too, is listed, ended at once, and the empty group removed.
TEST(StartdTracking, DaemonEndsAStepsWholeTreeThroughItsGroup) {
    string mount = CgroupTrackingBackend::findMount(string("/proc/self/mountinfo"));
    if (mount.empty() && std::getenv("CI")) FAIL() << "no cgroup2 hierarchy is mounted";
    if (mount.empty()) GTEST_SKIP() << "no cgroup2 hierarchy";
    Startd daemon(1);
    NodeTracking& d = daemon.tracking();
    auto c = std::make_unique<ZvConfig>();
    // Tracking has to be switched on in the configuration, and the configuration has to be parsed,
    // refined and handed to the daemon before the load query, which is expected to find the
    // backend ready.
    std::string cfg = "PROCESS_TRACKING = true\n[machine alpha]\n";
    c->parseText(cfg.c_str(), "/cfg/Zorv_config");
    c->refineConfigObjects();
    daemon.setConfiguration(std::move(c));
    ASSERT_EQ(d.process_tracking_query_load(), 0);
    ASSERT_EQ(d.process_tracking_loaded, 1);
    int pfd[2];
    ASSERT_EQ(::pipe(pfd), 0);
    // The same gate as in the tests of the backend: the starter forks only after it has been
    // registered, so that its descendants are born in the group.
    pid_t starter = ::fork();
    if (starter == 0) {
        char ch;
        (void)!::read(pfd[0], &ch, 1);
        if (::fork() == 0) {
            ::setsid();
            if (::fork() == 0)
                for (;;) ::pause();
            ::_exit(0);
        }
        for (;;) ::pause();
    }
    ASSERT_EQ(d.process_tracking_register_job(starter), 0);
    (void)!::write(pfd[1], "x", 1);
    ASSERT_TRUE(waitFor([&] { return d.process_tracking_job_processes(starter).size() >= 2; }));
    // The pids are taken before the kill, as the group lists nothing afterwards and they are
    // needed to check each process by itself.
    std::vector<int> tree = d.process_tracking_job_processes(starter);
    EXPECT_EQ(d.process_tracking_kill_job(starter), 0);
    ::waitpid(starter, nullptr, 0);
    EXPECT_EQ(d.process_tracking_end_job(starter), 0);
    for (int p : tree) {
        if (p == starter) continue;
        // Signal 0 sends nothing and only asks whether the pid exists. An ended process still
        // answers until its new parent has reaped it, hence the wait. The starter is left out
        // because it was reaped above and its pid may be in use again.
        EXPECT_TRUE(waitFor([&] { return ::kill(p, 0) != 0; })) << p << " escaped";
    }
    EXPECT_TRUE(d.process_tracking_job_processes(starter).empty());
    ::close(pfd[0]);
    ::close(pfd[1]);
}

}  // namespace
}  // namespace zvtest

// A new step variables record: no process limit (every hard and soft limit -1),
// SMT as is (2), no blocking setting (-1), restartable, no flags, and the output
// printers' open on the standard streams does nothing.
TEST(StartdStepVarsDefaults, NewRecordHasNoLimitsAndTheDefaults) {
    StepVars v;
    struct Case {
        const char* what;
        // Both sides are widened to long long so that one table can hold limits and settings of
        // different integer types.
        long long value, want;
    } cases[] = {
        {"cpu hard", v.limits().cpu_hard, -1},
        {"cpu soft", v.limits().cpu_soft, -1},
        {"file hard", v.limits().file_hard, -1},
        {"file soft", v.limits().file_soft, -1},
        {"data hard", v.limits().data_hard, -1},
        {"data soft", v.limits().data_soft, -1},
        {"core hard", v.limits().core_hard, -1},
        {"core soft", v.limits().core_soft, -1},
        {"stack hard", v.limits().stack_hard, -1},
        {"stack soft", v.limits().stack_soft, -1},
        {"rss hard", v.limits().rss_hard, -1},
        {"rss soft", v.limits().rss_soft, -1},
        {"nproc hard", v.limits().nproc_hard, -1},
        {"nproc soft", v.limits().nproc_soft, -1},
        {"nofile hard", v.limits().nofile_hard, -1},
        {"nofile soft", v.limits().nofile_soft, -1},
        {"memlock hard", v.limits().memlock_hard, -1},
        {"memlock soft", v.limits().memlock_soft, -1},
        {"as hard", v.limits().as_hard, -1},
        {"as soft", v.limits().as_soft, -1},
        {"locks hard", v.limits().locks_hard, -1},
        {"locks soft", v.limits().locks_soft, -1},
        {"wall hard", v.limits().wall_hard, -1},
        {"wall soft", v.limits().wall_soft, -1},
        {"job cpu hard", v.limits().job_cpu_hard, -1},
        {"job cpu soft", v.limits().job_cpu_soft, -1},
        {"ckpt hard", v.limits().ckpt_hard, -1},
        {"ckpt soft", v.limits().ckpt_soft, -1},
        {"smt", v.smt, 2},
        {"blocking", v.blocking, -1},
        {"restart", v.restart, 1},
        {"flags", v.flags, 0},
        {"image size", v.image_size, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.value, c.want) << c.what;
    EXPECT_TRUE(v.environment.empty());
    PrinterToStdout out;
    // The name given to open is ignored: the printer still reports stdout as its name and its
    // stream.
    EXPECT_EQ(out.open("elsewhere"), 0);
    EXPECT_STREQ(out.getName(), "stdout");
    EXPECT_EQ(out.get_fp(), stdout);
    EXPECT_EQ(out.dcopy(nullptr), -1);
}
