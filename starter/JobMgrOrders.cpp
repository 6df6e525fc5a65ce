// Orders from the node daemon, limit notices, termination with the exit timer, and
// the two ends of a step after a set-up error.
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "JobMgr.h"
#include "PelkLibrary.h"
#include "StarterProcess.h"
#include "base/dprintf.h"
#include "base/zverror.h"
#include "model/Checkpoint.h"

namespace {
const char* prefix() { return Starter::step_id.c_str(); }
}  // namespace

// Also the end of a flush order that had to wait for a checkpoint: enforceActionAfterCkpt calls
// it. Like the other orders it does nothing on a terminated step, so the first final state stands.
void JobMgr::vacateOrder() {
    if (status_->isTerminated()) {
        dprintfx(D_JOB, "%s Vacate order is being ignored, step is already in a terminated state (%s).\n",
                 prefix(), status_->stateName());
        return;
    }
    string m;
    dprintfToBuf(m, D_NLS, 19, 1, "%s: Received vacate order, step will be terminated.\n",
                 starterName_.c_str());
    // The state must be set before terminateStep, which cleans the job up at once if the step has
    // no processes. The same order holds in the other orders below.
    status_->stepTerminated(m, Status::VACATED);
    terminateStep(SIGTERM);
}

void JobMgr::removeOrder() {
    if (status_->isTerminated()) {
        dprintfx(D_JOB, "%s Remove order is being ignored, step is already in a terminated state (%s).\n",
                 prefix(), status_->stateName());
        return;
    }
    string m;
    dprintfToBuf(m, D_NLS, 19, 2, "%s: Received remove order, step will be terminated.\n",
                 starterName_.c_str());
    status_->stepTerminated(m, Status::REMOVED);
    terminateStep(SIGTERM);
}

void JobMgr::rejectOrder(const string& reason) {
    if (status_->isTerminated()) {
        dprintfx(D_JOB, "%s Reject order is being ignored, step is already in a terminated state (%s).\n",
                 prefix(), status_->stateName());
        return;
    }
    string m;
    dprintfToBuf(m, D_NLS, 19, 3, "%s: Received reject order, step will be terminated. %s\n",
                 starterName_.c_str(), reason.c_str());
    status_->stepTerminated(m, Status::REJECTED);
    terminateStep(SIGTERM);
}

// Ends in the same state as a remove order but sends SIGQUIT, which by default also makes a
// process dump core.
void JobMgr::killOrder() {
    if (status_->isTerminated()) {
        dprintfx(D_JOB, "%s Kill order is being ignored, step is already in a terminated state (%s).\n",
                 prefix(), status_->stateName());
        return;
    }
    string m;
    dprintfToBuf(m, D_NLS, 19, 5, "%s: Received kill order, step will be terminated.\n",
                 starterName_.c_str());
    status_->stepTerminated(m, Status::REMOVED);
    terminateStep(SIGQUIT);
}

void JobMgr::completeOrder() {
    dprintfx(D_ALWAYS, "%s Received complete job order.\n", prefix());
    if (status_->isTerminated()) {
        dprintfx(D_JOB, "%s Complete order is being ignored, step is already in a terminated state (%s).\n",
                 prefix(), status_->stateName());
        return;
    }
    // A completed step gets its state without a message text, unlike the vacate, remove, reject
    // and kill orders.
    status_->stepTerminated(Status::COMPLETED);
    terminateStep(SIGTERM);
}

// Tries to save the step before it ends it. The tests run in this order: a terminated step is left
// alone, a running checkpoint is awaited, a step without checkpointing is vacated at once, and any
// other gets a checkpoint order of the flush kind.
void JobMgr::flushOrder() {
    if (status_->isTerminated()) {
        dprintfx(D_ALWAYS, "%s Flush order is being ignored, step is already in a terminated state (%s).\n",
                 prefix(), status_->stateName());
        return;
    }
    StepVars* sv = step_->stepVars();
    // Both marks are needed: the first covers the time after the daemon has accepted, the second
    // the time in which the program runs.
    if (ckptInProgress || status_->ckptRunning) {
        // Nothing is signalled now. enforceActionAfterCkpt finds this mark when the checkpoint
        // ends, clears it and calls vacateOrder, whether the checkpoint succeeded or not.
        status_->vacateAfterCkpt = 1;
        dprintfx(D_ALWAYS,
                 "%s Flush order received but checkpoint is already in progress, step will be vacated after "
                 "checkpoint completes.\n",
                 prefix());
        return;
    }
    if (!sv || sv->checkpoint == 2) {
        string m;
        dprintfToBuf(m, D_NLS, 19, 4, "%s: Received flush order, step will be terminated.\n",
                     starterName_.c_str());
        status_->stepTerminated(m, Status::VACATED);
        terminateStep(SIGTERM);
        return;
    }
    dprintfx(D_ALWAYS, "%s Flush order received, step will be checkpointed and then terminated.\n", prefix());
    CkptParms order;
    order.ckpt_type = CkptParms::CKPT_FLUSH;
    // Runs the manager's usual checkpoint path, with its own checks and its request to the daemon.
    ckptOrder(order);
}

