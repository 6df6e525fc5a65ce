// The resource manager's frame: construction, command table, configuration, threads,
// the announcement to the local master, signals, reconfiguration and shutdown.
#include "ResMgrDaemon.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "CommandDriver.h"
#include "Transactions.h"
#include "base/UserDb.h"
#include "base/daemonnames.h"
#include "base/dprintf.h"
#include "cmds/AdminCmds.h"
#include "cmds/JobCmds.h"
#include "cmds/ManagerCmds.h"
#include "cmds/QueryCmds.h"
#include "cmds/ResMgrCmds.h"
#include "config/ZvConfig.h"
#include "config/ZvStanza.h"
#include "model/Job.h"
#include "model/Model.h"
#include "model/RmEvent.h"
#include "model/Step.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

// Set by the constructor and cleared by the destructor, so it is null before the daemon exists and
// after it has gone.
ResMgrDaemon* ResMgrDaemon::theResMgr = nullptr;
std::atomic<long long> ResMgrDaemon::clockOffset{0};
// Optional observer of events. It may be empty, so callers test it first, and it sees an event
// even when no process is registered to receive it.
std::function<void(RmEvent*)> ResMgrDaemon::eventTap;

// The arguments are not interchangeable: entry is a Step and key is a string holding an id. The
// result of strcmp is reduced to -1, 0 or 1, and the order is by bytes, so "a.10" sorts before
// "a.9".
int step_id_compare(const void* entry, const void* key) {
    int c =
        std::strcmp(static_cast<const Step*>(entry)->id().c_str(), static_cast<const string*>(key)->c_str());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Same contract as step_id_compare, with a Job as the entry.
int job_id_compare(const void* entry, const void* key) {
    int c =
        std::strcmp(static_cast<const Job*>(entry)->id().c_str(), static_cast<const string*>(key)->c_str());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

namespace {
// RESDnotify 193 to the local master: nothing but the end of the record.
class RESDnotifyTxOut : public OutboundTransAction {
public:
    RESDnotifyTxOut() : OutboundTransAction(CMD_RESD_Notify, ZV_STREAM_SOCKET) {
        senderType = ZV_ROUTE_RESMGR;
        receiverType = ZV_ROUTE_MASTER;
    }
    void set_thread_control() override { zv_lose_control(); }
    void do_command() override {
        result = stream->endofrecord(TRUE) ? 1 : 0;
        dprintfx(0x40, "%s, fd = %d.\n", "virtual void RESDnotifyTxOut::do_command()", stream->get_fd());
    }
    // Returns 1 up to and including attempt 10, and 0 from attempt 11.
    int reInit(int attempts) override { return attempts <= 10 ? 1 : 0; }
};

void logBanner() {
    dprintfx(D_ALWAYS, "**************************************************************\n");
    dprintfx(D_ALWAYS, "***       ZORV_RESOURCE_MANAGER_DAEMON STARTING UP        ***\n");
    dprintfx(D_ALWAYS, "**************************************************************\n");
    dprintfx(D_ALWAYS, "\n");
}
}  // namespace

// The timer runs in milliseconds, while monitor_machines() is given seconds: init_params() turns
// an interval of 300 into 300000, and the division here gives 300 again.
void MonitorMachines::IntervalAction() {
    d_->check_orphan();
    d_->monitor_machines(interval() / 1000);
}

ResMgrDaemon::ResMgrDaemon() : ZvNetProcess(MULTI_THREADED) {
    theResMgr = this;
    // Must be set before the first machine is created. The casts from Machine to ResMgrMachine
    // throughout this code rely on each machine having been made by this allocator.
    Machine::_allocFcn = &ResMgrMachine::alloc;
    // Stored jobs keep their encoded answers (AnswerCache.h).
    Job::_allocFcn = &RmJob::alloc;
    // The types are registered here, ahead of config(), which loads stored key sets and
    // registrations.
    zv::registerModelTypes();
    SchedulerRegistration::registerType();
    JobKeySet::registerType();
    registrations.senderType = ZV_ROUTE_RESMGR;
}

ResMgrDaemon::~ResMgrDaemon() {
    // Clears the pointer only if it still names this object, so destroying one instance does not
    // unset another that was constructed later.
    if (theResMgr == this) theResMgr = nullptr;
}

const char* ResMgrDaemon::myName() { return resdName; }

const DaemonKeywords* ResMgrDaemon::daemonKeywords() {
    // Static, because the caller receives a pointer to it that must outlive this call.
    static const DaemonKeywords k = {"RESOURCE_MGR_LOG",
                                     "ResourceMgrLog",
                                     "RESOURCE_MGR_DEBUG",
                                     "MAX_RESOURCE_MGR_LOG",
                                     "TRUNC_RESOURCE_MGR_LOG_ON_OPEN",
                                     "RESOURCE_MGR_PORT",
                                     9618};
    return &k;
}

// Falls back to 9618, the same default as in daemonKeywords(), while no configuration has been
// read.
int ResMgrDaemon::streamPort() { return configuration() ? configInt("RESOURCE_MGR_PORT") : 9618; }

void ResMgrDaemon::initialize(int argc, char** argv) {
    ZvNetProcess::initialize(argc, argv);
    using R = SenderRule;
    // Senders: the rule here, narrowed by each class's filter (Transactions.h).
    static const CommandRow rows[] = {
        {CMD_GetActiveScheddsCmd, &CommandDriver<GetActiveScheddsInboundTransaction>::run, R::Anyone},
        {CMD_ScheddInfo, &CommandDriver<ScheddInfoInboundTransaction>::run, R::ClusterDaemon},
        {CMD_StartdInfo, &CommandDriver<StartdInfoInboundTransaction>::run, R::ClusterDaemon},
        {CMD_ScheddReset, &CommandDriver<ScheddResetCommand>::run, R::ClusterDaemon},
        {CMD_ScheddShutdown, &CommandDriver<ScheddShutdownCommand>::run, R::ClusterDaemon},
        {CMD_StartdShutdown, &CommandDriver<StartdShutdownCommand>::run, R::ClusterDaemon},
        {CMD_Query, &CommandDriver<QueryJobs>::run, R::Anyone},
        {CMD_QueryMachines, &CommandDriver<QueryMachines>::run, R::Anyone},
        {CMD_SendAllAdapters, &CommandDriver<SendAllAdaptersInboundTransaction>::run, R::ClusterDaemon},
        {CMD_MoveSpoolJobsCmd, &CommandDriver<MoveSpoolJobsInboundTransaction>::run, R::ClusterDaemon},
        {CMD_RegMgrNotifyStartd, &CommandDriver<RegMgrNotifyCommand>::run, R::ClusterDaemon},
        {CMD_RegisterScheduler, &CommandDriver<RmRegistrationInboundTransaction>::run, R::Anyone},
        {CMD_RmApiEvent, &CommandDriver<RmdEventInboundTransaction>::run, R::ClusterDaemon},
        {CMD_HeartbeatStatus, &CommandDriver<HeartbeatStatusInboundTransaction>::run, R::ClusterDaemon},
        {CMD_QueryRegions, &CommandDriver<QueryRegions>::run, R::Anyone},
        {CMD_RegionMgrInfo, &CommandDriver<RegMgrInfoInboundTransaction>::run, R::ClusterDaemon},
        {CMD_QueryRegisteredHosts, &CommandDriver<QueryRegisteredHostsInboundTransaction>::run,
         R::ClusterDaemon},
        {CMD_EventQueueDisabled, &CommandDriver<EventQueueDisabledInboundTransaction>::run, R::Anyone},
        {CMD_JobEligible, &CommandDriver<JobEligibleInboundTransaction>::run, R::ClusterDaemon},
    };
    // The table has to exist before rows are added. RegisterScheduler and EventQueueDisabled are
    // open to anyone in the rows above because their do_command() methods check the sender
    // themselves; changing those checks changes who gets through.
    initCommandTable();
    registerCommands(rows);
}

void ResMgrDaemon::config() {
    // The frame reads the configuration, opens the log and runs init_params.
    ZvNetProcess::config();
    spool_ = configStringOrDefault("SPOOL");
    // Comes before the two loads below, which may have to create their files in this directory.
    makeDirectories(spool_, 0755);
    keySets.lock().p();
    dprintfx(D_LOCK, "LOCK: %s: Got %s write lock\n", "virtual void ResMgrDaemon::config()",
             "job_key_set_manager");
    keySets.setSpoolDirectory(spool_);
    keySets.loadJobKeySets();
    keySets.lock().v();
    // The lock covers both setting the directory and loading, as the registration manager requires
    // of its callers. The result is not tested: if loading fails, start-up goes on with the list
    // as it stands in memory.
    registrations.lock().p();
    registrations.setSpoolDirectory(spool_);
    registrations.loadSchedulerRegistrations();
    registrations.lock().v();
    logBanner();
}

namespace {
// RSET_SUPPORT as the resource set support type: affinity 0 (RSET_MCM_AFFINITY),
// consumable_cpus 1, user 2, anything else 3 (none).
int rsetSupportOf(const string& word) {
    // Works on a lowered copy, so "RSET_MCM_AFFINITY" and "affinity" both give 0. An empty or
    // unknown word gives 3.
    string w = word;
    w.to_lower();
    if (w == "affinity" || w == "rset_mcm_affinity") return 0;
    if (w == "consumable_cpus" || w == "rset_consumable_cpus") return 1;
    if (w == "user" || w == "rset_user_defined") return 2;
    return 3;
}
}  // namespace

// Copies the machine and region stanzas into the daemon's own records. It runs at start-up and
// again on SIGHUP, so each value is overwritten or cleared, not added to. Without a configuration
// nothing changes.
void ResMgrDaemon::takeConfiguration() {
    ZvConfig* c = configuration();
    if (!c) return;
    std::vector<ResMgrMachine*> known;
    for (ZvStanza* s : c->stanzas(ZV_MachineType)) {
        // The default stanza only supplies values for others and names no real machine.
        if (s->isDefault()) continue;
        ResMgrMachine* m = static_cast<ResMgrMachine*>(Machine::get_machine(s->name().c_str()));
        const char* name = m->name().c_str();
        dprintfx(D_LOCK,
                 " LOCK: Requested lock for ResMgrMachine for machine %s in ResMgrDaemon::init_params\n",
                 name);
        // Taken per machine, so that other threads do not see a record with some old and some new
        // values.
        m->lock().p();
        dprintfx(D_LOCK,
                 " LOCK: Acquired lock for ResMgrMachine for machine %s in ResMgrDaemon::init_params\n",
                 name);
        m->configured = 1;
        m->schedd_host = c->boolValue(s, "SCHEDD_HOST") ? 1 : 0;
        m->startd_host = c->boolValue(s, "STARTD") ? 1 : 0;
        // The && binds tighter than the conditional, so a machine can be public only if it is also
        // a schedd host: SCHEDD_PUBLIC true with SCHEDD_HOST false gives 0.
        m->schedd_public = m->schedd_host && c->boolValue(s, "SCHEDD_PUBLIC") ? 1 : 0;
        m->schedd_fenced = c->boolValue(s, "SCHEDD_FENCED") ? 1 : 0;
        m->region = c->value(s, "REGION");
        string group = c->value(s, "MACHINE_GROUP");
        m->machine_group = group.length() ? group : string("default");
        m->enforces_resources = c->boolValue(s, "ENFORCE_RESOURCES") ? 1 : 0;
        m->rset_support = rsetSupportOf(c->value(s, "RSET_SUPPORT"));
        // Cleared first, since a reconfiguration would otherwise append five more entries. The
        // positions are fixed by the loop: START is 0 and KILL is 4.
        m->policy_expressions.clear();
        for (const char* k : {"START", "SUSPEND", "CONTINUE", "VACATE", "KILL"})
            m->policy_expressions.push_back(c->value(s, k));
        m->resdInit(parseResources(c->value(s, "RESOURCES")));
        m->lock().v();
        dprintfx(D_LOCK,
                 " LOCK: Released lock for ResMgrMachine for machine %s in ResMgrDaemon::init_params\n",
                 name);
        // Remembered for the last step, which marks machines that are not in this vector as
        // unconfigured.
        known.push_back(m);
    }
    std::vector<RmRegionState> configured;
    for (ZvStanza* s : c->stanzas(ZV_RegionType)) {
        if (s->isDefault()) continue;
        RmRegionState r;
        r.name = s->name();
        r.interval = c->intValue(s, "HEARTBEAT_INTERVAL");
        r.retries = c->intValue(s, "HEARTBEAT_MISSED");
        configured.push_back(r);
    }
    // The regions are collected first and handed over as one list, so the setter receives the
    // complete new set.
    setRegions(configured);
    // Machines that left the configuration are no longer current.
    Machine::forEachMachine([&](Machine* mm) {
        ResMgrMachine* m = static_cast<ResMgrMachine*>(mm);
        if (std::find(known.begin(), known.end(), m) == known.end()) m->configured = 0;
    });
}

// Runs both at start-up, through the base class's config(), and on SIGHUP, so it must be
// repeatable.
void ResMgrDaemon::init_params() {
    ZvNetProcess::init_params();
    Machine::setMasterPort(configInt("MASTER_STREAM_PORT"));
    machine_authenticate_ = configBool("MACHINE_AUTHENTICATE");
    ConsumablePolicy policy;
    policy.cluster = configBool("ENFORCE_RESOURCE_USAGE");
    policy.enforced = configList("ENFORCE_CONSUMABLES");
    policy.largePageInReal = configBool("LARGE_PAGE_IN_REAL_MEMORY");
    setConsumablePolicy(policy);
    takeConfiguration();
    // Follows takeConfiguration(). The own machine is marked as known directly, and it may be
    // null, in which case there is nothing to mark.
    if (Machine* me = ownMachine()) {
        ResMgrMachine* m = static_cast<ResMgrMachine*>(me);
        m->lock().p();
        m->resd_flags |= RESD_KNOWN;
        m->lock().v();
    }
    update_interval_ = configInt("MACHINE_UPDATE_INTERVAL");
    // A negative setting counts as 0, so the timer never gets a negative interval.
    if (update_interval_ < 0) update_interval_ = 0;
    dprintfx(0x20000, "Machine Update Interval = %d\n", update_interval_);
    monitor_.update_interval(update_interval_ * 1000);
}

// Returns a copy made under the lock, so a caller keeps a consistent policy even if a
// reconfiguration replaces it meanwhile.
ConsumablePolicy ResMgrDaemon::consumablePolicy() {
    std::lock_guard<std::mutex> g(policy_lock_);
    return policy_;
}

void ResMgrDaemon::setConsumablePolicy(const ConsumablePolicy& p) {
    std::lock_guard<std::mutex> g(policy_lock_);
    policy_ = p;
}

void ResMgrDaemon::set_sigs() {
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT}) registerSignal(sig);
}

