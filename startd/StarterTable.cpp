// The node's control state on the starter table.
#include "StarterTable.h"

#include "NodeAdapters.h"
#include "NodeMails.h"
#include "NodePoll.h"
#include "NodeStep.h"
#include "StepExecution.h"
#include "UsageAccounting.h"
#include "base/dprintf.h"

// Changes the node's control state word and carries out what follows from it. The bits are changed
// with table_lock held for writing, and the lock is released before steps, the pool or the context
// update are touched. Readers load the atomic word without the lock. drain and flush post
// POST_KILL to the pool thread, and resume posts a refill. The walks over steps use snapshot,
// whose references must each be given back.
void StarterTable::forcedUpdate() { exec_.poll().forcedUpdate(); }

int StarterTable::state() { return state_.load(); }

void StarterTable::postPrestarter(int what) {
    std::lock_guard<std::mutex> g(prestart_lock_);
    // The first post stays until it is taken; a later one only wakes the waiter.
    if (post_ == POST_NONE) post_ = what;
    prestart_cv_.notify_all();
}

int StarterTable::pendingPost() {
    std::lock_guard<std::mutex> g(prestart_lock_);
    return post_;
}

int StarterTable::takePost() {
    std::lock_guard<std::mutex> g(prestart_lock_);
    int p = post_;
    post_ = POST_NONE;
    return p;
}

void StarterTable::drain(int type) {
    static const char* const kFn = "void StarterTable::drain(drain_type)";
    dprintfx(D_ALWAYS, "Got DRAIN command%s.\n",
             type == DRAIN_SWITCH_TABLE ? " due to switch table unload error" : "");
    ZV_WRITE_LOCK(table_lock, "StarterTable");
    int before = state_.load();
    if (type == DRAIN_COMMAND) {
        // An ordered drain drops the switch-table bit: 0x2200 becomes 0x200, which adapter
        // recovery then does not resume.
        state_ = (before | DRAIN) & ~SWITCH_DRAIN;
    } else if (!(before & DRAIN)) {
        // With no bad adapter left and the automatic resume on, the node stays open.
        if (exec_.adapters().badAdaptersSize() != 0 || !exec_.adapters().resumeOnSwitchTableErrorClear()) {
            state_ = before | DRAIN | SWITCH_DRAIN;
            dprintfx(D_ALWAYS, "STARTD_DRAINED_ON_SWITCH_TABLE_ERROR.\n");
        }
    }
    ZV_UNLOCK(table_lock, "StarterTable");
    // Tests the state from before the change. The bits may have been altered above even when the
    // rest is skipped.
    if (before & DRAIN) {
        dprintfx(D_FULLDEBUG, "Already drained. DRAIN command ignored.\n");
        return;
    }
    (void)kFn;
    forcedUpdate();
    postPrestarter(POST_KILL);
}

void StarterTable::resume() {
    static const char* const kFn = "void StarterTable::resume()";
    dprintfx(D_ALWAYS, "Got RESUME command.\n");
    ZV_WRITE_LOCK(table_lock, "StarterTable");
    // The exchange clears all bits at once and keeps the old ones, which decide below what has to
    // be undone.
    int before = state_.exchange(0);
    ZV_UNLOCK(table_lock, "StarterTable");
    if (before & SUSPEND) {
        // The steps the suspend stopped run again, and the policy is applied at once.
        for (StartdStep* s : snapshot()) {
            {
                SemaphoreGuard g(s->stepLock());
                if (s->starter_pid > 0) s->resume_order();
            }
            // Released for skipped steps too, and only after the guard on the step's own lock has
            // gone.
            s->unref(kFn);
        }
        evaluate_situation();
    }
    // A suspend posts no kill to the pool, so ending one alone needs no refill.
    if (before & (DRAIN | FLUSH)) postPrestarter(POST_REFILL);
    exec_.mails().resumed();
    exec_.adapters().resumed();
    forcedUpdate();
}

void StarterTable::resumeStartdOnAdapterRecovery() {
    int st = state_.load();
    dprintfx(D_ALWAYS, "Called StarterTable::resumeStartdOnAdapterRecovery. Global_Status=%d\n", st);
    // The state must be exactly 0x2200, because resume clears everything: with Flush also set
    // (0x2300) the node stays as it is.
    if (!exec_.adapters().resumeOnSwitchTableErrorClear() || st != (DRAIN | SWITCH_DRAIN)) return;
    dprintfx(D_ALWAYS, "Resume Startd on Adapter Recovery.\n");
    resume();
}

void StarterTable::resumeStartdOnDrain() {
    ZV_WRITE_LOCK(table_lock, "StarterTable");
    // Other bits survive, so 0x2300 becomes 0x100.
    if (state_.load() & (DRAIN | SWITCH_DRAIN)) state_ &= ~(DRAIN | SWITCH_DRAIN);
    ZV_UNLOCK(table_lock, "StarterTable");
}

void StarterTable::flush() {
    static const char* const kFn = "void StarterTable::flush()";
    dprintfx(D_ALWAYS, "Got FLUSH command.\n");
    exec_.usage().usagePassOverTable(0, nullptr);
    ZV_WRITE_LOCK(table_lock, "StarterTable");
    // Set before the steps are told to vacate, so startdStateOk already refuses new ones.
    state_ |= FLUSH;
    ZV_UNLOCK(table_lock, "StarterTable");
    forcedUpdate();
    for (StartdStep* s : snapshot()) {
        s->ckpt_and_vacate_order();
        s->unref(kFn);
    }
    postPrestarter(POST_KILL);
}

void StarterTable::suspend() {
    static const char* const kFn = "void StarterTable::suspend()";
    dprintfx(D_ALWAYS, "Got SUSPEND command.\n");
    ZV_WRITE_LOCK(table_lock, "StarterTable");
    state_ |= SUSPEND;
    ZV_UNLOCK(table_lock, "StarterTable");
    forcedUpdate();
    for (StartdStep* s : snapshot()) {
        {
            SemaphoreGuard g(s->stepLock());
            // Pid and state are read under the step's lock so that they belong together; a step
            // with a starter that is not in the running state is passed over.
            if (s->starter_pid > 0 && s->local_state == StartdStep::STARTD_JOB_RUNNING) s->suspend_order();
        }
        s->unref(kFn);
    }
}

int StarterTable::startdStateOk() {
    int s = state_.load();
    if (s & FLUSH) {
        dprintfx(D_ALWAYS, "Startd is flushed. No new job steps may start.\n");
        return 0;
    }
    if (s & DRAIN) {
        dprintfx(D_ALWAYS, "Startd is drained. No new job steps may start.\n");
        return 0;
    }
    // Suspend alone refuses new steps without a log line.
    return (s & SUSPEND) ? 0 : 1;
}

void StarterTable::getGlobalStateInfo(string& state) {
    int s = state_.load();
    // Suspend hides the other bits: 0x600 is reported as Suspend although the node is drained too.
    if (s & SUSPEND)
        state = "Suspend";
    else if (s & FLUSH)
        state = "Flush";
    else if (s & DRAIN)
        state = "Drain";
}
