// FairShareData: the usage kept under one fair-share name (a user or a group),
// and FairShareQueue: the spool store of the fair-share table, one record per
// name. Thread-safe store; a FairShareData is owned by one table at a time.
#pragma once

#include <ctime>
#include <functional>
#include <vector>

#include "base/zvstring.h"
#include "store/JobQueue.h"

class ZvStream;

class FairShareData {
public:
    enum Kind { USER = 0, GROUP = 1 };
    FairShareData() = default;
    FairShareData(const string& name, int kind, double cpu, double bg, long time_stamp)
        : fs_name(name), fs_kind(kind), fs_cpu(cpu), fs_bg_usage(bg), fs_time_stamp(time_stamp) {}

    // The table key: "USER:<name>" or "GROUP:<name>".
    string key() const;
    // Adds another entry's usage; the newer time stamp wins.
    void add(const FairShareData& other);
    // XDR form: name, kind, cpu, bg usage, time stamp. 1 success.
    int route(ZvStream& s);

    string fs_name;
    int fs_kind = USER;
    double fs_cpu = 0;       // CPU seconds used
    double fs_bg_usage = 0;  // machine-weighted usage
    long fs_time_stamp = 0;  // last change, seconds since the epoch
    // The entry differs from its persistent copy.
    bool dirty = true;
};

class FairShareQueue : public JobQueue {
public:
    static constexpr int FS_NS = 3;
    FairShareQueue(const char* path, int flags, int mode, ErrorCallback cb, void* arg);

    // Stores entries (replacing those of the same keys) in one transaction; -1 failure.
    int store(const std::vector<FairShareData*>& entries);
    int store(FairShareData& e) { return store(std::vector<FairShareData*>{&e}); }
    // Jobs do not go into this queue: -1 (EINVAL).
    int store(Context&, int = 1) override;
    int update(Context&) override;
    int terminate(Context&) override;
    int scan(const std::function<int(Context*)>&) override;
    // Removes every entry; -1 failure.
    int clear();
    // Calls fn with a new entry (the callee takes it over) per record; count or -1.
    int scan(const std::function<int(FairShareData*)>& fn);
};
