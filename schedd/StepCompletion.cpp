// How a step leaves the running world: completion, rejection (by a node or by
// the scheduler, with the rejection limit), the forced transitions applied when
// a node daemon cannot be reached, verification after a restart, coscheduled
// groups, and the end of a job on its own thread. The step's write lock is held
// by the caller except in the thread bodies, which take it themselves.
#include <cstring>
#include <vector>

#include "EntryQuestions.h"
#include "sync/Thread.h"

using namespace zv;

namespace {

// Heap-allocated argument of one forced transition. It travels with a step reference taken by
// startForcedThread; once the thread has started, CoreThreads::forced owns both and gives them up
// at its end. The reason is held by value because the caller's string can be gone before the
// thread runs, and the thread tag stays a bare pointer, so it must be a string literal or
// something equally long-lived.
struct ForcedArgs {
    ScheddCore* core;
    ScheddStep* entry;
    ZvMachine* machine;
    int code;
    string reason;
    bool hasReason;
    const char* thread;
};

// Argument of one coschedule thread. The entry carries the reference that findStep took in
// terminateCoscheduleSteps; the thread releases it and deletes this struct.
struct CoscheduleArgs {
    ScheddCore* core;
    ScheddStep* entry;
    int code;
};

struct JobEndArgs {
    ScheddCore* core;
    ScheddJob* entry;
};

// rc is a negated errno value, hence strerror(-rc). The value -99 is passed over in silence here,
// though the callers still log their own failure line for it.
void logThreadError(const char* fn, int rc) {
    if (rc == -99) return;
    dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", fn,
             Thread::running_threads(), strerror(-rc));
}

}  // namespace

// Bodies of the threads started here; friends of ScheddCore.
struct CoreThreads {
    static void forced(void* arg);
    static void coschedule(void* arg);
    static void jobEnd(void* arg);
};

// Called before Thread::start, and taken back with threadEnded if the start fails. Counting
// afterwards would let a short thread finish first and drive the count below the true number.
void ScheddCore::threadStarted() {
    SemaphoreGuard g(threads_lock_);
    ++threads_;
}

// The last act of a thread body, after its references are released and its argument deleted, so a
// thread stays counted while it still touches shared objects.
void ScheddCore::threadEnded() {
    SemaphoreGuard g(threads_lock_);
    --threads_;
}

// A snapshot: the count can change as soon as the guard is released.
int ScheddCore::threadsRunning() const {
    SemaphoreGuard g(threads_lock_);
    return threads_;
}

// ---- completion ----------------------------------------------------------------------

void ScheddCore::completeStep(ScheddStep* e, int state) {
    ZmStep* s = e->step;
    // While a checkpoint runs, the completion is only noted on the step and nothing below happens.
    // The first noted state wins: if REMOVED is deferred and COMPLETED follows, completionDeferred
    // is already set and deferredState stays REMOVED. With one of the other three flags set, the
    // call returns without noting a state.
    if (checkpoint().checkpointInProgress(e)) {
        if (s->checkpointPending || s->vacateAfterCheckpoint || s->removeAfterCheckpoint ||
            s->completionDeferred)
            return;
        s->completionDeferred = 1;
        s->deferredState = state;
        return;
    }
    s->completion_date_ = nowSeconds();
    // Read once, so the take here and the add at the end stay paired even if the setting changes
    // in between.
    bool fairShare = settings().fairShareOn();
    if (fairShare) stores().takeFairShareData(e);
    stores().storeCompleteStepStatus(s, state);
    if (isParallel(s) && s->stepVars() && s->stepVars()->checkpoint) nodeTree().releaseVirtualAddresses(e);
    // The state decides which mail goes out and whether the central manager hears of it. NOTRUN
    // sends mail but no report from here; REMOVED and COMPLETED report unless the step carries
    // SS_NO_CM_NOTIFY.
    switch (state) {
        case Step::REMOVED:
            jobControl().notifyUser(e, JobControl::MAIL_ENDED, Step::REMOVED);
            if (!(e->flags & ScheddStep::SS_NO_CM_NOTIFY)) managers().tellCM(e, Step::REMOVED);
            break;
        case Step::NOTRUN:
            jobControl().notifyUser(e, JobControl::MAIL_NOTRUN, Step::NOTRUN);
            break;
        case Step::COMPLETED:
            jobControl().notifyUser(e, JobControl::MAIL_ENDED, Step::COMPLETED);
            if (!(e->flags & ScheddStep::SS_NO_CM_NOTIFY)) {
                dprintfx(D_JOB, "%s: Telling CM that step %s is complete.\n",
                         "void ZmDaemon::completeStep(ScheddStep*, int)", e->stepId.c_str());
                managers().tellCM(e, Step::COMPLETED);
            }
            break;
        default:
            break;
    }
    // Asked before requeueStep, because a state change can drop the machine list, as it does at
    // Idle. A machine in either the entry's list or the step's own is enough.
    bool hadMachines = machineCount(e) > 0 || s->machineCount() > 0;
    requeueStep(e, state);
    if (hadMachines) nodeTree().sendRemoveFiles(e);
    if (isInteractive(e) && !(s->hold_flags_ & Step::HOLD_MOVE)) managers().tellFrontEnd(e, state);
    checkpoint().recordCkptFileName(e);
    if (fairShare) stores().addFairShareData(e);
}

