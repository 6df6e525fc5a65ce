// GroupCommit: commits that several threads ask for at the same time reach the disk
// together. The first thread that finds no commit running takes every request queued
// so far and commits them in one go; the others wait for it. Nobody is answered
// before the commit that holds its request is done. When a batch of several fails,
// each request is committed again alone, so every caller gets its own result.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

template <class T>
class GroupCommit {
public:
    // Commits the items together: 0 (or more) success, negative failure.
    using Batch = std::function<int(const std::vector<T>&)>;
    explicit GroupCommit(Batch batch) : batch_(std::move(batch)) {}
    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;

    // Blocks until the item is committed; the batch's result for it.
    int commit(const T& item) {
        Request r{item};
        std::unique_lock<std::mutex> l(m_);
        queue_.push_back(&r);
        while (!r.done) {
            if (running_) {
                cv_.wait(l);
                continue;
            }
            running_ = true;
            std::vector<Request*> mine;
            mine.swap(queue_);
            l.unlock();
            std::vector<T> items;
            items.reserve(mine.size());
            for (Request* q : mine) items.push_back(q->item);
            int rc = batch_(items);
            if (rc < 0 && mine.size() > 1)
                for (Request* q : mine) q->result = batch_(std::vector<T>{q->item});
            else
                for (Request* q : mine) q->result = rc;
            l.lock();
            for (Request* q : mine) q->done = true;
            ++batches_;
            items_ += mine.size();
            running_ = false;
            cv_.notify_all();
        }
        return r.result;
    }

    // Batches committed and the requests they held (for the log and the benchmarks).
    void counts(unsigned long long& batches, unsigned long long& items) {
        std::lock_guard<std::mutex> g(m_);
        batches = batches_;
        items = items_;
    }

private:
    struct Request {
        T item;
        int result = 0;
        bool done = false;
    };
    Batch batch_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Request*> queue_;
    bool running_ = false;
    unsigned long long batches_ = 0, items_ = 0;
};
