// A job end to end on virtual hosts: zvsubmit gives it to the real scheduler, the
// central manager stand-in matches it and starts it, the scheduler's start order
// reaches the real node daemon down the node tree, the node daemon runs the step
// through a starter and its reports reach the scheduler and the central manager.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <sstream>

#include "process/ProcessTracking.h"
#include "startd_cluster.h"
#include "test_users.h"

namespace {

using zvtest::Child;
using zvtest::readFile;
using zvtest::waitFor;

const std::string kBuild = ZV_BUILD_DIR;

class EndToEnd : public zvtest::StartdCluster {
protected:
    void SetUp() override {
        setUpHosts({"cmh", "sch", "n1"}, {"spool", "log", "mail", "cmh", "sch", "n1", "n1/execute"});
    }
    void TearDown() override {
        checkLogs({"sch/out", "log/SchedLog", "cmh/out", "n1/out", "log/StartLog", "n1/fakestarter.log",
                   "log/StarterLog", "submit.out"});
        if (HasFailure()) std::cerr << "---- cm.rec\n" << readFile(dir.file("cm.rec")) << "----\n";
        startd.reset();
        schedd.reset();
        cm.reset();
        rm.reset();
        zvtest::killFakeStarters(dir.file("n1/fakestarter.log"));
    }
    void writeConfig(const std::string& starter = kBuild + "/tests/startd/zv_fakestarter") {
        StartdCluster::writeConfig(
            "SPOOL = " + dir.file("spool") + "\nEXECUTE = " + dir.file("n1/execute") +
            // The starter checks its -c against the configured communication directory.
            "\nCOMM = " + dir.file("n1") + "\nSTARTER_PROGRAM = " + starter +
            "\nSTARTER_LOG = " + dir.file("log/StarterLog") + "\nSTARTD_DEBUG = 0x20000120000\n" + extra +
            hosts.stanza("cmh", "CENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSTARTD = false\n") +
            hosts.stanza("sch", "SCHEDD_HOST = true\nSTARTD = false\n") +
            hosts.stanza("n1", "MAX_STARTERS = 2\nPRESTARTED_STARTERS = " + prestarted + "\n"));
    }
    std::vector<std::string> env() override {
        std::vector<std::string> e = StartdCluster::env();
        e.push_back("FAKE_STARTER_SCRIPT=status 2;status 4;sleep 200;status 11;exit 0");
        return e;
    }
    void start() {
        ASSERT_NO_FATAL_FAILURE(startManagers("cmh", "cm.rec"));
        startd = startNode("n1", "n1", "log/StartLog", env());
        ASSERT_FALSE(HasFailure());
        ASSERT_NO_FATAL_FAILURE(startScheduler("sch"));
    }
    // The real starter with its privilege check beside it.
    void realStarter() {
        ::mkdir(dir.file("bin").c_str(), 0755);
        ASSERT_EQ(::symlink((kBuild + "/starter/Zorv_starter").c_str(), dir.file("bin/Zorv_starter").c_str()),
                  0);
        ASSERT_EQ(::symlink((kBuild + "/helpers/zvcheckpriv/zvcheckpriv").c_str(),
                            dir.file("bin/zvcheckpriv").c_str()),
                  0);
        ASSERT_NO_FATAL_FAILURE(writeConfig(dir.file("bin/Zorv_starter")));
    }
    // A one-step job of the task script (in a directory every user may write) with
    // more step keys, submitted as the user once the scheduler takes jobs.
    void submitAs(const zvtest::TestUser& u, const std::string& task, const std::string& keys = "") {
        ::mkdir(dir.file("work").c_str(), 0777);
        ::chmod(dir.file("work").c_str(), 0777);
        zvtest::writeFile(dir.file("work/job.sh"), task);
        ::chmod(dir.file("work/job.sh").c_str(), 0755);
        zvtest::writeFile(dir.file("job.cmd"),
                          "[job]\nname = e2e\n[step one]\nexecutable = " + dir.file("work/job.sh") +
                              "\ninitial directory = " + dir.file("work") + "\n" + keys);
        ::chmod(dir.file("job.cmd").c_str(), 0644);
        submit("sch", "job.cmd",
               {"/usr/bin/setpriv", "--reuid=" + std::to_string(u.uid), "--regid=" + std::to_string(u.gid),
                "--clear-groups"});
    }

