// ResMgrDaemon: the resource manager daemon Zorv_resource_mgr. One process on the
// cluster's resource manager host; keeps the machines with the liveness of their
// schedulers, node daemons and region managers, the job key ranges ("keys" in the
// spool), the outside schedulers' registrations ("scheduler_registrations"), the
// jobs and steps the schedulers report (two B-trees), and answers queries.
// Listens on RESOURCE_MGR_PORT only. See docs/resmgr.md.
//
// Locks, outermost first: the configuration lock, update_queues_lock, a machine's
// lock, the registration manager's lock ("scheduler_registrations"); the key set
// manager's lock is never held with another of these; the job and step trees each
// have their own (a job's lock before the step tree's), and the reclaimer's is
// taken last.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "AnswerCache.h"
#include "KeySets.h"
#include "Registrations.h"
#include "ResMgrMachine.h"
#include "config/ZvConfig.h"
#include "frame/NetProcess.h"
#include "model/BTreeManager.h"
#include "sync/IntervalTimer.h"
#include "sync/Semaphore.h"

class Context;
class Job;
class Step;
class RmEvent;
class ResMgrDaemon;

// The liveness monitor: one pass every MACHINE_UPDATE_INTERVAL.
class MonitorMachines : public IntervalTimer {
public:
    explicit MonitorMachines(ResMgrDaemon* d) : d_(d) {}
    ~MonitorMachines() override { stop(); }
    void IntervalAction() override;

private:
    ResMgrDaemon* d_;
};

// A configured region as the daemon keeps it: its name, active region manager
// ("None" when it has none), adapter heartbeat interval and retries.
struct RmRegionState {
    string name;
    string active = string("None");
    int interval = 30;
    int retries = 2;
};

namespace zv {
// One region as a routed element (context sub-type 201: 140001 name, 140002 active
// region manager, 17120 interval, 17122 retries).
int routeRegion(ZvStream& s, const RmRegionState& r);
}  // namespace zv

// Comparisons of a stored step or job (entry) with an id (key, a string): by the
// byte order of the id texts, reduced to -1, 0, 1.
int step_id_compare(const void* entry, const void* key);
int job_id_compare(const void* entry, const void* key);

// Jobs and steps that left the store, each with one reference, kept until every
// walk of the store that began before they left has ended: a walk uses what it
// found without references of its own.
class StoreReclaimer {
public:
    StoreReclaimer() = default;
    ~StoreReclaimer();
    StoreReclaimer(const StoreReclaimer&) = delete;
    StoreReclaimer& operator=(const StoreReclaimer&) = delete;
    // A walk's ticket, and its end. What no walk still going can have seen is released
    // by the next retire, or at the end of a walk when more than kHeldByWalks wait.
    static constexpr size_t kHeldByWalks = 1024;
    uint64_t begin();
    void end(uint64_t ticket);
    // Takes over one reference of a record that has left its tree (released at once
    // when no walk is going).
    void retire(Context* record);

private:
    void takeReleasable(std::vector<Context*>& out);
    std::mutex lock_;
    uint64_t epoch_ = 0;
    std::multiset<uint64_t> walking_;
    std::deque<std::pair<uint64_t, Context*>> retired_;
};

// A stored step and its job as a walk found them; step null when there was none.
struct StoredStep {
    Step* step = nullptr;
    Job* job = nullptr;
};

// One walk of the store (a query, a lookup before a change): every step and job it
// finds stays valid, without references, until the walk ends. A step found in the
// step tree belongs to a live job: a job leaves only after its steps have.
class StoreWalk {
public:
    explicit StoreWalk(ResMgrDaemon* d);
    ~StoreWalk();
    StoreWalk(const StoreWalk&) = delete;
    StoreWalk& operator=(const StoreWalk&) = delete;
    StoredStep find(const string& stepId);
    // Every stored step with its job in tree order, the step tree's lock held for a
    // chunk of steps at a time (writers get in between).
    std::vector<StoredStep> all();

private:
    ResMgrDaemon* d_;
    uint64_t ticket_;
};

class ResMgrDaemon : public ZvNetProcess {
public:
    ResMgrDaemon();
    ~ResMgrDaemon() override;
    static ResMgrDaemon* theResMgr;

