// ZV_TEST_LABEL_CONCURRENCY
// Checkpoints on the node daemon: the interval rule, the queue order, and the real
// daemon with the fake starter (which takes CkptOrder 94 as a starter does) and the
// scheduler stand-in: interval checkpoints, checkpoint time limits, orders from the
// scheduler with their refusals, the relay marker and the KavRel master (a recorder
// in its place, and the real Zorv_master running a checkpoint program stand-in as
// the job's user).
#include <climits>

#include "CkptScheduling.h"
#include "startd_ckpt.h"

namespace zvtest {
namespace {

TEST(CheckpointInterval, DoublesBetweenMinimumAndMaximum) {
    struct Case {
        int minimum, maximum;
        std::vector<int> expected;  // the intervals from none
    } cases[] = {
        {60, 600, {60, 120, 240, 480, 600, 600}},
        // A minimum above the maximum gives the maximum at once.
        {600, 60, {60, 60}},
        {1, 1, {1, 1}},
        // A doubling past the largest int wraps below the minimum: the maximum.
        {1500000000, INT_MAX, {1500000000, INT_MAX, INT_MAX}},
    };
    for (const Case& c : cases) {
        int interval = 0;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            interval = zv::nextCkptInterval(interval, c.minimum, c.maximum);
            EXPECT_EQ(interval, c.expected[i])
                << "min " << c.minimum << " max " << c.maximum << " step " << i;
        }
    }
}

TEST(CheckpointInterval, DueTimesStopAtTheLargestInt) {
    struct Case {
        int now, seconds, due;
    } cases[] = {
        {1000, 60, 1060},
        {INT_MAX - 100, 100, INT_MAX},
        {INT_MAX - 100, 101, INT_MAX},
        {1700000000, INT_MAX, INT_MAX},
        // An unset limit (-1) in the hard limit timer.
        {1700000000, -1, INT_MAX},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zv::ckptDueTime(c.now, c.seconds), c.due) << c.now << " + " << c.seconds;
}

TEST(CheckpointInterval, QueueOrderIsDueTimeThenStepId) {
    struct Case {
        int dueA;
        const char* idA;
        int dueB;
        const char* idB;
        int order;
    } cases[] = {
        {10, "h.2.0", 20, "h.1.0", -1},
        {20, "h.1.0", 10, "h.2.0", 1},
        {10, "h.1.0", 10, "h.2.0", -1},
        {10, "h.2.0", 10, "h.1.0", 1},
        {10, "h.1.0", 10, "h.1.0", 0},
        // Signed 32-bit comparison.
        {-5, "h.1.0", 5, "h.1.0", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zv::ckptCompare(c.dueA, string(c.idA), c.dueB, string(c.idB)), c.order)
            << c.dueA << " " << c.idA << " / " << c.dueB << " " << c.idB;
}

// The interval arms when the step reports running, orders a checkpoint from the
// starter, and doubles up to the maximum after each end; the scheduler hears of
// each start and end.
TEST_F(StartdCheckpoint, IntervalCheckpointsDoubleAndReachTheScheduler) {
    bootCkpt("status 2;status 4;wait stop;status 11;exit 0",
             "MIN_CKPT_INTERVAL = 1\nMAX_CKPT_INTERVAL = 2\n");
    if (HasFatalFailure()) return;
    std::string id = host + ".1.0";
    ASSERT_EQ(startStep(id, 5), 1);
    ASSERT_TRUE(logHas("Step " + id + " added to ckpt interval queue, interval = 1.")) << log();
    ASSERT_TRUE(starterHas("94 type=1 kind=0 step=" + id));
    ASSERT_TRUE(starterHas("93 request answer=1"));
    ASSERT_TRUE(recHas("93 " + id + " event=1")) << rec();
    ASSERT_TRUE(recHas("93 " + id + " event=3 result=0")) << rec();
    // After each end the next interval: 2, then 2 again (the maximum).
    ASSERT_TRUE(logHas("Step " + id + " added to ckpt interval queue, interval = 2.", 2)) << log();
    ASSERT_TRUE(starterHas("93 end event=3", 2));
    EXPECT_EQ(countOf(log(), "interval = 1."), 1u);
    finish();
    ASSERT_TRUE(recHas("60 " + id + " Completed")) << rec();
    // The ended step leaves the queue: no further order reaches a starter.
    size_t orders = countOf(starterLog(), "94 type=1");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(countOf(starterLog(), "94 type=1"), orders);
}

// Without the checkpoint component a checkpointable step is refused (30); a step
// that is not checkpointable runs without it and arms no interval.
TEST_F(StartdCheckpoint, CheckpointableStepsNeedTheComponent) {
    startWith("status 2;status 4;status 11;exit 0", "PRESTARTED_STARTERS = 0\n",
              "MIN_CKPT_INTERVAL = 1\nSTARTD_DEBUG = 0x20000120201\n");
    if (HasFatalFailure()) return;
    std::string ckpt = host + ".1.0", plain = host + ".2.0";
    startStep(ckpt, 5);
    ASSERT_TRUE(recHas("63 " + ckpt + " Rejected")) << rec();
    EXPECT_NE(rec().find("checkpointable job step"), std::string::npos) << rec();
    ASSERT_EQ(startStep(plain, 2), 1);
    ASSERT_TRUE(recHas("60 " + plain + " Completed")) << rec();
    EXPECT_EQ(log().find("ckpt interval queue"), std::string::npos) << log();
}

// The managers learn of the node's checkpoint capability from its machine reports:
// none before a checkpointable step found the component (a plain step does not
// look for it), 17094=1 in every report to both managers from then on.
TEST_F(StartdCheckpoint, CapabilityReachesBothManagersOnceAStepFoundTheComponent) {
    bootCkpt("status 2;status 4;wait stop;status 11;exit 0");
    if (HasFatalFailure()) return;
    std::string plain = host + ".1.0", ckpt = host + ".2.0";
    size_t before = countOf(cmRec(), "20 StartdInfo");
    ASSERT_EQ(startStep(plain, 2), 1);
    ASSERT_TRUE(recHas("63 " + plain + " Running")) << rec();
    // The start asks for a report at once.
    ASSERT_TRUE(waitFor([&] { return countOf(cmRec(), "20 StartdInfo") > before; })) << cmRec();
    EXPECT_EQ(cmRec().find("17094="), std::string::npos) << cmRec();
    EXPECT_EQ(rmRec().find("17094="), std::string::npos) << rmRec();
    ASSERT_EQ(startStep(ckpt, 5), 1);
    ASSERT_TRUE(recHas("63 " + ckpt + " Running")) << rec();
    for (const char* r : {"cm.rec", "resmgr.rec"})
        ASSERT_TRUE(waitFor([&] { return lastContext(r).find(" 17094=1") != std::string::npos; }))
            << readFile(dir.file(r));
    // It stays in the reports that follow (the ends ask for one each).
    before = countOf(cmRec(), " 17094=1");
    finish();
    ASSERT_TRUE(recHas("60 " + ckpt + " Completed")) << rec();
    ASSERT_TRUE(waitFor([&] { return countOf(cmRec(), " 17094=1") > before; })) << cmRec();
    EXPECT_NE(lastContext("cm.rec").find(" 17094=1"), std::string::npos) << cmRec();
}

// A checkpoint that runs too long: the soft limit, then the hard one, reach the
// starter as JobLimit 78 (types 5 and 4, resource 19). A hard limit not above the
// soft one arms only the hard timer.
TEST_F(StartdCheckpoint, CheckpointTimeLimitsReachTheStarter) {
    extra_env.push_back("FAKE_STARTER_CKPT_MS=4000");
    bootCkpt("status 2;status 4;wait stop;status 11;exit 0",
             "MIN_CKPT_INTERVAL = 1\nMAX_CKPT_INTERVAL = 100\n");
    if (HasFatalFailure()) return;
    std::string both = host + ".1.0", hardOnly = host + ".2.0";
    ASSERT_EQ(startStep(both, 5, "-1,-1,2,1,-1"), 1);
    ASSERT_EQ(startStep(hardOnly, 5, "-1,-1,1,1,-1"), 1);
    ASSERT_TRUE(starterHas("78 type=4 resource=19", 2)) << starterLog();
    std::string sl = starterLog();
    EXPECT_EQ(countOf(sl, "78 type=5 resource=19 soft=1 hard=2"), 1u) << sl;
    EXPECT_LT(sl.find("78 type=5"), sl.find("78 type=4 resource=19 soft=1 hard=2")) << sl;
    EXPECT_NE(log().find(both + " Timer for soft checkpoint time limit started, soft limit = 1."),
              std::string::npos);
    EXPECT_EQ(log().find(hardOnly + " Timer for soft checkpoint time limit"), std::string::npos) << log();
    EXPECT_NE(log().find(hardOnly + " Timer for hard checkpoint time limit started, hard limit = 1."),
              std::string::npos);
    EXPECT_NE(log().find("exceeded the CHECKPOINT TIME limit of 1"), std::string::npos) << log();
    finish();
}

// Orders from the scheduler: an unknown step and a second order while one runs are
// refused with a start failure to the order's origin; an abort for an unknown step
// is dropped; an accepted order (and an abort while checkpointing) reaches the
// starter; the end reaches the scheduler.
TEST_F(StartdCheckpoint, SchedulerOrdersAndTheirRefusals) {
    extra_env.push_back("FAKE_STARTER_CKPT_MS=3000");
    bootCkpt("status 2;status 4;wait stop;status 11;exit 0");
    if (HasFatalFailure()) return;
    std::string id = host + ".1.0", nosuch = host + ".9.0";
    ASSERT_EQ(startStep(id, 1), 1);
    ASSERT_TRUE(recHas("63 " + id + " Running")) << rec();
    order(nosuch, 6);
    order(nosuch, 1);
    ASSERT_TRUE(recHas("93 " + nosuch + " event=4")) << rec();
    EXPECT_NE(rec().find("is ignored because the job step is not running, current state = <unknown>."),
              std::string::npos)
        << rec();
    order(id, 1);
    ASSERT_TRUE(starterHas("94 type=1 kind=2 step=" + id));
    order(id, 1);
    ASSERT_TRUE(recHas("93 " + id + " event=4")) << rec();
    EXPECT_NE(rec().find("a checkpoint is pending or already in progress."), std::string::npos) << rec();
    order(id, 6);
    ASSERT_TRUE(starterHas("94 type=6 kind=2 step=" + id));
    ASSERT_TRUE(recHas("93 " + id + " event=3")) << rec();
    EXPECT_EQ(countOf(rec(), "93 " + nosuch), 1u) << rec();
    // Not an interval step: no interval after the end.
    EXPECT_EQ(log().find("ckpt interval queue"), std::string::npos) << log();
    finish();
}

// An end update with the relay marker goes to the starter with result -1 and
// changes nothing on the node; the scheduler does not hear of it.
TEST_F(StartdCheckpoint, RelayMarkerGoesToTheStarterOnly) {
    bootCkpt("status 2;status 4;wait stop;status 11;exit 0");
    if (HasFatalFailure()) return;
    std::string id = host + ".1.0";
    ASSERT_EQ(startStep(id, 1), 1);
    ASSERT_TRUE(recHas("63 " + id + " Running")) << rec();
    update(id, 3, 1035181);
    ASSERT_TRUE(starterHas("93 relayed event=3 result=-1")) << starterLog();
    update(id, 3, 7);
    ASSERT_TRUE(recHas("93 " + id + " event=3 result=7")) << rec();
    EXPECT_EQ(countOf(rec(), "93 " + id), 1u) << rec();
    finish();
}

// The end of a checkpoint reported by a master after its step has ended (a kill
// does not wait for it) still reaches the step's scheduler, named by the step's
// ended files; for a step the node never held nothing goes anywhere.
TEST_F(StartdCheckpoint, EndAfterTheStepEndedStillReachesTheScheduler) {
    bootCkpt("status 2;status 4;status 11;exit 0");
    if (HasFatalFailure()) return;
    std::string id = host + ".1.0", nosuch = host + ".9.0";
    ASSERT_EQ(startStep(id, 1), 1);
    ASSERT_TRUE(recHas("60 " + id + " Completed")) << rec();
    ASSERT_TRUE(waitFor([&] { return exists("execute/terminated/job_status." + id); }));
    update(nosuch, 3, 1);
    update(id, 3, 1);
    ASSERT_TRUE(recHas("93 " + id + " event=3 result=1")) << rec();
    EXPECT_TRUE(
        logHas("CKPT: Step " + id + " has ended; its checkpoint update (event 3) goes to its scheduler "));
    EXPECT_EQ(rec().find("93 " + nosuch), std::string::npos) << rec();
    // The step has left the table but its status file has not moved yet (put back
    // where the step kept it, as it is in that moment): the end still goes out.
    std::string late = host + ".2.0";
    ASSERT_EQ(startStep(late, 1), 1);
    ASSERT_TRUE(recHas("60 " + late + " Completed")) << rec();
    ASSERT_TRUE(waitFor([&] { return exists("execute/terminated/job_status." + late); }));
    ASSERT_EQ(::rename(dir.file("execute/terminated/job_status." + late).c_str(),
                       dir.file("execute/job_status." + late).c_str()),
              0);
    update(late, 3, 1);
    EXPECT_TRUE(recHas("93 " + late + " event=3 result=1")) << rec();
}

// A KavRel step: an accepted order goes to the master of its launcher host with the
// job's checkpoint file and user; a soft checkpoint time limit of a parallel KavRel
// step aborts through the master (limit mark 1) instead of the starter.
TEST_F(StartdCheckpoint, KavRelStepsCheckpointThroughTheMaster) {
    int masterPort = freePort();
    startRecorder("master", masterPort);
    if (HasFatalFailure()) return;
    bootCkpt("status 2;status 4;wait stop;status 11;exit 0",
             "MASTER_STREAM_PORT = " + std::to_string(masterPort) + "\n");
    if (HasFatalFailure()) return;
    std::string id = host + ".1.0";
    // KavRel checkpoint flag 0x100, job type 1 (parallel).
    ASSERT_EQ(startStep(id, 1, "-1,-1,5,1,-1", "-x 256 -y 1 -d /tmp"), 1);
    ASSERT_TRUE(recHas("63 " + id + " Running")) << rec();
    order(id, 1);
    ASSERT_TRUE(fileHas("master.rec", "94 CkptOrder " + id + " type=1 kind=2 mark=0 job=" + id))
        << readFile(dir.file("master.rec"));
    // The master reports the start: the soft limit (1 s) aborts through the master.
    update(id, 1);
    ASSERT_TRUE(fileHas("master.rec", "94 CkptOrder " + id + " type=6 kind=3 mark=1"))
        << readFile(dir.file("master.rec"));
    ASSERT_TRUE(logHas("Sending CKPT_ABORT order for step " + id + " to master on "));
    EXPECT_EQ(starterLog().find("78 type=5"), std::string::npos) << starterLog();
    ASSERT_TRUE(recHas("93 " + id + " event=1")) << rec();
    finish();
}

// Preempting a step parks its interval (no order while it is stopped, past the
// time it was due); resuming it queues the interval again with the time that was
// left. The interval leaves the preempt time to arrive before it is due.
TEST_F(StartdCheckpoint, PreemptParksTheIntervalAndResumeQueuesItAgain) {
    bootCkpt("status 2;status 4;wait stop;status 11;exit 0",
             "MIN_CKPT_INTERVAL = 4\nMAX_CKPT_INTERVAL = 4\n");
    if (HasFatalFailure()) return;
    std::string id = host + ".1.0";
    ASSERT_EQ(startStep(id, 5), 1);
    ASSERT_TRUE(logHas("Step " + id + " added to ckpt interval queue, interval = 4.")) << log();
    command(95, id);
    const std::string parked = "Ckpt interval timer suspended for step " + id + ", interval left = ";
    ASSERT_TRUE(logHas(parked)) << log();
    size_t at = log().find(parked);
    int left = std::atoi(log().c_str() + at + parked.size());
    ASSERT_GE(left, 0);
    ASSERT_LE(left, 4);
    size_t orders = countOf(starterLog(), "94 type=1");
    // Parked past the time the interval was due.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 * left + 1500));
    EXPECT_EQ(countOf(starterLog(), "94 type=1"), orders) << starterLog();
    command(96, id);
    ASSERT_TRUE(logHas("Ckpt interval timer resumed for step " + id +
                       ", interval left = " + std::to_string(left) + "."))
        << log();
    ASSERT_TRUE(starterHas("94 type=1 kind=0 step=" + id, orders + 1)) << starterLog();
    finish();
}

// An order the starter cannot be reached with: the order's origin learns why
// (2512-839), and the step is not left checkpointing: the next interval orders
// again instead of being ignored as one in progress.
TEST_F(StartdCheckpoint, UndeliverableOrderEndsTheCheckpointAndRearmsTheInterval) {
    bootCkpt("status 2;unlisten;status 4;wait stop;status 11;exit 0",
             "MIN_CKPT_INTERVAL = 1\nMAX_CKPT_INTERVAL = 1\n");
    if (HasFatalFailure()) return;
    std::string id = host + ".1.0";
    ASSERT_EQ(startStep(id, 5), 1);
    ASSERT_TRUE(starterHas("unlisten"));
    const std::string refused = "93 " + id +
                                " event=4 result=0 wall=0 text=Zorv_startd: 2512-839 Request to "
                                "checkpoint job step " +
                                id +
                                " failed because the checkpoint order cannot be sent "
                                "to the Starter on node ";
    ASSERT_TRUE(waitFor([&] { return countOf(rec(), refused) >= 2; }, std::chrono::seconds(30)))
        << rec() << log();
    EXPECT_EQ(log().find("is ignored, checkpoint is already in progress"), std::string::npos) << log();
    finish();
}

// An order for a KavRel step runs the program as the job's user with the step's
// checkpoint directory; "-k" only for the kinds that end the step. The start and
// the result (with the program's error text) reach the scheduler.
TEST_F(StartdKavRel, MasterRunsTheCheckpointProgramAsTheJobUser) {
    bootWithMaster("status 2;status 4;wait stop;status 11;exit 0");
    if (HasFatalFailure()) return;
    std::string id = host + ".1.0";
    ASSERT_EQ(startKavRel(id, 1), 1);
    ASSERT_TRUE(recHas("63 " + id + " Running")) << rec();
    order(id, 1);
    ASSERT_TRUE(pelkHas("args " + id + " " + dir.file("ckpt.dir/ckpt_0") + " uid=" + uid()))
        << readFile(dir.file("pelk.log"));
    ASSERT_TRUE(recHas("93 " + id + " event=3 result=0 wall=0 text=checkpoint failed here")) << rec();
    EXPECT_TRUE(recHas("93 " + id + " event=1")) << rec();
    EXPECT_TRUE(masterHas("CKPT: CkptOrder: step=" + id + ", startd=" + host));
    // With checkpoint file 0 the newest, the next goes to 1; kind 5 adds -k.
    ::mkdir(dir.file("ckpt.dir").c_str(), 0755);
    writeFile(dir.file("ckpt.dir/ckpt_0"), "");
    writeFile(dir.file("pelk.rc"), "3\n");
    order(id, 5);
    ASSERT_TRUE(pelkHas("args " + id + " " + dir.file("ckpt.dir/ckpt_1") + " -k uid=" + uid()))
        << readFile(dir.file("pelk.log"));
    ASSERT_TRUE(recHas("93 " + id + " event=3 result=3")) << rec();
    EXPECT_EQ(starterLog().find("94 type="), std::string::npos) << starterLog();
    finish();
    ASSERT_TRUE(recHas("60 " + id + " Completed")) << rec();
}

// A checkpoint program the job's user cannot execute: the result names the exec
// failure with its errno.
TEST_F(StartdKavRel, AnUnexecutableProgramIsReported) {
    ::chmod((bin + "/zv_pelk-checkpoint").c_str(), 0644);
    bootWithMaster("status 2;status 4;wait stop;status 11;exit 0");
    if (HasFatalFailure()) return;
    std::string id = host + ".1.0";
    ASSERT_EQ(startKavRel(id, 1), 1);
    ASSERT_TRUE(recHas("63 " + id + " Running")) << rec();
    order(id, 1);
    ASSERT_TRUE(recHas("text=Zorv_master: Unable to exec. errno=13 [Permission denied].")) << rec();
    EXPECT_TRUE(masterHas("Unable to exec. errno=13"));
    EXPECT_EQ(readFile(dir.file("pelk.log")), "");
    finish();
}

// A kill while the master's checkpoint runs aborts it first: the master interrupts
// the program (its end reaches the scheduler), then the starter gets the kill. A
// soft checkpoint time limit aborts the same way, and the result names the limit.
TEST_F(StartdKavRel, KillAndSoftLimitAbortTheRunningCheckpoint) {
    writeFile(dir.file("pelk.hang"), "");
    bootWithMaster("status 2;status 4;wait stop;status 11;exit 0");
    if (HasFatalFailure()) return;
    std::string killed = host + ".1.0", limited = host + ".2.0";
    ASSERT_EQ(startKavRel(killed, 1), 1);
    ASSERT_EQ(startKavRel(limited, 1, "-1,-1,30,2,-1"), 1);
    ASSERT_TRUE(recHas("63 " + killed + " Running")) << rec();
    ASSERT_TRUE(recHas("63 " + limited + " Running")) << rec();
    order(killed, 1);
    ASSERT_TRUE(recHas("93 " + killed + " event=1")) << rec();
    ASSERT_TRUE(pelkHas("args " + killed));
    // The kill is answered at once: the daemon does not wait out the second the
    // abort gets. Its round trip is compared with one of a kill of an unknown step
    // just before, which pays the same client start and load. A second kill meanwhile
    // sends no second abort.
    auto roundTrip = [&](const std::string& step, int& answer) {
        auto t0 = std::chrono::steady_clock::now();
        answer = command(53, step);
        return std::chrono::steady_clock::now() - t0;
    };
    int unknownAnswer = 0, killAnswer = 0;
    auto reference = roundTrip(host + ".99.0", unknownAnswer);
    auto kill = roundTrip(killed, killAnswer);
    EXPECT_EQ(killAnswer, 1);
    EXPECT_LT(kill, reference + std::chrono::milliseconds(500))
        << "unknown step " << std::chrono::duration_cast<std::chrono::milliseconds>(reference).count()
        << " ms, answer " << unknownAnswer;
    EXPECT_EQ(command(53, killed), 1);
    ASSERT_TRUE(masterHas("CKPT: ABORT checkpoint for step " + killed + ". Sending SIGINT to pid "));
    ASSERT_TRUE(recHas("93 " + killed + " event=3 result=1 wall=0 text=checkpoint interrupted")) << rec();
    ASSERT_TRUE(recHas("63 " + killed + " Removed")) << rec();
    std::string l = log();
    size_t abort = l.find("Sending CKPT_ABORT order for step " + killed + " to master on " + host);
    ASSERT_NE(abort, std::string::npos) << l;
    EXPECT_LT(abort, l.find("Deleting active job " + killed)) << l;
    EXPECT_EQ(countOf(l, "Sending CKPT_ABORT order for step " + killed + " to master"), 1u) << l;

    order(limited, 1);
    ASSERT_TRUE(masterHas("CKPT: ABORT checkpoint for step " + limited + ". Sending SIGINT to pid "));
    ASSERT_TRUE(recHas("93 " + limited +
                       " event=3 result=1 wall=0 text=Zorv_master: Soft CHECKPOINT TIME limit "
                       "exceeded. Soft limit 2, Hard limit 30"))
        << rec();
    EXPECT_TRUE(pelkHas("interrupted", 2));
    EXPECT_EQ(starterLog().find("78 type=5"), std::string::npos) << starterLog();
    finish();
}

// A flush: a checkpointable parallel KavRel step asks its scheduler for a
// checkpoint and flush (kind 3, type 5, no limits) and keeps running; any other
// step is flushed at once. The scheduler's order then runs the program with -k.
TEST_F(StartdKavRel, FlushAsksTheSchedulerToCheckpointAndFlush) {
    bootWithMaster("status 2;status 4;wait stop;status 11;exit 0");
    if (HasFatalFailure()) return;
    std::string kavrel = host + ".1.0", plain = host + ".2.0";
    ASSERT_EQ(startKavRel(kavrel, 1), 1);
    ASSERT_EQ(jobStart(plain, 1700000000, "-e /bin/true"), 1);
    ASSERT_TRUE(recHas("63 " + kavrel + " Running")) << rec();
    ASSERT_TRUE(recHas("63 " + plain + " Running")) << rec();
    EXPECT_EQ(send(47), 0);
    ASSERT_TRUE(recHas("94 " + kavrel + " type=5 kind=3 second=0 hard=0 soft=0 origin=" + host)) << rec();
    ASSERT_TRUE(recHas("63 " + plain + " Vacated")) << rec();
    EXPECT_TRUE(logHas("Sending CKPT_AND_FLUSH order for step " + kavrel + " to schedd on "));
    EXPECT_EQ(rec().find("63 " + kavrel + " Vacated"), std::string::npos) << rec();
    order(kavrel, 5);
    ASSERT_TRUE(pelkHas("args " + kavrel + " " + dir.file("ckpt.dir/ckpt_0") + " -k uid=" + uid()));
    ASSERT_TRUE(recHas("93 " + kavrel + " event=3 result=0")) << rec();
    finish();
}

// Orders the master cannot use are refused with 2512-753 and the reason; none
// runs the program. Root and a uid that is not the user's are refused too.
TEST_F(StartdKavRel, MasterRefusesUnusableOrders) {
    bootWithMaster("status 2;status 4;wait stop;status 11;exit 0");
    if (HasFatalFailure()) return;
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{"-s", host + ".7.0"}, "Unable to receive KavRel jobid."},
        {{"-s", host + ".7.1", "-o", "elsewhere.invalid", "-j", "j1", "-U", users.owner.name, "-I", uid()},
         "Unable to receive requesting machine."},
        {{"-s", host + ".7.2", "-j", "j2", "-U", "root", "-I", "0"},
         "Unable to receive the job's credential."},
        {{"-s", host + ".7.3", "-j", "j3", "-U", users.owner.name, "-I", std::to_string(users.other.uid)},
         "Unable to receive the job's credential."},
    };
    for (const Case& c : cases) {
        std::vector<std::string> a{
            build + "/tests/startd/zv_fakeschedd", "order", "-h", host, "-p", std::to_string(masterPort)};
        a.insert(a.end(), c.args.begin(), c.args.end());
        Child ch(a, env(), dir.file("order.out"));
        EXPECT_EQ(ch.exitCode(), 0);
        EXPECT_TRUE(masterHas("2512-753 Checkpoint of job step " + c.args[1] +
                              " failed due to an internal error (\"" + c.reason + "\""))
            << c.reason;
    }
    EXPECT_EQ(readFile(dir.file("pelk.log")), "");
}

}  // namespace
}  // namespace zvtest
