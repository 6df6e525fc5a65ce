// Datagrams of the multi-threaded frame: the listener thread only receives and
// queues; a few worker threads verify the credentials (a MUNGE round trip each) side
// by side, so a burst is not lost in the socket buffer while one datagram waits for
// munged; the commands then run one at a time in the order the datagrams arrived.
// The queue is bounded: past it a datagram is dropped and counted (one summary line
// a second). Thread-safe.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

class ListenInfo;

namespace zv {

class DatagramWorkers {
public:
    // Checks a datagram on a worker; answers what runs its command (in arrival order), or
    // an empty function when the datagram was refused.
    using Handle = std::function<std::function<void()>(const char* buf, int len, const sockaddr* peer,
                                                       socklen_t plen, ListenInfo* from)>;
    static constexpr int kWorkers = 16;
    static constexpr size_t kQueued = 8192;

    explicit DatagramWorkers(Handle handle) : handle_(std::move(handle)) {}
    ~DatagramWorkers();
    DatagramWorkers(const DatagramWorkers&) = delete;
    DatagramWorkers& operator=(const DatagramWorkers&) = delete;

    // Queues a copy of the datagram (the workers start with the first one).
    void submit(const char* buf, int len, const sockaddr* peer, socklen_t plen, ListenInfo* from);
    // Waits until the queue is empty and no worker is busy (tests, shutdown).
    void drain();
    // Stops the workers; queued datagrams are dropped. Idempotent.
    void stop();
    long long dropped();

private:
    struct Item {
        std::string bytes;
        sockaddr_storage peer;
        socklen_t plen;
        ListenInfo* from;
        unsigned long long seq;
    };
    void run();

    Handle handle_;
    std::mutex m_;
    std::condition_variable cv_, idle_cv_;
    std::deque<Item> queue_;
    std::map<unsigned long long, std::function<void()>> ready_;  // checked, waiting for their turn
    bool started_ = false, stopping_ = false, running_ = false;
    int threads_ = 0, busy_ = 0;
    long long dropped_ = 0, reported_ = 0;
    long long last_report_ms_ = 0;
    unsigned long long next_seq_ = 0;  // given to the next queued datagram
    unsigned long long next_run_ = 0;  // the datagram whose command runs next
};

}  // namespace zv
