// ZV_TEST_LABEL_CONCURRENCY
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "process/Process.h"
#include "testsupport.h"

namespace {

// Spawns and reaps children from several threads at once and checks that no exit is lost, counted
// twice or given to the wrong object. Counted adds one to a shared atomic counter whenever its
// terminated() hook runs, so the total can be compared with the number of children started. Totals
// are read only after the threads are joined and the children waited for.
class Counted : public Process {
public:
    explicit Counted(std::atomic<int>* n) : n_(n) {}
    void terminated() override { n_->fetch_add(1); }

private:
    std::atomic<int>* n_;
};

}  // namespace

TEST(ProcessConcurrency, ManySpawnsFromSeveralThreadsAreAllReaped) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 16;
    std::atomic<int> terminated{0};
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    // Taken as a baseline, so the final check holds even if other children were already running.
    int before = ProcessMgr::instance()->running();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Half the children are awaited by event, half by wait(); several run at once.
            std::vector<std::unique_ptr<Counted>> procs;
            // The spawn gets a plain pointer to its event, so the events are kept until every
            // child has been waited for.
            std::vector<std::unique_ptr<SynchronizationEvent>> events;
            for (int i = 0; i < kPerThread; ++i) {
                // Adding t swaps the pattern between threads: in thread 0 the odd children fail
                // and are awaited by event, in thread 1 the even ones fail and are awaited by
                // wait(). Both outcomes thus go through both ways of waiting.
                bool fail = (i + t) % 2 == 1;
                char* argv[] = {const_cast<char*>(fail ? "/bin/false" : "/bin/true"), nullptr};
                procs.push_back(std::make_unique<Counted>(&terminated));
                events.push_back(std::make_unique<SynchronizationEvent>());
                if (procs.back()->spawnv(events.back().get(), 0, nullptr, argv[0], argv) <= 0) failed++;
            }
            for (int i = 0; i < kPerThread; ++i) {
                // This is the raw wait status, which holds the exit code in its second byte: exit
                // 1 gives 256.
                int expect = (i + t) % 2 == 1 ? 1 << 8 : 0;
                int st =
                    i % 2 ? events[static_cast<size_t>(i)]->wait() : procs[static_cast<size_t>(i)]->wait();
                if (st != expect) wrong++;
                if (procs[static_cast<size_t>(i)]->status() != expect) wrong++;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(terminated.load(), kThreads * kPerThread);
    EXPECT_EQ(ProcessMgr::instance()->running(), before);
}

TEST(ProcessConcurrency, ChildrenEndingWhileOthersStart) {
    // Long children ended by signals from another thread while new ones start.
    constexpr int kLong = 6;
    std::atomic<int> terminated{0};
    std::vector<std::unique_ptr<Counted>> sleepers;
    char* sleepv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
    for (int i = 0; i < kLong; ++i) {
        sleepers.push_back(std::make_unique<Counted>(&terminated));
        ASSERT_GT(sleepers.back()->spawnv(nullptr, 0, nullptr, sleepv[0], sleepv), 0);
    }
    std::thread killer([&] {
        for (auto& s : sleepers) s->kill(SIGTERM);
    });
    std::thread starter([&] {
        for (int i = 0; i < 10; ++i) {
            // The object lives for one round only, so its child is waited for before the scope
            // ends.
            Counted c(&terminated);
            char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
            if (c.spawnv(nullptr, 0, nullptr, argv[0], argv) > 0) c.wait();
        }
    });
    killer.join();
    starter.join();
    for (auto& s : sleepers) {
        // wait() comes first, since the signal is known only once the child has been reaped.
        s->wait();
        EXPECT_EQ(s->termSignal(), SIGTERM);
    }
    // Six sleepers and ten short children make 16 calls of the hook.
    EXPECT_EQ(terminated.load(), kLong + 10);
}
