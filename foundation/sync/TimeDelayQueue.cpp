/*
 * Keeps elements in a sorted vector and processes the front one whenever its time stamp has come.
 * Each change of the queue passes the front's time to the timer through rearm_locked, and
 * IntervalAction then works off what is due. One mutex guards the queue and the mark of the
 * element in process; it is free during process() but held during compare and get_timestamp, so
 * those two must not call the queue's locking methods.
 */
#include "sync/TimeDelayQueue.h"

#include <algorithm>
#include <ctime>
#include <utility>

TimeDelayQueue::TimeDelayQueue(Compare cmp) : cmp_(cmp) {}

TimeDelayQueue::TimeDelayQueue(Compare cmp, std::function<long(void*)> timestamp,
                               std::function<void(void*)> handler)
    : cmp_(cmp), timestamp_(std::move(timestamp)), handler_(std::move(handler)) {}

TimeDelayQueue::~TimeDelayQueue() {
    stop();
    std::lock_guard<std::mutex> g(qm_);
    queue_.clear();
}

long TimeDelayQueue::get_timestamp(void* e) { return timestamp_ ? timestamp_(e) : 0; }

void TimeDelayQueue::process(void* e) {
    if (handler_) handler_(e);
}

// Inserts before the first element that is strictly later: 20 put into 10, 20, 30 lands behind the
// old 20. Only the front's stamp is tested for being due, so a compare function must agree with
// the stamps.
void TimeDelayQueue::insert_locked(void* e) {
    auto later = [&](void* q) {
        if (cmp_) return cmp_(e, q) < 0;
        return get_timestamp(e) < get_timestamp(q);
    };
    queue_.insert(std::find_if(queue_.begin(), queue_.end(), later), e);
}

void TimeDelayQueue::rearm_locked() {
    if (queue_.empty())
        schedule_at(-1);
    else
        schedule_at(static_cast<long long>(get_timestamp(queue_.front())) * 1000);
}

void TimeDelayQueue::enqueue(void* e) {
    std::lock_guard<std::mutex> g(qm_);
    auto it = std::find(queue_.begin(), queue_.end(), e);
    if (it != queue_.end()) queue_.erase(it);
    if (e == processing_) requeued_ = true;
    insert_locked(e);
    rearm_locked();
}

int TimeDelayQueue::dequeue(void* e) {
    std::lock_guard<std::mutex> g(qm_);
    auto it = std::find(queue_.begin(), queue_.end(), e);
    if (it == queue_.end()) return 0;
    queue_.erase(it);
    rearm_locked();
    return 1;
}

// After an answer of 1, e is neither queued nor being processed, whereas dequeue may answer 1
// while process() still runs on it.
int TimeDelayQueue::dequeueIdle(void* e) {
    std::lock_guard<std::mutex> g(qm_);
    if (e == processing_) return 0;
    auto it = std::find(queue_.begin(), queue_.end(), e);
    if (it == queue_.end()) return 0;
    queue_.erase(it);
    rearm_locked();
    return 1;
}

int TimeDelayQueue::count() const {
    std::lock_guard<std::mutex> g(qm_);
    return static_cast<int>(queue_.size());
}

void* TimeDelayQueue::first() const {
    std::lock_guard<std::mutex> g(qm_);
    return queue_.empty() ? nullptr : queue_.front();
}

void TimeDelayQueue::IntervalAction() {
    for (;;) {
        void* e;
        {
            std::lock_guard<std::mutex> g(qm_);
            if (queue_.empty()) {
                rearm_locked();
                return;
            }
            e = queue_.front();
            if (get_timestamp(e) > static_cast<long>(std::time(nullptr))) {
                rearm_locked();
                return;
            }
            processing_ = e;
            requeued_ = false;
        }
        process(e);
        std::lock_guard<std::mutex> g(qm_);
        if (!requeued_) {
            auto it = std::find(queue_.begin(), queue_.end(), e);
            if (it != queue_.end()) queue_.erase(it);
        }
        processing_ = nullptr;
    }
}
