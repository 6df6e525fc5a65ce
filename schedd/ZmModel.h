// The scheduler's model: ZmJobStructure/ZmJob and ZmStep (the foundation's job and
// step with the scheduler's routed fields, made by the factory hooks createZmJob and
// createZmStep), the job tree entries ScheddJob and ScheddStep with their reference
// counts and lock traces, and ScheddMachine (allocateMachine), which keeps the
// steps queued on a machine.
//
// For the other parts of the scheduler:
// - installZmFactories() sets Job::_allocFcn, Step::_allocFcn, Machine::_allocFcn and
//   registers context type 76 (the daemon constructor calls it).
// - The machine-level queueing of ScheddStep (enqueueStep / dequeueStep / requeueStep,
//   by machine and by index) is defined here, in ZmModel.cpp; the step-level
//   requeueStep, the counters and the entry actions belong to the daemon.
// - ScheddJob::get_ref/rel_ref and ScheddStep::get_stepRef/rel_stepRef are the only
//   ways to hold an entry; a lookup returns the entry referenced.
// Leaf locks: completedStepCount_lock, the jobRef lock, the activeTransactions lock
// and a ScheddMachine's queue lock; nothing else is taken while one is held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "AttributedList.h"
#include "ContextList.h"
#include "TransAction.h"
#include "UiList.h"
#include "model/ClusterAttribute.h"
#include "model/Model.h"
#include "net/Machine.h"
#include "process/GetDceProcess.h"
#include "sync/IntervalTimer.h"
#include "sync/Semaphore.h"

class ManagerLiaison;
class ScheddJob;
class UserProxyProcess;
class ZmDaemon;
class ScheddStep;
class ZmStep;
class ZvStanza;
class ZvConfig;
class ZvStream;
class RemoteCmdParms;

// Per-cluster attribute of a scale-across step (context type 76): the machines
// granted in that cluster with their status, the step's state there, the dispatch
// time and two opaque buffers from that cluster's central manager.
class ZmClusterAttribute : public ZvClusterAttribute {
public:
    ZmClusterAttribute() : ZvClusterAttribute(0, "virtual int ZmClusterAttribute::encode(ZvStream&)") {}
    ~ZmClusterAttribute() override;

    string type_name() const override { return string("ZmClusterAttribute"); }
    static Context* createNew() { return new ZmClusterAttribute(); }

    // Takes a reference on c (when not null), releases the old cluster.
    void mCluster(ZvMCluster* c);
    ZvMCluster* mCluster() const { return cluster_; }
    // 1 when m is (now) first in the machine set; 0 when m is not in it.
    int moveMachineToFront(ZvMachine* m);
    // Machine data: a machine set or a job map.
    int hasMachineData() const { return machines.number() > 0 || !job_map.empty(); }

    int resources_received = 0;

private:
    ZvMCluster* cluster_ = nullptr;
};

typedef AttributedList<ZvMCluster, ZmClusterAttribute> StepClusterList;

// One-shot timer of a scale-across step waiting for its clusters' machines. State
// -1 never armed, 1 armed, 0 ran out, 2 cancelled; wait() returns once it ran out or
// was cancelled. Shared by the step and the thread that waits on it.
class ScaleAcrossTimer {
public:
    enum { NEVER = -1, RAN_OUT = 0, ARMED = 1, CANCELLED = 2 };
    void arm(int ms);
    void cancel();
    void wait();
    int state();

private:
    std::mutex m_;
    std::condition_variable cv_;
    int state_ = NEVER;
    std::chrono::steady_clock::time_point due_;
};

class ZmJobStructure : public Job {
public:
    ZmJobStructure() = default;
    ~ZmJobStructure() override = default;

    // The foundation's fields; on route word 0x26000000 also 22022 and 22024.
    int encode(ZvStream& s) override;
    using Job::fetch;
    Element* fetch(int specNumber) override;
    int insert(int specNumber, Element* e) override;
    // fetch adds fields of its own only.
    int fetchesTableFieldsAsMembers() const override { return 1; }

    void incrementMoveSpoolStepCount();
    void decrementMoveSpoolStepCount();

    // Bit 0x1 kept in the spool job queue, 0x2 cluster input files copied, 0x4
    // cluster output files copied.
    long long clusterFileFlags = 0;
    int movespool_step_count = 0;
    // The spool move requester's port and host: every report about the move of this
    // job goes there (in memory only).
    int movespool_api_port = -1;
    string movespool_requester;
};

