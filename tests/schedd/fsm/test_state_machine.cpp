// The step state machine as tables of cases on real model objects: every row of
// the transition table, the refused reports, the machine-level requeue, the step
// counters and the entry actions, with the exact state-change log lines.
// The end of a job runs on a thread of its own.
// ZV_TEST_LABEL_CONCURRENCY
#include "StepTransitions.h"
#include "fsm_fixture.h"

using namespace fsmtest;

namespace {

// A row is one report to the first step of a two-step job: where the step and its machine stand,
// what arrives, and what must follow. A start of -1 means that the step has no machine and the
// report carries no machine index.
struct Row {
    int state;  // step state before the report
    int start;  // the machine's status before the report
    int code;   // status received
    // The same report can end differently for the two kinds of job. In state 3 with the machine at
    // 4, code 12 sends a batch step back to 0 and drops its machine list, while an interactive
    // step stays in 3 and only removeStep is called.
    bool interactive;
    // Compared as one string, with arguments after colons, so an additional call, a missing one or
    // a changed order fails the row.
    const char* calls;  // neighbour calls, in order
    int endState;       // step state afterwards
    int endCode;        // machine status afterwards (-1: the machine list is gone)
};

// One machine; a job of two steps, so a completed step does not end the job.
const Row kRows[] = {
    // Idle and 15: the machine list went with the Idle entry (index -1 below).
    {0, -1, 13, false, "removeStep", 0, -1},
    {0, -1, 12, true, "removeStep", 0, -1},
    {0, -1, 12, false, "", 0, -1},
    {0, -1, 15, true, "removeStep", 0, -1},
    {0, -1, 15, false, "", 0, -1},
    {15, -1, 13, false, "removeStep", 15, -1},
    {0, -1, 11, false, "", 0, -1},
    // Pending
    {1, 1, 2, false, "storeStep", 2, 2},
    {1, 1, 2, true, "tellFrontEnd:3 tellCM:3 notifyUser:4:3 storeStep", 3, 2},
    {1, 1, 3, false, "tellCM:3 notifyUser:4:3 storeStep", 3, 4},
    {1, 1, 4, false, "tellCM:3 notifyUser:4:3 storeStep", 3, 4},
    {1, 1, 5, false, "", 1, 5},
    // Starting
    {2, 2, 3, false, "tellCM:3 notifyUser:4:3 storeStep", 3, 4},
    {2, 2, 4, false, "tellCM:3 notifyUser:4:3 storeStep", 3, 4},
    {2, 2, 4, true, "", 2, 4},  // an interactive step runs once every machine is at 2
    // Running
    {3, 4, 16, false, "removeStep", 3, 13},
    {3, 4, 11, false, "storeCompleteStepStatus:8 notifyUser:1:8 tellCM:8 sendRemoveFiles recordCkptFileName",
     8, 11},
    {3, 4, 12, false, "sendCommands:56 notifyUser:2:9 sendRemoveFiles tellCM:9:j-m0 storeStep", 0, -1},
    {3, 4, 12, true, "removeStep", 3, 13},
    {3, 4, 13, false, "removeStep", 3, 13},
    {3, 4, 13, true, "removeStep", 3, 13},
    {3, 4, 14, false, "vacateStep", 3, 14},
    {3, 4, 14, true, "removeStep", 3, 14},
    {3, 4, 15, false, "vacateStep", 3, 0},
    {3, 4, 15, true, "removeStep", 3, 13},
    {3, 4, 18, false, "", 3, 18},
    // Complete Pending
    {4, 4, 18, false, "", 4, 18},
    {4, 4, 11, false, "storeCompleteStepStatus:8 notifyUser:1:8 tellCM:8 sendRemoveFiles recordCkptFileName",
     8, 11},
    {4, 4, 16, false, "removeStep", 4, 13},
    // Reject Pending
    {5, 4, 4, false, "sendCommands:56 notifyUser:2:9 sendRemoveFiles tellCM:9:j-m0 storeStep", 0, -1},
    {5, 4, 11, false, "sendCommands:56 notifyUser:2:9 sendRemoveFiles tellCM:9:j-m0 storeStep", 0, -1},
    {5, 4, 12, false, "sendCommands:56 notifyUser:2:9 sendRemoveFiles tellCM:9:j-m0 storeStep", 0, -1},
    {5, 4, 12, true, "removeStep", 5, 13},
    {5, 4, 15, false, "sendCommands:56 notifyUser:2:9 sendRemoveFiles tellCM:9:j-m0 storeStep", 0, -1},
    {5, 4, 13, false, "removeStep", 5, 13},
    {5, 4, 16, true, "removeStep", 5, 13},
    {5, 4, 14, true, "removeStep", 5, 14},
    {5, 4, 14, false, "sendCommands:56 notifyUser:2:9 sendRemoveFiles tellCM:9:j-m0 storeStep", 0, -1},
    // Remove Pending
    {6, 4, 4, false, "removeStep", 6, 4},
    {6, 4, 14, false, "removeStep", 6, 14},
    {6, 4, 11, false, "removeStep", 6, 13},
    {6, 4, 15, true, "removeStep", 6, 13},
    {6, 4, 0, false, "", 6, 0},
    {6, 4, 5, false, "", 6, 5},
    {6, 4, 17, false, "", 6, 17},
    // Vacate Pending
    {7, 4, 18, false, "vacateStep", 7, 18},
    {7, 4, 11, true, "removeStep", 7, 13},
    {7, 4, 11, false, "vacateStep", 7, 0},
    {7, 4, 12, false, "vacateStep", 7, 0},
    {7, 4, 13, false, "removeStep", 7, 13},
    {7, 4, 16, true, "removeStep", 7, 13},
    {7, 4, 14, true, "removeStep", 7, 14},
    {7, 4, 14, false, "vacateStep", 7, 14},
    // Preempted
    {20, 18, 1, false, "", 22, 1},
    {20, 18, 2, false, "", 22, 2},
    {20, 18, 3, false, "resumeStep", 22, 4},
    {20, 18, 13, false, "removeStep", 20, 13},
    // Preempt Pending
    {21, 4, 2, false, "storeStep", 21, 2},
    {21, 4, 2, true, "", 21, 2},
    {21, 4, 18, false, "tellCM:20 storeStep", 20, 18},
    {21, 4, 14, false, "vacateStep", 21, 14},
    // Resume Pending
    {22, 1, 1, false, "resumeStep", 22, 1},
    {22, 1, 2, false, "resumeStep", 22, 2},
    {22, 1, 4, false, "resumeStep", 22, 4},
    {22, 1, 15, false, "vacateStep", 22, 0},
    // Ends and the other states ignore every report.
    {8, 11, 12, false, "", 8, 12},
    {10, 13, 4, false, "", 10, 4},
    {13, 0, 11, false, "", 13, 11},
    {17, 0, 4, false, "", 17, 4},
};

class StateMachine : public CoreFixture {};

}  // namespace

