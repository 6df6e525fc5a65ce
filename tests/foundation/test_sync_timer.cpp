// ZV_TEST_LABEL_CONCURRENCY
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "base/dprintf.h"
#include "sync/Event.h"
#include "sync/IntervalTimer.h"
#include "sync/TimeDelayQueue.h"
#include "sync/Timer.h"
#include "testsupport.h"

namespace {

// An action that counts its runs, notes the thread, and can be held in its run.
struct Probe {
    // These flags are atomic because run() raises them on the timer's thread while the test thread
    // polls them.
    std::atomic<int> runs{0};
    std::atomic<bool> hold{false};
    std::atomic<bool> in_run{false};
    std::atomic<bool> finished{false};
    Event release;
    // Guards where alone, which one thread writes in run() and another reads in the tests.
    std::mutex m;
    std::thread::id where;

    void run() {
        {
            std::lock_guard<std::mutex> g(m);
            where = std::this_thread::get_id();
        }
        // Raised before the wait: a test that sees in_run with hold set knows the action has begun
        // but has not yet raised runs or finished.
        in_run = true;
        if (hold.load()) release.wait();
        ++runs;
        // Set as the run nears its end, so a caller that was let go too early would still read
        // false.
        finished = true;
        in_run = false;
    }
};

// Holds references only, so the Probe and the deleted flag must outlive the timer that owns this
// action. The destructor sets the flag to show that the timer really deleted it.
class ProbeAction : public IntervalTimer::Action {
public:
    ProbeAction(Probe& p, std::atomic<bool>& deleted) : p_(p), deleted_(deleted) {}
    ~ProbeAction() override { deleted_ = true; }
    void run() override { p_.run(); }

private:
    Probe& p_;
    std::atomic<bool>& deleted_;
};

// Waits a few periods of the given interval to see that nothing more runs.
void settle(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms * 5)); }

}  // namespace

TEST(IntervalTimer, FiresEveryIntervalOnItsOwnThread) {
    Probe p;
    std::mutex m;
    std::vector<std::chrono::steady_clock::time_point> at;
    auto start = std::chrono::steady_clock::now();
    // Declared after p, m and at, which the action uses by reference, so the timer is destroyed
    // before them, also when an ASSERT leaves the test early.
    IntervalTimer t(40, [&] {
        {
            // The time is noted before p.run() raises runs, so once runs reads 3 at least three
            // times are stored.
            std::lock_guard<std::mutex> g(m);
            at.push_back(std::chrono::steady_clock::now());
        }
        p.run();
    });
    ASSERT_TRUE(zvtest::waitFor([&] { return p.runs.load() >= 3; }));
    // Interval 0 ends the periodic runs, and the wait then lets a run already under way finish
    // before the results are read.
    t.update_interval(0);
    t.wait_till_inactive();
    {
        std::lock_guard<std::mutex> g(p.m);
        EXPECT_NE(p.where, std::this_thread::get_id());
    }
    // One run per interval: run i comes no earlier than i + 1 periods after the
    // start (a timer that ran at once or back to back fails here). This holds under
    // any load; the gap between two noted times does not: the next period counts
    // from the moment the timer began a run, and its action may note the time late.
    std::lock_guard<std::mutex> g(m);
    ASSERT_GE(at.size(), 3u);
    auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    // Run 0 must come at 40 ms or later and run 2 at 120 ms or later. The cast to milliseconds
    // rounds down, so 39.9 ms would count as 39 and fail.
    for (size_t i = 0; i < at.size(); ++i)
        EXPECT_GE(ms(at[i] - start), 40 * static_cast<long>(i + 1)) << "run " << i;
}

TEST(IntervalTimer, UpdateIntervalStartsChangesAndStops) {
    Probe p;
    IntervalTimer t(0, [&] { p.run(); });
    // The hour stands for a long wait in progress. The later change to 10 ms has to replace it,
    // otherwise runs stays at 0 until waitFor gives up.
    t.update_interval(3600 * 1000);
    settle(20);
    EXPECT_EQ(p.runs.load(), 0);
    t.update_interval(10);
    ASSERT_TRUE(zvtest::waitFor([&] { return p.runs.load() >= 2; }));
    t.update_interval(0);
    t.wait_till_inactive();
    // Taken only after wait_till_inactive, since a run still ending could otherwise raise the
    // count after n was read.
    int n = p.runs.load();
    settle(20);
    EXPECT_EQ(p.runs.load(), n);
    // A negative interval must read back as 0, the stopped value.
    t.update_interval(-5);
    EXPECT_EQ(t.interval(), 0);
}

