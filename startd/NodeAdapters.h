// NodeAdapters: the node's switch adapters and heartbeats. It owns the switch
// adapter layer (SwitchAdapters.h, loaded once), the list of bad switch adapters,
// the switch-table error mark (one mail to the administrators, the configured
// ACTION_ON_SWITCH_TABLE_ERROR and, with DRAIN_ON_SWITCH_TABLE_ERROR, a drain for
// the error, until a resume), the region manager's heartbeat map and the timer that
// sends the heartbeat datagrams. It serves the starter's report of a switch table
// whose windows could not be cleaned (92) and the region manager's heartbeat map
// (190); every poll the bad adapters restore their windows, a reconfiguration
// reviews them, and the node returns to service when the last bad adapter
// recovers (RESUME_ON_SWITCH_TABLE_ERROR_CLEAR).
//
// Locks: the bad list only under its lock; no adapter operation runs while it is held.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "NodePart.h"
#include "base/zvstring.h"
#include "net/AdapterHeartbeat.h"
#include "sync/Semaphore.h"

class NodeMachine;
class StarterTable;
class SwitchAdapter;
class SwitchAdapterLayer;

class NodeAdapters : public NodePart {
public:
    NodeAdapters(NodeFrame& frame, NodeMachine& machine, StarterTable& table)
        : NodePart(frame), machine_(machine), table_(table) {}
    ~NodeAdapters();

    NodeMachine& machineRecord() { return machine_; }
    StarterTable& starterTable() { return table_; }

    // The switch adapter layer's module (once), with the failure and recovery hooks.
    void loadLayer();
    SwitchAdapterLayer* layer() const { return layer_; }
    // ACTION_ON_SWITCH_TABLE_ERROR (every init_params).
    void configure();

    // The hooks the adapter layer calls.
    void adapterFailure(const std::shared_ptr<SwitchAdapter>& a);
    void adapterRecovery(const std::shared_ptr<SwitchAdapter>& a);
    int badAdaptersSize();
    // The bad list changed since the last call (the next report marks the adapters).
    bool takeBadAdaptersChanged();
    // A switch-table error (adapter may be null: no mail); once until a resume.
    void handleSWTBLerror(SwitchAdapter* a);
    // Every poll: the bad adapters try to restore their windows.
    void restoreWindows();
    // At reconfiguration: adapters no longer configured leave the bad list.
    void reviewWindows();
    // A resume lets the next switch-table error act again.
    void resumed() { switch_error_handled_ = 0; }
    // The cluster settings of the switch-table error.
    bool drainOnSwitchTableError();
    bool resumeOnSwitchTableErrorClear();
    // The node's configured adapter of that name (ADAPTERS of its machine stanza).
    bool configuredAdapter(const string& name);
    // The state of the node's interfaces for the dynamic adapter check, one line each:
    // with ADAPTERS words (as given), each switch adapter with whether its adapter is
    // there; without, each interface found with its address and state.
    string interfaceState(const string& words);

    // ---- heartbeats: a map replaces the current one only when the whole of it decoded.
    void setHeartbeatMap(ZvAdapterHeartbeat* map);

private:
    void swtblErrorMail();

    NodeMachine& machine_;
    StarterTable& table_;
    SwitchAdapterLayer* layer_ = nullptr;
    Semaphore bad_adapters_lock_{1, 0, 0};
    std::vector<std::shared_ptr<SwitchAdapter>> bad_;
    std::atomic<int> bad_adapters_changed_{0};
    std::atomic<int> switch_error_handled_{0};
    string switch_table_error_action_;
    std::mutex map_lock_;
    ZvAdapterHeartbeat* map_ = nullptr;
    AdapterHeartbeatTimer heartbeat_timer_;
};
