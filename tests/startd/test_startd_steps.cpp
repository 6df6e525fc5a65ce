// ZV_TEST_LABEL_CONCURRENCY
// Steps on the node daemon: JobStart from a scheduler stand-in, the starter (the
// scriptable fake) started as root with its exact argument vector, the job handed
// over, the starter's reports relayed to the scheduler, the end of the step with
// its files in "terminated/", the prestarted pool and the recovery starter.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <sstream>

#include "NodeStep.h"
#include "TransAction.h"
#include "net/Framing.h"
#include "process/StatusFile.h"
#include "startd_steps.h"
#include "stream/ZvStream.h"

namespace zvtest {
namespace {

// The main road: a fresh starter, its reports, the end and a repeated order.
TEST_F(StartdSteps, StepRunsThroughAFreshStarterAndEnds) {
    startWith("status 2;status 4;status 11;exit 0", "PRESTARTED_STARTERS = 0\n",
              "STARTER_COREDIR = " + dir.file("core") + "\n");
    if (HasFatalFailure()) return;
    std::string id = host + ".1.0";
    ASSERT_EQ(jobStart(id, 1700000000), 1);
    ASSERT_TRUE(recHas("60 " + id + " Completed")) << rec();
    ASSERT_TRUE(recHas("63 " + id + " Completed")) << rec();
    std::string r = rec();
    EXPECT_NE(r.find("63 " + id + " Ready disp=1700000000"), std::string::npos) << r;
    EXPECT_NE(r.find("63 " + id + " Running"), std::string::npos) << r;
    EXPECT_NE(r.find("63 " + id + " Completed"), std::string::npos) << r;
    EXPECT_NE(r.find("utime=1500000"), std::string::npos) << r;
    EXPECT_LT(r.find("Ready"), r.find("Running"));
    // Exactly the starter's argument vector, as root, no MP_CHECKPOINT.
    EXPECT_NE(starterLog().find("start uid=0 mp= args=Zorv_starter -p 213 -s " + id + " -c " + dir.path() +
                                " -C " + dir.file("core") + "\n"),
              std::string::npos)
        << starterLog();
    EXPECT_NE(starterLog().find("88 answer=1 job"), std::string::npos);
    ASSERT_TRUE(logHas("exited with status 0"));
    ASSERT_TRUE(waitFor([&] { return exists("execute/terminated/job_status." + id); }));
    EXPECT_FALSE(exists("execute/job_status." + id));
    struct stat st {};
    ASSERT_EQ(::lstat(dir.file("execute/terminated").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);

    // The same order again: ignored, and nothing new in the execute directory.
    EXPECT_EQ(jobStart(id, 1700000000), 2);
    EXPECT_FALSE(exists("execute/job_status." + id));
    EXPECT_EQ(countOf(starterLog(), " start uid="), 1u);
}

// Answers to start orders for a step that is active here, and for orders the
// node must not take.
TEST_F(StartdSteps, AcceptanceAnswers) {
    startWith("status 2;status 4;hang");
    if (HasFatalFailure()) return;
    std::string id = host + ".2.0";
    ASSERT_EQ(jobStart(id, 1700000100), 1);
    ASSERT_TRUE(recHas("63 " + id + " Running"));
    struct Case {
        std::string step;
        long long when;
        std::string extra;
        int answer;
    } cases[] = {
        {id, 1700000100, "", 2},                // active, same dispatch
        {id, 1700000999, "", -1},               // active, another dispatch
        {host + "..3", 1, "", -1},              // ".." in the id
        {"a/b.1.0", 1, "", -1},                 // "/" in the id
        {host + ".4.0", 1, "-m elsewhere", 0},  // the node is not in the step
    };
    for (const Case& c : cases) EXPECT_EQ(jobStart(c.step, c.when, c.extra), c.answer) << c.step;
    EXPECT_FALSE(exists("execute/job_status.a"));
    EXPECT_FALSE(exists("b.1.0"));
    EXPECT_EQ(countOf(starterLog(), " start uid="), 1u);
    // A duplicate job key is rejected after acceptance (reason 14) and reported.
    ASSERT_EQ(jobStart(host + ".5.0", 1, "-k 7"), 1);
    ASSERT_EQ(jobStart(host + ".6.0", 1, "-k 7"), 1);
    ASSERT_TRUE(recHas("63 " + host + ".6.0 Rejected")) << rec();
    EXPECT_NE(rec().find("Duplicate job key encountered."), std::string::npos) << rec();
}

// Dispatch times are whole seconds: an order at the dispatch time of a step that
// ended here rejected or vacated (its files not yet removed) is a new dispatch and
// runs; one at the time of a step that completed here is an old order and is ignored.
TEST_F(StartdSteps, OrderAtTheTimeOfAnEndHereIsNewOnlyAfterARejectionOrAVacate) {
    startWith("status 2;status 4;status 11;exit 0");
    if (HasFatalFailure()) return;
    struct Case {
        const char* ended;
        const char* script;
        int answer;
        size_t starts;
    } cases[] = {
        {"Rejected", "status 12;exit 0", 1, 2},
        {"Vacated", "status 2;status 4;status 15;exit 0", 1, 2},
        {"Completed", "status 2;status 4;status 11;exit 0", 2, 1},
    };
    int n = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ended);
        std::string id = host + "." + std::to_string(++n) + ".0";
        writeFile(dir.file("fakestarter." + id + ".script"), c.script);
        ASSERT_EQ(jobStart(id, 1700000300), 1);
        ASSERT_TRUE(recHas("63 " + id + " " + c.ended)) << rec();
        ASSERT_TRUE(waitFor([&] { return exists("execute/terminated/job_status." + id); }));
        writeFile(dir.file("fakestarter." + id + ".script"), "status 12;exit 0");
        EXPECT_EQ(jobStart(id, 1700000300), c.answer);
        EXPECT_TRUE(waitFor([&] { return countOf(starterLog(), " -s " + id + " ") >= c.starts; }));
        EXPECT_EQ(countOf(starterLog(), " -s " + id + " "), c.starts) << starterLog();
    }
}

// What a starter leaves behind ends with it: each starter starts a task that
// ignores SIGTERM and exits without it. Steps that end one after the other (their
// scans may skip the pids below the starter's) leave nothing either.
TEST_F(StartdSteps, WhatAStarterLeavesBehindIsKilledAtItsEnd) {
    startWith("status 2;status 4;status 11;exit 0", "PRESTARTED_STARTERS = 0\n");
    if (HasFatalFailure()) return;
    size_t from = 0;
    for (int n = 41; n <= 44; ++n) {
        std::string id = host + "." + std::to_string(n) + ".0";
        SCOPED_TRACE(id);
        writeFile(dir.file("fakestarter." + id + ".script"),
                  "task stubborn;status 2;status 4;status 11;exit 0");
        ASSERT_EQ(jobStart(id, 1700000400 + n), 1);
        ASSERT_TRUE(recHas("63 " + id + " Completed")) << rec();
        ASSERT_TRUE(waitFor([&] { return starterLog().find(" task ", from) != std::string::npos; }));
        std::string sl = starterLog();
        size_t at = sl.find(" task ", from);
        size_t line = sl.rfind('\n', at);
        int starter = std::atoi(sl.c_str() + (line == std::string::npos ? 0 : line + 1));
        int task = std::atoi(sl.c_str() + at + 6);
        from = at + 6;
        ASSERT_GT(task, 1);
        EXPECT_TRUE(logHas("Found 1 child processes of the starter " + std::to_string(starter))) << log();
        EXPECT_TRUE(waitFor([&] { return ::kill(task, 0) != 0; })) << "task " << task << " left behind";
    }
}

// A fresh step's starter is spawned while its order's file is synced. A step
// refused after its acceptance (by the table for a duplicate job key, by the start
// for a PVM job) never gives it the step: it is answered 0 and ends.
TEST_F(StartdSteps, StarterSpawnedAheadOfARefusedStepGetsNoStepAndEnds) {
    startWith("status 2;status 4;hang");
    if (HasFatalFailure()) return;
    ASSERT_EQ(jobStart(host + ".31.0", 1, "-k 9"), 1);
    ASSERT_TRUE(recHas("63 " + host + ".31.0 Running"));
    const std::string refused[] = {host + ".32.0", host + ".33.0"};
    ASSERT_EQ(jobStart(refused[0], 1, "-k 9"), 1);
    ASSERT_EQ(jobStart(refused[1], 1, "-y 2"), 1);
    for (const std::string& id : refused) {
        ASSERT_TRUE(recHas("63 " + id + " Rejected")) << rec();
        // Its starter: the one started with "-s <id>".
        int pid = 0;
        bool spawned = waitFor([&] {
            std::istringstream in(starterLog());
            std::string line;
            while (std::getline(in, line))
                if (line.find(" -s " + id + " ") != std::string::npos) pid = std::atoi(line.c_str());
            return pid > 0;
        });
        // A refusal that comes before the spawn thread reaches the order drops it
        // unspawned (seen under load): then no starter ever names the step.
        if (!spawned) {
            EXPECT_EQ(countOf(starterLog(), " -s " + id + " "), 0u) << starterLog();
            EXPECT_EQ(countOf(starterLog(), "job " + id), 0u) << starterLog();
            continue;
        }
        ASSERT_TRUE(fileHas("fakestarter.log", std::to_string(pid) + " 88 answer=0")) << starterLog();
        EXPECT_TRUE(
            logHas("Starter " + std::to_string(pid) + ", spawned ahead of step " + id + ", is not used"));
        EXPECT_TRUE(logHas("Starter " + std::to_string(pid) + " exited with status 7"));
        EXPECT_TRUE(
            logHas("Starter " + std::to_string(pid) + ", spawned ahead of a step it never took, has ended"));
        EXPECT_NE(::kill(pid, 0), 0) << id;
    }
    EXPECT_EQ(countOf(starterLog(), " 88 answer=1"), 1u) << starterLog();
}

// Steps the start refuses after their acceptance, each reported Rejected with its
// reason: the PVM and NQS job types, and a checkpointable step (of any type) on a
// node without the checkpoint component, which is asked before the job type.
TEST_F(StartdSteps, StartRefusesByJobTypeAndCheckpointComponentInThatOrder) {
    startWith("status 2;status 4;hang");
    if (HasFatalFailure()) return;
    struct Case {
        const char* what;
        const char* options;
        const char* reason;
    } cases[] = {
        {"PVM", "-y 2", "The job step is a PVM job."},
        {"NQS", "-y 3", "The job step is an NQS job."},
        {"checkpointable", "-c 1", "the pelk component must be installed"},
        {"checkpointable NQS", "-y 3 -c 1", "the pelk component must be installed"},
    };
    int n = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = host + "." + std::to_string(++n) + ".0";
        ASSERT_EQ(jobStart(id, 1, c.options), 1);
        ASSERT_TRUE(recHas("63 " + id + " Rejected")) << rec();
        // The reason follows the step's rejection line.
        const std::string r = rec();
        size_t at = r.find("63 " + id + " Rejected");
        EXPECT_NE(r.find(c.reason, at), std::string::npos) << r;
    }
}

