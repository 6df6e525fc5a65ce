// ProcessTable: a snapshot of every process under /proc (the readers' root prefix
// applies), linked by parent, and the usage sums of one starter and everything
// below it. The callers hold `lock` ("process table") around a snapshot, its use and
// freeNodes; the table takes no lock itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/zvstring.h"
#include "sync/Semaphore.h"

// The operating system's resource usage with every member 64 bits wide.
struct rusage64 {
    int64_t utime_sec = 0, utime_usec = 0, stime_sec = 0, stime_usec = 0;
    int64_t maxrss = 0, ixrss = 0, idrss = 0, isrss = 0, minflt = 0, majflt = 0, nswap = 0;
    int64_t inblock = 0, oublock = 0, msgsnd = 0, msgrcv = 0, nsignals = 0, nvcsw = 0, nivcsw = 0;
};

// Adds src into dst (times normalised); -4 when src holds invalid data.
int update_rusage(rusage64& dst, const rusage64& src);

extern long ZV_CLK_TCK;

struct _ProcInfo {
    int pid = 0, ppid = 0;
    char state = 0;
    long long utime = 0, stime = 0, cutime = 0, cstime = 0;
    unsigned long long minflt = 0, cminflt = 0, majflt = 0, cmajflt = 0, nswap = 0, cnswap = 0;
    char comm[17] = {0};
};

struct ProcessTableEntry {
    int pid = 0, ppid = 0;
    char name[17] = {0};
    const _ProcInfo* procInfo = nullptr;
    std::unique_ptr<rusage64> usage, childUsage;
    void get_usage();
    void clear();
};

class ProcessTable {
public:
    ProcessTable();
    // "" reads the real /proc.
    void setRoot(const string& root) { root_ = root; }

    int walk_tree();
    int GetProcInfo();
    // Fills rec from the text of a stat file; 1, or 0 when the text has no fields.
    static int setFieldsFromStat(_ProcInfo& rec, const char* statLine);
    // scale: applied to each process record before it is added (the machine factor).
    void collect_job_usage(ProcessTableEntry* starter, rusage64& starterUsage, rusage64& jobUsage,
                           const std::function<void(rusage64*)>& scale = {});
    void scan_tree(int starterPid, rusage64& jobUsage, const std::function<void(rusage64*)>& scale = {});
    int get_child_pids(int pid, int max, int* out);
    void freeNodes();
    ProcessTableEntry* find(int pid);

    int numProcs() const { return NumProcs; }
    // The snapshot's entries, in snapshot order.
    int entryCount() const { return static_cast<int>(count_); }
    ProcessTableEntry* entryAt(int i) {
        return i >= 0 && static_cast<size_t>(i) < count_ ? &entries[static_cast<size_t>(i)] : nullptr;
    }
    int tableSize() const { return static_cast<int>(entries.size()); }
    int procInfoCapacity() const { return static_cast<int>(procInfo.size()); }

    Semaphore lock{1, 0, 0};

private:
    string root_;
    std::vector<ProcessTableEntry> entries;
    size_t count_ = 0;
    int NumProcs = 0;
    std::vector<_ProcInfo> procInfo;
};
