// Multicluster descriptions and their registry.
#include "model/Cluster.h"

#include <map>
#include <mutex>

#include "base/dprintf.h"
#include "net/Machine.h"
#include "net/MachineQueue.h"
#include "net/QuorlinVipClient.h"

// The header declares the field tables without a size, so the span is built from the separate
// field_count of the type.
#define ZV_TABLE(T) std::span<const zv::ModelField<T>>(T::fields, T::field_count)

namespace {
// The map holds one reference on each cluster in it, and sync guards the map. The key is a copy of
// the name made by add, so changing a cluster's name later does not move its entry.
struct Registry {
    std::mutex sync;
    std::map<std::string, ZvMCluster*> byName;
};
Registry& registry() {
    // Allocated once and never deleted, so the registry stays usable while static objects are
    // destroyed at exit.
    static Registry* r = new Registry();
    return *r;
}
}  // namespace

// The table that encode, fetch and insert work from. The usage record, remote clusters, change set
// and central manager queue are not in it.
const zv::ModelField<ZvMCluster> ZvMCluster::fields[] = {
    {SPEC_MCLUSTER_NAME, &ZvMCluster::name},
    {SPEC_MCLUSTER_FLAGS, &ZvMCluster::flags},
};
const size_t ZvMCluster::field_count = std::size(ZvMCluster::fields);

ZvMCluster::ZvMCluster(const string& n) : name(n) {}

// Gives back the references taken by addRemoteCluster and setCentralManagerQueue. No reference was
// taken on cm_machine_, so none is dropped.
ZvMCluster::~ZvMCluster() {
    for (ZvMCluster* c : remote_) c->rel_ref("ZvMCluster::~ZvMCluster()");
    if (cluster_cm_queue) cluster_cm_queue->rel_ref("ZvMCluster::~ZvMCluster()");
}

int ZvMCluster::flagIsSet(int mask) {
    static const char* const fn = "Boolean ZvMCluster::flagIsSet(int)";
    zv::lock_read(cluster_cm_lock, "cluster_cm_lock", fn);
    // The word is copied under the lock and tested after it. One common bit is enough: with flags
    // 0x5, mask 0x6 gives true through 0x4, while mask 0x2 gives false.
    int word = flags;
    zv::unlock(cluster_cm_lock, "cluster_cm_lock", fn);
    return (word & mask) != 0;
}

int ZvMCluster::flagWord() {
    SemaphoreGuard g(cluster_cm_lock, SemaphoreGuard::READ);
    return flags;
}

// Returns a copy made under the shared lock, so the caller can read the lists while setUsage
// replaces the record.
ZvMClusterUsage ZvMCluster::usage() {
    SemaphoreGuard g(cluster_cm_lock, SemaphoreGuard::READ);
    return usage_;
}

void ZvMCluster::setUsage(ZvMClusterUsage u) {
    SemaphoreGuard g(cluster_cm_lock);
    usage_ = std::move(u);
}

int ZvMCluster::set_cluster_up(int up) {
    static const char* const fn = "bool_t ZvMCluster::set_cluster_up(Boolean)";
    zv::lock_write(cluster_cm_lock, "cluster_cm_lock", fn);
    // The old state is read under the same exclusive lock as the update, so of two callers setting
    // the same new value only one is told that the bit changed.
    bool was = (flags & FLAG_UP) != 0;
    if (up)
        flags |= FLAG_UP;
    else
        flags &= ~FLAG_UP;
    // Field 76010 is bit 10 of the change set (76010 - 76000), mask 0x400. The range test keeps
    // the shift below the 32 bits of the word.
    if (kUpField >= kChangeBase && kUpField < kChangeBase + kChangeBits)
        change_set_ |= 1u << (kUpField - kChangeBase);
    zv::unlock(cluster_cm_lock, "cluster_cm_lock", fn);
    // up is reduced to true or false before the comparison, so any non-zero value means up:
    // passing 4 to a cluster already up answers 0.
    return was != (up != 0) ? 1 : 0;
}

// mask may hold several bits. Unlike set_cluster_up, this leaves the change set alone.
void ZvMCluster::setFlags(int mask, bool on) {
    SemaphoreGuard g(cluster_cm_lock);
    flags = on ? (flags | mask) : (flags & ~mask);
}

