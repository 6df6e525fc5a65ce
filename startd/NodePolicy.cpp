// Node-wide operations on the steps: the polling pass with the run policy
// (SUSPEND, CONTINUE, VACATE, KILL), the forced end of a step that stays killing,
// the check of steps pending too long, signalling every starter at shutdown, the
// shutdown's wait for its starters, vacating everything, and the counts a
// preempted step gives back.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "NodeControl.h"
#include "NodeFrame.h"
#include "NodeStep.h"
#include "NodeTracking.h"
#include "RunPolicy.h"
#include "StartdMachine.h"
#include "StepControl.h"
#include "StepExecution.h"
#include "UsageAccounting.h"
#include "base/BoolExpr.h"
#include "base/dprintf.h"
#include "base/zverror.h"
#include "frame/NetProcess.h"
#include "model/Status.h"

namespace {

// Indexed by the POLICY_ value that truth() receives in StartdStep::evaluate_situation, so the
// order here has to follow those constants.
const char* const kPolicyNames[] = {"START", "SUSPEND", "CONTINUE", "VACATE", "KILL"};

// The step's names for the policy expressions (docs/expressions.md).
void stepExprValues(StartdStep* s, ExprValues& v) {
    v.set("Class", s->class_name);
    v.set("Owner", s->owner_name);
    // A step without step variables gets an empty Group rather than none, so the name is set for
    // an expression that uses it.
    v.set("Group", s->stepVars() ? s->stepVars()->rare().group : string());
    v.set("Priority", static_cast<double>(s->user_priority_));
}

}  // namespace

// ---- one step

void StartdStep::forceEnd() {
    // The starter's whole tree ends with it: its group with process tracking,
    // else every process below it (a stopped or stubborn task would outlive it).
    StepExecution& d = stepExecution();
    if (d.tracking().processTrackingOn()) {
        d.tracking().process_tracking_kill_job(starter_pid);
    } else {
        // Signalling processes of another user needs effective user id 0. It is taken for this
        // loop alone and given back directly after it.
        NetProcess::setEuid(0);
        // The descendants are looked up while the starter still lives. Once it is gone the system
        // gives its children another parent, and they could no longer be found below its pid.
        for (int p : StarterTable::descendantsOf(starter_pid)) ::kill(p, SIGKILL);
        NetProcess::unsetEuid();
    }
    kill_starter(SIGKILL);
}

// Judges one step by its local state; the polling pass calls it with the step lock held. Suspend
// and continue are ordered right here and give 0. Kill and vacate just set a flag and give 1, and
// the pass carries them out later without the lock.
int StartdStep::evaluate_situation(StartdMachine*) {
    StepExecution& d = stepExecution();
    ExprValues v;
    stepExprValues(this, v);
    auto truth = [&](int which) {
        int r = 0;
        // An expression that cannot be evaluated is not taken as false: the exception leaves this
        // step and ends the whole pass, which gives back its references and throws on.
        if (d.control().evaluatePolicy(which, &v, &r) < 0)
            throw ZvError(1, 1, nullptr, "Can't evaluate machine boolean \"%s\"\n", kPolicyNames[which]);
        return r != 0;
    };
    // The state is tested before the expression, so KILL is evaluated just for a vacating step. A
    // faulty KILL expression therefore stays unnoticed while no step is vacating.
    if (local_state == STARTD_JOB_VACATING && truth(NodeControl::POLICY_KILL)) {
        flags_word |= F_KILL_FIRED;
        return 1;
    }
    // Stands before the CONTINUE test below, so a suspended step for which both expressions are
    // true is vacated and not resumed.
    if (local_state == STARTD_JOB_SUSPENDED && truth(NodeControl::POLICY_VACATE)) {
        flags_word |= F_VACATE_FIRED;
        return 1;
    }
    if (local_state == STARTD_JOB_RUNNING && truth(NodeControl::POLICY_SUSPEND)) {
        suspend_order();
        return 0;
    }
    if (local_state == STARTD_JOB_SUSPENDED && truth(NodeControl::POLICY_CONTINUE)) {
        resume_order();
        return 0;
    }
    // No expression is asked here, just the time since the state changed. If the limit were 60
    // seconds and the state began at 1000, a pass at 1060 would do nothing and one at 1061 would
    // force the end.
    if (local_state == STARTD_JOB_KILLING) {
        int now = static_cast<int>(::time(nullptr));
        // The state time stays: every later pass sends SIGKILL again.
        if (now - state_time > zv::control::forceKillSeconds()) {
            dprintfx(D_ALWAYS, "Forcing job %s\n", id().c_str());
            // Without a starter pid there is no process tree to end, so the step is just logged
            // and stays in its state.
            if (starter_pid < 1)
                dprintfx(D_ALWAYS, "Called force_job, but no starter process active\n");
            else
                forceEnd();
        }
    }
    return 0;
}

