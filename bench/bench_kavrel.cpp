// Checkpoints through the master (the KavRel road) on the node's test fixture
// (tests/startd/startd_ckpt.h: the real node daemon and Zorv_master, fake starters,
// the scheduler stand-in), as a test program. Two figures, each beside a raw
// reference of the same run:
//   fifty at once   50 running KavRel steps, their 50 orders sent back to back by
//                   one client: the first order's send to the 50th checkpoint
//                   program started (its line in pelk.log). Target: within 1 s, and
//                   no child left and no descriptor more in the master after each
//                   round than after the first (threads: at most one short-lived). Raw: the same 50
//                   programs forked and executed at once.
//   behind the wait a kill of a step whose checkpoint runs makes the node abort it
//                   and kill one second later; meanwhile other transactions (a kill
//                   of an unknown step) are timed back to back for 1.5 s. Target: none
//                   waits more than 100 ms longer than the same transaction with no
//                   checkpoint wait (raw: the same loop before the kill).
// Needs root. Run: bench_kavrel [rounds]   (default 5).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/startd/startd_ckpt.h"

using namespace zvtest;
using Clock = std::chrono::steady_clock;

namespace {

int gRounds = 5;

// Polls cond every 0.5 ms (waitFor's 5 ms would be most of a figure); false after limit.
template <class F>
bool until(F cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto end = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() > end) return false;
        ::usleep(500);
    }
    return true;
}

double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

void show(const char* name, std::vector<double> v) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    std::printf("%-52s median %.1f ms (min..max %.1f..%.1f, %zu)\n", name, v[v.size() / 2], v.front(),
                v.back(), v.size());
    std::fflush(stdout);
}

size_t entries(const std::string& path) {
    size_t n = 0;
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// Processes whose parent is pid.
size_t childrenOf(pid_t pid) {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            std::ifstream st(std::string("/proc/") + e->d_name + "/stat");
            std::string line;
            std::getline(st, line);
            size_t p = line.rfind(')');
            int ppid = 0;
            if (p != std::string::npos && std::sscanf(line.c_str() + p + 2, "%*c %d", &ppid) == 1 &&
                ppid == pid)
                ++n;
        }
        ::closedir(d);
    }
    return n;
}

struct Holdings {
    size_t fds, threads, children;
};

Holdings holdings(pid_t pid) {
    std::string p = "/proc/" + std::to_string(pid);
    return {entries(p + "/fd"), entries(p + "/task"), childrenOf(pid)};
}

class KavRelBench : public StartdKavRel {
protected:
    std::unique_ptr<Child> orderAsync(const std::string& id, int type, const std::string& out) {
        return std::make_unique<Child>(
            std::vector<std::string>{build + "/tests/startd/zv_fakeschedd", "order", "-h", host, "-p",
                                     std::to_string(streamPort), "-s", id, "-y", std::to_string(type), "-k",
                                     "2"},
            env(), out);
    }
    // One job command as the scheduler, its round trip.
    double timedCommand(int cmd, const std::string& step, const std::string& out) {
        auto t0 = Clock::now();
        Child c({build + "/tests/startd/zv_fakeschedd", "cmd", "-h", host, "-p", std::to_string(streamPort),
                 "-c", std::to_string(cmd), "-s", step, "-t", "0"},
                env(), out);
        c.exitCode();
        return msBetween(t0, Clock::now());
    }
    size_t pelkLines() { return countOf(readFile(dir.file("pelk.log")), "args "); }
};

