// GroupCommit from many threads: every request is committed exactly once and
// answered only after its commit, requests that wait together share one batch, and
// a failed batch of several is retried one by one so each caller gets its own result.
// ZV_TEST_LABEL_CONCURRENCY
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "GroupCommit.h"

namespace {

TEST(GroupCommit, EveryRequestIsCommittedOnceAndAnsweredAfterItsCommit) {
    std::mutex m;
    std::set<int> committed;
    std::vector<size_t> sizes;
    GroupCommit<int> gc([&](const std::vector<int>& batch) {
        // A slow commit, so that the others queue up behind it.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard<std::mutex> g(m);
        for (int v : batch) EXPECT_TRUE(committed.insert(v).second) << v;
        sizes.push_back(batch.size());
        return 0;
    });
    constexpr int kThreads = 16, kEach = 40;
    std::atomic<int> early{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                int v = t * kEach + i;
                EXPECT_EQ(gc.commit(v), 0);
                std::lock_guard<std::mutex> g(m);
                if (!committed.count(v)) ++early;
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(early.load(), 0);
    EXPECT_EQ(committed.size(), static_cast<size_t>(kThreads * kEach));
    unsigned long long batches = 0, items = 0;
    gc.counts(batches, items);
    EXPECT_EQ(items, static_cast<unsigned long long>(kThreads * kEach));
    EXPECT_EQ(batches, sizes.size());
    // Waiting requests went together: far fewer commits than requests.
    EXPECT_LT(batches, items / 2);
}

TEST(GroupCommit, AFailedBatchIsRetriedOneByOne) {
    // Odd items fail; a batch holding one fails as a whole.
    GroupCommit<int> gc([](const std::vector<int>& batch) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int v : batch)
            if (v % 2) return -1;
        return 0;
    });
    std::vector<int> results(64, 99);
    std::vector<std::thread> ts;
    for (int i = 0; i < 64; ++i) ts.emplace_back([&, i] { results[i] = gc.commit(i); });
    for (auto& t : ts) t.join();
    for (int i = 0; i < 64; ++i) EXPECT_EQ(results[i], i % 2 ? -1 : 0) << i;
}

}  // namespace