void ResMgrDaemon::startThreads() {
    ZvNetProcess::startThreads();
    // Deliveries that give up tell the resource manager, that is this daemon.
    zv_set_registration_give_up_hook([this](SchedulerRegistration* r) {
        queueResourceManager(new EventQueueDisabledOutboundTransaction(r));
    });
    // Queued only when the own machine is known; the up event below is sent either way.
    if (Machine* me = ownMachine()) me->queueStreamMaster(new RESDnotifyTxOut());
    dprintfx(0x20000, "Send ZVR_RESOURCE_MGR_UP_EVENT to all registered processes.\n");
    RmEvent* up = RmEvent::allocate(RM_EVENT_RESMGR_UP);
    queueEvent(up);
    // queueEvent() encodes the event before it returns, so the caller's reference can be given up
    // here.
    up->rel_ref(nullptr);
    dprintfx(D_ALWAYS, "%s ready: stream port %d\n", myName(), streamPort());
}

void ResMgrDaemon::handleSigquit() {
    dprintfx(D_ALWAYS, "Killed by SIGQUIT\n");
    shutdown();
    exit(0);
}
void ResMgrDaemon::handleSigint() {
    dprintfx(D_ALWAYS, "Killed by SIGINT\n");
    shutdown();
    exit(0);
}
void ResMgrDaemon::handleSigterm() {
    dprintfx(D_ALWAYS, "Killed by SIGTERM\n");
    shutdown();
    exit(0);
}

