// ZvRegion: one region of the cluster as the daemons exchange it: its name, its
// active region manager ("None" when it has none), the adapter heartbeat interval
// and retry count, and (not routed) the region manager list and heartbeat port.
// Every accessor takes the region's own lock exclusively.
//
// Routed fields: 140001 name, 140002 active region manager, 17120 interval,
// 17122 retries (context sub-type ZV_REGION).
#pragma once

#include <vector>

#include "base/zvstring.h"
#include "route/Context.h"

class ZvRegion : public Context {
public:
    explicit ZvRegion(const string& name = string());
    ~ZvRegion() override;

    int sub_type() const override { return ZV_REGION; }
    string type_name() const override { return string("ZvRegion"); }

    int encode(ZvStream& s) override;
    int decode(int spec, ZvStream& s) override;
    using Context::fetch;
    Element* fetch(int spec) override;

    void get_name(string& out);
    string name();
    void get_activeRegMgr(string& out);
    int get_adapterHeartbeatInterval();
    int get_adapterHeartbeatRetries();
    int get_adapterHeartbeatPort();
    // When the value differs: stored (30 when below 1) and field 17120 marked.
    void set_adapterHeartbeatInterval(int v);
    // When the value differs: stored (2 when below 1) and field 17122 marked.
    void set_adapterHeartbeatRetries(int v);
    void set_adapterHeartbeatPort(int v);
    void set_activeRegMgr(const string& host);
    void get_region_mgr_list(std::vector<string>& out);
    void set_region_mgr_list(const std::vector<string>& list);
    // Marked fields since the last clear.
    int isChanged(int spec);
    void clearChanged();

    // Registers the allocator of ZV_REGION (idempotent).
    static void registerAllocator();

private:
    void mark(int spec);
    Semaphore region_lock_{1, 0, 0};
    string name_;
    string active_ = string("None");
    int interval_ = 10;
    int retries_ = 3;
    int port_ = 9682;
    std::vector<string> managers_;
    std::vector<int> changed_;
};