// Reports that must not reach a step: from a process that is not its starter,
// and a datum that does not decode.
TEST_F(StartdSteps, StatusOnlyFromTheStepsStarterAndOnlyWhenItDecodes) {
    startWith("status 2;garbage;wait go;status 4;status 11;exit 0");
    if (HasFatalFailure()) return;
    std::string id = host + ".7.0";
    ASSERT_EQ(jobStart(id, 1700000200), 1);
    ASSERT_TRUE(fileHas("fakestarter.log", "63 garbage reply=-1"));
    // This test process is not the starter.
    {
        std::unique_ptr<NetRecordStream> s(
            zv::openStreamConnection(dir.file("startd_stream").c_str(), -1, 5000));
        ASSERT_TRUE(s);
        int reply = -100;
        class Out : public OutboundTransAction {
        public:
            Out(const std::string& id, int* r) : OutboundTransAction(63, ZV_STREAM_SOCKET), id_(id), r_(r) {
                senderType = ZV_ROUTE_STARTER;
                receiverType = ZV_ROUTE_STARTD;
            }
            void do_command() override {
                string id(id_.c_str());
                std::vector<char> datum(8, 0);
                result = stream->route(id) && stream->routeBytes(datum) && stream->endofrecord(TRUE);
                stream->decode();
                result = result && stream->skiprecord() && stream->route(*r_);
            }
            std::string id_;
            int* r_;
        } t(id, &reply);
        EXPECT_TRUE(t.executeCommand(s.get()));
        t.stream = nullptr;
        EXPECT_EQ(reply, -1);
    }
    writeFile(dir.file("go"), "");
    ASSERT_TRUE(recHas("63 " + id + " Completed")) << rec();
    // Ready, Running, Completed: the garbage changed nothing.
    EXPECT_EQ(countOf(rec(), "63 " + id), 3u) << rec();
}

