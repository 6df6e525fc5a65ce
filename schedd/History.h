// History files: the job history file (one XDR record per step that leaves the
// queue: its job, routed under 0x27000000 with only that step) and the
// reservation history file (text entries). Every append reopens the file, writes
// and synchronises it to disk under the file's lock. A write failure switches the
// accounting off and mails the administrators.
//
// The daemon keeps its files in HistorySlots: a reconfiguration puts a new file
// in the slot while appenders that hold the old one finish with it; the old file
// closes when its last holder lets it go.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "RouteWord.h"
#include "base/zvstring.h"
#include "sync/Semaphore.h"
#include "sync/SharedSync.h"

class Context;
class Step;
class FileDesc;
class ZvStream;

// What the history files need of the daemon.
class HistoryHost {
public:
    virtual ~HistoryHost() = default;
    virtual bool shuttingDown() = 0;
    // The cluster's history permission setting (empty: 0660).
    virtual string historyPermission() = 0;
    // Accounting switches: bit 0 (1) jobs, bit 3 (8) reservations.
    virtual bool accountingEnabled(int bit) = 0;
    virtual void disableAccounting(int bit) = 0;
    virtual std::vector<string> administrators() = 0;
    virtual string localMachineName() = 0;
    virtual string jobId(Context* job) = 0;
    virtual string jobName(Context* job) = 0;
    // The step's history mark (1: its record is written).
    virtual void setHistoryMark(Context* step, int mark) = 0;
    // Reservations: id, and the history texts of the occurrences to record.
    virtual string reservationId(Context* r) = 0;
    virtual std::vector<string> reservationHistory(Context* r) = 0;
};

class HistoryFile {
public:
    HistoryFile(HistoryHost* host, string& path);
    virtual ~HistoryFile();
    HistoryFile(const HistoryFile&) = delete;
    HistoryFile& operator=(const HistoryFile&) = delete;

    virtual void open();
    virtual void close();
    virtual int append(Context* obj) = 0;
    // Takes the lock and keeps it until complete: -2 no file, -1 empty, 1 content
    // (read position at the start).
    virtual int init();
    virtual void complete(int truncate);
    virtual int acctEnabled() = 0;

    string path;
    FileDesc* file = nullptr;
    Semaphore lock{1, 0, 0};

protected:
    void mailFailure(int set_first, const char* first_default, const string& what, int err, int set_second,
                     const char* second_default);
    HistoryHost* host_;
};

class JobHistoryFile : public HistoryFile {
public:
    // Route word of history records: sender scheduler, receiver history.
    static constexpr unsigned HISTORY_ROUTE = ZV_ROUTE_HISTORY_RECORD;
    JobHistoryFile(HistoryHost* host, string& path);
    ~JobHistoryFile() override;
    void open() override;
    void close() override;
    // Appends the step's record; 0 success (history mark set), -1 failure.
    int append(Context* step) override;
    int acctEnabled() override;
    // Traces the step's resource usage (overall, per machine, per dispatch and event)
    // when flag 0x8000000000 or 0x20000000 is on.
    static void display_step_usage(Step* step);

    // The step whose record the calling thread is writing, or null: a job's step
    // list routes only this step while it is set.
    static Context* routedStep();

    ZvStream* stream = nullptr;

private:
    // The records appended to the file (by path: the descriptor is opened anew for
    // each record) reach the disk together.
    bool syncFile();
    zv::SharedSync sync_{[this] { return syncFile(); }};
};

class ReservationHistoryFile : public HistoryFile {
public:
    ReservationHistoryFile(HistoryHost* host, string& path);
    int append(Context* reservation) override;
    int acctEnabled() override;
};

// A history file that can be replaced while others use it.
template <class F>
class HistorySlot {
public:
    std::shared_ptr<F> get() {
        std::lock_guard<std::mutex> g(m_);
        return file_;
    }
    // Puts f in the slot (may be null); the old file is closed under its lock, traced
    // under lockName ("Job History File Lock", "Reservation History File Lock"), once
    // its last holder is done.
    void replace(F* f, const char* lockName) {
        std::shared_ptr<F> n(f, [lockName](F* p) {
            if (!p) return;
            ZV_WRITE_LOCK(p->lock, lockName);
            p->close();
            ZV_UNLOCK(p->lock, lockName);
            delete p;
        });
        std::shared_ptr<F> old;
        {
            std::lock_guard<std::mutex> g(m_);
            old.swap(file_);
            file_ = f ? n : nullptr;
        }
        if (!f) n.reset();
    }

private:
    std::mutex m_;
    std::shared_ptr<F> file_;
};