// Re-reads the configuration and then acts on its effects in two passes: the first walks over the
// machines and only collects, the second takes down those collected. The locks are taken as
// configuration, then update queues, then single machines, and are released in reverse.
void ResMgrDaemon::handleSighup() {
    static const char* const kFn = "ResMgrDaemon::reconfig";
    dprintfx(D_ALWAYS, "Killed by SIGHUP\n");
    configLock().p();
    dprintfx(D_LOCK, " LOCK: Update Queues lock requested for %s\n", kFn);
    update_queues_lock.p();
    dprintfx(D_LOCK, " LOCK: Update Queues lock was acquired for %s\n", kFn);
    dprintfx(D_ALWAYS, "Re reading config file\n");
    // Must precede the walk below, which depends on the fresh configured and schedd_fenced values
    // and on machine_authenticate_.
    init_params();
    dprintfx(D_LOCK, " LOCK: Released lock for serverpath in ResMgrDaemon::reconfig\n\n");
    // Each machine under its own lock, traced under the name of the step.
    auto locked = [](ResMgrMachine* m, const char* where, auto&& act) {
        const char* name = m->name().c_str();
        dprintfx(D_LOCK, " LOCK: Requested lock for resd_machine for machine %s in %s\n", name, where);
        m->lock().p();
        dprintfx(D_LOCK, " LOCK: Acquired lock for resd_machine for machine %s in %s\n", name, where);
        act();
        m->lock().v();
        dprintfx(D_LOCK, " LOCK: Released lock for resd_machine for machine %s in %s\n\n", name, where);
    };
    std::vector<ResMgrMachine*> takeDown, fenced;
    Machine::forEachMachine([&](Machine* mm) {
        ResMgrMachine* m = static_cast<ResMgrMachine*>(mm);
        locked(m, "ResMgr::reconfig", [&] {
            // Only with machine authentication on does leaving the configuration take a known
            // machine down, and never this daemon's own. Clearing RESD_KNOWN keeps the next SIGHUP
            // from collecting it again unless it becomes known anew.
            if (machine_authenticate_ && m->has(RESD_KNOWN) && !m->configured && m != ownMachine()) {
                m->resd_flags &= ~RESD_KNOWN;
                takeDown.push_back(m);
            }
            if (m->schedd_fenced) fenced.push_back(m);
        });
    });
    for (ResMgrMachine* m : takeDown) locked(m, kFn, [&] { m->machine_down(); });
    for (ResMgrMachine* m : fenced) {
        // A fenced schedd that is not up needs no handling, so repeated signals do not report it
        // down again.
        if (!m->has(RESD_SCHEDD_UP)) continue;
        locked(m, kFn, [&] { m->schedd_down(); });
    }
    dprintfx(D_LOCK, " LOCK: Queues lock was released for %s\n", kFn);
    update_queues_lock.v();
    configLock().v();
}

