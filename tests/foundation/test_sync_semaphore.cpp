// ZV_TEST_LABEL_CONCURRENCY
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "sync/Event.h"
#include "sync/Semaphore.h"
#include "testsupport.h"

namespace {

// Joins the threads, or ends the program when they do not finish (a deadlock).
void joinOrAbort(std::vector<std::thread>& ts, std::atomic<int>& done, const char* what) {
    // A join has no time limit, so the finished threads are counted first. Each thread must add to
    // done as its last step, and done must reach the size of ts within 25 seconds; otherwise the
    // abort turns a hang into a visible failure.
    if (!zvtest::waitFor([&] { return done.load() == static_cast<int>(ts.size()); },
                         std::chrono::seconds(25))) {
        std::fprintf(stderr, "%s: threads did not finish (%d of %zu): deadlock\n", what, done.load(),
                     ts.size());
        std::abort();
    }
    for (auto& t : ts) t.join();
}

using zvtest::FlagGuard;

}  // namespace

TEST(Semaphore, InitialStatesAndValues) {
    struct Case {
        int value, readers;
        const char* state;
        int shared;
    };
    // With value 0 the reader count decides the state: none means an exclusive holder, two means a
    // lock already shared by two readers.
    const Case cases[] = {
        {1, 0, "Unlocked", 0},
        {0, 0, "Locked Exclusive", 0},
        {0, 2, "Shared Lock", 2},
    };
    for (const auto& c : cases) {
        Semaphore s(c.value, c.readers, 0);
        EXPECT_STREQ(s.internal()->state(), c.state) << c.value << "," << c.readers;
        EXPECT_EQ(s.internal()->reader_count(), c.shared);
        EXPECT_EQ(s.internal()->value(), c.value);
    }
}

TEST(Semaphore, SignalStartsUnpostedAndReleasesOneWaiter) {
    Semaphore sig(0, 0, 0);
    std::atomic<bool> got{false};
    std::thread t([&] {
        sig.p();
        got = true;
    });
    // This holds whether or not the thread has reached p() yet, because nothing has called v() so
    // far.
    EXPECT_FALSE(got.load());
    sig.v();
    ASSERT_TRUE(zvtest::waitFor([&] { return got.load(); }));
    t.join();
    // The waiter used up the one v(), so the semaphore is back in the state it started in.
    EXPECT_STREQ(sig.internal()->state(), "Locked Exclusive");
}

TEST(Semaphore, WriteWaitsForEveryStartingReader) {
    // Starting with two readers makes this a countdown: p() gets through only after two v() calls,
    // one for each reader that was counted in at construction.
    Semaphore count(0, 2, 0);
    std::atomic<bool> written{false};
    std::thread w([&] {
        count.p();
        written = true;
        count.v();
    });
    count.v();
    // The first v() takes the count from two readers to one, so the lock is still shared and the
    // writer still has to wait.
    EXPECT_STREQ(count.internal()->state(), "Shared Lock");
    EXPECT_FALSE(written.load());
    count.v();
    ASSERT_TRUE(zvtest::waitFor([&] { return written.load(); }));
    // written is set before the thread's own v(), so the state may be checked only after the join.
    w.join();
    EXPECT_STREQ(count.internal()->state(), "Unlocked");
}

TEST(Semaphore, PromoteDemoteAndPrPromote) {
    Semaphore s(1, 0, 0);
    s.pr();
    s.pr();
    // With another reader present pr_promote gives 0 at once instead of waiting, and the caller
    // keeps its read lock. That is why a single v() below leaves one reader, who can then be
    // promoted.
    EXPECT_EQ(s.pr_promote(), 0);  // two readers
    s.v();
    EXPECT_EQ(s.pr_promote(), 1);
    EXPECT_STREQ(s.internal()->state(), "Locked Exclusive");
    // Demoting turns the writer into one reader without passing through the unlocked state, so a
    // single v() would still be owed here.
    s.demote();
    EXPECT_STREQ(s.internal()->state(), "Shared Lock");
    EXPECT_EQ(s.internal()->reader_count(), 1);
    EXPECT_EQ(s.promote(), 1);
    EXPECT_STREQ(s.internal()->state(), "Locked Exclusive");
    s.v();
    EXPECT_STREQ(s.internal()->state(), "Unlocked");
    EXPECT_EQ(s.internal()->value(), 1);
}