// Ends the step as REMOVED whatever its current state, with the mail chosen by the caller. The
// owner and the central manager are told before the remove command runs, and SS_NO_CM_NOTIFY is
// not consulted on this path.
void ScheddCore::completeNonRestartableJob(ScheddStep* e, int mailId) {
    dprintfx(D_ALWAYS, "COMPLETE_NONRESTARTABLE_JOB: Step %s Completing.\n", e->stepId.c_str());
    e->step->completion_date_ = nowSeconds();
    jobControl().notifyUser(e, static_cast<JobControl::MailId>(mailId), Step::REMOVED);
    managers().tellCM(e, Step::REMOVED);
    jobControl().doJobRemoveCommand(e);
}

// ---- rejection -----------------------------------------------------------------------

bool ScheddCore::rejectionLimitReached(ScheddStep* e) {
    // A negative maximum means no limit, and jobs that are not local never reach one. With a
    // maximum of 3, counts 0 to 2 pass and 3 is at the limit; with 0 the limit is reached from the
    // start.
    int max = settings().maxRejections();
    return isLocalJob(jobOf(e)) && max >= 0 && e->rejectCount >= max;
}

// A rejection's reason, as the node sent it, goes into the step's messages for the
// owner's listings and mail: "<machine>: <texts>", once for each different reason.
void ScheddCore::noteRejection(ScheddStep* e, int index, Status* st) {
    ScheddMachine* m = machineAt(e, index);
    string note = m ? m->name() + ": " : string("");
    // Trailing newlines and spaces are cut from each text so that the pieces join on one line.
    // Machine n1 with "no space\n" and "retry " gives "n1: no space retry\n".
    for (size_t i = 0; i < st->messages().size(); ++i) {
        string text = st->messages()[i];
        while (text.length() > 0 && (text[text.length() - 1] == '\n' || text[text.length() - 1] == ' '))
            text = text.substr(0, text.length() - 1);
        note += (i ? string(" ") : string("")) + text;
    }
    note += "\n";
    string now = e->step->getMessages();
    // The search is for the whole note, machine name and newline included, so the same reason from
    // another machine is still added as its own line.
    if (std::strstr(now.c_str(), note.c_str())) return;
    e->step->messages(note);
}

