// The failover of one manager (central, resource or region manager) among its
// ordered candidate hosts: the candidate table, this host's role and state, the
// heartbeats and their checks, taking the manager over, handing it back, and the
// news of the current manager to the other masters and the local daemons. One
// object per manager; the master owns three (MasterFailover.cpp wires them).
//
// The object owns its state under its own lock and reaches the rest of the master
// only through FailoverHost, so tests drive it with injected messages and their own
// clock. Every time is held in 64-bit seconds.
//
// States: 0 this host takes no part, 1 stand-by, 2 active. Roles: the first
// candidate is the primary (active at once, never yields); a later candidate is an
// alternate, which takes over when every candidate ahead of it fell silent, one
// position per check, and returns to stand-by when one ahead of it returns.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "base/zvstring.h"

// What a manager's failover asks of the master.
class FailoverHost {
public:
    enum Message { Heartbeat, Request, Retiring, Notify };
    virtual ~FailoverHost() = default;
    // name is this host (by name, or a name the machine is known by).
    virtual bool isThisHost(const string& name) = 0;
    // a and b name one candidate.
    virtual bool sameHost(const string& a, const string& b) = 0;
    // The manager's daemon can run here (program and log configured, executable).
    virtual bool managerValid() = 0;
    // The manager daemon runs here now.
    virtual bool managerRunning() = 0;
    // Brings the manager daemon in line with the failover state (started when
    // active, stopped otherwise); restart: stop it first and start it again.
    virtual void syncManager(bool restart) = 0;
    // Queues a message to host's master; name is the manager for Notify.
    virtual void send(Message m, const string& host, const string& name) = 0;
    // Tells the local daemons that name is the manager.
    virtual void notifyLocal(const string& name) = 0;
    // The hosts that are told of a new manager besides the candidates behind this one.
    virtual std::vector<string> followers() = 0;
    // Takes note of name as the manager: the process's queues and the manager record.
    virtual void recordManager(const string& name) = 0;
    // Removes the manager record (set-up).
    virtual void forgetRecord() = 0;
    virtual void mail(const string& subject, const string& body, int lines) = 0;
    virtual void errorLog(unsigned code, const string& text) = 0;
    // The failover timer's period in seconds (0 stops it).
    virtual void setTimerPeriod(int seconds) = 0;
    // The scheduler-list refresh (the central manager's transitions set it).
    virtual void setScheddHostTimer(int ms) = 0;
    // The region's trace after a fan-out (region manager only): region name.
    virtual string regionName() { return string(""); }
};

class ManagerFailover {
public:
    enum Manager { CentralManager = 0, ResourceManager = 1, RegionManager = 2 };
    enum State { None = 0, StandBy = 1, Active = 2 };
    static constexpr int kDefaultInterval = 300;
    static constexpr int kDefaultRetries = 6;
    // Role flags: this manager's bits of the master's flag word.
    int primaryFlag() const;
    int alternateFlag() const;

    ManagerFailover(Manager which, FailoverHost& host);
    ManagerFailover(const ManagerFailover&) = delete;
    ManagerFailover& operator=(const ManagerFailover&) = delete;

    // Builds the table, this host's role and state from the ordered candidates, H
    // (interval, seconds) and the retries (T = retries x H); invalid values warn and
    // take the defaults. Sets the timer period (H primary, T alternate). Every now
    // is in milliseconds: the timer's cadence goes by whole seconds, a candidate's
    // silence by milliseconds (a clock second can be 2 behind after 1.01 s).
    void setup(const std::vector<string>& candidates, int64_t interval, int64_t retries, int64_t now);

    // The failover timer's action.
    void tick(int64_t now);
    // A heartbeat from sender's master.
    void heartbeat(const string& sender, int64_t now);
    // A notification from another master naming the manager.
    void notify(const string& name, int64_t now);
    // The local manager daemon announced itself: the fan-out of its name.
    void announce();
    // A request from sender's master: an active host answers.
    void request(const string& sender);
    // A retiring alternate (sender): an active host restarts its manager.
    void retiring(const string& sender, int64_t now);
    // A local daemon could not reach name.
    void timeout(const string& name);
    // Before a reconfiguration: an active alternate returns to stand-by in favour of
    // the primary.
    void leaveForReconfiguration(int64_t now);

    // ---- queries ----------------------------------------------------------------
    Manager which() const { return which_; }
    int state() const;
    int flags() const;
    // Own and expected positions; own is -1 when this host is no candidate.
    int ownIndex() const;
    int expectedIndex() const;
    string lastKnown() const;
    std::vector<string> candidates() const;
    // Position of the candidate named host, -1 when it is none.
    int positionOf(const string& host) const;
    int64_t interval() const;
    int64_t timeoutSeconds() const;
    bool shouldRun() const { return state() == Active; }
    // The name texts of this manager ("central manager", ...).
    const char* label() const;

private:
    struct Entry {
        string name;
        int64_t heartbeat = 0;
        int alive = 1;
    };
    int positionLocked(const string& host) const;
    void enterLocked(int64_t now);
    void exitLocked(int index, int64_t now);
    void notifyLocked(const string& name, int64_t now);
    void changeLastKnownLocked(const string& name);
    void updateEntryLocked(int index, int64_t now);
    void sendHeartbeatsLocked();
    void sendRequestsLocked();
    void checkLocked(int64_t now);

    const Manager which_;
    FailoverHost& host_;
    mutable std::mutex m_;
    std::vector<Entry> table_;
    int own_ = -1;
    int expected_ = 0;
    int state_ = None;
    int64_t state_time_ = 0;
    int flags_ = 0;
    int64_t interval_ = kDefaultInterval;
    int64_t timeout_ = kDefaultInterval * kDefaultRetries;
    int period_ = 0;
    string last_known_;
    // The timer's own fields.
    int64_t last_sent_ = 0;
    int64_t last_check_ = 0;
};
