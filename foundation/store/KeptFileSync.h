// KeptFileSync: the background sync of spool files whose bytes the job queue keeps
// (JobQueue::keepFiles). A thread collects the files handed to it for a short while,
// syncs each of them and their directories, and then has their kept bytes dropped,
// so that many arrivals share the waits for the disk and none of them waits on its
// own. A file that is gone (its job ended) needs no sync. When a sync fails, the
// bytes stay kept and the next start-up writes the files back.
// Files may also be handed over unwritten, with their bytes: a second thread writes
// them at once (each through "<path>.tmp", renamed into place), one at a time, so
// that the arrivals that made them do not contend for the directory; they are synced
// in the rounds as the others. settle() waits until a job's files are in place.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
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
    // The files of one job, not written yet: paths and their bytes.
    void addUnwritten(int key, std::vector<std::pair<string, std::vector<char>>> files);
    // Waits until every file of the job handed over so far is under its final path
    // (or could not be written).
    void settle(int key);
    // Waits until everything added so far is synced and dropped.
    void flush();

    // Writes a file through "<path>.tmp", synced, then renamed; false on failure.
    static bool writeBack(const string& path, const char* data, size_t len);
    // The same without the sync (the rounds sync it).
    static bool writeInPlace(const string& path, const char* data, size_t len);
    // Syncs the directory of every path once; false on failure.
    static bool syncDirectories(const std::vector<string>& paths);

private:
    void run();
    void write();
    // One round: false when a sync failed.
    bool syncBatch(const std::vector<std::pair<int, std::vector<string>>>& batch);

    Drop drop_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<int, std::vector<string>>> pending_;
    // Files still to write, and the number of such jobs by key (those being written too).
    std::vector<std::pair<int, std::vector<std::pair<string, std::vector<char>>>>> unwritten_;
    std::map<int, int> writing_;
    std::chrono::steady_clock::time_point oldest_{};
    unsigned long long added_ = 0, done_ = 0;
    int flushers_ = 0;
    bool stop_ = false;
    std::thread thread_, writer_;
};