TEST(Semaphore, PromoteWaitsForOtherReaders) {
    Semaphore s(1, 0, 0);
    s.pr();
    Event other_in, promoted;
    std::thread reader([&] {
        s.pr();
        other_in.post(0);
        // The -2 is a timeout: promote() cannot return, and so promoted cannot be posted, while
        // this thread holds its read lock. Had the promoter gone ahead, the wait would have given
        // 0.
        EXPECT_EQ(promoted.wait_for(100), -2);  // the promoter waits for us
        s.v();
    });
    // The second reader must be in before promote() is called, or there would be nobody to wait
    // for.
    other_in.wait();
    EXPECT_EQ(s.promote(), 1);
    promoted.post(0);
    EXPECT_EQ(s.internal()->reader_count(), 0);
    s.v();
    reader.join();
}

TEST(Semaphore, TwoConcurrentPromotersBothFinish) {
    // Repeated because the order in which the two promoters arrive differs from round to round.
    for (int round = 0; round < 50; ++round) {
        Semaphore s(1, 0, 0);
        std::atomic<int> in_read{0}, atomic_promotions{0}, done{0}, writers{0};
        std::vector<std::thread> ts;
        for (int i = 0; i < 2; ++i) {
            ts.emplace_back([&] {
                s.pr();
                // Both threads hold the read lock before either asks for promotion. This is the
                // case that would deadlock if each waited for the other's read lock to go away.
                ++in_read;
                while (in_read.load() < 2) std::this_thread::yield();
                atomic_promotions += s.promote();
                // Both get the write lock in the end, one after the other, so the count seen here
                // must be 1 for each.
                EXPECT_EQ(++writers, 1);
                --writers;
                s.v();
                ++done;
            });
        }
        joinOrAbort(ts, done, "two promoters");
        // Only one promotion can be atomic. The other thread gets 0 from promote() although it
        // holds the write lock too, which tells it that another writer may have been in between.
        EXPECT_EQ(atomic_promotions.load(), 1);
        EXPECT_STREQ(s.internal()->state(), "Unlocked");
    }
}

// Many threads mixing every operation; a reader never sees a writer, a writer is
// alone, and the protected counter (plain memory) is ordered by the lock.
TEST(Semaphore, StressNoReaderBesideWriterNoDeadlock) {
    Semaphore s(1, 0, 0);
    std::atomic<int> readers{0}, writers{0}, violations{0}, done{0};
    // Deliberately not atomic: if two writers overlapped, an increment could be lost and the total
    // would fall short of writes.
    long protected_count = 0;
    long expected = 0;
    std::atomic<long> writes{0};
    // The sections under a read and under the write lock, each checking who else is in.
    auto read = [&] {
        ++readers;
        if (writers.load() != 0) ++violations;
        // The volatile copy keeps the compiler from dropping a read whose value is not used.
        volatile long seen = protected_count;
        (void)seen;
        --readers;
    };
    auto write = [&] {
        ++writers;
        // A writer has already counted itself, so being alone means one writer and no readers.
        if (writers.load() != 1 || readers.load() != 0) ++violations;
        ++protected_count;
        ++writes;
        --writers;
    };
    const int kThreads = 8, kOps = 1500;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
            // A fixed seed for each thread (1, 7920, 15839 and so on) repeats the same choice of
            // operations in each run; only the interleaving varies.
            std::mt19937 rng(t * 7919 + 1);
            for (int i = 0; i < kOps; ++i) {
                switch (rng() % 5) {
                    case 0:  // read
                        s.pr();
                        read();
                        break;
                    case 1:  // write
                        s.p();
                        write();
                        break;
                    case 2:  // read, promote, write
                        s.pr();
                        read();
                        // The result can be ignored, since the write lock is held either way. What
                        // was read before may be out of date after a 0, but the section that
                        // follows does not rely on it.
                        s.promote();
                        write();
                        break;
                    case 3:  // write, demote, read
                        s.p();
                        write();
                        s.demote();
                        read();
                        break;
                    default:  // opportunistic promote
                        s.pr();
                        read();
                        // A refused pr_promote leaves the read lock in place, so the write is
                        // skipped.
                        if (s.pr_promote()) write();
                        break;
                }
                // One v() ends each of the five cases, whether the thread is a reader or a writer
                // by then.
                s.v();
            }
            ++done;
        });
    }
    joinOrAbort(ts, done, "stress");
    expected = writes.load();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(protected_count, expected);
    EXPECT_STREQ(s.internal()->state(), "Unlocked");
    EXPECT_EQ(s.internal()->value(), 1);
}

