// The step state machine: a new status of one machine, applied through the
// transition table (StepTransitions.cpp) to the step as a whole. Every entry
// point runs with the step's write lock held by the caller.
#include "EntryQuestions.h"
#include "StepTransitions.h"
#include "TreeLocks.h"
#include "sync/Thread.h"

using namespace zv;

// Finds both the machine's status and its index in the step, and leaves the step unchanged if
// either is missing or the machine is null.
void ScheddCore::jobStatusCommand(ZvMachine* machine, ScheddStep* e) {
    ZmStep* s = e->step;
    Status* st = machine ? s->getStatus(machine) : nullptr;
    int index = machine ? e->machineIndexOf(machine) : -1;
    if (!st || index < 0) {
        dprintfx(D_ALWAYS, "JOB_STATUS: Step %s unable to update status for machine %s.\n", e->stepId.c_str(),
                 machine ? machine->name().c_str() : "unknown");
        return;
    }
    st->flags_ &= ~0x1;
    // The first start time reported wins. idleEntryAction() sets it back to 0, so the next run
    // takes a new one.
    if (s->start_time_ == 0 && st->startTime() > 0) s->start_time_ = st->startTime();
    // The status must be in the entry before the update, because the actions read it from there:
    // handleCompletion() takes the exit status and setStepMessages() the messages.
    e->setStatus(index, st);
    updateJobStatus(e, st->state(), index);
}

// Thread body. Whoever starts it hands over a reference on the entry and the ownership of the
// arguments; both end here. The core pointer is copied out before the delete because threadEnded()
// is called last.
void ScheddCore::startJobStatusCommand(void* arg) {
    auto* a = static_cast<StatusThreadArgs*>(arg);
    const char* tag = "startJobStatusCommand";
    a->entry->Lock(tag);
    a->core->jobStatusCommand(a->machine, a->entry);
    a->entry->UnLock(tag);
    a->entry->rel_stepRef(tag);
    ScheddCore* core = a->core;
    delete a;
    core->threadEnded();
}

// Gives 0 if the received status must be refused, otherwise 1. updateJobStatus() does not ask this
// itself.
int ScheddCore::fsmCheck(int stepState, int currentStatus, int receivedStatus) {
    return fsmCheckTable(stepState, currentStatus, receivedStatus);
}

// Looks up the row for the step's state and the received code, runs its actions in order, then
// does the follow-up checks. Those run even if no row matches, in which case the machine's status
// and the step stay as they were. The result is 1 in every case.
int ScheddCore::updateJobStatus(ScheddStep* e, int code, int index) {
    ZmStep* s = e->step;
    if (dprintf_flag_is_set(D_JOB)) {
        ScheddMachine* m = machineAt(e, index);
        string codeName = statusAt(e, index) ? string(Status::stateName(code)) : string(code);
        dprintfx(
            D_JOB,
            "JOB_STATUS: Step %s has current state (%s).  Server (%s) is being updated to new state (%s).\n",
            e->stepId.c_str(), s->stateName(), m ? m->name().c_str() : "unknown", codeName.c_str());
    }
    // Kept because the actions may change the state, while the coscheduling test and the event
    // below need the one the code arrived in.
    int old = s->state();
    if (const FsmRow* row = fsmLookup(old, code)) {
        bool interactive = isInteractive(e);
        const FsmAction* list = interactive ? row->interactive : row->other;
        // Such a row does nothing for other job types. READY in Preempt Pending, for example, is
        // acted on only for a job of type 0 that is not interactive.
        if (!interactive && row->batchType0Only && jobType(e) != 0) list = nullptr;
        for (int i = 0; list && i < FSM_MAX_ACTIONS && list[i].op != FsmOp::None; ++i) {
            const FsmAction& a = list[i];
            switch (a.op) {
                case FsmOp::SetMachine:
                    // A negative argument passes the received code on: READY arriving at a
                    // Preempted step sets the machine to READY, where a fixed argument would
                    // override the code.
                    e->requeueStep(index, a.arg < 0 ? code : a.arg);
                    break;
                case FsmOp::CopyMessages:
                    // The rows put this first, so the step has the machine's messages before it is
                    // removed.
                    setStepMessages(e, index);
                    break;
                case FsmOp::Remove:
                    jobControl().removeStep(e);
                    break;
                case FsmOp::Vacate:
                    jobControl().vacateStep(e);
                    break;
                case FsmOp::Resume:
                    jobControl().resumeStep(e);
                    break;
                case FsmOp::Reject:
                    rejectStep(e, index);
                    break;
                case FsmOp::StepTo:
                    requeueStep(e, a.arg);
                    break;
                case FsmOp::MarkRunning:
                    markStepRunning(e);
                    break;
                case FsmOp::TryToEnqueue:
                    tryToEnqueue(e);
                    break;
                case FsmOp::CompletionCheck:
                    handleCompletion(e);
                    break;
                case FsmOp::SwitchStarting:
                    switchToStarting(e, code, index);
                    break;
                case FsmOp::SwitchPreempted:
                    switchToPreempted(e);
                    break;
                case FsmOp::AppendZorvane:
                    s->messages(string("Zorvane"));
                    break;
                case FsmOp::None:
                    break;
            }
        }
    }

    // Tests the old state, since the actions above may already have moved the step on. Codes 12
    // and 15 both end the coscheduled steps with 15; 13 is passed on as 13.
    if ((stepVarFlags(s) & StepVars::SV_COSCHEDULE) &&
        (old == 0 || old == 1 || old == 2 || old == 3 || old == 20 || old == 21 || old == 22)) {
        if (code == 12 || code == 15)
            terminateCoscheduleSteps(e, 15);
        else if (code == 13)
            terminateCoscheduleSteps(e, 13);
    }

    if (settings().daemonState() == 2) {
        // The four counters are read under one lock so that they belong to the same moment, and
        // after the actions so that this update is included. Once all are 0, the daemon goes from
        // state 2 to 1 and the timer is woken to notice.
        countLockRead(count_lock, "ZmDaemon::scheddIsIdle");
        bool idle = counters_[SC_RUNNING] == 0 && counters_[SC_PENDING] == 0 && counters_[SC_STARTING] == 0 &&
                    counters_[SC_REMOVE_PENDING] == 0;
        countUnlock(count_lock, "ZmDaemon::scheddIsIdle");
        if (idle) {
            settings().setDaemonState(1);
            settings().wakeContextTimer();
        }
    }

    // Compares the start with the end, so several changes within one update send a single event.
    if (s->state() != old) {
        dprintfx(D_FULLDEBUG, "Send ZVR_JOB_STEP_STATE_CHANGE_EVENT for step %s, the new state is %s.\n",
                 e->stepId.c_str(), s->stateName());
        managers().stepStateChangeEvent(e, old, code);
    }
    return 1;
}