bool ZvMCluster::changed(int field) {
    // Fields outside 76000 to 76031 have no bit and are answered before the shift, which would be
    // undefined for a negative or too large count.
    if (field < kChangeBase || field >= kChangeBase + kChangeBits) return false;
    SemaphoreGuard g(cluster_cm_lock, SemaphoreGuard::READ);
    return (change_set_ >> (field - kChangeBase)) & 1u;
}

void ZvMCluster::clearChanged() {
    SemaphoreGuard g(cluster_cm_lock);
    change_set_ = 0;
}

void ZvMCluster::setCentralManagerQueue(MachineQueue* q, Machine* cmMachine) {
    // The new reference is taken before the old one is dropped. If q is the queue already set, the
    // other order could destroy it in between.
    if (q) q->get_ref("void ZvMCluster::setCentralManagerQueue(MachineQueue*, Machine*)");
    if (cluster_cm_queue)
        cluster_cm_queue->rel_ref("void ZvMCluster::setCentralManagerQueue(MachineQueue*, Machine*)");
    cluster_cm_queue = q;
    cm_machine_ = cmMachine;
}

void ZvMCluster::drainNegotiator() {
    if (!cluster_cm_queue) {
        dprintfx(
            D_ALWAYS,
            "%s: An attempt was made to use the NULL cluster_cm_queue data member, for cluster %s, to drain "
            "negotiator transactions. There is likely to be an error in the ZV configuration. The function "
            "call "
            "is bypassed.\n",
            "void ZvMCluster::drainNegotiator()", name.c_str());
        return;
    }
    // Pairs with release() in unBlockNegotiator.
    cluster_cm_queue->hold();
}

void ZvMCluster::unBlockNegotiator() {
    if (!cluster_cm_queue) {
        dprintfx(D_ALWAYS,
                 "%s: An attempt was made to use the NULL cluster_cm_queue data member, for cluster %s, to "
                 "unblock "
                 "negotiator transactions. There is likely to be an error in the ZV configuration. The "
                 "function call "
                 "is bypassed.\n",
                 "void ZvMCluster::unBlockNegotiator()", name.c_str());
        return;
    }
    cluster_cm_queue->release();
}

int ZvMCluster::encode(ZvStream& s) {
    return zv::encodeFields(*this, ZV_TABLE(ZvMCluster), s, __PRETTY_FUNCTION__);
}
Element* ZvMCluster::fetch(int specNumber) { return zv::fetchField(*this, ZV_TABLE(ZvMCluster), specNumber); }
// Consumes e: it is deallocated here, so the caller must not use it afterwards. The answer is 1
// even for a number the table does not have.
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
    // The reference is taken while the registry is still locked. Otherwise clear_registry could
    // drop the last one between the lookup and this line.
    it->second->get_ref("static ZvMCluster* ZvMCluster::locate(const string&)");
    return it->second;
}

void ZvMCluster::add(ZvMCluster* c) {
    if (!c) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.sync);
    // emplace leaves an existing entry of that name in place. The registry then takes no reference
    // on c, which keeps the count at one per entry.
    auto [it, fresh] = r.byName.emplace(std::string(c->name.c_str()), c);
    if (fresh) c->get_ref("static void ZvMCluster::add(ZvMCluster*)");
}

void ZvMCluster::clear_registry() {
    std::map<std::string, ZvMCluster*> all;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.sync);
        // The entries are moved out under the lock and released after it, so a cluster destroyed
        // by its last rel_ref runs its destructor without the registry mutex held.
        all.swap(r.byName);
    }
    for (auto& [n, c] : all) c->rel_ref("static void ZvMCluster::clear_registry()");
}

// Duplicates are not filtered: a cluster added twice is listed twice with two references, and both
// are dropped again.
void ZvMCluster::addRemoteCluster(ZvMCluster* c) {
    if (!c) return;
    c->get_ref("void ZvMCluster::addRemoteCluster(ZvMCluster*)");
    remote_.push_back(c);
}

