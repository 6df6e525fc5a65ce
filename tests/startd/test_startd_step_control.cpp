// Job control of running steps on the real node daemon: the scheduler's job
// commands and their answers, what reaches the step's starter (the scriptable
// fake) for each, ended steps verified and re-reported from the terminated
// directory, and the node-state commands reaching the running steps.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "startd_steps.h"

namespace zvtest {
namespace {

class StepControl : public StartdSteps {
protected:
    // The n-th line of the record with that text.
    size_t recCount(const std::string& s) { return countOf(rec(), s); }
};

// A task that burns CPU past its soft (1 s) and then its hard (3 s) task CPU limit:
// each reaches the starter once as JobLimit 78 (types 1 and 0, resource 17),
// however many checks follow.
TEST_F(StepControl, TaskCpuLimitsReachTheStarterOnceEach) {
    startWith("status 2;status 4;task burn;wait stop;status 11;exit 0", "PRESTARTED_STARTERS = 0\n",
              "JOB_LIMIT_POLICY = 1\nJOB_ACCT_Q_POLICY = 1\n");
    if (HasFatalFailure()) return;
    std::string id = host + ".20.0";
    ASSERT_EQ(jobStart(id, 1700000100, "-l -1,-1,-1,-1,3,1"), 1);
    ASSERT_TRUE(fileHas("fakestarter.log", "78 type=1 resource=17 soft=1 hard=3")) << starterLog();
    ASSERT_TRUE(fileHas("fakestarter.log", "78 type=0 resource=17 soft=1 hard=3")) << starterLog();
    EXPECT_TRUE(logHas("exceeded the task cpu soft limit of 1"));
    EXPECT_TRUE(logHas("exceeded the task cpu hard limit of 3"));
    writeFile(dir.file("stop"), "");
    ASSERT_TRUE(recHas("63 " + id + " Completed")) << rec();
    std::string sl = starterLog();
    EXPECT_EQ(countOf(sl, "78 type=1 resource=17"), 1u) << sl;
    EXPECT_EQ(countOf(sl, "78 type=0 resource=17"), 1u) << sl;
}

// Answers of the job commands for a running step and for steps the node does not
// know, and what each sends to the step's starter.
TEST_F(StepControl, JobCommandsAnswerAndReachTheStarter) {
    startWith("status 2;status 4;hang");
    if (HasFatalFailure()) return;
    std::string id = host + ".1.0", unknown = host + ".99.0";
    ASSERT_EQ(jobStart(id, 1700000100), 1);
    ASSERT_TRUE(recHas("63 " + id + " Running"));
    struct Case {
        int cmd;
        std::string step;
        long long when;
        int answer;
        std::string starterSees;  // a line of the fake starter's log ("" none)
    } cases[] = {
        {55, unknown, 0, 0, ""},       // verify, never seen here
        {53, unknown, 0, 0, ""},       // kill, no status file
        {56, unknown, 0, -1, ""},      // vacate, no status file
        {89, unknown, 0, 0, ""},       // complete, no job data
        {64, unknown, 0, -1, ""},      // initiate, not in the table
        {95, unknown, 0, kSent, ""},   // preempt: no answer
        {64, id, 0, 1, "command 64"},  // initiate execution
        {95, id, 0, kSent, "95 preemptable=0"},
        {96, id, 0, kSent, "command 96"},
        {55, id, 1700000100, 1, ""},  // verify, same dispatch: status again
    };
    for (const Case& c : cases) {
        EXPECT_EQ(command(c.cmd, c.step, c.when), c.answer) << c.cmd << " " << c.step;
        if (!c.starterSees.empty()) {
            EXPECT_TRUE(fileHas("fakestarter.log", c.starterSees)) << c.cmd;
        }
    }
    EXPECT_TRUE(logHas("VERIFY_JOB: Step " + unknown + " (dispatched at UNKNOWN) not found."));
    EXPECT_TRUE(logHas("TERMINATE_JOB: Job " + unknown + " can not be found in the Starters table"));
    EXPECT_TRUE(recHas("63 " + id + " Running", 2)) << "verify sends the status again";
    EXPECT_TRUE(logHas("@@@ JobPreempt stepid " + id));
    // Verify with another dispatch time: answered 0, the stale step is killed by
    // the node (SIGQUIT to its starter).
    EXPECT_EQ(command(55, id, 1700000999), 0);
    ASSERT_TRUE(fileHas("fakestarter.log", "signal 3"));
    ASSERT_TRUE(recHas("63 " + id + " Removed"));
    ASSERT_TRUE(waitFor([&] { return exists("execute/terminated/job_status." + id); }));
}

// A step that has ended here: verify, vacate and complete find it in the
// terminated directory and report its end again; removal of its files ends that.
TEST_F(StepControl, EndedStepIsReportedAgainFromTheTerminatedDirectory) {
    startWith("status 2;status 4;status 11;exit 0");
    if (HasFatalFailure()) return;
    std::string id = host + ".2.0";
    ASSERT_EQ(jobStart(id, 1700000200), 1);
    ASSERT_TRUE(recHas("63 " + id + " Completed"));
    ASSERT_TRUE(waitFor([&] { return exists("execute/terminated/job_status." + id); }));
    ASSERT_TRUE(logHas("exited with status 0"));
    struct Case {
        int cmd;
        long long when;
        int answer;
    } cases[] = {
        {55, 1700000200, 2},  // verify, same dispatch time: rebuilt and reported
        {55, 1700000201, 0},  // another dispatch: not this step
        {89, 0, 2},           // complete: already terminated
        {56, 0, 1},           // vacate: rebuilt and reported
        {53, 0, 1},           // kill: its status file exists
    };
    size_t before = recCount("63 " + id + " Completed");
    int reports = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(command(c.cmd, id, c.when), c.answer) << c.cmd;
        if (c.cmd != 53 && c.answer != 0) ++reports;
    }
    // The end is reported as it was (Completed), and without a second AcctUpdate.
    EXPECT_TRUE(recHas("63 " + id + " Completed", before + reports)) << rec();
    EXPECT_EQ(recCount("60 " + id + " Completed"), 1u) << rec();
    EXPECT_EQ(countOf(starterLog(), " start uid="), 1u) << "no starter for an ended step";
    EXPECT_EQ(command(17, id), kSent);
    ASSERT_TRUE(waitFor([&] { return !exists("execute/terminated/job_status." + id); }));
    EXPECT_EQ(command(55, id, 1700000200), 0);
    EXPECT_EQ(command(56, id), -1);
}

// Kill and vacate from the scheduler and the node-state commands of the master:
// the signal that reaches the starter of a running step, and how the step ends.
TEST_F(StepControl, OrdersReachTheStarterAsSignals) {
    startWith("status 2;status 4;hang");
    if (HasFatalFailure()) return;
    struct Case {
        const char* what;
        int scheduler;  // a job command of the scheduler, or 0
        int master;     // a node-state command of the local master, or 0
        std::string signal;
        std::string ends;  // the status the scheduler hears, or "" (it keeps running)
    } cases[] = {
        {"kill", 53, 0, "signal 2", "Removed"},
        {"vacate", 56, 0, "signal 20", "Vacated"},
        {"flush", 0, 47, "signal 12", "Vacated"},
        {"suspend", 0, 48, "signal 10", ""},
    };
    int n = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string id = host + "." + std::to_string(++n) + ".0";
        ASSERT_EQ(jobStart(id, 1700000300 + n), 1);
        ASSERT_TRUE(recHas("63 " + id + " Running"));
        size_t seen = countOf(starterLog(), c.signal);
        if (c.scheduler) {
            EXPECT_EQ(command(c.scheduler, id), 1);
        }
        if (c.master) {
            EXPECT_EQ(send(c.master), 0);
        }
        EXPECT_TRUE(fileHas("fakestarter.log", c.signal, seen + 1)) << starterLog();
        if (!c.ends.empty()) {
            EXPECT_TRUE(recHas("63 " + id + " " + c.ends)) << rec();
        }
        // Ready for the next case.
        if (c.master) {
            EXPECT_EQ(send(46), 0);
        }
    }
    // The resume of a suspended node continues its steps.
    EXPECT_TRUE(fileHas("fakestarter.log", "signal 18"));
}