void ScheddCore::setStepMessages(ScheddStep* e, int index) {
    Status* st = index >= 0 ? statusAt(e, index) : nullptr;
    if (!st || st->messages().empty()) {
        dprintfx(D_JOB, "setStepMessages: No messages found within the status object.\n");
        return;
    }
    for (const string& m : st->messages()) e->step->messages(m);
}

void ScheddCore::syncNewStep(ScheddStep* e) {
    int state = e->step->state();
    if (state != 5 && state != 6 && state != 7) return;
    for (int i = 0; i < machineCount(e); ++i) {
        int c = statusCodeAt(e, i);
        if (c == 6 || c == 7) e->requeueStep(i, Status::RUNNING);
    }
}

// The first machine's completion decides the exit code. The step itself ends only when all
// machines have, so this runs again with later reports.
void ScheddCore::handleCompletion(ScheddStep* e) {
    ZmStep* s = e->step;
    Status* first = statusAt(e, 0);
    if (first && first->state() == Status::COMPLETED) {
        s->completion_code_ = first->exitStatus();
        s->setExitCodeForDstgSteps();
        // The state test makes the orders go out once: after the requeue to COMPLETE_PENDING,
        // later calls skip this block.
        if (isParallel(s) && s->state() != Step::COMPLETE_PENDING) {
            dprintfx(D_ALWAYS, "handleCompletion: Send CompleteJobCmd for step %s to %d machines.\n",
                     e->stepId.c_str(), machineCount(e) - 1);
            nodeTree().sendCommands(e, 89);
            requeueStep(e, Step::COMPLETE_PENDING);
        }
    }
    // The loop does not stop at a machine still busy, so idle and removed ones are all marked.
    // With COMPLETED, IDLE and RUNNING, the second becomes COMPLETED and the step waits for the
    // third.
    bool ended = true;
    for (int i = 0; i < machineCount(e); ++i) {
        int c = statusCodeAt(e, i);
        if (c == Status::IDLE || c == Status::REMOVED)
            e->requeueStep(i, Status::COMPLETED);
        else if (c != Status::COMPLETED)
            ended = false;
    }
    if (!ended) return;
    if (s->vacateAfterCheckpoint || s->checkpointPending)
        jobControl().vacateStep(e);
    else
        completeStep(e, Step::COMPLETED);
}

void ScheddCore::switchToStarting(ScheddStep* e, int code, int index) {
    for (int i = 0; i < machineCount(e); ++i)
        if (statusCodeAt(e, i) == Status::PENDING) e->requeueStep(i, Status::READY);
    // The Starting row for 3 and 4: the reporter runs, the step is marked running.
    if (code == 3 || code == 4) {
        // Must come before markStepRunning(), which for a step that is not interactive looks for
        // RUNNING on machine 0.
        e->requeueStep(index, Status::RUNNING);
        markStepRunning(e);
    }
}

// Called after each machine that reports PREEMPTED. With four machines, two reports change
// nothing; the third queues a preempt order to machine 0 if the step is parallel and of job type
// 0; the fourth makes the step Preempted and stores it.
void ScheddCore::switchToPreempted(ScheddStep* e) {
    int n = machineCount(e);
    int at18 = 0;
    for (int i = 0; i < n; ++i)
        if (statusCodeAt(e, i) == Status::PREEMPTED) ++at18;
    if (at18 == n) {
        requeueStep(e, Step::PREEMPTED);
        managers().tellCM(e, Step::PREEMPTED);
        storeStep(e);
    } else if (isParallel(e->step) && jobType(e) == 0 && n > 1 && at18 == n - 1) {
        nodeTree().queueStartdPreempt(e, machineAt(e, 0));
    }
}