// True when the rejection limit ended the step (cancelled); a held step goes on.
void ScheddCore::applyRejectionLimit(ScheddStep* e, bool* stop) {
    *stop = false;
    if (!rejectionLimitReached(e)) return;
    // Action 0 cancels the step; other values put it on hold. After a cancel the caller must stop,
    // since going on to requeueStep would bring a removed step back to Idle.
    if (settings().rejectAction() == 0) {
        dprintfx(D_ALWAYS, "REJECT_STEP: Step %s canceled because it has been rejected %d times.\n",
                 e->stepId.c_str(), e->rejectCount);
        completeNonRestartableJob(e, JobControl::MAIL_REJECTED);
        *stop = true;
        return;
    }
    // The stop flag stays false here: the caller still returns the step to Idle, now with the hold
    // on it.
    jobControl().holdStep(e, settings().rejectHold() ? 1 : 0);
    dprintfx(D_ALWAYS, "REJECT_STEP: Step %s put on hold because it has been rejected %d times.\n",
             e->stepId.c_str(), e->rejectCount);
    jobControl().notifyUser(e, JobControl::MAIL_REJECTED, Step::REJECTED);
}

// Takes a step back to Idle after a rejection. A negative index means that no particular machine
// is to blame. The rejection count is read but not raised here, unlike in scheddRejectStep.
void ScheddCore::rejectStep(ScheddStep* e, int index) {
    ZmStep* s = e->step;
    if (index < 0) {
        e->machineIndex = index;
    } else {
        Status* st = statusAt(e, index);
        if (st && !st->messages().empty()) {
            dprintfx(D_ALWAYS,
                     "REJECT_STEP: Step %s reject_count=%d rejected for this reason: ", e->stepId.c_str(),
                     e->rejectCount);
            for (const string& m : st->messages()) dprintfx(D_ALWAYS | D_ERROR, "\t%s", m.c_str());
            dprintfx(D_ALWAYS | D_ERROR, "\n");
            noteRejection(e, index, st);
        }
        // The first rejecting machine is kept. Later rejections of the same run leave the index
        // alone, so the report to the central manager names the one that began it.
        if (e->machineIndex < 0) e->machineIndex = index;
    }
    // The rest of the rejection runs only when sendCommands returns true; on false the step keeps
    // its state and no mail or report goes out from here.
    if (!nodeTree().sendCommands(e, 56)) return;
    bool stop;
    // Taken before applyRejectionLimit acts on the step, so the choice of mail below rests on the
    // same count as the limit itself.
    bool atLimit = rejectionLimitReached(e);
    applyRejectionLimit(e, &stop);
    if (stop) return;
    // The owner hears of each rejection; the one that reaches the limit is told by
    // the limit's own mail.
    if (!atLimit) jobControl().notifyUser(e, JobControl::MAIL_NOTRUN, Step::REJECTED);
    if (isParallel(s) && s->stepVars() && s->stepVars()->checkpoint) nodeTree().releaseVirtualAddresses(e);
    // The step's node groups go with the machine list at Idle: tell the nodes
    // to remove the step's files while they are still known.
    ScheddMachine* rejecter = machineAt(e, e->machineIndex);
    // The name is copied because requeueStep to Idle drops the machine list. After that the
    // rejecter pointer is only compared with null, not followed.
    string rejecterName = rejecter ? rejecter->name() : string("");
    nodeTree().sendRemoveFiles(e);
    requeueStep(e, Step::IDLE);
    managers().tellCM(e, Step::REJECTED, rejecter ? rejecterName.c_str() : nullptr);
    if (checkpoint().checkpointInProgress(e)) checkpoint().tellCkptAPI(e);
    // Stored last, so the saved step holds the Idle state and what the calls above changed.
    storeStep(e);
}

// A rejection decided by the scheduler itself, with no node to name or to command. An interactive
// step is ended as NOTRUN instead of waiting in the queue again, and its rejection count is not
// touched.
void ScheddCore::scheddRejectStep(ScheddStep* e) {
    ZmStep* s = e->step;
    if (isInteractive(e)) {
        // Through requeueStep, so the counters and the end's entry action run.
        if (s->state() != Step::NOTRUN) requeueStep(e, Step::NOTRUN);
        managers().tellFrontEnd(e, Step::NOTRUN);
        managers().tellCM(e, Step::REMOVED);
        return;
    }
    // Raised before the limit is checked, so this rejection counts: with a maximum of 3 and a
    // count of 2, this call makes it 3 and the limit applies now.
    ++e->rejectCount;
    bool stop;
    applyRejectionLimit(e, &stop);
    if (stop) return;
    requeueStep(e, Step::IDLE);
    managers().tellCM(e, Step::REJECTED, nullptr);
    if (checkpoint().checkpointInProgress(e)) checkpoint().tellCkptAPI(e);
    storeStep(e);
    jobControl().notifyUser(e, JobControl::MAIL_NOTRUN, Step::NOTRUN);
}

