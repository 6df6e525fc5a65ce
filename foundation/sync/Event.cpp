/*
 * One mutex guards the posted flag, the value and the waiter count, while one condition variable
 * serves both threads waiting for a post and a destructor waiting for those threads to leave.
 */
#include "sync/Event.h"

Event::~Event() {
    std::unique_lock<std::mutex> g(m_);
    if (!posted_) {
        posted_ = true;
        value_ = -1;
        cv_.notify_all();
    }
    // A woken waiter still reads value_ and decrements waiters_, so the members must stay alive
    // until the last one has done so.
    cv_.wait(g, [&] { return waiters_ == 0; });
}

void Event::post(int value) {
    std::lock_guard<std::mutex> g(m_);
    if (posted_) return;
    posted_ = true;
    value_ = value;
    cv_.notify_all();
}

int Event::wait() {
    std::unique_lock<std::mutex> g(m_);
    ++waiters_;
    cv_.wait(g, [&] { return posted_; });
    int v = value_;
    if (--waiters_ == 0) cv_.notify_all();
    return v;
}

int Event::wait_for(long ms) {
    std::unique_lock<std::mutex> g(m_);
    ++waiters_;
    bool ok = cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return posted_; });
    int v = ok ? value_ : -2;
    if (--waiters_ == 0) cv_.notify_all();
    return v;
}

int Event::posted() const {
    std::lock_guard<std::mutex> g(m_);
    return posted_;
}

void Event::reset() {
    std::lock_guard<std::mutex> g(m_);
    posted_ = false;
    value_ = 0;
}

int Event::waiters() const {
    std::lock_guard<std::mutex> g(m_);
    return waiters_;
}
