// Who may control a node's steps, with machines as network namespaces: the node
// daemon on n1, two schedulers s1 and s2 (SCHEDD_HOST), and the manager host cm,
// a daemon machine of the cluster that runs no scheduler. Job commands, direct or
// down the node tree, come only from a scheduler, and for a step of s1 only from s1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include "startd_cluster.h"

namespace {

using zvtest::Child;
using zvtest::countOf;
using zvtest::readFile;
using zvtest::waitFor;

const std::string kBuild = ZV_BUILD_DIR;

class StepSenders : public zvtest::StartdCluster {
protected:
    void SetUp() override {
        setUpHosts({"cm", "s1", "s2", "n1"}, {"log", "mail", "cm", "s1", "s2", "n1", "n1/execute"});
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(writeConfig(
            "EXECUTE = " + dir.file("n1/execute") + "\nCOMM = " + dir.file("n1") +
            "\nSTARTER_PROGRAM = " + kBuild + "/tests/startd/zv_fakestarter\nSTARTD_DEBUG = 0x20000120000\n" +
            hosts.stanza("cm", "CENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSTARTD = false\n") +
            hosts.stanza("s1", "SCHEDD_HOST = true\nSTARTD = false\n") +
            hosts.stanza("s2", "SCHEDD_HOST = true\nSTARTD = false\n") +
            hosts.stanza("n1", "MAX_STARTERS = 4\nPRESTARTED_STARTERS = 0\n")));
        ASSERT_NO_FATAL_FAILURE(startManagers("cm", "cm/cm.rec"));
        // The recorder of the steps' reports on their scheduler's machine.
        schedd =
            in("s1", {kBuild + "/tests/startd/zv_fakeschedd", "serve", "-f", "-o", dir.file("schedd.rec")},
               "s1/schedd.out");
        ASSERT_TRUE(ready("s1/schedd.out"));
        startd = startNode("n1", "n1", "log/StartLog", env());
    }
    void TearDown() override {
        checkLogs({"n1/out", "log/StartLog", "n1/fakestarter.log", "schedd.rec", "s1/schedd.out"});
        startd.reset();
        schedd.reset();
        cm.reset();
        rm.reset();
        // Starters of the test that are still around.
        zvtest::killFakeStarters(dir.file("n1/fakestarter.log"));
    }
    std::vector<std::string> env() override {
        std::vector<std::string> e = StartdCluster::env();
        e.push_back("FAKE_STARTER_SCRIPT=status 2;status 4;hang");
        return e;
    }
    std::string log() { return readFile(dir.file("log/StartLog")); }
    // The last "answer=" or "sent" of a run of zv_fakeschedd from host h.
    int run(const std::string& h, std::vector<std::string> args) {
        std::vector<std::string> a{kBuild + "/tests/startd/zv_fakeschedd"};
        for (auto& x : args) a.push_back(x);
        ::unlink(dir.file("client.out").c_str());
        Child c(hosts.inHost(h, a), env(), dir.file("client.out"));
        c.exitCode();
        std::string o = readFile(dir.file("client.out"));
        size_t an = o.rfind("answer="), s = o.rfind("sent\n");
        if (s != std::string::npos && (an == std::string::npos || s > an)) return kSent;
        return an == std::string::npos ? -100 : std::atoi(o.c_str() + an + 7);
    }
    int jobStart(const std::string& from, const std::string& step, long long when) {
        return run(from, {"start", "-h", hosts.address("n1"), "-p", std::to_string(startdPort), "-s", step,
                          "-t", std::to_string(when), "-m", "n1", "-S", "s1", "-w", "1500"});
    }
    int command(const std::string& from, int cmd, const std::string& step, long long when = 0) {
        return run(from, {"cmd", "-h", hosts.address("n1"), "-p", std::to_string(startdPort), "-c",
                          std::to_string(cmd), "-s", step, "-t", std::to_string(when), "-w", "1500"});
    }
    // A job command down the node tree (103) from host h, naming origin as the
    // scheduler it comes from.
    void treeCommand(const std::string& h, const std::string& origin, int cmd, const std::string& step) {
        ::unlink(dir.file("client.out").c_str());
        Child c(hosts.inHost(h, {kBuild + "/tests/startd/zv_fakeschedd", "tree", "-o", origin, "-p",
                                 std::to_string(startdPort), "-s", step, "-m", "n1", "-a",
                                 "n1=" + hosts.address("n1"), "-c", std::to_string(cmd)}),
                env(), dir.file("client.out"));
        EXPECT_EQ(c.exitCode(), 0) << readFile(dir.file("client.out"));
    }
    static constexpr int kSent = -200;
    std::unique_ptr<Child> startd;
};

TEST_F(StepSenders, OnlyTheStepsSchedulerControlsIt) {
    // Start orders come only from a scheduler.
    EXPECT_EQ(jobStart("cm", "n1.1.0", 1700000000), -100);
    ASSERT_EQ(jobStart("s1", "s1.1.0", 1700000000), 1);
    ASSERT_TRUE(has("schedd.rec", "63 s1.1.0 Running"));
    ASSERT_EQ(jobStart("s1", "s1.2.0", 1700000001), 1);
    ASSERT_TRUE(has("schedd.rec", "63 s1.2.0 Running"));
    ASSERT_EQ(command("s1", 53, "s1.2.0"), 1);
    ASSERT_TRUE(has("schedd.rec", "63 s1.2.0 Removed"));
    ASSERT_TRUE(waitFor(
        [&] { return ::access(dir.file("n1/execute/terminated/job_status.s1.2.0").c_str(), F_OK) == 0; }));
    std::string running = "s1.1.0", ended = "s1.2.0";
    struct Case {
        const char* from;
        int cmd;
        std::string step;
        long long when;
        int answer;  // -100: refused without an answer
    } cases[] = {
        // The manager's machine is a daemon of the cluster, not a scheduler.
        {"cm", 53, running, 0, -100},
        {"cm", 55, running, 1700000000, -100},
        {"cm", 95, running, 0, kSent},  // no answer either way; nothing reaches the starter
        // Another scheduler learns nothing and changes nothing of s1's steps.
        {"s2", 53, running, 0, 0},
        {"s2", 55, running, 1700000000, 0},
        {"s2", 55, running, 1700000999, 0},  // would kill a stale step
        {"s2", 56, running, 0, -1},
        {"s2", 64, running, 0, -1},
        {"s2", 89, running, 0, 0},
        {"s2", 95, running, 0, kSent},
        {"s2", 35, running, 0, kSent},
        {"s2", 55, ended, 1700000001, 0},
        {"s2", 17, ended, 0, kSent},
        // Its own scheduler.
        {"s1", 55, running, 1700000000, 1},
        {"s1", 55, ended, 1700000001, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(command(c.from, c.cmd, c.step, c.when), c.answer)
            << c.from << " " << c.cmd << " " << c.step;
    std::string sl = readFile(dir.file("n1/fakestarter.log"));
    EXPECT_EQ(sl.find("95 preemptable"), std::string::npos) << sl;
    EXPECT_EQ(countOf(sl, "signal"), 1u) << "only s1's own kill: " << sl;
    EXPECT_NE(
        log().find(
            "EXTEND_WALLCLOCK_LIMIT: Order for step s1.1.0 from s2 refused: the step's scheduler is s1."),
        std::string::npos);
    EXPECT_EQ(::access(dir.file("n1/execute/terminated/job_status.s1.2.0").c_str(), F_OK), 0)
        << "s2 removed files";
    // The same rule down the tree: the scheduler the communique names must be one of
    // the configuration and, for a step held or ended here, the step's own.
    struct TreeCase {
        const char* from;
        const char* origin;
        int cmd;
        std::string step;
        const char* refusal;
    } treeCases[] = {
        {"cm", "cm", 53, running, "from cm refused: not a scheduler of the configuration."},
        {"s2", "s2", 53, running, "from s2 refused: the step's scheduler is s1."},
        {"s2", "s2", 56, running, "from s2 refused: the step's scheduler is s1."},
        {"s2", "s2", 17, ended, "from s2 refused: the step's scheduler is s1."},
    };
    for (const TreeCase& c : treeCases) {
        size_t before = countOf(log(), "H_JOBCMD: Order for step " + c.step + " " + c.refusal);
        treeCommand(c.from, c.origin, c.cmd, c.step);
        EXPECT_TRUE(waitFor([&] {
            return countOf(log(), "H_JOBCMD: Order for step " + c.step + " " + c.refusal) > before;
        })) << c.from
            << " " << c.cmd << " " << c.step << "\n"
            << log();
    }
    sl = readFile(dir.file("n1/fakestarter.log"));
    EXPECT_EQ(countOf(sl, "signal"), 1u) << "the tree orders reached a starter: " << sl;
    EXPECT_EQ(::access(dir.file("n1/execute/terminated/job_status.s1.2.0").c_str(), F_OK), 0)
        << "s2 removed files";
    EXPECT_EQ(command("s1", 17, ended), kSent);
    EXPECT_TRUE(waitFor(
        [&] { return ::access(dir.file("n1/execute/terminated/job_status.s1.2.0").c_str(), F_OK) != 0; }));
    EXPECT_EQ(command("s1", 53, running), 1);
    EXPECT_TRUE(has("schedd.rec", "63 s1.1.0 Removed"));
}

}  // namespace