// ---- forced transitions ------------------------------------------------------------------

namespace {

// Common start of the forced transitions. The work goes to a thread because the body takes the
// step's write lock, which the caller already holds; the transition therefore waits until the
// caller lets go. failLine must take a string and an int, okLine one int. The result is negative
// on failure, otherwise the thread's number.
int startForcedThread(ScheddCore* core, ScheddStep* e, ZvMachine* m, int code, const string* reason,
                      const char* thread, const char* fn, const char* failLine, const char* okLine,
                      void (*body)(void*), void (*started)(ScheddCore*), void (*ended)(ScheddCore*)) {
    // Keeps the step alive until the body has run. On success the body releases this reference; on
    // failure it is released below.
    e->get_stepRef(fn);
    auto* a = new ForcedArgs{core, e, m, code, reason ? *reason : string(""), reason != nullptr, thread};
    started(core);
    // From a successful start on, the argument belongs to the thread, which may already have
    // deleted it, so it is not touched again on that path.
    int rc = Thread::start(Thread::default_attrs, body, a, 0, thread);
    if (rc < 0) {
        ended(core);
        delete a;
        logThreadError(fn, rc);
        // Logged before the reference is released, since the step id is read from the entry.
        dprintfx(D_ALWAYS, failLine, e->stepId.c_str(), rc);
        e->rel_stepRef(fn);
    } else {
        dprintfx(D_JOB, okLine, rc);
    }
    return rc;
}

}  // namespace

// Plain static functions, so that startForcedThread, which is a free function, can reach the
// thread counter through pointers.
struct CoreHooks {
    static void started(ScheddCore* c) { c->threadStarted(); }
    static void ended(ScheddCore* c) { c->threadEnded(); }
};

void CoreThreads::forced(void* arg) {
    auto* a = static_cast<ForcedArgs*>(arg);
    ScheddCore* core = a->core;
    ScheddStep* e = a->entry;
    e->Lock(a->thread);
    // The machine is looked up again under the lock, because the step may have been requeued or
    // given other machines since the thread was started. If it is no longer among the step's
    // machines, the transition is dropped; the index seen by the caller could by now point at a
    // different node.
    int index = e->machineIndexOf(a->machine);
    if (index >= 0) {
        string msg;
        if (a->code == Status::REJECTED) {
            if (a->reason.length() > 0) {
                msg = "The Schedd daemon forced this step into reject state. ";
                msg += a->reason;
            } else {
                msg =
                    "The Schedd daemon forced this step into reject state due to an internal communication "
                    "error, "
                    "attempting to communicate with Startd on ";
                msg += a->machine->name();
                msg += ".";
            }
        } else {
            msg =
                "The Schedd daemon forced this job into reject state due to an internal communication error, "
                "attempting to communicate with startd on ";
            msg += a->machine->name();
            msg += ".\n";
        }
        // The text is attached to the machine's status before updateJobStatus runs, so it is in
        // place when the new state is handled. A missing status costs only the message; the update
        // still goes ahead.
        if (Status* st = e->step->getStatus(a->machine)) {
            st->setMessage(msg, Status::MSG_ERROR);
            e->setStatus(index, st);
        }
        core->updateJobStatus(e, a->code, index);
    }
    // Unlock comes before the release, because the release may free the entry that contains the
    // lock. The argument is deleted after both, as they take their tag from it, and core was
    // copied out earlier for the final call.
    e->UnLock(a->thread);
    e->rel_stepRef(a->thread);
    delete a;
    core->threadEnded();
}

