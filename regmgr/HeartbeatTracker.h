// The region manager's heartbeat bookkeeping, apart from its threads and sockets:
// the adapter status path, the subnet counts with the down subnet list, the region
// machine list, the status change queue, heartbeat application, the missed
// heartbeat pass, heartbeat maps and the own-interface check. The daemon drives it
// from its threads and timers; tests drive it with a clock of their own.
//
// Lock order: status change queue lock, a machine's lock, the path's lock, a
// record's lock, the subnet lock; the region machine list's lock is taken alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "RegMgrMachine.h"
#include "base/zvstring.h"
#include "frame/AdapterConfig.h"
#include "net/AdapterHeartbeat.h"
#include "sync/Event.h"
#include "sync/Semaphore.h"

class HeartbeatTracker {
public:
    struct SubnetTracker {
        string name;
        int total = 0, unknown = 0, up = 0, down = 0;
        int subnet_up = 1;
    };
    typedef std::pair<string, string> StatusChange;  // (machine name, interface address)
    typedef std::pair<string, int64_t> Heartbeat;    // (source address, receive time)

    HeartbeatTracker();
    ~HeartbeatTracker();

    // ---- settings and seams
    std::function<int64_t()> clock;  // seconds since the epoch
    std::atomic<int> interval{10};   // adapter_heartbeat_interval
    std::atomic<int> retries{3};     // adapter_heartbeat_retries
    std::atomic<int> port{9682};     // adapter_heartbeat_port
    // Mails (the daemon sends them through the local mailer; tests record them).
    std::function<void(const string& subnet)> mailSubnetDown;
    std::function<void(const string& iface, const string& address, const string& subnet)> mailAdapterDown;
    // The own interfaces that are down (ZvAdapterConfig::getListOfDownInterfaces).
    std::function<int(std::vector<ZvAdapterConfig::DownInterface>&)> downInterfaces;
    // The region manager's own machine and interfaces (its heartbeat partners).
    void setLocalAdapters(const string& machine, const std::vector<ZvAdapter>& a);
    std::vector<ZvAdapter> localAdapters();
    string localMachine();

    // ---- the adapter status path
    AdapterStatusPath& path() { return path_; }
    // Enters a new record in HB_UNKNOWN (with its subnet count); 1 when entered,
    // 0 when its address is already in the path (the record is then not kept).
    int addAdapterToStatusPath(RegMgrAdapter* r);
    // Caller holds the path lock exclusively. 1 when removed.
    int removeAdapterFromStatusPath(const string& address);
    void removeAllAdaptersOfMachine(const string& machine);
    // Every record to HB_UNKNOWN, its subnet count moved to unknown with it.
    void resetAllAdaptersHeartbeatStatus();
    // A copy of the record's fields (state, missed count, last heartbeat); false when absent.
    bool record(const string& address, int& state, int& missed, int64_t& last);

    // ---- subnets
    int addInterfaceToSubnet(const string& subnet, int state);
    int removeInterfaceFromSubnet(const string& subnet, int state);
    void interfaceStatusChangeOnSubnet(const string& subnet, int from, int to);
    void updateDownSubnetList();
    bool subnet(const string& name, SubnetTracker& out);
    std::vector<string> downSubnets();

    // ---- region machines
    void addRegionMachine(const string& name);
    void removeRegionMachine(const string& name);
    std::vector<string> regionMachines();

    // ---- command 120: the machine's records rebuilt from its adapters (caller
    // holds the machine's lock) and its heartbeat map (a reference for the caller);
    // rc is 0, or -1 when an interface's subnet could not be computed.
    ZvAdapterHeartbeat* rebuildMachine(RegMgrMachine* m, int& rc);
    ZvAdapterHeartbeat* generateHeartbeatMap(RegMgrMachine* m, int& rc);
    int insertMatchedHeartbeatPairs(ZvAdapterHeartbeat* map, const string& nodeAddress,
                                    const string& nodeSubnet);

    // ---- heartbeats
    // One heartbeat: the machine's name when the interface's state changed, else "".
    string setAdapterHeartbeatReceived(const string& address, int64_t when);
    // A batch from the listener: applied in order, changed machines queued, the
    // status change event posted when one was.
    void heartbeatsReceived(const std::vector<Heartbeat>& batch);
    // One missed-heartbeat pass at clock().
    void missPass();

    // ---- the status sender
    Event& statusChangeEvent() { return status_event_; }
    void queueStatusChange(const string& machine, const string& address);
    // Copies and empties the queue, resets the event.
    std::vector<StatusChange> takeStatusChanges();
    size_t statusChangeCount();
    // The machines of the entries, each once, in order (unknown names skipped).
    std::vector<ZvHeartbeatMachine> heartbeatMachines(const std::vector<StatusChange>& changes);
    // The own-interface check: at most once an interval; mails each newly down interface.
    void checkOwnInterfaces();
    std::vector<string> ownDownInterfaces();

    // ---- dumps (flag D_JOB)
    void dumpAdapterStatusPath();
    void dumpSubnets();
    void dumpRegionMachineNames();
    void dumpAll();

private:
    int64_t now() { return clock ? clock() : 0; }
    void setMachineInterface(const string& machine, const string& address, int state, bool machineUp);

    AdapterStatusPath path_;
    Semaphore subnet_lock_{1, 0, 0};
    std::map<string, SubnetTracker> subnets_;
    std::vector<string> down_subnets_;
    Semaphore machines_lock_{1, 0, 0};
    std::vector<string> region_machines_;
    Semaphore status_lock_{1, 0, 0};
    std::vector<StatusChange> status_changes_;
    Event status_event_;
    std::mutex local_lock_;
    std::vector<ZvAdapter> local_adapters_;
    string local_machine_;
    Semaphore own_check_lock_{1, 0, 0};
    int64_t last_own_check_ = 0;
    std::vector<string> own_down_;
};
