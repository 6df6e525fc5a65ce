// The master's part for the file systems of its machine: one size monitor (free
// bytes) and one inode monitor (free inodes) per file system that holds the log,
// saved-logs, spool, execute, history or reservation history directory, each with a
// terminate, a suspend and a notify threshold. A threshold's low action fires when a
// check finds the value below its low mark after one at or above it; its high action
// when a later check finds it above the high mark after one at or below it. Rebuilt
// at every reading of the parameters; checked at once and then every interval.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/IntervalTimer.h"

namespace fsmon {

// What statfs tells of a file system.
struct FsStatus {
    int64_t blockSize = 0;
    int64_t freeBlocks = 0;
    int64_t freeInodes = 0;
    uint32_t id[2] = {0, 0};
    int64_t type = 0;
};
// The seam the tests use for the file-system type: 0, or -1 with errno set.
using StatFs = std::function<int(const std::string& path, FsStatus& out)>;
int realStatFs(const std::string& path, FsStatus& out);
// The file-system type whose inodes are not limited: no inode monitor on it.
constexpr int64_t kReiserType = 0x52654973;

// What the thresholds ask of the master.
class Actions {
public:
    virtual ~Actions() = default;
    virtual void mail(const std::string& subject, const std::string& text) = 0;
    virtual void drain(int type) = 0;  // 1 scheduler, 4 node daemon
    virtual void resume(int type) = 0;
    // Answers the previous state of the logs.
    virtual int enableLogs(int on) = 0;
    virtual void enableSavelogs(int on) = 0;
    virtual void enableAccounting(int on) = 0;
    virtual void enableReservationAccounting(int on) = 0;
    // The ordered shutdown with this exit status.
    virtual void shutdown(int status) = 0;
    // Runs a timer's pass (the master holds its configuration lock around it).
    virtual void pass(const std::function<void()>& fn) { fn(); }
};

struct Limits {
    int64_t low = -1;
    int64_t high = -1;
};

// What the suspend threshold stops and resumes (the directories of its monitor).
enum Role { Logs = 1, Savelogs = 2, Schedd = 4, Startd = 8, History = 16, ReservationHistory = 32 };

class Threshold {
public:
    enum Kind { Notify, Suspend, Terminate };
    Threshold(Kind kind, const std::string& name, const std::string& units, Limits l, Actions& a);
    void check(int64_t value, const std::string& text);
    void setRoles(int roles) { roles_ |= roles; }
    int state() const { return state_; }
    Kind kind() const { return kind_; }

private:
    void lowAction(const std::string& text);
    void highAction(const std::string& text);
    Kind kind_;
    std::string name_, units_;
    int64_t current_ = 0, low_, high_, previous_;
    int state_ = 1;
    int roles_ = 0;
    Actions& actions_;
};

class Monitor {
public:
    Monitor(bool inodes, const std::string& dir, const FsStatus& st, const StatFs& statfs);
    bool inodes() const { return inodes_; }
    bool sameFileSystem(const FsStatus& st) const {
        return st.id[0] == status_.id[0] && st.id[1] == status_.id[1];
    }
    void addDir(const std::string& dir);
    void setRoles(int roles);
    void add(std::unique_ptr<Threshold> t) { thresholds_.push_back(std::move(t)); }
    void check();
    const std::vector<std::string>& dirs() const { return dirs_; }
    const std::vector<std::unique_ptr<Threshold>>& thresholds() const { return thresholds_; }

private:
    bool inodes_;
    std::vector<std::string> dirs_;
    std::vector<std::unique_ptr<Threshold>> thresholds_;
    std::string description_;
    FsStatus status_;
    const StatFs& statfs_;
};

struct Settings {
    // Seconds between checks; 0 or below: no monitors.
    int intervalSeconds = 0;
    Limits size[3];  // notify, suspend, terminate
    Limits inodes[3];
    struct Dir {
        std::string path;
        int role;
        const char* table;  // "log files", ...
    };
    std::vector<Dir> dirs;
};

// The monitors of one parameter reading and their timer.
class Monitors {
public:
    Monitors(Actions& a, StatFs statfs = realStatFs);
    ~Monitors();
    // Builds every monitor anew and checks each at once; the old set is stopped first.
    void start(const Settings& s);
    void stop();
    // One pass over every monitor (size monitors first).
    void checkAll();
    std::vector<const Monitor*> monitors() const;

private:
    class Timer : public IntervalTimer {
    public:
        explicit Timer(Monitors& m) : m_(m) {}
        ~Timer() override { stop(); }
        void IntervalAction() override {
            m_.actions_.pass([this] { m_.checkAll(); });
        }

    private:
        Monitors& m_;
    };
    Actions& actions_;
    StatFs statfs_;
    mutable std::mutex lock_;
    std::vector<std::unique_ptr<Monitor>> monitors_;
    Timer timer_;
};

}  // namespace fsmon
