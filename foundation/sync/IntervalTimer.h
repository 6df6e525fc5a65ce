// IntervalTimer: runs IntervalAction on the timer's own thread every interval
// (milliseconds; 0 or below stops) and at once on wakeup(). The base action runs
// the Action object the timer owns, when it has one; subclasses override
// IntervalAction instead. Thread-safe.
// A subclass whose action uses its own members must call stop() first in its
// destructor, so no action runs while it is torn down. A timer must not be
// destroyed from its own action.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "sync/Semaphore.h"

class IntervalTimer {
public:
    class Action {
    public:
        virtual ~Action() = default;
        virtual void run() = 0;
    };

    IntervalTimer();
    // Takes ownership of action (may be null); a positive ms starts the timer.
    IntervalTimer(int ms, Action* action);
    IntervalTimer(int ms, std::function<void()> fn);
    // Sets the interval to 0, waits until inactive, deletes the held action.
    virtual ~IntervalTimer();
    IntervalTimer(const IntervalTimer&) = delete;
    IntervalTimer& operator=(const IntervalTimer&) = delete;

    // Called on the timer thread after each action: releases the timer's
    // "interval timer synch" hold taken for the action.
    virtual void post_ready();
    // New interval in milliseconds, counted from now; 0 or below stops periodic runs
    // (a wakeup still runs the action).
    virtual void update_interval(int ms);
    // 1 when the subclass guards its data with its own lock.
    virtual int lock_needed() { return 0; }
    virtual void IntervalAction();

    // Runs the action once, as soon as the timer thread is free.
    void wakeup();
    // Stops periodic runs and drops a pending wakeup; does not wait.
    void cancel();
    // Returns when the action is not running (at once on the timer's own thread).
    void wait_till_inactive();
    int interval() const;
    // Number of completed action runs.
    long runs() const;

protected:
    // update_interval(0), cancel() and wait_till_inactive().
    void stop();
    // Runs the action once at epoch_ms (milliseconds since the epoch); negative clears.
    void schedule_at(long long epoch_ms);

private:
    void start_thread();  // m_ held
    void run();

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::thread thread_;
    Semaphore synch_{1, 0, 0};
    Action* action_ = nullptr;
    int interval_ms_ = 0;
    long long next_due_us_ = 0;  // steady clock
    long long one_shot_us_ = 0;  // steady clock, while one_shot_
    bool one_shot_ = false;
    bool wake_pending_ = false;
    bool active_ = false;
    bool quit_ = false;
    long runs_ = 0;
};