class ZmJob : public ZmJobStructure {
public:
    ZmJob() = default;
    ~ZmJob() override = default;
    int encode(ZvStream& s) override { return ZmJobStructure::encode(s); }
    using ZmJobStructure::fetch;
    Element* fetch(int specNumber) override { return ZmJobStructure::fetch(specNumber); }
    int insert(int specNumber, Element* e) override { return ZmJobStructure::insert(specNumber, e); }

    // The scheduler's job factory.
    static Job* createZmJob() { return new ZmJob(); }

    // Re-parse of a job from another cluster as its owner (RemoteReparse.cpp): a user
    // proxy in "-p" mode gets the spooled job command file, the job it builds is read
    // back into this job (the scheduler's own fields kept), and a scale-across job's
    // steps are checked against this cluster's classes. stream is the sending
    // scheduler's transaction stream, kept for the file work that follows when the
    // job has cluster input files (fileMode "-w" or "-rw"; the proxy is then left
    // running, identified, for UserProxyProcess::receiveFiles or copyInputFiles with
    // start 0). *proxy is set as soon as the proxy exists, with the caller's
    // reference taken (drop it also after a failure). Answers 0; -2 the start or the
    // handshake failed, or a field of the proxy's argument cannot travel (a blank,
    // empty, or 1024 characters or more); -1 the job command file could not be
    // opened or sent; -3 the proxy's verdict was not "parsed" or the job could not be
    // read back; -4 a step's class refuses scale-across scheduling; -5 a step's wall
    // clock limit exceeds its class's. Reasons go into message.
    int startUserProxy(ZmDaemon& d, ZvStream& stream, string& message, UserProxyProcess** proxy,
                       const string& fileMode);
    // The proxy's "-p" argument for this job (empty with why set when a field cannot
    // travel) and the route command (100 for a distributed copy, else 140).
    string reparseArgument(const string& fileMode, int& routeCommand, string& why);
    int mergeJobObjects(ZmDaemon& d, UserProxyProcess& p, const char* jcf, int fileWork);
    int sendUsersJCF(UserProxyProcess& p, const string& jcf);
    int getJobObject(ZmDaemon& d, UserProxyProcess& p);
    int routeJobObject(ZmDaemon& d, UserProxyProcess& p);

    // ---- cluster files (ClusterFiles.cpp) --------------------------------------------
    // The user proxy reads, writes, copies and deletes them as the job's owner. Each
    // answers 0 (also with nothing to do), -1 a refusal of the far side, -2 a failure
    // (or a failed job queue update), the reason in message. Bit 0x2 (0x4) of
    // clusterFileFlags records copies of the input (output) files made here.
    // Input files between two local names, through the running proxy given (started
    // and identified; null: one of its own in mode "-rw").
    int copyLocalClusterInputFiles(ZmDaemon& d, UserProxyProcess* proxy, string& message);
    // [-r] Input files to the receiving scheduler on s: the local names when the job
    // was submitted here, else the remote ones.
    int sendClusterInputFiles(ZvStream& s, string& message);
    // Input files from the sending scheduler on s through the re-parse's running
    // proxy, written at their remote names (each inside the job's initial directory).
    int receiveClusterInputFiles(ZmDaemon& d, UserProxyProcess* proxy, ZvStream& s, string& message);
    // [-r] Output files, read at their remote names, to the submitting cluster's
    // scheduler on s.
    int sendClusterOutputFiles(ZmDaemon& d, ZvStream& s, string& message);
    // [-w] Output files from the executing cluster's scheduler on s, written at their
    // local names.
    int receiveClusterOutputFiles(ZvStream& s, string& message);
    // Output files from their remote to their local names here.
    int copyLocalClusterOutputFiles(ZmDaemon& d, string& message);
    // Deletes the copies that bits 0x2 and 0x4 record (both cleared whatever the result).
    int deleteClusterFiles(string& message);
    // The first name a peer would write for this job outside the job's initial
    // directory: remote names of the input files (input) or local names of the output
    // files; "" when every name lies inside.
    string clusterFileOutside(bool input);
};

