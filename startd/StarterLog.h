// StarterLog: the node daemon's starter log, the one log file that the log of each
// step's starter is merged into when the step ends (STARTER_LOG, STARTER_DEBUG,
// MAX_STARTER_LOG, TRUNC_STARTER_LOG_ON_OPEN, read at every configuration; a
// reconfiguration that keeps the file name keeps the open file).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "NodePart.h"
#include "base/zvstring.h"

class Printer;

class StarterLog : public NodePart {
public:
    explicit StarterLog(NodeFrame& frame);
    ~StarterLog();

    void initStarterLog();
    // Appends the text of a starter's log file to the starter log: bytes written,
    // -1 when the file cannot be read or there is no starter log.
    int64_t mergeStarterLog(const char* path);
    // The starter log's file name ("" before it is open).
    string starterLogName();
    // A starter's own log files ("<starter log>.<pid>.old", then "<starter log>.<pid>")
    // merged into the starter log and removed, once that starter has ended.
    void clean_starter_log(int pid);

private:
    std::mutex starter_log_lock_;
    std::unique_ptr<Printer> starter_log_;
};
