// A step's usage records: refresh and events, the saved and the final usage, the
// final event and the wire record sent to the scheduler.
#include "StepUsage.h"

#include <cstdio>

#include "base/dprintf.h"
#include "model/Status.h"
#include "model/Usage.h"

// Keeps a step's latest starter and job usage together with a list of events, and turns both into
// the record that is sent. Measurements enter through update_usage, and save_usage copies the
// figures aside. set_best_usage later compares that copy and the status file's figures with the
// current ones and overwrites the current ones with the winner. fill reads only the current
// figures and events, so set_best_usage has to run before it for the record to carry the final
// usage. The two rusage converters copy field by field between the system's type and the fixed
// one.
rusage64 toRusage64(const struct rusage& r) {
    rusage64 o;
    o.utime_sec = r.ru_utime.tv_sec;
    o.utime_usec = r.ru_utime.tv_usec;
    o.stime_sec = r.ru_stime.tv_sec;
    o.stime_usec = r.ru_stime.tv_usec;
    o.maxrss = r.ru_maxrss;
    o.ixrss = r.ru_ixrss;
    o.idrss = r.ru_idrss;
    o.isrss = r.ru_isrss;
    o.minflt = r.ru_minflt;
    o.majflt = r.ru_majflt;
    o.nswap = r.ru_nswap;
    o.inblock = r.ru_inblock;
    o.oublock = r.ru_oublock;
    o.msgsnd = r.ru_msgsnd;
    o.msgrcv = r.ru_msgrcv;
    o.nsignals = r.ru_nsignals;
    o.nvcsw = r.ru_nvcsw;
    o.nivcsw = r.ru_nivcsw;
    return o;
}

struct rusage toRusage(const rusage64& r) {
    // The empty braces zero the whole struct, so fields a platform adds beyond those copied below
    // don't hold garbage.
    struct rusage o {};
    o.ru_utime.tv_sec = static_cast<time_t>(r.utime_sec);
    o.ru_utime.tv_usec = static_cast<suseconds_t>(r.utime_usec);
    o.ru_stime.tv_sec = static_cast<time_t>(r.stime_sec);
    o.ru_stime.tv_usec = static_cast<suseconds_t>(r.stime_usec);
    o.ru_maxrss = static_cast<long>(r.maxrss);
    o.ru_ixrss = static_cast<long>(r.ixrss);
    o.ru_idrss = static_cast<long>(r.idrss);
    o.ru_isrss = static_cast<long>(r.isrss);
    o.ru_minflt = static_cast<long>(r.minflt);
    o.ru_majflt = static_cast<long>(r.majflt);
    o.ru_nswap = static_cast<long>(r.nswap);
    o.ru_inblock = static_cast<long>(r.inblock);
    o.ru_oublock = static_cast<long>(r.oublock);
    o.ru_msgsnd = static_cast<long>(r.msgsnd);
    o.ru_msgrcv = static_cast<long>(r.msgrcv);
    o.ru_nsignals = static_cast<long>(r.nsignals);
    o.ru_nvcsw = static_cast<long>(r.nvcsw);
    o.ru_nivcsw = static_cast<long>(r.nivcsw);
    return o;
}

int acctStateIsTerminal(int state) {
    // Zero and negative codes also answer 1, since only the two ranges are excluded: 3 gives 0, 11
    // gives 1.
    return (state >= 1 && state <= 5) || (state >= 18 && state <= 20) ? 0 : 1;
}

// ---- StepDispatchUsage

void StepDispatchUsage::update_usage(int code, const string& name, const rusage64* s, const rusage64* j,
                                     long long now) {
    // Each side is replaced on its own; a null one leaves the earlier figures standing.
    if (s) starter = *s;
    if (j) job = *j;
    if (code == 0) return;
    EventUsage e;
    e.code = code;
    e.name = name;
    e.time = now;
    e.with_usage = s || j;
    if (s) e.starter = *s;
    if (j) e.job = *j;
    events.push_back(std::move(e));
}