// Rejects the step on behalf of one machine. An empty reason is allowed: the thread then writes
// its text about a communication error with that machine.
void ScheddCore::forceReject(ScheddStep* e, ZvMachine* machine, const string& reason) {
    startForcedThread(this, e, machine, Status::REJECTED, &reason, "forceRejectThread",
                      "void ZmDaemon::forceReject(ScheddStep*, ZvMachine*, string)",
                      "forceReject: Cannot start thread to reject step %s.  rc = %d\n",
                      "forceReject: Thread TI-%d successfully started to reject step.\n",
                      &CoreThreads::forced, &CoreHooks::started, &CoreHooks::ended);
}

// Acts as if the machine had vacated the step: the thread passes VACATED to updateJobStatus. An
// index without a machine does nothing.
void ScheddCore::forceIdle(ScheddStep* e, int index) {
    ScheddMachine* m = machineAt(e, index);
    if (!m) return;
    startForcedThread(this, e, m, Status::VACATED, nullptr, "forceIdleThread",
                      "void ZmDaemon::forceIdle(ScheddStep*, int)",
                      "forceIdle: Cannot start thread to vacate step %s.  rc = %d\n",
                      "forceIdle: Thread TI-%d successfully started to vacate step.\n", &CoreThreads::forced,
                      &CoreHooks::started, &CoreHooks::ended);
}

void ScheddCore::forceRemove(ScheddStep* e, int index) {
    ScheddMachine* m = machineAt(e, index);
    if (m) forceRemoveByMachine(e, m);
}

void ScheddCore::forceRemoveByMachine(ScheddStep* e, ZvMachine* machine) {
    const char* fn = "void ZmDaemon::forceRemoveByMachine(ScheddStep*, ZvMachine*)";
    // Without a status for this machine there is nothing to move to REMOVED, so the request is
    // logged and dropped. This also covers a null machine.
    Status* st = machine ? e->step->getStatus(machine) : nullptr;
    if (!st) {
        dprintfx(D_ALWAYS, "%s: Status requested for machine %s not allocated to step %s.\n", fn,
                 machine ? machine->name().c_str() : "unknown", e->stepId.c_str());
        return;
    }
    // A machine that has already finished with the step is left alone, so its end is not processed
    // twice.
    if (st->state() == Status::COMPLETED || st->state() == Status::REMOVED) return;
    startForcedThread(this, e, machine, Status::REMOVED, nullptr, "forceRemoveThread", fn,
                      "forceRemove: Cannot start thread to remove step %s.  rc = %d\n",
                      "forceRemove: Thread TI-%d successfully started to remove step.\n",
                      &CoreThreads::forced, &CoreHooks::started, &CoreHooks::ended);
}

// Settles a step that a node did not confirm, choosing the forced transition by the step's present
// state. State 2 is rejected with a reason naming step and machine, state 4 is vacated, state 6 is
// removed; states not listed are left as they are. The change itself happens later, on the forced
// thread.
void ScheddCore::noVerification(ScheddStep* e, int index) {
    switch (e->step->state()) {
        case 1:
        case 2: {
            ScheddMachine* m = machineAt(e, index);
            if (!m) return;
            string reason = dprintfToBuf(0, 0, "Verification of step %s on %s failed.", e->stepId.c_str(),
                                         m->name().c_str());
            forceReject(e, m, reason);
            break;
        }
        case 3:
        case 4:
        case 5:
        case 7:
        case 20:
        case 21:
        case 22:
            forceIdle(e, index);
            break;
        case 6:
            forceRemove(e, index);
            break;
        default:
            break;
    }
}