    // ---- frame ------------------------------------------------------------------
    void initialize(int argc, char** argv) override;
    void config() override;
    void init_params() override;
    void set_sigs() override;
    void startThreads() override;
    const char* myName() override;
    const char* myDebugName() override { return "resd_debug"; }
    const char* netprocessService() override { return "ResourceManagerService"; }
    const DaemonKeywords* daemonKeywords() override;
    int resourceManagerPort() override { return streamPort(); }
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    void shutdown() override;
    // Query answers run to megabytes: they leave in 64 KB writes.
    unsigned inboundSendBuffer() override { return 64 * 1024; }

    int streamPort();
    string spoolDirectory() const { return spool_; }

    // ---- what the sender rules need ------------------------------------------------
    bool isSchedulerHost(Machine* m);
    bool isStartdHost(Machine* m);
    // The regions whose REGION_MGR_LIST names m.
    std::vector<string> regionsManagedBy(Machine* m);
    // The configured record of a machine (null when not in the configuration).
    ResMgrMachine* configuredMachine(Machine* m);
    bool isAdministratorUid(unsigned uid);
    bool isAdministratorName(const string& user);

    // ---- events ---------------------------------------------------------------------
    // Queues the event to every registration, under the registrations' lock.
    void queueEvent(RmEvent* e);
    // The daemon's own registration (host, stream port), one reference for the caller.
    SchedulerRegistration* getMySchedulerRegistration();
    // A full registration list (own first) to the machine's scheduler; action 0.
    void sendRegistrationList(ResMgrMachine* m, int action, SchedulerRegistration* only);

    // ---- machines -------------------------------------------------------------------
    // Every configured machine (current configuration), in name order.
    std::vector<ResMgrMachine*> machines();
    void monitor_machines(int update);
    void wakeMonitor() { monitor_.wakeup(); }
    int machineUpdateInterval() const { return update_interval_; }
    // How node daemon reports keep the consumable resources (init_params).
    ConsumablePolicy consumablePolicy();
    void setConsumablePolicy(const ConsumablePolicy& p);
    RmMachineGroups machineGroups;

    // ---- regions (RegionReports.cpp) -------------------------------------------------
    std::vector<RmRegionState> regions();
    // The configured regions; one kept from before keeps its active region manager and
    // the settings its region manager announced.
    void setRegions(std::vector<RmRegionState> configured);
    // false when the configuration has no such region.
    bool getRegion(const string& name, RmRegionState& out);
    // Region accessors with their rules (interval below 1: 30, retries below 1: 2).
    void setRegionSettings(const string& name, int interval, int retries);
    void setActiveRegMgr(const string& name, const string& host);

    // ---- store (JobStore.cpp) -------------------------------------------------------
    int addJob(Job* j);
    int deleteJob(const string& id);
    int updateJob(Job* j);
    int updateStep(Step* s);
    int changeStepState(int state, const string& stepId, const std::vector<char>& usage, long long completion,
                        int code);
    int changeJobMgr(const string& id, const string& manager);
    // Applies one decoded event (RmApiEvent 203).
    void applyEvent(RmEvent* e);

    BTreeManager<Step, string> steppath{&step_id_compare};
    BTreeManager<Job, string> jobpath{&job_id_compare};
    // What left jobpath and steppath, until the walks that may hold it have ended.
    StoreReclaimer reclaimer;
    // The kept answer bytes of stored jobs (field-limited job queries).
    JobAnswerCache answerCache;
    Semaphore update_queues_lock{1, 0, 0};
    std::vector<ResMgrMachine*> machine_down_list;
    rmdSchedulerRegistrationManager registrations;
    JobKeySetManager keySets;
    // Test seam: sees every event the daemon queues (before the registrations do).
    static std::function<void(RmEvent*)> eventTap;
    // Test seam: seconds added to the clock of the liveness monitor and the stamps.
    static std::atomic<long long> clockOffset;

    // The hosts registered in the configuration database (connections opened at the
    // first question, again when the data source changes): their count, -1 when the
    // configuration is not held in a database, -2 when the database cannot be read.
    int registeredHosts(std::vector<string>& hosts);

private:
    void takeConfiguration();
    void resetRegionAdapters();

    std::mutex config_db_lock_;
    std::unique_ptr<ZvConfig> config_db_;  // holds the connections only
    string config_db_dsn_;

    std::mutex policy_lock_;
    ConsumablePolicy policy_;
    std::mutex regions_lock_;
    std::vector<RmRegionState> regions_;
    MonitorMachines monitor_{this};
    string spool_;
    int update_interval_ = 300;
    bool machine_authenticate_ = false;
    bool pool_failed_ = false;
};
