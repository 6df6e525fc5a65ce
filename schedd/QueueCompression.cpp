/*
 * Has each registered store compress itself on every timer tick, counts the positive and negative
 * answers and computes the next period from those counts.
 */
#include "QueueCompression.h"

#include "base/dprintf.h"
#include "store/JobQueue.h"

JobQueueTimer::JobQueueTimer(int threshold)
    : compress_threshold(threshold < 10   ? 10
                         : threshold > 90 ? 90
                                          : threshold) {}

JobQueueTimer::~JobQueueTimer() {
    // No action may run while the list goes.
    stop();
    queues.clear();
}

int JobQueueTimer::nextInterval(int current, int good, int failed, int stores) {
    if (good == stores) {
        // At 1431655764 the product is 2147483646, just inside an int, so from there on the period
        // is pinned to the maximum. An empty list also lands here, as 0 == 0.
        if (current >= 1431655764) return 2147483647;
        return static_cast<int>(static_cast<double>(current) * 0.5 * 3.0);
    }
    if (failed > 0) {
        int next = static_cast<int>((current / 3.0) * 2);
        // 10800000 becomes 7200000, while 4500000 would give 3000000 and is raised to one hour.
        return next <= 3599999 ? 3600000 : next;
    }
    return current;
}

void JobQueueTimer::IntervalAction() {
    int current = interval();
    int good = 0, failed = 0;
    for (JobQueue* q : queues) {
        int rc = q->compress(compress_threshold);
        if (rc > 0)
            ++good;
        else if (rc < 0)
            ++failed;
    }
    int next = nextInterval(current, good, failed, queues.size());
    if (next != current) {
        dprintfx(D_JOBQUEUE, "%s: JobQueue compression interval being changed from %d to %d\n",
                 __PRETTY_FUNCTION__, current, next);
        update_interval(next);
    }
    dprintfx(D_JOBQUEUE, "%s: Queues will be re-examined in %d seconds.\n", __PRETTY_FUNCTION__,
             interval() / 1000);
}