TEST_F(StateMachine, TransitionTableRows) {
    for (const Row& r : kRows) {
        SCOPED_TRACE(testing::Message() << "state " << r.state << " code " << r.code
                                        << (r.interactive ? " interactive" : " batch"));
        // With start -1 the list stays empty and the job is built without machines.
        std::vector<int> codes;
        if (r.start >= 0) codes.push_back(r.start);
        ZmJob* job = makeJob("j", 2, r.state, codes, r.interactive, 0);
        ScheddStep* e = insert(job);
        ASSERT_NE(e, nullptr);
        // Entering the tree can already run the entry action of the step's state, so the recorder
        // is emptied after the insert and holds only what the report causes.
        rec.reset();
        // There is no machine to report on, so the status goes straight to updateJobStatus with
        // index -1. The caller holds the step's write lock around that call.
        if (r.start < 0) {
            e->Lock("test");
            core.updateJobStatus(e, r.code, -1);
            e->UnLock("test");
        } else {
            report(e, 0, r.code);
        }
        EXPECT_EQ(rec.calls(), r.calls);
        EXPECT_EQ(e->step->state(), r.endState);
        // code gives -1 once the machine list is gone. A batch step in state 3 that receives 12
        // goes to 0 and loses its list, so its row ends in 0 and -1 although its machine started
        // at 4.
        EXPECT_EQ(code(e, 0), r.endCode);
        // Each row gets a new core, which lets the id "j" be used again. The loop has to finish
        // with SetUp because the test framework calls TearDown once more after the test.
        TearDown();
        jobs_.clear();
        SetUp();
    }
}

