#include "store/KeptFileSync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>

#include "base/dprintf.h"

namespace {
// How long a round waits for more files, and how many make it start at once.
constexpr std::chrono::milliseconds kGather{1000};
constexpr size_t kRoundFiles = 512;

string directoryOf(const string& path) {
    std::string p = path.c_str();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return string(".");
    return string(slash == 0 ? "/" : p.substr(0, slash).c_str());
}

bool syncPath(const string& path, int flags, bool goneIsSynced) {
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return goneIsSynced && errno == ENOENT;
    bool ok = ::fdatasync(fd) == 0;
    ::close(fd);
    return ok;
}
}  // namespace

constexpr std::chrono::milliseconds KeptFileSync::kQuiet;
constexpr std::chrono::milliseconds KeptFileSync::kMaxDefer;

namespace {
// Deferred jobs the writer takes at a time (it looks at new arrivals between them).
constexpr size_t kDeferredChunk = 64;
}  // namespace

KeptFileSync::KeptFileSync(Drop drop, Fetch fetch)
    : drop_(std::move(drop)),
      fetch_(std::move(fetch)),
      thread_([this] { run(); }),
      writer_([this] { write(); }) {}

KeptFileSync::~KeptFileSync() {
    {
        std::lock_guard<std::mutex> g(m_);
        stop_ = true;
    }
    cv_.notify_all();
    writer_.join();
    thread_.join();
}

void KeptFileSync::add(int key, std::vector<string> paths) {
    bool wake;
    {
        std::lock_guard<std::mutex> g(m_);
        // The rounds wait for the oldest file: only the first one of a round, or the
        // one that fills it, changes when the next round starts.
        wake = pending_.empty();
        if (wake) oldest_ = std::chrono::steady_clock::now();
        pending_.emplace_back(key, std::move(paths));
        wake = wake || pending_.size() >= kRoundFiles;
        ++added_;
    }
    if (wake) cv_.notify_all();
}

void KeptFileSync::addUnwritten(int key, std::vector<std::pair<string, std::vector<char>>> files) {
    {
        std::lock_guard<std::mutex> g(m_);
        unwritten_.emplace_back(key, std::move(files));
        ++writing_[key];
        ++added_;
    }
    cv_.notify_all();
}

void KeptFileSync::addDeferred(int key) {
    bool wake;
    {
        std::lock_guard<std::mutex> g(m_);
        if (!fetch_ || !deferredSet_.insert(key).second) return;
        lastDeferred_ = std::chrono::steady_clock::now();
        // A writer waiting for a quiet moment only waits longer for this one: it is
        // woken when nothing was deferred before (it may be waiting without a limit).
        wake = deferred_.empty();
        deferred_.emplace_back(key, lastDeferred_);
        ++added_;
    }
    if (wake) cv_.notify_all();
}

void KeptFileSync::settle(int key) {
    std::unique_lock<std::mutex> l(m_);
    if (deferredSet_.erase(key) != 0) {
        ++writing_[key];
        l.unlock();
        writeDeferred({key});
        l.lock();
    }
    cv_.wait(l, [&] { return writing_.find(key) == writing_.end(); });
}

void KeptFileSync::forget(int key) {
    std::unique_lock<std::mutex> l(m_);
    if (deferredSet_.erase(key) != 0) {
        ++done_;
        cv_.notify_all();
    }
    cv_.wait(l, [&] { return writing_.find(key) == writing_.end(); });
}

void KeptFileSync::writeDeferred(const std::vector<int>& keys) {
    std::vector<std::pair<int, std::vector<string>>> written;
    std::vector<int> settled;
    for (int key : keys) {
        Files files;
        if (!fetch_(key, files)) {
            dprintfx(D_ALWAYS, "KeptFileSync: Cannot read the kept spool files of job queue key %d.\n", key);
            settled.push_back(key);
            continue;
        }
        std::vector<string> paths;
        // Nothing kept: the job ended meanwhile.
        bool ok = writeFiles(files, paths) && !files.empty();
        // A job whose file could not be written keeps its bytes (the next start-up
        // defers it again): it is not synced, so never dropped.
        if (ok)
            written.emplace_back(key, std::move(paths));
        else
            settled.push_back(key);
    }
    {
        std::lock_guard<std::mutex> g(m_);
        handOver(written, settled);
    }
    cv_.notify_all();
}

bool KeptFileSync::writeFiles(const Files& files, std::vector<string>& paths) {
    bool ok = true;
    for (auto& f : files) {
        if (!writeInPlace(f.first, f.second.data(), f.second.size())) {
            dprintfx(D_ALWAYS, "KeptFileSync: Cannot write the spool file %s. errno = %d\n", f.first.c_str(),
                     errno);
            ok = false;
        }
        paths.push_back(f.first);
    }
    return ok;
}

void KeptFileSync::handOver(std::vector<std::pair<int, std::vector<string>>>& written,
                            const std::vector<int>& failed) {
    if (pending_.empty() && !written.empty()) oldest_ = std::chrono::steady_clock::now();
    auto wrote = [&](int key) {
        auto it = writing_.find(key);
        if (it != writing_.end() && --it->second == 0) writing_.erase(it);
    };
    for (auto& w : written) {
        wrote(w.first);
        pending_.push_back(std::move(w));
    }
    for (int key : failed) wrote(key);
    done_ += failed.size();
}

