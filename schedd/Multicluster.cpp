// The multicluster part: clusters, scheduler lists, this machine's roles, the include
// and exclude checks, the queue between clusters' schedulers, cluster up and down.
#include "Multicluster.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "JobControl.h"
#include "ManagerTransactions.h"
#include "ScaleAcross.h"
#include "ZmDaemon.h"
#include "base/UserDb.h"
#include "base/dprintf.h"
#include "cmds/ClusterCmds.h"
#include "config/ZvConfig.h"
#include "config/ZvStanza.h"
#include "model/Cluster.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "net/Machine.h"

namespace {

// Turns the multicluster stanzas into a map of clusters and answers from it which hosts schedule
// for which cluster, what role this machine plays, and which users, groups and classes are
// admitted. load builds a new map without the lock, registers the clusters and the process's local
// cluster, then swaps the map in under m_ held exclusively; queries of the map hold m_ shared.
// Private helpers such as find take no lock and rely on the caller's. Transactions to other
// clusters' schedulers pass through queueRemoteSchedd, where a hook may take them before the
// machine's own queue does.
const char* const kLoad = "void ScheddMulticluster::load(ZvConfig&)";

// "host(east)" -> host "host", clusters {"east"}; "host" -> no clusters.
void splitQualified(const string& word, string& host, std::vector<string>& clusters) {
    std::string w(word.c_str());
    size_t open = w.find('(');
    // The test for a missing parenthesis comes first, so back() is not called on an empty word. A
    // word that does not end in a closing parenthesis stays whole as the host name.
    if (open == std::string::npos || w.back() != ')') {
        host = word;
        return;
    }
    host = string(w.substr(0, open).c_str());
    // For "host(east,west)" open is 4 and the size is 15, so the 9 characters from position 5 give
    // "east,west".
    std::string inside = w.substr(open + 1, w.size() - open - 2);
    size_t at = 0;
    // Splits at commas and plus signs and drops empty parts, so "host()" yields no clusters, just
    // as plain "host" does.
    while (at <= inside.size()) {
        size_t end = inside.find_first_of(",+", at);
        if (end == std::string::npos) end = inside.size();
        if (end > at) clusters.push_back(string(inside.substr(at, end - at).c_str()));
        at = end + 1;
    }
}

int roleFlags(const string& role) {
    std::string r(role.c_str());
    // Lower-cased first, so "Main" and "MAIN" count alike. The unsigned char parameter keeps the
    // argument of tolower in its valid range.
    std::transform(r.begin(), r.end(), r.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (r == "main") return ZvMCluster::FLAG_MAIN | ZvMCluster::FLAG_SCALE_ACROSS;
    if (r == "yes" || r == "true" || r == "member") return ZvMCluster::FLAG_SCALE_ACROSS;
    return 0;
}

bool listed(const std::vector<string>& names, const string& name) {
    return std::any_of(names.begin(), names.end(), [&](const string& n) { return n == name; });
}

// 0 admitted, -1 with msg filled.
int filter(const std::vector<string>& include, const std::vector<string>& exclude,
           const std::vector<string>& names, const char* what, const string& cluster, string& msg) {
    for (const string& n : names) {
        // Exclusion is tested first, so a name on both lists is refused. The first refused name
        // ends the check, and msg speaks of that one alone.
        if (listed(exclude, n)) {
            msg = string::format("The %s %s is excluded from cluster \"%s\".\n", what, n.c_str(),
                                 cluster.c_str());
            return -1;
        }
        // An empty include list admits whatever is not excluded. With include {a}, the names {a,
        // b} are refused because of b.
        if (!include.empty() && !listed(include, n)) {
            msg = string::format("The %s %s is not included in cluster \"%s\".\n", what, n.c_str(),
                                 cluster.c_str());
            return -1;
        }
    }
    return 0;
}

}  // namespace

ScheddMulticluster::ScheddMulticluster(ZmDaemon& d) : d_(d) {
    RemoteMailer::carrier = [](RemoteMailer& m) {
        return m.control().daemon().multiclusterPart().carryRemoteMail(m.cluster(), m.user(), m.submitHost(),
                                                                       m.subject(), m.body());
    };
}

ScheddMulticluster::~ScheddMulticluster() {
    ZvCluster* here = ZvCluster::thisCluster();
    // load gives the process-wide local cluster a hook whose argument is this object, so the hook
    // has to go before the object does.
    here->setContactHook(nullptr, nullptr);
}

void ScheddMulticluster::load(ZvConfig& c) {
    // The new configuration is built in locals, so queries go on reading the old map until the
    // swap at the end.
    std::map<std::string, Cluster> next;
    std::vector<std::string> order;
    std::map<std::string, std::string> addresses;
    string local;
    for (ZvStanza* st : c.getMClusterVector()) {
        Cluster k;
        k.name = st->name();
        k.local = c.boolValue(st, "LOCAL");
        for (const string& w : c.listValue(st, "INBOUND_SCHEDD_HOSTS")) {
            string host;
            std::vector<string> only;
            splitQualified(w, host, only);
            // inbound and inboundFor run in parallel, so a word such as "(east)", which leaves no
            // host, has to add to neither.
            if (host.length() == 0) continue;
            k.inbound.push_back(host);
            k.inboundFor.push_back(only);
        }
        k.outbound = c.listValue(st, "OUTBOUND_SCHEDD_HOSTS");
        k.scheddPort = c.intValue(st, "SCHEDD_STREAM_PORT", 0);
        k.flags = roleFlags(c.value(st, "SCALE_ACROSS"));
        k.includeUsers = c.listValue(st, "INCLUDE_USERS");
        k.excludeUsers = c.listValue(st, "EXCLUDE_USERS");
        k.includeGroups = c.listValue(st, "INCLUDE_GROUPS");
        k.excludeGroups = c.listValue(st, "EXCLUDE_GROUPS");
        k.includeClasses = c.listValue(st, "INCLUDE_CLASSES");
        k.excludeClasses = c.listValue(st, "EXCLUDE_CLASSES");
        if (k.local) {
            if (local.length())
                dprintfx(D_ALWAYS, "%s: Clusters %s and %s are both marked LOCAL; %s is used.\n", kLoad,
                         local.c_str(), k.name.c_str(), local.c_str());
            else
                local = k.name;
        }
        order.push_back(k.name.c_str());
        next[k.name.c_str()] = k;
    }
    // Register each cluster (a known one keeps its up bit) and the machines of every
    // scheduler host, so that peers' addresses find them.
    std::vector<ZvMCluster*> held;
    for (const std::string& n : order) {
        Cluster& k = next[n];
        ZvMCluster* mc = ZvMCluster::locate(k.name);
        // A cluster seen for the first time starts as up. The reference taken here matches the one
        // locate gives for a known cluster, so the release further down fits both cases.
        if (!mc) {
            mc = new ZvMCluster(k.name);
            mc->get_ref(kLoad);
            mc->setFlags(ZvMCluster::FLAG_UP, true);
            ZvMCluster::add(mc);
        }
        // Role flags are cleared before they are set, so a role dropped from the configuration
        // does not survive a reload. FLAG_UP is not touched.
        mc->setFlags(ZvMCluster::FLAG_MAIN | ZvMCluster::FLAG_SCALE_ACROSS, false);
        mc->setFlags(k.flags, true);
        mc->setUsage({k.inbound, k.outbound});
        held.push_back(mc);
        for (const string& h : k.inbound) Machine::get_machine(h.c_str());
        for (const string& h : k.outbound) Machine::get_machine(h.c_str());
    }
    // The local cluster's description holds the remote ones.
    ZvMCluster* localMc = nullptr;
    for (ZvMCluster* mc : held)
        if (local.length() && mc->name == local) localMc = mc;
    if (localMc) {
        // Emptied first, so that a cluster no longer configured does not stay joined after a
        // reload.
        localMc->clearRemoteClusters();
        for (ZvMCluster* r : held)
            if (r != localMc) localMc->addRemoteCluster(r);
    }
    ZvCluster* here = ZvCluster::thisCluster();
    {
        SemaphoreGuard g(here->lock);
        here->name = local;
        here->multicluster = localMc ? 1 : 0;
    }
    here->setMCluster(localMc);
    // When a remote cluster is to be contacted, the hook gets this object back through arg and
    // queues a reset to that cluster's central manager, with CMD_RemoteScheddReset in place of the
    // default CMD_ScheddReset.
    here->setContactHook(
        [](void* arg, ZvMCluster*, ZvMCluster* remote) {
            auto* self = static_cast<ScheddMulticluster*>(arg);
            dprintfx(D_MUSTER, "%s: Asking the central manager of cluster %s to contact this cluster.\n",
                     "void ZvMCluster::requestRemoteCMContact(ZvMCluster*)", remote->name.c_str());
            ScaleAcrossClusters::queueCM(remote->name,
                                         new ResetCMOutboundTransaction(self->d_, CMD_RemoteScheddReset));
        },
        this);
    for (ZvMCluster* mc : held) mc->rel_ref(kLoad);
    std::unique_lock<std::shared_mutex> g(m_);
    // After the swaps next and order hold the old configuration, which is freed on return, after
    // the lock is dropped. disabled_ is not changed, so a reload does not turn processing back on.
    clusters_.swap(next);
    order_.swap(order);
    local_ = local;
    if (local.length())
        dprintfx(D_MUSTER, "%s: Local cluster %s, %d joined clusters.\n", kLoad, local.c_str(),
                 static_cast<int>(order_.size()) - 1);
}

bool ScheddMulticluster::configured() {
    std::shared_lock<std::shared_mutex> g(m_);
    return !disabled_ && local_.length() > 0;
}

void ScheddMulticluster::disable(bool off) {
    std::unique_lock<std::shared_mutex> g(m_);
    disabled_ = off;
}

// The result points into clusters_ and holds only while the caller keeps m_, because load replaces
// the content of the map.
const ScheddMulticluster::Cluster* ScheddMulticluster::find(const string& name) const {
    auto it = clusters_.find(name.c_str());
    return it == clusters_.end() ? nullptr : &it->second;
}

string ScheddMulticluster::localClusterName() {
    std::shared_lock<std::shared_mutex> g(m_);
    return local_;
}

bool ScheddMulticluster::isJoinedCluster(const string& name) {
    std::shared_lock<std::shared_mutex> g(m_);
    const Cluster* k = find(name);
    return !disabled_ && local_.length() && k && !k->local;
}

std::vector<string> ScheddMulticluster::joinedClusters() {
    std::shared_lock<std::shared_mutex> g(m_);
    std::vector<string> out;
    if (disabled_ || local_.length() == 0) return out;
    for (const std::string& n : order_)
        if (!clusters_.at(n).local) out.push_back(string(n.c_str()));
    return out;
}

bool ScheddMulticluster::cluster(const string& name, Cluster& out) {
    std::shared_lock<std::shared_mutex> g(m_);
    const Cluster* k = find(name);
    if (!k) return false;
    out = *k;
    return true;
}

ZvMCluster* ScheddMulticluster::mcluster(const string& name) { return ZvMCluster::locate(name); }

int ScheddMulticluster::getRemoteInboundScheddList(const string& cluster, std::vector<string>& out,
                                                   string& error) {
    std::shared_lock<std::shared_mutex> g(m_);
    const Cluster* k = find(cluster);
    // The codes are 1 for disabled or not configured, 2 for an unknown cluster and 3 for one
    // without inbound hosts. out is replaced only on success.
    if (disabled_ || local_.length() == 0) {
        error = "Multi-cluster processing is not configured on this machine.\n";
        return 1;
    }
    if (!k) {
        error = string::format("Cluster \"%s\" is not a cluster of the multicluster configuration.\n",
                               cluster.c_str());
        return 2;
    }
    if (k->inbound.empty()) {
        error = string::format("Cluster \"%s\" has no inbound Schedd hosts.\n", cluster.c_str());
        return 3;
    }
    out = k->inbound;
    return 0;
}

int ScheddMulticluster::getRemoteScheddList(const string& cluster, std::vector<string>& out) {
    std::shared_lock<std::shared_mutex> g(m_);
    const Cluster* k = find(cluster);
    if (disabled_ || !k) return 1;
    // With inbound a, b and outbound b, c the result is a, b, c. out is not cleared: hosts already
    // in it are not added again and count as found.
    for (const auto* list : {&k->inbound, &k->outbound})
        for (const string& h : *list)
            if (!listed(out, h)) out.push_back(h);
    return out.empty() ? 1 : 0;
}

std::vector<string> ScheddMulticluster::localOutboundSchedds() {
    std::shared_lock<std::shared_mutex> g(m_);
    const Cluster* k = find(local_);
    return k ? k->outbound : std::vector<string>();
}

int ScheddMulticluster::scheddPort(const string& cluster) {
    int port = 0;
    {
        std::shared_lock<std::shared_mutex> g(m_);
        const Cluster* k = find(cluster.length() ? cluster : local_);
        if (k) port = k->scheddPort;
    }
    // An unknown cluster and one without a port of its own both arrive here with 0 and fall back
    // to this scheduler's configured port.
    return port > 0 ? port : d_.configInt("SCHEDD_STREAM_PORT", ZmDaemon::kDefaultStreamPort);
}

// Without at, the first match is enough. With it, every matching index is gathered, because a host
// may be listed more than once: "h(east)" and "h(west)" give 0 and 1 on machine h.
bool ScheddMulticluster::thisHostIn(const std::vector<string>& hosts, std::vector<size_t>* at) {
    bool any = false;
    for (size_t i = 0; i < hosts.size(); ++i)
        if (Machine::nameCompare(d_.ownMachine(), hosts[i].c_str()) == 0 ||
            strcasecmp(hosts[i].c_str(), d_.localHostName().c_str()) == 0) {
            if (!at) return true;
            at->push_back(i);
            any = true;
        }
    return any;
}

bool ScheddMulticluster::hostIn(const std::vector<string>& hosts, Machine* peer) {
    if (!peer) return false;
    for (const string& h : hosts)
        if (d_.machineIs(peer, h.c_str())) return true;
    return false;
}

bool ScheddMulticluster::amIInboundMachine(const string& cluster) {
    std::shared_lock<std::shared_mutex> g(m_);
    const Cluster* k = find(local_);
    if (disabled_ || !k) return false;
    std::vector<size_t> at;
    if (!thisHostIn(k->inbound, &at)) return false;
    // The positions found in inbound are also positions in inboundFor. One matching entry that is
    // unqualified or names the cluster is enough.
    for (size_t i : at)
        if (k->inboundFor[i].empty() || listed(k->inboundFor[i], cluster)) return true;
    return false;
}

bool ScheddMulticluster::amIOutboundMachine() {
    std::shared_lock<std::shared_mutex> g(m_);
    const Cluster* k = find(local_);
    return !disabled_ && k && thisHostIn(k->outbound);
}

bool ScheddMulticluster::amIGatewayMachine() {
    std::shared_lock<std::shared_mutex> g(m_);
    const Cluster* k = find(local_);
    // Answers from the two host lists alone; disabled_ is not consulted.
    return k && (thisHostIn(k->inbound) || thisHostIn(k->outbound));
}

bool ScheddMulticluster::isInboundScheddOf(const string& cluster, Machine* peer) {
    std::shared_lock<std::shared_mutex> g(m_);
    const Cluster* k = find(cluster);
    return !disabled_ && k && hostIn(k->inbound, peer);
}

bool ScheddMulticluster::isOutboundScheddOf(const string& cluster, Machine* peer) {
    std::shared_lock<std::shared_mutex> g(m_);
    const Cluster* k = find(cluster);
    return !disabled_ && k && hostIn(k->outbound, peer);
}

bool ScheddMulticluster::isScheddOf(const string& cluster, Machine* peer) {
    std::shared_lock<std::shared_mutex> g(m_);
    const Cluster* k = find(cluster);
    return !disabled_ && k && (hostIn(k->inbound, peer) || hostIn(k->outbound, peer));
}

string ScheddMulticluster::clusterOfSchedd(Machine* peer) {
    std::shared_lock<std::shared_mutex> g(m_);
    if (disabled_) return string();
    // Goes in configuration order, so a host listed by several joined clusters is credited to the
    // first of them. Local stanzas are passed over.
    for (const std::string& n : order_) {
        const Cluster& k = clusters_.at(n);
        if (!k.local && (hostIn(k.inbound, peer) || hostIn(k.outbound, peer))) return k.name;
    }
    return string();
}

bool ScheddMulticluster::isJoinedClusterScheduler(Machine* peer) {
    // Holds no lock itself: both calls lock m_, and a thread must not lock a shared_mutex it
    // already holds.
    return configured() && clusterOfSchedd(peer).length() > 0;
}

int ScheddMulticluster::checkClusterUserExcludeInclude(Job* job, string& msg) {
    std::shared_lock<std::shared_mutex> g(m_);
    const Cluster* k = find(local_);
    if (!k || !job) return 0;
    Credential* c = job->credential();
    std::vector<string> names;
    if (c) names.push_back(c->user_name);
    return filter(k->includeUsers, k->excludeUsers, names, "user", local_, msg);
}

int ScheddMulticluster::checkClusterGroupExcludeInclude(Job* job, string& msg) {
    std::shared_lock<std::shared_mutex> g(m_);
    const Cluster* k = find(local_);
    if (!k || !job) return 0;
    std::vector<string> names;
    // A group named by several steps is checked once, and a step without a group adds nothing. One
    // refused group refuses the whole job.
    for (Step* st = job->getFirstStep(); st; st = job->getNextStep(st))
        if (StepVars* v = st->stepVars())
            if (v->rare().group.length() && !listed(names, v->rare().group)) names.push_back(v->rare().group);
    return filter(k->includeGroups, k->excludeGroups, names, "group", local_, msg);
}

int ScheddMulticluster::checkClusterClassExcludeInclude(Job* job, string& msg) {
    std::shared_lock<std::shared_mutex> g(m_);
    const Cluster* k = find(local_);
    if (!k || !job) return 0;
    std::vector<string> names;
    for (Step* st = job->getFirstStep(); st; st = job->getNextStep(st))
        if (StepVars* v = st->stepVars())
            if (v->class_name.length() && !listed(names, v->class_name)) names.push_back(v->class_name);
    return filter(k->includeClasses, k->excludeClasses, names, "class", local_, msg);
}

void ScheddMulticluster::setQueueHook(QueueHook hook, void* arg) {
    std::unique_lock<std::shared_mutex> g(m_);
    queue_hook_ = hook;
    queue_arg_ = arg;
}

int ScheddMulticluster::jobLane() {
    static std::atomic<unsigned> next{0};
    // Counter values 0, 1, 2, 3, 4 give lanes 1, 2, 3, 4, 1; lane 0 stays for callers that name no
    // lane. The turn order survives a wrap of the unsigned counter, since its range is a multiple
    // of four.
    return 1 + static_cast<int>(next.fetch_add(1, std::memory_order_relaxed) % kJobLanes);
}

bool ScheddMulticluster::queueRemoteSchedd(const string& host, const string& cluster, OutboundTransAction* t,
                                           int lane) {
    Machine* m = host.length() ? Machine::get_machine(host.c_str()) : nullptr;
    if (!m) {
        dprintfx(
            D_ALWAYS, "%s: Could not obtain machine object for host %s.\n",
            "bool ScheddMulticluster::queueRemoteSchedd(const string&, const string&, OutboundTransAction*)",
            host.c_str());
        // t is taken over even on failure: taking and giving back a reference releases it, so the
        // caller must not use it after false.
        t->get_ref("ScheddMulticluster::queueRemoteSchedd");
        t->rel_ref("ScheddMulticluster::queueRemoteSchedd");
        return false;
    }
    int port = scheddPort(cluster);
    QueueHook hook;
    void* arg;
    {
        std::shared_lock<std::shared_mutex> g(m_);
        // Both are copied under one lock, so they belong together. The hook then runs without the
        // lock and may call back into this object.
        hook = queue_hook_;
        arg = queue_arg_;
    }
    t->setMachine(m);
    // A true from the hook means it has queued t, so t must not be touched or queued again here.
    if (hook && hook(arg, m, port, t, lane)) return true;
    m->queueTransaction(port, t, ZV_STREAM_SOCKET, lane);
    return true;
}

void ScheddMulticluster::clusterDown(ZvMCluster* c) {
    if (c) c->set_cluster_up(0);
}

void ScheddMulticluster::clusterUp(ZvMCluster* c) {
    if (c) c->set_cluster_up(1);
}

void ScheddMulticluster::setReturnHook(ReturnHook hook, void* arg) {
    std::unique_lock<std::shared_mutex> g(m_);
    return_hook_ = hook;
    return_arg_ = arg;
}

string ScheddMulticluster::scaleAcrossMainCluster() {
    std::shared_lock<std::shared_mutex> g(m_);
    if (disabled_) return string();
    // The local cluster is looked at too, so the answer may be its own name. The first one marked
    // main in configuration order wins.
    for (const std::string& n : order_)
        if (clusters_.at(n).flags & ZvMCluster::FLAG_MAIN) return clusters_.at(n).name;
    return string();
}

bool ScheddMulticluster::isScaleAcrossMain() {
    if (!configured()) return false;
    return ZvCluster::thisCluster()->isScaleAcrossMain();
}

void ScheddMulticluster::requestRemoteCMContacts() {
    if (!configured()) return;
    ZvCluster* here = ZvCluster::thisCluster();
    ZvMCluster* local = here->getMCluster();
    if (!local) return;
    for (ZvMCluster* r : local->remoteClusters())
        if (r->flagIsSet(ZvMCluster::FLAG_SCALE_ACROSS) && r->flagIsSet(ZvMCluster::FLAG_UP))
            here->requestRemoteCMContact(r);
    // getMCluster handed over a reference, given back once the loop has finished with the remote
    // list. The early return for null has none to release.
    local->rel_ref("void ScheddMulticluster::requestRemoteCMContacts()");
}