// The opposite check to TransitionTableRows: a row added to the transition table without a case
// here fails. Only state and code pick a row, so one case, batch or interactive, is enough to
// cover it.
TEST_F(StateMachine, EveryTableRowIsExercised) {
    // Each row of the table answers for at least one of the cases above.
    int n = 0;
    // fsmLookup returns a pointer into this same array, so rows are compared by address and two
    // rows with equal contents still count as different.
    const zv::FsmRow* rows = zv::fsmRows(&n);
    for (int i = 0; i < n; ++i) {
        bool hit = false;
        for (const Row& r : kRows)
            if (zv::fsmLookup(r.state, r.code) == &rows[i]) hit = true;
        EXPECT_TRUE(hit) << "row " << i << " has no case";
    }
}

// The refusal depends on all three values. With the step in 21 and the machine at 18, codes 3 and
// 4 are refused, but 11 is accepted. The same 4 is accepted when the step is in 20 or 3.
TEST_F(StateMachine, FsmCheckRefusesOnlyPreemptedMachinesGoingBackToRunning) {
    struct C {
        int state, current, received, ok;
    } cases[] = {{21, 18, 4, 0},  {21, 18, 3, 0}, {21, 4, 18, 1},
                 {21, 18, 11, 1}, {20, 18, 4, 1}, {3, 18, 4, 1}};
    for (auto& c : cases) EXPECT_EQ(core.fsmCheck(c.state, c.current, c.received), c.ok);
}

TEST_F(StateMachine, MachineLevelRequeue) {
    // code -> status afterwards (after the dequeue sets 0) and whether the step is queued.
    struct C {
        int code, status;
        bool queued;
    } cases[] = {{0, 0, false},  {1, 1, true},    {2, 2, true},   {3, 0, false},   {4, 4, true},
                 {5, 0, false},  {6, 6, true},    {7, 7, true},   {8, 8, true},    {9, 0, false},
                 {10, 10, true}, {11, 11, false}, {12, 0, false}, {13, 13, false}, {14, 14, true},
                 {15, 0, false}, {16, 0, false},  {17, 0, false}, {18, 18, true},  {19, 19, true},
                 {20, 20, true}, {21, 0, false}};
    ZmJob* job = makeJob("q", 1, 3, {4});
    ScheddStep* e = insert(job);
    ScheddMachine* m = e->machines[0];
    // The codes run one after another on the same machine entry, without a reset between them.
    // Each call first takes the step out of the queue and sets the status to 0, so going from 1 to
    // 2 leaves one queue entry, not two. Code 11 is then stored but not queued, and code 12 leaves
    // the 0 in place.
    for (auto& c : cases) {
        SCOPED_TRACE(c.code);
        e->requeueStep(0, c.code);
        EXPECT_EQ(code(e, 0), c.status);
        EXPECT_EQ(m->queuedStepCount(), c.queued ? 1 : 0);
    }
}

TEST_F(StateMachine, CountersFollowTheStateTable) {
    struct C {
        // A counter of -1 matches no index in the loop below, so such a state must leave all
        // counters alone except for the second step's Idle.
        int state, counter;
    } cases[] = {{3, SC_RUNNING},
                 {2, SC_STARTING},
                 {1, SC_PENDING},
                 {0, SC_IDLE},
                 {15, SC_UNEXPANDED},
                 {10, SC_REMOVED},
                 {6, SC_REMOVE_PENDING},
                 {8, SC_COMPLETED},
                 {13, SC_NOTRUN},
                 {21, SC_PREEMPT_PENDING},
                 {20, SC_PREEMPTED},
                 {22, SC_RESUME_PENDING},
                 {4, -1},
                 {5, -1},
                 {7, -1},
                 {9, -1},
                 {11, -1},
                 {12, -1},
                 {14, -1},
                 {16, -1},
                 {17, -1},
                 {18, -1},
                 {19, -1}};
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.state);
        // The jobs of earlier cases stay in the core, so each case is measured against the
        // counters just before its own insert.
        int before[SC_NUM_COUNTERS];
        for (int i = 0; i < SC_NUM_COUNTERS; ++i) before[i] = core.stepCounter(i);
        // The second step stays Idle, so an ended first step does not end the job.
        std::string name = "c";
        name += std::to_string(n++);  // "c" + std::to_string() trips a false -Wrestrict in GCC 12
        ZmJob* job = makeJob(name, 2, c.state, {}, false, 0);
        insert(job);
        for (int i = 0; i < SC_NUM_COUNTERS; ++i) {
            // For state 3 the running counter and the idle counter each rise by one. For state 0
            // both terms fall on the idle counter, which must rise by two, one for each step.
            int want = before[i] + (i == c.counter ? 1 : 0) + (i == SC_IDLE ? 1 : 0);
            EXPECT_EQ(core.stepCounter(i), want) << "counter " << i;
        }
    }
}