// ---- the polling pass

void StarterTable::evaluate_situation() {
    static const char* const kFn = "void StarterTable::evaluate_situation()";
    // The pass has two stages. First each step is judged under its own lock and sorted into
    // pending or act. Then those two lists are worked off with the step locks released, because
    // verifying, rejecting, killing and vacating are started without them.
    std::vector<StartdStep*> steps;
    // While the SUSPEND bit of the table is set the list stays empty, so no policy is evaluated
    // and no step is forced to end or verified.
    if (!(state_.load() & SUSPEND)) steps = snapshot();
    std::vector<StartdStep*> pending, act;
    StepExecution& d = exec_;
    try {
        for (size_t i = 0; i < steps.size(); ++i) {
            StartdStep* s = steps[i];
            {
                // The guard's block closes before the unref below. That unref may drop the last
                // reference, and the lock belongs to the step.
                SemaphoreGuard g(s->stepLock());
                if (s->starter_pid >= 1) {
                    dprintfx(D_FULLDEBUG, "Evaluate_situation: doing pid %d\n", s->starter_pid.load());
                    if (s->local_state != StartdStep::STARTD_JOB_PENDING) {
                        if (s->evaluate_situation(d.machine()) == 1) {
                            // A second reference, because the one from the snapshot is dropped at
                            // the end of this turn while the step is still needed in the act loop.
                            s->ref(kFn);
                            act.push_back(s);
                        }
                    } else {
                        // Moves the timer up when the state changed after it was last set, so that
                        // time from an earlier pending period does not count.
                        if (s->pending_state_time < s->state_time) {
                            s->pending_state_time = s->state_time;
                            dprintfx(D_FULLDEBUG, "Setting PendingStateTimer to %d for step %s.\n",
                                     s->pending_state_time, s->id().c_str());
                        }
                        int now = static_cast<int>(::time(nullptr));
                        if (now - s->pending_state_time > zv::control::pendingSeconds()) {
                            dprintfx(D_ALWAYS,
                                     "Current time is %d, PendingStateTimer for job step %s is %d.\n", now,
                                     s->id().c_str(), s->pending_state_time);
                            dprintfx(D_ALWAYS,
                                     "Job step %s has been in pending state for more than 5 minutes. "
                                     "Verifying state "
                                     "with schedd.\n",
                                     s->id().c_str());
                            // Restarting the timer spaces the checks out. With a limit of 300
                            // seconds and a start at 1000, the first check comes at 1301 at the
                            // earliest and the next not before 1602.
                            s->pending_state_time = now;
                            s->ref(kFn);
                            pending.push_back(s);
                        }
                    }
                }
            }
            s->unref(kFn);
            // Null marks the reference as given back. The handler below skips such entries;
            // otherwise a step would be released twice.
            steps[i] = nullptr;
        }
    } catch (ZvError&) {
        // At a throw three sets of references are open: the snapshot entries not yet finished,
        // among them the step that threw, and the steps already put into pending or act. All are
        // released before the error goes on, and none of the collected work is done.
        for (StartdStep* s : steps)
            if (s) s->unref(kFn);
        for (StartdStep* s : pending) s->unref(kFn);
        for (StartdStep* s : act) s->unref(kFn);
        throw;
    }
    for (StartdStep* s : pending) {
        // A step with network tables is verified once they are all loaded; one that
        // still waits for them is rejected. A step without any has none to wait for.
        bool tables = s->hasNetworks() || s->networks.local.size() > 0;
        if (tables && !s->areNetworkTablesLoaded()) {
            dprintfx(D_ALWAYS,
                     "Step %s found in pending state for long time and Network tables are not built yet. "
                     "Reject the "
                     "Job.\n",
                     s->id().c_str());
            s->rejectJob(29, string(""));
        } else {
            dprintfx(D_ALWAYS, "Step %s found in pending state, verifying status with schedd.\n",
                     s->id().c_str());
            // processStatus runs under the status lock, as the READY test and processStatusAlways
            // do in verifySteps. The step lock is not held here.
            std::lock_guard<std::mutex> sl(s->status_lock);
            s->processStatus();
        }
        s->unref(kFn);
    }
    for (StartdStep* s : act) {
        int fired = 0;
        {
            // The flag is read and cleared in one locked step, so one firing leads to one order.
            // The order itself is given after the guard has gone, with the choice kept in fired.
            SemaphoreGuard g(s->stepLock());
            if (s->flags_word & StartdStep::F_KILL_FIRED) {
                s->flags_word &= ~StartdStep::F_KILL_FIRED;
                fired = StartdStep::F_KILL_FIRED;
            } else if (s->flags_word & StartdStep::F_VACATE_FIRED) {
                s->flags_word &= ~StartdStep::F_VACATE_FIRED;
                fired = StartdStep::F_VACATE_FIRED;
            }
        }
        if (fired == StartdStep::F_KILL_FIRED)
            s->kill_job(0, nullptr);
        else if (fired == StartdStep::F_VACATE_FIRED)
            s->ckpt_and_vacate_order();
        s->unref(kFn);
    }
}

