// /proc snapshot, paging rates, load average and idle-time readers.
#include "MachineReaders.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <utmp.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/dprintf.h"

namespace {
timeval systemClock() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    return tv;
}
int64_t nonNegative(int64_t v) { return v < 0 ? 0 : v; }
}  // namespace

// Two records take turns as current and previous, so a rate can be formed without copying. Both
// start with zero time and zero figures: the first read is then far more than half a second after
// the epoch and is not skipped, and the calc methods return 0 until it has run.
MachineReaders::MachineReaders() : clock_(systemClock), cur_(&recs_[1]), prev_(&recs_[0]) {}

int MachineReaders::read_proc_fs() {
    static const char* const kFn = "int read_proc_fs()";
    timeval tv = clock_();
    // The microsecond difference may be negative and corrects the seconds: from 10 s 900000 us to
    // 11 s 200000 us is 1000000 - 700000 = 300000 us, which is too soon.
    long long elapsed =
        (static_cast<long long>(tv.tv_sec) - cur_->sec) * 1000000LL + (tv.tv_usec - cur_->usec);
    if (elapsed < 500000) return 0;
    // The older record is refilled and the newer one becomes the previous. A skipped call must
    // return before this swap, or the rates would lose their interval.
    Snapshot* fill = prev_;
    prev_ = cur_;
    cur_ = fill;
    // The time is stored before any file is opened, so a failed read also waits half a second
    // before it is tried again.
    cur_->sec = static_cast<int32_t>(tv.tv_sec);
    cur_->usec = static_cast<int32_t>(tv.tv_usec);
    // Marked failed up front: each early return below leaves -1 behind, and the calc methods then
    // answer 0 instead of showing half-filled figures.
    cur_->state = -1;

    FILE* f = std::fopen(path("/proc/stat").c_str(), "r");
    if (!f) {
        dprintfx(D_ALWAYS, "%s: fopen of /proc/stat failed.\n", kFn);
        return -1;
    }
    char line[1024];
    // A line longer than the buffer arrives in pieces, and each piece counts towards the 100.
    // Finding no swap line is not an error; the two counters then keep what the reused record
    // held.
    for (int n = 0; n < 100 && std::fgets(line, sizeof line, f); ++n) {
        if (std::strncmp(line, "swap", 4) != 0) continue;
        char word[1024];
        int a = 0, b = 0;
        if (std::sscanf(line, "%1023s %d %d", word, &a, &b) < 3) {
            std::fclose(f);
            return -1;
        }
        cur_->swap_in = a;
        cur_->swap_out = b;
        break;
    }
    std::fclose(f);

    f = std::fopen(path("/proc/meminfo").c_str(), "r");
    if (!f) {
        dprintfx(D_ALWAYS, "%s: fopen of /proc/meminfo failed.\n", kFn);
        return -1;
    }
    // Pairs a line prefix with the snapshot field it fills, so another figure needs just one more
    // table row.
    struct Key {
        const char* text;
        int64_t Snapshot::*field;
    };
    static const Key keys[] = {
        {"MemTotal:", &Snapshot::total_real},     {"MemFree:", &Snapshot::free_real},
        {"SwapTotal", &Snapshot::total_swap},     {"SwapFree:", &Snapshot::free_swap},
        {"Hugepagesize:", &Snapshot::huge_size},  {"HugePages_Total:", &Snapshot::huge_count},
        {"HugePages_Free:", &Snapshot::huge_free}};
    // The keys may come in any order and a missing one is not an error. A matching line without a
    // number fails the whole read.
    while (std::fgets(line, sizeof line, f)) {
        for (const Key& k : keys) {
            if (std::strncmp(line, k.text, std::strlen(k.text)) != 0) continue;
            char word[1024];
            long long v = 0;
            if (std::sscanf(line, "%1023s %lld", word, &v) < 2) {
                std::fclose(f);
                return -1;
            }
            cur_->*k.field = v;
            break;
        }
    }
    // Reached only when both files were opened and no matched line was malformed.
    cur_->state = 0;
    std::fclose(f);
    dprintfx(D_FULLDEBUG,
             "%s: total_real_mem: %lld KB, free_real_mem: %lld KB, total_virt_mem: %lld KB, free_virt_mem: "
             "%lld KB "
             "large_page_size %lld KB, large_page_count %lld, large_page_free %lld\n",
             kFn, static_cast<long long>(cur_->total_real), static_cast<long long>(cur_->free_real),
             static_cast<long long>(cur_->total_swap), static_cast<long long>(cur_->free_swap),
             static_cast<long long>(cur_->huge_size), static_cast<long long>(cur_->huge_count),
             static_cast<long long>(cur_->huge_free));
    return 0;
}