// A step in count mode adds one to this counter for as long as it is active, not one for each
// state it passes through. Only the first step is moved, so the second, left in 17, does not
// disturb the difference.
TEST_F(StateMachine, CountModeCounterReturnsAfterTheEnd) {
    ZmJob* job = makeJob("cm", 2, 17, {});
    for (Step* s = job->getFirstStep(); s; s = job->getNextStep(s))
        s->stepVars()->setRareInt(&StepVarsRare::count_mode, 1);
    ScheddStep* e = insert(job);
    // Read with both steps in 17. The move to 0 adds one, the moves to 1 and 3 add nothing more,
    // and the end in 8 takes the one away again.
    int before = core.stepCounter(SC_COUNT_MODE);
    e->Lock("test");
    for (int st : {0, 1, 3}) {
        core.requeueStep(e, st);
        EXPECT_EQ(core.stepCounter(SC_COUNT_MODE), before + 1);
    }
    core.requeueStep(e, 8);
    e->UnLock("test");
    EXPECT_EQ(core.stepCounter(SC_COUNT_MODE), before);
}

// A line names three states: the one before the current, the current and the new. The first move
// repeats Idle because nothing came before it, and the second shows Pending as the state being
// left.
TEST_F(StateMachine, StateChangeLogLines) {
    ZmJob* job = makeJob("log", 2, 0, {});
    ScheddStep* e = insert(job);
    log_->clear();
    e->Lock("test");
    core.requeueStep(e, 1);
    core.requeueStep(e, 3);
    core.requeueStep(e, 3);  // same state: no line
    e->UnLock("test");
    std::string zv;
    std::string all = log_->text();
    // Keeps the lines that begin with "ZV: " together with their line ends and drops the rest, so
    // other messages in the log do not matter. A last line without a line end runs to the end of
    // the text, which also stops the loop.
    for (size_t p = 0, q; p < all.size(); p = q + 1) {
        q = all.find('\n', p);
        if (q == std::string::npos) q = all.size();
        if (all.compare(p, 4, "ZV: ") == 0) zv += all.substr(p, q - p + 1);
    }
    EXPECT_EQ(zv,
              "ZV: Step log.0: state change Idle(old)->Idle(cur)->Pending(new)\n"
              "ZV: Step log.0: state change Idle(old)->Pending(cur)->Running(new)\n");
}

// The insert into state 5 already ran the entry action once, which gives the first count. A
// requeue to the same state writes no log line but is still an entry, so a caller that repeats it
// raises rejectCount again.
TEST_F(StateMachine, SameStateRequeueRunsTheEntryActionAgain) {
    ZmJob* job = makeJob("rp", 2, 5, {});
    ScheddStep* e = insert(job);
    EXPECT_EQ(e->rejectCount, 1);
    e->Lock("test");
    core.requeueStep(e, 5);
    e->UnLock("test");
    EXPECT_EQ(e->rejectCount, 2);
}

TEST_F(StateMachine, AnEndIsCountedOnce) {
    ZmJob* job = makeJob("once", 2, 3, {});
    ScheddStep* e = insert(job);
    // With accounting on, the end also shows up as appendHistory, so a second record would be
    // visible in the calls.
    rec.accounting = 1;
    e->Lock("test");
    core.requeueStep(e, 8);
    core.requeueStep(e, 8);  // again to the same end: neither counted nor recorded again
    e->UnLock("test");
    // One of two steps has ended, so the job has to go on and terminateJob may not have been
    // called.
    EXPECT_EQ(e->job->completedStepCount, 1);
    EXPECT_EQ(rec.calls(), "appendHistory storeCompleteStepStatus:8");
    EXPECT_EQ(rec.terminated, 0);
}