// Drain keeps the running step and refuses new ones; resume takes steps again.
TEST_F(StepControl, DrainKeepsTheRunningStep) {
    startWith("status 2;status 4;hang");
    if (HasFatalFailure()) return;
    std::string id = host + ".20.0";
    ASSERT_EQ(jobStart(id, 1700000400), 1);
    ASSERT_TRUE(recHas("63 " + id + " Running"));
    ASSERT_EQ(send(45), 0);
    ASSERT_TRUE(logHas("Got DRAIN command."));
    ASSERT_EQ(jobStart(host + ".21.0", 1700000401), 1);
    ASSERT_TRUE(recHas("63 " + host + ".21.0 Rejected"));
    EXPECT_EQ(countOf(starterLog(), "signal"), 0u) << starterLog();
    ASSERT_EQ(send(46), 0);
    ASSERT_TRUE(logHas("Got RESUME command."));
    ASSERT_EQ(jobStart(host + ".22.0", 1700000402), 1);
    ASSERT_TRUE(recHas("63 " + host + ".22.0 Running"));
    EXPECT_EQ(command(55, id, 1700000400), 1) << "the drained step ran on";
}

// The polling policy on a running step: each expression that turns true sends the
// starter its order, and the step's task really stops and goes on. A starter that
// does not end after the kill gets SIGKILL, and nothing of the step is left.
TEST_F(StepControl, PollingPolicyOrdersTheStepAndForcesAKill) {
    writeFile(dir.file("metric"), "#!/bin/sh\nexit $(cat " + dir.file("metric.value") + ")\n");
    ::chmod(dir.file("metric").c_str(), 0755);
    writeFile(dir.file("metric.value"), "0\n");
    extra_env.push_back("ZV_STARTD_FORCE_KILL_SECONDS=1");
    std::string id = host + ".30.0";
    // The first starter's script; a recovery starter after it reports the removal.
    writeFile(dir.file("fakestarter." + id + ".script"), "status 2;status 4;task;ignore;hang");
    startWith("",
              "PRESTARTED_STARTERS = 0\nSUSPEND = CustomMetric == 5\n"
              "CONTINUE = CustomMetric == 6\nVACATE = CustomMetric == 7\nKILL = CustomMetric == 8\n",
              "POLLS_PER_UPDATE = 1\nCUSTOM_METRIC_COMMAND = " + dir.file("metric") + "\n");
    if (HasFatalFailure()) return;
    ASSERT_EQ(jobStart(id, 1700000500), 1);
    ASSERT_TRUE(recHas("63 " + id + " Running"));
    ASSERT_TRUE(fileHas("fakestarter.log", " task "));
    std::string sl = starterLog();
    int task = std::atoi(sl.c_str() + sl.find(" task ") + 6);
    int starter = std::atoi(sl.c_str());
    ASSERT_GT(task, 1);
    writeFile(dir.file("fakestarter." + id + ".script"), "status 13;exit 0");
    auto procState = [](int pid) {
        std::string st = readFile("/proc/" + std::to_string(pid) + "/stat");
        size_t p = st.rfind(')');
        return p == std::string::npos || p + 2 >= st.size() ? '?' : st[p + 2];
    };
    struct Case {
        const char* metric;
        std::string order;  // what the starter receives
        size_t times;       // how many of it by now
        char taskState;     // 'T' stopped, 'S' running (waiting), 0 not looked at
    } cases[] = {
        {"5", "signal 10", 1, 'T'},                            // SUSPEND: suspend order, the task stops
        {"6", "signal 18", 1, 'S'},                            // CONTINUE: resume order, it goes on
        {"5", "signal 10", 2, 'T'}, {"7", "signal 12", 1, 0},  // VACATE of a suspended step: flush order
        {"8", "signal 3", 1, 0},                               // KILL of a vacating step: kill order
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.metric);
        writeFile(dir.file("metric.value"), std::string(c.metric) + "\n");
        EXPECT_TRUE(fileHas("fakestarter.log", std::to_string(starter) + " " + c.order, c.times))
            << starterLog();
        if (c.taskState) {
            EXPECT_TRUE(waitFor([&] { return procState(task) == c.taskState; })) << procState(task);
        }
    }
    // The starter ignores the kill: SIGKILL once the step has been killing too long.
    ASSERT_TRUE(logHas("Forcing job " + id));
    ASSERT_TRUE(logHas("Starter " + std::to_string(starter) + " died on signal 9"));
    ASSERT_TRUE(recHas("63 " + id + " Removed")) << rec();
    EXPECT_TRUE(waitFor([&] { return ::kill(task, 0) != 0; })) << "the task is left behind";
    EXPECT_TRUE(waitFor([&] { return ::kill(starter, 0) != 0; }));
}

