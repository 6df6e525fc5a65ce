// ZV_TEST_LABEL_CONCURRENCY
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "sync/Event.h"
#include "testsupport.h"

TEST(Event, DestroyedUnpostedWakesEveryWaiterWithMinusOne) {
    auto* ev = new SynchronizationEvent;
    std::vector<int> got(3, 99);
    std::vector<std::thread> ts;
    // Two threads wait without a limit and the third with a long timeout, so both kinds of wait
    // must return -1.
    for (int i = 0; i < 3; ++i)
        ts.emplace_back([&, i] { got[i] = i == 2 ? ev->wait_for(60000) : ev->wait(); });
    // All three must be inside the event before it is deleted; a later one would call into freed
    // memory.
    ASSERT_TRUE(zvtest::waitFor([&] { return ev->waiters() == 3; }));
    delete ev;
    for (auto& t : ts) t.join();
    EXPECT_EQ(got, (std::vector<int>{-1, -1, -1}));
}

TEST(Event, FirstPostWinsUntilReset) {
    Event ev;
    // -2 is the timeout answer, distinct from the -1 of a destroyed event.
    EXPECT_EQ(ev.wait_for(10), -2);
    int seen = 99;
    std::thread t([&] { seen = ev.wait(); });
    ASSERT_TRUE(zvtest::waitFor([&] { return ev.waiters() == 1; }));
    ev.post(5);
    ev.post(7);
    t.join();
    EXPECT_EQ(seen, 5);
    EXPECT_EQ(ev.wait(), 5);
    EXPECT_EQ(ev.posted(), 1);
    ev.reset();
    EXPECT_EQ(ev.posted(), 0);
    ev.post_ready();
    EXPECT_EQ(ev.wait(), 0);
}
