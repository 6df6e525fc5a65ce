// The region manager's machine objects and interface records.
//
// RegMgrMachine: every machine object made in the region manager (the factory is
// installed at start-up). Its adapters mirror the heartbeat states of the status
// path and travel with the machine in command 206. machine_lock guards the
// adapters, the region and the machine's heartbeat state.
//
// RegMgrAdapter: one watched interface of the region, keyed by its IPv4 address
// text in the adapter status path; its own lock guards the heartbeat fields.
#pragma once

#include <cstdint>
#include <vector>

#include "base/zvstring.h"
#include "model/BTreeManager.h"
#include "net/Adapter.h"
#include "net/HeartbeatStatus.h"
#include "net/Machine.h"
#include "sync/RefCounted.h"
#include "sync/Semaphore.h"

class RegMgrMachine : public ZvMachine {
public:
    explicit RegMgrMachine(const char* name = "") : ZvMachine(name) {}
    ~RegMgrMachine() override;
    static Machine* allocRegMgrMachine(const char* name);
    // The machine of that name when it is a region manager machine, else null.
    static RegMgrMachine* find(const string& name);

    // Reads a routed machine (the body of command 120 or 191) into this object:
    // its adapters and region. 1 success, 0 when the bytes are not a machine.
    // Caller holds machine_lock exclusively.
    int decodeMachine(const char* bytes, size_t len);
    // Sets state on each interface (members of aggregates) whose address matches.
    // Caller holds machine_lock exclusively.
    void setInterfaceHeartbeat(const string& address, int state);
    // The machine as command 206 carries it. Caller holds machine_lock.
    ZvHeartbeatMachine heartbeatRecord();

    void lock(const char* fn);
    void readLock(const char* fn);
    void unlock(const char* fn);

    Semaphore machine_lock{1, 0, 0};
    std::vector<ZvAdapter> adapters;
    string region;
};

class RegMgrAdapter : public zv::RefCounted<RegMgrAdapter> {
public:
    RegMgrAdapter(const ZvAdapter& a, const string& machine, int64_t now);
    ~RegMgrAdapter();
    int get_ref(const char* label = nullptr);
    int rel_ref(const char* label = nullptr);
    zv::RefTrace refTrace() const;

    const string& address() const { return adapter.address; }

    ZvAdapter adapter;        // adapter.heartbeat is the record's heartbeat state
    string machine;           // the machine the interface belongs to
    Semaphore lock{1, 0, 0};  // "RegMgrAdapter"
    int64_t last_heartbeat;
    int missed = 0;
};

// strcmp order of the record's address against a key text.
int adapterIpAddressCompare(const void* record, const void* key);

typedef BTreeManager<RegMgrAdapter, char> AdapterStatusPath;
