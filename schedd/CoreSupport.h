// Internal helpers of ScheddCore's files: traced holds of the tree and counter
// locks, small questions about entries, and the thread bookkeeping.
#pragma once

#include <ctime>

#include "ScheddCore.h"
#include "base/dprintf.h"

namespace zv {

// This scheduler's identifier in a job's scheduler field.
inline const char* localSchedulerId() { return "_Zorvaen_scheduler_ID_"; }

// Traced holds of globalScheddTreeLock / count_lock (value: the lock's free units).
inline void treeLockWrite(Semaphore& s, const char* tag) {
    dprintfx(D_LOCK, "%s: Attempting to get globalScheddTreeLock, value = %d\n", tag, s.internal()->value());
    s.p();
    dprintfx(D_LOCK, "%s: Got globalScheddTreeLock lock, value = %d\n", tag, s.internal()->value());
}
inline void treeLockRead(Semaphore& s, const char* tag) {
    dprintfx(D_LOCK, "%s: Attempting to get share of globalScheddTreeLock, value = %d\n", tag,
             s.internal()->value());
    s.pr();
    dprintfx(D_LOCK, "%s: Got share of globalScheddTreeLock lock, value = %d\n", tag, s.internal()->value());
}
inline void treeUnlock(Semaphore& s, const char* tag) {
    dprintfx(D_LOCK, "%s: Releasing globalScheddTreeLock, value = %d\n", tag, s.internal()->value());
    s.v();
}
inline void countLockWrite(Semaphore& s, const char* tag) {
    dprintfx(D_LOCK, "%s: Attempting to get count_lock, value = %d\n", tag, s.internal()->value());
    s.p();
    dprintfx(D_LOCK, "%s: Got count_lock, value = %d\n", tag, s.internal()->value());
}
inline void countLockRead(Semaphore& s, const char* tag) {
    dprintfx(D_LOCK, "%s: Attempting to get share of count_lock, value = %d\n", tag, s.internal()->value());
    s.pr();
    dprintfx(D_LOCK, "%s: Got share of count_lock, value = %d\n", tag, s.internal()->value());
}
inline void countUnlock(Semaphore& s, const char* tag) {
    dprintfx(D_LOCK, "%s: Releasing count_lock, value = %d\n", tag, s.internal()->value());
    s.v();
}

inline Job* jobOf(ScheddStep* e) { return e->step ? e->step->job() : nullptr; }
inline bool isInteractive(ScheddStep* e) {
    Job* j = jobOf(e);
    return j && j->isInteractive();
}
inline int jobType(ScheddStep* e) {
    Job* j = jobOf(e);
    return j ? j->job_type_ : 0;
}
inline bool isParallel(Step* s) { return s->job_type_ == 1; }
inline bool isLocalJob(Job* j) {
    return j && (j->scheduler_id_.length() == 0 || strcmpx(j->scheduler_id_.c_str(), localSchedulerId()) == 0);
}
inline int stepVarFlags(Step* s) { return s->stepVars() ? s->stepVars()->flags : 0; }
inline int countMode(Step* s) { return s->stepVars() ? s->stepVars()->count_mode : 0; }
inline int machineCount(ScheddStep* e) { return static_cast<int>(e->machines.size()); }
inline ScheddMachine* machineAt(ScheddStep* e, int i) {
    return (i >= 0 && i < machineCount(e)) ? e->machines[i] : nullptr;
}
// The Status of machine i in the step (the machine list's), or null.
inline Status* statusAt(ScheddStep* e, int i) {
    ScheddMachine* m = machineAt(e, i);
    return m ? e->step->getStatus(m) : nullptr;
}
inline int statusCodeAt(ScheddStep* e, int i) {
    Status* s = statusAt(e, i);
    return s ? s->state() : -1;
}
// Argument of the status thread started at start-up (owned by the thread).
struct StatusThreadArgs {
    ScheddCore* core;
    ScheddStep* entry;
    ZvMachine* machine;
};

inline long long nowSeconds() { return static_cast<long long>(::time(nullptr)); }

}  // namespace zv
