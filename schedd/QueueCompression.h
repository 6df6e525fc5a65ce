// JobQueueTimer: compacts the spool stores periodically and adapts its period to
// their answers: all in good shape grows it by half, any failing store shrinks it
// by a third (not below one hour).
#pragma once

#include "SimpleVector.h"
#include "sync/IntervalTimer.h"

class JobQueue;

class JobQueueTimer : public IntervalTimer {
public:
    // threshold is clamped to 10..90.
    explicit JobQueueTimer(int threshold);
    ~JobQueueTimer() override;
    void IntervalAction() override;

    // The interval that follows current (milliseconds) for the counts of answers.
    static int nextInterval(int current, int good, int failed, int stores);

    int compress_threshold;
    // The stores to compact, in registration order; not owned.
    SimpleVector<JobQueue*> queues{0, 5};
};
