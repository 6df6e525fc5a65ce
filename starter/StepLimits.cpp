#include "StepLimits.h"

#include "model/StepVars.h"

namespace {

void add(std::vector<ChildLimit>& out, int resource, long long hard, long long soft) {
    if (hard < 0 && soft < 0) return;
    rlim_t h = hard < 0 ? RLIM_INFINITY : static_cast<rlim_t>(hard);
    rlim_t s = soft < 0 ? h : static_cast<rlim_t>(soft);
    if (s > h) s = h;
    out.push_back(ChildLimit{resource, s, h});
}

}  // namespace

std::vector<ChildLimit> stepLimits(const StepVars& v) {
    std::vector<ChildLimit> out;
    add(out, RLIMIT_CPU, v.cpu_hard, v.cpu_soft);
    add(out, RLIMIT_FSIZE, v.file_hard, v.file_soft);
    add(out, RLIMIT_DATA, v.data_hard, v.data_soft);
    add(out, RLIMIT_STACK, v.stack_hard, v.stack_soft);
    add(out, RLIMIT_CORE, v.core_hard, v.core_soft);
    add(out, RLIMIT_RSS, v.rss_hard, v.rss_soft);
    return out;
}