void ZvMCluster::clearRemoteClusters() {
    std::vector<ZvMCluster*> old;
    // The member list is emptied first, so it never shows a cluster whose reference has already
    // been dropped.
    old.swap(remote_);
    for (ZvMCluster* c : old) c->rel_ref("void ZvMCluster::clearRemoteClusters()");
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
    SemaphoreGuard g(lock, SemaphoreGuard::READ);
    // Taken under the lock, so that setMCluster cannot drop the record's own reference before the
    // caller has one.
    if (mcluster_) mcluster_->get_ref("ZvMCluster* ZvCluster::getMCluster()");
    return mcluster_;
}

void ZvCluster::setMCluster(ZvMCluster* m) {
    SemaphoreGuard g(lock);
    // Setting the same description again changes no reference count.
    if (m == mcluster_) return;
    if (m) m->get_ref("void ZvCluster::setMCluster(ZvMCluster*)");
    if (mcluster_) mcluster_->rel_ref("void ZvCluster::setMCluster(ZvMCluster*)");
    mcluster_ = m;
}

QuorlinVipClient* ZvCluster::findVipserver(const string& network) {
    return QuorlinVipClient::find(network, "QuorlinVipClient* ZvCluster::findVipserver(const String&)");
}

ZvCluster* ZvCluster::thisCluster() {
    // Created on the first call and never deleted, so callers may keep the pointer for the life of
    // the process.
    static ZvCluster* local = new ZvCluster();
    return local;
}

bool ZvCluster::isScaleAcrossLocal() {
    if (multicluster == 0) return false;
    ZvMCluster* m = getMCluster();
    if (!m) return false;
    // The word is copied before the reference goes back, since m may be destroyed by rel_ref.
    int word = m->flagWord();
    m->rel_ref("Boolean ZvCluster::isScaleAcrossLocal()");
    // The main cluster is excluded even when it takes part itself: 0x6 gives true, 0x3 gives
    // false.
    return (word & ZvMCluster::FLAG_SCALE_ACROSS) && !(word & ZvMCluster::FLAG_MAIN);
}

bool ZvCluster::isScaleAcrossMain() {
    if (multicluster == 0) return false;
    ZvMCluster* m = getMCluster();
    if (!m) return false;
    int word = m->flagWord();
    m->rel_ref("Boolean ZvCluster::isScaleAcrossMain()");
    // Only the main bit counts here; FLAG_SCALE_ACROSS is not required.
    return (word & ZvMCluster::FLAG_MAIN) != 0;
}

// Hook and argument change together under the exclusive lock, so requestRemoteCMContact never
// pairs a hook with another hook's argument.
void ZvCluster::setContactHook(ContactHook hook, void* arg) {
    SemaphoreGuard g(lock);
    contact_ = hook;
    contact_arg_ = arg;
}

void ZvCluster::requestRemoteCMContact(ZvMCluster* remote) {
    static const char* const fn = "void ZvCluster::requestRemoteCMContact(ZvMCluster*)";
    zv::lock_read(lock, fn, fn);
    // Does nothing without a description, a hook or a remote. The hook runs with the lock held
    // shared, which keeps mcluster_ in place during the call; it must not call setMCluster or
    // setContactHook, which need the lock exclusively. A hook that keeps either pointer for later
    // needs a reference of its own.
    if (mcluster_ && contact_ && remote) contact_(contact_arg_, mcluster_, remote);
    zv::unlock(lock, fn, fn);
}

// Ties each routed member of a job's routing record to its specification number. A new member has
// to be added here to be encoded, fetched and inserted.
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

int ClusterInfo::encode(ZvStream& s) {
    return zv::encodeFields(*this, ZV_TABLE(ClusterInfo), s, __PRETTY_FUNCTION__);
}
Element* ClusterInfo::fetch(int specNumber) {
    return zv::fetchField(*this, ZV_TABLE(ClusterInfo), specNumber);
}
// Takes over e in the same way as ZvMCluster::insert.
int ClusterInfo::insert(int specNumber, Element* e) {
    zv::insertField(*this, ZV_TABLE(ClusterInfo), specNumber, e);
    if (e) e->deallocate();
    return 1;
}
