// The process snapshot and the usage of a starter's process tree.
#include "ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/dprintf.h"

// Turns the stat files of all processes into raw records, links them by parent id and sums
// processor time, faults and swaps over a starter and its descendants. walk_tree must come first:
// it refills procInfo through GetProcInfo and points the entries at those records. find then gives
// the starter's entry, from which collect_job_usage takes the starter's own figures before
// scan_tree adds everything below it. The entries borrow their records, so a new walk ends the use
// of pointers obtained from an earlier one.
long ZV_CLK_TCK = ::sysconf(_SC_CLK_TCK);

namespace {

// Brings usec into 0..999999 and moves whole seconds to sec. Division truncates toward zero, so a
// negative remainder borrows a second: 5 s and -300000 us give carry 0, then 700000 us with carry
// -1, hence 4 s.
void normalise(int64_t& sec, int64_t& usec) {
    if (usec >= 1000000 || usec < 0) {
        int64_t carry = usec / 1000000;
        usec %= 1000000;
        if (usec < 0) {
            usec += 1000000;
            --carry;
        }
        sec += carry;
    }
}

// Splits off the seconds before scaling the rest, which keeps the product small: 1234 ticks at 100
// per second give 12 s and 34 * 10000 = 340000 us. A rate that sysconf could not supply counts as
// 100.
void ticks(long long t, int64_t& sec, int64_t& usec) {
    long tck = ZV_CLK_TCK > 0 ? ZV_CLK_TCK : 100;
    sec = t / tck;
    usec = (t % tck) * (1000000 / tck);
}

}  // namespace

int update_rusage(rusage64& d, const rusage64& s) {
    // Checked before d is touched, so a rejected record leaves the sum as it was.
    if (s.utime_sec < 0 || s.stime_sec < 0 || s.utime_usec < 0 || s.stime_usec < 0) return -4;
    d.utime_sec += s.utime_sec;
    d.utime_usec += s.utime_usec;
    d.stime_sec += s.stime_sec;
    d.stime_usec += s.stime_usec;
    // Needed after each addition: 1.7 s plus 2.6 s first gives 3 s and 1300000 us, then 4 s and
    // 300000 us.
    normalise(d.utime_sec, d.utime_usec);
    normalise(d.stime_sec, d.stime_usec);
    d.minflt += s.minflt;
    d.majflt += s.majflt;
    d.nswap += s.nswap;
    d.inblock += s.inblock;
    d.oublock += s.oublock;
    d.nvcsw += s.nvcsw;
    d.nivcsw += s.nivcsw;
    // A peak, not an amount: the sum keeps the larger of the two.
    if (s.maxrss > d.maxrss) d.maxrss = s.maxrss;
    return 0;
}

// Both blocks exist afterwards, all zero when there is no record, so callers may dereference them
// unchecked. The child block comes from the kernel's totals for children already waited for; a
// child still in the table is not in them yet, so adding both blocks of every process counts
// nothing twice.
void ProcessTableEntry::get_usage() {
    usage = std::make_unique<rusage64>();
    childUsage = std::make_unique<rusage64>();
    if (!procInfo) return;
    ticks(procInfo->utime, usage->utime_sec, usage->utime_usec);
    ticks(procInfo->stime, usage->stime_sec, usage->stime_usec);
    usage->minflt = static_cast<int64_t>(procInfo->minflt);
    usage->majflt = static_cast<int64_t>(procInfo->majflt);
    usage->nswap = static_cast<int64_t>(procInfo->nswap);
    ticks(procInfo->cutime, childUsage->utime_sec, childUsage->utime_usec);
    ticks(procInfo->cstime, childUsage->stime_sec, childUsage->stime_usec);
    childUsage->minflt = static_cast<int64_t>(procInfo->cminflt);
    childUsage->majflt = static_cast<int64_t>(procInfo->cmajflt);
    childUsage->nswap = static_cast<int64_t>(procInfo->cnswap);
}

void ProcessTableEntry::clear() {
    pid = ppid = 0;
    name[0] = '\0';
    procInfo = nullptr;
    usage.reset();
    childUsage.reset();
}

ProcessTable::ProcessTable() : entries(1024), procInfo(1024) {}

