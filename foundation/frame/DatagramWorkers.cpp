/*
 * Checks datagrams in parallel yet runs their commands in sequence. submit numbers each accepted
 * datagram and queues a copy; workers in run call the handler on it and park the resulting command
 * in ready_ under that number. A worker that finds no command running then runs the consecutive
 * ones that are due. One mutex guards the shared state and is released around the handler and the
 * commands, while drain and stop wait on the counts the workers keep.
 */
#include "frame/DatagramWorkers.h"

#include <chrono>
#include <cstring>

#include "base/dprintf.h"
#include "frame/FrameThread.h"

namespace zv {

namespace {
long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

DatagramWorkers::~DatagramWorkers() { stop(); }

void DatagramWorkers::submit(const char* buf, int len, const sockaddr* peer, socklen_t plen,
                             ListenInfo* from) {
    long long report = 0;
    {
        std::lock_guard<std::mutex> g(m_);
        if (stopping_) return;
        if (!started_) {
            started_ = true;
            for (int i = 0; i < kWorkers; ++i) {
                ++threads_;
                if (startFrameThread("datagram worker", [this] { run(); }) < 0) --threads_;
            }
        }
        // Checked commands waiting for their turn count too, so a slow command cannot let ready_
        // grow without bound.
        if (queue_.size() + ready_.size() >= kQueued || threads_ == 0) {
            ++dropped_;
            long long now = nowMs();
            if (now - last_report_ms_ >= 1000) {
                last_report_ms_ = now;
                // A drop at 5000 ms reports 1; forty more before 6000 are only counted, and one at
                // 6000 reports 41.
                report = dropped_ - reported_;
                reported_ = dropped_;
            }
        } else {
            Item it;
            it.bytes.assign(buf, static_cast<size_t>(len));
            std::memset(&it.peer, 0, sizeof it.peer);
            it.plen = plen > sizeof it.peer ? sizeof it.peer : plen;
            if (peer) std::memcpy(&it.peer, peer, it.plen);
            it.from = from;
            // Only accepted datagrams get a number: a gap would stop next_run_ for good.
            it.seq = next_seq_++;
            queue_.push_back(std::move(it));
            cv_.notify_one();
        }
    }
    if (report)
        dprintfx(D_ALWAYS, "%lld datagrams dropped: %zu are waiting for their credential check.\n", report,
                 kQueued);
}

void DatagramWorkers::run() {
    for (;;) {
        Item it;
        {
            std::unique_lock<std::mutex> g(m_);
            cv_.wait(g, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) break;
            it = std::move(queue_.front());
            queue_.pop_front();
            ++busy_;
        }
        std::function<void()> command =
            handle_(it.bytes.data(), static_cast<int>(it.bytes.size()),
                    reinterpret_cast<const sockaddr*>(&it.peer), it.plen, it.from);
        std::unique_lock<std::mutex> g(m_);
        --busy_;
        // A refused datagram's empty function is stored too, to hold its place in the sequence.
        ready_.emplace(it.seq, std::move(command));
        // Commands run one at a time in arrival order: the worker that finds none running
        // runs every one that is due; the others go back to checking credentials.
        if (!running_) {
            running_ = true;
            // If 5 is checked before 4, find(4) fails and 5 stays parked; the worker bringing 4
            // then runs both.
            for (auto next = ready_.find(next_run_); next != ready_.end(); next = ready_.find(next_run_)) {
                std::function<void()> due = std::move(next->second);
                ready_.erase(next);
                g.unlock();
                if (due) due();
                g.lock();
                ++next_run_;
            }
            running_ = false;
        }
        if (queue_.empty() && busy_ == 0 && !running_) idle_cv_.notify_all();
    }
    std::lock_guard<std::mutex> g(m_);
    --threads_;
    idle_cv_.notify_all();
}

void DatagramWorkers::drain() {
    std::unique_lock<std::mutex> g(m_);
    idle_cv_.wait(g, [this] { return threads_ == 0 || (queue_.empty() && busy_ == 0 && !running_); });
}

void DatagramWorkers::stop() {
    std::unique_lock<std::mutex> g(m_);
    if (stopping_) return;
    stopping_ = true;
    queue_.clear();
    cv_.notify_all();
    // Waits for commands in progress, so a command must not call stop: its own worker would still
    // be counted.
    idle_cv_.wait(g, [this] { return threads_ == 0; });
}

long long DatagramWorkers::dropped() {
    std::lock_guard<std::mutex> g(m_);
    return dropped_;
}

}  // namespace zv
