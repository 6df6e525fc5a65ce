// Limits, suspension, the bounds on what a step's own processes may send, a task
// that fails to start, the status file written before each stage, and recovery by
// a starter started again for its step (also after the first one was killed).
#include <algorithm>

#include "orders_harness.h"
#include "process/StatusFile.h"

namespace zvtest {
namespace {

TEST_F(StepOrders, SoftLimitSignalsAndTheStepRunsOn) {
    RunningStep r = startRunning();
    ASSERT_TRUE(r.ok) << events();
    request(r.path, 78, [](ZvStream& s) {
        int kind = 3, resource = 18;
        long long soft = 10, hard = -1;
        return s.route(kind) && s.route(resource) && s.route(soft) && s.route(hard);
    });
    EXPECT_TRUE(waitFor([&] { return trace("signals").find("xcpu") != std::string::npos; }))
        << trace("signals");
    EXPECT_NE(::kill(r.starter->pid(), 0), -1) << "the step runs on";
    // Suspend and resume by signal: the task stops and goes on.
    // The states of the task's processes, one letter each ("T": stopped).
    auto taskStates = [&]() {
        std::string out;
        FILE* p = ::popen(("ps -o stat= -u " + std::to_string(users->owner.uid)).c_str(), "r");
        char buf[64] = "";
        while (p && std::fgets(buf, sizeof buf, p)) out += buf[0];
        if (p) ::pclose(p);
        return out;
    };
    // Stopped: nothing runs or sleeps. Every process is 'T', 'D' for a shell
    // waiting in vfork for a child that the stop caught before its exec, or 'Z' for
    // a child that ended just before the stop caught the shell that would reap it.
    const auto slow = std::chrono::seconds(30);
    r.starter->signal(SIGUSR1);
    EXPECT_TRUE(waitFor(
        [&] {
            std::string st = taskStates();
            return st.find('T') != std::string::npos && st.find_first_not_of("TDZ") == std::string::npos;
        },
        slow))
        << taskStates() << "\n"
        << psOf(users->owner);
    r.starter->signal(SIGCONT);
    EXPECT_TRUE(waitFor([&] { return taskStates().find('T') == std::string::npos; }, slow)) << taskStates();
    r.starter->signal(SIGINT);
    EXPECT_EQ(r.starter->exitCode(), 0);
    EXPECT_NE(
        starterLog(r.starter->pid()).find("Soft wall clock limit exceeded. Soft limit 10, Hard limit -1"),
        std::string::npos);
    EXPECT_EQ(finalState(), 13);
}

// The launcher's pid update is bounded by the step's task instances; a count the
// step cannot have closes the connection unanswered.
TEST_F(StepOrders, PidUpdateCountIsBounded) {
    RunningStep r = startRunning();
    ASSERT_TRUE(r.ok) << events();
    auto pids = [&](int n) {
        return request(
            r.child, 122,
            [n](ZvStream& s) {
                int count = n, pid = 4242;
                int ok = s.route(count);
                for (int i = 0; i < (n < 0 ? 0 : n) && i < 8 && ok; ++i) ok = s.route(pid);
                return ok;
            },
            INT_REPLY);
    };
    EXPECT_EQ(pids(0), 1) << "no pid is a valid update";
    EXPECT_EQ(pids(1), 1);
    EXPECT_EQ(pids(2), -1) << "more pids than the step's one instance";
    EXPECT_EQ(pids(-1), -1);
    EXPECT_EQ(pids(1 << 30), -1) << "a huge count allocates nothing";
    EXPECT_GE(countIn(starterLog(r.starter->pid()), "Could not receive process id from drxd"), 3);
    r.starter->signal(SIGINT);
    EXPECT_EQ(r.starter->exitCode(), 0);
}

// A task whose start fails in its child reports it (87 on the child socket) and the
// step is rejected with the child's message.
TEST_F(StepOrders, TaskStartFailureRejectsTheStep) {
    configure();
    // Files the privilege check lets through: the chdir in the task's child fails.
    ASSERT_EQ(runStep(jobFile({{"exe", "/nonexistent/program"},
                               {"iwd", "/nonexistent-dir"},
                               {"out", "/dev/null"},
                               {"err", "/dev/null"}})),
              0);
    EXPECT_EQ(finalState(), 12) << events();
    EXPECT_NE(events().find("Cannot chdir to initial working directory, /nonexistent-dir"), std::string::npos)
        << events();
    EXPECT_NE(starterLog(starterPids.back()).find("Received startup failure message from child starter"),
              std::string::npos);
}

// What a recovering starter reads is on file before each stage starts: the
// administrator prolog finds the epilog owed and the step variables saved, the
// epilog finds the task's exit code.
TEST_F(StepOrders, StatusFileIsWrittenBeforeEachStageRuns) {
    std::string tr = dir.file("trace");
    std::string status = dir.file("execute/job_status.west.12.0");
    std::string prolog = script("prolog", "cp " + status + " " + tr + "/at-prolog\n");
    std::string epilog = script("epilog", "cp " + status + " " + tr + "/at-epilog\n");
    std::string task = script("task", "exit 7\n");
    configure("JOB_PROLOG = " + prolog + "\nJOB_EPILOG = " + epilog + "\n");
    ASSERT_EQ(runStep(jobFile({{"exe", task}})), 0);
    StatusFile atProlog(tr + "/at-prolog"), atEpilog(tr + "/at-epilog");
    int32_t owed = -1;
    EXPECT_EQ(atProlog.restore(8, owed), StatusFile::Ok);
    EXPECT_EQ(owed, 1) << "the epilog is owed once the prolog runs";
    std::vector<std::string> vars;
    EXPECT_EQ(atProlog.restore(103, vars), StatusFile::Ok);
    EXPECT_NE(std::find(vars.begin(), vars.end(), "ZORV_STEP_ID=west.12.0"), vars.end());
    vars.clear();
    EXPECT_EQ(atEpilog.restore(103, vars), StatusFile::Ok);
    EXPECT_NE(std::find(vars.begin(), vars.end(), "ZORV_JOB_STEP_EXIT_CODE=" + std::to_string(7 << 8)),
              vars.end());
    // At the end nothing is owed any more.
    StatusFile end(status);
    EXPECT_EQ(end.restore(8, owed), StatusFile::Ok);
    EXPECT_EQ(owed, 0);
}

// The first starter is killed while its task runs; a recovery starter (-r) ends the
// step from what the first one left in the status file: the owed epilog runs with
// the step variables and the prolog's exit code restored, nothing runs again.
TEST_F(StepOrders, RecoveryAfterTheStarterIsKilled) {
    std::string tr = dir.file("trace");
    std::string prolog = script("prolog", "echo ran >> " + tr + "/prolog.runs\n");
    std::string epilog = script("epilog", "env > " + tr + "/epilog.env\n");
    std::string task = script("task", "echo ran >> " + tr + "/task.runs\nexec sleep 60\n");
    configure("JOB_PROLOG = " + prolog + "\nJOB_EPILOG = " + epilog + "\n");
    startNodeDaemon({"-J", jobFile({{"exe", task}})});
    Child& first = startStarter(stepArgs("west.12.0"));
    ASSERT_TRUE(waitFor([&] { return trace("task.runs") == "ran\n"; })) << events();
    first.signal(SIGKILL);
    first.wait();
    // The node daemon ends what the dead starter left; here the test does.
    killProcessesOf(users->owner);
    ASSERT_TRUE(waitFor([&] { return processesOf(users->owner) == 0; }));

    nextStep();
    startNodeDaemon({"-J", jobFile({{"exe", task}, {"state", "4"}})});
    Child& again = startStarter(recoveryArgs());
    EXPECT_EQ(again.exitCode(), 0);
    EXPECT_EQ(finalState(), 15) << events();
    std::string env = trace("epilog.env");
    EXPECT_NE(env.find("ZORV_STEP_ID=west.12.0\n"), std::string::npos) << env;
    EXPECT_NE(env.find("ZORV_PROLOG_EXIT_CODE=0\n"), std::string::npos) << env;
    EXPECT_EQ(trace("prolog.runs"), "ran\n") << "the prolog ran once";
    EXPECT_EQ(trace("task.runs"), "ran\n") << "the task ran once";
    EXPECT_EQ(processesOf(users->owner), 0);
}

// A starter started again (-r) for a step whose first starter died: no prolog and
// no task; a step still pending is rejected, any other vacated; the epilog owed by
// the status file runs, then the end of the tasks and the final report.
TEST_F(StepOrders, RecoveryEndsTheStepAndRunsTheOwedEpilog) {
    std::string tr = dir.file("trace");
    std::string prolog = script("prolog", "touch " + tr + "/prolog.ran\n");
    std::string epilog = script("epilog", "touch " + tr + "/epilog.ran\n");
    std::string task = script("task", "touch " + tr + "/task.ran\n");
    configure("JOB_PROLOG = " + prolog + "\nJOB_EPILOG = " + epilog + "\n");
    struct Case {
        const char* state;
        int epilogOwed;
        int final;
        const char* says;
    } cases[] = {
        {"1", 0, 12, "The job step is rejected."},
        {"4", 1, 15, "The job step is vacated."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        nextStep();
        std::remove((tr + "/epilog.ran").c_str());
        leaveStatusFile(c.epilogOwed, 0);
        startNodeDaemon({"-J", jobFile({{"exe", task}, {"state", c.state}})});
        Child& s = startStarter(recoveryArgs());
        EXPECT_EQ(s.exitCode(), 0);
        EXPECT_EQ(finalState(), c.final) << events();
        EXPECT_NE(events().find(c.says), std::string::npos) << events();
        EXPECT_NE(events().find("tasks-terminated west.12.0"), std::string::npos) << events();
        EXPECT_EQ(::access((tr + "/epilog.ran").c_str(), F_OK) == 0, c.epilogOwed == 1);
    }
    EXPECT_NE(::access((tr + "/prolog.ran").c_str(), F_OK), 0);
    EXPECT_NE(::access((tr + "/task.ran").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace zvtest
