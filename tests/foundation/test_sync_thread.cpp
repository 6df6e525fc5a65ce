// ZV_TEST_LABEL_CONCURRENCY
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/dprintf.h"
#include "log_capture.h"
#include "sync/Event.h"
#include "sync/Thread.h"
#include "testsupport.h"

namespace {

using zvtest::FlagGuard;

// What a started thread saw of itself.
struct Seen {
    std::string name;
    // Linux keeps 15 characters and a terminator for a thread name, which is why
    // "StartdStep::waitForWallClock" is expected back as "StartdStep::wai".
    char os_name[16] = {0};
    int id = -1;
    int option = -1;
    long a = 0, b = 0;
    // Posted after the other fields are filled in; the test reads them only once its wait on this
    // event has returned.
    Event done;
};

// Must run on the started thread itself, since both the current record and the system's name are
// looked up for the caller.
void record(Seen* s) {
    Thread* t = Thread::current();
    s->name = t->name();
    s->id = t->id();
    s->option = t->option();
    pthread_getname_np(pthread_self(), s->os_name, sizeof s->os_name);
}

// An entry without arguments has no other way to reach its record, so this must be set before the
// thread is started.
Seen* g_noarg;
void entryNoArg() {
    record(g_noarg);
    g_noarg->done.post(0);
}
void entryOne(void* p) {
    Seen* s = static_cast<Seen*>(p);
    record(s);
    s->a = 1;
    s->done.post(0);
}
void entryTwo(void* p, void* q) {
    Seen* s = static_cast<Seen*>(p);
    record(s);
    // The pointer argument carries a plain number, 7 in the test, and is not to be dereferenced.
    s->a = reinterpret_cast<long>(q);
    s->done.post(0);
}
void entryArgv(int argc, char** argv) {
    // The array holds no strings here: the first element is the address of the record and the
    // second the number 42, to show that argc and argv arrive untouched.
    Seen* s = reinterpret_cast<Seen*>(argv[0]);
    record(s);
    s->a = argc;
    s->b = reinterpret_cast<long>(argv[1]);
    s->done.post(0);
}

void blockOn(void* ev) { static_cast<Event*>(ev)->wait(); }

// What the start hook answers: a nonzero value becomes the result of Thread::start in place of a
// thread number, and 0 lets the start go on.
int g_fault_rc = 0;
int fault(const char*) { return g_fault_rc; }

}  // namespace

TEST(Thread, StartFormsRunEntryOnNamedNumberedThread) {
    Seen s0, s1, s2, s3;
    g_noarg = &s0;
    char* argv[] = {reinterpret_cast<char*>(&s3), reinterpret_cast<char*>(42L)};
    int ids[4];
    ids[0] = Thread::start(Thread::default_attrs, entryNoArg, 0, "noArgThread");
    ids[1] = Thread::start(Thread::default_attrs, entryOne, &s1, 1, "metricThread");
    ids[2] = Thread::start(Thread::default_attrs, entryTwo, &s2, reinterpret_cast<void*>(7L), 2,
                           "StartdStep::waitForWallClock");
    ids[3] = Thread::start(Thread::default_attrs, entryArgv, 2, argv, 0, nullptr);
    Seen* all[] = {&s0, &s1, &s2, &s3};
    const char* names[] = {"noArgThread", "metricThread", "StartdStep::waitForWallClock", ""};
    // The null entry skips the check of the system's name for the thread that was started without
    // one.
    const char* os_names[] = {"noArgThread", "metricThread", "StartdStep::wai", nullptr};
    const int options[] = {0, 1, 2, 0};
    for (int i = 0; i < 4; ++i) {
        ASSERT_GT(ids[i], 0);
        ASSERT_EQ(all[i]->done.wait_for(10000), 0) << i;
        EXPECT_EQ(all[i]->id, ids[i]);
        EXPECT_EQ(all[i]->name, names[i]);
        if (os_names[i]) {
            EXPECT_STREQ(all[i]->os_name, os_names[i]);
        }
        EXPECT_EQ(all[i]->option, options[i]);
    }
    EXPECT_EQ(s1.a, 1);
    EXPECT_EQ(s2.a, 7);
    EXPECT_EQ(s3.a, 2);
    EXPECT_EQ(s3.b, 42);
    EXPECT_NE(ids[0], ids[1]);
}

TEST(Thread, RunningCountFollowsLiveThreads) {
    // The count covers the whole process, so threads left from earlier tests must be gone before
    // exact numbers can be expected.
    ASSERT_TRUE(zvtest::waitFor([] { return Thread::running_threads() == 0; }));
    Event release;
    for (int i = 0; i < 3; ++i)
        ASSERT_GT(Thread::start(Thread::default_attrs, blockOn, &release, 0, "blocker"), 0);
    Thread::synchronize();
    EXPECT_EQ(Thread::running_threads(), 3);
    // All three must be waiting before the post, and the count must fall to 0 before release goes
    // out of scope.
    ASSERT_TRUE(zvtest::waitFor([&] { return release.waiters() == 3; }));
    release.post(0);
    EXPECT_TRUE(zvtest::waitFor([] { return Thread::running_threads() == 0; }));
}

