// Scale-across dispatch: the clusters of the configuration, the dispatch that waits
// for their grants, LocalResources (109) and the start once every cluster granted.
#include "ScaleAcross.h"

#include "CmReports.h"
#include "EntryQuestions.h"
#include "ManagerTransactions.h"
#include "TreeDispatch.h"
#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "cmds/ClusterCmds.h"
#include "config/ZvConfig.h"
#include "model/Cluster.h"
#include "model/Job.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"
#include "sync/Thread.h"

// Takes a step that needs several clusters from the choice of clusters to its start.
// dispatchScaleAcross marks the step with HOLD_DISPATCH, drops the clusters not chosen, then
// starts the step or arms a timer, while receiveLocalResources stores each grant in its cluster's
// attribute and starts a marked step once no grant is missing. Both paths meet in
// startScaleAcrossStep, which compares dispatch times before anything runs. A timer thread vacates
// a step still short of machines when its wait runs out. A table of central managers under its own
// mutex decides who may grant and where messages go.
string zvDispatchTime(long long t);

std::mutex ScaleAcrossClusters::m_;
// Holds only clusters whose stanza names a CENTRAL_MANAGER, keyed by cluster name; m_ guards it.
std::map<std::string, ScaleAcrossClusters::Manager> ScaleAcrossClusters::managers_;

// ---- the clusters of the configuration

void ScaleAcrossClusters::load(ZvConfig& c, int defaultPort) {
    // The new table is built without the lock and swapped in whole, so a concurrent lookup sees
    // either the old set or the new one, not a mixture.
    std::map<std::string, Manager> next;
    for (ZvStanza* st : c.getMClusterVector()) {
        string name = st->name();
        if (ZvMCluster* known = ZvMCluster::locate(name)) {
            // Only the cluster's existence matters here, so the reference that comes with the
            // lookup is given back at once.
            known->rel_ref("static void ScaleAcrossClusters::load(ZvConfig&, int)");
        } else {
            auto* mc = new ZvMCluster(name);
            mc->get_ref("static void ScaleAcrossClusters::load(ZvConfig&, int)");
            mc->setFlags(ZvMCluster::FLAG_UP, true);
            ZvMCluster::add(mc);
            mc->rel_ref("static void ScaleAcrossClusters::load(ZvConfig&, int)");
        }
        string host = c.value(st, "CENTRAL_MANAGER");
        // Such a cluster stays registered by name, but centralManager answers false for it and
        // queueCM cannot reach it.
        if (host.length() == 0) continue;
        int port = c.intValue(st, "CENTRAL_MANAGER_PORT", defaultPort);
        // A port of 0 or below falls back to defaultPort. If two stanzas share a name, the later
        // one with a host wins.
        next[std::string(name.c_str())] = Manager{host, port > 0 ? port : defaultPort};
    }
    std::lock_guard<std::mutex> g(m_);
    managers_.swap(next);
}

// Copies the values out under the lock, so they stay valid after a later load; host and port are
// left untouched when the answer is false.
bool ScaleAcrossClusters::centralManager(const string& cluster, string& host, int& port) {
    std::lock_guard<std::mutex> g(m_);
    auto it = managers_.find(std::string(cluster.c_str()));
    if (it == managers_.end()) return false;
    host = it->second.host;
    port = it->second.port;
    return true;
}

bool ScaleAcrossClusters::isClusterCentralManager(Machine* m) {
    if (!m) return false;
    std::lock_guard<std::mutex> g(m_);
    for (const auto& [name, cm] : managers_)
        if (Machine::nameCompare(m, cm.host.c_str()) == 0) return true;
    return false;
}

bool ScaleAcrossClusters::queueCM(const string& cluster, OutboundTransAction* t) {
    string host;
    int port = 0;
    if (!centralManager(cluster, host, port)) {
        dprintfx(D_ALWAYS,
                 "Cannot queue command (%d) to the central manager of cluster %s: none is configured.\n",
                 t->command, cluster.c_str());
        // Taking and dropping a reference frees a transaction that nobody else holds, so a caller
        // without its own reference must not touch t after false.
        t->get_ref("ScaleAcrossClusters::queueCM");
        t->rel_ref("ScaleAcrossClusters::queueCM");
        return false;
    }
    Machine* m = Machine::get_machine(host.c_str());
    t->setMachine(m);
    m->queueTransaction(port, t);
    return true;
}