void ResMgrDaemon::shutdown() {
    static std::atomic<int> once{0};
    // exchange returns the previous value, so only the first caller sees 0 and sends the down
    // event, even if two threads arrive together. The base shutdown runs on each call.
    if (once.exchange(1) == 0) {
        dprintfx(0x20000, "Send ZVR_RESOURCE_MGR_DOWN_EVENT to all registered processes.\n");
        RmEvent* down = RmEvent::allocate(RM_EVENT_RESMGR_DOWN);
        queueEvent(down);
        down->rel_ref(nullptr);
    }
    ZvNetProcess::shutdown();
}

// ---- senders

ResMgrMachine* ResMgrDaemon::configuredMachine(Machine* peer) {
    if (!peer) return nullptr;
    ResMgrMachine* self = static_cast<ResMgrMachine*>(peer);
    if (self->configured) return self;
    ResMgrMachine* found = nullptr;
    Machine::forEachMachine([&](Machine* mm) {
        ResMgrMachine* m = static_cast<ResMgrMachine*>(mm);
        // The walk goes on after a hit, so the test of found makes the first match win.
        if (!found && m->configured && m != peer && Machine::nameCompare(m, peer->name().c_str()) == 0)
            found = m;
    });
    if (found) return found;
    // A loopback or local address: this machine's configured record.
    if (isThisMachine(peer)) {
        Machine* me = ownMachine();
        Machine::forEachMachine([&](Machine* mm) {
            ResMgrMachine* m = static_cast<ResMgrMachine*>(mm);
            if (!found && m->configured && (m == me || Machine::nameCompare(m, "localhost") == 0)) found = m;
        });
    }
    return found;
}