void StepDispatchUsage::update_event(int code, const string& name, long long when) {
    EventUsage e;
    e.code = code;
    e.name = name;
    e.time = when;
    events.push_back(std::move(e));
}

DispatchUsage* StepDispatchUsage::toDispatchUsage() const {
    // The caller owns the returned record.
    auto* d = new DispatchUsage();
    fill(*d);
    return d;
}

void StepDispatchUsage::fill(DispatchUsage& target) const {
    DispatchUsage* d = &target;
    // The start time is set aside and zeroed so the loop can use 0 as "none found yet". With
    // "started" events at 100 and 200 the loop picks 100, but a start time of 50 already in the
    // record wins at the end.
    long long keepStart = d->start_time;
    d->start_time = 0;
    d->event_names.clear();
    d->event_times.clear();
    d->step_utime = usageMicros(job.utime_sec, job.utime_usec);
    d->step_stime = usageMicros(job.stime_sec, job.stime_usec);
    d->starter_utime = usageMicros(starter.utime_sec, starter.utime_usec);
    d->starter_stime = usageMicros(starter.stime_sec, starter.stime_usec);
    d->maxrss = job.maxrss > starter.maxrss ? job.maxrss : starter.maxrss;
    for (const EventUsage& e : events) {
        if (e.name.length() && e.name == "started" && d->start_time == 0) d->start_time = e.time;
        // Names and times are pushed in pairs, so the same index in both lists means the same
        // event.
        d->event_names.push_back(e.name);
        d->event_times.push_back(static_cast<int>(e.time));
    }
    if (keepStart) d->start_time = keepStart;
}

// ---- StepAccounting

int StepAccounting::save_usage() {
    if (!saved) saved = std::make_unique<StepDispatchUsage>();
    // A later call overwrites the earlier copy, even with smaller figures.
    saved->starter = current.starter;
    saved->job = current.job;
    return 0;
}

namespace {
// a's user time above b's: seconds first, then microseconds.
bool userTimeAbove(const rusage64& a, const rusage64& b) {
    if (a.utime_sec != b.utime_sec) return a.utime_sec > b.utime_sec;
    return a.utime_usec > b.utime_usec;
}
}  // namespace

void StepAccounting::set_best_usage() {
    // The starter's figures always move with the job's, so both come from the same source. The
    // second test sees the result of the first: with current 5 s, saved 7 s and file 6 s, the
    // saved usage stays.
    if (saved && userTimeAbove(saved->job, current.job)) {
        current.job = saved->job;
        current.starter = saved->starter;
    }
    if (has_file_usage && userTimeAbove(file_job, current.job)) {
        current.job = file_job;
        current.starter = file_starter;
    }
}

void StepAccounting::setFileUsage(const rusage64& starter, const rusage64& job) {
    file_starter = starter;
    file_job = job;
    has_file_usage = true;
}

string StepAccounting::finalEventName(int state) {
    switch (state) {
        case 11:
            return string("completed");
        case 12:
            return string("rejected");
        case 13:
            return string("removed");
        case 15:
            return string("vacated");
        default: {
            // The longest 32-bit value, -2147483648, needs 12 bytes with its terminator.
            char b[16];
            std::snprintf(b, sizeof b, "%d", state);
            return string(b);
        }
    }
}

void StepAccounting::last_acct_event(const string& stepId, int starterPid, int state, long long now) {
    dprintfx(D_JOB, "LAST_EVENT: Job %s Process %d Status = %s\n", stepId.c_str(), starterPid,
             Status::stateName(state));
    current.update_event(1, finalEventName(state), now);
}

int StepAccounting::changeQOMClass(int type, uint64_t value) {
    // The cast matches %lld; values above the signed range print as negative.
    dprintfx(D_FULLDEBUG, "%s: type = %d, val = %lld\n", "int StartdStep::changeQOMClass(int, uint64_t)",
             type, static_cast<long long>(value));
    return -1;
}