// A prestarted starter takes the step through JobStep 128; the pool refills.
TEST_F(StartdSteps, PrestartedStarterTakesTheStep) {
    startWith("status 2;status 4;status 11;exit 0", "PRESTARTED_STARTERS = 2\n");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fileHas("fakestarter.log", "129 sent", 2));
    EXPECT_NE(starterLog().find("mp=yes args=Zorv_starter -p 213 -c " + dir.path() + " -C /tmp\n"),
              std::string::npos)
        << starterLog();
    std::string id = host + ".8.0";
    ASSERT_EQ(jobStart(id, 1700000300), 1);
    ASSERT_TRUE(recHas("63 " + id + " Completed")) << rec();
    EXPECT_NE(starterLog().find("128 job"), std::string::npos);
    EXPECT_EQ(starterLog().find(" -s " + id), std::string::npos);  // no fresh starter
    // The pool is refilled to two idle starters.
    ASSERT_TRUE(fileHas("fakestarter.log", "129 sent", 3));
}

// The pool holds the free starters, at most the configured number: four starters
// and three configured give three; a step in use leaves room for three, two for
// two (no refill); a reconfiguration down to one ends the newest first.
TEST_F(StartdSteps, PoolKeepsItsTargetAndTrimsTheNewestFirst) {
    startWith("status 2;status 4;hang", "PRESTARTED_STARTERS = 3\n");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fileHas("fakestarter.log", "129 sent", 3));
    ASSERT_EQ(jobStart(host + ".30.0", 1700002000), 1);
    ASSERT_TRUE(recHas("63 " + host + ".30.0 Running")) << rec();
    ASSERT_TRUE(fileHas("fakestarter.log", "129 sent", 4)) << "refilled to three";
    ASSERT_EQ(jobStart(host + ".31.0", 1700002100), 1);
    ASSERT_TRUE(recHas("63 " + host + ".31.0 Running")) << rec();
    ASSERT_TRUE(logHas("Starters in use(2), Dstg Starters in use(0) and configured Prestarted Starters(3)"));
    EXPECT_EQ(countOf(starterLog(), "129 sent"), 4u) << "two free starters: no refill";
    // The idle ones, oldest first: the two announced last.
    std::vector<std::string> idle;
    {
        std::stringstream ss(starterLog());
        std::string line;
        while (std::getline(ss, line))
            if (line.find(" 129 sent") != std::string::npos) idle.push_back(line.substr(0, line.find(' ')));
    }
    ASSERT_EQ(idle.size(), 4u);
    std::string older = idle[2], newest = idle[3];
    ASSERT_NO_FATAL_FAILURE(writeStepConfig("PRESTARTED_STARTERS = 1\n", ""));
    ASSERT_EQ(startd->signal(SIGHUP), 0);
    ASSERT_TRUE(logHas("reconfiguration 1 completed."));
    ASSERT_TRUE(fileHas("fakestarter.log", newest + " signal 15")) << starterLog();
    EXPECT_EQ(starterLog().find(older + " signal 15"), std::string::npos) << starterLog();
}

