// Multicluster descriptions and their registry.
#include "model/Cluster.h"

#include <map>
#include <mutex>

#define ZV_TABLE(T) std::span<const zv::ModelField<T>>(T::fields, T::field_count)

namespace {
struct Registry {
    std::mutex sync;
    std::map<std::string, ZvMCluster*> byName;
};
Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}
}  // namespace

const zv::ModelField<ZvMCluster> ZvMCluster::fields[] = {
    {SPEC_MCLUSTER_NAME, &ZvMCluster::name},
    {SPEC_MCLUSTER_FLAGS, &ZvMCluster::flags},
};
const size_t ZvMCluster::field_count = std::size(ZvMCluster::fields);

ZvMCluster::ZvMCluster(const string& n) : name(n) {}

ZvMCluster::~ZvMCluster() {
    for (ZvMCluster* c : remote_) c->rel_ref("ZvMCluster::~ZvMCluster()");
}

int ZvMCluster::encode(ZvStream& s) { return zv::encodeFields(*this, ZV_TABLE(ZvMCluster), s, __PRETTY_FUNCTION__); }
Element* ZvMCluster::fetch(int specNumber) { return zv::fetchField(*this, ZV_TABLE(ZvMCluster), specNumber); }
int ZvMCluster::insert(int specNumber, Element* e) {
    zv::insertField(*this, ZV_TABLE(ZvMCluster), specNumber, e);
    if (e) e->deallocate();
    return 1;
}

ZvMCluster* ZvMCluster::locate(const string& name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.sync);
    auto it = r.byName.find(std::string(name.c_str()));
    if (it == r.byName.end()) return nullptr;
    it->second->get_ref("static ZvMCluster* ZvMCluster::locate(const string&)");
    return it->second;
}

void ZvMCluster::add(ZvMCluster* c) {
    if (!c) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.sync);
    auto [it, fresh] = r.byName.emplace(std::string(c->name.c_str()), c);
    if (fresh) c->get_ref("static void ZvMCluster::add(ZvMCluster*)");
}

void ZvMCluster::clear_registry() {
    std::map<std::string, ZvMCluster*> all;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.sync);
        all.swap(r.byName);
    }
    for (auto& [n, c] : all) c->rel_ref("static void ZvMCluster::clear_registry()");
}

void ZvMCluster::addRemoteCluster(ZvMCluster* c) {
    if (!c) return;
    c->get_ref("void ZvMCluster::addRemoteCluster(ZvMCluster*)");
    remote_.push_back(c);
}

ZvMCluster* ZvMCluster::getRemoteCluster(const string& n) {
    for (ZvMCluster* c : remote_)
        if (c->name == n) {
            c->get_ref("ZvMCluster* ZvMCluster::getRemoteCluster(const string&)");
            return c;
        }
    return nullptr;
}

ZvCluster::~ZvCluster() {
    if (mcluster_) mcluster_->rel_ref("ZvCluster::~ZvCluster()");
}

ZvMCluster* ZvCluster::getMCluster() {
    if (mcluster_) mcluster_->get_ref("ZvMCluster* ZvCluster::getMCluster()");
    return mcluster_;
}

void ZvCluster::setMCluster(ZvMCluster* m) {
    if (m == mcluster_) return;
    if (m) m->get_ref("void ZvCluster::setMCluster(ZvMCluster*)");
    if (mcluster_) mcluster_->rel_ref("void ZvCluster::setMCluster(ZvMCluster*)");
    mcluster_ = m;
}

const zv::ModelField<ClusterInfo> ClusterInfo::fields[] = {
    {SPEC_CI_SCHEDULING_CLUSTER, &ClusterInfo::scheduling_cluster},
    {SPEC_CI_SUBMITTING_CLUSTER, &ClusterInfo::submitting_cluster},
    {SPEC_CI_SENDING_CLUSTER, &ClusterInfo::sending_cluster},
    {SPEC_CI_DESTINATION_CLUSTER, &ClusterInfo::destination_cluster},
    {SPEC_CI_ISSUING_CLUSTER, &ClusterInfo::issuing_cluster},
    {SPEC_CI_ISSUING_HOST, &ClusterInfo::issuing_host},
    {SPEC_CI_SENDING_SCHEDD, &ClusterInfo::sending_schedd},
    {SPEC_CI_JOB_SCHEDD_HOST, &ClusterInfo::job_schedd_host},
    {SPEC_CI_SUBMITTING_USER, &ClusterInfo::submitting_user},
    {SPEC_CI_METRIC_REQUEST, &ClusterInfo::metric_request},
    {SPEC_CI_MOVE_FLAG, &ClusterInfo::move_flag},
    {SPEC_CI_REQUESTED_CLUSTERS, &ClusterInfo::requested_clusters},
    {SPEC_CI_OUTBOUND_SCHEDD_HISTORY, &ClusterInfo::outbound_schedd_history},
    {SPEC_CI_SCHEDD_HISTORY, &ClusterInfo::schedd_history},
    {SPEC_CI_FOURTH_LIST, &ClusterInfo::fourth_list},
};
const size_t ClusterInfo::field_count = std::size(ClusterInfo::fields);

int ClusterInfo::encode(ZvStream& s) { return zv::encodeFields(*this, ZV_TABLE(ClusterInfo), s, __PRETTY_FUNCTION__); }
Element* ClusterInfo::fetch(int specNumber) { return zv::fetchField(*this, ZV_TABLE(ClusterInfo), specNumber); }
int ClusterInfo::insert(int specNumber, Element* e) {
    zv::insertField(*this, ZV_TABLE(ClusterInfo), specNumber, e);
    if (e) e->deallocate();
    return 1;
}
