// Readers of the machine's memory, paging, load and idle figures from Linux: a
// snapshot of /proc/meminfo and /proc/stat taken at most every half second, the
// load average, terminal access times and the utmp login records. Every path is
// under the readers' root prefix (empty: the real files; tests point it at a
// fixture tree). One MachineReaders belongs to the node's machine record and is
// used under its readers_lock; it has no lock of its own.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <functional>

#include "base/zvstring.h"

class MachineReaders {
public:
    struct Snapshot {
        int64_t total_real = 0, free_real = 0, total_swap = 0, free_swap = 0;
        int64_t huge_size = 0, huge_count = 0, huge_free = 0;
        int32_t swap_in = 0, swap_out = 0;
        int32_t sec = 0, usec = 0;
        int32_t state = 0;  // -1 while filled or after a failed read, 0 complete
    };

    MachineReaders();

    // Root prefix of every file read ("" for the real system).
    void setRoot(const string& root) { root_ = root; }
    const string& root() const { return root_; }
    string path(const char* p) const { return root_ + p; }
    // Time source (tests); default gettimeofday.
    void setClock(std::function<timeval()> c) { clock_ = std::move(c); }
    timeval now() const { return clock_(); }

    // Refreshes the snapshot; 0 done or skipped (within half a second), -1 failure.
    int read_proc_fs();
    const Snapshot& current() const { return *cur_; }
    const Snapshot& previous() const { return *prev_; }

    int64_t calc_total_regular_real_mem() const;
    int64_t calc_total_config_real_mem() const;  // megabytes, half up
    int64_t calc_total_nonpinned_real_mem() const { return calc_total_regular_real_mem(); }
    int64_t calc_free_real_mem() const;
    int64_t calc_total_virt_mem() const;
    int64_t calc_free_virt_mem() const;
    int64_t calc_pages_freed() const { return 0; }
    int64_t calc_pages_scanned() const { return 0; }
    int64_t calc_large_page_free() const;
    int64_t calc_large_page_count() const;
    int64_t calc_large_page_size() const;            // bytes
    int64_t calc_total_large_page_real_mem() const;  // megabytes
    // Pages per second since the previous snapshot. A clock step back or a zero
    // interval keeps the last rate.
    int64_t calc_pages_paged_in();
    int64_t calc_pages_paged_out();
    // One-minute load average, -1.0 when unreadable.
    float calc_load_avg() const;

    // Seconds since /dev/<line> was accessed (0 when in the future).
    int ttyIdleTime(const string& line) const;
    // Minimum terminal idle time of the utmp user processes and of the two idle
    // devices (empty names are skipped); INT32_MAX when utmp cannot be read (ok false).
    int terminalIdle(const string& dev1, const string& dev2, bool& ok) const;

private:
    int64_t rate(bool in);

    string root_;
    std::function<timeval()> clock_;
    Snapshot recs_[2];
    Snapshot* cur_;
    Snapshot* prev_;
    bool first_in_ = true, first_out_ = true;
    int64_t last_in_ = 0, last_out_ = 0;
};

// Free space of the file system holding path in kilobytes, minus 512 (0 when the
// path cannot be examined).
int64_t zv_calc_disk(const char* path);
