// KeptFileSync: the background sync of spool files whose bytes the job queue keeps
// (JobQueue::keepFiles). A thread collects the files handed to it for a short while,
// syncs each of them and their directories, and then has their kept bytes dropped,
// so that many arrivals share the waits for the disk and none of them waits on its
// own. A file that is gone (its job ended) needs no sync. When a sync fails, the
// bytes stay kept and the next start-up writes the files back.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/zvstring.h"

class KeptFileSync {
public:
    // drop: removes the kept bytes of these job queue keys; 0 success.
    using Drop = std::function<int(const std::vector<int>&)>;
    explicit KeptFileSync(Drop drop);
    // Syncs what is still pending, then ends the thread.
    ~KeptFileSync();
    KeptFileSync(const KeptFileSync&) = delete;
    KeptFileSync& operator=(const KeptFileSync&) = delete;

    // The files of one job, written under their final paths.
    void add(int key, std::vector<string> paths);
    // Waits until everything added so far is synced and dropped.
    void flush();

    // Writes a file through "<path>.tmp", synced, then renamed; false on failure.
    static bool writeBack(const string& path, const char* data, size_t len);
    // Syncs the directory of every path once; false on failure.
    static bool syncDirectories(const std::vector<string>& paths);

private:
    void run();
    // One round: false when a sync failed.
    bool syncBatch(const std::vector<std::pair<int, std::vector<string>>>& batch);

    Drop drop_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<int, std::vector<string>>> pending_;
    unsigned long long added_ = 0, done_ = 0;
    int flushers_ = 0;
    bool stop_ = false;
    std::thread thread_;
};
