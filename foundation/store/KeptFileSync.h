// KeptFileSync: the background sync of spool files whose bytes the job queue keeps
// (JobQueue::keepFiles). A thread collects the files handed to it for a short while,
// syncs each of them and their directories, and then has their kept bytes dropped,
// so that many arrivals share the waits for the disk and none of them waits on its
// own. A file that is gone (its job ended) needs no sync. When a sync fails, the
// bytes stay kept and the next start-up writes the files back.
// Files may also be handed over unwritten, with their bytes: a second thread writes
// them at once (each through "<path>.tmp", renamed into place), one at a time, so
// that the arrivals that made them do not contend for the directory; they are synced
// in the rounds as the others. Or deferred, by key alone: their bytes stay in the
// store (fetch reads them) and the second thread writes them once no key has been
// deferred for a moment (kQuiet), or once the oldest has waited kMaxDefer, so that a
// burst of arrivals does not share the disk with their files. settle() puts a job's
// files in place at once (a deferred job's are written by the caller) and waits for
// those being written; forget() drops a deferred job without writing its files.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/zvstring.h"

class KeptFileSync {
public:
    // drop: removes the kept bytes of these job queue keys; 0 success.
    using Drop = std::function<int(const std::vector<int>&)>;
    // fetch: the kept files of a key (path and bytes); false on failure.
    using Files = std::vector<std::pair<string, std::vector<char>>>;
    using Fetch = std::function<bool(int key, Files& files)>;
    explicit KeptFileSync(Drop drop, Fetch fetch = nullptr);
    static constexpr std::chrono::milliseconds kQuiet{250};
    static constexpr std::chrono::milliseconds kMaxDefer{5000};
    // Writes and syncs what is still pending (deferred files too), then ends the threads.
    ~KeptFileSync();
    KeptFileSync(const KeptFileSync&) = delete;
    KeptFileSync& operator=(const KeptFileSync&) = delete;

    // The files of one job, written under their final paths.
    void add(int key, std::vector<string> paths);
    // The files of one job, not written yet: paths and their bytes.
    void addUnwritten(int key, std::vector<std::pair<string, std::vector<char>>> files);
    // The files of one job, still only in the store: written later (see above).
    void addDeferred(int key);
    // Waits until every file of the job handed over so far is under its final path
    // (or could not be written); a deferred job's are written now, by the caller.
    void settle(int key);
    // A deferred job's files are not written (its job ended); waits for a write of
    // them under way.
    void forget(int key);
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
    // Writes the files of keys taken off the deferred queue (marked in writing_),
    // without m_; the written ones go to the rounds.
    void writeDeferred(const std::vector<int>& keys);
    // Writes each file in place and appends its path; false when one could not be written.
    static bool writeFiles(const Files& files, std::vector<string>& paths);
    // Under m_: the written jobs go to the rounds, the failed ones count as done, and
    // neither is being written any more.
    void handOver(std::vector<std::pair<int, std::vector<string>>>& written, const std::vector<int>& failed);
    // One round: false when a sync failed.
    bool syncBatch(const std::vector<std::pair<int, std::vector<string>>>& batch);

    Drop drop_;
    Fetch fetch_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<int, std::vector<string>>> pending_;
    // Files still to write, and the number of such jobs by key (those being written too).
    std::vector<std::pair<int, std::vector<std::pair<string, std::vector<char>>>>> unwritten_;
    std::map<int, int> writing_;
    // Deferred keys in order, each with when it came (a key no longer in deferredSet_
    // is skipped), and when the last one came.
    std::deque<std::pair<int, std::chrono::steady_clock::time_point>> deferred_;
    std::set<int> deferredSet_;
    std::chrono::steady_clock::time_point lastDeferred_{};
    std::chrono::steady_clock::time_point oldest_{};
    unsigned long long added_ = 0, done_ = 0;
    int flushers_ = 0;
    bool stop_ = false;
    std::thread thread_, writer_;
};