// A starter that dies under its step is replaced by a recovery starter; when that
// one ends too, the step ends from what the node knows.
TEST_F(StartdSteps, DeadStarterGetsARecoveryStarter) {
    startWith("status 2;status 4;exit 3");
    if (HasFatalFailure()) return;
    std::string id = host + ".9.0";
    ASSERT_EQ(jobStart(id, 1700000400), 1);
    ASSERT_TRUE(logHas("Starter ")) << log();
    ASSERT_TRUE(fileHas("fakestarter.log", "args=Zorv_starter -r -p 213 -s " + id + " -c " + dir.path()))
        << starterLog();
    ASSERT_TRUE(recHas("63 " + id + " Removed")) << rec();
    EXPECT_NE(log().find("exited with status 3"), std::string::npos);
    ASSERT_TRUE(waitFor([&] { return exists("execute/terminated/job_status." + id); }));
}

// A starter that asks for its step before its start has recorded its pid (the
// spawn held a while by ZV_STARTD_SPAWN_RECORD_MS) waits for the record and gets
// the step: it is not taken for another process.
TEST_F(StartdSteps, StarterAskingBeforeItsPidIsRecordedGetsItsStep) {
    extra_env.push_back("ZV_STARTD_SPAWN_RECORD_MS=700");
    startWith("status 2;status 4;status 11;exit 0");
    if (HasFatalFailure()) return;
    std::string id = host + ".14.0";
    ASSERT_EQ(jobStart(id, 1700000800), 1);
    ASSERT_TRUE(recHas("63 " + id + " Completed")) << rec();
    EXPECT_NE(starterLog().find("88 answer=1 job " + id), std::string::npos) << starterLog();
    EXPECT_EQ(log().find("which is not its starter"), std::string::npos) << log();
}

