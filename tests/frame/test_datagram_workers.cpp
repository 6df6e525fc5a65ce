// The datagram workers: credential checks side by side, commands in arrival order,
// and a slow check holding up no other check.
// ZV_TEST_LABEL_CONCURRENCY
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/DatagramWorkers.h"

namespace {

struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
    // False when not opened within the time.
    bool wait(std::chrono::seconds t) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, t, [this] { return open; });
    }
};

void submitNumber(zv::DatagramWorkers& w, int i) {
    std::string b = std::to_string(i);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    w.submit(b.data(), static_cast<int>(b.size()), reinterpret_cast<const sockaddr*>(&a), sizeof a, nullptr);
}

// The first datagram's check waits until every later one has been checked: with
// checks held to their turn this never happens (only as many as there are workers
// get checked). Once it ends, all commands run in the order the datagrams came.
TEST(DatagramWorkers, SlowCheckHoldsUpNoOtherCheckAndCommandsKeepArrivalOrder) {
    constexpr int kLater = 3 * zv::DatagramWorkers::kWorkers;
    Gate allChecked;
    std::atomic<int> checked{0};
    std::atomic<bool> firstTimedOut{false};
    std::mutex ran_m;
    std::vector<int> ran;
    zv::DatagramWorkers w(
        [&](const char* b, int n, const sockaddr*, socklen_t, ListenInfo*) -> std::function<void()> {
            int i = std::stoi(std::string(b, static_cast<size_t>(n)));
            if (i == 0) {
                if (!allChecked.wait(std::chrono::seconds(20))) firstTimedOut = true;
            } else if (++checked == kLater) {
                allChecked.release();
            }
            if (i % 5 == 3) return {};  // refused: no command
            return [&, i] {
                std::lock_guard<std::mutex> g(ran_m);
                ran.push_back(i);
            };
        });
    for (int i = 0; i <= kLater; ++i) submitNumber(w, i);
    w.drain();
    EXPECT_FALSE(firstTimedOut) << "later checks waited behind the first one";
    EXPECT_EQ(checked.load(), kLater);
    std::vector<int> want;
    for (int i = 0; i <= kLater; ++i)
        if (i % 5 != 3) want.push_back(i);
    EXPECT_EQ(ran, want);
    EXPECT_EQ(w.dropped(), 0);
}

// Commands never overlap, though many workers finish their checks at once.
TEST(DatagramWorkers, CommandsRunOneAtATime) {
    std::atomic<int> inside{0}, most{0}, runs{0};
    zv::DatagramWorkers w(
        [&](const char*, int, const sockaddr*, socklen_t, ListenInfo*) -> std::function<void()> {
            return [&] {
                int now = ++inside;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                --inside;
                ++runs;
            };
        });
    for (int i = 0; i < 200; ++i) submitNumber(w, i);
    w.drain();
    EXPECT_EQ(runs.load(), 200);
    EXPECT_EQ(most.load(), 1);
}

}  // namespace
