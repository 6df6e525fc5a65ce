// Step queueing: requeueStep, the one setter of a step's state, which leaves the
// old state's counters, logs the change and runs the new state's entry action;
// the start transitions (Pending, Starting, Running) and the start-up pass.
// All with the step's write lock held by the caller, except requeueAllSteps.
#include <vector>

#include "EntryQuestions.h"
#include "TreeLocks.h"

using namespace zv;

// Takes the step out of the counters. It must run while the state and hold flags are still the old
// ones, and be paired with enqueueStep(), which sets the counts for the new ones.
void ScheddCore::dequeueStep(ScheddStep* e) { countStep(e, -1, "ZmDaemon::dequeueStep"); }

// Runs in a fixed order: leave the counters, change the state, then enter the new state. A call
// with the current state is valid: the change is skipped, but the counts are set and the entry
// action runs again, which requeueAllSteps() relies on.
void ScheddCore::requeueStep(ScheddStep* e, int state) {
    ZmStep* s = e->step;
    dequeueStep(e);
    if (state != s->state()) {
        dprintfx(D_ALWAYS, "ZV: Step %s: state change %s(old)->%s(cur)->%s(new)\n", e->stepId.c_str(),
                 Step::stateName(s->priorState()), Step::stateName(s->state()), Step::stateName(state));
        s->setState(state);
        s->recorded_state_ = state;
        // A new end is counted again once the step has left its end state.
        if (!Step::isTerminal(state)) e->flags &= ~(SS_END_COUNTED | SS_KEY_RETURNED);
    }
    // Must follow the clearing of the end marks and the state change, since the entry action is
    // chosen by the new state and tests those marks.
    enqueueStep(e);
    // Comes after enqueueStep() because idleEntryAction() may just have removed the step's
    // clusters. The one cursor serves both calls: it moves to the next cluster and picks out the
    // attribute that belongs to it.
    if (s->stepVars() && s->stepVars()->isScaleAcross() && s->stepClusters) {
        ZmStep::cursor_t c = nullptr;
        for (ZvMCluster* mc = s->firstStepCluster(c); mc; mc = s->nextStepCluster(c)) {
            ZmClusterAttribute* a = s->clusterAttribute(c);
            if (a) a->state = state;
        }
    }
}

void ScheddCore::enqueueStep(ScheddStep* e) {
    setStepCounts(e);
    int state = e->step->state();
    switch (state) {
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::NOTRUN:
            terminalEntryAction(e);
            break;
        case Step::IDLE:
        case Step::UNEXPANDED:
            idleEntryAction(e);
            break;
        // Each pass through here counts, including a requeue to the same state.
        case Step::REJECT_PENDING:
            ++e->rejectCount;
            break;
        default:
            break;
    }
    managers().writeGlobusLogFile(e, state);
}

// The end of a step is recorded once: a requeue to the same end state finds the
// marks set and neither returns the key nor counts the step again.
void ScheddCore::terminalEntryAction(ScheddStep* e) {
    ZmStep* s = e->step;
    int state = s->state();
    // Done ahead of the early returns below, so a step still marked SS_FROM_SPOOL gets its history
    // record too, unless history_written_ says it has one.
    if ((settings().accountingFlags() & 0x1) && !s->history_written_) {
        stores().appendHistory(e);
        stores().storeCompleteStepStatus(s, state);
    }
    Job* job = jobOf(e);
    if (isParallel(s) && !isLocalJob(job) && !(e->flags & SS_KEY_RETURNED)) {
        managers().returnJobKey(e);
        e->flags |= SS_KEY_RETURNED;
    }
    // A step loaded from the spool is not counted yet. requeueAllSteps() clears that mark and
    // requeues the step to its own state, and the count is made then.
    if (e->flags & (ScheddStep::SS_FROM_SPOOL | SS_END_COUNTED)) return;
    if (!e->job) return;
    // Returns without setting SS_END_COUNTED, so a later requeue can still count the step once
    // apiDone is set.
    if (job && job->isInteractive() && !e->job->apiDone) return;
    e->flags |= SS_END_COUNTED;
    if (e->job->incrementCompletedCount() == 0) startStepsTerminatedThread(e->job);
}

