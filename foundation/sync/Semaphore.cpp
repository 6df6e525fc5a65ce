#include "sync/Semaphore.h"

// State: value_ free units; readers_ shared holders, which together own one unit.
// Exclusive means no free unit and no readers; a write hold owns one unit.

SemInternal::SemInternal(int value, int readers)
    : value_(value), readers_(readers < 0 ? 0 : readers) {}

bool SemInternal::may_read() const {
    if (writers_waiting_ > 0 || promoting_ > 0) return false;
    return readers_ > 0 || value_ > 0;
}

void SemInternal::p() {
    std::unique_lock<std::mutex> g(m_);
    ++writers_waiting_;
    cv_.wait(g, [&] { return value_ > 0 && readers_ == 0 && promoting_ == 0; });
    --writers_waiting_;
    --value_;
}

void SemInternal::pr() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return may_read(); });
    if (readers_ == 0) --value_;
    ++readers_;
}

// Waiters are woken while the mutex is held: a woken thread may release the last
// reference of the object that owns this lock and destroy it right after.
void SemInternal::v() {
    std::lock_guard<std::mutex> g(m_);
    if (readers_ > 0) {
        if (--readers_ == 0) ++value_;
    } else {
        ++value_;
    }
    cv_.notify_all();
}

int SemInternal::pr_promote() {
    std::lock_guard<std::mutex> g(m_);
    if (readers_ != 1 || promoting_) return 0;
    readers_ = 0;  // the readers' unit becomes the writer's
    return 1;
}

int SemInternal::promote() {
    std::unique_lock<std::mutex> g(m_);
    if (readers_ == 0) return 0;  // not held shared: nothing to promote
    if (promoting_ > 0) {
        // Another promotion waits for us to leave: leave, then queue as a writer.
        if (--readers_ == 0) ++value_;
        ++writers_waiting_;
        cv_.notify_all();
        cv_.wait(g, [&] { return value_ > 0 && readers_ == 0 && promoting_ == 0; });
        --writers_waiting_;
        --value_;
        return 0;
    }
    ++promoting_;
    cv_.wait(g, [&] { return readers_ == 1; });
    --promoting_;
    readers_ = 0;
    cv_.notify_all();
    return 1;
}

void SemInternal::demote() {
    std::lock_guard<std::mutex> g(m_);
    if (readers_ > 0) return;  // already shared
    readers_ = 1;  // the writer's unit becomes the readers'
    cv_.notify_all();
}

int SemInternal::value() const {
    std::lock_guard<std::mutex> g(m_);
    return value_;
}

int SemInternal::reader_count() const {
    std::lock_guard<std::mutex> g(m_);
    return readers_;
}

const char* SemInternal::state() const {
    std::lock_guard<std::mutex> g(m_);
    if (readers_ > 0) return "Shared Lock";
    if (value_ <= 0) return "Locked Exclusive";
    return "Unlocked";
}
