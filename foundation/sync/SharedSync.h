// SharedSync: one sync for every write counted before it starts. A writer counts
// its write once the bytes are handed to the kernel (wrote), then waits until a sync
// that began after that count has succeeded (durable). The first waiter that finds
// no sync running runs one for everybody counted so far; the others wait for it and
// are answered by it, so that threads writing at the same time share one wait for
// the disk and nobody is answered before the sync that covers its write. Writes
// counted while a sync runs wait for the next one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace zv {

class SharedSync {
public:
    // sync: brings every write counted so far to the disk; true on success. Runs on
    // one thread at a time, outside the callers' own locks. gather (optional) runs
    // just before each sync on the thread that runs it: it may wait a little for
    // writes under way, which the sync then covers too.
    explicit SharedSync(std::function<bool()> sync, std::function<void()> gather = nullptr)
        : sync_(std::move(sync)), gather_(std::move(gather)) {}
    SharedSync(const SharedSync&) = delete;
    SharedSync& operator=(const SharedSync&) = delete;

    // Counts a write; its number.
    uint64_t wrote() { return ++written_; }
    // The number of the last write counted.
    uint64_t written() const { return written_.load(); }
    // 0 once write seq is on the disk; -1 when the sync run for it failed.
    int durable(uint64_t seq);
    // Syncs run so far (for the logs and the benchmarks).
    unsigned long long syncs() const { return syncs_.load(); }

private:
    std::function<bool()> sync_;
    std::function<void()> gather_;
    std::atomic<uint64_t> written_{0};
    std::atomic<unsigned long long> syncs_{0};
    uint64_t synced_ = 0;
    bool running_ = false;
    std::mutex m_;
    std::condition_variable cv_;
};

}  // namespace zv