void ScheddCore::idleEntryAction(ScheddStep* e) {
    ZmStep* s = e->step;
    s->start_time_ = 0;
    // The machine list goes with the dispatch data: let go of the machines first.
    for (int i = 0; i < machineCount(e); ++i)
        if (statusAt(e, i)) e->dequeueStep(i);
    // Each status is set to null through setStatus() before the vector is cleared, so that the
    // entry can give up the reference it holds on it.
    for (int i = 0; i < static_cast<int>(e->statuses.size()); ++i) e->setStatus(i, nullptr);
    e->machines.clear();
    e->statuses.clear();
    e->machineDispatch.clear();
    // Keeps the later of the two times, and must do so before the dispatch data is removed. With
    // 100 remembered and a dispatch at 250 it becomes 250; with a dispatch at 80 it stays 100.
    if (s->dispatch_time_ > e->lastDispatchTime) e->lastDispatchTime = s->dispatch_time_;
    s->removeDispatchData();
    s->hold_flags_ &= ~Step::HOLD_DISPATCH;
    s->cancelSATimer();
    e->machineIndex = -1;

    int ds = settings().daemonState();
    // Any one bit of the combined mask 0x801a is enough, as is daemon state 1 or 2. The clusters
    // are told REMOVED first, while the step still has its list of them.
    if ((s->hold_flags_ & (0x800a | 0x10)) || ds == 1 || ds == 2) {
        if (s->stepClusters && s->stepClusters->number() > 0) {
            managers().tellClusterCMs(e, Step::REMOVED);
            s->removeAllStepClusters();
        }
    }
    if (isParallel(s) && !isLocalJob(jobOf(e))) managers().returnJobKey(e);
    int n = e->activeTransactionCount();
    if (n > 0) {
        dprintfx(D_JOB, "enqueueStep: Step %s being moved to IDLE state, purging %d transactions.\n",
                 e->stepId.c_str(), n);
        // The mark covers just the purge. Cancelling an order can act on the step again, as the
        // vacate order does by calling purgeIdle(), so the mark has to be set before the first
        // cancel and stay until the last.
        e->flags |= ScheddStep::SS_PURGING;
        e->purgeTransActions();
        e->flags &= ~ScheddStep::SS_PURGING;
    }
}

// The state stays as it is, but the flags change between dequeueStep() and enqueueStep(), so the
// counts are left under the old flags and set under the new. The entry action runs again as well:
// an idle step that gets flag 0x2 is withdrawn from its clusters at once.
void ScheddCore::requeueStepFlags(ScheddStep* e, int holdFlags, long long userHoldTime,
                                  long long lastHoldTime, long long lastSystemHoldTime) {
    ZmStep* s = e->step;
    dequeueStep(e);
    s->hold_flags_ = holdFlags;
    // The step keeps one hold time and one release time: the user's hold time is
    // the release bound, the later of the two last hold times the hold time.
    s->hold_until_ = userHoldTime;
    // With last hold times of 500 (user) and 700 (system) the step keeps 700.
    s->hold_time_ = lastHoldTime > lastSystemHoldTime ? lastHoldTime : lastSystemHoldTime;
    enqueueStep(e);
}

// The old statuses are taken out before rebuildMachines() replaces the list; afterwards the old
// indexes need not name the same machines. Each new status then enters with the state it already
// has.
void ScheddCore::attachMachines(ScheddStep* e) {
    for (int i = 0; i < machineCount(e); ++i)
        if (statusAt(e, i)) e->dequeueStep(i);
    // The entry holds a reference on each status it keeps.
    e->rebuildMachines();
    for (int i = 0; i < machineCount(e); ++i)
        if (Status* st = statusAt(e, i)) e->enqueueStep(i, st->state());
}

// ---- start transitions ---------------------------------------------------------

