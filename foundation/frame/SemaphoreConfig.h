// SemaphoreConfig: the process-wide configuration lock ("Configuration"). Transaction
// bodies run under one shared hold; reconfiguration, drain and shutdown take it for
// writing. A waiting writer keeps new readers out (except threads that already hold
// a shared hold), so a reconfiguration waits only for the bodies already running.
// Holds are counted per thread: v() on a thread that holds nothing does nothing, so
// code that "gives up the worker's read hold" is safe on paths that hold none.
// The lock ranks above the global thread control (Thread::gainControl): a thread that
// holds the control gives it up while it waits here and has it again on return.
#pragma once

#include <condition_variable>
#include <mutex>

class SemaphoreConfig {
public:
    SemaphoreConfig() = default;
    SemaphoreConfig(const SemaphoreConfig&) = delete;
    SemaphoreConfig& operator=(const SemaphoreConfig&) = delete;

    // who: the caller's full signature for the traces (flag 0x20); null uses the lock's.
    void p(const char* who = nullptr);  // exclusive
    // Exclusive, waiting at most ms milliseconds; false (nothing held) when not granted.
    bool pFor(int ms, const char* who = nullptr);
    void pr(const char* who = nullptr);  // shared
    // Releases the calling thread's hold (its write hold first, else one shared hold).
    void v(const char* who = nullptr);

    // "Unlocked", "Locked Exclusive" or "Shared Lock".
    const char* state() const;
    int sharedLocks() const;
    // Holds of the calling thread on this lock.
    int readHoldsOfThisThread() const;
    bool writeHeldByThisThread() const;
    // Writers waiting right now (for tests and traces).
    int waitingWriters() const;

private:
    const char* stateLocked() const;
    bool acquireWrite(const char* who, int ms);  // ms < 0: no limit
    mutable std::mutex m_;
    std::condition_variable cv_;
    int readers_ = 0;
    bool writer_ = false;
    int waiting_writers_ = 0;
};