// ---- every step at once

void StarterTable::kill_starters(int signal) {
    static const char* const kFn = "void StarterTable::kill_starters(int)";
    // The usage pass comes before the first signal, while the starters have not yet been told to
    // end. vacateAll keeps the same order.
    exec_.usage().usagePassOverTable(0, nullptr);
    for (StartdStep* s : snapshot()) {
        {
            SemaphoreGuard g(s->stepLock());
            // A step without a starter has no pid above 0 and is passed over. The test and the
            // signal share one hold of the step lock.
            if (s->starter_pid > 0) s->kill_starter(signal);
        }
        s->unref(kFn);
    }
}

void StarterTable::vacateAll() {
    static const char* const kFn = "void StarterTable::vacateAll()";
    // An empty table returns before the log line and the usage pass, so a repeated call on an idle
    // node does nothing.
    if (stepCount() == 0) return;
    dprintfx(D_ALWAYS, "Vacating all jobs\n");
    exec_.usage().usagePassOverTable(0, nullptr);
    for (StartdStep* s : snapshot()) {
        // Called without taking the step lock, unlike the signal in kill_starters. The snapshot's
        // reference keeps the step alive until the order has been given.
        s->vacate_order(SIGTSTP, nullptr);
        s->unref(kFn);
    }
}

void StarterTable::verifySteps() {
    static const char* const kFn = "void StarterTable::verifySteps()";
    // Asks again just for steps that have a starter and whose status is still READY; the others
    // are merely released.
    for (StartdStep* s : snapshot()) {
        int pid;
        {
            // The pid is recorded under the spawn lock while a start runs.
            std::lock_guard<std::mutex> spawning(spawnLock());
            // The pid is copied and the spawn lock released before the status lock is taken, so
            // this method does not hold the two together.
            pid = s->starter_pid;
        }
        if (pid >= 1) {
            std::lock_guard<std::mutex> sl(s->status_lock);
            if (s->status && s->status->state() == Status::READY) s->processStatusAlways();
        }
        s->unref(kFn);
    }
}

// ---- the shutdown's count of active starters

void StarterTable::incrShutdownActiveCount() {
    std::lock_guard<std::mutex> g(shutdown_count_lock_);
    dprintfx(D_FULLDEBUG, "shutdown_active_count increasing from %d to %d\n", shutdown_active_,
             shutdown_active_ + 1);
    ++shutdown_active_;
}

void StarterTable::decrShutdownActiveCount() {
    StepExecution& d = exec_;
    // Holding the shutdown lock for reading keeps the shutting-down state steady while the count
    // is lowered and compared. The order is shutdown lock first, count lock second;
    // active_starters_wait lets go of the first before it takes the second.
    ZV_READ_LOCK(d.frame().shutdownLock(), "shutdown_lock");
    bool done;
    {
        std::lock_guard<std::mutex> g(shutdown_count_lock_);
        // A call without a matching increase leaves the count at 0 instead of taking it below.
        if (shutdown_active_ > 0) {
            dprintfx(D_FULLDEBUG, "shutdown_active_count decreasing from %d to %d\n", shutdown_active_,
                     shutdown_active_ - 1);
            --shutdown_active_;
        }
        done = d.frame().shuttingDown() && shutdown_active_ < 1;
        // The post is made once and stays set. A waiter that arrives after the notification still
        // finds it in its condition and does not sleep.
        if (done && !shutdown_posted_) {
            shutdown_posted_ = true;
            shutdown_cv_.notify_all();
        }
    }
    ZV_UNLOCK(d.frame().shutdownLock(), "shutdown_lock");
    if (done) dprintfx(D_FULLDEBUG, "decrShutdownActiveCount cancelling wait now.\n");
}

int StarterTable::shutdownActiveCount() {
    std::lock_guard<std::mutex> g(shutdown_count_lock_);
    return shutdown_active_;
}