    std::unique_ptr<Child> startd;
    // The node's PRESTARTED_STARTERS.
    std::string prestarted = "0";
    // More global settings.
    std::string extra;
};

TEST_F(EndToEnd, SubmittedJobRunsOnTheNodeDaemonThroughAStarter) {
    ASSERT_NO_FATAL_FAILURE(writeConfig());
    ASSERT_NO_FATAL_FAILURE(start());
    zvtest::writeFile(dir.file("job.cmd"), "[job]\nname = e2e\n[step one]\nexecutable = /bin/true\n");
    ASSERT_NO_FATAL_FAILURE(submit("sch", "job.cmd"));

    // The order came down the tree and the node took it.
    ASSERT_TRUE(has("log/StartLog", "JOB_START: Received start order using Hierarchical Communication."));
    ASSERT_TRUE(has("n1/fakestarter.log", "88 answer=1 job"));
    std::string sl = readFile(dir.file("n1/fakestarter.log"));
    EXPECT_NE(sl.find("start uid=0 mp= args=Zorv_starter -p 213 -s sch."), std::string::npos) << sl;
    // The starter's reports reached the scheduler, which told the central manager.
    ASSERT_TRUE(has("cm.rec", "9 Running sch.")) << readFile(dir.file("cm.rec"));
    ASSERT_TRUE(has("cm.rec", "10 Completed sch.")) << readFile(dir.file("cm.rec"));
    EXPECT_EQ(zvtest::countOf(readFile(dir.file("n1/fakestarter.log")), "reply=-1"), 0u);
    ASSERT_TRUE(has("log/StartLog", "exited with status 0"));
    ASSERT_TRUE(waitFor([&] {
        std::string t = readFile(dir.file("log/StartLog"));
        return t.find("Acknowledgement, 1, received from Schedd") != std::string::npos ||
               t.find("Acknowledgement, 99, received from Schedd") != std::string::npos;
    }));
    EXPECT_EQ(readFile(dir.file("log/StartLog")).find("does not recognize"), std::string::npos);
}

// The same road with the real starter: it takes the step from the node daemon, runs
// its task as the owner and reports Ready, Running and Completed through it.
TEST_F(EndToEnd, SubmittedJobRunsThroughTheRealStarter) {
    zvtest::TestUsers users;
    ZV_REQUIRE(users.ok(), users.why());
    ASSERT_NO_FATAL_FAILURE(realStarter());
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(submitAs(users.owner, "#!/bin/sh\nexit 0\n"));
    ASSERT_TRUE(has("cm.rec", "10 Completed sch.")) << readFile(dir.file("log/StarterLog"));
    // The task ended with code 0 (the central manager hears the step's completion code).
    EXPECT_NE(readFile(dir.file("cm.rec")).find("code=0 from sch"), std::string::npos);
    ASSERT_TRUE(has("log/StartLog", "exited with status 0"));
    EXPECT_EQ(readFile(dir.file("log/StartLog")).find("does not recognize"), std::string::npos);
}

// A hard wall-clock limit end to end: the node daemon tells the central manager
// stand-in (StepLimit 90), whose StepLimitCmd (90) makes it hand the limit to the
// real starter (JobLimit 78), which ends the task; the step ends removed with the
// starter's message, and nothing of it is left.
TEST_F(EndToEnd, HardWallClockLimitEndsTheStepThroughTheRealStarter) {
    zvtest::TestUsers users;
    ZV_REQUIRE(users.ok(), users.why());
    ASSERT_NO_FATAL_FAILURE(realStarter());
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(
        submitAs(users.owner, "#!/bin/sh\necho $$ > " + dir.file("work/task.pid") + "\nexec sleep 60\n",
                 "hard wall clock limit = 2\n"));
    ASSERT_TRUE(has("log/StartLog", "StepLimit: received StepLimit transaction of type \"Hard Wall Clock\""));
    ASSERT_TRUE(has("log/StartLog", "exceeded the Hard Wall Clock limit of 2"));
    ASSERT_TRUE(has("cm.rec", "Removed sch.")) << readFile(dir.file("log/StarterLog"));
    int pid = std::atoi(readFile(dir.file("work/task.pid")).c_str());
    ASSERT_GT(pid, 1);
    EXPECT_TRUE(waitFor([&] { return ::kill(pid, 0) != 0; })) << "the task is still there";
    ASSERT_TRUE(has("log/StartLog", "exited with status 0"));
}

// The real starter of a running step is killed with SIGKILL: the node daemon ends
// the step's task and sees it gone before it reports the end, so the run that the
// central manager starts again never overlaps the first. The task writes a line every
// 20 ms with its time from a child of the job's shell, which the node daemon does not
// see as the starter's child; with process tracking (true) that child leaves the
// starter's session too, and only the step's tracking group holds it. No line of the
// first run may come after a line of the second.
class KilledStarter : public EndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(KilledStarter, TaskEndsBeforeTheStepRunsAgain) {
    zvtest::TestUsers users;
    ZV_REQUIRE(users.ok(), users.why());
    bool tracking = GetParam();
    if (tracking) {
        ZV_REQUIRE(CgroupTrackingBackend::findMount(string("/proc/self/mountinfo")).length() > 0,
                   "a cgroup2 hierarchy for process tracking");
        extra = "PROCESS_TRACKING = true\n";
    }
    prestarted = "1";  // the default: the step goes to a starter started ahead
    ASSERT_NO_FATAL_FAILURE(realStarter());
    ASSERT_NO_FATAL_FAILURE(start());
    std::string out = dir.file("work/lines");
    std::string lines = "i=0; while [ $i -lt 100 ]; do echo \"$$ $i $(date +%s%N)\" >> " + out +
                        "; i=$((i+1)); sleep 0.02; done";
    ASSERT_NO_FATAL_FAILURE(
        submitAs(users.owner, tracking ? "#!/bin/sh\n/usr/bin/setsid /bin/sh -c '" + lines + "' &\nwait\n"
                                       : "#!/bin/sh\n(\n" + lines + "\n) &\nwait\n"));
    ASSERT_TRUE(waitFor([&] { return zvtest::countOf(readFile(out), "\n") >= 10; })) << readFile(out);
    // The starter: the task's nearest ancestor that runs Zorv_starter.
    pid_t starter = 0;
    for (pid_t p = std::atoi(readFile(out).c_str()); p > 1 && !starter;) {
        std::string stat = readFile("/proc/" + std::to_string(p) + "/stat");
        size_t rp = stat.rfind(')');
        if (rp == std::string::npos) break;
        p = std::atoi(stat.c_str() + rp + 4);
        if (readFile("/proc/" + std::to_string(p) + "/cmdline").find("Zorv_starter") != std::string::npos)
            starter = p;
    }
    ASSERT_GT(starter, 1);
    ASSERT_EQ(::kill(starter, SIGKILL), 0);
    ASSERT_TRUE(
        waitFor([&] { return readFile(dir.file("cm.rec")).find("10 Completed sch.") != std::string::npos; },
                std::chrono::seconds(30)))
        << readFile(out);
    // The runs by the task's pid, in the order of their lines.
    std::vector<std::string> runs;
    std::istringstream in(readFile(out));
    for (std::string line; std::getline(in, line);) {
        std::string pid = line.substr(0, line.find(' '));
        if (runs.empty() || runs.back() != pid) runs.push_back(pid);
    }
    ASSERT_GE(runs.size(), 2u) << "the step did not run again";
    // SIGKILL makes no core: none is reported.
    EXPECT_EQ(readFile(dir.file("log/StartLog")).find("core file generated"), std::string::npos);
    EXPECT_EQ(runs.size(), std::set<std::string>(runs.begin(), runs.end()).size()) << "the runs overlap:\n"
                                                                                   << readFile(out);
}

INSTANTIATE_TEST_SUITE_P(WithoutOrWithTracking, KilledStarter, ::testing::Bool());

}  // namespace