// The parts of a scheduler step that most steps never use (ZmStep::rare).
struct ZmStepRare {
    // The checkpoint record (CheckpointUpdates.cpp): 1 while an order is carried out,
    // its type, who waits for it (host and port; -1 none); the step is held after
    // the checkpoint.
    int ckptActive = 0;
    int ckptType = 0;
    int ckptRequesterPort = -1;
    string ckptRequesterHost;
    // A remote command's order (another cluster waits): its routing record; the
    // updates go as RemoteCkptUpdate (146) to the inbound scheduler that served it.
    std::shared_ptr<RemoteCmdParms> ckptRemote;
    unsigned char holdAfterCheckpoint = 0;
    // When the current checkpoint started (seconds; 0 when none is known).
    long long ckptStartTime = 0;
    // Who preempted the step, since when; seconds preempted.
    string preemptingStepId;
    long long preemptStartTime = 0;
    long long preemptedTime = 0;
    // Fields that the central manager changes with JobModify (35) and that are
    // kept in the job queue; the original wall-clock limits until a change records
    // them equal the current limits (NO_ORIGINAL).
    static constexpr long long NO_ORIGINAL = -(1LL << 62);
    long long wallHardOriginal = NO_ORIGINAL;
    long long wallSoftOriginal = NO_ORIGINAL;
    // Code 7: the central manager's value with the one before it (a change sets
    // ZmStep::CM_VALUE_CHANGED in the step's flag word).
    int cmValue = 0;
    int cmValuePrevious = 0;
    // Block geometry of a Quillward step: a size, a shape (three extents) or a
    // named partition, one of them at a time; and the connection kind.
    int quillwardSize = 0;
    int quillwardShape[3] = {0, 0, 0};
    int quillwardConnection = 0;
    string quillwardPartition;
};

class ZmStep : public Step {
public:
    typedef UiLink* cursor_t;

    ZmStep() = default;
    ~ZmStep() override;

    // The foundation's fields, then the scheduler's for the route words
    // 0x26000000, 0x23000019 and 0x2100001f (the fields that JobModify sets travel
    // on these three only, and only once set).
    int encode(ZvStream& s) override;
    int decode(int specNumber, ZvStream& s) override;
    using Step::fetch;
    Element* fetch(int specNumber) override;
    int insert(int specNumber, Element* e) override;
    // fetch adds fields of its own only.
    int fetchesTableFieldsAsMembers() const override { return 1; }
    void removeDispatchData() override;

    static Step* createZmStep() { return new ZmStep(); }

    // Class checks and defaults (ClassChecks.cpp), on the configuration given (the
    // daemon's; null: a step without a class stanza):
    // knownClass is 1 when the step's class has a stanza (or is the default class
    // "No_Class"), else 0 with a sentence appended to error; validClass 1 when the
    // class allows scale-across scheduling, else 0 with a sentence appended;
    // validWallClockLimit 1 when both limits fit the class's, else 0 with error
    // replaced by the sentences; applyClassDefaultResources gives a step that names
    // no task (node) resources the class's default task (node) resources.
    int knownClass(string& error, ZvConfig* config = nullptr);
    int validClass(string& error, ZvConfig* config = nullptr);
    int validWallClockLimit(string& error, ZvConfig* config = nullptr);
    void applyClassDefaultResources(ZvConfig* config = nullptr);
    // The step's class stanza (not "default"), or null.
    const ZvStanza* classStanza(ZvConfig* config = nullptr);

    // Cluster list.
    StepClusterList* getStepClusters();
    StepClusterList* stepClusterList() const { return stepClusters; }
    void addStepCluster(ZvMCluster* c);
    // The remote cluster of that name of this cluster's multicluster description;
    // nothing when there is none or multicluster is not configured here.
    void addStepCluster(const string& name);
    void addStepClusters(const std::vector<ZvMCluster*>& clusters);
    void addStepClusters(const std::vector<string>& names);
    ZvMCluster* firstStepCluster(cursor_t& c);
    ZvMCluster* nextStepCluster(cursor_t& c);
    ZvMCluster* stepCluster(const string& name, cursor_t& c);
    ZmClusterAttribute* clusterAttribute(cursor_t& c);
    // f(attribute) for each step cluster that has its attribute, in list order.
    template <class F>
    void forEachClusterAttribute(F&& f) {
        cursor_t c = nullptr;
        for (ZvMCluster* cl = firstStepCluster(c); cl; cl = nextStepCluster(c))
            if (ZmClusterAttribute* a = clusterAttribute(c)) f(*a);
    }
    void removeStepCluster(ZvMCluster* c);
    // The first association of that name; the walk stops at one without a cluster.
    void removeStepCluster(const string& name);
    void removeStepClusters(const std::vector<ZvMCluster*>& clusters);
    void removeStepClusters(const std::vector<string>& names);
    void removeAllStepClusters();
    // Sets the state of every cluster attribute of the list.
    void markClusterStates(int state);
    // Drops every cluster whose attribute holds no machine data.
    void prepareStepClusters();
    // 1 when every step cluster (up to the first without an attribute) holds at
    // least one granted machine; the first one that holds none in *empty.
    int allClustersHaveMachines(ZvMCluster** empty = nullptr);
    // A scale-across step's machine list from its clusters' machine sets: every
    // machine not yet in the list is appended with the status object of its set.
    int generateMachineList() override;
    // The master task's machine first in the machine list (its Status kept), and the
    // first cluster holding it first in the cluster list.
    void moveMasterMachineToFront();