// The starter's pid cannot be written to the step's status file (a background
// write, ZV_STATUS_WRITE_FAULT): the accepted step is rejected with reason 3, its
// starter is told why, and the node drains itself after the I/O error.
TEST_F(StartdSteps, StarterPidThatCannotBeRecordedRejectsTheStep) {
    extra_env.push_back("ZV_STATUS_WRITE_FAULT=6");
    startWith("status 2;status 4;hang");
    if (HasFatalFailure()) return;
    std::string id = host + ".15.0";
    ASSERT_EQ(jobStart(id, 1700000900), 1);
    ASSERT_TRUE(logHas("JOB_START: " + id + " cannot write to status file."));
    ASSERT_TRUE(fileHas("fakestarter.log", "237 " + host + ": Startd unable to start Starter process."))
        << starterLog();
    ASSERT_TRUE(recHas("63 " + id + " Rejected")) << rec();
    ASSERT_TRUE(waitFor([&] { return exists("execute/terminated/job_status." + id); }));
    EXPECT_TRUE(waitFor([&] { return lastContext("cm.rec").find(" 25091=Drain") != std::string::npos; }))
        << lastContext("cm.rec");
}

// A starter that dies under its step is replaced by a recovery starter, which
// listens on a socket of its own: the step's later orders reach it there.
TEST_F(StartdSteps, RecoveryStarterTakesTheStepsLaterOrders) {
    startWith("status 2;status 4;hang");
    if (HasFatalFailure()) return;
    std::string id = host + ".16.0";
    starterDiesLater(id);
    ASSERT_EQ(jobStart(id, 1700001000), 1);
    ASSERT_TRUE(recHas("63 " + id + " Running")) << rec();
    dieNow(id);
    ASSERT_TRUE(fileHas("fakestarter.log", "recovery " + id)) << starterLog();
    EXPECT_TRUE(logHas("Step " + id + ": Starting Zorv_starter in recovery mode"));
    EXPECT_TRUE(logHas("JOB_RECOVERY: Step " + id + ": Starting in recover mode. Starter process id = "));
    std::string sl = starterLog();
    size_t at = sl.find(" recovery " + id);
    ASSERT_NE(at, std::string::npos) << sl;
    std::string recoveryPid = sl.substr(sl.rfind('\n', at) + 1, at - sl.rfind('\n', at) - 1);
    EXPECT_EQ(command(89, id), 1);
    ASSERT_TRUE(fileHas("fakestarter.log", recoveryPid + " 89\n")) << starterLog();
    // The stand-in's recovery starter holds no job to report from: the node ends
    // the step from what it knows once that starter is gone.
    ASSERT_TRUE(recHas("63 " + id + " Removed")) << rec();
    ASSERT_TRUE(waitFor([&] { return exists("execute/terminated/job_status." + id); }));
}