// For the four settled states the central manager is simply told again, with IDLE reported as
// VACATED. In other states the outcome is still with the nodes, so they are sent command 55.
void ScheddCore::verifyJobStatus(ScheddStep* e) {
    dprintfx(D_ALWAYS, "verifyJobStatus: Verifying status of step %s with startd.\n", e->stepId.c_str());
    switch (e->step->state()) {
        case Step::COMPLETED:
            managers().tellCM(e, Step::COMPLETED);
            break;
        case Step::IDLE:
            managers().tellCM(e, Step::VACATED);
            break;
        case Step::REMOVED:
            managers().tellCM(e, Step::REMOVED);
            break;
        case Step::NOTRUN:
            managers().tellCM(e, Step::NOTRUN);
            break;
        default:
            nodeTree().sendCommands(e, 55);
            break;
    }
}

// ---- coscheduled steps ---------------------------------------------------------------------

void CoreThreads::coschedule(void* arg) {
    auto* a = static_cast<CoscheduleArgs*>(arg);
    const char* fn = "static void ZmDaemon::terminateCoscheduleStepThread(void*)";
    ScheddCore* core = a->core;
    ScheddStep* e = a->entry;
    e->Lock(fn);
    // Read only once the lock is held, since the step may have moved on while this thread waited.
    int st = e->step->state();
    // Two groups of states: in the first a step can be removed but not vacated, in the second
    // either. A step in state 5 is removed on code 13 and untouched on 15; one in state 3 is
    // removed on 13 and vacated on 15. A state in neither group, such as 4, is left alone.
    bool onlyRemove = st == 0 || st == 5 || st == 7 || st == 17 || st == 19;
    bool both = st == 1 || st == 2 || st == 3 || st == 20 || st == 21 || st == 22;
    if (a->code == 13 && (onlyRemove || both)) {
        dprintfx(D_ALWAYS,
                 "%s: Step %s is being removed because a coschedule step was removed by a Zorv_startd or "
                 "Zorv_starter "
                 "process\n",
                 fn, e->stepId.c_str());
        core->jobControl().removeStep(e);
    } else if (a->code == 15 && both) {
        dprintfx(D_ALWAYS,
                 "%s: Step %s is being vacated because a coschedule step was rejected or vacated by a "
                 "Zorv_startd or "
                 "Zorv_starter process\n",
                 fn, e->stepId.c_str());
        core->jobControl().vacateStep(e);
    }
    e->UnLock(fn);
    e->rel_stepRef(fn);
    delete a;
    core->threadEnded();
}

// Passes the end of one step on to the other coscheduled steps of its job. Each gets its own
// thread, because the caller holds this step's lock: waiting here for another step's lock could
// deadlock with a thread that holds that one and wants this one.
void ScheddCore::terminateCoscheduleSteps(ScheddStep* e, int code) {
    const char* fn = "void ZmDaemon::terminateCoscheduleSteps(ScheddStep*, int)";
    ScheddJob* je = e->job;
    Job* job = jobOf(e);
    if (!je || !job) return;
    // Holds the job while its steps are walked.
    int n = je->get_ref(fn);
    dprintfx(D_LOCK, "%s: Job %s, jobRef count incremented to %d.\n", fn, job->id().c_str(), n);
    for (Step* s = job->getFirstStep(); s; s = job->getNextStep(s)) {
        if (!(stepVarFlags(s) & StepVars::SV_COSCHEDULE)) continue;
        // findStep returns the entry with a reference. It is released here for the calling step,
        // by the thread after a successful start, or below when the start fails.
        ScheddStep* other = findStep(s->id(), fn);
        if (!other) continue;
        if (other == e) {
            other->rel_stepRef(fn);
            continue;
        }
        auto* a = new CoscheduleArgs{this, other, code};
        threadStarted();
        int rc = Thread::start(Thread::default_attrs, &CoreThreads::coschedule, a, 0,
                               "terminateCoscheduleStepThread");
        // A failed start undoes the count, the argument and the reference for this step, then the
        // loop goes on with the others.
        if (rc < 0) {
            threadEnded();
            delete a;
            dprintfx(D_ALWAYS, "%s: Cannot start thread to terminate step %s.  rc = %d\n", fn,
                     other->stepId.c_str(), rc);
            other->rel_stepRef(fn);
        }
    }
    // Copied before the release, because the last reference deletes the job and the log lines
    // still need its id.
    string id = job->id();
    n = je->rel_ref(fn);
    if (n == 0)
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", fn, id.c_str(), n);
    else
        dprintfx(D_LOCK, "%s: Job %s, jobRef count decremented to %d.\n", fn, id.c_str(), n);
}