    void cancelSATimer();
    void incrementMoveSpoolMachineCount();
    void decrementMoveSpoolMachineCount();

    StepClusterList* stepClusters = nullptr;
    // Clusters whose central managers were asked for the step (references held).
    void addAskedCluster(ZvMCluster* c);
    void clearAskedClusters();
    std::vector<ZvMCluster*> askedClusters;
    // Auxiliary object of the scale-across start (owned).
    Context* saAux = nullptr;
    std::shared_ptr<ScaleAcrossTimer> saTimer;
    int movespool_machine_count = 0;
    unsigned char vacateAfterCheckpoint = 0;
    unsigned char removeAfterCheckpoint = 0;
    unsigned char completionDeferred = 0;
    int deferredState = Step::COMPLETED;
    unsigned char checkpointPending = 0;
    unsigned char vacateAndHold = 0;
    // How the central manager bound the step to its reservation (JobBind 126): 8, or 4
    // for any other method; kept in memory only.
    int reservationBinding = 0;
    // Preemption (kept in memory): 0 the step is marked non-preemptable; the adapter
    // windows may go with a preemption (who preempted it: rare()).
    int preemptable = 1;
    int adapterPreemptable = 0;
    // The next vacate puts the step on hold; traced "Setting step %s to vacate and hold".
    void setVacateAndHold();

    // Fields that the central manager changes with JobModify (35) and that are
    // kept in the job queue. The original wall-clock limits are the submitted
    // ones, moved by the same changes as the current limits; until a change
    // records them they equal the current limits (NO_ORIGINAL).
    static constexpr long long NO_ORIGINAL = ZmStepRare::NO_ORIGINAL;
    enum { CM_VALUE_CHANGED = 0x200000 };
    long long originalWallHard() const;
    long long originalWallSoft() const;
    // The numbers of the fields above that a new step would not have.
    std::vector<int> modifiedFields() const;

    // The parts most steps never use (defaults when none was set); setRare makes
    // them with the first one set, under the step's write lock.
    const ZmStepRare& rare() const { return rare_ ? *rare_ : kNoRare; }
    ZmStepRare& setRare();
    static const ZmStepRare kNoRare;