// ---- LocalResources (109)

void LocalResourcesInboundTransaction::do_command() {
    dprintfx(D_TRANSARRIVAL, "@@@ LocalResourcesTx\n");
    // The result is 1 whenever an answer was sent, even a refusal of -1; it is 0 when the leading
    // fields could not be read or the answer could not be sent.
    result = ZmDaemon::of(opaque)->dispatch().receiveLocalResources(*stream, peer);
}

namespace {

const char* const kReceive =
    "int ZmDaemon::receiveLocalResources(ZvStream&, ZvMachine*, LocalResourcesInboundTransaction*)";
const char* const kDispatch =
    "int ZmDaemon::dispatchScaleAcross(ZvStream&, ScheddStep*, ZmStep*, Vector<string>&)";
const char* const kStart = "int ZmDaemon::startScaleAcrossStep(ScheddStep*, ZmStep*)";

// Grants carry the time as 32 bits, so only the low halves are compared. A step time of 2147483648
// comes back as -2147483648 after sign extension; both have the low half 0x80000000 and count as
// equal.
bool sameDispatchTime(long long a, long long b) {
    return static_cast<uint32_t>(static_cast<unsigned long long>(a)) ==
           static_cast<uint32_t>(static_cast<unsigned long long>(b));
}

// Owned by the timer thread once it starts. The entry pointer is backed by a step reference, and
// the shared pointer keeps the timer alive after the step has moved on to another one.
struct TimerArgs {
    ScheddDispatch* dispatch;
    ScheddStep* entry;
    std::shared_ptr<ScaleAcrossTimer> timer;
};

}  // namespace