int64_t MachineReaders::calc_total_regular_real_mem() const {
    return cur_->state == -1 ? 0 : nonNegative(cur_->total_real);
}

// Rounds on the remainder: 1535 KB is 1 MB with 511 left and gives 1, while 1536 KB leaves 512 and
// gives 2.
int64_t MachineReaders::calc_total_config_real_mem() const {
    int64_t kb = calc_total_regular_real_mem();
    return kb / 1024 + (kb % 1024 >= 512 ? 1 : 0);
}

int64_t MachineReaders::calc_free_real_mem() const {
    return cur_->state == -1 ? 0 : nonNegative(cur_->free_real);
}
// Virtual memory here means swap space alone; real memory is not added.
int64_t MachineReaders::calc_total_virt_mem() const {
    return cur_->state == -1 ? 0 : nonNegative(cur_->total_swap);
}
int64_t MachineReaders::calc_free_virt_mem() const {
    return cur_->state == -1 ? 0 : nonNegative(cur_->free_swap);
}

int64_t MachineReaders::calc_large_page_free() const {
    int64_t v = cur_->state == -1 ? 0 : cur_->huge_free;
    dprintfx(D_FULLDEBUG, "virt_mem: Number of free Large Page blocks = %lld.\n", static_cast<long long>(v));
    return v;
}

int64_t MachineReaders::calc_large_page_count() const {
    int64_t v = cur_->state == -1 ? 0 : cur_->huge_count;
    dprintfx(D_FULLDEBUG, "virt_mem: Total number of configured Large Page blocks = %lld.\n",
             static_cast<long long>(v));
    return v;
}

// The snapshot holds kilobytes, so a 2048 KB page gives 2097152 bytes.
int64_t MachineReaders::calc_large_page_size() const {
    int64_t v = cur_->state == -1 ? 0 : cur_->huge_size * 1024;
    dprintfx(D_FULLDEBUG, "virt_mem: Size of a Large Page block = %lld (byte).\n", static_cast<long long>(v));
    return v;
}

int64_t MachineReaders::calc_total_large_page_real_mem() const {
    if (cur_->state == -1) return 0;
    // Multiplying first keeps small pages from vanishing: 100 pages of 64 KB are 6400 / 1024 = 6
    // MB, whereas 64 / 1024 would already be 0.
    int64_t v = nonNegative(cur_->huge_count) * nonNegative(cur_->huge_size) / 1024;
    dprintfx(D_FULLDEBUG, "virt_mem: Total Large Page real memory = %lld MB\n", static_cast<long long>(v));
    return v;
}

// Works on the two stored snapshots, not on the time between calls, so repeated calls without a
// new snapshot give the same rate. Each direction has its own first-call flag and last rate, and
// its first call returns 0.
int64_t MachineReaders::rate(bool in) {
    bool& first = in ? first_in_ : first_out_;
    int64_t& last = in ? last_in_ : last_out_;
    if (first) {
        first = false;
        return 0;
    }
    // A failed snapshot on either side gives 0 but leaves the remembered rate alone.
    if (cur_->state == -1 || prev_->state == -1) return 0;
    int seconds = cur_->sec - prev_->sec;
    if (in) dprintfx(D_FULLDEBUG, "%s: seconds_incr=%d\n", "int64_t calc_pages_paged_in()", seconds);
    // A clock stepped back: no interval to divide by; the last rate stands.
    if (seconds < 0) return last;
    // Unsigned subtraction survives a counter that wraps its 32 bits: a stored -6 followed by 4
    // gives 10.
    uint32_t diff = in ? static_cast<uint32_t>(cur_->swap_in) - static_cast<uint32_t>(prev_->swap_in)
                       : static_cast<uint32_t>(cur_->swap_out) - static_cast<uint32_t>(prev_->swap_out);
    uint64_t r;
    // Beyond 999 seconds whole seconds are precise enough. Below that microseconds count: 300
    // pages from 10.9 s to 12.4 s is 300 / 1.5 = 200 per second, where the whole-second difference
    // of 2 would give 150.
    if (seconds > 999) {
        r = diff / static_cast<uint32_t>(seconds);
    } else {
        long long elapsed = static_cast<long long>(seconds) * 1000000LL + (cur_->usec - prev_->usec);
        if (elapsed <= 0) return last;
        r = static_cast<uint64_t>(diff) * 1000000ULL / static_cast<uint64_t>(elapsed);
    }
    uint32_t v = static_cast<uint32_t>(r);
    dprintfx(D_FULLDEBUG,
             in ? "virt_mem: Pages paged in from paging space per second = %u\n"
                : "virt_mem: Pages paged out to paging space per second = %u\n",
             v);
    last = v;
    return v;
}

