// Machine-factor scaling of usage and the usage of a starter's process tree.
#include <climits>
#include <cmath>

#include "Startd.h"
#include "base/dprintf.h"

int Startd::limitsUnFactor(int value) {
    if (value == INT_MAX || value < 0) return value;
    float f = static_cast<float>(value) * machine_factor;
    if (f > 2147483647.0f) return INT_MAX;
    return static_cast<int>(f);
}

void Startd::cpuscaleTimeval(int64_t& sec, int64_t& usec) {
    sec = limitsUnFactor(static_cast<int>(sec));
    usec = limitsUnFactor(static_cast<int>(usec));
    // Division and remainder: a factor above 2 can carry more than one second.
    if (usec >= 1000000) {
        sec += usec / 1000000;
        usec %= 1000000;
    }
}

void Startd::cpuscaleRusage(rusage64* r) {
    if (!r) return;
    cpuscaleTimeval(r->utime_sec, r->utime_usec);
    cpuscaleTimeval(r->stime_sec, r->stime_usec);
}

void Startd::scaleWithDaemonFactor(rusage64* r) {
    if (theStartd) theStartd->cpuscaleRusage(r);
}

void Startd::job_usage(int code, const char* event) {
    dprintfx(D_JOB, "STARTD: accounting event %s (code %d) for every step.\n", event ? event : "", code);
    if (!(accountingFlags() & 2)) return;
    // The starter table holds no steps yet: the pass has nothing to record.
}

int Startd::starterTreeUsage(int starterPid, rusage64& starterUsage, rusage64& jobUsage) {
    static const char* const kFn = "int StarterTable::calc_job_usage(int, char*)";
    dprintfx(D_LOCK, "%s: Attempting to lock process table for write, value = %d\n", kFn, process_table.lock.internal()->value());
    process_table.lock.p();
    dprintfx(D_LOCK, "%s: Got process table write lock, value = %d\n", kFn, process_table.lock.internal()->value());
    int ok = process_table.walk_tree();
    if (!ok) {
        dprintfx(D_ALWAYS, "STARTD: Unable to obtain resource usage for starters children in walk_tree().\n");
    } else if (ProcessTableEntry* e = process_table.find(starterPid)) {
        process_table.collect_job_usage(e, starterUsage, jobUsage, &Startd::scaleWithDaemonFactor);
    } else {
        ok = 0;
    }
    process_table.freeNodes();
    dprintfx(D_LOCK, "%s: Releasing lock on process table, value = %d\n", kFn, process_table.lock.internal()->value());
    process_table.lock.v();
    return ok ? 0 : -1;
}
