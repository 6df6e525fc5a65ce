// Semaphore: a counting lock with shared (read) holds, promote and demote.
// Semaphore(1, 0, 0) is a mutex / reader-writer lock; Semaphore(0, 0, 0) a signal
// that starts unposted (held exclusive); Semaphore(0, n, 0) starts held shared by n.
// All operations are thread-safe. The ZV_*_LOCK macros below trace holds at D_LOCK.
//
// Rules:
//  - The shared holders together take one unit of the value; the last one to
//    release gives it back. A write hold takes one unit and waits for no readers.
//  - Writers are preferred: while a write hold or a promotion waits, new shared
//    holds wait too. A shared hold is therefore not re-entrant: a thread that
//    holds it shared must not ask for it shared again.
//  - promote: the caller holds it shared. When no other promotion is pending it
//    waits until it is the only reader and becomes the writer without letting go
//    (answers 1). When another promotion is already pending, two promoters would
//    wait on each other for ever, so the later one gives up its shared hold and
//    waits as a plain writer (answers 0: what it read may have changed).
#pragma once

#include <atomic>
#include <cstdint>

#include "base/dprintf.h"

class Thread;

// The lock state, kept inline in its Semaphore (28 bytes, no heap object).
class SemInternal {
public:
    SemInternal(int value, int readers = 0);
    SemInternal(const SemInternal&) = delete;
    SemInternal& operator=(const SemInternal&) = delete;

    void p();                  // exclusive hold: waits for a free unit and no readers
    void pr();                 // shared hold: joins the readers or takes a free unit
    void v();                  // releases one hold (shared when readers exist, else exclusive)
    int pr_promote();          // shared -> exclusive only when the caller is the sole reader
                               // and nobody promotes; 1 done, 0 nothing changed
    int promote();             // shared -> exclusive; see the header comment for the answer
    void demote();             // exclusive -> shared, without letting other writers in between
    int value() const;         // free units
    int reader_count() const;  // current shared holds
    // Text of the state for traces: "Unlocked", "Locked Exclusive" or "Shared Lock".
    const char* state() const;

private:
    void lock() const;
    void unlock() const;
    template <class Pred>
    void waitUntil(Pred ready);
    bool changed();
    void release(bool wake);
    bool may_read() const;

    mutable std::atomic<uint32_t> word_{0};
    std::atomic<uint32_t> seq_{0};
    int value_;
    int readers_;
    int writers_waiting_ = 0;
    int promoting_ = 0;
    int sleepers_ = 0;
};

class Semaphore {
public:
    // value: free units; readers: shared holds it starts with (they own one unit,
    // so Semaphore(0, n, 0) is held shared by n); the third argument is unused.
    Semaphore(int value = 1, int readers = 0, int = 0) : impl_(value, readers) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void p() { impl_.p(); }
    void pr() { impl_.pr(); }
    void v() { impl_.v(); }
    void p(Thread*) { impl_.p(); }
    void pr(Thread*) { impl_.pr(); }
    void v(Thread*) { impl_.v(); }
    int pr_promote() { return impl_.pr_promote(); }
    int promote() { return impl_.promote(); }
    void demote() { impl_.demote(); }
    SemInternal* internal() const { return const_cast<SemInternal*>(&impl_); }

private:
    SemInternal impl_;
};

// Holds a semaphore until the end of the scope: for writing (p) or reading (pr);
// release lets it go earlier. Not copyable.
class SemaphoreGuard {
public:
    enum Mode { WRITE, READ };
    explicit SemaphoreGuard(Semaphore& s, Mode mode = WRITE) : s_(&s) {
        if (mode == READ)
            s.pr();
        else
            s.p();
    }
    ~SemaphoreGuard() { release(); }
    SemaphoreGuard(const SemaphoreGuard&) = delete;
    SemaphoreGuard& operator=(const SemaphoreGuard&) = delete;

    void release() {
        if (s_) s_->v();
        s_ = nullptr;
    }

private:
    Semaphore* s_;
};

namespace zv {

// Traced holds of a named lock; fn is the caller's __PRETTY_FUNCTION__.
inline void lock_read(Semaphore& s, const char* name, const char* fn) {
    SemInternal* i = s.internal();
    dprintfx(D_LOCK, "LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n", fn,
             name, i->state(), i->reader_count());
    s.pr();
    dprintfx(D_LOCK, "%s : Got %s read lock.  state = %s, %d shared locks\n", fn, name, i->state(),
             i->reader_count());
}

inline void lock_write(Semaphore& s, const char* name, const char* fn) {
    SemInternal* i = s.internal();
    dprintfx(D_LOCK, "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n",
             fn, name, i->state(), i->reader_count());
    s.p();
    dprintfx(D_LOCK, "%s : Got %s write lock.  state = %s, %d shared locks\n", fn, name, i->state(),
             i->reader_count());
}

// The trace shows the state before the release.
inline void unlock(Semaphore& s, const char* name, const char* fn) {
    SemInternal* i = s.internal();
    dprintfx(D_LOCK, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", fn, name, i->state(),
             i->reader_count());
    s.v();
}

// A traced hold of a named lock until the end of the scope (fn: the caller's
// __PRETTY_FUNCTION__, also in the release trace); release lets it go earlier.
class NamedLockGuard {
public:
    enum Mode { WRITE, READ };
    NamedLockGuard(Semaphore& s, const char* name, const char* fn, Mode mode) : s_(&s), name_(name), fn_(fn) {
        if (mode == READ)
            lock_read(s, name, fn);
        else
            lock_write(s, name, fn);
    }
    ~NamedLockGuard() { release(); }
    NamedLockGuard(const NamedLockGuard&) = delete;
    NamedLockGuard& operator=(const NamedLockGuard&) = delete;

    void release() {
        if (s_) unlock(*s_, name_, fn_);
        s_ = nullptr;
    }

private:
    Semaphore* s_;
    const char* name_;
    const char* fn_;
};

}  // namespace zv

#define ZV_READ_LOCK(sem, name) ::zv::lock_read((sem), (name), __PRETTY_FUNCTION__)
#define ZV_WRITE_LOCK(sem, name) ::zv::lock_write((sem), (name), __PRETTY_FUNCTION__)
#define ZV_UNLOCK(sem, name) ::zv::unlock((sem), (name), __PRETTY_FUNCTION__)
#define ZV_READ_GUARD(var, sem, name) \
    ::zv::NamedLockGuard var((sem), (name), __PRETTY_FUNCTION__, ::zv::NamedLockGuard::READ)
#define ZV_WRITE_GUARD(var, sem, name) \
    ::zv::NamedLockGuard var((sem), (name), __PRETTY_FUNCTION__, ::zv::NamedLockGuard::WRITE)