bool ResMgrDaemon::isSchedulerHost(Machine* m) {
    ResMgrMachine* r = configuredMachine(m);
    return r && r->schedd_host;
}

bool ResMgrDaemon::isStartdHost(Machine* m) {
    ResMgrMachine* r = configuredMachine(m);
    return r && r->startd_host;
}

// A host manages a region when it appears in that region's REGION_MGR_LIST. The comparison uses
// the configured record, so a peer known by another address is still matched by its configured
// name. An unconfigured machine gets an empty result.
std::vector<string> ResMgrDaemon::regionsManagedBy(Machine* m) {
    std::vector<string> out;
    ZvConfig* c = configuration();
    ResMgrMachine* r = configuredMachine(m);
    if (!c || !r) return out;
    for (ZvStanza* s : c->stanzas(ZV_RegionType)) {
        if (s->isDefault()) continue;
        for (const string& h : c->listValue(s, "REGION_MGR_LIST"))
            if (Machine::nameCompare(r, h.c_str()) == 0) out.push_back(s->name());
    }
    return out;
}

// root passes regardless of the configured list; other names must match an entry exactly,
// including case.
bool ResMgrDaemon::isAdministratorName(const string& user) {
    if (user == "root") return true;
    for (const string& a : administrators())
        if (a == user) return true;
    return false;
}

