// ResMgrMachine: the resource manager's record of one machine (every machine object
// of the daemon is one): the liveness bits of its scheduler, node daemon and region
// manager, the time stamps the liveness monitor compares, the scheduler state, and
// the last machine context its node daemon reported (kept field by field as routed
// elements, re-routed to queries and events). State changes raise the events of
// the daemon's registration manager.
//
// Locking: lock() guards everything here; exclusive for changes, shared for reading
// and for routing (contextReadLock). Callers of set_connected, schedd_reset,
// schedd_down and machine_down hold it exclusively (and update_queues_lock outside
// it); scheddInfo and startdInfo take it themselves. Events are queued while it is
// held (lock order: machine, then "scheduler_registrations"; a machine event is
// encoded, under its machines' read locks, before the latter is taken).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "Consumables.h"
#include "net/Machine.h"
#include "sync/Semaphore.h"

class ResMgrDaemon;

enum ResdFlags : uint32_t {
    RESD_CONNECTED = 0x1,
    RESD_SCHEDD_UP = 0x2,
    RESD_STARTD_UP = 0x4,
    RESD_REGMGR_UP = 0x10,
    RESD_KNOWN = 0x200,
};

// Heartbeat states of an adapter or a machine.
enum RmHeartbeatState { RM_HB_UNKNOWN = 0, RM_HB_UP = 1, RM_HB_DOWN = 2, RM_HB_REGION_DOWN = 3 };

// One interface of a machine as reported (an aggregate's members are flattened).
struct RmAdapter {
    string name, address, netmask;
    int state = 0;
    int heartbeat = RM_HB_UNKNOWN;
};

class ResMgrMachine : public ZvMachine {
public:
    explicit ResMgrMachine(const char* name);
    ~ResMgrMachine() override;
    static Machine* alloc(const char* name) { return new ResMgrMachine(name); }

    Semaphore& lock() { return lock_; }
    void contextReadLock(ZvStream&) override { lock_.pr(); }
    void contextUnLock(ZvStream&) override { lock_.v(); }
    // The machine as the daemon knows it: the reported fields and its own state.
    int encode(ZvStream& s) override;

    // ---- state (Part of the machine record) ------------------------------------
    void set_connected(int on);
    // Decodes a scheduler's ScheddInfo buffer (machine context, then the scheduler's
    // counters with its daemon state); 1 when decoded.
    int scheddInfo(const std::vector<char>& buffer);
    void schedd_reset(int command);
    void schedd_down();
    void machine_down();
    // Decodes a node daemon's StartdInfo buffer (group instance, then the machine
    // context); 1 when the machine context was decoded.
    int startdInfo(const std::vector<char>& buffer);
    // Decodes a SendAllAdapters buffer (the machine with its adapters); 1 success.
    int sendAllAdapters(const std::vector<char>& buffer);
    // The configured resources (a new configuration's); initial_consumable_cpus from
    // ConsumableCpus (0 without one or for ALL).
    void resdInit(std::vector<RmResource> configured);
    void resdInit() { resdInit(resources); }

    bool has(uint32_t bit) const { return (resd_flags & bit) != 0; }
    // Time stamps renewed by the daemon (seconds since the epoch).
    static long long now();

    uint32_t resd_flags = 0;
    long long time_stamp = 0;
    long long regmgr_time_stamp = 0;
    int schedd_state = 7;
    int initial_consumable_cpus = 0;
    // From the configuration (init_params): in the current configuration, its
    // scheduler public and fenced, its region.
    int configured = 0;
    int schedd_public = 0;
    int schedd_fenced = 0;
    int schedd_host = 0;
    int startd_host = 0;
    string region;
    // Its machine group (MACHINE_GROUP, "default" without one) and the instance of
    // the group the machine is in.
    string machine_group = string("default");
    string group_instance;
    // Its consumable resources (RESOURCES) and ENFORCE_RESOURCES.
    std::vector<RmResource> resources;
    int enforces_resources = 0;
    // RSET_SUPPORT as a resource set support type (3: none).
    int rset_support = 3;
    // The machine's START, SUSPEND, CONTINUE, VACATE and KILL expressions as the
    // configuration gives them.
    std::vector<string> policy_expressions;
    // The scheduler's step counts of its last ScheddInfo (running, starting, pending,
    // idle, unexpanded, held, removed, remove pending, completed, not run, daemon
    // state, total).
    int schedd_counts[12] = {};
    int startd_config_time = 0;
    std::vector<RmAdapter> adapters;

    // Tests and the 206 path set the fields they decoded; the machine keeps the
    // last value of every reported field (owned elements).
    void keepField(int spec, Element* e);
    const Element* field(int spec) const;

private:
    int decodeContext(ZvStream& s, bool adaptersOnly);
    void takeAdapters(const Element* e);
    Element* adaptersElement() const;
    Semaphore lock_{1, 0, 0};
    std::map<int, Element*> fields_;
};
