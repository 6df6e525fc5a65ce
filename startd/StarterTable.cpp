// The node's control state on the starter table.
#include "StarterTable.h"

#include "base/dprintf.h"

StarterTable::StarterTable(std::function<void()> forcedUpdate, std::function<void()> resumed)
    : forced_update_(std::move(forcedUpdate)), resumed_(std::move(resumed)) {}

int StarterTable::state() { return state_.load(); }

void StarterTable::postPrestarter(int what) {
    std::lock_guard<std::mutex> g(prestart_lock_);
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
    dprintfx(D_ALWAYS, "Got DRAIN command%s.\n", type == DRAIN_SWITCH_TABLE ? " due to switch table unload error" : "");
    ZV_WRITE_LOCK(table_lock, "StarterTable");
    int before = state_.load();
    if (type == DRAIN_COMMAND) {
        state_ = (before | DRAIN) & ~SWITCH_DRAIN;
    } else {
        state_ = before | SWITCH_DRAIN;
    }
    ZV_UNLOCK(table_lock, "StarterTable");
    if (type == DRAIN_COMMAND && (before & DRAIN)) {
        dprintfx(D_FULLDEBUG, "Already drained. DRAIN command ignored.\n");
        return;
    }
    (void)kFn;
    if (forced_update_) forced_update_();
    postPrestarter(POST_KILL);
}

void StarterTable::resume() {
    dprintfx(D_ALWAYS, "Got RESUME command.\n");
    ZV_WRITE_LOCK(table_lock, "StarterTable");
    int before = state_.exchange(0);
    ZV_UNLOCK(table_lock, "StarterTable");
    // Suspended steps get their resume orders here once the table holds steps.
    if (before & (DRAIN | FLUSH)) postPrestarter(POST_REFILL);
    if (resumed_) resumed_();
    if (forced_update_) forced_update_();
}

void StarterTable::flush() {
    dprintfx(D_ALWAYS, "Got FLUSH command.\n");
    ZV_WRITE_LOCK(table_lock, "StarterTable");
    state_ |= FLUSH;
    if (forced_update_) forced_update_();
    ZV_UNLOCK(table_lock, "StarterTable");
    // Every step gets its checkpoint-and-flush or vacate order here once the table holds steps.
    postPrestarter(POST_KILL);
}

void StarterTable::suspend() {
    dprintfx(D_ALWAYS, "Got SUSPEND command.\n");
    ZV_WRITE_LOCK(table_lock, "StarterTable");
    state_ |= SUSPEND;
    if (forced_update_) forced_update_();
    ZV_UNLOCK(table_lock, "StarterTable");
}

void StarterTable::verifySteps() {
    ZV_READ_LOCK(table_lock, "StarterTable");
    // No steps yet: nothing to re-send.
    ZV_UNLOCK(table_lock, "StarterTable");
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
    return (s & SUSPEND) ? 0 : 1;
}

void StarterTable::getGlobalStateInfo(string& state) {
    int s = state_.load();
    if (s & SUSPEND) state = "Suspend";
    else if (s & FLUSH) state = "Flush";
    else if (s & DRAIN) state = "Drain";
}

// The step list arrives with the step execution; until then the table holds none.
