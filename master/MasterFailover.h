// The master's part for the managers' failover: the three ManagerFailover objects
// (central, resource and region manager), their timers and what each asks of the
// master (MasterFailover.cpp). The failover messages (66 to 70, 189, 192 to 200)
// are served in ManagerNotify.cpp and reach this part through the master.
#pragma once

#include <memory>

#include "ManagerFailover.h"
#include "base/zvstring.h"

class Master;
class Machine;
class OutboundTransAction;

class MasterFailovers {
public:
    explicit MasterFailovers(Master& master);
    ~MasterFailovers();
    MasterFailovers(const MasterFailovers&) = delete;
    MasterFailovers& operator=(const MasterFailovers&) = delete;

    ManagerFailover& of(ManagerFailover::Manager which);
    // The configuration changed (start-up and reconfiguration, configuration lock
    // held for writing): every table, role and state built anew.
    void setup();
    // Before a reconfiguration: active alternates return to stand-by.
    void leaveForReconfiguration();
    // The daemon slot of a manager runs here by its failover state (1) or not (0);
    // -1 for a slot that is no manager's.
    int runs(int slot) const;
    // m is a candidate host of one of the managers.
    bool isCandidate(Machine* m) const;
    // The region manager the region's daemons follow ("" when none).
    string regionManager() const;
    // This host's region, "" when it has none or the region is not defined.
    string regionName() const;
    // The manager record directory in force.
    string recordDirectory() const;
    void stopTimers();
    // The failovers' clock, in milliseconds.
    static int64_t now();

private:
    class Host;
    Master& master_;
    std::unique_ptr<Host> hosts_[3];
    std::unique_ptr<ManagerFailover> failovers_[3];
};
