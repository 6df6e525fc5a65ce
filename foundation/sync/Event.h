// Event: a one-shot signal carrying an int. Waiters block until it is posted;
// an event destroyed without being posted wakes its waiters with -1.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class Event {
public:
    Event() = default;
    virtual ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Posts value; later posts before a reset are ignored.
    void post(int value);
    // Posts 0 unless already posted.
    void post_ready() { post(0); }
    // Blocks until posted; answers the posted value.
    int wait();
    // As wait, but gives up after ms milliseconds answering -2.
    int wait_for(long ms);
    int posted() const;
    void reset();
    // Threads blocked in wait or wait_for now.
    int waiters() const;

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool posted_ = false;
    int value_ = 0;
    int waiters_ = 0;
};

// The event type the process, queue and shutdown code synchronise on.
class SynchronizationEvent : public Event {};
