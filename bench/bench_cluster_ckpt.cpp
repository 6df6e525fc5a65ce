// Checkpoints on the one-machine cluster of the tests (tests/cluster/cluster_job.h:
// the master, the scheduler, the node daemon, the central manager stand-in, real
// starters and test users), as a test program. Two figures, each beside a raw
// reference of the same run:
//   order to end   `zvckpt -k continue` of a running task with 1 MB of state (the
//                  writer of tests/ckpt) until the command has the end update (93);
//                  raw: the same command for a step that does not exist (the order
//                  and its refused 93, no checkpoint), and 1 MB written, fsynced and
//                  renamed in process. Targets: p50 under 60 ms, p99 under 150 ms.
//   restart        the node's receipt of the start order of a held and released
//                  counter to its first restored line in the output file; raw: the
//                  same for a fresh step of the counter (checkpoint = no). Target:
//                  p50 under 50 ms.
// Both files are polled every 0.5 ms. Needs root. Run: bench_cluster_ckpt [rounds].
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/cluster/ckpt_cluster.h"

using namespace zvtest;
using Clock = std::chrono::steady_clock;

namespace {

int gRounds = 30;
const std::string kStartOrder = "JOB_START: Received start order";

double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

void show(const char* name, std::vector<double> v) {
    if (v.empty()) {
        std::printf("%-44s no samples\n", name);
        return;
    }
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
    };
    std::printf("%-44s p50 %.1f ms, p10..p90 %.1f..%.1f, p99 %.1f, min..max %.1f..%.1f (%zu)\n", name,
                at(0.5), at(0.1), at(0.9), at(0.99), v.front(), v.back(), v.size());
    std::fflush(stdout);
}

class CkptCluster : public CkptClusterJob {
protected:
    void SetUp() override {
        CkptClusterJob::SetUp();
        if (HasFatalFailure()) return;
        ::chmod(dir.file("execute").c_str(), 01777);
        bringUp();
    }
    std::string jobFile(const std::string& name, const std::string& program, const std::string& args,
                        const std::string& checkpoint) {
        std::string p = dir.file("job/" + name + ".cmd");
        writeFile(p, "[job]\nname = " + name + "\nnotification = never\n[step one]\nexecutable = " + kBuild +
                         "/tests/ckpt/" + program + "\narguments = " + args + "\ninitial directory = " +
                         dir.file("job") + "\noutput = " + name + ".out\nerror = " + name +
                         ".err\ncheckpoint = " + checkpoint + "\ncheckpoint file = " + name + ".ck\n");
        return p;
    }
    // Lines of the output file (a read of its size: cheap to poll).
    size_t lineCount(const std::string& file) { return countOf(readFile(file), "\n"); }
    // Runs the command as the owner (it leads to a start order) and polls meanwhile
    // until the node's log has one start order more and the output file more than
    // lines lines; the milliseconds between the two (-1: not measured).
    double startToFirstLine(const std::vector<std::string>& command, const std::string& out, size_t lines) {
        // The node's log is read on from where it stood.
        std::string startLog = dir.file("log/StartLog");
        int fd = ::open(startLog.c_str(), O_RDONLY | O_CLOEXEC);
        off_t at = ::lseek(fd, 0, SEEK_END);
        std::string tail;
        std::unique_ptr<Child> c = TestUsers::runAs(users.owner, command, env(), dir.file("trigger.out"));
        auto deadline = Clock::now() + std::chrono::seconds(60);
        Clock::time_point started{}, firstLine{};
        while (Clock::now() < deadline && firstLine == Clock::time_point{}) {
            if (started == Clock::time_point{}) {
                char buf[65536];
                ssize_t n;
                while ((n = ::pread(fd, buf, sizeof buf, at)) > 0) {
                    tail.append(buf, static_cast<size_t>(n));
                    at += n;
                }
                if (tail.find(kStartOrder) != std::string::npos) started = Clock::now();
            }
            if (started != Clock::time_point{} && lineCount(out) > lines) firstLine = Clock::now();
            ::usleep(500);
        }
        ::close(fd);
        EXPECT_EQ(c->exitCode(), 0) << readFile(dir.file("trigger.out"));
        EXPECT_NE(firstLine, Clock::time_point{}) << "no start, or no line after it";
        return firstLine == Clock::time_point{} ? -1 : msBetween(started, firstLine);
    }
    bool held(const std::string& job) {
        Run l = zvq();
        size_t p = l.out.find(job + ".");
        return p != std::string::npos && l.out.find("Hold", p) != std::string::npos;
    }
};