bool ResMgrDaemon::isAdministratorUid(unsigned uid) {
    // Uid 0 passes without a lookup, so it does not depend on the user database. A uid without a
    // name is refused below.
    if (uid == 0) return true;
    string name = userNameOf(static_cast<uid_t>(uid));
    return name.length() && isAdministratorName(name);
}

// ---- events and registration lists

void ResMgrDaemon::queueEvent(RmEvent* e) {
    if (eventTap) eventTap(e);
    registrations.lock().p();
    bool any = registrations.anyReceiver();
    // The lock is dropped while encoding, so registrations may change in between; the body goes to
    // those present when the lock is taken again.
    registrations.lock().v();
    if (!any) return;
    // Encoded before the registrations' lock is taken again: a machine event reads its
    // machines under their locks, and threads holding a machine's lock queue events.
    std::shared_ptr<const RmEventBody> body = zv_encode_rm_event_body(e, registrations.senderType);
    if (!body) return;
    registrations.lock().p();
    registrations.queueBody(body);
    registrations.lock().v();
}

// Builds a new entry describing this daemon, with its host name and stream port. The caller owns
// one reference and must release it.
SchedulerRegistration* ResMgrDaemon::getMySchedulerRegistration() {
    SchedulerRegistration* r = new SchedulerRegistration();
    r->get_ref(nullptr);
    Machine* me = ownMachine();
    r->hostname = me ? me->name() : localHostName();
    r->port = streamPort();
    return r;
}

std::vector<ResMgrMachine*> ResMgrDaemon::machines() {
    std::vector<ResMgrMachine*> out;
    Machine::forEachMachine([&](Machine* m) {
        ResMgrMachine* r = static_cast<ResMgrMachine*>(m);
        // Records made for unconfigured peers are left out, so callers that send to the result
        // reach only configured machines.
        if (r->configured) out.push_back(r);
    });
    // Sorting by name gives callers an order that does not depend on how the machines are stored.
    std::sort(out.begin(), out.end(),
              [](ResMgrMachine* a, ResMgrMachine* b) { return a->name() < b->name(); });
    return out;
}