TEST_F(StateMachine, LastCountedStepEndsTheJobOnItsOwnThread) {
    // Loaded from the spool as ended: nothing is counted until the start-up pass.
    ZmJob* job = makeJob("end", 2, 8, {});
    // The second argument of 1 marks the load from the spool. With it the two ended steps go into
    // the tree without being counted.
    insert(job, 1);
    ScheddJob* je = core.findJob(string("end"));
    ASSERT_NE(je, nullptr);
    EXPECT_EQ(je->completedStepCount, 0);
    je->rel_ref("test");
    EXPECT_FALSE(rec.has("terminateJob"));
    // Counts both ended steps. The second one brings the count up to the number of steps, and that
    // starts the end of the job.
    core.requeueAllSteps();
    // The job ends on another thread, so its result has to be waited for. The checks that follow
    // do not wait again, so the job must have left the tree by the time terminateJob is recorded.
    ASSERT_TRUE(zvtest::waitFor([&] { return rec.terminated.load() == 1; }));
    EXPECT_NE(rec.terminateThread, std::this_thread::get_id());
    EXPECT_TRUE(rec.has("clearSpoolDirectory:1"));
    EXPECT_EQ(core.findJob(string("end")), nullptr);
    EXPECT_EQ(core.stepCount(), 0);
}

// The first requeue to 13 finds apiDone unset and counts nothing. The second, to the same state,
// does count, because the rule that an end counts once looks at whether it has been counted, not
// at whether the state has changed.
TEST_F(StateMachine, InteractiveJobEndsOnlyAfterApiDone) {
    ZmJob* job = makeJob("ia", 1, 3, {}, true);
    ScheddStep* e = insert(job);
    // Held as the daemon's callers hold it: the job's end may take it out of the tree.
    e->get_stepRef("test");
    e->Lock("test");
    core.requeueStep(e, 13);
    e->UnLock("test");
    EXPECT_EQ(e->job->completedStepCount, 0);
    e->job->apiDone = 1;
    // The end of the job runs on its own thread and deletes the entry: hold it while it is used here.
    e->get_stepRef("test");
    e->Lock("test");
    core.requeueStep(e, 13);
    e->UnLock("test");
    e->rel_stepRef("test");
    // The only step is now counted, one of one, and the job ends. The last reference is given back
    // after this wait, so the entry stays valid through the UnLock above even if the other thread
    // is quicker.
    ASSERT_TRUE(zvtest::waitFor([&] { return rec.terminated.load() == 1; }));
    e->rel_stepRef("test");
}

// When the last step of a recurring reservation ends, the job is kept and prepared for another
// run. The spool directory call carries 0 where a final end passes 1, and recurringJobArrived
// takes the place of terminateJob.
TEST_F(StateMachine, RecurringReservationReturnsTheJobToIdle) {
    rec.recurring = true;
    ZmJob* job = makeJob("rec", 2, 3, {});
    for (Step* s = job->getFirstStep(); s; s = job->getNextStep(s))
        s->setRareText(&StepRare::reservation_id, "r.1");
    insert(job);
    for (Step* s = job->getFirstStep(); s; s = job->getNextStep(s)) {
        // findStep counts a reference, which is given back only after the unlock because the
        // second pass may already have started the thread that handles the end.
        ScheddStep* e = core.findStep(s->id(), "test");
        e->Lock("test");
        core.requeueStep(e, 8);
        e->UnLock("test");
        e->rel_stepRef("test");
    }
    ASSERT_TRUE(zvtest::waitFor([&] { return rec.has("recurringJobArrived"); }));
    // The first wait ends as soon as the arrival is recorded, possibly while the thread is still
    // at work. The states are read once no thread is left.
    ASSERT_TRUE(zvtest::waitFor([&] { return core.threadsRunning() == 0; }));
    EXPECT_TRUE(rec.has("clearSpoolDirectory:0"));
    EXPECT_FALSE(rec.has("terminateJob"));
    for (Step* s = job->getFirstStep(); s; s = job->getNextStep(s)) EXPECT_EQ(s->state(), 0);
    ScheddJob* je = core.findJob(string("rec"));
    ASSERT_NE(je, nullptr);
    // The count has to start from 0 again, or the next run would reach the number of steps too
    // early.
    EXPECT_EQ(je->completedStepCount, 0);
    je->rel_ref("test");
}