int ProcessTable::setFieldsFromStat(_ProcInfo& r, const char* line) {
    if (!line || !*line || *line == '\n') return 0;
    // Field 1 runs from its '(' to the last ')' of the line, blanks included.
    const char* open = std::strchr(line, '(');
    // The last parenthesis, because a command name may itself contain one: "12 (a) b) S 1" yields
    // the name "a) b".
    const char* close = std::strrchr(line, ')');
    if (!open || !close || close < open) return 0;
    r.pid = std::atoi(line);
    size_t n = static_cast<size_t>(close - open - 1);
    if (n > 16) n = 16;
    std::memcpy(r.comm, open + 1, n);
    r.comm[n] = '\0';
    // Fields from 2 on, blank-separated, up to the end of the line: their starts,
    // found in place.
    const char* start[37] = {};
    const char* p = close + 1;
    while (*p == ' ') ++p;
    // Fields are counted from 0 here (pid 0, name 1, state 2), one less than the usual numbering
    // of the stat format. A short line leaves the remaining starts null.
    for (int field = 2; field <= 36 && *p && *p != '\n'; ++field) {
        start[field] = p;
        while (*p && *p != ' ' && *p != '\n') ++p;
        if (*p == ' ') ++p;
    }
    static const char zero[] = "0";
    // A missing field reads as "0". The starts point into the whole line, which works because the
    // number parsers stop at the next blank.
    auto at = [&](int field) -> const char* { return start[field] ? start[field] : zero; };
    r.state = *at(2);
    r.ppid = std::atoi(at(3));
    r.minflt = std::strtoull(at(9), nullptr, 10);
    r.cminflt = std::strtoull(at(10), nullptr, 10);
    r.majflt = std::strtoull(at(11), nullptr, 10);
    r.cmajflt = std::strtoull(at(12), nullptr, 10);
    r.utime = std::strtoll(at(13), nullptr, 10);
    r.stime = std::strtoll(at(14), nullptr, 10);
    r.cutime = std::strtoll(at(15), nullptr, 10);
    r.cstime = std::strtoll(at(16), nullptr, 10);
    r.nswap = std::strtoull(at(35), nullptr, 10);
    r.cnswap = std::strtoull(at(36), nullptr, 10);
    return 1;
}

int ProcessTable::GetProcInfo() {
    static const char* const kFn = "int ProcessTable::GetProcInfo()";
    dprintfx(D_FULLDEBUG, "OS_JITTER: Enter %s\n", kFn);
    NumProcs = 0;
    std::string dir = std::string(root_.c_str()) + "/proc";
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        dprintfx(D_PROCTREE | 0x20000000, "Cannot open /proc directory.\n");
        dprintfx(D_FULLDEBUG, "OS_JITTER: Leave %s\n", kFn);
        return 0;
    }
    while (dirent* e = ::readdir(d)) {
        const char* name = e->d_name;
        if (!(std::isdigit(static_cast<unsigned char>(name[0])) ||
              (name[0] == '.' && std::isdigit(static_cast<unsigned char>(name[1])))))
            continue;
        char path[4096];
        std::snprintf(path, sizeof path, "%s/%s/stat", dir.c_str(), name);
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        // A process that ended after the listing is skipped, not a failed snapshot.
        if (fd < 0) continue;
        char buf[1024];
        // One byte stays free for the terminator. A process can also end between open and read;
        // the read then fails and the process is skipped.
        ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n <= 0) continue;
        buf[n] = '\0';
        // Blanks plus one, so blanks inside a command name raise the count: this is a lower bound,
        // not an exact check. A file that falls short abandons the whole snapshot, unlike a
        // process that has vanished.
        int items = 1;
        for (ssize_t i = 0; i < n; ++i) items += buf[i] == ' ' ? 1 : 0;
        if (items < 42) {
            dprintfx(D_PROCTREE | 0x20000000, "Error: file %s has only %d item(s) instead of %d.\n", path,
                     items, 42);
            ::closedir(d);
            dprintfx(D_FULLDEBUG, "OS_JITTER: Leave %s\n", kFn);
            return 0;
        }
        if (static_cast<size_t>(NumProcs) >= procInfo.size()) {
            // Growing may move the records, which is why walk_tree takes their addresses only
            // after the scan is complete.
            procInfo.resize(procInfo.size() + 99);
            dprintfx(D_ALWAYS, "Allocating ProcInfo Table for %d processes.\n",
                     static_cast<int>(procInfo.size()));
        }
        // Wipes what an earlier snapshot left in the slot. NumProcs rises only after a successful
        // parse, so a rejected line's slot is used again.
        procInfo[static_cast<size_t>(NumProcs)] = _ProcInfo();
        if (!setFieldsFromStat(procInfo[static_cast<size_t>(NumProcs)], buf)) continue;
        ++NumProcs;
    }
    ::closedir(d);
    dprintfx(D_FULLDEBUG, "OS_JITTER: Leave %s\n", kFn);
    return 1;
}

