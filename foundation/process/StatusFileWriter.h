// Status-file records written behind the caller: a change posted for a file is
// applied by one of a few worker threads, all the changes waiting for one file in
// one replacement of it (one sync), different files side by side. For records that
// no answer already sent depends on; flush() applies what is posted for a file
// before its owner moves or removes it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process/StatusFile.h"

class StatusFileWriter {
public:
    // Called on the writing thread with the replacement's result: StatusFile::Ok or
    // Failed, or NoFile when the file was gone (moved or removed) by then.
    using Done = std::function<void(int rc)>;

    explicit StatusFileWriter(int workers = 4);
    // Applies what is still posted, then ends the workers.
    ~StatusFileWriter();
    StatusFileWriter(const StatusFileWriter&) = delete;
    StatusFileWriter& operator=(const StatusFileWriter&) = delete;

    // The process's writer (never destroyed: flushAll() before a planned exit).
    static StatusFileWriter& shared();

    // Changes apply in the order posted, for each file.
    void post(const std::string& path, StatusFile::Change change, Done done = nullptr);
    void post(const std::string& path, const StatusFile::Record& record, Done done = nullptr) {
        post(path, StatusFile::Change{record, true}, std::move(done));
    }
    // Returns when nothing posted for the file is left unwritten (what waits is
    // written by the caller).
    void flush(const std::string& path);
    void flushAll();

private:
    struct Pending {
        std::vector<StatusFile::Change> changes;
        std::vector<Done> dones;
    };
    void work();
    // The oldest file with changes that no one is writing (m_ held); end() when none.
    std::deque<std::string>::iterator nextFree();
    // Takes the changes of the file out (m_ held) and writes them with m_ released.
    void writeTaken(std::unique_lock<std::mutex>& l, const std::string& path);

    std::mutex m_;
    std::condition_variable work_, written_;
    std::deque<std::string> order_;
    std::map<std::string, Pending> pending_;
    std::set<std::string> busy_;
    std::vector<std::thread> threads_;
    int workers_;
    bool stop_ = false;
};