    // ---- virtual addresses of a relocatable parallel step (VirtualAddresses.cpp) -----
    // A parallel step with StepVars::SV_KAVREL_CKPT leases one address per machine,
    // the master's and the scheduler's alias from the server of its virtual network
    // (its own, else the first configured: QuorlinVipClient). Each answers 0 on
    // success (also with nothing to do), else non-zero with a sentence appended to
    // error; the caller holds the step's write lock, except around the two static
    // copies, which run as owner and wait for their programs.
    struct VipNetwork {
        string name;
        std::vector<string> addresses;
    };
    // Leases, brings the alias up, sets the addresses and writes the temporary
    // address file (its path in file). A failure gives the leases back.
    int addKavRelVirtualInfo(string& file, string& error);
    // Makes subdir (mkdir -p) and copies file there as ".ckpt_vip.dat", as owner;
    // the temporary file is removed either way.
    static int writeVipFile(const string& file, const string& subdir, const string& owner, string& error);
    // The temporary job-id file (the relocation job id and a NUL; the step id when
    // the step has none yet).
    int createKavRelJobIdFile(string& file, string& error);
    static int writeKavRelJobIdFile(const string& file, const string& subdir, const string& owner,
                                    string& error);
    // Restart: reads the recorded address file of the checkpoint subdirectory and
    // checks it against the step, claims the addresses again, leases a new alias.
    int addKavRelVirtualRestartInfo(string& error);
    int addKavRelJobIdInfo(string& error);
    // The interface of the routing table line that names server ("Iface" column of
    // netstat -n -r); stored in the step; empty when none.
    string& kavrel_get_and_set_interface_name(const string& server);
    // The alias (ip addr add/del as root): 0, or -1 (up: failure; down: nothing to
    // take down; a failed removal is logged and answers 0).
    int kavrel_set_and_mount_schedd_virtual_interface(const string& address, const string& netmask);
    int kavrel_unmout_schedd_virtual_interface();
    // Gives every address of the step back, once; nothing to do when none is held.
    void releaseVirtualAddresses();
    // 1 while the step holds no leased addresses (the hold, the alias and its
    // interface are step values: they survive a restart of the scheduler).
    int vipReleased() const { return virtualInfo().held != "1"; }
    // The checkpoint file name when it begins with "/", else directory "/" name.
    string ckptSubdir() const;
    string vipNetworkName() const;
    // The parallel launcher's host, when the step has none: the master task's
    // machine, else the step's first machine.
    void setLauncherHost();
    // The master virtual address as an auxiliary address of the launcher host's
    // machine (fn names the caller in the failure lines; neither stops anything).
    void addMasterAuxAddress(const char* fn);
    // The programs the operations run (settings of the scheduler's configuration).
    struct VipPrograms {
        string netstat = "/usr/bin/netstat";
        string ip = "/usr/sbin/ip";
        string mkdir = "/bin/mkdir";
        string cp = "/bin/cp";
        string tmpdir = "/tmp";
    };
    static VipPrograms vipPrograms();
    static void setVipPrograms(const VipPrograms& p);

private:
    std::unique_ptr<ZmStepRare> rare_;
    // The clusters whose attribute holds a job map (not referenced beyond the call).
    void queryClusters(std::vector<std::pair<ZvMCluster*, ZmClusterAttribute*>>& out);
};

// Heartbeat of an interactive job's API process (ApiNotify.cpp): a connection to the
// API port every beat (60 s, then 2, 5 and 10 minutes); three failed connections force
// the job's completion on a thread of its own. A job whose submitting host is not a
// known machine beats hourly without connecting (its job id stays empty).
class HeartbeatTimer : public IntervalTimer {
public:
    explicit HeartbeatTimer(ScheddJob* job);
    ~HeartbeatTimer() override;
    void IntervalAction() override;
    // Up to three connection attempts (1 s and 2 s apart); 1 when one succeeded.
    int connectToAPI();
    // Thread body: completes the job through the liaison (the id, submission time and
    // liaison copied for it, freed here).
    static void forceCompleteThread(void* lost, void*);
    // The first interval in ms: 60,000, or ZV_HEARTBEAT_MS when set (tests).
    static int firstInterval();
    ScheddJob* job() const { return job_; }

    string jobId;
    int apiPort = -1;
    long long submissionTime = 0;
    Machine* apiMachine = nullptr;
    int beats = 1;
    // Who completes the job when the API process is lost (the job tree sets it as it
    // takes the job in); none: the loss is only logged.
    std::atomic<ManagerLiaison*> liaison{nullptr};

private:
    ScheddJob* job_;
};

// The entry's reference count (its jobRef) is the base's.
class ScheddJob : public zv::RefCounted<ScheddJob> {
public:
    explicit ScheddJob(ZmJob* job);
    virtual int get_ref(const char* tag = nullptr) { return refAcquire(tag); }
    virtual int rel_ref(const char* tag = nullptr) { return refRelease(tag); }
    virtual int display_ref() const { return refCount(); }

    // The job lock: write, read, release (traced; nothing happens without a job).
    void Lock(const char* tag);
    void ShareLock(const char* tag);
    void UnLock(const char* tag);

    // Counts one ended step; answers stepCount minus the ended ones.
    int incrementCompletedCount();
    void restoreJobToIdle();
    int resolvePathNames();

    ZmJob* job;
    int stepCount;
    int completedStepCount = 0;
    int apiDone = 0;
    // Set once a completion of the whole job (CompleteJob 89) started; never cleared.
    int completing = 0;
    HeartbeatTimer* heartbeatTimer = nullptr;
    Semaphore completedStepCount_lock{1, 0, 0};