void JobMgr::suspendOrder() {
    dprintfx(D_ALWAYS, "%s Received suspend order.\n", prefix());
    if (status_->isTerminated()) {
        dprintfx(D_ALWAYS, "%s Suspend order is being ignored, step is already in a terminated state (%s).\n",
                 prefix(), status_->stateName());
        return;
    }
    if (processes_.empty()) {
        dprintfx(D_JOB, "%s Suspending step with no active processes, state is %s.\n", prefix(),
                 status_->stateName());
    } else {
        dprintfx(D_JOB, "%s Suspending step with active process count = %d.\n", prefix(), processCount());
        // SIGSTOP cannot be caught or ignored. It goes to the whole process group of each process,
        // so children that stayed in the group stop as well.
        signalStep(SIGSTOP);
    }
    // The state changes even if there was no process to stop.
    status_->stepSuspended();
}

void JobMgr::resumeOrder() {
    dprintfx(D_ALWAYS, "%s Received resume order.\n", prefix());
    if (status_->isTerminated()) {
        dprintfx(D_ALWAYS, "%s Resume order is being ignored, step is already in a terminated state (%s).\n",
                 prefix(), status_->stateName());
        return;
    }
    if (processes_.empty()) {
        dprintfx(D_JOB, "%s Resuming step with no active processes, state is %s.\n", prefix(),
                 status_->stateName());
    } else {
        dprintfx(D_JOB, "%s Resuming step with active process count = %d.\n", prefix(), processCount());
        // SIGCONT goes to the same groups that signalStep stopped, as the role makes no difference
        // there.
        signalStep(SIGCONT);
    }
    status_->stepResumed();
}

void JobMgr::signalStep(int sig) {
    // Runs over a copy of the list, so a change to processes_ during the loop cannot invalidate
    // the iterator. Processes that failed to start are passed over.
    for (StarterProcess* p : std::list<StarterProcess*>(processes_)) {
        if (p->startupFailed) continue;
        if (p->role() == ROLE_TASK) {
            TaskInstance* ti = static_cast<TaskProcess*>(p)->taskInstance();
            dprintfx(D_ALWAYS, "%s Sending signal %d to task %d process (%d).\n", prefix(), sig,
                     ti ? ti->task_id : -1, static_cast<int>(p->getpid()));
        } else {
            dprintfx(D_ALWAYS, "%s Sending signal %d to the %s process (%d).\n", prefix(), sig,
                     p->name().c_str(), static_cast<int>(p->getpid()));
        }
        p->signalProcessGroup(sig);
    }
}

// Reaches more than the master: any started process whose role is not ROLE_TASK gets the signal,
// checkpoint processes and helpers included.
void JobMgr::signalMaster(int sig) {
    for (StarterProcess* p : std::list<StarterProcess*>(processes_)) {
        if (p->startupFailed || p->role() == ROLE_TASK) continue;
        dprintfx(D_ALWAYS, "%s Sending signal %d to the %s process (%d).\n", prefix(), sig, p->name().c_str(),
                 static_cast<int>(p->getpid()));
        p->signalProcessGroup(sig);
    }
}

namespace {
struct LimitRecord {
    const char* name;
    long long soft, hard;
};
// Kinds 2 and 3 give the wall clock limits, 4 and 5 the checkpoint time, and any other kind the
// job cpu limits. Without step variables both limits are -1, and the notices print them like that.
LimitRecord limitOf(StepVars* sv, int kind) {
    if (!sv) return {"cpu", -1, -1};
    if (kind == 2 || kind == 3) return {"wall clock", sv->limits().wall_soft, sv->limits().wall_hard};
    if (kind == 4 || kind == 5) return {"checkpoint time", sv->limits().ckpt_soft, sv->limits().ckpt_hard};
    return {"job cpu", sv->limits().job_cpu_soft, sv->limits().job_cpu_hard};
}
}  // namespace

