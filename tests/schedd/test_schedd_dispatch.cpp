// Dispatch end to end on four virtual hosts: the central manager stand-in (with the
// fake resource manager) fetches the scheduler's spooled job after the reset, matches
// it and starts it with JobStart; the scheduler sends the start order down the node
// tree to the fake node daemons, which report the step Running and Completed; the
// central manager hears both and the history file gets the step's record.
// ZV_TEST_LABEL_CONCURRENCY
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <thread>
#include <tuple>

#include "../config/shmguard.h"
#include "History.h"
#include "ZmModel.h"
#include "child.h"
#include "dispatch_cluster.h"
#include "model/Job.h"
#include "model/SpoolHooks.h"
#include "munge_fixture.h"
#include "schedd_test_helpers.h"
#include "store/JobQueue.h"
#include "stream/ZvStream.h"
#include "testsupport.h"
#include "virtual_hosts.h"

namespace {

using zvtest::Child;
using zvtest::readFile;
using zvtest::waitFor;
size_t countOf(const std::string& text, const std::string& what) { return zvtest::occurrences(text, what); }
const std::string kBuild = ZV_BUILD_DIR;

class Dispatch : public zvtest::DispatchCluster {};

TEST_F(Dispatch, SpooledJobIsMatchedStartedOnTheNodesAndEndsInTheHistory) {
    ASSERT_NO_FATAL_FAILURE(writeConfig());
    // .0 on one machine, .1 on both.
    ASSERT_NO_FATAL_FAILURE(spoolJob(1, {1, 2}));
    ASSERT_NO_FATAL_FAILURE(start());

    // The reset, the job list and the release of the queue.
    ASSERT_TRUE(has("cm.rec", "22 ScheddReset from sch"));
    ASSERT_TRUE(has("cm.rec", "25 SendAllJobs to sch jobs=1 count=1"));
    ASSERT_TRUE(has("cm.rec", "118 EnableNegotiatorQueue to sch answer=1"));
    // Started: the node tree carried the order to every machine of each step.
    ASSERT_TRUE(has("cm.rec", "3 JobStart sch.1.0 to sch answer=1"));
    ASSERT_TRUE(has("n1/rec", "103 JobStartOrder sch.1.0 "));
    // No user environment prolog or epilog is configured: the step is not marked.
    EXPECT_NE(readFile(dir.file("n1/rec")).find(" from sch steps=1 svflags=0\n"), std::string::npos);
    // The central manager hears Running and Completed with the code, for both steps.
    ASSERT_TRUE(has("cm.rec", "9 Running sch.1.0 "));
    ASSERT_TRUE(has("cm.rec", "10 Completed sch.1.0 "));
    ASSERT_TRUE(has("cm.rec", "10 Completed sch.1.1 "));
    EXPECT_TRUE(has("n2/rec", "103 JobStartOrder sch.1.1 "));
    EXPECT_NE(cmRec().find("code=0 from sch"), std::string::npos);
    // The node reports were answered 1 (or 99 once, asking for the networks).
    EXPECT_EQ(countOf(readFile(dir.file("n1/rec")), "answer=-1"), 0u);
    ASSERT_TRUE(waitFor([&] { return historySteps().size() >= 2; }, std::chrono::seconds(20)));
    auto h = historySteps();
    EXPECT_NE(std::find(h.begin(), h.end(), "sch.1.0=Completed"), h.end());
    EXPECT_NE(std::find(h.begin(), h.end(), "sch.1.1=Completed"), h.end());
}

// The node daemons' reports are checked against the step: a stale dispatch time, an
// unknown step and a machine that is not the step's are refused (a status answered
// -1, so the node drops the step instead of sending the report again); the first accepted
// report asks for the number of networks (99); accounting is taken from the step's
// machines; and a MachineFailure from the central manager changes the step's status.
TEST_F(Dispatch, NodeReportsAreCheckedAgainstTheStepAndItsMachines) {
    ASSERT_NO_FATAL_FAILURE(writeConfig("SCHEDD_DEBUG = 0x120000\n"));
    ASSERT_NO_FATAL_FAILURE(spoolJob(2, {1}));
    ASSERT_NO_FATAL_FAILURE(start({}));
    long long when = std::atoll(dispatchedAt("n1", "sch.2.0").c_str());
    ASSERT_GT(when, 0);
    std::string t = std::to_string(when), stale = std::to_string(when + 7);
    struct Case {
        const char* node;
        std::string line, answer;
    } cases[] = {
        {"n1", "status sch sch.2.0 4 " + stale, "answer=-1"},  // an earlier dispatch
        {"n1", "status sch sch.9.0 4 " + t, "answer=-1"},      // no such step
        {"n2", "status sch sch.2.0 4 " + t, "answer=-1"},      // not a machine of the step: dropped there
        {"n2", "acct sch sch.2.0", "failed"},
        {"n1", "status sch sch.2.0 4 0", "answer=99"},  // time 0 matches; networks asked
        {"n1", "acct sch sch.2.0", "answer=1"},
        {"n1", "acct sch sch.2.0 h", "answer=1"},
        {"n1", "acct sch sch.9.0", "answer=0"},
        {"n1", "acct sch sch.9.0 h", "answer=-1"},
        {"n1", "status sch sch.9.0 4 " + t + " h", "answer=-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.node) + ": " + c.line);
        EXPECT_EQ(nodeControl(c.node, c.line), c.answer + "\n");
    }
    ASSERT_TRUE(has("cm.rec", "9 Running sch.2.0 "));
    EXPECT_NE(log().find("is not a machine of the step; the report is refused"), std::string::npos);
    // The unknown step's machines are told to drop it (job command 161).
    EXPECT_TRUE(has("n1/rec", "103 HierJobCmd 161 sch.9.0"));
    // The central manager reports n1 failed: its status becomes Terminated and the
    // step goes on to its end; a machine not of the step is refused.
    std::string ctl = dir.file("cmh/negotiator.ctl");
    EXPECT_EQ(negotiatorControl("send 2 sch " + std::to_string(scheddPort) + " 2 1 es:sch.2.0 ev:n2"),
              "sent 2 answers=-1\n");
    EXPECT_EQ(negotiatorControl("send 2 sch " + std::to_string(scheddPort) + " 2 1 es:sch.2.0 ev:n1"),
              "sent 2 answers=1\n");
    EXPECT_TRUE(has("cm.rec", "sch.2.0 dispatched="));
    for (const char* line :
         {"H_ACCT_UPDATE: Found corresponding ScheddStep for sch.2.0 .",
          "H_ACCT_UPDATE: Could not find corresponding ScheddStep for sch.9.0 .",
          "MACH_FAILURE: Received 1 failed machines: n2", "MACH_FAILURE: Received 1 failed machines: n1",
          "MACH_FAILURE: Found corresponding ScheddStep for sch.2.0.",
          "MACH_FAILURE: Found corresponding step for sch.2.0."})
        EXPECT_NE(log().find(line), std::string::npos) << line;
}

// A run vacated by its node starts again at once, within the second of its first
// dispatch: the new run gets a dispatch time of its own, so a late report of the
// first run (its Vacated, sent again) is refused rather than taken for the new run's
// (which vacated the new run and left the step rejected for a dispatch time mismatch).
TEST_F(Dispatch, RunStartedAgainWithinTheSecondGetsADispatchTimeOfItsOwn) {
    ASSERT_NO_FATAL_FAILURE(writeConfig());
    ASSERT_NO_FATAL_FAILURE(spoolJob(2, {1}));
    ASSERT_NO_FATAL_FAILURE(start({}));
    std::string node, first;
    ASSERT_TRUE(startedOn("sch.2.0", node, first));
    EXPECT_EQ(nodeControl(node.c_str(), "status sch sch.2.0 15 " + first), "answer=99\n");
    std::string again;
    ASSERT_TRUE(waitFor(
        [&] {
            for (const char* n : {"n1", "n2"}) {
                std::string rec = readFile(dir.file(std::string(n) + "/rec"));
                size_t at = rec.rfind("103 JobStartOrder sch.2.0 dispatched=");
                if (at == std::string::npos ||
                    (n == node && rec.find("103 JobStartOrder sch.2.0 dispatched=") == at))
                    continue;
                at += std::string("103 JobStartOrder sch.2.0 dispatched=").size();
                size_t end = rec.find_first_not_of("0123456789", at);
                if (end == std::string::npos || end == at) continue;
                node = n;
                again = rec.substr(at, end - at);
                return true;
            }
            return false;
        },
        std::chrono::seconds(20)))
        << log();
    EXPECT_GT(std::atoll(again.c_str()), std::atoll(first.c_str()));
    // The first run's report again: refused, the new run goes on.
    EXPECT_EQ(nodeControl(node.c_str(), "status sch sch.2.0 15 " + first), "answer=-1\n");
    EXPECT_EQ(nodeControl(node.c_str(), "status sch sch.2.0 4 " + again), "answer=1\n");
    EXPECT_EQ(log().find("Dispatch time mismatch"), std::string::npos) << log();
}

// The processes of a running step get its executable, its job (only their step) and
// the owner's credential, and only from a machine of the step.
TEST_F(Dispatch, TaskSideRequestsAreServedToTheStepsMachinesOnly) {
    ASSERT_NO_FATAL_FAILURE(writeConfig());
    // .1 needs three machines and never starts: it stays in the job, not in the answer.
    ASSERT_NO_FATAL_FAILURE(spoolJob(3, {1, 3}, "ann"));
    zvtest::writeFile(dir.file("spool/job000003.ickpt.0"), "binary");
    ASSERT_NO_FATAL_FAILURE(start({}));
    ASSERT_TRUE(has("n1/rec", "103 JobStartOrder sch.3.0 dispatched="));
    struct Case {
        const char* node;
        const char* line;
        const char* answer;
    } cases[] = {
        {"n1", "exec sch sch.3.0", "status=1 bytes=6"},
        {"n1", "jobstep sch sch.3.0", "answer=1 steps=1 first=sch.3.0"},
        {"n1", "cred sch sch.3.0", "user=ann"},
        // A machine that is not the step's is told "not found" (it used to wait for ever).
        {"n2", "exec sch sch.3.0", "status=0"},
        {"n2", "jobstep sch sch.3.0", "failed"},
        {"n2", "cred sch sch.3.0", "failed"},
        {"n1", "jobstep sch sch.9.0", "answer=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.node) + ": " + c.line);
        EXPECT_EQ(nodeControl(c.node, c.line), std::string(c.answer) + "\n");
    }
    ::unlink(dir.file("spool/job000003.ickpt.0").c_str());
    EXPECT_EQ(nodeControl("n1", "exec sch sch.3.0"), "status=0\n");
}

// JobStart refusals, as the central manager sees them: an unknown step (-1, and the
// step reported Removed), a step that is not Idle (-1 and a ScheddReset), and a step
// that cannot be read (-1: the central manager must not count a start that did not
// happen; the step stays Idle).
TEST_F(Dispatch, JobStartRefusalsAnswerMinusOne) {
    ASSERT_NO_FATAL_FAILURE(writeConfig());
    // .0 starts on n1; .1 needs three machines and stays Idle.
    ASSERT_NO_FATAL_FAILURE(spoolJob(4, {1, 3}));
    // sch.7.0 is held here (as after a checkpoint and hold) before the CM has heard of it.
    stepFlags = {{0, Step::HOLD_USER}};
    ASSERT_NO_FATAL_FAILURE(spoolJob(7, {3}));
    stepFlags.clear();
    ASSERT_NO_FATAL_FAILURE(start({}));
    ASSERT_TRUE(has("n1/rec", "103 JobStartOrder sch.4.0 dispatched="));
    const std::string port = std::to_string(scheddPort);
    size_t resets = countOf(cmRec(), "22 ScheddReset from sch");
    struct Case {
        std::string items;
        const char* answer;
    } cases[] = {
        {"s:sch.9.0", "sent 3 answers=-1\n"},      // unknown
        {"s:sch.4.0", "sent 3 answers=-1\n"},      // Pending already
        {"s:sch.4.1 i:5", "sent 3 answers=-1\n"},  // not a step
        {"s:sch.7.0", "sent 3 answers=-1\n"},      // held
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.items);
        EXPECT_EQ(negotiatorControl("send 3 sch " + port + " 2 1 " + c.items), c.answer);
    }
    EXPECT_TRUE(has("cm.rec", "8 Removed sch.9.0 dispatched=0 from sch"));
    EXPECT_TRUE(has("cm.rec", "22 ScheddReset from sch", resets + 2));
    EXPECT_NE(log().find("JOB_START: Cannot receive step sch.4.1 from CM."), std::string::npos);
    EXPECT_EQ(log().find("Step sch.4.1: state change"), std::string::npos);
    EXPECT_NE(log().find("JOB_START:  CM sent start order for Step sch.7.0, which is held."),
              std::string::npos);
    EXPECT_EQ(log().find("Step sch.7.0: state change"), std::string::npos);
}

// A central manager that stops answering the machine updates for longer than
// CENTRAL_MANAGER_TIMEOUT is reported to the local master once (CMtimeout 66, its name).
TEST_F(Dispatch, SilentCentralManagerIsReportedToTheLocalMasterOnce) {
    masterStandIn = true;
    ASSERT_NO_FATAL_FAILURE(
        writeConfig("SCHEDD_INTERVAL = 1\nCENTRAL_MANAGER_TIMEOUT = 1\nMASTER_STREAM_PORT = " +
                    std::to_string(startdPort) + "\n"));
    ASSERT_NO_FATAL_FAILURE(start({}));
    ASSERT_TRUE(has("cm.rec", "19 ScheddInfo from sch"));
    EXPECT_EQ(readFile(dir.file("schm/rec")).find("66 CMtimeout"), std::string::npos);
    cm.reset();
    ASSERT_TRUE(has("schm/rec", "66 CMtimeout cmh"));
    EXPECT_NE(log().find("cmRecovery: CM \"cmh\" timed out after"), std::string::npos);
    // Two more silent updates (one a second) tell nothing more.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(countOf(readFile(dir.file("schm/rec")), "66 CMtimeout"), 1u);
}

// The heartbeat connects to the API port while the API process lives; once it is gone,
// three failed connections give the job up.
TEST_F(Dispatch, HeartbeatGivesUpAnInteractiveJobWhenItsApiProcessDisappears) {
    masterStandIn = true;
    apiPort = startdPort;
    extraEnv = {"ZV_HEARTBEAT_MS=200"};
    ASSERT_NO_FATAL_FAILURE(writeConfig());
    ASSERT_NO_FATAL_FAILURE(spoolJob(6, {1}));
    ASSERT_NO_FATAL_FAILURE(start({}));
    ASSERT_TRUE(has("n1/rec", "103 JobStartOrder sch.6.0"));
    EXPECT_EQ(log().find("HEARTBEAT:"), std::string::npos);
    nodes.back().reset();
    EXPECT_TRUE(has("log/SchedLog", "Delaying 2 seconds and retrying"));
    EXPECT_TRUE(has("log/SchedLog", "HEARTBEAT: API Process not responding. Job sch.6 submission time"));
}

}  // namespace

namespace {

// The central manager preempts a step running on two machines and resumes it: each
// order reaches the step's machines as a job command of the node tree; the step is
// Preempted once both nodes report it so, and Running again (reported as Resumed)
// only once both run again, not at the first; then it ends normally.
TEST_F(Dispatch, PreemptAndResumeOfARunningStepGoThroughTheNodes) {
    ASSERT_NO_FATAL_FAILURE(writeConfig());
    ASSERT_NO_FATAL_FAILURE(spoolJob(8, {2}));
    ASSERT_NO_FATAL_FAILURE(start({}));
    std::string first, when;
    ASSERT_TRUE(startedOn("sch.8.0", first, when));
    auto report = [&](int code) {
        for (const char* n : {"n1", "n2"})
            EXPECT_EQ(
                nodeControl(n, "status sch sch.8.0 " + std::to_string(code) + " " + when).rfind("answer=", 0),
                0u)
                << n << " " << code;
    };
    auto jobCommands = [&](int code) {
        std::string what = "103 HierJobCmd " + std::to_string(code) + " sch.8.0";
        return countOf(readFile(dir.file("n1/rec")), what) + countOf(readFile(dir.file("n2/rec")), what);
    };
    report(Status::RUNNING);
    ASSERT_TRUE(has("cm.rec", "9 Running sch.8.0 "));
    const std::string port = std::to_string(scheddPort);
    EXPECT_EQ(negotiatorControl("send 95 sch " + port + " 2 1 s:sch.8.0 s:sch.3.0 i:0"),
              "sent 95 answers=1\n");
    ASSERT_TRUE(waitFor([&] { return jobCommands(95) >= 1; }, std::chrono::seconds(20)))
        << readFile(dir.file("n1/rec"));
    report(Status::PREEMPTED);
    ASSERT_TRUE(has("cm.rec", "98 Preempted sch.8.0 ")) << cmRec();
    EXPECT_EQ(negotiatorControl("send 96 sch " + port + " 2 1 s:sch.8.0"), "sent 96 answers=1\n");
    ASSERT_TRUE(waitFor([&] { return jobCommands(96) >= 1; }, std::chrono::seconds(20)))
        << readFile(dir.file("n1/rec"));
    // One node runs again: still Resume Pending. The report may be handled after its
    // answer; a wrong resume shows within milliseconds, so a second is enough.
    const std::string resumed = "Resume Pending(cur)->Running(new)";
    EXPECT_EQ(nodeControl("n1", "status sch sch.8.0 4 " + when), "answer=1\n");
    EXPECT_FALSE(waitFor([&] { return countOf(log(), resumed) > 0; }, std::chrono::seconds(1)));
    EXPECT_EQ(nodeControl("n2", "status sch sch.8.0 4 " + when), "answer=1\n");
    EXPECT_TRUE(waitFor([&] { return countOf(log(), resumed) == 1; }, std::chrono::seconds(20)));
    ASSERT_TRUE(has("cm.rec", "99 Resumed sch.8.0 ")) << cmRec();
    report(Status::COMPLETED);
    ASSERT_TRUE(has("cm.rec", "10 Completed sch.8.0 "));
    ASSERT_TRUE(waitFor([&] { return !historySteps().empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(historySteps(), std::vector<std::string>{"sch.8.0=Completed"});
}

// A configured user environment prolog or epilog marks each started step, so that
// its starter runs the user environment prolog.
TEST_F(Dispatch, ConfiguredUserEnvironmentPrologMarksTheStartedStep) {
    ASSERT_NO_FATAL_FAILURE(writeConfig("JOB_USER_EPILOG = /bin/true\n"));
    ASSERT_NO_FATAL_FAILURE(spoolJob(11, {1}));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(has("n1/rec", "103 JobStartOrder sch.11.0 "));
    EXPECT_NE(readFile(dir.file("n1/rec"))
                  .find(" steps=1 svflags=" + std::to_string(StepVars::SV_USER_ENV_PROLOG) + "\n"),
              std::string::npos)
        << readFile(dir.file("n1/rec"));
}

// ForwardRemoteJob (138) from root on a machine of the cluster that runs no scheduler
// (the central manager's) is refused before anything is read.
TEST_F(Dispatch, ForwardRemoteJobOnlyFromASchedulerMachine) {
    ASSERT_NO_FATAL_FAILURE(writeConfig());
    ASSERT_NO_FATAL_FAILURE(start({}));
    negotiatorControl("send 138 sch " + std::to_string(scheddPort) + " 2 0");
    EXPECT_TRUE(has("log/SchedLog",
                    "ForwardRemoteJob: cmh is not a scheduler host of this cluster; the job is refused."));
    EXPECT_EQ(countOf(log(), "JOB_ARRIVED: Receiving job"), 0u);
}

// The owner's mails on the road of a job: a step that ends gets the completion mail;
// a running step removed by the central manager gets its kill order on its node,
// waits in Remove Pending, and when its node reports it removed the owner is told
// who cancelled it. Both steps end in the history.
TEST_F(Dispatch, OwnerIsMailedAtTheEndAndWhenARunningStepIsRemoved) {
    ASSERT_NO_FATAL_FAILURE(writeConfig());
    ASSERT_NO_FATAL_FAILURE(spoolJob(5, {1, 1}, "ann"));
    ASSERT_NO_FATAL_FAILURE(start({}));
    // Where each step went and when.
    std::string n0, t0, n1, t1;
    ASSERT_TRUE(waitFor([&] { return startOrderAt("sch.5.0", n0, t0) && startOrderAt("sch.5.1", n1, t1); }));
    for (auto [node, step, when] : {std::tuple{n0, "sch.5.0", t0}, std::tuple{n1, "sch.5.1", t1}})
        ASSERT_NE(nodeControl(node.c_str(), "status sch " + std::string(step) + " 4 " + when).find("answer="),
                  std::string::npos);
    ASSERT_TRUE(has("cm.rec", "9 Running sch.5.1 "));
    // .0 ends normally.
    EXPECT_EQ(nodeControl(n0.c_str(), "status sch sch.5.0 11 " + t0), "answer=1\n");
    ASSERT_TRUE(has("cm.rec", "10 Completed sch.5.0 "));
    // .1 is removed by the central manager while it runs.
    EXPECT_EQ(negotiatorControl("send 6 sch " + std::to_string(scheddPort) + " 2 1 s:sch.5.1 s:operator"),
              "sent 6 answers=1\n");
    ASSERT_TRUE(has(n1 + "/rec", "103 HierJobCmd 53 sch.5.1"));
    EXPECT_EQ(countOf(cmRec(), "8 Removed sch.5.1 "), 0u);
    EXPECT_EQ(nodeControl(n1.c_str(), "status sch sch.5.1 13 " + t1), "answer=1\n");
    ASSERT_TRUE(has("cm.rec", "8 Removed sch.5.1 "));
    ASSERT_TRUE(waitFor([&] { return historySteps().size() >= 2; }, std::chrono::seconds(20)));
    auto h = historySteps();
    EXPECT_NE(std::find(h.begin(), h.end(), "sch.5.0=Completed"), h.end());
    EXPECT_NE(std::find(h.begin(), h.end(), "sch.5.1=Removed"), h.end());
    // The owner's two mails.
    std::vector<std::string> mails;
    ASSERT_TRUE(waitFor([&] {
        mails.clear();
        if (DIR* d = ::opendir(dir.file("mail").c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::string(e->d_name).rfind("zvmail.", 0) == 0)
                    mails.push_back(readFile(dir.file("mail/" + std::string(e->d_name))));
            ::closedir(d);
        }
        return mails.size() >= 2;
    }));
    std::sort(mails.begin(), mails.end(), [](const std::string& a, const std::string& b) {
        return a.find("sch.5.0") != std::string::npos && b.find("sch.5.0") == std::string::npos;
    });
    EXPECT_EQ(mails[0].rfind("To: ann@sch\n", 0), 0u) << mails[0];
    EXPECT_NE(mails[0].find("Zorvane Job Step: sch.5.0\n"), std::string::npos) << mails[0];
    EXPECT_NE(mails[0].find("\nCompleted at: "), std::string::npos) << mails[0];
    EXPECT_NE(mails[1].find("Zorvane Job Step: sch.5.1\n"), std::string::npos) << mails[1];
    EXPECT_NE(mails[1].find("\nThe job step was canceled by operator at: "), std::string::npos) << mails[1];
    EXPECT_NE(mails[1].find("\nExited at: "), std::string::npos) << mails[1];
}

// Checkpoints of a running step between the scheduler and the step's node daemon: an
// order of the node (checkpoint, then checkpoint and flush) goes back to the node as
// the scheduler's order; a second order while one runs, and an order for an unknown
// step, are refused to the requester; the node's updates change the step: the end
// clears its checkpoint record (the next order is taken) and, after a checkpoint and
// flush, vacates it. A machine that is not the step's is neither heard nor obeyed.
TEST_F(Dispatch, CheckpointOrdersAndTheNodesUpdatesChangeTheStep) {
    ASSERT_NO_FATAL_FAILURE(writeConfig());
    ASSERT_NO_FATAL_FAILURE(spoolJob(6, {1}, "ann"));
    ASSERT_NO_FATAL_FAILURE(start({}));
    std::string node, when;
    ASSERT_TRUE(startedOn("sch.6.0", node, when));
    const std::string other = node == "n1" ? "n2" : "n1";
    ASSERT_NE(nodeControl(node.c_str(), "status sch sch.6.0 4 " + when).find("answer="), std::string::npos);
    ASSERT_TRUE(has("cm.rec", "9 Running sch.6.0 "));
    const std::string rec = node + "/rec";
    struct Case {
        std::string from, line, reply;
        std::string file, want;  // what then reaches a node ("" nothing to wait for)
    } cases[] = {
        {node, "order sch sch.9.0 1 3", "sent\n", rec,
         "93 CkptUpdate sch.9.0 event=4 text=Zorv_schedd: Request to "
         "checkpoint job step sch.9.0 is ignored, job step not found."},
        // A machine that is not the step's: no order, no update taken.
        {other, "order sch sch.6.0 1 3", "sent\n", "", ""},
        {other, "ckpt sch sch.6.0 3 0", "answer=0\n", "", ""},
        {node, "order sch sch.6.0 1 3", "sent\n", rec, "94 CkptOrder sch.6.0 type=1 kind=2"},
        {node, "order sch sch.6.0 1 3", "sent\n", rec,
         "93 CkptUpdate sch.6.0 event=4 text=Zorv_schedd: Request to "
         "checkpoint job step sch.6.0 is ignored, a checkpoint is pending "
         "or already in progress."},
        {node, "ckpt sch sch.6.0 1", "answer=1\n", "", ""},
        // The end reaches the waiting requester and frees the step for the next order.
        {node, "ckpt sch sch.6.0 3 0", "answer=1\n", rec, "93 CkptUpdate sch.6.0 event=3"},
        // An end that nobody waits for still tells every machine of the step (216).
        {node, "ckpt sch sch.6.0 3 0", "answer=1\n", rec, "103 HierJobCmd 216 sch.6.0"},
        {node, "order sch sch.6.0 5 3", "sent\n", rec, "94 CkptOrder sch.6.0 type=5 kind=2"},
        {node, "ckpt sch sch.6.0 3 0", "answer=1\n", rec, "103 HierJobCmd 56 sch.6.0"},
    };
    for (const Case& c : cases) {
        size_t before = c.file.empty() ? 0 : countOf(readFile(dir.file(c.file)), c.want);
        EXPECT_EQ(nodeControl(c.from.c_str(), c.line), c.reply) << c.from << ": " << c.line;
        if (!c.file.empty()) {
            EXPECT_TRUE(has(c.file, c.want, before + 1)) << c.line << "\n" << readFile(dir.file(c.file));
        }
    }
    EXPECT_EQ(countOf(readFile(dir.file(other + "/rec")), "94 CkptOrder"), 0u);
    EXPECT_EQ(countOf(readFile(dir.file(rec)), "94 CkptOrder sch.6.0 type=1"), 1u) << readFile(dir.file(rec));
    EXPECT_NE(log().find("which is neither this scheduler nor a machine of the step"), std::string::npos)
        << log();
    EXPECT_NE(log().find("which is not a machine of the step; ignored."), std::string::npos) << log();
}

}  // namespace

namespace {

// An interactive job's API process hears its step's states: Running once every machine
// is ready, then Completed; a no-allocate step starts on no node and only its API
// process is told.
TEST_F(Dispatch, InteractiveStepStatesReachItsApiProcess) {
    masterStandIn = true;
    apiPort = startdPort;
    ASSERT_NO_FATAL_FAILURE(writeConfig());
    // .1 is a no-allocate step (hold flag word bit 0x20000): the stand-in never matches it.
    stepFlags[1] = 0x20000;
    ASSERT_NO_FATAL_FAILURE(spoolJob(7, {1, 1}));
    ASSERT_NO_FATAL_FAILURE(start({}));
    std::string when = dispatchedAt("n1", "sch.7.0");
    ASSERT_FALSE(when.empty());
    EXPECT_EQ(nodeControl("n1", "status sch sch.7.0 2 " + when), "answer=99\n");
    ASSERT_TRUE(has("schm/rec", "29 DrxEvent sch.7 sch.7.0 Running"));
    ASSERT_TRUE(has("cm.rec", "9 Running sch.7.0 "));
    EXPECT_EQ(nodeControl("n1", "status sch sch.7.0 11 " + when), "answer=1\n");
    ASSERT_TRUE(has("schm/rec", "29 DrxEvent sch.7 sch.7.0 Completed"));
    // Told once per state.
    EXPECT_EQ(countOf(readFile(dir.file("schm/rec")), "29 DrxEvent sch.7 sch.7.0 Running"), 1u);
    // Started by the central manager, the no-allocate step sends no order down the
    // tree; its API process hears of it.
    EXPECT_EQ(negotiatorControl("send 3 sch " + std::to_string(scheddPort) + " 2 1 s:sch.7.1 step:sch.7.1"),
              "sent 3 answers=1\n");
    ASSERT_TRUE(has("schm/rec", "29 DrxEvent sch.7 sch.7.1 "));
    EXPECT_EQ(readFile(dir.file("n1/rec")).find("sch.7.1"), std::string::npos);
    EXPECT_EQ(readFile(dir.file("n2/rec")).find("sch.7.1"), std::string::npos);
}

}  // namespace

namespace {

// Removing an interactive step whose checkpoint runs, one step after the other (two
// machines, four steps), by the central manager's
// terminate (133, type 0) or an administrator's signal command (220, type 0): the
// step's node is told to abort the checkpoint (94, type 6, from the scheduler), once,
// and the step keeps running; the end of the checkpoint removes it (the kill order
// goes down the tree). An abort order that cannot reach the node ends the checkpoint
// as one that could not start, and the step is removed at once; so is an MPICH step,
// which is not checkpointed through the checkpoint component.
TEST_F(Dispatch, TerminatingACheckpointingInteractiveStepAbortsTheCheckpointFirst) {
    masterStandIn = true;
    apiPort = startdPort;
    stepVarFlags[0] = StepVars::SV_KAVREL_CKPT;
    ASSERT_NO_FATAL_FAILURE(writeConfig());
    ASSERT_NO_FATAL_FAILURE(spoolJob(20, {1}, "ann"));
    ASSERT_NO_FATAL_FAILURE(spoolJob(21, {1}, "ann"));
    ASSERT_NO_FATAL_FAILURE(spoolJob(22, {1}, "ann"));
    shapeStep = [](ZmStep* s, int) { s->stepVars()->flags = StepVars::SV_MPICH; };
    ASSERT_NO_FATAL_FAILURE(spoolJob(23, {1}, "ann"));
    shapeStep = nullptr;
    ASSERT_NO_FATAL_FAILURE(start({}));
    const std::string port = std::to_string(scheddPort);
    struct Case {
        const char* what;
        std::string step, order;
        bool reachable;
        bool aborted = true;  // else removed at once
    } cases[] = {
        {"terminate by the central manager", "sch.20.0",
         "send 133 sch " + port + " 2 1 s:sch.20.0 s:operator i:0", true},
        {"signal command of an administrator", "sch.21.0",
         "send 220 sch " + port + " 2 1 s:sch.21.0 s:x i:0 s: i:0 i:0", true},
        {"node out of reach", "sch.22.0", "send 133 sch " + port + " 2 1 s:sch.22.0 s:operator i:0", false,
         false},
        {"MPICH step", "sch.23.0", "send 133 sch " + port + " 2 1 s:sch.23.0 s:operator i:0", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string node, when;
        ASSERT_TRUE(startedOn(c.step, node, when));
        // An interactive step runs once its node is ready.
        ASSERT_NE(nodeControl(node.c_str(), "status sch " + c.step + " 2 " + when).find("answer="),
                  std::string::npos);
        ASSERT_TRUE(has("cm.rec", "9 Running " + c.step + " "));
        const std::string rec = node + "/rec";
        EXPECT_EQ(nodeControl(node.c_str(), "order sch " + c.step + " 1 3"), "sent\n");
        ASSERT_TRUE(has(rec, "94 CkptOrder " + c.step + " type=1 kind=2"));
        if (!c.reachable) {
            // The node daemon is gone; no other step runs there.
            nodes[node == "n1" ? 0 : 1].reset();
        }
        EXPECT_EQ(negotiatorControl(c.order), "sent " + c.order.substr(5, 3) + " answers=1\n");
        if (!c.aborted) {
            if (!c.reachable) {
                EXPECT_TRUE(
                    has("log/SchedLog", c.step + " Checkpoint order (ABORT_CHECKPOINT) could not be sent to "
                                                 "the node daemon."));
            }
            // Removed at once: its kill order goes to the tree.
            EXPECT_TRUE(waitFor([&] {
                std::string l = log();
                size_t at = l.find("Step " + c.step + ": state change ");
                return at != std::string::npos &&
                       l.find("Running(cur)->Remove Pending(new)", at) != std::string::npos;
            })) << log();
            continue;
        }
        ASSERT_TRUE(has(rec, "94 CkptOrder " + c.step + " type=6 kind=2")) << readFile(dir.file(rec));
        EXPECT_EQ(readFile(dir.file(rec)).find("HierJobCmd 53 " + c.step), std::string::npos)
            << "removed too soon";
        // The checkpoint ends: now the step is removed.
        EXPECT_EQ(nodeControl(node.c_str(), "ckpt sch " + c.step + " 3 0"), "answer=1\n");
        ASSERT_TRUE(has(rec, "103 HierJobCmd 53 " + c.step)) << readFile(dir.file(rec));
        EXPECT_EQ(countOf(readFile(dir.file(rec)), "94 CkptOrder " + c.step + " type=6"), 1u);
        // The node reports it removed: its machine takes the next step.
        EXPECT_EQ(nodeControl(node.c_str(), "status sch " + c.step + " 13 " + when).rfind("answer=", 0), 0u);
        ASSERT_TRUE(has("cm.rec", "8 Removed " + c.step + " "));
        negotiatorControl("match");
    }
}

// JobModify (35) adding to the wall-clock limits of a running step: when the central
// manager runs an outside scheduler (marker 0x1000) the addition also goes to the
// step's primary node daemon (ExtendWallClockLimits 35, in seconds, with the limits
// it extends); without the marker the node hears nothing.
TEST_F(Dispatch, WallClockAdditionReachesThePrimaryNodeOnlyFromAnOutsideScheduler) {
    shapeStep = [](ZmStep* s, int) {
        s->stepVars()->setLimits().wall_hard = 3600;
        s->stepVars()->setLimits().wall_soft = 1800;
    };
    ASSERT_NO_FATAL_FAILURE(writeConfig());
    ASSERT_NO_FATAL_FAILURE(spoolJob(40, {1}));
    ASSERT_NO_FATAL_FAILURE(start({}));
    std::string node, when;
    ASSERT_TRUE(startedOn("sch.40.0", node, when));
    EXPECT_EQ(nodeControl(node.c_str(), "status sch sch.40.0 4 " + when).rfind("answer=", 0), 0u);
    ASSERT_TRUE(has("cm.rec", "9 Running sch.40.0 "));
    const int hard = 0x10000, soft = 0x100000, outside = 0x1000;
    const std::string port = std::to_string(scheddPort);
    auto modify = [&](int code, int minutes) {
        return negotiatorControl("send 35 sch " + port + " 2 0 s:cm i:0 i:1 i:" + std::to_string(code) +
                                 " i:1 es:" + std::to_string(minutes) + " v:sch.40.0");
    };
    EXPECT_EQ(modify(3 | hard, 10), "sent 35\n");
    EXPECT_EQ(modify(3 | hard | soft | outside, 5), "sent 35\n");
    const std::string rec = node + "/rec";
    ASSERT_TRUE(has(rec, "35 ExtendWallClockLimits sch.40.0 sec=300 hard=1 soft=1")) << log();
    EXPECT_EQ(countOf(readFile(dir.file(rec)), "35 ExtendWallClockLimits"), 1u) << readFile(dir.file(rec));
}

// A step rejected more often than MAX_JOB_REJECT is held: the scheduler asks the
// central manager (ScheddHold 40), whose JobFlags (4) sets the hold bit; the held
// step waits in Hold and is not matched again.
TEST_F(Dispatch, RejectedStepIsHeldThroughTheCentralManagersJobFlags) {
    ASSERT_NO_FATAL_FAILURE(writeConfig("MAX_JOB_REJECT = 1\nACTION_ON_MAX_REJECT = hold\n"));
    ASSERT_NO_FATAL_FAILURE(spoolJob(9, {1}));
    ASSERT_NO_FATAL_FAILURE(start({}));
    std::string when = dispatchedAt("n1", "sch.9.0");
    ASSERT_FALSE(when.empty());
    // The rejection report and the hold travel on two connections: no new match
    // in between.
    EXPECT_EQ(negotiatorControl("pause"), "ok\n");
    EXPECT_EQ(nodeControl("n1", "status sch sch.9.0 12 " + when), "answer=99\n");
    ASSERT_TRUE(has("cm.rec", "40 ScheddHold from sch type=1 steps=sch.9.0 jobs=-"));
    ASSERT_TRUE(has("cm.rec", "4 JobFlags sch.9.0 flags=8 to sch answer=1"));
    ASSERT_TRUE(has("log/SchedLog", "JOB_FLAGS: Step sch.9.0 new state HOLD."));
    // Held at the stand-in too: a matching cycle starts nothing.
    EXPECT_EQ(negotiatorControl("match"), "started 0\n");
    EXPECT_EQ(countOf(cmRec(), "3 JobStart sch.9.0"), 1u);
}

}  // namespace

namespace {

// The resource manager starts an Idle step on a machine it chose (RmJobStepStart
// 217, from the resource manager host): the step goes Pending and its start order
// reaches that machine. An unknown step answers -2, a step that is not Idle -3, and
// an assignment without machines is not answered.
TEST_F(Dispatch, ResourceManagerStartsAnIdleStepOnItsMachines) {
    ASSERT_NO_FATAL_FAILURE(writeConfig());
    // .0 is matched by the stand-in; .1 needs three machines and stays Idle.
    ASSERT_NO_FATAL_FAILURE(spoolJob(10, {1, 3}));
    ASSERT_NO_FATAL_FAILURE(start({}));
    ASSERT_TRUE(has("cm.rec", "3 JobStart sch.10.0 to sch answer=1"));
    const std::string send = "send 217 sch " + std::to_string(scheddPort) + " 2 1 s:root i:0 ";
    struct Case {
        std::string step, machines, answer;
    } cases[] = {
        {"sch.99.0", "i:1 s:n2 i:0", "sent 217 answers=-2\n"},
        {"sch.10.0", "i:1 s:n2 i:0", "sent 217 answers=-3\n"},
        {"sch.10.1", "i:0", "failed\n"},
        {"sch.10.1", "i:1 s:n2 i:1 i:0 i:1 v:", "sent 217 answers=1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step + " " + c.machines);
        EXPECT_EQ(negotiatorControl(send + "s:" + c.step + " i:0 " + c.machines + " i:0 s:"), c.answer);
    }
    ASSERT_TRUE(has("n2/rec", "103 JobStartOrder sch.10.1 dispatched="));
    EXPECT_EQ(readFile(dir.file("n1/rec")).find("sch.10.1"), std::string::npos);
    EXPECT_NE(log().find("Step sch.10.1: state change Idle(old)->Idle(cur)->Pending(new)"),
              std::string::npos);
}

}  // namespace

namespace {

// The scheduler's copy of the central manager's reservations: a change adds one, the
// exchange sends what the scheduler holds and stores what the manager sends back, a
// binding ties a step to one, removals drop a whole reservation or cancel an
// occurrence (an unknown one answers -1), and the copy outlives a restart. A user's
// request goes on to the central manager, whose refusal the user gets.
// A user's reservation request waits for the scheduler's queue to the central
// manager, which the central manager's job list exchange holds until its
// EnableNegotiatorQueue (118): the scheduler serves that 118 meanwhile, and the
// request gets its answer once the queue goes again.
TEST_F(Dispatch, ReservationRequestWaitingForTheHeldManagerQueueLetsItsReleaseIn) {
    ASSERT_NO_FATAL_FAILURE(writeConfig("SCHEDD_DEBUG = 0x100000000\n"));
    ASSERT_NO_FATAL_FAILURE(start({}));
    const std::string port = std::to_string(scheddPort);
    ASSERT_TRUE(has("cm.rec", "118 EnableNegotiatorQueue to sch answer=1"));
    // SendAllJobs (25) with nothing read back holds the queue.
    EXPECT_EQ(negotiatorControl("send 25 sch " + port + " 2 0"), "sent 25\n");
    std::string made;
    std::thread user([&] {
        made = negotiatorControl("send 123 sch " + port +
                                 " 2 1 s:root i:0 i:0 s:- i:0 i:-1 s:- i:0 l:2000000000 i:60 v: v:");
    });
    EXPECT_TRUE(has("log/SchedLog", "RES: request kind 0 step - number"));
    EXPECT_EQ(negotiatorControl("send 118 sch " + port + " 2 1"), "sent 118 answers=1\n");
    user.join();
    EXPECT_EQ(made, "sent 123 answers=-2\n");
    EXPECT_TRUE(has("cm.rec", "123 MakeReservationCmd from sch refused"));
}

TEST_F(Dispatch, ReservationsFollowTheCentralManager) {
    ASSERT_NO_FATAL_FAILURE(writeConfig("SCHEDD_DEBUG = 0x100000000\n"));
    // Three machines: never matched.
    ASSERT_NO_FATAL_FAILURE(spoolJob(12, {3}));
    ASSERT_NO_FATAL_FAILURE(start({}));
    const std::string port = std::to_string(scheddPort);
    EXPECT_EQ(negotiatorControl("reservation change sch sch.r.1:2000000000:3600"),
              "124 ChangeReservationCmd sch.r.1 answer=0\n");
    EXPECT_EQ(negotiatorControl("reservation sync sch sch.r.2:2000003600:600:86400"),
              "131 SendAllReservationsCmd got=sch.r.1 end=-1 sent=1 enabled=1\n");
    EXPECT_TRUE(has("log/SchedLog", "RES_SYNC: Sent 1 reservations to CM, received 1 reservations from CM."));
    EXPECT_EQ(negotiatorControl("send 126 sch " + port + " 2 1 s:sch.12.0 s:sch.r.2 i:8"),
              "sent 126 answers=0\n");
    EXPECT_TRUE(
        has("log/SchedLog", "RES: JobBindCmd: step sch.12.0: change reservation_id from () to (sch.r.2)."));
    struct Case {
        const char* items;
        const char* answer;
    } removals[] = {
        {"s:sch.r.9 i:0 i:0 vi:", "sent 125 answers=-1\n"},  // not held
        {"s:sch.r.1 i:0 i:0 vi:", "sent 125 answers=0\n"},   // one-time: gone
        {"s:sch.r.2 i:0 i:1 vi:0", "sent 125 answers=0\n"},  // an occurrence: kept
        {"s:sch.r.2 i:0 i:1 vi:0", "sent 125 answers=0\n"},  // already canceled
    };
    for (const Case& c : removals) {
        SCOPED_TRACE(c.items);
        EXPECT_EQ(negotiatorControl("send 125 sch " + port + " 2 1 " + c.items), c.answer);
    }
    EXPECT_EQ(negotiatorControl("reservation sync sch"),
              "131 SendAllReservationsCmd got=sch.r.2 end=-1 sent=0 enabled=1\n");
    // A whole recurring reservation (daily, an hour long) removed: the occurrence that
    // still runs is recorded, else the next one; before the first start, occurrence 0.
    const long long now = static_cast<long long>(std::time(nullptr));
    struct Occurrence {
        const char* id;
        long long start;
        const char* recorded;
    } occurrences[] = {
        {"sch.r.5", now - 86400 - 100, "(1)"},   // occurrence 1 runs since 100 s
        {"sch.r.6", now - 86400 - 4000, "(2)"},  // occurrence 1 ended: the next, 2
        {"sch.r.7", now + 1000, "(0)"},          // not begun
    };
    for (const Occurrence& o : occurrences) {
        SCOPED_TRACE(o.id);
        std::string spec = std::string(o.id) + ":" + std::to_string(o.start) + ":3600:86400";
        EXPECT_EQ(negotiatorControl("reservation change sch " + spec),
                  "124 ChangeReservationCmd " + std::string(o.id) + " answer=0\n");
        EXPECT_EQ(negotiatorControl("send 125 sch " + port + " 2 1 s:" + o.id + " i:0 i:1 vi:"),
                  "sent 125 answers=0\n");
        EXPECT_TRUE(has("log/SchedLog", "RES: RemoveReservationCmd: Recording occurrences " +
                                            std::string(o.recorded) + " of " + o.id + "."));
    }
    // Read back from the spool at the next start.
    schedd.reset();
    schedd = std::make_unique<Child>(
        hosts.inHost("sch", {kBuild + "/schedd/Zorv_schedd", "-f", "-c", dir.file("sch")}), env(),
        dir.file("sch/out2"));
    ASSERT_TRUE(has("log/SchedLog", "ready: stream port", 2));
    EXPECT_EQ(negotiatorControl("reservation sync sch"),
              "131 SendAllReservationsCmd got=sch.r.2 end=-1 sent=0 enabled=1\n");
    // A user's request: the stand-in makes no reservations (-2).
    EXPECT_EQ(negotiatorControl("send 123 sch " + port +
                                " 2 1 s:root i:0 i:0 s:- i:0 i:-1 s:- i:0 l:2000000000 i:60 v: v:"),
              "sent 123 answers=-2\n");
    EXPECT_NE(cmRec().find("123 MakeReservationCmd from sch refused"), std::string::npos);
}

}  // namespace

namespace {

// The central manager stand-in matches a machine only once its node daemon has
// reported: with n1 (first in the configuration) silent, the step goes to n2, and
// n1 is matched after its node reports.
TEST_F(Dispatch, StepsAreMatchedOnlyToMachinesWhoseNodeDaemonReported) {
    ASSERT_NO_FATAL_FAILURE(writeConfig());
    ASSERT_NO_FATAL_FAILURE(spoolJob(1, {1, 1}));
    nodeHosts = {"n2"};
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(has("cm.rec", "20 StartdInfo from n2 group=n2"));
    ASSERT_TRUE(has("n2/rec", "103 JobStartOrder sch.1.0 "));
    EXPECT_NE(negotiatorControl("dump").find("machine n1 starters=0/1 unreported"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(startNode("n1", {"-a"}));
    ASSERT_TRUE(has("cm.rec", "20 StartdInfo from n1 group=n1"));
    EXPECT_TRUE(waitFor([&] { return negotiatorControl("dump").find(" unreported") == std::string::npos; }));
    ASSERT_TRUE(has("cm.rec", "10 Completed sch.1.0 "));
    ASSERT_TRUE(has("cm.rec", "10 Completed sch.1.1 "));
    EXPECT_EQ(log().find("cannot reach the node daemon"), std::string::npos) << log();
}

// A start order that cannot reach its node daemon (n1 matched while nothing listens
// there: the stand-in's -u) goes again three times, a second apart; then the step is
// rejected and goes back to Idle, and the central manager hears it. Once n1 listens,
// the next dispatch runs.
TEST_F(Dispatch, StartOrderThatCannotReachItsNodeIsSentAgainThenTheStepIsRejected) {
    ASSERT_NO_FATAL_FAILURE(writeConfig());
    ASSERT_NO_FATAL_FAILURE(spoolJob(1, {1}));
    nodeHosts = {"n2"};
    cmOptions = {"-u"};
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string retry = "JOB_START: Step sch.1.0 cannot reach the node daemon on n1";
    ASSERT_TRUE(has("log/SchedLog", "JOB_START: Step sch.1.0 failed to send job to Startd on n1 4 times."));
    ASSERT_TRUE(has("log/SchedLog", "JOB_START: Rejecting step sch.1.0."));
    std::string l = log();
    EXPECT_EQ(countOf(l.substr(0, l.find("failed to send job to Startd")), retry), 3u) << l;
    for (int d = 2; d <= 4; ++d)
        EXPECT_NE(l.find("(delivery " + std::to_string(d) + " of 4)"), std::string::npos) << d;
    ASSERT_TRUE(has("cm.rec", "11 Rejected sch.1.0 "));
    EXPECT_NE(cmRec().find(" machine=n1 from sch"), std::string::npos) << cmRec();
    ASSERT_NO_FATAL_FAILURE(startNode("n1", {"-a"}));
    ASSERT_TRUE(has("n1/rec", "103 JobStartOrder sch.1.0 "));
    EXPECT_TRUE(has("cm.rec", "10 Completed sch.1.0 "));
}

// The central manager's reservation orders (124 to 126, 131) are taken only from the
// central manager and RmJobStepStart (217) only from the resource manager's host: the
// same commands from a daemon on a node are refused before anything is read, and
// change nothing.
TEST_F(Dispatch, ManagerOrdersFromAnotherMachineAreRefused) {
    ASSERT_NO_FATAL_FAILURE(writeConfig());
    // Three machines: never matched.
    ASSERT_NO_FATAL_FAILURE(spoolJob(14, {3}));
    ASSERT_NO_FATAL_FAILURE(start({}));
    // A second stand-in on n1 sends as if it were the manager.
    ::mkdir(dir.file("n1x").c_str(), 0755);
    auto impostor = std::make_unique<Child>(
        hosts.inHost("n1", {kBuild + "/platform/negotiator/Zorv_negotiator", "-f", "-c", dir.file("n1x")}),
        env(), dir.file("n1x/out"));
    ASSERT_TRUE(waitFor([&] { return readFile(dir.file("n1x/out")).find("ready") != std::string::npos; }));
    const std::string port = std::to_string(scheddPort);
    struct Case {
        int command;
        std::string items, refusal;
    } cases[] = {
        {124, "s:sch.r.1 l:2000000000 i:3600", "the sender must be the central manager"},
        {125, "s:sch.r.1 i:0 i:0 vi:", "the sender must be the central manager"},
        {126, "s:sch.14.0 s:sch.r.1 i:8", "the sender must be the central manager"},
        {131, "i:0", "the sender must be the central manager"},
        {217, "s:root i:0 s:sch.14.0 i:0 i:3 s:n1 i:1 i:0 i:1 s:n2 i:1 i:0 i:1 s:cmh i:1 i:0 i:1 v: i:0 s:",
         "RmJobStepStartCmd from n1 refused: the sender is not the resource manager host."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const std::string cmd = std::to_string(c.command);
        // No answer is awaited: a refused command is not answered.
        EXPECT_EQ(control(dir.file("n1x/negotiator.ctl"), "send " + cmd + " sch " + port + " 2 0 " + c.items),
                  "sent " + cmd + "\n");
        const std::string line = c.command == 217 ? c.refusal : " from n1 (uid 0) refused: " + c.refusal;
        EXPECT_TRUE(waitFor([&] {
            std::string text = log();
            for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
                size_t begin = text.rfind('\n', at);
                if (c.command == 217 || text.find("Command " + cmd + " (", begin) < at) return true;
            }
            return false;
        }));
    }
    // Nothing changed: the scheduler holds no reservation, the step is still Idle.
    std::string sync = negotiatorControl("reservation sync sch");
    EXPECT_EQ(sync.find("sch.r.1"), std::string::npos) << sync;
    EXPECT_EQ(readFile(dir.file("n1/rec")).find("sch.14.0"), std::string::npos);
    EXPECT_EQ(log().find("Step sch.14.0: state change Idle(old)->Idle(cur)->Pending(new)"),
              std::string::npos);
}

// A job list asked for by a manager the scheduler does not know (a manager that took
// over asks before the scheduler has heard of it) is refused and the connection
// ends, so the asker learns it at once and asks again a second later, instead of
// waiting a minute for an answer that never comes; the list goes to no one.
TEST_F(Dispatch, AJobListRefusedToAnUnknownManagerEndsItsConnectionAtOnce) {
    ASSERT_NO_FATAL_FAILURE(writeConfig());
    ASSERT_NO_FATAL_FAILURE(spoolJob(14, {3}));
    ASSERT_NO_FATAL_FAILURE(start({}));
    ::mkdir(dir.file("n1x").c_str(), 0755);
    // The stand-in asks every scheduler for its jobs as it starts.
    auto t0 = std::chrono::steady_clock::now();
    auto other =
        std::make_unique<Child>(hosts.inHost("n1", {kBuild + "/platform/negotiator/Zorv_negotiator", "-f",
                                                    "-c", dir.file("n1x"), "-o", dir.file("n1x/rec")}),
                                env(), dir.file("n1x/out"));
    const std::string failed = "25 SendAllJobs to sch failed after 0 jobs";
    ASSERT_TRUE(waitFor([&] { return countOf(readFile(dir.file("n1x/rec")), failed) >= 2; },
                        std::chrono::seconds(20)))
        << readFile(dir.file("n1x/rec"));
    // Two refusals within seconds: the first did not wait for the stream's time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    EXPECT_NE(log().find(
                  "Command 25 (SendAllJobs) from n1 (uid 0) refused: the sender must be the central manager"),
              std::string::npos);
    EXPECT_EQ(readFile(dir.file("n1x/rec")).find("25 SendAllJobs to sch jobs="), std::string::npos);
}

}  // namespace
