#include "StepLimits.h"

#include "model/StepVars.h"

namespace {

void add(std::vector<StepLimit>& out, int resource, const char* name, long long hard, long long soft) {
    if (hard < 0 && soft < 0) return;
    rlim_t h = hard < 0 ? RLIM_INFINITY : static_cast<rlim_t>(hard);
    rlim_t s = soft < 0 ? h : static_cast<rlim_t>(soft);
    if (s > h) s = h;
    out.push_back(StepLimit{{resource, s, h}, name});
}

}  // namespace

std::vector<StepLimit> stepLimits(const StepVars& v) {
    std::vector<StepLimit> out;
    add(out, RLIMIT_FSIZE, "file", v.file_hard, v.file_soft);
    add(out, RLIMIT_CPU, "cpu", v.cpu_hard, v.cpu_soft);
    add(out, RLIMIT_DATA, "data", v.data_hard, v.data_soft);
    add(out, RLIMIT_STACK, "stack", v.stack_hard, v.stack_soft);
    add(out, RLIMIT_CORE, "core", v.core_hard, v.core_soft);
    add(out, RLIMIT_RSS, "rss", v.rss_hard, v.rss_soft);
    add(out, RLIMIT_NPROC, "nproc", v.nproc_hard, v.nproc_soft);
    add(out, RLIMIT_NOFILE, "nofile", v.nofile_hard, v.nofile_soft);
    add(out, RLIMIT_MEMLOCK, "memlock", v.memlock_hard, v.memlock_soft);
    add(out, RLIMIT_AS, "as", v.as_hard, v.as_soft);
    add(out, RLIMIT_LOCKS, "locks", v.locks_hard, v.locks_soft);
    return out;
}