// The node daemon killed under a running step: after the restart the scan gives
// the step back to the table from its running starter, which reports on to the
// new daemon; with the starter gone too, a recovery starter takes over and the step
// ends as removed. A step whose starter's pid was not yet written when the daemon
// ended is found at its starter's socket.
TEST_F(StartdSteps, RestartRecoversRunningAndLostStarters) {
    startWith("status 2;status 4;wait go;status 11;exit 0", "PRESTARTED_STARTERS = 0\n");
    if (HasFatalFailure()) return;
    std::string live = host + ".10.0", lost = host + ".11.0", unrecorded = host + ".13.0";
    ASSERT_EQ(jobStart(live, 1700000500), 1);
    ASSERT_EQ(jobStart(lost, 1700000600), 1);
    ASSERT_EQ(jobStart(unrecorded, 1700000700), 1);
    ASSERT_TRUE(recHas("63 " + live + " Running"));
    ASSERT_TRUE(recHas("63 " + lost + " Running"));
    ASSERT_TRUE(recHas("63 " + unrecorded + " Running"));
    // The starter of the second step: the one that asked for it.
    int lostPid = 0;
    {
        std::stringstream ss(starterLog());
        std::string line;
        while (std::getline(ss, line))
            if (line.find("-s " + lost + " ") != std::string::npos) lostPid = std::atoi(line.c_str());
    }
    ASSERT_GT(lostPid, 0);
    startd->signal(SIGKILL);
    startd->wait();
    ::kill(lostPid, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return ::kill(lostPid, 0) != 0; }));
    ASSERT_EQ(StatusFile(dir.file("execute"), unrecorded).save(StartdStep::REC_STARTER_PID, int32_t(0)),
              StatusFile::Ok);
    size_t before = countOf(log(), "ready: stream port");
    startStartd();
    ASSERT_TRUE(logHas("ready: stream port", before + 1));
    EXPECT_TRUE(logHas("Step " + live + " found in the execute directory, starter"));
    EXPECT_TRUE(logHas("Step " + unrecorded + ": no starter is recorded; starter ")) << log();
    ASSERT_TRUE(recHas("63 " + unrecorded + " Running", 2)) << rec();
    // The running step is reported again from the starter's image of it.
    ASSERT_TRUE(recHas("63 " + live + " Running", 2)) << rec();
    // Its starter was asked first whether it is still there.
    EXPECT_NE(starterLog().find(" 75\n"), std::string::npos) << starterLog();
    ASSERT_TRUE(fileHas("fakestarter.log", "args=Zorv_starter -r -p 213 -s " + lost)) << starterLog();
    writeFile(dir.file("go"), "");
    ASSERT_TRUE(recHas("63 " + live + " Completed")) << rec();
    ASSERT_TRUE(recHas("63 " + unrecorded + " Completed")) << rec();
    ASSERT_TRUE(recHas("63 " + lost + " Removed")) << rec();
    ASSERT_TRUE(waitFor([&] {
        return exists("execute/terminated/job_status." + live) &&
               exists("execute/terminated/job_status." + lost);
    }));
}