TEST(IntervalTimer, WakeupRunsActionNowEvenWhenStopped) {
    Probe p;
    // With interval 0 nothing runs periodically, so each run comes from a wakeup and the counts
    // can be compared exactly.
    IntervalTimer t(0, [&] { p.run(); });
    t.wakeup();
    ASSERT_TRUE(zvtest::waitFor([&] { return p.runs.load() == 1; }));
    std::thread::id first;
    {
        // The lock must be dropped before the second wakeup, because Probe::run takes the same
        // mutex and could not go on while the test held it.
        std::lock_guard<std::mutex> g(p.m);
        first = p.where;
    }
    t.wakeup();
    ASSERT_TRUE(zvtest::waitFor([&] { return p.runs.load() == 2; }));
    std::lock_guard<std::mutex> g(p.m);
    EXPECT_EQ(p.where, first);
    EXPECT_NE(p.where, std::this_thread::get_id());
}

TEST(IntervalTimer, CancelDropsPendingWakeup) {
    Probe p;
    p.hold = true;
    IntervalTimer t(0, [&] { p.run(); });
    t.wakeup();
    // The first wakeup must have turned into a running action before the next steps. Otherwise
    // cancel could drop that one too and runs would end at 0 instead of 1.
    ASSERT_TRUE(zvtest::waitFor([&] { return p.in_run.load(); }));
    t.wakeup();  // pending behind the running one
    t.cancel();
    p.release.post(0);
    t.wait_till_inactive();
    settle(20);
    EXPECT_EQ(p.runs.load(), 1);
}

TEST(IntervalTimer, WaitTillInactiveReturnsAfterRunningAction) {
    Probe p;
    p.hold = true;
    IntervalTimer t(0, [&] { p.run(); });
    t.wakeup();
    ASSERT_TRUE(zvtest::waitFor([&] { return p.in_run.load(); }));
    std::atomic<bool> returned{false};
    // A plain bool is enough: the waiter writes it before it ends, and the test reads it only
    // after join.
    bool finished_at_return = false;
    std::thread w([&] {
        t.wait_till_inactive();
        finished_at_return = p.finished.load();
        returned = true;
    });
    // While the action is held the waiter stays blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());
    p.release.post(0);
    w.join();
    EXPECT_TRUE(finished_at_return);
}