void KeptFileSync::flush() {
    std::unique_lock<std::mutex> l(m_);
    unsigned long long want = added_;
    ++flushers_;
    cv_.notify_all();
    cv_.wait(l, [&] { return done_ >= want; });
    --flushers_;
}

// The writer: files handed over unwritten, written at once, one at a time, then
// handed to the rounds; deferred jobs' files once the arrivals pause (or the oldest
// has waited long enough, someone flushes, or the queue closes).
void KeptFileSync::write() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
        while (!deferred_.empty() && deferredSet_.count(deferred_.front().first) == 0) deferred_.pop_front();
        if (!unwritten_.empty()) {
            auto jobs = std::move(unwritten_);
            unwritten_.clear();
            l.unlock();
            // A job whose file could not be written keeps its bytes (the next start-up
            // writes them back): it is not synced, so never dropped.
            std::vector<std::pair<int, std::vector<string>>> written;
            std::vector<int> failed;
            for (auto& job : jobs) {
                std::vector<string> paths;
                if (writeFiles(job.second, paths))
                    written.emplace_back(job.first, std::move(paths));
                else
                    failed.push_back(job.first);
            }
            l.lock();
            handOver(written, failed);
            cv_.notify_all();
            continue;
        }
        if (deferred_.empty()) {
            if (stop_) return;
            cv_.wait(l);
            continue;
        }
        auto due = std::min(lastDeferred_ + kQuiet, deferred_.front().second + kMaxDefer);
        if (!stop_ && flushers_ == 0 && std::chrono::steady_clock::now() < due) {
            cv_.wait_until(l, due);
            continue;
        }
        std::vector<int> keys;
        while (!deferred_.empty() && keys.size() < kDeferredChunk) {
            int key = deferred_.front().first;
            deferred_.pop_front();
            if (deferredSet_.erase(key) == 0) continue;
            ++writing_[key];
            keys.push_back(key);
        }
        l.unlock();
        writeDeferred(keys);
        l.lock();
    }
}

// The rounds: a round of syncs starts once the oldest file waiting has waited a
// moment for more, or at once when the queue is closing (and nothing is left to
// write), someone waits for the round, or the round is full.
void KeptFileSync::run() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
        cv_.wait(l, [&] { return (stop_ && writing_.empty() && deferredSet_.empty()) || !pending_.empty(); });
        if (pending_.empty()) return;  // closing, nothing left
        auto until = oldest_ + kGather;
        bool closing = stop_ && writing_.empty() && deferredSet_.empty();
        if (!closing && pending_.size() < kRoundFiles && flushers_ == 0 &&
            std::chrono::steady_clock::now() < until) {
            cv_.wait_until(l, until);
            continue;
        }
        std::vector<std::pair<int, std::vector<string>>> batch;
        batch.swap(pending_);
        l.unlock();
        syncBatch(batch);
        l.lock();
        done_ += batch.size();
        cv_.notify_all();
    }
}

bool KeptFileSync::syncBatch(const std::vector<std::pair<int, std::vector<string>>>& batch) {
    // The write-back of every file of the round is started first, so that their
    // blocks are allocated together: the first sync then makes one journal commit
    // for all of them and the others find theirs made. Synced one by one while the
    // next ones were still unwritten, each file made a commit of its own, and the
    // round took the disk from the job queue's own syncs for a commit per file.
    std::vector<string> all;
    std::vector<int> keys;
    std::vector<std::pair<int, const string*>> open;
    bool ok = true;
    for (const auto& job : batch) {
        keys.push_back(job.first);
        for (const string& p : job.second) {
            all.push_back(p);
            int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                // A file that is gone (its job ended) needs no sync.
                if (errno != ENOENT) {
                    dprintfx(D_ALWAYS, "KeptFileSync: Cannot sync the spool file %s. errno = %d\n", p.c_str(),
                             errno);
                    ok = false;
                }
                continue;
            }
            (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            open.emplace_back(fd, &p);
        }
    }
    for (auto& f : open) {
        if (::fdatasync(f.first) != 0) {
            dprintfx(D_ALWAYS, "KeptFileSync: Cannot sync the spool file %s. errno = %d\n", f.second->c_str(),
                     errno);
            ok = false;
        }
        ::close(f.first);
    }
    ok = ok && syncDirectories(all);
    // What failed stays kept, for the next start-up to write back.
    if (ok && drop_(keys) != 0) ok = false;
    return ok;
}

bool KeptFileSync::writeInPlace(const string& path, const char* data, size_t len) {
    string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0700) == 0;
    for (size_t off = 0; ok && off < len;) {
        ssize_t n = ::write(fd, data + off, len - off);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) off += static_cast<size_t>(n);
    }
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

bool KeptFileSync::writeBack(const string& path, const char* data, size_t len) {
    string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0700) == 0;
    for (size_t off = 0; ok && off < len;) {
        ssize_t n = ::write(fd, data + off, len - off);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) off += static_cast<size_t>(n);
    }
    ok = ok && ::fdatasync(fd) == 0;
    ::close(fd);
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

bool KeptFileSync::syncDirectories(const std::vector<string>& paths) {
    std::set<std::string> dirs;
    for (const string& p : paths) dirs.insert(directoryOf(p).c_str());
    for (const std::string& d : dirs)
        if (!syncPath(string(d.c_str()), O_RDONLY | O_DIRECTORY, false)) {
            dprintfx(D_ALWAYS, "KeptFileSync: Cannot sync the directory %s. errno = %d\n", d.c_str(), errno);
            return false;
        }
    return true;
}