int ScheddDispatch::receiveLocalResources(ZvStream& s, Machine* peer) {
    const char* from = peer ? peer->name().c_str() : "?";
    string id, cluster;
    int when32 = 0;
    // Until the three leading fields are read, no entry is locked or referenced, so these failures
    // return at once and send no answer.
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive step id from CM at %s.\n", kReceive, from);
        return 0;
    }
    if (!s.route(cluster)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive cluster id from CM at %s.\n", kReceive, from);
        return 0;
    }
    if (!s.route(when32)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive dispatch_time from CM at %s on cluster %s for step %s.\n",
                 kReceive, from, cluster.c_str(), id.c_str());
        return 0;
    }
    const long long when = static_cast<long long>(when32);
    const string whenText = zvDispatchTime(when);
    ScheddStep* e = d_.findStep(id, kReceive);
    ZmStep* st = e ? e->step : nullptr;
    // An entry can exist without a step; it is then referenced but not locked, and the end of the
    // method makes the same distinction.
    if (st) e->Lock(kReceive);

    // Only a configured cluster's own central manager grants its machines; anything
    // else is refused and changes nothing.
    string cmHost;
    int cmPort = 0;
    const bool configured = ScaleAcrossClusters::centralManager(cluster, cmHost, cmPort);
    bool fromItsManager = configured && d_.machineIs(peer, cmHost.c_str());
    if (!configured)
        dprintfx(D_ALWAYS, "%s: Transaction received from cluster %s, which is not a configured cluster.\n",
                 kReceive, cluster.c_str());
    else if (!fromItsManager)
        dprintfx(D_ALWAYS,
                 "%s: Resources for cluster %s from %s refused: %s is not that cluster's central manager.\n",
                 kReceive, cluster.c_str(), from, from);

    // r is the gate for everything below: the checks can only lower it to -1. If it is still 1
    // after them, the step exists, is IDLE, and attr is not null, which the storing code relies
    // on.
    int r = fromItsManager ? 1 : -1;
    ZmClusterAttribute* attr = nullptr;
    if (!st) {
        dprintfx(D_ALWAYS, "%s: Step %s cannot be found for resources sent by CM at %s on cluster %s.\n",
                 kReceive, id.c_str(), from, cluster.c_str());
        // A genuine manager is told that the step is gone so it need not wait on it; only the id
        // string is available, as there is no step. A refused peer triggers no message.
        if (fromItsManager) {
            dprintfx(D_JOB, "JobStatusOutboundTransAction instantiated with STRING step id = %s.\n",
                     id.c_str());
            ScaleAcrossClusters::queueCM(cluster,
                                         new JobStatusOutboundTransaction(CMD_RemoteStepRemovedCM, id, 0, 0));
        }
        r = -1;
    } else if (st->state() != Step::IDLE) {
        dprintfx(D_ALWAYS, "%s: Step %s is not ready to receive resources. Step is in %s state.\n", kReceive,
                 id.c_str(), st->stateName());
        if (fromItsManager)
            ScaleAcrossClusters::queueCM(cluster, new ResetCMOutboundTransaction(d_, CMD_RemoteScheddReset));
        r = -1;
    } else {
        // stepCluster leaves the cursor at the cluster it found, and clusterAttribute reads the
        // attribute through that cursor.
        ZmStep::cursor_t c = nullptr;
        ZvMCluster* sc = st->stepCluster(cluster, c);
        attr = sc ? st->clusterAttribute(c) : nullptr;
        if (!sc || !attr) {
            if (!sc)
                dprintfx(D_ALWAYS, "%s: Step cluster, %s, not found for step %s.\n", kReceive,
                         cluster.c_str(), id.c_str());
            else
                dprintfx(D_ALWAYS, "%s: Step cluster attribute for %s not found for step %s.\n", kReceive,
                         cluster.c_str(), id.c_str());
            if (fromItsManager) d_.managerLiaison().tellClusterCM(e, Step::REMOVED, cluster);
            r = -1;
        } else if (attr->machines.number() > 0) {
            dprintfx(D_ALWAYS,
                     "%s: CM at %s on cluster %s unexpectedly sent resources for Step %s (dispatched at %s). "
                     "%d machines "
                     "have already been received from cluster %s.\n",
                     kReceive, from, cluster.c_str(), id.c_str(), whenText.c_str(), attr->machines.number(),
                     cluster.c_str());
            r = -1;
        }
    }

    // The granted machines come in a step of the central manager's form, read into an
    // object of its own: the step keeps its own fields, only the machines are taken.
    Element* granted = nullptr;
    // The step is decoded even when the grant is already refused, so the request has been read
    // before the answer is encoded. The flag applies to this decode alone.
    s.setRouteFlag(0x3200006du);
    int ok = Element::route_decode(s, granted);
    s.setRouteFlag(0);
    Step* g = dynamic_cast<Step*>(granted);
    if (!ok || !g) {
        dprintfx(D_ALWAYS, "%s: Failed to receive step %s from CM at %s on cluster %s.\n", kReceive,
                 id.c_str(), from, cluster.c_str());
        // Once the dispatch data is dropped, the entry's machine arrays must be rebuilt to match
        // the step's list.
        if (st && r == 1) {
            st->removeDispatchData();
            d_.attachMachines(e);
        }
        r = r == 1 ? -1 : r;
    } else if (r == 1) {
        dprintfx(D_JOB,
                 "%s: Received local resources from CM at %s on cluster %s for step %s (dispatched at %s).\n",
                 kReceive, from, cluster.c_str(), id.c_str(), whenText.c_str());
        for (ZvMachine* m : g->machines()) {
            MachineStatusList::cursor_t f = nullptr;
            // A machine repeated in the grant is stored once: A, B, A becomes A, B.
            if (!attr->machines.find(m, f)) attr->machines.append(m);
        }
        attr->resources_received = 1;
        // The time is only recorded here; startScaleAcrossStep compares it once all clusters have
        // machines.
        attr->dispatch_time = when;
        // Grants may arrive before the dispatch order. Without HOLD_DISPATCH they are just stored,
        // and dispatchScaleAcross finds them later; with it, the grant that completes the set
        // starts the step, and r becomes the result of that start.
        if (st->allClustersHaveMachines() && (st->hold_flags_ & Step::HOLD_DISPATCH)) {
            st->cancelSATimer();
            r = startScaleAcrossStep(e, st);
        }
    }
    // Released even when the decoded object turned out not to be a Step.
    if (granted) granted->deallocate();

    s.encode();
    int sent = s.route(r) && s.endofrecord(TRUE);
    dprintfx(D_STREAM, "%s, fd = %d.\n", "LOCAL_RESOURCES: reply sent", -1);
    if (!sent)
        dprintfx(
            D_JOB,
            "%s: Cannot send acknowledgement to CM at %s on cluster %s for step %s (dispatched at %s).\n",
            kReceive, from, cluster.c_str(), id.c_str(), whenText.c_str());
    // Unlock first, then release: the reference keeps the entry alive while its lock is still in
    // use.
    if (e) {
        if (st) e->UnLock(kReceive);
        e->rel_stepRef(kReceive);
    }
    return sent ? 1 : 0;
}

