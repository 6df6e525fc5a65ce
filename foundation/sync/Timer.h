// Timer: a one-shot timer that posts an event when it runs out (0) or is
// cancelled (-1). All timers are served by one process-wide thread; the event is
// posted on that thread. Thread-safe. The event must outlive the timer's arming.
// TimerMgr and the static time values serve the single-threaded dispatcher.
#pragma once

#include <sys/time.h>

class Event;
namespace zv {
class TimerService;
}

class Timer {
public:
    // state(): the timer's state.
    enum { TIMER_IDLE = -1, TIMER_EXPIRED = 0, TIMER_ARMED = 1, TIMER_CANCELLED = 2, TIMER_SUSPENDED = 3 };

    Timer() = default;
    // Disarms the timer without posting its event.
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Arms (or re-arms) the timer to run out in ms milliseconds and then post 0 to ev
    // (ev may be null). Answers 1 when armed, 0 for a negative ms.
    int enable(long ms, Event* ev);
    // Stops an armed or suspended timer and posts -1 to its event; answers 1 when it
    // stopped one, 0 when the timer was not running.
    int cancel();
    // Armed: stops the countdown, fills left with the time left and answers 3.
    // Otherwise changes nothing and answers the state.
    int suspend(struct timeval& left);
    // Suspended: counts down again from the time left, fills left and answers 1.
    // Otherwise changes nothing and answers the state.
    int resume(struct timeval& left);
    // Milliseconds left while armed or suspended, else 0.
    long get_remaining_time() const;
    // Armed or suspended: moves the expiry by sec seconds (negative: sooner).
    // Answers the state.
    int adjust(long sec);
    int state() const;
    // Milliseconds since the epoch at which an armed timer runs out; -1 otherwise.
    long expiry() const;

    // Sleeps ms milliseconds.
    static void selectDelay(long ms);

    static struct timeval tod;          // time of day, refreshed by TimerMgr::refetchTod
    static struct timeval window_time;  // the dispatcher's select window
    static struct timeval* select_timer;

private:
    friend class zv::TimerService;
    long long deadline_us_ = 0;  // steady clock, while armed
    long long left_us_ = 0;      // while suspended
    Event* event_ = nullptr;
    int state_ = TIMER_IDLE;
};

class TimerMgr {
public:
    static void ready() { Timer::select_timer = &Timer::window_time; }
    static void refetchTod() { gettimeofday(&Timer::tod, nullptr); }
    static void init() {}
    static void lock() {}
    static void unlock() {}
    static void cancelPost() {}
};