int ProcessTable::walk_tree() {
    static const char* const kFn = "int ProcessTable::walk_tree()";
    dprintfx(D_FULLDEBUG, "OS_JITTER: Enter %s\n", kFn);
    dprintfx(D_PROCTREE, "WALK_TREE: (uid, euid) before open kernel files: (%d, %d)\n",
             static_cast<int>(::getuid()), static_cast<int>(::geteuid()));
    if (!GetProcInfo()) {
        dprintfx(D_FULLDEBUG, "OS_JITTER: Leave %s\n", kFn);
        return 0;
    }
    for (size_t i = 0; i < count_; ++i) entries[i].clear();
    size_t want = static_cast<size_t>(NumProcs) + 1;
    // Rebuilds the table when it is too small or more than twice the need: 300 processes in 1024
    // entries (600 < 1024) shrink it to 301, while 1000 processes leave it alone.
    if (want > entries.size() || 2 * static_cast<size_t>(NumProcs) < entries.size()) {
        entries.clear();
        entries.resize(want);
    }
    dprintfx(D_PROCTREE, "NumProcs = %d,  MAX_PROCS = %d, size = %d\n", NumProcs, 1024,
             static_cast<int>(entries.size()));
    for (int i = 0; i < NumProcs; ++i) {
        ProcessTableEntry& e = entries[static_cast<size_t>(i)];
        const _ProcInfo& r = procInfo[static_cast<size_t>(i)];
        e.pid = r.pid;
        e.ppid = r.ppid;
        // The zombie state takes precedence over the other two names.
        const char* name = r.state == 'Z' ? "*zombie*" : r.pid == 0 ? "*kernel*" : r.comm;
        std::snprintf(e.name, sizeof e.name, "%s", name);
        e.procInfo = &r;
    }
    count_ = static_cast<size_t>(NumProcs);
    dprintfx(D_PROCTREE, "WALK_TREE: (uid, euid) after open kernel files: (%d, %d)\n",
             static_cast<int>(::getuid()), static_cast<int>(::geteuid()));
    dprintfx(D_FULLDEBUG, "OS_JITTER: Leave %s\n", kFn);
    return 1;
}

ProcessTableEntry* ProcessTable::find(int pid) {
    for (size_t i = 0; i < count_; ++i)
        if (entries[i].pid == pid) return &entries[i];
    return nullptr;
}

// Adds to both sums without resetting them. The starter's own time goes to starterUsage, but that
// of its ended children belongs to the job. An invalid record is logged and left out, and the rest
// still counts.
void ProcessTable::collect_job_usage(ProcessTableEntry* starter, rusage64& starterUsage, rusage64& jobUsage,
                                     const std::function<void(rusage64*)>& scale) {
    if (!starter) return;
    starter->get_usage();
    if (scale) {
        scale(starter->usage.get());
        scale(starter->childUsage.get());
    }
    if (update_rusage(starterUsage, *starter->usage) == -4)
        dprintfx(D_ALWAYS, "STARTD: Invalid starter rusage data found in process tree\n");
    if (update_rusage(jobUsage, *starter->childUsage) == -4)
        dprintfx(D_ALWAYS, "ALWAYS: Invalid starter child rusage data found in process tree\n");
    scan_tree(starter->pid, jobUsage, scale);
}

void ProcessTable::scan_tree(int starterPid, rusage64& jobUsage,
                             const std::function<void(rusage64*)>& scale) {
    // Result list and work queue in one: each process found is appended and later searched for its
    // own children. Starter 100 with children 110 and 120, and 130 below 110, gives 100, 110, 120,
    // 130.
    std::vector<int> pids{starterPid};
    dprintfx(D_PROCTREE, "scan_tree() : starter_pid = %d\n", starterPid);
    for (size_t k = 0; k < pids.size(); ++k) {
        for (size_t i = 0; i < count_; ++i) {
            ProcessTableEntry& e = entries[i];
            // The second test keeps a process that is its own parent from being added again and
            // again.
            if (e.ppid != pids[k] || e.pid == pids[k]) continue;
            // More pids than processes plus the starter means one was added twice, as with a loop
            // in the parent links. What was summed so far stays in jobUsage.
            if (pids.size() > static_cast<size_t>(NumProcs)) {
                dprintfx(D_ALWAYS, "scan_tree() : Fatal error ... number of processes greater than %d ...\n",
                         NumProcs);
                return;
            }
            pids.push_back(e.pid);
            e.get_usage();
            if (scale) {
                scale(e.usage.get());
                scale(e.childUsage.get());
            }
            if (update_rusage(jobUsage, *e.usage) == -4)
                dprintfx(D_ALWAYS, "STARTD: Invalid rusage data found in process tree\n");
            if (update_rusage(jobUsage, *e.childUsage) == -4)
                dprintfx(D_ALWAYS, "STARTD: Invalid child rusage data found in process tree\n");
        }
    }
    dprintfx(D_PROCTREE, "scan_tree() : Content of pid_table[] :\n");
    for (int p : pids) dprintfx(D_PROCTREE, "  %d\n", p);
}

// Direct children only; out needs room for max pids. More children than that give 0, the same
// answer as none.
int ProcessTable::get_child_pids(int pid, int max, int* out) {
    if (count_ == 0) return 0;
    int n = 0;
    for (size_t i = 0; i < count_; ++i) {
        if (entries[i].ppid != pid) continue;
        if (n >= max) {
            dprintfx(D_ALWAYS, "get_child_pids() : Fatal error ... number of processes greater than %d ...\n",
                     max);
            return 0;
        }
        out[n++] = entries[i].pid;
    }
    return n;
}

// Frees only the usage blocks; entries and records stay, so find still works and get_usage can
// build the blocks anew.
void ProcessTable::freeNodes() {
    for (size_t i = 0; i < count_; ++i) {
        entries[i].usage.reset();
        entries[i].childUsage.reset();
    }
}
