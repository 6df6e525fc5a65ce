/*
 * Collects posted changes per path and writes each batch with one applyAll, on a worker or on the
 * thread that flushes. Taking a batch moves its path from pending_ and order_ to busy_, and m_ is
 * free during the write, so new changes can gather for the next batch. A path in busy_ is taken by
 * no one else, which keeps one file's batches in posting order.
 */
#include "process/StatusFileWriter.h"

#include <algorithm>
#include <cstdlib>

namespace {
// Test seam: ZV_STATUS_WRITE_FAULT=<record code> makes every background write that
// holds a record of that code fail, as a full or broken disk would.
bool faulted(const std::vector<StatusFile::Change>& changes) {
    // Read once, at the first write; unset, 0 or non-numeric text gives 0, which turns the seam
    // off.
    static const int code = [] {
        const char* v = std::getenv("ZV_STATUS_WRITE_FAULT");
        return v ? std::atoi(v) : 0;
    }();
    if (code == 0) return false;
    for (const StatusFile::Change& c : changes)
        if (c.record.code == code) return true;
    return false;
}
}  // namespace

StatusFileWriter::StatusFileWriter(int workers) : workers_(std::max(workers, 1)) {}

StatusFileWriter::~StatusFileWriter() {
    {
        std::lock_guard<std::mutex> g(m_);
        stop_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
    flushAll();
}

StatusFileWriter& StatusFileWriter::shared() {
    static StatusFileWriter* w = new StatusFileWriter();
    return *w;
}

// A thread is added only while threads are fewer than files waiting plus files being written: the
// first post starts one (0 < 1), another for the same waiting file none (1 < 1), one for a
// different file a second (1 < 2).
void StatusFileWriter::post(const std::string& path, StatusFile::Change change, Done done) {
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = pending_.find(path);
        if (it == pending_.end()) {
            it = pending_.emplace(path, Pending()).first;
            order_.push_back(path);
        }
        it->second.changes.push_back(std::move(change));
        if (done) it->second.dones.push_back(std::move(done));
        // Workers start with the first change; a stopping writer takes none new.
        if (!stop_ && static_cast<int>(threads_.size()) < workers_ &&
            static_cast<int>(threads_.size()) <
                static_cast<int>(pending_.size()) + static_cast<int>(busy_.size()))
            threads_.emplace_back([this] { work(); });
    }
    work_.notify_one();
}

std::deque<std::string>::iterator StatusFileWriter::nextFree() {
    return std::find_if(order_.begin(), order_.end(), [&](const std::string& p) { return !busy_.count(p); });
}

// The path stays in busy_ until the callbacks have returned, so a flush of it waits for them too;
// a callback that flushes its own path would wait for itself.
void StatusFileWriter::writeTaken(std::unique_lock<std::mutex>& l, const std::string& path) {
    auto it = pending_.find(path);
    Pending p = std::move(it->second);
    pending_.erase(it);
    order_.erase(std::find(order_.begin(), order_.end(), path));
    busy_.insert(path);
    l.unlock();
    StatusFile f(path);
    int rc = faulted(p.changes) ? StatusFile::Failed : f.applyAll(p.changes);
    if (rc != StatusFile::Ok && !f.fileExists()) rc = StatusFile::NoFile;
    for (auto& d : p.dones) d(rc);
    l.lock();
    busy_.erase(path);
    written_.notify_all();
    // A change posted while this one was written waits for a worker.
    if (pending_.count(path)) work_.notify_one();
}

void StatusFileWriter::work() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
        work_.wait(l, [&] { return stop_ || nextFree() != order_.end(); });
        auto next = nextFree();
        if (next == order_.end()) return;  // stopping, nothing left for this worker
        // Copied because writeTaken erases this entry of order_ and still needs the path
        // afterwards.
        std::string path = *next;
        writeTaken(l, path);
    }
}

void StatusFileWriter::flush(const std::string& path) {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
        if (busy_.count(path)) {
            written_.wait(l);
        } else if (pending_.count(path)) {
            writeTaken(l, path);
        } else {
            return;
        }
    }
}

void StatusFileWriter::flushAll() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
        auto next = nextFree();
        if (next != order_.end()) {
            std::string path = *next;
            writeTaken(l, path);
        } else if (!busy_.empty()) {
            written_.wait(l);
        } else {
            return;
        }
    }
}