TEST(Thread, StartTraces) {
    ASSERT_TRUE(zvtest::waitFor([] { return Thread::running_threads() == 0; }));
    struct Case {
        int fault_rc;
        uint64_t flags;
        int expect_rc;  // 1: a thread number
        std::string out;
    };
    // -EAGAIN is both returned and traced, while -99 is returned without a line. A successful
    // start is silent under D_ALWAYS alone and traced once 0x10 is added.
    const Case cases[] = {
        {-EAGAIN, D_ALWAYS, -EAGAIN,
         "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*): Unable to allocate "
         "thread, "
         "running thread count = 0.  Reason is Resource temporarily unavailable\n"},
        {-99, D_ALWAYS, -99, ""},
        {0, D_ALWAYS, 1, ""},
        {0, D_ALWAYS | 0x10, 1,
         "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*): Allocated new thread, "
         "running "
         "thread count = 1\n"},
    };
    for (const auto& c : cases) {
        Event release;
        g_fault_rc = c.fault_rc;
        Thread::set_start_fault(fault);
        int rc;
        std::string out;
        {
            FlagGuard f(c.flags);
            testing::internal::CaptureStderr();
            rc = Thread::start(Thread::default_attrs, blockOn, &release, 0, "traced");
            out = testing::internal::GetCapturedStderr();
        }
        // The hook stays in force for later starts, so it is taken out before the results are
        // checked.
        Thread::set_start_fault(nullptr);
        if (c.expect_rc == 1)
            EXPECT_GT(rc, 0);
        else
            EXPECT_EQ(rc, c.expect_rc);
        EXPECT_EQ(out, c.out) << c.fault_rc;
        release.post(0);
        // The thread still uses this round's event, and the next round's trace expects its count
        // to start from 0.
        ASSERT_TRUE(zvtest::waitFor([] { return Thread::running_threads() == 0; }));
    }
}

TEST(Thread, GlobalControlExcludesAndIsIdempotent) {
    std::atomic<int> inside{0}, violations{0}, done{0};
    // Not atomic on purpose: it reaches 6 * 500 = 3000 reliably only if the control keeps the
    // threads apart.
    long plain = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < 6; ++t) {
        ts.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                Thread::gainControl();
                Thread::gainControl();  // already held: no second lock
                if (++inside != 1) ++violations;
                ++plain;
                EXPECT_EQ(Thread::holdsControl(), 1);
                --inside;
                Thread::loseControl();
                Thread::loseControl();  // not held: nothing
                EXPECT_EQ(Thread::holdsControl(), 0);
            }
            ++done;
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(plain, 6 * 500);
}

namespace {
void keepsControl(void* ev) {
    // The entry returns without loseControl, so giving the control back is left to the end of the
    // thread.
    Thread::gainControl();
    static_cast<Event*>(ev)->post(0);
}
}  // namespace

TEST(Thread, ControlHeldAtThreadEndIsGivenBack) {
    Event held;
    ASSERT_GT(Thread::start(Thread::default_attrs, keepsControl, &held, 0, "keepsControl"), 0);
    ASSERT_EQ(held.wait_for(10000), 0);
    std::atomic<bool> got{false};
    std::thread other([&] {
        Thread::gainControl();
        got = true;
        Thread::loseControl();
    });
    EXPECT_TRUE(zvtest::waitFor([&] { return got.load(); }));
    other.join();
    // The same for a thread not started through Thread::start.
    std::thread([] { Thread::gainControl(); }).join();
    // This would hang if the thread above had taken the control with it.
    Thread::gainControl();
    Thread::loseControl();
}

// A holder that never lets go of the control, but yields it between its steps: a
// thread that waits for it gets it, and the holder has it again afterwards. Without
// a waiter, or before its slice is used up, the holder keeps it.
TEST(Thread, YieldedControlGoesToAWaiterAndComesBack) {
    Thread::gainControl();
    // Even with a slice of 0 the control stays here, as nobody is waiting for it.
    Thread::yieldControl(0);
    EXPECT_EQ(Thread::holdsControl(), 1);
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        Thread::gainControl();
        got = true;
        Thread::loseControl();
    });
    // The waiter is in line once it is; the holder's long slice does not let it in.
    ::usleep(20000);
    Thread::yieldControl(60 * 1000 * 1000);
    EXPECT_FALSE(got.load());
    // The limit of 20 seconds makes a waiter that is passed over a failed check instead of an
    // endless loop.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!got.load() && std::chrono::steady_clock::now() < until) Thread::yieldControl(0);
    EXPECT_TRUE(got.load()) << "the waiter never had the control";
    EXPECT_EQ(Thread::holdsControl(), 1);
    // Let go before the join: if the waiter had not had its turn yet, it would need the control to
    // finish.
    Thread::loseControl();
    waiter.join();
}

TEST(Thread, EachThreadHasItsOwnRecord) {
    Thread* mine = Thread::current();
    EXPECT_EQ(mine, Thread::origin_thread());
    EXPECT_EQ(mine->id(), 0);
    // Made-up addresses, only stored and compared, not followed.
    Machine* m = reinterpret_cast<Machine*>(0x1000);
    TransAction* tx = reinterpret_cast<TransAction*>(0x2000);
    mine->machine = m;
    Thread* theirs = nullptr;
    // Starts as m, so that the null found later must have come from the new thread's own record.
    Machine* seen_machine = m;
    std::thread([&] {
        theirs = Thread::current();
        seen_machine = theirs->machine;
        theirs->transaction = tx;
        EXPECT_EQ(Thread::current(), theirs);
        EXPECT_EQ(Thread::current()->transaction, tx);
    }).join();
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(seen_machine, nullptr);
    EXPECT_EQ(mine->machine, m);
    EXPECT_EQ(mine->transaction, nullptr);
    // The first thread's record outlives this test, so the made-up address must not stay in it.
    mine->machine = nullptr;
}