    // Hook for the interactive job's end: deletes the front-end send queue. Set by the daemon.
    static void (*deleteFrontEndQueue)(ZmJob* job);

protected:
    friend class zv::RefCounted<ScheddJob>;
    virtual ~ScheddJob();
};

class ScheddMachine;

class ScheddStep : public Context {
public:
    enum {
        SS_NO_CM_NOTIFY = 0x1,
        SS_PURGING = 0x2,
        SS_REMOVE_REQUESTED = 0x8,
        SS_FROM_SPOOL = 0x20,
    };

    // Builds the machine arrays from the step's machine list; a machine that already
    // has a Status is queued under it. The job entry gets one jobRef from this entry.
    ScheddStep(ZmStep* step, ScheddJob* job);
    ~ScheddStep() override;

    string type_name() const override { return string("ScheddStep"); }
    int encode(ZvStream&) override { return 1; }
    int decode(int, ZvStream&) override { return 1; }
    int insert(int, Element* e) override {
        if (e) e->deallocate();
        return 1;
    }
    using Context::fetch;
    Element* fetch(int) override { return nullptr; }

    int get_stepRef(const char* tag);
    int rel_stepRef(const char* tag);

    // The owner's credential-fetch process. proxy(p) replaces it (null clears it),
    // taking a reference on p; proxy() answers it with a reference for the caller,
    // or null. startProxy(), under the step's write lock, starts one through the
    // job's credential unless the step has it: 1, or -1 when none could be started.
    void proxy(GetDceProcess* p);
    GetDceProcess* proxy();
    int startProxy();
    // Sends the credential-fetch process SIGTERM and lets it go (the job has left).
    void endProxy();

    void Lock(const char* tag);
    void ShareLock(const char* tag);
    void UnLock(const char* tag);

    // Machine-level queueing (see the table in ZmModel.cpp). The answers are the
    // status's code after the call; 17 when the machine or its status is missing.
    int enqueueStep(ScheddMachine* m, Status* st, int code);
    void dequeueStep(ScheddMachine* m, Status* st);
    int requeueStep(ScheddMachine* m, Status* st, int code);
    int enqueueStep(int index, int code);
    void dequeueStep(int index);
    int requeueStep(int index, int code);
    int machineIndexOf(Machine* m) const;
    // Rebuilds machines, statuses and the dispatch array from the step's machine list
    // (after a dispatch or once its dispatch data was removed); queues nothing.
    // Each statuses entry holds a reference, so a status the step dropped stays valid.
    void rebuildMachines();
    // Stores st at index (taking a reference, releasing the one before).
    void setStatus(int index, Status* st);

    // Outbound step transactions (each holds a reference while listed).
    void addTransaction(OutboundTransAction* t);
    void dequeued(OutboundTransAction* t);
    void purgeTransActions();
    int activeTransactionCount();

    ZmStep* step;
    string stepId;
    Context* aux = nullptr;
    ScheddJob* job;
    int flags = 0;
    std::vector<ScheddMachine*> machines;
    UiList<OutboundTransAction> activeTransactions;
    Semaphore activeTransactions_lock{1, 0, 0};
    std::vector<Status*> statuses;
    int rejectCount = 0;
    int machineIndex = -1;
    std::vector<int> machineDispatch;
    GetDceProcess* proxy_ = nullptr;
    // The master task's variables as they were before a re-parse through the user
    // proxy (route command 140), put back into every task after it; owned.
    std::unique_ptr<TaskVars> savedTaskVars;
    // The dispatch time of the step's last run: a new start never reuses it, so a late
    // report of that run is never taken for the new one's.
    long long lastDispatchTime = 0;
};

class ScheddMachine : public ZvMachine {
public:
    explicit ScheddMachine(const char* name) : ZvMachine(name) {}
    ~ScheddMachine() override;

    virtual void enqueueStep(ScheddStep* step);
    virtual void dequeueStep(ScheddStep* step);
    void scanQueuedSteps(const std::function<void(ScheddStep*)>& fn);
    int queuedStepCount();

    UiList<ScheddStep> queuedSteps;
};

// Factories of the scheduler.
Machine* allocateMachine(const char* name);
void installZmFactories();