TEST(IntervalTimer, DestructorWaitsForActionAndDeletesIt) {
    Probe p;
    p.hold = true;
    std::atomic<bool> deleted{false};
    auto* t = new IntervalTimer(0, new ProbeAction(p, deleted));
    t->wakeup();
    ASSERT_TRUE(zvtest::waitFor([&] { return p.in_run.load(); }));
    bool finished_at_return = false;
    std::atomic<bool> returned{false};
    std::thread d([&] {
        delete t;
        finished_at_return = p.finished.load();
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());
    // The action must stay alive while its own run is in progress, so the held run has to keep the
    // destructor from deleting it.
    EXPECT_FALSE(deleted.load());
    p.release.post(0);
    d.join();
    EXPECT_TRUE(finished_at_return);
    EXPECT_TRUE(deleted.load());

    std::atomic<bool> deleted2{false};
    // p.hold is still true here, but without a wakeup no run begins. The action must be deleted
    // all the same.
    delete new IntervalTimer(0, new ProbeAction(p, deleted2));  // never started
    EXPECT_TRUE(deleted2.load());
}

namespace {
class CountingTimer : public IntervalTimer {
public:
    // Stops the timer while the derived part still exists. After this destructor runs is gone and
    // IntervalAction no longer resolves to this class, so the thread must not call it any more.
    ~CountingTimer() override { stop(); }
    void IntervalAction() override { ++runs; }
    std::atomic<int> runs{0};
};
}  // namespace

TEST(IntervalTimer, SubclassActionAndSynchTraces) {
    uint64_t saved = dprintf_flags();
    dprintf_set_flags(D_LOCK);
    testing::internal::CaptureStderr();
    {
        // The inner scope destroys the timer before the captured text is fetched, because one of
        // the expected traces comes from its destructor.
        CountingTimer t;
        t.wakeup();
        ASSERT_TRUE(zvtest::waitFor([&] { return t.runs.load() == 1; }));
        t.wait_till_inactive();
    }
    std::string out = testing::internal::GetCapturedStderr();
    dprintf_set_flags(saved);
    EXPECT_NE(out.find("LOCK: (void IntervalTimer::run()) Attempting to lock interval timer synch for read.  "
                       "Current state is Unlocked, 0 shared locks\n"),
              std::string::npos)
        << out;
    EXPECT_NE(
        out.find("void IntervalTimer::run() : Got interval timer synch read lock.  state = Shared Lock, 1 "
                 "shared locks\n"),
        std::string::npos);
    // A release trace shows the state still held at that moment, so the read lock being given up
    // appears as 1 shared lock, not 0.
    EXPECT_NE(
        out.find("LOCK: (virtual void IntervalTimer::post_ready()) Releasing lock on interval timer synch.  "
                 "state = Shared Lock, 1 shared locks\n"),
        std::string::npos);
    EXPECT_NE(
        out.find("LOCK: (virtual IntervalTimer::~IntervalTimer()) Releasing lock on interval timer synch.  "
                 "state = Locked Exclusive, 0 shared locks\n"),
        std::string::npos);
}

TEST(Timer, RunsOutAndPostsZero) {
    SynchronizationEvent ev;
    Timer t;
    EXPECT_EQ(t.state(), Timer::TIMER_IDLE);
    EXPECT_EQ(t.expiry(), -1);
    ASSERT_EQ(t.enable(30, &ev), 1);
    EXPECT_EQ(t.state(), Timer::TIMER_ARMED);
    EXPECT_GT(t.expiry(), 0);
    // The result of wait_for tells the cases apart: 0 for a timer that ran out, -1 for a cancelled
    // one and -2 when nothing was posted in time.
    EXPECT_EQ(ev.wait_for(10000), 0);
    EXPECT_EQ(t.state(), Timer::TIMER_EXPIRED);
    EXPECT_EQ(t.get_remaining_time(), 0);
    EXPECT_EQ(t.enable(-1, &ev), 0);
}

TEST(Timer, CancelPostsMinusOneOnlyWhenRunning) {
    SynchronizationEvent ev;
    Timer t;
    EXPECT_EQ(t.cancel(), 0);
    // An hour cannot run out during the test, so the -1 received below can only come from cancel.
    t.enable(3600 * 1000, &ev);
    EXPECT_EQ(t.cancel(), 1);
    EXPECT_EQ(ev.wait_for(10000), -1);
    EXPECT_EQ(t.state(), Timer::TIMER_CANCELLED);
}

TEST(Timer, SuspendResumeAdjust) {
    SynchronizationEvent ev;
    Timer t;
    struct timeval left;
    EXPECT_EQ(t.suspend(left), Timer::TIMER_IDLE);
    t.enable(100 * 1000, &ev);
    ASSERT_EQ(t.suspend(left), 3);
    // Of the 100 seconds armed, up to two may pass before the suspend without failing the test.
    EXPECT_GE(left.tv_sec, 98);
    EXPECT_LE(left.tv_sec, 100);
    long rem = t.get_remaining_time();
    EXPECT_GT(rem, 98000);
    EXPECT_EQ(t.suspend(left), 3);  // already suspended: answers the state
    // adjust counts in seconds while get_remaining_time answers in milliseconds: 100 s less 90 s
    // leaves about 10 s, which is below 11000.
    EXPECT_EQ(t.adjust(-90), 3);
    EXPECT_LT(t.get_remaining_time(), 11000);
    ASSERT_EQ(t.resume(left), 1);
    EXPECT_LE(left.tv_sec, 10);
    EXPECT_EQ(t.resume(left), 1);  // already running: answers the state
    EXPECT_EQ(t.adjust(-10), 1);   // now due
    EXPECT_EQ(ev.wait_for(10000), 0);
    EXPECT_EQ(t.state(), 0);
}

TEST(Timer, DestroyedArmedTimerNeverPosts) {
    // Only a timer destroyed before its deadline shows it: under load the test may
    // lose the processor for longer than the timer runs, so a slow round is repeated.
    using Clock = std::chrono::steady_clock;
    for (int round = 0; round < 50; ++round) {
        // Each round has its own event, so a post from a slow round cannot be mistaken for one in
        // the next.
        SynchronizationEvent ev;
        Clock::time_point armed = Clock::now();
        {
            Timer t;
            t.enable(50, &ev);
        }
        // The clock is read after the destructor, so less than 50 ms here proves that the timer
        // was gone before its deadline. The 200 ms wait below then reaches well past that
        // deadline.
        if (Clock::now() - armed >= std::chrono::milliseconds(50)) continue;
        EXPECT_EQ(ev.wait_for(200), -2);
        return;
    }
    FAIL() << "no timer was destroyed within 50 ms of arming it";
}

TEST(Timer, ManagerHooks) {
    TimerMgr::ready();
    EXPECT_EQ(Timer::select_timer, &Timer::window_time);
    TimerMgr::refetchTod();
    EXPECT_GE(Timer::tod.tv_sec, std::time(nullptr) - 5);
}

namespace {

struct Item {
    long due;
    int id;
};

// Equal due times fall back to the id, which gives the tests one fixed order to expect.
int byDueThenId(void* a, void* b) {
    Item* x = static_cast<Item*>(a);
    Item* y = static_cast<Item*>(b);
    if (x->due != y->due) return x->due < y->due ? -1 : 1;
    return x->id < y->id ? -1 : x->id > y->id ? 1 : 0;
}

struct Log {
    std::mutex m;
    std::vector<int> order;
    std::thread::id where;
    std::atomic<int> n{0};
    void add(Item* i) {
        std::lock_guard<std::mutex> g(m);
        order.push_back(i->id);
        where = std::this_thread::get_id();
        // Raised after the id and thread are stored, so a test that sees the count finds those
        // entries complete.
        ++n;
    }
};

}  // namespace

TEST(TimeDelayQueue, DueElementsRunInOrderOnTimerThread) {
    long now = std::time(nullptr);
    Log log;
    Event gate;
    Item first{now - 100, 0};
    TimeDelayQueue q(
        byDueThenId, [](void* e) { return static_cast<Item*>(e)->due; },
        [&](void* e) {
            Item* i = static_cast<Item*>(e);
            if (i->id == 0) gate.wait();  // holds the thread while the rest is queued
            log.add(i);
        });
    q.enqueue(&first);
    // Once element 0 waits at the gate, the queue's thread is busy and none of the elements added
    // below can run before the gate opens. The logged order is then the queue's and not that of
    // the enqueue calls.
    ASSERT_TRUE(zvtest::waitFor([&] { return gate.waiters() == 1; }));
    // The due times give 1 (now - 10), then 2 and 3 (both now - 5, split by id), then 4, which is
    // due only a second later.
    Item c{now - 5, 3}, a{now - 10, 1}, b{now - 5, 2}, later{now + 1, 4}, removed{now - 1, 5};
    q.enqueue(&c);
    q.enqueue(&later);
    q.enqueue(&a);
    q.enqueue(&removed);
    q.enqueue(&b);
    q.enqueue(&b);                 // already there: moved, not doubled
    EXPECT_EQ(q.first(), &first);  // stays queued while its process runs
    EXPECT_EQ(q.count(), 6);
    // The element in its pass is not taken off by dequeueIdle; an idle one is.
    EXPECT_EQ(q.dequeueIdle(&first), 0);
    EXPECT_EQ(q.first(), &first);
    EXPECT_EQ(q.dequeueIdle(&removed), 1);
    q.enqueue(&removed);
    EXPECT_EQ(q.dequeue(&removed), 1);
    EXPECT_EQ(q.dequeue(&removed), 0);
    gate.post(0);
    ASSERT_TRUE(zvtest::waitFor([&] { return log.n.load() == 5; }, std::chrono::seconds(5)));
    std::lock_guard<std::mutex> g(log.m);
    EXPECT_EQ(log.order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_NE(log.where, std::this_thread::get_id());
    EXPECT_EQ(q.count(), 0);
}

namespace {
// The way the node's checkpoint queues use it: process takes the element off itself.
class SelfRemovingQueue : public TimeDelayQueue {
public:
    SelfRemovingQueue() : TimeDelayQueue(byDueThenId) {}
    ~SelfRemovingQueue() override { stop(); }
    long get_timestamp(void* e) override { return static_cast<Item*>(e)->due; }
    void process(void* e) override {
        // Taken off before the enqueue below, because enqueuing an element that is still queued
        // only moves it.
        dequeue(e);
        Item* i = static_cast<Item*>(e);
        // again is raised only for id 1: its first pass requeues it and its second does not. With
        // the one pass of id 2 that makes three log entries.
        if (i->id == 1 && ++again == 1) {
            i->due = 0;
            enqueue(e);  // once more, due at once
        }
        log.add(i);
    }
    std::atomic<int> again{0};
    Log log;
};
}  // namespace

TEST(TimeDelayQueue, ProcessMayDequeueAndRequeue) {
    SelfRemovingQueue q;
    EXPECT_EQ(q.lock_needed(), 1);
    Item one{0, 1}, two{0, 2};
    q.enqueue(&one);
    q.enqueue(&two);
    ASSERT_TRUE(zvtest::waitFor([&] { return q.log.n.load() == 3; }));
    settle(20);
    EXPECT_EQ(q.log.n.load(), 3);
    EXPECT_EQ(q.count(), 0);
}

TEST(TimeDelayQueue, DestroyWithPendingElementsStopsCleanly) {
    Log log;
    long now = std::time(nullptr);
    // Due in an hour, so the destructor must end the queue without waiting for the element and
    // without processing it.
    Item far{now + 3600, 1};
    {
        TimeDelayQueue q(
            nullptr, [](void* e) { return static_cast<Item*>(e)->due; },
            [&](void* e) { log.add(static_cast<Item*>(e)); });
        q.enqueue(&far);
        EXPECT_EQ(q.count(), 1);
    }
    EXPECT_EQ(log.n.load(), 0);
}
