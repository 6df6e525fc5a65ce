// Job control of running steps on the real node daemon: the scheduler's job
// commands and their answers, what reaches the step's starter (the scriptable
// fake) for each, ended steps verified and re-reported from the terminated
// directory, and the node-state commands reaching the running steps.
#include <sys/stat.h>
#include <unistd.h>

#include "startd_steps.h"

namespace zvtest {
namespace {

class StepControl : public StartdSteps {
protected:
    // The n-th line of the record with that text.
    size_t recCount(const std::string& s) { return countOf(rec(), s); }
};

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
        {55, unknown, 0, 0, ""},          // verify, never seen here
        {53, unknown, 0, 0, ""},          // kill, no status file
        {56, unknown, 0, -1, ""},         // vacate, no status file
        {89, unknown, 0, 0, ""},          // complete, no job data
        {64, unknown, 0, -1, ""},         // initiate, not in the table
        {95, unknown, 0, kSent, ""},      // preempt: no answer
        {64, id, 0, 1, "command 64"},     // initiate execution
        {95, id, 0, kSent, "95 preemptable=0"},
        {96, id, 0, kSent, "command 96"},
        {55, id, 1700000100, 1, ""},      // verify, same dispatch: status again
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

}  // namespace
}  // namespace zvtest
