#include "sync/Semaphore.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

// State: value_ free units; readers_ shared holders, which together own one unit.
// Exclusive means no free unit and no readers; a write hold owns one unit.
//
// The state is guarded by word_ (0 free, 1 held, 2 held with threads waiting for
// it); threads waiting for the state to change sleep on seq_, which every change
// that may let a waiter in advances. Both are futex words of this object: a wake
// after the object was destroyed by a woken thread only names a dead address,
// which the kernel ignores, and every waiter tolerates a spurious wake.

namespace {
void futexWait(std::atomic<uint32_t>& w, uint32_t expected) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&w), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void futexWake(std::atomic<uint32_t>& w, int count) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&w), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}
}  // namespace

SemInternal::SemInternal(int value, int readers) : value_(value), readers_(readers < 0 ? 0 : readers) {}

void SemInternal::lock() const {
    uint32_t c = 0;
    if (word_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    if (c != 2) c = word_.exchange(2, std::memory_order_acquire);
    while (c != 0) {
        futexWait(word_, 2);
        c = word_.exchange(2, std::memory_order_acquire);
    }
}

void SemInternal::unlock() const {
    if (word_.exchange(0, std::memory_order_release) == 2) futexWake(word_, 1);
}

// Called with the state held; answers with it held again.
template <class Pred>
void SemInternal::waitUntil(Pred ready) {
    while (!ready()) {
        uint32_t s = seq_.load(std::memory_order_relaxed);
        ++sleepers_;
        unlock();
        futexWait(seq_, s);
        lock();
        --sleepers_;
    }
}

// Called with the state held: advances seq_; answers whether anybody sleeps on it
// (the caller wakes them once it has let the state go).
bool SemInternal::changed() {
    seq_.fetch_add(1, std::memory_order_relaxed);
    return sleepers_ > 0;
}

void SemInternal::release(bool wake) {
    unlock();
    if (wake) futexWake(seq_, INT_MAX);
}

bool SemInternal::may_read() const {
    if (writers_waiting_ > 0 || promoting_ > 0) return false;
    return readers_ > 0 || value_ > 0;
}

void SemInternal::p() {
    lock();
    ++writers_waiting_;
    waitUntil([&] { return value_ > 0 && readers_ == 0 && promoting_ == 0; });
    --writers_waiting_;
    --value_;
    // Readers held back by this writer's wait may go on waiting: nothing for them changed.
    unlock();
}

void SemInternal::pr() {
    lock();
    waitUntil([&] { return may_read(); });
    if (readers_ == 0) --value_;
    ++readers_;
    unlock();
}

void SemInternal::v() {
    lock();
    if (readers_ > 0) {
        if (--readers_ == 0) ++value_;
    } else {
        ++value_;
    }
    release(changed());
}

int SemInternal::pr_promote() {
    lock();
    if (readers_ != 1 || promoting_) {
        unlock();
        return 0;
    }
    readers_ = 0;  // the readers' unit becomes the writer's
    unlock();
    return 1;
}

int SemInternal::promote() {
    lock();
    if (readers_ == 0) {  // not held shared: nothing to promote
        unlock();
        return 0;
    }
    if (promoting_ > 0) {
        // Another promotion waits for us to leave: leave, then queue as a writer.
        if (--readers_ == 0) ++value_;
        ++writers_waiting_;
        bool wake = changed();
        if (wake) {
            unlock();
            futexWake(seq_, INT_MAX);
            lock();
        }
        waitUntil([&] { return value_ > 0 && readers_ == 0 && promoting_ == 0; });
        --writers_waiting_;
        --value_;
        unlock();
        return 0;
    }
    ++promoting_;
    waitUntil([&] { return readers_ == 1; });
    --promoting_;
    readers_ = 0;
    release(changed());
    return 1;
}

void SemInternal::demote() {
    lock();
    if (readers_ > 0) {  // already shared
        unlock();
        return;
    }
    readers_ = 1;  // the writer's unit becomes the readers'
    release(changed());
}

int SemInternal::value() const {
    lock();
    int v = value_;
    unlock();
    return v;
}

int SemInternal::reader_count() const {
    lock();
    int r = readers_;
    unlock();
    return r;
}

const char* SemInternal::state() const {
    lock();
    const char* s = readers_ > 0 ? "Shared Lock" : value_ <= 0 ? "Locked Exclusive" : "Unlocked";
    unlock();
    return s;
}