int64_t MachineReaders::calc_pages_paged_in() { return rate(true); }
int64_t MachineReaders::calc_pages_paged_out() { return rate(false); }

float MachineReaders::calc_load_avg() const {
    FILE* f = std::fopen(path("/proc/loadavg").c_str(), "r");
    if (!f) return -1.0f;
    float a = 0, b = 0, c = 0;
    int n = std::fscanf(f, "%f %f %f", &a, &b, &c);
    std::fclose(f);
    // All three averages must parse for the file to count as readable, though just the first is
    // returned.
    return n == 3 ? a : -1.0f;
}

int MachineReaders::ttyIdleTime(const string& line) const {
    string p = path("/dev/") + line;
    struct stat st {};
    long long atime = 0;
    // A failed stat leaves atime at 0, so the device looks idle since the epoch and loses to any
    // recently used terminal in a minimum.
    if (::stat(p.c_str(), &st) != 0)
        dprintfx(D_FULLDEBUG, "Error on stat(%s,0x%llx), errno = %d\n", p.c_str(),
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&st)), errno);
    else
        atime = st.st_atime;
    long long idle = static_cast<long long>(now().tv_sec) - atime;
    if (idle < 0) return 0;
    return idle > INT_MAX ? INT_MAX : static_cast<int>(idle);
}

// INT_MAX with ok true means that no terminal was found; with ok false it means that utmp could
// not be opened, and the two devices are then not examined.
int MachineReaders::terminalIdle(const string& dev1, const string& dev2, bool& ok) const {
    ok = false;
    FILE* f = std::fopen(path("/var/run/utmp").c_str(), "r");
    if (!f) {
        dprintfx(D_ALWAYS, "fopen failure of /var/run/utmp\n");
        dprintfx(D_ALWAYS, "Cannot calculate user idle time\n");
        return INT_MAX;
    }
    ok = true;
    int minimum = INT_MAX;
    static_assert(sizeof(struct utmp) == 384, "utmp record layout");
    struct utmp rec;
    while (std::fread(&rec, sizeof rec, 1, f) == 1) {
        if (rec.ut_type != USER_PROCESS) continue;
        // ut_line need not end in a zero byte when the name fills it, hence the extra byte and the
        // explicit terminator.
        char line[sizeof rec.ut_line + 1];
        std::memcpy(line, rec.ut_line, sizeof rec.ut_line);
        line[sizeof rec.ut_line] = '\0';
        if (!line[0]) continue;
        int idle = ttyIdleTime(string(line));
        if (idle < minimum) minimum = idle;
    }
    std::fclose(f);
    for (const string* d : {&dev1, &dev2}) {
        if (d->empty()) continue;
        int idle = ttyIdleTime(*d);
        if (idle < minimum) minimum = idle;
        dprintfx(D_FULLDEBUG, "/dev/%s idle %d seconds\n", d->c_str(), idle);
    }
    return minimum;
}

int64_t zv_calc_disk(const char* path) {
    struct statfs fs {};
    if (!path || ::statfs(path, &fs) != 0) return 0;
    // Counts the blocks open to unprivileged users. For example, 1000 blocks of 4096 bytes are
    // 4000 KB and give 3488; 512 KB or less gives 0.
    long long kb = static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_bsize) / 1024;
    return kb > 512 ? kb - 512 : 0;
}
