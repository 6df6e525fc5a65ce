// NodeMachine: the node's machine record and its reports to the managers. It owns
// the record (made at the first configuration and refreshed by every one: the
// stanza's fields, the run policy, the topology, SMT), the node's machine group
// instance, the region manager this node reports to, and the watch of the managers'
// answers: a manager that has taken no report for longer than its recovery time
// (CENTRAL_MANAGER_TIMEOUT, REGION_MGR_TIMEOUT) is reported to the local master
// (66, 197), once for each silence.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "NodePart.h"
#include "Topology.h"
#include "base/zvstring.h"

class Machine;
class OutboundTransAction;
class StarterTable;
class StartdMachine;
class ZvMachineGroupInstance;

class NodeMachine : public NodePart {
public:
    enum Manager { MGR_CM = 0, MGR_REGMGR = 1 };

    NodeMachine(NodeFrame& frame, StarterTable& table) : NodePart(frame), table_(table) {}
    ~NodeMachine();

    StartdMachine* machine() const { return machine_; }
    ZvMachineGroupInstance* groupInstance() const { return group_instance_; }
    // The machine's name, or this host's before the record is made.
    string nodeName();

    // ---- configuration (every init_params, in this order): the record's configured
    // parts with the run policy, the group instance of this node, the region
    // manager, the figures from the machine and the state name.
    void buildMachine();
    void buildGroupInstance();
    void initRegionalManager();
    void resetFigures();
    void initState();
    // The node's SMT state at boot and now, from its SMT control file.
    void initSmt();

    // ---- the periodic refresh: configuration-derived fields and the state name
    // (speed: the machine factor the usage is scaled by).
    void evaluateConfig(float speed);
    // Runs the custom metric program: its exit code, 1 when it cannot run, dies by a
    // signal or does not end within limitMs (then it is killed).
    int forkCustomMetric(const char* command, int limitMs);
    // The topology's files, read under no lock; then set into the record (caller
    // holds the machine's lock).
    TopologyReading readTopology();
    void evaluateTopology(const TopologyReading& r);
    // The SMT state found now, -1 when the node does not manage SMT or it is unreadable.
    int readSmtState();
    // The next evaluation reads the CPU and memory node files again (a configuration).
    void topologyChanged() { topology_stale_.store(true); }

    // ---- reports to the managers
    // The record refreshed (speed: the machine factor) and its context to the
    // central manager and the resource manager; adaptersChanged answers whether the
    // bad adapters changed since the last report (the adapter field is then marked).
    void updateCollector(float speed, const std::function<bool()>& adaptersChanged);
    void sendAdapterLists(bool reconfiguring);
    // Every report to the central manager or the region manager says whether it was
    // taken; checkManagers, on every context poll, tells the master of a silence.
    void managerAnswered(int which, bool ok);
    void checkManagers();
    void cmRecovery(const string& host, int seconds);
    void regmgrRecovery(const string& host, int seconds);

    // ---- the region manager
    const string& regionManagerName() const { return regmgr_name_; }
    int queueRegionalManager(OutboundTransAction* t);
    int regionManagerPort();
    void regmgrChange(const string& host);

private:
    void buildRunPolicy();

    StarterTable& table_;
    StartdMachine* machine_ = nullptr;
    ZvMachineGroupInstance* group_instance_ = nullptr;
    string regmgr_name_;
    Machine* regmgr_machine_ = nullptr;
    std::mutex watch_lock_;
    // The topology as last read (the CPU and memory node files are read once per
    // configuration: stale until then).
    std::mutex topology_lock_;
    TopologyReading topology_;
    std::atomic<bool> topology_stale_{true};
    int64_t silent_since_[2] = {0, 0};
    bool silence_told_[2] = {false, false};
};
