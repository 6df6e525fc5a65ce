// SharedSync from many threads: nobody is answered before a sync that started after
// its write, writers waiting together share one sync, and a failed sync answers -1
// to the writers it was run for while the next one serves them again; writes
// counted while the syncing thread gathers are covered by its sync.
// ZV_TEST_LABEL_CONCURRENCY
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "sync/SharedSync.h"

namespace {

TEST(SharedSync, NobodyIsAnsweredBeforeTheSyncOfItsWriteAndWaitersShareOne) {
    std::mutex m;
    long written = 0;
    std::atomic<long> onDisk{0};
    zv::SharedSync sync([&] {
        long upto;
        {
            std::lock_guard<std::mutex> g(m);
            upto = written;
        }
        // A slow disk, so that the others queue up behind it.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        onDisk = upto;
        return true;
    });
    constexpr int kThreads = 16, kEach = 30;
    std::atomic<int> early{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                long mine;
                uint64_t seq;
                {
                    std::lock_guard<std::mutex> g(m);
                    mine = ++written;
                    seq = sync.wrote();
                }
                EXPECT_EQ(sync.durable(seq), 0);
                if (onDisk.load() < mine) ++early;
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(early.load(), 0);
    EXPECT_EQ(sync.written(), static_cast<uint64_t>(kThreads * kEach));
    EXPECT_LT(sync.syncs(), static_cast<unsigned long long>(kThreads * kEach / 2));
    // Nothing new: no sync.
    unsigned long long before = sync.syncs();
    EXPECT_EQ(sync.durable(sync.written()), 0);
    EXPECT_EQ(sync.syncs(), before);
}

// What is written while the syncing thread gathers (the writes under way it waits
// for) is covered by that sync: its writer is answered without another one.
TEST(SharedSync, WritesCountedWhileTheSyncGathersAreCoveredByIt) {
    zv::SharedSync* self = nullptr;
    uint64_t late = 0;
    int gathers = 0;
    zv::SharedSync sync([] { return true; },
                        [&] {
                            if (gathers++ == 0) late = self->wrote();
                        });
    self = &sync;
    uint64_t first = sync.wrote();
    EXPECT_EQ(sync.durable(first), 0);
    EXPECT_EQ(sync.syncs(), 1u);
    ASSERT_GT(late, first);
    EXPECT_EQ(sync.durable(late), 0);
    EXPECT_EQ(sync.syncs(), 1u);
    EXPECT_EQ(gathers, 1);
    // A write after the sync needs one of its own, gathered again.
    EXPECT_EQ(sync.durable(sync.wrote()), 0);
    EXPECT_EQ(sync.syncs(), 2u);
    EXPECT_EQ(gathers, 2);
}

TEST(SharedSync, AFailedSyncAnswersItsWritersAndTheNextServesThem) {
    std::atomic<bool> failing{true};
    zv::SharedSync sync([&] { return !failing.load(); });
    uint64_t a = sync.wrote();
    EXPECT_EQ(sync.durable(a), -1);
    failing = false;
    EXPECT_EQ(sync.durable(a), 0);
    uint64_t b = sync.wrote();
    EXPECT_EQ(sync.durable(b), 0);
    EXPECT_EQ(sync.syncs(), 3u);
}

}  // namespace