// ---- dispatch and start

int ScheddDispatch::dispatchScaleAcross(ZvStream& s, ScheddStep* e, ZmStep* st,
                                        const std::vector<string>& names) {
    // From here on a completing grant may start the step, since receiveLocalResources requires
    // this flag.
    st->hold_flags_ |= Step::HOLD_DISPATCH;
    // Clusters to drop are collected first, so the list is not changed under the cursor walking
    // it. With clusters A, B, C and names A, C, only B lands here.
    std::vector<ZvMCluster*> removed;
    ZmStep::cursor_t c = nullptr;
    for (ZvMCluster* cl = st->firstStepCluster(c); cl; cl = st->nextStepCluster(c)) {
        if (!st->clusterAttribute(c)) break;
        bool chosen = false;
        for (const string& n : names) chosen = chosen || n == cl->name;
        if (chosen) {
            dprintfx(D_MUSTER, "%s: Dispatching step %s on cluster %s.\n", kDispatch, e->stepId.c_str(),
                     cl->name.c_str());
        } else {
            dprintfx(D_MUSTER, "%s: Removing cluster %s from step %s.\n", kDispatch, cl->name.c_str(),
                     e->stepId.c_str());
            // The cluster's name is still needed for the log and the message after
            // removeStepCluster, so a reference holds it until then.
            cl->get_ref(kDispatch);
            removed.push_back(cl);
        }
    }
    for (ZvMCluster* cl : removed) {
        st->removeStepCluster(cl);
        dprintfx(D_MUSTER, "%s: Sending REMOVED status to cluster %s for step %s.\n", kDispatch,
                 cl->name.c_str(), e->stepId.c_str());
        d_.managerLiaison().tellClusterCM(e, Step::REMOVED, cl->name);
        cl->rel_ref(kDispatch);
    }
    if (st->allClustersHaveMachines()) {
        st->cancelSATimer();
        // The start runs with the stream's route flag cleared; the caller gets its own flag back
        // afterwards.
        uint32_t saved = s.routeFlag();
        s.setRouteFlag(0);
        int r = startScaleAcrossStep(e, st);
        s.setRouteFlag(saved);
        return r;
    }
    // Grants are still missing: the step is stored as it now waits, and 1 means the dispatch was
    // accepted, not that the step started.
    startSATimer(e);
    d_.storeStep(e);
    return 1;
}

int ScheddDispatch::startScaleAcrossStep(ScheddStep* e, ZmStep* st) {
    // The walk does not stop at the first mismatch, so the log names each cluster that disagrees
    // before the step is vacated.
    bool differ = false;
    ZmStep::cursor_t c = nullptr;
    for (ZvMCluster* cl = st->firstStepCluster(c); cl; cl = st->nextStepCluster(c)) {
        ZmClusterAttribute* a = st->clusterAttribute(c);
        if (!a) break;
        if (sameDispatchTime(a->dispatch_time, st->dispatch_time_)) continue;
        dprintfx(D_ALWAYS,
                 "%s: Dispatch time (%s) sent by cluster %s for step %s is inconsistent with the step "
                 "dispatch time "
                 "(%s).\n",
                 kStart, zvDispatchTime(a->dispatch_time).c_str(), cl->name.c_str(), e->stepId.c_str(),
                 zvDispatchTime(st->dispatch_time_).c_str());
        differ = true;
    }
    if (differ) {
        vacateWaitingStep(e);
        return -1;
    }
    dprintfx(D_MUSTER, "%s: All clusters are ready to start step %s.\n", kStart, e->stepId.c_str());
    st->verify_content();
    st->generateMachineList();
    // Reorders the list that generateMachineList has just built, so it has to come after it and
    // before the start.
    st->moveMasterMachineToFront();
    int r = initiateStepStart(e, st);
    // The hold goes whether or not the start succeeded; the managers hear PENDING only for a
    // result of 1.
    st->hold_flags_ &= ~Step::HOLD_DISPATCH;
    if (r == 1) d_.managerLiaison().tellCM(e, Step::PENDING);
    return r;
}