int ScheddCore::markStepPending(ScheddStep* e) {
    // Returns 1 if the start may go on and -1 if not. On -1 the step has been handed to
    // verifyJobStatus() or completeNonRestartableJob() and is not made Pending.
    ZmStep* s = e->step;
    int state = s->state();
    int result = 1;
    if (state != Step::IDLE && state != Step::UNEXPANDED && state != Step::SUBMISSION_ERR) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s not marked idle.\n", e->stepId.c_str());
        verifyJobStatus(e);
        result = -1;
    } else if (s->start_count_ > 0 && !(s->stepVars() && s->stepVars()->restart)) {
        // markStepRunning() raises start_count_, so a count above 0 means the step has run before.
        // Without the restart setting it is completed instead of started again.
        completeNonRestartableJob(e, JobControl::MAIL_NONRESTARTABLE);
        result = -1;
    }
    if (result < 0) return result;
    // A step held for a move also returns 1, with its state and machines left untouched.
    if (s->hold_flags_ & Step::HOLD_MOVE) return result;
    for (int i = 0; i < machineCount(e); ++i) {
        e->enqueueStep(i, Status::PENDING);
        nodeTree().createDispatchUsage(e, i);
    }
    requeueStep(e, Step::PENDING);
    storeStep(e);
    return result;
}

// Called for each machine that reports READY, and acts only once all are. With three machines, the
// first two reports leave at the loop and the third starts the step.
void ScheddCore::tryToEnqueue(ScheddStep* e) {
    for (int i = 0; i < machineCount(e); ++i)
        if (statusCodeAt(e, i) != Status::READY) return;
    ZmStep* s = e->step;
    // A step waiting for a preemption keeps that state, so that the reports of its machines still
    // find the Preempt Pending rows.
    if (s->state() != Step::PREEMPT_PENDING) requeueStep(e, Step::STARTING);
    if (s->job_type_ == 1 || s->job_type_ == 2) {
        ScheddMachine* first = machineAt(e, 0);
        if (!first) {
            dprintfx(D_ALWAYS, "START_EXEC: Step %s cannot queue InitiateExecOutbound to %s.\n",
                     e->stepId.c_str(), "unknown");
            return;
        }
        nodeTree().queueInitiateExec(e, first);
        dprintfx(D_ALWAYS, "START_EXEC: Step %s InitiateExecOutbound sent to Startd on %s.\n",
                 e->stepId.c_str(), first->name().c_str());
    }
    storeStep(e);
}

void ScheddCore::markStepRunning(ScheddStep* e) {
    ZmStep* s = e->step;
    // Makes repeated reports harmless: start_count_ goes up once per run and the user gets one
    // mail for it.
    if (s->state() == Step::RUNNING) return;
    bool interactive = isInteractive(e);
    if (interactive) {
        // An interactive step needs all its machines READY. For others the first machine decides:
        // a RUNNING report from machine 1 changes nothing while machine 0 is still READY.
        for (int i = 0; i < machineCount(e); ++i)
            if (statusCodeAt(e, i) != Status::READY) return;
    } else if (statusCodeAt(e, 0) != Status::RUNNING) {
        return;
    }
    ++s->start_count_;
    requeueStep(e, Step::RUNNING);
    s->number_of_networks_ = settings().numberOfNetworks();
    dprintfx(D_ALWAYS, "DRX: %s: set number_of_networks = %d for step %s\n",
             "void ZmDaemon::markStepRunning(ScheddStep*)", s->number_of_networks_, e->stepId.c_str());
    if (interactive) managers().tellFrontEnd(e, Step::RUNNING);
    managers().tellCM(e, Step::RUNNING);
    jobControl().notifyUser(e, JobControl::MAIL_RUNNING, Step::RUNNING);
    // Stored last, so the saved step has the new state, start count and number of networks
    // together.
    storeStep(e);
}

void ScheddCore::storeStep(ScheddStep* e) { stores().storeStep(e); }

void ScheddCore::requeueAllSteps() {
    const char* tag = "void ZmDaemon::requeueAllSteps()";
    std::vector<ScheddStep*> all;
    // The tree lock covers only the collecting. The references keep the entries alive once it is
    // released, so no step lock is waited for while the tree is locked.
    treeLockRead(globalScheddTreeLock, tag);
    BT_Path path(&stepTree_);
    for (void* p = path.locate_first(); p; p = path.locate_next()) {
        ScheddStep* e = static_cast<ScheddStep*>(p);
        e->get_stepRef(tag);
        all.push_back(e);
    }
    treeUnlock(globalScheddTreeLock, tag);
    for (ScheddStep* e : all) {
        e->Lock(tag);
        e->flags &= ~ScheddStep::SS_FROM_SPOOL;
        requeueStep(e, e->step->state());
        e->UnLock(tag);
        // Released after UnLock(), since the entry may go away with its last reference.
        e->rel_stepRef(tag);
    }
}