namespace {
// The lock macros print the signature of the function they stand in, so the name, namespace and
// parameters of these helpers are part of the text expected below.
void takeProtocolLock(Semaphore& s) {
    ZV_READ_LOCK(s, "protocol lock");
    ZV_UNLOCK(s, "protocol lock");
}
void takeClusterLock(Semaphore& s) {
    ZV_WRITE_LOCK(s, "cluster_cm_lock");
    ZV_UNLOCK(s, "cluster_cm_lock");
}
}  // namespace

TEST(Semaphore, TracedHoldsAtLockFlag) {
    Semaphore s(1, 0, 0);
    {
        FlagGuard f(D_LOCK);
        testing::internal::CaptureStderr();
        takeProtocolLock(s);
        takeClusterLock(s);
        std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(
            out,
            "LOCK: (void {anonymous}::takeProtocolLock(Semaphore&)) Attempting to lock protocol lock for "
            "read.  "
            "Current state is Unlocked, 0 shared locks\n"
            "void {anonymous}::takeProtocolLock(Semaphore&) : Got protocol lock read lock.  state = Shared "
            "Lock, "
            "1 shared locks\n"
            "LOCK: (void {anonymous}::takeProtocolLock(Semaphore&)) Releasing lock on protocol lock.  state "
            "= "
            "Shared Lock, 1 shared locks\n"
            "LOCK: (void {anonymous}::takeClusterLock(Semaphore&)) Attempting to lock cluster_cm_lock for "
            "write.  "
            "Current state is Unlocked, 0 shared locks\n"
            "void {anonymous}::takeClusterLock(Semaphore&) : Got cluster_cm_lock write lock.  state = Locked "
            "Exclusive, 0 shared locks\n"
            "LOCK: (void {anonymous}::takeClusterLock(Semaphore&)) Releasing lock on cluster_cm_lock.  state "
            "= "
            "Locked Exclusive, 0 shared locks\n");
    }
    {
        // Without D_LOCK in the flags the same calls must print nothing.
        FlagGuard f(D_ALWAYS);
        testing::internal::CaptureStderr();
        takeProtocolLock(s);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    EXPECT_STREQ(s.internal()->state(), "Unlocked");
}

namespace {
void guardedProtocolRead(Semaphore& s) {
    ZV_READ_GUARD(g, s, "protocol lock");
    // Printed under the same flag as the lock traces, so its place in the output shows that the
    // guard lets go at the end of the scope and not earlier.
    dprintfx(D_LOCK, "inside\n");
}
}  // namespace

TEST(Semaphore, GuardsReleaseOnceAtScopeEndOrEarlier) {
    Semaphore s(1, 0, 0);
    {
        SemaphoreGuard w(s);
        EXPECT_STREQ(s.internal()->state(), "Locked Exclusive");
    }
    EXPECT_STREQ(s.internal()->state(), "Unlocked");
    {
        SemaphoreGuard r1(s, SemaphoreGuard::READ);
        SemaphoreGuard r2(s, SemaphoreGuard::READ);
        EXPECT_EQ(s.internal()->reader_count(), 2);
        // Only r1's share goes back here. At the end of the scope r2 gives back its own, and r1
        // must not release a second time.
        r1.release();
        EXPECT_EQ(s.internal()->reader_count(), 1);
    }
    EXPECT_STREQ(s.internal()->state(), "Unlocked");
    {
        SemaphoreGuard w(s);
        w.release();
        EXPECT_STREQ(s.internal()->state(), "Unlocked");
    }
    EXPECT_EQ(s.internal()->value(), 1) << "an early release is not repeated at the end of the scope";

    FlagGuard f(D_LOCK);
    testing::internal::CaptureStderr();
    guardedProtocolRead(s);
    std::string out = testing::internal::GetCapturedStderr();
    const char* fn = "void {anonymous}::guardedProtocolRead(Semaphore&)";
    EXPECT_EQ(
        out, std::string("LOCK: (") + fn +
                 ") Attempting to lock protocol lock for read.  Current state is Unlocked, 0 shared locks\n" +
                 fn +
                 " : Got protocol lock read lock.  state = Shared Lock, 1 shared locks\ninside\nLOCK: (" +
                 fn + ") Releasing lock on protocol lock.  state = Shared Lock, 1 shared locks\n");
    EXPECT_STREQ(s.internal()->state(), "Unlocked");
}