// Start orders come only from a scheduler of the configuration.
TEST_F(StartdSteps, StartOrderFromAMachineThatRunsNoSchedulerIsRefused) {
    script_ = "status 2;status 11;exit 0";
    boot("PRESTARTED_STARTERS = 0\n", "", false);
    if (HasFatalFailure()) return;
    EXPECT_NE(jobStart(host + ".12.0", 1, "-w 1000"), 1);
    EXPECT_TRUE(logHas("not a scheduler of the configuration"));
    EXPECT_FALSE(exists("execute/job_status." + host + ".12.0"));
    EXPECT_EQ(starterLog(), "");
}

// What belongs to no step is removed at start-up, and no link is followed: the
// link goes, what it points to stays.
TEST_F(StartdSteps, StartUpScanRemovesStrayEntriesWithoutFollowingLinks) {
    ::mkdir(dir.file("outside").c_str(), 0755);
    writeFile(dir.file("outside/keep"), "keep");
    ::mkdir(dir.file("execute").c_str(), 0755);
    ::mkdir(dir.file("execute/junk").c_str(), 0755);
    ASSERT_EQ(::symlink(dir.file("outside").c_str(), dir.file("execute/junk/inner").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("outside/keep").c_str(), dir.file("execute/link").c_str()), 0);
    writeFile(dir.file("execute/stray"), "x");
    writeFile(dir.file("execute/job_usage.nobody.1.0"), "x");
    // A terminated directory with loose rights is put right.
    ::mkdir(dir.file("execute/terminated").c_str(), 0777);
    ::chmod(dir.file("execute/terminated").c_str(), 0777);
    startWith("status 11;exit 0");
    if (HasFatalFailure()) return;
    for (const char* gone : {"execute/junk", "execute/link", "execute/stray", "execute/job_usage.nobody.1.0"})
        EXPECT_FALSE(exists(gone)) << gone;
    EXPECT_EQ(readFile(dir.file("outside/keep")), "keep");
    struct stat st {};
    ASSERT_EQ(::lstat(dir.file("execute/terminated").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// A process of a running step reaches its starter through the node daemon (76):
// only the step's owner or root (by the connection's credential); anyone else's
// connection is not handed over.
TEST_F(StartdSteps, OpenSocketHandedToTheStarterOnlyForOwnerOrRoot) {
    startWith("status 2;status 4;hang");
    if (HasFatalFailure()) return;
    std::string id = host + ".13.0";
    ASSERT_EQ(jobStart(id, 1700000700), 1);
    ASSERT_TRUE(recHas("63 " + id + " Running"));
    auto pass = [&](int uid) {
        std::vector<std::string> a{
            build + "/tests/startd/zv_node_client", "-h", host, "-p", std::to_string(streamPort), "-r"};
        if (uid >= 0) {
            a.push_back("-u");
            a.push_back(std::to_string(uid));
        }
        a.push_back("76");
        a.push_back("s:" + id);
        Child c(a, env(), dir.file("client.out"));
        c.exitCode();
        return readFile(dir.file("client.out"));
    };
    EXPECT_NE(pass(65534).find("answer=1"), std::string::npos);
    EXPECT_TRUE(logHas("is neither the owner of the step nor root"));
    EXPECT_EQ(countOf(starterLog(), "pos 76 fd"), 0u);
    EXPECT_NE(pass(-1).find("answer=1"), std::string::npos);
    EXPECT_TRUE(fileHas("fakestarter.log", "pos 76 fd"));
}

}  // namespace
}  // namespace zvtest
