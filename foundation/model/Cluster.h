// Multicluster descriptions: ZvMCluster (one cluster this one talks to, registered
// by name so that lists decode to the same object), ClusterInfo (a job's routing
// record) and ZvCluster (this cluster's view: its name and its multicluster
// description).
#pragma once

#include <vector>

#include "ContextList.h"
#include "model/ModelRoute.h"
#include "route/Context.h"
#include "sync/Semaphore.h"

class Machine;
class MachineQueue;

// The scheduler hosts through which a cluster takes part in multicluster work: its
// inbound and its outbound scheduler hosts, as its stanza names them.
struct ZvMClusterUsage {
    std::vector<string> inbound_schedds;
    std::vector<string> outbound_schedds;
};

class ZvMCluster : public Context {
public:
    explicit ZvMCluster(const string& name = string());
    ~ZvMCluster() override;

    int sub_type() const override { return ZV_MCLUSTER; }
    string type_name() const override { return string("ZvMCluster"); }

    int encode(ZvStream& s) override;
    using Context::fetch;
    Element* fetch(int specNumber) override;
    int insert(int specNumber, Element* e) override;
    Element* key() override { return Element::allocate_string(name); }
    int matches(Element* k) override { return k && k->to_string() == name; }

    // The registered cluster of that name with a reference of the caller's, or null.
    static ZvMCluster* locate(const string& name);
    // Registers c (the registry holds one reference); replaces nothing.
    static void add(ZvMCluster* c);
    static void clear_registry();

    // Remote clusters of this description (references held).
    void addRemoteCluster(ZvMCluster* c);
    void clearRemoteClusters();
    // The remote cluster of that name with a reference, or null.
    ZvMCluster* getRemoteCluster(const string& name);
    // Flag word bits.
    enum : int { FLAG_MAIN = 0x1, FLAG_SCALE_ACROSS = 0x2, FLAG_UP = 0x4 };
    // Whether any bit of mask is set, read under cluster_cm_lock (shared).
    int flagIsSet(int mask);
    // Sets or clears FLAG_UP under cluster_cm_lock; marks the up field (76010) as
    // changed either way. 1 when the bit changed, 0 when it had that value already.
    int set_cluster_up(int up);
    // Sets or clears other bits of the flag word under cluster_cm_lock.
    void setFlags(int mask, bool on);
    int flagWord();
    // The cluster's usage record, read and set under cluster_cm_lock.
    ZvMClusterUsage usage();
    void setUsage(ZvMClusterUsage u);
    // The change set of the routed fields (base 76000).
    static constexpr int kChangeBase = 76000, kChangeBits = 32, kUpField = 76010;
    bool changed(int field);
    void clearChanged();

    // The queue of transactions to this cluster's central manager (may be null: no
    // central manager is known); cmMachine is that manager's machine.
    void setCentralManagerQueue(MachineQueue* q, Machine* cmMachine);
    MachineQueue* centralManagerQueue() const { return cluster_cm_queue; }
    // Drains or unblocks the central manager queue; without one, logs and does nothing.
    void drainNegotiator();
    void unBlockNegotiator();

    string name;
    // Bit 0x1 the scale-across main cluster, 0x2 takes part in scale-across
    // scheduling, 0x4 up. Read and written under cluster_cm_lock.
    int flags = 0;
    Semaphore cluster_cm_lock{1, 0};

    static const zv::ModelField<ZvMCluster> fields[];
    static const size_t field_count;

    const std::vector<ZvMCluster*>& remoteClusters() const { return remote_; }

private:
    std::vector<ZvMCluster*> remote_;
    ZvMClusterUsage usage_;
    uint32_t change_set_ = 0;
    MachineQueue* cluster_cm_queue = nullptr;
    Machine* cm_machine_ = nullptr;
};

template <>
struct ContextListLocator<ZvMCluster> {
    static constexpr bool registered = true;
    static ZvMCluster* locate(Element* key) { return key ? ZvMCluster::locate(key->to_string()) : nullptr; }
    // Clusters are never made from a key.
    static ZvMCluster* allocate(Element*) { return nullptr; }
};

// A job's multicluster routing record: where the job was submitted, where it goes
// and which schedulers handled it. It travels with the job (only a job that has one
// carries it, so other jobs keep their encoding).
class ClusterInfo : public Context {
public:
    ClusterInfo() = default;
    ~ClusterInfo() override = default;

    int sub_type() const override { return ZV_CLUSTER_INFO; }
    string type_name() const override { return string("ClusterInfo"); }

    int encode(ZvStream& s) override;
    using Context::fetch;
    Element* fetch(int specNumber) override;
    int insert(int specNumber, Element* e) override;

    // Mail about the job goes back to its submitting cluster when the job names
    // clusters to run in (it came from, or goes to, another cluster).
    bool mailsHome() const { return !requested_clusters.empty(); }

    string scheduling_cluster;
    string submitting_cluster;
    string sending_cluster;
    string destination_cluster;
    string issuing_cluster;
    string issuing_host;
    string sending_schedd;
    string job_schedd_host;
    string submitting_user;
    int metric_request = 0;
    int move_flag = 0;
    std::vector<string> requested_clusters;
    std::vector<string> outbound_schedd_history;
    std::vector<string> schedd_history;
    std::vector<string> fourth_list;

    static const zv::ModelField<ClusterInfo> fields[];
    static const size_t field_count;
};

class QuorlinVipClient;

class ZvCluster {
public:
    ZvCluster() = default;
    ~ZvCluster();
    // The multicluster description (a reference of the caller's), or null.
    ZvMCluster* getMCluster();
    // Takes a reference on m, drops the old one.
    void setMCluster(ZvMCluster* m);
    // The local cluster of the process (never null; empty until a daemon fills it).
    static ZvCluster* thisCluster();
    // The client of the virtual-address server of network, with a reference the
    // caller drops (rel_ref), or null when none is configured.
    static QuorlinVipClient* findVipserver(const string& network);

    // A scale-across cluster that is not the main one; the main one. Both false
    // when multicluster scheduling is not configured (setting 0) or there is no
    // local description.
    bool isScaleAcrossLocal();
    bool isScaleAcrossMain();
    // Asks remote's central manager, through the local description, to contact this
    // cluster (the hook set with setContactHook); under the record's lock, shared.
    void requestRemoteCMContact(ZvMCluster* remote);
    using ContactHook = void (*)(void* arg, ZvMCluster* local, ZvMCluster* remote);
    void setContactHook(ContactHook hook, void* arg);

    string name;
    // Non-zero when multicluster scheduling is configured.
    int multicluster = 0;
    Semaphore lock{1, 0};

private:
    ZvMCluster* mcluster_ = nullptr;
    ContactHook contact_ = nullptr;
    void* contact_arg_ = nullptr;
};
