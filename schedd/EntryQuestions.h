// Small questions about job tree entries, their jobs and steps, asked by every part
// of the scheduler.
#pragma once

#include <ctime>

#include "ScheddCore.h"
#include "base/dprintf.h"

namespace zv {

// This scheduler's identifier in a job's scheduler field.
inline const char* localSchedulerId() { return "_Zorvaen_scheduler_ID_"; }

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
    return j &&
           (j->scheduler_id_.length() == 0 || strcmpx(j->scheduler_id_.c_str(), localSchedulerId()) == 0);
}
inline int stepVarFlags(Step* s) { return s->stepVars() ? s->stepVars()->flags : 0; }
inline int countMode(Step* s) { return s->stepVars() ? s->stepVars()->rare().count_mode : 0; }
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

inline long long nowSeconds() { return static_cast<long long>(::time(nullptr)); }

}  // namespace zv