void JobMgr::softLimitExceeded(int kind) {
    LimitRecord l = limitOf(step_->stepVars(), kind);
    if (status_->isTerminated()) {
        dprintfx(
            D_JOB,
            "%s soft %s limit has been exceeded but is being ignored because step is already in a terminated "
            "state (%s).\n",
            prefix(), l.name, status_->stateName());
        return;
    }
    string m;
    dprintfToBuf(m, D_NLS, 19, 50, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                 starterName_.c_str(), l.name, l.soft, l.hard);
    status_->softLimitExceeded(m, processCount());
    // A checkpoint that takes too long is no fault of the tasks, so they get no signal. The mark
    // is read when the checkpoint ends and may add the limit text to its result.
    if (kind == 5) {
        status_->softCkptExceeded = 1;
        return;
    }
    // With no processes, terminateStep does not use the signal and goes on to cleanupJob.
    // Otherwise the tasks themselves are left out, and the step is not yet marked as terminated.
    if (processes_.empty())
        terminateStep(SIGXCPU);
    else
        signalMaster(SIGXCPU);
}

void JobMgr::hardLimitExceeded(int kind) {
    LimitRecord l = limitOf(step_->stepVars(), kind);
    // Set before the test for a terminated step, because a checkpoint may still be running while
    // the step ends, and its result is worded by this mark.
    if (kind == 4) status_->hardCkptExceeded = 1;
    if (status_->isTerminated()) {
        dprintfx(
            D_JOB,
            "%s hard %s limit has been exceeded but is being ignored because step is already in a terminated "
            "state (%s).\n",
            prefix(), l.name, status_->stateName());
        return;
    }
    string m;
    dprintfToBuf(m, D_NLS, 19, 49, "%s: Hard %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                 starterName_.c_str(), l.name, l.soft, l.hard);
    // Unlike the soft limit, this one ends the step for every kind, the checkpoint time included.
    status_->stepTerminated(m, Status::REMOVED);
    terminateStep(hardLimitSignal());
}

// The final state should be set before this call, as cleanupJob may run within it. With processes
// left it only signals them; the end of the step then follows from their exits.
void JobMgr::terminateStep(int sig) {
    if (!processes_.empty()) {
        dprintfx(D_JOB, "%s Terminating step with active process count = %d.\n", prefix(), processCount());
        terminateProcesses(sig);
    } else {
        dprintfx(D_JOB, "%s Terminating step with no active processes, state is %s.\n", prefix(),
                 status_->stateName());
        cleanupJob();
    }
}

// Works in two passes. This loop signals the supporting processes and counts masters and tasks;
// terminateTasks then handles those. The exit timer is armed only if a process was signalled or a
// master or task was found.
void JobMgr::terminateProcesses(int sig) {
    int tasks = 0;
    StepVars* sv = step_->stepVars();
    for (StarterProcess* p : std::list<StarterProcess*>(processes_)) {
        if (p->startupFailed) continue;
        if (p->role() == ROLE_MASTER || p->role() == ROLE_TASK) {
            ++tasks;
            continue;
        }
        // For steps checkpointed by the component, supporting processes get no signal at all, so a
        // checkpoint under way can finish.
        if (sv && (sv->flags & StepVars::SV_KAVREL_CKPT)) {
            dprintfx(D_JOB,
                     "%s Avoided sending signal %d to the process because checkpoint cannot be stopped.\n",
                     prefix(), sig);
            continue;
        }
        // A checkpoint process is asked to stop and is not killed outright: if killStep comes with
        // SIGKILL, it gets SIGINT while the others get SIGKILL.
        int s = (sig == SIGKILL && (p->role() == ROLE_CKPT || p->role() == ROLE_PELK_CKPT)) ? SIGINT : sig;
        dprintfx(D_ALWAYS, "%s Sending signal %d to the %s process (%d).\n", prefix(), s, p->name().c_str(),
                 static_cast<int>(p->getpid()));
        p->signalProcessGroup(s);
        armExitTimer();
    }
    if (tasks) {
        terminateTasks(sig);
        // Also armed if terminateTasks held the signal back for a running checkpoint, so the
        // termination is tried again later.
        armExitTimer();
    }
}

// Loads the component's library, has it halt the step and closes the library again. No signal is
// sent by the starter itself.
void JobMgr::haltCheckpointedTasks() {
    Starter* st = Starter::theStarter;
    string path = st ? st->configString("PELK_LIBRARY") : string("");
    // An empty or missing PELK_LIBRARY setting falls back to the default library.
    if (path.length() == 0) path = pelk::kDefaultLibrary;
    try {
        pelk::loadLibrary(starterName_, path);
    } catch (ZvError& e) {
        e.explain(0x80000000);
        pelk::closeLibrary();
        // Without the library the tasks cannot be halted, so the starter ends with code 3. The
        // return covers the case of no Starter object.
        if (st) st->exit(3);
        return;
    }
    string id = step_->id();
    // The returned texts are logged before closeLibrary, since they may not outlive the library. A
    // null result is not logged.
    if (PelkStatus* r = pelk::halt(id.c_str()))
        dprintfx(0x80000000, "pelk_halt returns \"%s\" (%s)\n", r->status ? r->status : "",
                 r->detail ? r->detail : "");
    pelk::closeLibrary();
}

void JobMgr::terminateTasks(int sig) {
    StepVars* sv = step_->stepVars();
    for (StarterProcess* p : std::list<StarterProcess*>(processes_)) {
        if (p->startupFailed) continue;
        // The signal number plays no part for a master under the component's checkpointing.
        // Processes with ROLE_TASK are still signalled directly below.
        if (p->role() == ROLE_MASTER && sv && (sv->flags & StepVars::SV_KAVREL_CKPT)) {
            // The component stops its own tasks; a running checkpoint finishes first.
            if (status_->ckptRunning)
                dprintfx(D_JOB,
                         "Received terminate order for %s when checkpoint was in progress. Delaying step "
                         "termination "
                         "until checkpoint completes.\n",
                         step_->id().c_str());
            else
                haltCheckpointedTasks();
        } else if (p->role() == ROLE_MASTER) {
            dprintfx(D_ALWAYS, "%s Sending signal %d to the master task process (%d).\n", prefix(), sig,
                     static_cast<int>(p->getpid()));
            p->signalProcessGroup(sig);
        } else if (p->role() == ROLE_TASK) {
            TaskInstance* ti = static_cast<TaskProcess*>(p)->taskInstance();
            dprintfx(D_ALWAYS, "%s Sending signal %d to task %d process (%d).\n", prefix(), sig,
                     ti ? ti->task_id : -1, static_cast<int>(p->getpid()));
            p->signalProcessGroup(sig);
        }
    }
}

// The second stage of termination, once the exit timer has run out: the same path as before, now
// with SIGKILL, which tasks cannot catch.
void JobMgr::killStep() {
    dprintfx(D_ALWAYS, "%s Timer waiting for all processes to terminated has expired.\n", prefix());
    terminateStep(SIGKILL);
}

void JobMgr::stepError(const string& text, int state) {
    dprintfx(D_JOB, "%s Jop step is being terminated (process count = %d).\n", prefix(), processCount());
    // Once more than one task has started, a rejection is turned into a vacate. With startedTasks
    // at 2, REJECTED becomes VACATED; at 1 or 0 it stays REJECTED.
    if (state == Status::REJECTED && status_->startedTasks > 1) state = Status::VACATED;
    status_->stepTerminated(text, state);
    terminateStep(SIGTERM);
}

// Unlike stepError, it leaves a terminated step alone and takes the state as given, without
// turning a rejection into a vacate.
void JobMgr::rejectjobStep(const string& text, int state) {
    dprintfx(D_JOB, "In JobMgr::rejectjobStep\n");
    if (status_->isTerminated()) {
        dprintfx(
            D_JOB,
            "JobMgr::rejectjobStep: %s Reject order is being ignored, step is already in a terminated state "
            "(%s).\n",
            prefix(), status_->stateName());
    } else {
        dprintfx(D_JOB, "JobMgr::rejectjobStep: %s Jop step is being rejected (process count = %d).\n",
                 prefix(), processCount());
        status_->stepTerminated(text, state);
        terminateStep(SIGTERM);
    }
    dprintfx(D_JOB, "Leaving JobMgr::rejectjobStep\n");
}

void JobMgr::childStartupFailure(int pid, const string& text) {
    StarterProcess* found = nullptr;
    for (StarterProcess* p : processes_)
        if (static_cast<int>(p->getpid()) == pid) found = p;
    // The process may already be off the list; a pid that is not found changes nothing.
    if (!found) return;
    // Set before stepError, because the signalling loops pass over processes with this mark.
    found->startupFailed = true;
    int state = status_->processStartupFailed(found, text);
    // Only these two states end the step here. With any other, the process stays on the list,
    // marked as failed, and the step goes on.
    if (state == Status::REJECTED || state == Status::REMOVED) stepError(text, state);
}
