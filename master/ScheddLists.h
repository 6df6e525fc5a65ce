// The master's part for the scheduler lists: the active schedulers the resource
// manager last named (GetActiveSchedds 14, asked by ScheddHostTimer with a growing
// interval: 5, 10, 20 ... 600 s), and the public ones in rotating order for any
// client (GetScheddListTx 15), so that successive clients start with different
// schedulers.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/zvstring.h"
#include "sync/IntervalTimer.h"

class ScheddLists {
public:
    using Entry = string;
    // ask: queues one GetActiveSchedds to the resource manager (the timer's action).
    explicit ScheddLists(std::function<void()> ask);
    ~ScheddLists();
    ScheddLists(const ScheddLists&) = delete;
    ScheddLists& operator=(const ScheddLists&) = delete;

    // A non-empty answer replaces the list; an empty one keeps it.
    void setActive(const std::vector<Entry>& list);
    std::vector<string> active() const;
    // The public schedulers (by isPublic), starting one position further on than the
    // last start.
    std::vector<string> nextPublic(const std::function<bool(const string&)>& isPublic);
    int rotationIndex() const;

    // The refresh period in ms (0 stops it); the back-off restarts from it.
    void setTimer(int ms);
    int timerMs() const { return timer_ms_.load(); }
    // One timer action: ask, then double the period up to 600000 ms.
    void timerAction();
    static int nextPeriod(int ms) { return ms <= 599999 ? (ms * 2 > 600000 ? 600000 : ms * 2) : ms; }

private:
    class Timer : public IntervalTimer {
    public:
        explicit Timer(ScheddLists& l) : lists_(l) {}
        ~Timer() override { stop(); }
        int lock_needed() override { return 1; }
        void IntervalAction() override { lists_.timerAction(); }

    private:
        ScheddLists& lists_;
    };
    std::function<void()> ask_;
    mutable std::shared_mutex lock_;
    std::vector<Entry> list_;
    std::mutex rotation_lock_;
    int index_ = -1;
    std::atomic<int> timer_ms_{0};
    Timer timer_;
};

class OutboundTransAction;
OutboundTransAction* newGetActiveSchedds(ScheddLists& lists);