void ScheddDispatch::vacateWaitingStep(ScheddStep* e) {
    // The step never started: the machines granted so far never had it, so no vacate
    // order goes to them; the grants go and the managers hear the step vacated.
    e->step->removeDispatchData();
    // Must come before vacateStep, so that the entry's arrays no longer show the granted machines.
    d_.attachMachines(e);
    d_.jobControl().vacateStep(e);
}

// ---- the timer

int ScheddDispatch::resourceWaitSeconds() { return d_.configInt("SCALE_ACROSS_RESOURCE_WAIT"); }

void ScheddDispatch::startSATimer(ScheddStep* e) {
    static const char* const tag = "void ZmStep::startSATimer(ScheddStep*)";
    ZmStep* st = e->step;
    // A fresh timer for every wait: a thread still waiting on an earlier one sees that
    // it is no longer the step's and does nothing.
    if (st->saTimer) st->saTimer->cancel();
    st->saTimer = std::make_shared<ScaleAcrossTimer>();
    // The setting is in seconds and the timer takes milliseconds: 300 becomes 300000.
    st->saTimer->arm(resourceWaitSeconds() * 1000);
    // Taken before the thread exists, because the thread may run and release it at any moment
    // after the start.
    e->get_stepRef(tag);
    auto* a = new TimerArgs{this, e, st->saTimer};
    string name = string("Scale across timer for step ") + e->stepId;
    if (Thread::start(Thread::default_attrs, &ScheddDispatch::scaleAcrossTimerThread, a, 0, name.c_str()) <
        0) {
        // No thread will clean up in this case, so the reference and the arguments are released
        // here.
        st->saTimer->cancel();
        dprintfx(D_ALWAYS, "%s: Cannot start scale across timer thread for step %s.\n", tag,
                 e->stepId.c_str());
        e->rel_stepRef(tag);
        delete a;
    }
}

void ScheddDispatch::scaleAcrossTimerThread(void* arg) {
    static const char* const tag = "static void ZmStep::scaleAcrossTimerThread(void*)";
    auto* a = static_cast<TimerArgs*>(arg);
    // Returns on cancellation as well as on time-out; scaleAcrossTimer tells them apart by the
    // timer's state.
    a->timer->wait();
    a->dispatch->scaleAcrossTimer(a->entry, a->timer.get());
    a->entry->rel_stepRef(tag);
    delete a;
}

void ScheddDispatch::scaleAcrossTimer(ScheddStep* e, ScaleAcrossTimer* timer) {
    static const char* const tag = "void ZmStep::scaleAcrossTimer(ScheddStep*)";
    e->Lock(tag);
    ZmStep* st = e->step;
    ZvMCluster* empty = nullptr;
    // All of this is checked again under the step's lock, because a grant or a newer wait may have
    // got in between the time-out and the lock. Comparing addresses is reliable since the thread's
    // arguments still hold the old timer, so a new one cannot occupy its address.
    if (st && st->saTimer.get() == timer && timer->state() == ScaleAcrossTimer::RAN_OUT &&
        (st->hold_flags_ & Step::HOLD_DISPATCH) && !st->allClustersHaveMachines(&empty)) {
        dprintfx(D_ALWAYS, "%s: Step %s timed out waiting for resources.\n", tag, e->stepId.c_str());
        vacateWaitingStep(e);
    }
    e->UnLock(tag);
}