// An expression that cannot be evaluated for a running step ends the daemon.
TEST_F(StepControl, UnevaluablePolicyEndsTheDaemon) {
    startWith("status 2;status 4;hang", "PRESTARTED_STARTERS = 0\nSUSPEND = NoSuchName > 1\n");
    if (HasFatalFailure()) return;
    ASSERT_EQ(jobStart(host + ".31.0", 1700000600), 1);
    EXPECT_EQ(startd->exitCode(), 1);
    EXPECT_NE((out() + log()).find("Can't evaluate machine boolean \"SUSPEND\""), std::string::npos) << out();
}

// Shutdown with running steps: every starter is told (SIGTERM) and the daemon
// waits for them, no longer than its limit, before it exits.
TEST_F(StepControl, ShutdownWaitsForTheRunningStarters) {
    extra_env.push_back("ZV_STARTD_SHUTDOWN_WAIT_SECONDS=3");
    startWith("status 2;status 4;hang");
    if (HasFatalFailure()) return;
    std::string quick = host + ".40.0", stubborn = host + ".41.0";
    ASSERT_EQ(jobStart(quick, 1700000700), 1);
    ASSERT_TRUE(recHas("63 " + quick + " Running"));
    // Alone, the step that ends at once ends the wait at once.
    auto t0 = std::chrono::steady_clock::now();
    startd->signal(SIGTERM);
    EXPECT_EQ(startd->exitCode(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
    EXPECT_TRUE(fileHas("fakestarter.log", "signal 15"));
    std::string l = log();
    EXPECT_NE(l.find("Attempt to shut down with 1 active starters. Will wait up to 3 seconds."),
              std::string::npos)
        << l;
    EXPECT_NE(l.find("Queued work completed. Exiting now."), std::string::npos);

    // A starter that does not end holds the shutdown until the limit.
    startStartd();
    ASSERT_TRUE(logHas("ready: stream port", 2));
    writeFile(dir.file("fakestarter." + stubborn + ".script"), "status 2;status 4;ignore;hang");
    ASSERT_EQ(jobStart(stubborn, 1700000701), 1);
    ASSERT_TRUE(recHas("63 " + stubborn + " Running"));
    t0 = std::chrono::steady_clock::now();
    startd->signal(SIGTERM);
    EXPECT_EQ(startd->exitCode(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2900));
    EXPECT_TRUE(logHas("Shutting down with 1 active starters"));
}

// A preemption that comes before the step is READY waits for READY; one undone
// by a resume before READY leaves nothing to do. A step that stays pending has its
// status verified with its scheduler.
TEST_F(StepControl, PreemptBeforeReadyWaitsForReady) {
    extra_env.push_back("ZV_STARTD_PENDING_SECONDS=1");
    startWith("wait go;status 2;status 4;hang");
    if (HasFatalFailure()) return;
    struct Case {
        const char* what;
        std::vector<int> before;  // commands while the step is pending
        bool preempted;           // Preempt 95 reaches the starter after READY
    } cases[] = {
        {"preempt", {95}, true},
        {"preempt, resume", {95, 96}, false},
    };
    int n = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string id = host + "." + std::to_string(++n) + ".0";
        ::unlink(dir.file("go").c_str());
        ASSERT_EQ(jobStart(id, 1700000800 + n), 1);
        ASSERT_TRUE(fileHas("fakestarter.log", "88 answer=1 job " + id));
        for (int cmd : c.before) EXPECT_EQ(command(cmd, id), kSent);
        EXPECT_TRUE(logHas("JOB_PREEMPT: step " + id +
                           " has not reached READY state, setting a pending preempt request."));
        // Pending too long: its status goes to the scheduler again.
        EXPECT_TRUE(logHas("Step " + id + " found in pending state, verifying status with schedd."));
        EXPECT_TRUE(recHas("63 " + id + " Pending")) << rec();
        writeFile(dir.file("go"), "");
        ASSERT_TRUE(recHas("63 " + id + " Running"));
        if (c.preempted) {
            EXPECT_TRUE(fileHas("fakestarter.log", "95 preemptable=0"));
            EXPECT_TRUE(logHas("stop: Suspended Starter"));
        }
        EXPECT_TRUE(command(53, id) == 1);
        ASSERT_TRUE(recHas("63 " + id + " Removed"));
    }
    // The resume before READY sent nothing to the starter.
    EXPECT_EQ(countOf(starterLog(), "95 preemptable"), 1u) << starterLog();
    EXPECT_EQ(countOf(starterLog(), "command 96"), 0u) << starterLog();
}

}  // namespace
}  // namespace zvtest
