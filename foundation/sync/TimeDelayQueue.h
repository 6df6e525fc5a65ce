// TimeDelayQueue: elements kept in the order of a compare function, each handed to
// process() on the queue's timer thread once its time stamp (seconds since the
// epoch, get_timestamp) has come. Thread-safe: the queue locks itself.
// The queue does not own its elements. process() may dequeue or enqueue; a
// processed element that process() did not enqueue again is taken off, so each
// due element is processed once per enqueue.
// Subclasses overriding process/get_timestamp must call stop() first in their
// destructor.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "sync/IntervalTimer.h"

class TimeDelayQueue : public IntervalTimer {
public:
    // Answers <0, 0, >0 as a is earlier than, equal to or later than b.
    using Compare = int (*)(void* a, void* b);

    // cmp null: order by time stamp, ties in arrival order.
    explicit TimeDelayQueue(Compare cmp = nullptr);
    // Functor form: the time stamp and the handler given as functions.
    TimeDelayQueue(Compare cmp, std::function<long(void*)> timestamp, std::function<void(void*)> handler);
    // Stops the timer, waits until no element is being processed, frees the queue.
    ~TimeDelayQueue() override;

    int lock_needed() override { return 1; }
    void IntervalAction() override;
    virtual void set_timestamp(void*) {}
    virtual long get_timestamp(void* e);
    virtual void process(void* e);

    // Queues e in order; an element already queued is moved to its new place.
    void enqueue(void* e);
    // Takes e off the queue; 1 when it was queued, 0 otherwise.
    int dequeue(void* e);
    // As dequeue, but an element that process() is running on stays (0).
    int dequeueIdle(void* e);
    int count() const;
    // The element due first, or null.
    void* first() const;

private:
    void insert_locked(void* e);
    void rearm_locked();

    Compare cmp_;
    std::function<long(void*)> timestamp_;
    std::function<void(void*)> handler_;
    mutable std::mutex qm_;
    std::vector<void*> queue_;
    void* processing_ = nullptr;  // the element process() is running on
    bool requeued_ = false;       // it was enqueued again meanwhile
};
