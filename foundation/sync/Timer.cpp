/*
 * Runs all timers from one detached thread that sleeps until the earliest deadline. Arming a timer
 * puts it into a set ordered by deadline; when its time comes the thread takes it out, marks it
 * expired and posts 0 to its event, while cancel posts -1. The service's mutex guards the set and
 * the timers' fields, and Timer's methods take it before they call arm or disarm, which do not
 * lock.
 */
#include "sync/Timer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "sync/Event.h"

struct timeval Timer::tod = {0, 0};
struct timeval Timer::window_time = {0, 0};
struct timeval* Timer::select_timer = nullptr;

namespace zv {

// One thread runs out every armed timer. All Timer fields are guarded by m.
class TimerService {
public:
    static TimerService& get() {
        static TimerService* s = new TimerService;  // never destroyed: its thread runs to exit
        return *s;
    }

    // A steady clock, so setting the system time does not move a deadline.
    static long long now_us() {
        using namespace std::chrono;
        return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    }

    void arm(Timer* t, long long deadline) {
        // Must come before deadline_us_ changes, since the old deadline is part of the key to
        // erase.
        disarm(t);
        t->deadline_us_ = deadline;
        t->state_ = Timer::TIMER_ARMED;
        queue_.insert({deadline, t});
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        }
        cv_.notify_all();
    }

    void disarm(Timer* t) {
        // Leaves state_ to the caller, who must change it only afterwards: a timer not marked
        // armed would stay in the set. The service thread is not woken; at worst it wakes at the
        // old deadline and waits again.
        if (t->state_ == Timer::TIMER_ARMED) queue_.erase({t->deadline_us_, t});
    }

    std::mutex m;

private:
    void run() {
        std::unique_lock<std::mutex> g(m);
        for (;;) {
            if (queue_.empty()) {
                cv_.wait(g);
                continue;
            }
            long long first = queue_.begin()->first;
            long long now = now_us();
            if (first > now) {
                cv_.wait_for(g, std::chrono::microseconds(first - now));
                continue;
            }
            Timer* t = queue_.begin()->second;
            queue_.erase(queue_.begin());
            t->state_ = Timer::TIMER_EXPIRED;
            // Posted with m held, so nothing that post does may call a locking Timer method.
            if (t->event_) t->event_->post(0);
        }
    }

    std::condition_variable cv_;
    // The pointer in the key lets timers with equal deadlines stand side by side.
    std::set<std::pair<long long, Timer*>> queue_;
    bool started_ = false;
};

}  // namespace zv

using zv::TimerService;

// Once this returns, the service holds no pointer to the timer.
Timer::~Timer() {
    TimerService& s = TimerService::get();
    std::lock_guard<std::mutex> g(s.m);
    s.disarm(this);
}

// A negative ms changes nothing; 0 is due at once. Enabling an armed timer replaces its deadline
// and event without posting to the old event.
int Timer::enable(long ms, Event* ev) {
    if (ms < 0) return 0;
    TimerService& s = TimerService::get();
    std::lock_guard<std::mutex> g(s.m);
    event_ = ev;
    s.arm(this, TimerService::now_us() + static_cast<long long>(ms) * 1000);
    return 1;
}

int Timer::cancel() {
    TimerService& s = TimerService::get();
    std::lock_guard<std::mutex> g(s.m);
    if (state_ != TIMER_ARMED && state_ != TIMER_SUSPENDED) return 0;
    s.disarm(this);
    state_ = TIMER_CANCELLED;
    if (event_) event_->post(-1);
    return 1;
}

static void to_timeval(long long us, struct timeval& tv) {
    if (us < 0) us = 0;
    tv.tv_sec = us / 1000000;
    tv.tv_usec = us % 1000000;
}

// left is written only when the timer was armed. An overdue timer that has not been run out yet is
// suspended with 0 left.
int Timer::suspend(struct timeval& left) {
    TimerService& s = TimerService::get();
    std::lock_guard<std::mutex> g(s.m);
    if (state_ != TIMER_ARMED) return state_;
    left_us_ = deadline_us_ - TimerService::now_us();
    if (left_us_ < 0) left_us_ = 0;
    s.disarm(this);
    state_ = TIMER_SUSPENDED;
    to_timeval(left_us_, left);
    return TIMER_SUSPENDED;
}

int Timer::resume(struct timeval& left) {
    TimerService& s = TimerService::get();
    std::lock_guard<std::mutex> g(s.m);
    if (state_ != TIMER_SUSPENDED) return state_;
    to_timeval(left_us_, left);
    s.arm(this, TimerService::now_us() + left_us_);
    return TIMER_ARMED;
}

long Timer::get_remaining_time() const {
    TimerService& s = TimerService::get();
    std::lock_guard<std::mutex> g(s.m);
    long long us = 0;
    if (state_ == TIMER_ARMED)
        us = deadline_us_ - TimerService::now_us();
    else if (state_ == TIMER_SUSPENDED)
        us = left_us_;
    // Rounded down: 1999 microseconds give 1, and 0 may also mean an armed timer with under a
    // millisecond to go.
    return us > 0 ? static_cast<long>(us / 1000) : 0;
}

// sec may be negative. An armed timer moved into the past is run out at once; a suspended one with
// 2 seconds left and sec -5 stops at 0.
int Timer::adjust(long sec) {
    TimerService& s = TimerService::get();
    std::lock_guard<std::mutex> g(s.m);
    long long d = static_cast<long long>(sec) * 1000000;
    if (state_ == TIMER_ARMED) {
        s.arm(this, deadline_us_ + d);
    } else if (state_ == TIMER_SUSPENDED) {
        left_us_ += d;
        if (left_us_ < 0) left_us_ = 0;
    }
    return state_;
}

int Timer::state() const {
    TimerService& s = TimerService::get();
    std::lock_guard<std::mutex> g(s.m);
    return state_;
}

long Timer::expiry() const {
    TimerService& s = TimerService::get();
    std::lock_guard<std::mutex> g(s.m);
    if (state_ != TIMER_ARMED) return -1;
    using namespace std::chrono;
    long long wall_us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    // Adds the steady time left to the wall clock, so the answer shifts when the system time is
    // set.
    return static_cast<long>((wall_us + (deadline_us_ - TimerService::now_us())) / 1000);
}

void Timer::selectDelay(long ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