// One machine reporting 3 is stored as 4, and that is enough to take the whole step from 1 to 3.
// The two silent machines are moved from 1 to 2, and the step counts as started once, not once per
// machine.
TEST_F(StateMachine, PendingStepStartsWhenOneMachineRuns) {
    ZmJob* job = makeJob("pm", 2, 1, {1, 1, 1});
    ScheddStep* e = insert(job);
    report(e, 0, 3);
    EXPECT_EQ(code(e, 0), 4);
    EXPECT_EQ(code(e, 1), 2);
    EXPECT_EQ(code(e, 2), 2);
    EXPECT_EQ(e->step->state(), 3);
    EXPECT_EQ(e->step->start_count_, 1);
}

// markStepPending accepts only a step in state 0 and returns 1. The first call has moved the step
// to 1, so the second returns -1 and logs why, which keeps two dispatches from taking the same
// step.
TEST_F(StateMachine, MarkPendingTwiceIsRefused) {
    ZmJob* job = makeJob("mp", 2, 0, {});
    ScheddStep* e = insert(job);
    e->Lock("test");
    EXPECT_EQ(core.markStepPending(e), 1);
    EXPECT_EQ(e->step->state(), 1);
    log_->clear();
    EXPECT_EQ(core.markStepPending(e), -1);
    e->UnLock("test");
    EXPECT_NE(log_->text().find("JOB_START: Step mp.0 not marked idle.\n"), std::string::npos);
}

// While the daemon state is 2, the end of the last running step makes the core set the state to 1
// and wake the context timer. The second step is Idle and does not hold this up.
TEST_F(StateMachine, DrainEndsWithTheLastRunningStep) {
    ZmJob* job = makeJob("dr", 2, 3, {4}, false, 0);
    ScheddStep* e = insert(job);
    rec.state = 2;
    report(e, 0, 11);
    EXPECT_TRUE(rec.has("setDaemonState:1"));
    EXPECT_TRUE(rec.has("wakeContextTimer"));
}

TEST_F(StateMachine, RejectionLimitCancelsTheSecondRejection) {
    // Two rejections are allowed for: the first leaves the count at 1 and the step goes back to 0,
    // the second reaches the limit of 2 and the step is cancelled.
    rec.maxRej = 2;
    rec.rejAction = 0;
    ZmJob* job = makeJob("rj", 2, 3, {4});
    ScheddStep* e = insert(job);
    report(e, 0, 12);
    EXPECT_EQ(e->step->state(), 0);
    EXPECT_FALSE(rec.has("doJobRemoveCommand"));
    // Dispatched again, rejected again.
    Status* st = e->step->addMachine(machine("rj-m9"));
    st->state(4);
    e->Lock("test");
    core.requeueStep(e, 3);
    core.attachMachines(e);
    e->UnLock("test");
    rec.reset();
    report(e, 0, 12);
    // At the limit the step goes to 5 and the remove command is issued. The notification and the
    // manager call carry 10 in place of the 9 used for an ordinary rejection.
    EXPECT_EQ(rec.calls(), "sendCommands:56 notifyUser:3:10 tellCM:10 doJobRemoveCommand");
    EXPECT_EQ(e->step->state(), 5);
    EXPECT_NE(log_->text().find("REJECT_STEP: Step rj.0 canceled because it has been rejected 2 times.\n"),
              std::string::npos);
}

TEST_F(StateMachine, RejectReasonIsLoggedOnlyWithMessages) {
    ZmJob* job = makeJob("rr", 2, 3, {4});
    ScheddStep* e = insert(job);
    // The reason comes from the message on the machine's status, so it has to be set before the
    // report arrives.
    e->step->getStatus(e->machines[0])->setMessage(string("no scratch space"));
    log_->clear();
    report(e, 0, 12);
    EXPECT_NE(log_->text().find(
                  "REJECT_STEP: Step rr.0 reject_count=1 rejected for this reason: \tno scratch space\n"),
              std::string::npos);

    ZmJob* job2 = makeJob("rs", 2, 3, {4});
    ScheddStep* e2 = insert(job2);
    // Without this the line written for the first job would be found again below.
    log_->clear();
    report(e2, 0, 12);
    EXPECT_EQ(log_->text().find("rejected for this reason"), std::string::npos);
}

