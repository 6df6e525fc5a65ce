/*
 * Turns the step's stored hard and soft limits into a list for setrlimit: stepLimits passes each
 * pair to add, which drops unset pairs, settles the rest and appends them, so the order of calls
 * is the list's order.
 */
#include "StepLimits.h"

#include "model/StepVars.h"

namespace {

void add(std::vector<StepLimit>& out, int resource, const char* name, long long hard, long long soft) {
    if (hard < 0 && soft < 0) return;
    // Any negative value counts as unset, not only -1.
    rlim_t h = hard < 0 ? RLIM_INFINITY : static_cast<rlim_t>(hard);
    rlim_t s = soft < 0 ? h : static_cast<rlim_t>(soft);
    // Hard 100 with soft 200 gives 100 for both, since setrlimit refuses a soft limit above the
    // hard one.
    if (s > h) s = h;
    out.push_back(StepLimit{{resource, s, h}, name});
}

}  // namespace

std::vector<StepLimit> stepLimits(const StepVars& v) {
    std::vector<StepLimit> out;
    add(out, RLIMIT_FSIZE, "file", v.limits().file_hard, v.limits().file_soft);
    add(out, RLIMIT_CPU, "cpu", v.limits().cpu_hard, v.limits().cpu_soft);
    add(out, RLIMIT_DATA, "data", v.limits().data_hard, v.limits().data_soft);
    add(out, RLIMIT_STACK, "stack", v.limits().stack_hard, v.limits().stack_soft);
    add(out, RLIMIT_CORE, "core", v.limits().core_hard, v.limits().core_soft);
    add(out, RLIMIT_RSS, "rss", v.limits().rss_hard, v.limits().rss_soft);
    add(out, RLIMIT_NPROC, "nproc", v.limits().nproc_hard, v.limits().nproc_soft);
    add(out, RLIMIT_NOFILE, "nofile", v.limits().nofile_hard, v.limits().nofile_soft);
    add(out, RLIMIT_MEMLOCK, "memlock", v.limits().memlock_hard, v.limits().memlock_soft);
    add(out, RLIMIT_AS, "as", v.limits().as_hard, v.limits().as_soft);
    add(out, RLIMIT_LOCKS, "locks", v.limits().locks_hard, v.limits().locks_soft);
    return out;
}
