// Semaphore: a counting lock with shared (read) holds, promote and demote.
// Semaphore(1, 0, 0) is a mutex / reader-writer lock; Semaphore(0, 0, 0) a signal
// that starts unposted. All operations are thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>

class Thread;

class SemInternal {
public:
    explicit SemInternal(int value) : value_(value) {}
    virtual ~SemInternal() = default;
    void p();           // exclusive hold: waits for a free unit and no readers
    void pr();          // shared hold: waits while no unit is free
    void v();           // releases one hold (shared when readers exist, else exclusive)
    int pr_promote();   // shared -> exclusive when this is the only reader; 1 done, 0 not
    void promote();     // shared -> exclusive, waiting for other readers to leave
    void demote();      // exclusive -> shared
    int value() const { return value_; }
    int reader_count() const { return readers_; }
    // Text of the state for traces: "Unlocked", "Locked Exclusive" or "Shared Lock".
    const char* state() const;

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    int value_;
    int readers_ = 0;
    int promoting_ = 0;
};

class Semaphore {
public:
    Semaphore(int value = 1, int = 0, int = 0) : impl_(new SemInternal(value)) {}
    ~Semaphore() { delete impl_; }
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void p() { impl_->p(); }
    void pr() { impl_->pr(); }
    void v() { impl_->v(); }
    void p(Thread*) { impl_->p(); }
    void pr(Thread*) { impl_->pr(); }
    void v(Thread*) { impl_->v(); }
    int pr_promote() { return impl_->pr_promote(); }
    void promote() { impl_->promote(); }
    void demote() { impl_->demote(); }
    SemInternal* internal() const { return impl_; }

private:
    SemInternal* impl_;
};