// The caller must hold the shutdown lock. It is released during the wait and held again on return,
// so what it protects may have changed in between. With no active starter the method returns at
// once and never lets go of it.
void StarterTable::active_starters_wait() {
    static const char* const kFn = "active_starters_wait";
    StepExecution& d = exec_;
    int count = shutdownActiveCount();
    if (count <= 0) {
        dprintfx(D_ALWAYS, "Queued work completed. Exiting now.\n");
        return;
    }
    int seconds = zv::control::shutdownWaitSeconds();
    dprintfx(D_ALWAYS, "Attempt to shut down with %d active starters. Will wait up to %d seconds.\n", count,
             seconds);
    dprintfx(D_LOCK, "%s: Releasing shutdown lock, value = %d\n", kFn,
             d.frame().shutdownLock().internal()->value());
    // decrShutdownActiveCount needs this lock to lower the count. If it were kept here, ending
    // starters could be held up and the wait could run to its full time.
    d.frame().shutdownLock().v();
    {
        std::unique_lock<std::mutex> g(shutdown_count_lock_);
        // The condition is tested before sleeping and after each wakeup, so a count that reached 0
        // before the wait is not missed and a stray wakeup does not end it.
        shutdown_cv_.wait_for(g, std::chrono::seconds(seconds),
                              [&] { return shutdown_posted_ || shutdown_active_ < 1; });
    }
    dprintfx(D_LOCK, "%s: Attempting to get shutdown lock, value = %d\n", kFn,
             d.frame().shutdownLock().internal()->value());
    d.frame().shutdownLock().p();
    dprintfx(D_LOCK, "%s: Got shutdown lock, value = %d\n", kFn,
             d.frame().shutdownLock().internal()->value());
    // Read again because the wait may have ended by time with starters still active. In that case
    // the shutdown goes on and the number is logged.
    count = shutdownActiveCount();
    if (count <= 0)
        dprintfx(D_ALWAYS, "Queued work completed. Exiting now.\n");
    else
        dprintfx(D_ALWAYS, "Shutting down with %d active starters\n", count);
}

// ---- preemption counts

namespace {
// Moves the step's tasks out of the run policy's counts (sign -1) or back in (sign 1), by the
// difference to what the step holds now. With 4 tasks all counted, a preemption gives n = -4 and a
// second one 0; the return gives 4 - 0 = 4 and a repeat 0. Repeated calls therefore do not count
// twice.
void adjustPreempted(StartdStep* s, int sign) {
    static const char* const kFn = "void StarterTable::preemptEntry(StartdStep*)";
    StartdMachine* m = stepExecution().machine();
    m->writeLock(kFn);
    // Without a run policy nothing is changed, not even the step's own counts, so the two stay in
    // step.
    if (ZvRunpolicy* p = m->runpolicy()) {
        // The step's own counts follow, so that its removal gives back only what
        // it holds.
        int n = sign < 0 ? -s->counted_tasks : s->task_count - s->counted_tasks;
        // The class has its own count, since a step without a class name holds nothing there: its
        // target is 0 and not task_count.
        int nc =
            sign < 0 ? -s->counted_class : (s->class_name.length() ? s->task_count : 0) - s->counted_class;
        s->counted_tasks += n;
        s->counted_class += nc;
        if (s->isDataStaging()) {
            // The total is kept from going below 0, even if the step gives back more than the
            // policy shows.
            p->dstg_starters_in_use = std::max(0, p->dstg_starters_in_use + n);
            dprintfx(D_JOB, "%s: The dstg_max_starters are (%d) and the dstg_starters in use are (%d).\n",
                     kFn, p->dstg_max_starters, p->dstg_starters_in_use);
        } else {
            p->starters_in_use = std::max(0, p->starters_in_use + n);
            dprintfx(D_JOB,
                     sign < 0 ? "%s: The max_starters  are (%d) and the starters in use are (%d).\n"
                              : "%s: The max_starters are (%d) and the starters in use are (%d).\n",
                     kFn, p->max_starters, p->starters_in_use);
        }
        m->setChangebit(25034);
        if (s->class_name.length())
            if (ZvRunclass* c = p->get_runclass(s->class_name))
                c->starters_in_use = std::max(0, c->starters_in_use + nc);
    }
    m->unlock(kFn);
}
}  // namespace

void StarterTable::preemptEntry(StartdStep* s) { adjustPreempted(s, -1); }

void StarterTable::unpreemptEntry(StartdStep* s) { adjustPreempted(s, 1); }

// Adds up tasks and not steps: two preempted steps with 4 and 2 tasks give 6. A step without a
// status counts as not preempted.
int StarterTable::preemptedInitiators() {
    int n = 0;
    for (StartdStep* s : snapshot()) {
        {
            SemaphoreGuard g(s->stepLock());
            if (s->status && s->status->state() == Status::PREEMPTED) n += s->task_count;
        }
        s->unref("int StarterTable::preemptedInitiators()");
    }
    return n;
}
