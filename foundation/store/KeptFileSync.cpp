#include "store/KeptFileSync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

KeptFileSync::KeptFileSync(Drop drop) : drop_(std::move(drop)), thread_([this] { run(); }) {}

KeptFileSync::~KeptFileSync() {
    {
        std::lock_guard<std::mutex> g(m_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void KeptFileSync::add(int key, std::vector<string> paths) {
    {
        std::lock_guard<std::mutex> g(m_);
        pending_.emplace_back(key, std::move(paths));
        ++added_;
    }
    cv_.notify_all();
}

void KeptFileSync::flush() {
    std::unique_lock<std::mutex> l(m_);
    unsigned long long want = added_;
    ++flushers_;
    cv_.notify_all();
    cv_.wait(l, [&] { return done_ >= want; });
    --flushers_;
}

void KeptFileSync::run() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
        cv_.wait(l, [&] { return stop_ || !pending_.empty(); });
        if (pending_.empty()) return;
        // More arrivals join the round for a moment, unless the queue is closing or
        // someone waits for the round.
        auto until = std::chrono::steady_clock::now() + kGather;
        while (!stop_ && pending_.size() < kRoundFiles && flushers_ == 0 &&
               cv_.wait_until(l, until) != std::cv_status::timeout) {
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
    std::vector<string> all;
    std::vector<int> keys;
    bool ok = true;
    for (const auto& job : batch) {
        keys.push_back(job.first);
        for (const string& p : job.second) {
            all.push_back(p);
            if (!syncPath(p, O_RDONLY, true)) {
                dprintfx(D_ALWAYS, "KeptFileSync: Cannot sync the spool file %s. errno = %d\n", p.c_str(), errno);
                ok = false;
            }
        }
    }
    ok = ok && syncDirectories(all);
    // What failed stays kept, for the next start-up to write back.
    if (ok && drop_(keys) != 0) ok = false;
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
