// The scheduler's interval timers. Each runs its action on its own thread; the action
// takes no daemon lock itself (the operations it calls lock what they touch).
#pragma once

#include "sync/IntervalTimer.h"

class ZmDaemon;

// The scheduler interval: orphan check, machine record to the central manager's
// collector and to the resource manager, then the spool recovery check.
class ContextTimer : public IntervalTimer {
public:
    explicit ContextTimer(ZmDaemon& d) : d_(d) {}
    ~ContextTimer() override { stop(); }
    void IntervalAction() override;
    // Stops periodic runs and waits until no action runs.
    void halt() { stop(); }

private:
    ZmDaemon& d_;
};

// Checkpoint file clean-up; the action takes ckpt_cleanup_lock.
class CkptCleanupTimer : public IntervalTimer {
public:
    explicit CkptCleanupTimer(ZmDaemon& d) : d_(d) {}
    ~CkptCleanupTimer() override { stop(); }
    void IntervalAction() override;
    void halt() { stop(); }

private:
    ZmDaemon& d_;
};