TEST_F(CkptCluster, OrderToEndUpdateWithOneMegabyteOfState) {
    if (HasFatalFailure()) return;
    std::string job = submit(jobFile("writer", "zvckpt_writer", "1", "yes"));
    ASSERT_FALSE(job.empty());
    std::string step = job + ".0";
    ASSERT_TRUE(
        waitFor([&] { return readFile(dir.file("job/writer.out")).find("ready") != std::string::npos; },
                std::chrono::seconds(30)))
        << zvq().out;
    ASSERT_EQ(zvckpt("continue", step).status, 0) << "warm-up";
    std::vector<double> order, refused, raw;
    std::vector<char> bytes(1 << 20, 0x5a);
    std::string tmp = dir.file("raw.tmp"), file = dir.file("raw");
    for (int i = 0; i < gRounds; ++i) {
        auto t0 = Clock::now();
        Run c = zvckpt("continue", step);
        order.push_back(msBetween(t0, Clock::now()));
        EXPECT_EQ(c.status, 0) << c.out;
        t0 = Clock::now();
        Run r = zvckpt("continue", job + ".7");
        refused.push_back(msBetween(t0, Clock::now()));
        EXPECT_EQ(r.status, 1) << r.out;
        t0 = Clock::now();
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::fsync(fd);
        ::close(fd);
        ::rename(tmp.c_str(), file.c_str());
        raw.push_back(msBetween(t0, Clock::now()));
    }
    show("zvckpt -k continue to its end update, 1 MB", order);
    show("raw: zvckpt of no such step (94, refused 93)", refused);
    show("raw: 1 MB write, fsync and rename", raw);
}

TEST_F(CkptCluster, RestartToTheFirstRestoredLine) {
    if (HasFatalFailure()) return;
    int rounds = std::max(3, gRounds / 4);
    // Fresh starts of the counter without checkpoints.
    std::vector<double> fresh, restart;
    for (int i = 0; i < rounds; ++i) {
        std::string name = "plain" + std::to_string(i), out = dir.file("job/" + name + ".out");
        std::string cmd = jobFile(name, "zvckpt_counter", "20", "no");
        ::chown(cmd.c_str(), users.owner.uid, users.owner.gid);
        if (double t = startToFirstLine(
                {kBuild + "/platform/submit/zvsubmit", "-h", host, "-p", std::to_string(scheddPort), cmd},
                out, 0);
            t >= 0)
            fresh.push_back(t);
    }
    // Restarts of one counter: held after a checkpoint, released.
    std::string job = submit(jobFile("counter", "zvckpt_counter", "100000", "yes"));
    ASSERT_FALSE(job.empty());
    std::string step = job + ".0", out = dir.file("job/counter.out");
    ASSERT_TRUE(waitFor([&] { return lineCount(out) >= 5; }, std::chrono::seconds(30))) << zvq().out;
    for (int i = 0; i < rounds; ++i) {
        Run c = zvckpt("hold", step);
        ASSERT_EQ(c.status, 0) << c.out;
        ASSERT_TRUE(waitFor([&] { return held(job); }, std::chrono::seconds(20))) << zvq().out;
        size_t lines = lineCount(out);
        if (double t = startToFirstLine({kBuild + "/platform/usercmd/zvrelease", step}, out, lines); t >= 0)
            restart.push_back(t);
        ASSERT_TRUE(waitFor([&] { return lineCount(out) > lines + 3; })) << "the restarted counter runs";
    }
    show("restart: start order to first restored line", restart);
    show("raw: fresh step's start order to first line", fresh);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) gRounds = std::max(4, std::atoi(argv[1]));
    return RUN_ALL_TESTS();
}
