// Private segment key ranges for configuration tests, removed when a fixture ends,
// at exit and on fatal signals, so that no test leaves a segment behind.
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

namespace zvtest {

constexpr int kMaxRanges = 64;
inline std::atomic<unsigned> g_ranges[kMaxRanges];

// Removes every segment and semaphore whose key is in base|1 .. base|255 (async-signal-safe).
inline void removeKeyRange(unsigned base) {
    for (unsigned n = 0; n < 256; ++n) {
        key_t key = static_cast<key_t>(base | n);
        int shm = shmget(key, 0, 0);
        if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
        int sem = semget(key, 0, 0);
        if (sem >= 0) semctl(sem, 0, IPC_RMID);
    }
}

inline void removeAllRanges() {
    for (auto& r : g_ranges) {
        unsigned b = r.exchange(0);
        if (b) removeKeyRange(b);
    }
}

inline void onFatal(int sig) {
    removeAllRanges();
    signal(sig, SIG_DFL);
    raise(sig);
}

// A fresh key base (low byte 0) unique to this process and call; registered for clean-up.
inline unsigned newKeyBase() {
    static std::atomic<unsigned> serial{0};
    static bool installed = [] {
        std::atexit(removeAllRanges);
        for (int s : {SIGINT, SIGTERM, SIGABRT, SIGSEGV, SIGBUS}) signal(s, onFatal);
        return true;
    }();
    (void)installed;
    // 64 ranges a process (a test may hold dozens at once: a range of an earlier call
    // must not be taken again while it lives), 16 bits of the pid between processes.
    unsigned base =
        0x40000000u | ((static_cast<unsigned>(getpid()) & 0xFFFFu) << 14) | ((serial++ & 0x3Fu) << 8);
    for (auto& r : g_ranges) {
        unsigned zero = 0;
        if (r.compare_exchange_strong(zero, base)) break;
    }
    removeKeyRange(base);
    return base;
}

struct KeyRange {
    unsigned base = newKeyBase();
    ~KeyRange() {
        removeKeyRange(base);
        for (auto& r : g_ranges) {
            unsigned b = base;
            r.compare_exchange_strong(b, 0);
        }
    }
    int key(unsigned n) const { return static_cast<int>(base | n); }
};

}  // namespace zvtest
