// Multicluster descriptions: ZvMCluster (one cluster this one talks to, registered
// by name so that lists decode to the same object), ClusterInfo (a job's routing
// record) and ZvCluster (this cluster's view: its name and its multicluster
// description).
#pragma once

#include <vector>

#include "ContextList.h"
#include "model/ModelRoute.h"
#include "route/Context.h"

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
    // The remote cluster of that name with a reference, or null.
    ZvMCluster* getRemoteCluster(const string& name);
    int flagIsSet(int bit) const { return (flags & bit) != 0; }
    void set_cluster_up(int up) { flags = up ? (flags | 1) : (flags & ~1); }

    string name;
    // Bit 0x1 up, 0x2 local, 0x4 main of a scale-across job.
    int flags = 0;

    static const zv::ModelField<ZvMCluster> fields[];
    static const size_t field_count;

private:
    std::vector<ZvMCluster*> remote_;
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

class ZvCluster {
public:
    ZvCluster() = default;
    ~ZvCluster();
    // The multicluster description (a reference of the caller's), or null.
    ZvMCluster* getMCluster();
    // Takes a reference on m, drops the old one.
    void setMCluster(ZvMCluster* m);

    string name;

private:
    ZvMCluster* mcluster_ = nullptr;
};