TEST_F(KavRelBench, FiftyMasterCheckpointsAtOnce) {
    const int kSteps = 50;
    machineExtra = "MAX_STARTERS = " + std::to_string(kSteps + 4) + "\n";
    bootWithMaster("status 2;status 4;wait stop;status 11;exit 0");
    if (HasFatalFailure()) return;
    std::vector<std::string> ids;
    for (int i = 1; i <= kSteps; ++i) {
        ids.push_back(host + "." + std::to_string(i) + ".0");
        ASSERT_EQ(startKavRel(ids.back(), 1), 1) << ids.back();
    }
    for (const std::string& id : ids) ASSERT_TRUE(recHas("63 " + id + " Running")) << rec();
    std::vector<double> viaMaster, raw;
    std::vector<Holdings> before, after;
    for (int round = 0; round < gRounds; ++round) {
        // The master, settled since the last round.
        ::usleep(300000);
        before.push_back(holdings(master->pid()));
        size_t had = pelkLines(), ended = countOf(rec(), " event=3 result=0");
        std::string all;
        for (const std::string& id : ids) all += (all.empty() ? "" : ",") + id;
        std::string out = dir.file("orders.out");
        ::unlink(out.c_str());
        auto orders = orderAsync(all, 1, out);
        ASSERT_TRUE(until([&] { return pelkLines() >= had + kSteps; })) << pelkLines() - had << " started";
        auto done = Clock::now();
        EXPECT_EQ(orders->exitCode(), 0) << readFile(out);
        // From the first order's send (the client's monotonic clock, as steady_clock).
        std::string o = readFile(out);
        size_t f = o.find("first=");
        ASSERT_NE(f, std::string::npos) << o;
        Clock::time_point first{std::chrono::nanoseconds(std::atoll(o.c_str() + f + 6))};
        viaMaster.push_back(msBetween(first, done));
        ASSERT_TRUE(waitFor([&] { return countOf(rec(), " event=3 result=0") >= ended + kSteps; },
                            std::chrono::seconds(30)))
            << "not every checkpoint ended";
        ASSERT_TRUE(waitFor([&] { return childrenOf(master->pid()) <= before.back().children; }));
        ::usleep(300000);
        after.push_back(holdings(master->pid()));

        // Raw: the same program, 50 times at once, straight from here.
        had = pelkLines();
        auto t0 = Clock::now();
        std::vector<std::unique_ptr<Child>> programs;
        for (int i = 0; i < kSteps; ++i)
            programs.push_back(std::make_unique<Child>(
                std::vector<std::string>{bin + "/zv_pelk-checkpoint", ids[static_cast<size_t>(i)], "raw"},
                env(), dir.file("raw." + std::to_string(i))));
        ASSERT_TRUE(until([&] { return pelkLines() >= had + kSteps; }));
        raw.push_back(msBetween(t0, Clock::now()));
        for (auto& p : programs) p->exitCode();
    }
    show("50 orders to the 50th master checkpoint program", viaMaster);
    show("raw: 50 fork and exec of the program", raw);
    // The first round makes what the master keeps for later ones (connections,
    // threads): from then on nothing grows.
    for (size_t i = 0; i < before.size(); ++i) {
        std::printf("round %zu master before: %zu fds, %zu threads, %zu children; after: %zu, %zu, %zu\n", i,
                    before[i].fds, before[i].threads, before[i].children, after[i].fds, after[i].threads,
                    after[i].children);
        EXPECT_EQ(after[i].children, 0u);
        EXPECT_LE(after[i].fds, after[0].fds);
    }
    // A short-lived thread of the master's may be caught in a sample; a leak grows.
    EXPECT_LE(after.back().threads, after[0].threads + 1);
    finish();
}

TEST_F(KavRelBench, NodeTransactionsBehindTheOneSecondWait) {
    writeFile(dir.file("pelk.hang"), "");
    machineExtra = "MAX_STARTERS = " + std::to_string(gRounds + 4) + "\n";
    bootWithMaster("status 2;status 4;wait stop;status 11;exit 0");
    if (HasFatalFailure()) return;
    std::vector<double> quiet, behind, quietMax, behindMax;
    for (int round = 0; round < gRounds; ++round) {
        std::string id = host + "." + std::to_string(round + 1) + ".0", unknown = host + ".999.0";
        ASSERT_EQ(startKavRel(id, 1), 1);
        ASSERT_TRUE(recHas("63 " + id + " Running")) << rec();
        std::string probe = dir.file("probe.out");
        // Raw: the probe with no checkpoint wait in the node.
        double most = 0;
        for (auto end = Clock::now() + std::chrono::milliseconds(1500); Clock::now() < end;) {
            double t = timedCommand(53, unknown, probe);
            quiet.push_back(t);
            most = std::max(most, t);
        }
        quietMax.push_back(most);
        size_t had = pelkLines();
        order(id, 1);
        ASSERT_TRUE(waitFor([&] { return pelkLines() > had; })) << "the checkpoint program did not start";
        ASSERT_TRUE(recHas("93 " + id + " event=1")) << rec();
        // The kill: the node aborts the checkpoint and kills a second later; the
        // probes run meanwhile.
        Child kill({build + "/tests/startd/zv_fakeschedd", "cmd", "-h", host, "-p",
                    std::to_string(streamPort), "-c", "53", "-s", id, "-t", "0"},
                   env(), dir.file("kill.out"));
        most = 0;
        for (auto end = Clock::now() + std::chrono::milliseconds(1500); Clock::now() < end;) {
            double t = timedCommand(53, unknown, probe);
            behind.push_back(t);
            most = std::max(most, t);
        }
        behindMax.push_back(most);
        EXPECT_EQ(kill.exitCode(), 0) << readFile(dir.file("kill.out"));
        ASSERT_TRUE(recHas("63 " + id + " Removed")) << rec();
        EXPECT_TRUE(logHas("Sending CKPT_ABORT order for step " + id + " to master"));
    }
    show("probe round trip during the kill's 1 s wait", behind);
    show("raw: the same probe with no wait", quiet);
    show("slowest probe of each round during the wait", behindMax);
    show("raw: slowest probe of each round with no wait", quietMax);
    finish();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) gRounds = std::max(1, std::atoi(argv[1]));
    return RUN_ALL_TESTS();
}