// The counters, the history record and the log line are checked because they come from the
// requeue. Writing 13 into the step directly would change the state and leave all three behind.
TEST_F(StateMachine, InteractiveScheddRejectGoesThroughRequeue) {
    rec.accounting = 1;
    ZmJob* job = makeJob("sr", 1, 1, {}, true);
    ScheddStep* e = insert(job);
    int notRun = core.stepCounter(SC_NOTRUN);
    int pending = core.stepCounter(SC_PENDING);
    log_->clear();
    rec.reset();
    e->Lock("test");
    core.scheddRejectStep(e);
    e->UnLock("test");
    EXPECT_EQ(e->step->state(), 13);
    EXPECT_EQ(core.stepCounter(SC_NOTRUN), notRun + 1);
    EXPECT_EQ(core.stepCounter(SC_PENDING), pending - 1);
    EXPECT_EQ(rec.calls(), "appendHistory storeCompleteStepStatus:13 tellFrontEnd:13 tellCM:10");
    EXPECT_NE(log_->text().find("ZV: Step sr.0: state change Idle(old)->Pending(cur)->Not Run(new)\n"),
              std::string::npos);
}

// While a checkpoint runs, completeStep only notes the end and leaves the step in 3. The first
// state noted wins: 10 stays although 8 comes later.
TEST_F(StateMachine, CompletionDuringCheckpointIsDeferredOnce) {
    ZmJob* job = makeJob("ck", 2, 3, {4});
    ScheddStep* e = insert(job);
    rec.ckpt = true;
    e->Lock("test");
    core.completeStep(e, 10);
    core.completeStep(e, 8);
    e->UnLock("test");
    EXPECT_EQ(e->step->completionDeferred, 1);
    EXPECT_EQ(e->step->deferredState, 10);
    EXPECT_EQ(e->step->state(), 3);
}

TEST_F(StateMachine, ForcedTransitions) {
    ZmJob* job = makeJob("fr", 2, 3, {4, 11});
    ScheddStep* e = insert(job);
    core.forceRemoveByMachine(e, e->machines[1]);  // already ended: no thread
    EXPECT_EQ(core.threadsRunning(), 0);
    EXPECT_EQ(rec.calls(), "");

    core.forceReject(e, e->machines[0], string(""));
    // The rejection runs on its own thread. The wait works only if that thread is already counted
    // when forceReject returns; otherwise it could end before the work has begun.
    ASSERT_TRUE(zvtest::waitFor([&] { return core.threadsRunning() == 0; }));
    EXPECT_EQ(e->step->state(), 0);
    EXPECT_NE(log_->text().find("\tThe Schedd daemon forced this step into reject state due to an internal "
                                "communication error, attempting to communicate with Startd on fr-m0."),
              std::string::npos);
    EXPECT_TRUE(rec.has("sendCommands:56"));

    ZmJob* idle = makeJob("nv", 2, 0, {});
    ScheddStep* ie = insert(idle);
    rec.reset();
    // The step has no machine at index 0, so the call returns without starting a thread or
    // reaching a neighbour.
    core.noVerification(ie, 0);
    EXPECT_EQ(core.threadsRunning(), 0);
    EXPECT_EQ(rec.calls(), "");
}

TEST_F(StateMachine, CoscheduledRemovalReachesTheIdleStep) {
    ZmJob* job = makeJob("co", 2, 1, {});
    Step* a = job->getFirstStep();
    Step* b = job->getNextStep(a);
    a->stepVars()->flags |= StepVars::SV_COSCHEDULE;
    b->stepVars()->flags |= StepVars::SV_COSCHEDULE;
    // makeJob gave both steps state 1; the second is set to Idle before the insert so that the
    // tree sees one pending and one idle step of the same coscheduled pair.
    b->state_ = 0;
    Status* st = a->addMachine(machine("co-m0"));
    st->state(1);
    ScheddStep* e = insert(job);
    report(e, 0, 15);  // vacated: the Idle one stays
    // The other step of the pair is handled on another thread, so the calls are complete only when
    // none is running. A single vacateStep shows that the idle one was passed over.
    ASSERT_TRUE(zvtest::waitFor([&] { return core.threadsRunning() == 0; }));
    EXPECT_EQ(rec.calls(), "vacateStep");
    rec.reset();
    e->Lock("test");
    core.updateJobStatus(e, 13, 0);
    e->UnLock("test");
    ASSERT_TRUE(zvtest::waitFor([&] { return core.threadsRunning() == 0; }));
    // Removal differs from vacating: one call is for the reported step and the other for the idle
    // one, which would otherwise wait for a partner that is gone.
    EXPECT_EQ(rec.calls(), "removeStep removeStep");
}