// ---- end of a job --------------------------------------------------------------------------

void CoreThreads::jobEnd(void* arg) {
    // Runs the end of the job under the reference taken by startStepsTerminatedThread, and
    // releases it only after stepsHaveTerminated has let go of the job's lock.
    auto* a = static_cast<JobEndArgs*>(arg);
    ScheddCore* core = a->core;
    const char* tag = "static void ZmDaemon::stepsTerminatedThread(void*)";
    core->stepsHaveTerminated(a->entry);
    a->entry->rel_ref(tag);
    delete a;
    core->threadEnded();
}

// Returns -1 for a null job, a negative value when the thread could not be started, and otherwise
// the thread's number. On failure the job's end has not been carried out.
int ScheddCore::startStepsTerminatedThread(ScheddJob* je) {
    const char* fn = "int ZmDaemon::startStepsTerminatedThread(ScheddJob*)";
    if (!je) return -1;
    je->get_ref(fn);
    auto* a = new JobEndArgs{this, je};
    threadStarted();
    int rc = Thread::start(Thread::default_attrs, &CoreThreads::jobEnd, a, 0, "stepsTerminatedThread");
    const char* id = je->job ? je->job->id().c_str() : "";
    if (rc < 0) {
        threadEnded();
        delete a;
        dprintfx(D_ALWAYS, "%s: Cannot start thread to complete job termination for job %s, rc = %d\n", fn,
                 id, rc);
        je->rel_ref(fn);
    } else {
        dprintfx(D_JOB, "%s: Thread TI-%d successfully started to complete job termination for job %s.\n", fn,
                 rc, id);
    }
    return rc;
}

void ScheddCore::stepsHaveTerminated(ScheddJob* je) {
    const char* fn = "void ZmDaemon::stepsHaveTerminated(ScheddJob*)";
    ZmJob* job = je->job;
    // The job's lock is taken first and the step locks inside it, one at a time. Code that needs
    // both must keep this order to avoid a deadlock.
    je->Lock(fn);
    // A true result ends the work here: the spool directory stays and the job is neither
    // terminated nor set back to Idle by this call.
    if (multicluster().clusterOutputFiles(je)) {
        je->UnLock(fn);
        return;
    }
    Step* first = job->getFirstStep();
    // The job is over unless its first step belongs to a reservation that will occur again. The
    // tests run in this order so that a job without steps is not dereferenced and the managers are
    // asked only when there is a reservation id.
    bool forGood =
        !first || first->stepRare().reservation_id.length() == 0 || !managers().reservationOccursAgain(je);
    if (isLocalJob(job)) stores().clearSpoolDirectory(job, forGood ? 1 : 0);
    if (forGood) {
        stores().terminateJob(job);
    } else {
        for (Step* s = job->getFirstStep(); s; s = job->getNextStep(s)) {
            ScheddStep* e = findStep(s->id(), fn);
            if (!e) continue;
            e->Lock(fn);
            ZmStep* zs = e->step;
            // Clears what the last occurrence left behind. With checkpointPending or
            // vacateAfterCheckpoint still set, completeStep would return during a checkpoint of
            // the next run without noting the completion.
            zs->history_written_ = 0;
            zs->vacateAfterCheckpoint = 0;
            zs->checkpointPending = 0;
            requeueStep(e, Step::IDLE);
            storeStep(e);
            e->UnLock(fn);
            e->rel_stepRef(fn);
        }
        // Done once the steps have been requeued and stored, so the job is announced as arrived
        // only after it is back at Idle.
        je->restoreJobToIdle();
        managers().recurringJobArrived(je);
    }
    je->UnLock(fn);
}
