#include "sync/Semaphore.h"

void SemInternal::p() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return value_ > 0 && readers_ == 0 && promoting_ == 0; });
    --value_;
}

void SemInternal::pr() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return value_ > 0 && promoting_ == 0; });
    ++readers_;
}

void SemInternal::v() {
    {
        std::lock_guard<std::mutex> g(m_);
        if (readers_ > 0) --readers_;
        else ++value_;
    }
    cv_.notify_all();
}

int SemInternal::pr_promote() {
    std::lock_guard<std::mutex> g(m_);
    if (readers_ != 1 || promoting_) return 0;
    readers_ = 0;
    --value_;
    return 1;
}

void SemInternal::promote() {
    std::unique_lock<std::mutex> g(m_);
    ++promoting_;
    cv_.wait(g, [&] { return readers_ == 1; });
    --promoting_;
    readers_ = 0;
    --value_;
    cv_.notify_all();
}

void SemInternal::demote() {
    {
        std::lock_guard<std::mutex> g(m_);
        ++value_;
        ++readers_;
    }
    cv_.notify_all();
}

const char* SemInternal::state() const {
    std::lock_guard<std::mutex> g(m_);
    if (readers_ > 0) return "Shared Lock";
    if (value_ <= 0) return "Locked Exclusive";
    return "Unlocked";
}
