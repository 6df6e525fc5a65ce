/*
 * Runs an action on a lazily started thread when a wakeup, a periodic interval or a one-shot
 * deadline falls due. Callers change the schedule under m_ and notify cv_; the loop in run() then
 * works out afresh what is due. The same cv_ tells wait_till_inactive that a run has ended.
 */
#include "sync/IntervalTimer.h"

#include <chrono>
#include <utility>

namespace {

const char* const kSynch = "interval timer synch";

long long steady_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

long long wall_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

class FnAction : public IntervalTimer::Action {
public:
    explicit FnAction(std::function<void()> fn) : fn_(std::move(fn)) {}
    void run() override {
        if (fn_) fn_();
    }

private:
    std::function<void()> fn_;
};

}  // namespace

IntervalTimer::IntervalTimer() = default;

IntervalTimer::IntervalTimer(int ms, Action* action) : action_(action) {
    if (ms > 0) update_interval(ms);
}

IntervalTimer::IntervalTimer(int ms, std::function<void()> fn)
    : IntervalTimer(ms, new FnAction(std::move(fn))) {}

IntervalTimer::~IntervalTimer() {
    update_interval(0);
    cancel();
    wait_till_inactive();
    {
        std::lock_guard<std::mutex> g(m_);
        // Set under m_, which run() holds from testing quit_ until it sleeps, so the notify cannot
        // slip in between and leave join() waiting.
        quit_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    delete action_;
    action_ = nullptr;
    synch_.p();
    ZV_UNLOCK(synch_, kSynch);
}

void IntervalTimer::post_ready() { ZV_UNLOCK(synch_, kSynch); }

void IntervalTimer::IntervalAction() {
    if (action_) action_->run();
}

void IntervalTimer::start_thread() {
    if (!thread_.joinable() && !quit_) thread_ = std::thread([this] { run(); });
}

void IntervalTimer::update_interval(int ms) {
    {
        std::lock_guard<std::mutex> g(m_);
        interval_ms_ = ms > 0 ? ms : 0;
        if (interval_ms_ > 0) {
            next_due_us_ = steady_us() + static_cast<long long>(interval_ms_) * 1000;
            start_thread();
        }
    }
    cv_.notify_all();
}

void IntervalTimer::wakeup() {
    {
        std::lock_guard<std::mutex> g(m_);
        wake_pending_ = true;
        start_thread();
    }
    cv_.notify_all();
}

void IntervalTimer::cancel() {
    {
        std::lock_guard<std::mutex> g(m_);
        interval_ms_ = 0;
        wake_pending_ = false;
        one_shot_ = false;
    }
    cv_.notify_all();
}

void IntervalTimer::schedule_at(long long epoch_ms) {
    {
        std::lock_guard<std::mutex> g(m_);
        one_shot_ = epoch_ms >= 0;
        if (one_shot_) {
            // The wall-clock target becomes a steady deadline here: 250 ms ahead gives now plus
            // 250000 us, and a past time gives a deadline already due.
            one_shot_us_ = steady_us() + (epoch_ms - wall_ms()) * 1000;
            start_thread();
        }
    }
    cv_.notify_all();
}

void IntervalTimer::stop() {
    update_interval(0);
    cancel();
    wait_till_inactive();
}

void IntervalTimer::wait_till_inactive() {
    std::unique_lock<std::mutex> g(m_);
    // On the timer's own thread active_ stays true until the action returns, so waiting here would
    // never end.
    if (thread_.joinable() && std::this_thread::get_id() == thread_.get_id()) return;
    cv_.wait(g, [&] { return !active_; });
}

int IntervalTimer::interval() const {
    std::lock_guard<std::mutex> g(m_);
    return interval_ms_;
}

long IntervalTimer::runs() const {
    std::lock_guard<std::mutex> g(m_);
    return runs_;
}

void IntervalTimer::run() {
    std::unique_lock<std::mutex> g(m_);
    while (!quit_) {
        long long now = steady_us();
        bool due = false;
        // Each pass consumes one cause, so a one-shot that is due together with a wakeup stays set
        // and runs on the next pass.
        if (wake_pending_) {
            wake_pending_ = false;
            due = true;
        } else if (interval_ms_ > 0 && now >= next_due_us_) {
            due = true;
        } else if (one_shot_ && now >= one_shot_us_) {
            one_shot_ = false;
            due = true;
        }
        if (!due) {
            bool timed = interval_ms_ > 0 || one_shot_;
            long long until = interval_ms_ > 0 ? next_due_us_ : one_shot_us_;
            if (one_shot_ && one_shot_us_ < until) until = one_shot_us_;
            if (!timed)
                cv_.wait(g);
            else
                cv_.wait_for(g, std::chrono::microseconds(until - now));
            continue;
        }
        // Counted from the start of this run, whatever caused it: with a 1000 ms interval, a
        // wakeup at 400 ms moves the next periodic run to 1400 ms. Missed periods do not pile up.
        if (interval_ms_ > 0) next_due_us_ = now + static_cast<long long>(interval_ms_) * 1000;
        active_ = true;
        // The action runs without m_, so it can itself call update_interval, wakeup or cancel,
        // which lock it.
        g.unlock();
        ZV_READ_LOCK(synch_, kSynch);
        IntervalAction();
        post_ready();
        g.lock();
        active_ = false;
        ++runs_;
        cv_.notify_all();
    }
}
