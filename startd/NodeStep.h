// StartdStep: the node daemon's record of one job step that it runs or remembers.
// Every step this daemon decodes is one (Step::_allocFcn). The record belongs to its
// Job: whoever keeps a pointer beyond one call holds a reference on the job (the
// starter table for each listed step, transactions and threads for their life).
//
// Locks: the status lock (status handling) before the step lock (the foundation's
// step semaphore, guarding the fields); the children status lock for the tree
// fields. The starter table's lock is never taken while one of these is held,
// except by removeEntry from the status path (it takes only the table lock).
#pragma once

#include <sys/resource.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "NetworkTables.h"
#include "StepUsage.h"
#include "TreeFanIn.h"
#include "base/zvstring.h"
#include "model/Job.h"
#include "model/Step.h"
#include "process/StatusFile.h"

class MachineQueue;
class DispatchUsage;
class OutboundTransAction;
class StartdMachine;

class StartdStep : public Step, public AccountedStep {
public:
    enum LocalState {
        STARTD_JOB_NEW = 1,
        STARTD_JOB_RUNNING = 2,
        STARTD_JOB_KILLING = 4,
        STARTD_JOB_VACATING = 8,
        STARTD_JOB_SUSPENDED = 16,
        STARTD_JOB_RECOVERING = 128,
        STARTD_JOB_PENDING = 2048,
        STARTD_JOB_COMPLETING = 4096,
        STARTD_JOB_TERMINATING = 16384,
    };
    enum FlagBits {
        F_STARTER_STARTED = 0x4,
        F_USAGE_SEEN = 0x10,
        F_CPU_SOFT = 0x20,
        F_CPU_HARD = 0x40,
        F_USAGE_FROZEN = 0x100,
        F_KILL_FIRED = 0x800,
        F_VACATE_FIRED = 0x1000,
        F_HANDED = 0x2000,
        F_RECOVERY = 0x4000,
        F_RECON_TERMINATED = 0x8000,
        F_TREE_REQUEST = 0x10000,
        F_SCHEDD_CHANGED = 0x20000,
    };
    // Status file records of the node daemon.
    enum Record {
        REC_OWNER_UID = 0,
        // The status code the step ended with (written as it leaves the node).
        REC_FINAL_STATE = 1,
        REC_JOB_USAGE = 2,
        REC_STARTER_USAGE = 3,
        REC_STARTER_PID = 6,
        REC_TASK_COUNT = 13,
        REC_CPU_HARD = 14,
        REC_CPU_SOFT = 15,
        REC_DISPATCH_TIME = 18,
        REC_CKPT_FLAG = 19,
        REC_CKPT_PORT = 20,
        REC_CKPT_END1 = 21,
        REC_CKPT_END2 = 22,
        REC_PRIMARY = 23,
        REC_JOB_KEY = 24,
        REC_TREE_LEVEL = 26,
        REC_COLLECTED = 27,
        REC_CHILDREN_COUNT = 28,
        REC_WALLCLOCK = 29,
        REC_PREEMPTABLE = 30,
        REC_NETWORK_COUNT = 31,
        REC_NETWORK_TABLES = 110,
        REC_FAILURE_TEXT = 101,
        REC_CLASS = 105,
        REC_SCHEDD_HOST = 107,
        REC_PARENT = 108,
        REC_CHILDREN = 109,
    };

    explicit StartdStep(int flags = 0);
    ~StartdStep() override;
    static Step* createStartdStep();

    // Routing a step in the node daemon takes no lock on it.
    void contextLock(ZvStream&) override {}
    void contextReadLock(ZvStream&) override {}
    void contextUnLock(ZvStream&) override {}

    // The only writer of the local state (takes the machine's lock for the state
    // time only; callers hold the step lock).
    void change_state(int state);
    // 1 when the step's status is terminal (codes 1-5 and 18-20 are not).
    int isTerminated() const;
    static int isTerminalCode(int code);
    // A status left non-terminal by a starter that died becomes REMOVED (13).
    void validateStatus();
    static const char* localStateName(int state);

    // ---- acceptance and start (StepStart.cpp)
    // 0 prepared, 1 the node is not in the step.
    int initialize();
    // 1 accepted, 2 ignored, -1 rejected, 0 not taken.
    int accept_start_job_request();
    // >0 started, 0 no starter.
    int start_job();
    // Record 6 written behind the start (a failed write rejects the step).
    void saveStarterPid(int pid);

    // ---- files (NodeStep.cpp)
    // The records the node keeps of the step in its status file (written with the
    // file when the step is accepted).
    std::vector<StatusFile::Record> fileRecords() const;
    // The step's records from its status file: 0, or the first fatal result.
    int restoreFromFile();
    // 1 when the terminated directory holds this step's status file with its
    // dispatch time.
    int alreadyTerminated();
    void delete_files();
    void detachFiles();
    string usageFilePath() const;

    // ---- starter channel (StarterChannel.cpp)
    // The command socket of the current starter: rebuilt whenever the starter pid
    // changes (a recovery starter gets its own path and queue).
    string starterUnixPath();
    // The step's queue to its starter (one reference held by the step).
    MachineQueue* unixStreamQueue();
    // Queues t to the starter; the queue takes it over.
    void queueToStarter(OutboundTransAction* t);
    // Hands a requester's connection to the starter's descriptor socket.
    void pass_open_socket(ZvStream& stream, int command);
    // Sends a signal to the starter as root.
    void kill_starter(int signal);

    // ---- status (StepStatus.cpp); caller holds the status lock, not the step lock
    void receive_status();
    void processStatus();
    void processStatusAlways();
    void handle_state_change(int code);

    // ---- end (StepEnd.cpp)
    void step_dies();
    void finish();
    void rejectJob(int code, const string& detail);
    void reaper(int waitStatus);
    void recover_starter();

    // ---- the tree (TreeFanIn.cpp); the collections under children_status_lock
    // A step that came through the tree and reports through it: a parent name, and
    // not a top node without children.
    bool inTree() const { return parent_name.length() && !(tree_level == 0 && children_count <= 0); }
    // The node's own children (children positions 1 to the children count).
    std::vector<string> treeChildren() const;
    // The name under which node is one of this step's children ("" when it is not).
    string treeChildName(Machine* node) const;
    // The tree route of a new local status (status lock held, children status lock
    // not): true when it went into the collection, false when it is reported directly.
    bool processTreeStatus();
    void updateHierarchicalStatus(Status& local);
    void sendHierarchicalStatus(int force);
    void resetHierarchicalStatus();
    void cleanHierarchicalStatus();
    void anyChildrenFailed(const std::vector<string>* failed);
    // After a restart with a collection under way: a verify down to the children,
    // whose answers start it again. 1 sent, 0 nothing to do.
    int reCollectHierStatus();
    void updateHierarchicalAcct(Status& local);
    void sendHierarchicalAcct();
    void clearHierarchicalAcct();

    // ---- control (StepControl.cpp). preempt, unpreempt, stop and resume: the
    // caller holds the step lock; kill_job and vacate_order take it themselves.
    // 0 preempted (or deferred to READY), 1 skipped or failed.
    int preempt();
    int unpreempt();
    // Results: 0 done, 1 adapter windows, 2 process state, 3 terminated (resume).
    int stop(int);
    int resume();
    void explainStopResumeRC(int rc);
    int suspend_job();
    void stopStepProcesses();
    void update_stop();
    void stopErrorMail();
    void resumeErrorMail();
    // The polling policy's orders (caller holds the step lock).
    void suspend_order();
    void resume_order();
    // ok 1: ordered by the scheduler (SIGINT), 0: forced by the node (SIGQUIT).
    // signal: a user signal for the step's processes first (SignalJob), or null.
    void kill_job(int ok, const int* signal);
    // The kill itself (after a deferral: from its timer thread).
    void finishKill(int ok, bool hasSignal, int signal);
    void vacate_order(int starterSignal, const int* signal);
    void ckpt_and_vacate_order();
    // SMT of the node for a step (Smt.cpp): 0 done, -1 failed (or no SMT control).
    int disableSMT();
    int enableSMT(int state);
    // One step's policy decision (caller holds the step lock): 1 when marked for
    // a kill or a vacate. Throws ZvError when an expression cannot be evaluated.
    int evaluate_situation(StartdMachine* m);
    // SIGKILL to the starter and every process of the step (step lock held).
    void forceEnd();
    // What the status intake does for control (caller holds the step lock).
    void controlOnStatus(int code, int prior);

    // ---- network tables (StepNetworks.cpp)
    // The step's network statements read (initialize): 0, -1 when they are bad.
    int prepareNetworks();
    void setupNetworkExchange();
    std::vector<StartdNetworkManager::NodeTask> nodeTasks();
    // Builds, saves and (without a tree) loads the local tables, then starts the
    // step; a step whose windows cannot be had is rejected (27) and not started.
    int buildLocalNetworks();
    // A checkpointable parallel step of the checkpoint component: its master virtual
    // address becomes an address of the launcher host's machine. Raises ZvError when
    // the address does not convert or the machine does not take it.
    void setupVirtualMaster();
    // The step's end: the master virtual address leaves that machine again (logged
    // when it cannot).
    void releaseVirtualMaster();
    // A parallel step of the checkpoint component (0x100) that is no MPICH step (0x40).
    bool takesVirtualMaster();
    // 1 saved or nothing to save, 0 the step was rejected (no tables).
    int saveLocalNetworkTables();
    // After a restart: 0 restored (or none), -1 a damaged record.
    int restoreLocalNetworkTables();
    void releaseNetworkWindows();
    // op on every adapter that serves t: the count of adapters, -1 at a failure.
    int tableOnAdapters(const char* op, ZvSwitchTable* t, std::string& msg, bool firstOnly);
    // 1 loaded, 0 no adapter serves it, -1 failed (the step is rejected, 10).
    int loadSwitchTable(ZvSwitchTable* t);
    int areNetworkTablesLoaded();
    // op on every local table; 1 when one failed (stops there when asked).
    int walkNetworkTables(const char* op, bool stopAtFailure);
    // A READY held for the tables goes on now.
    void processReadyStatus();
    void startNetworkThread();
    bool hasNetworks() const { return !network_usages.empty(); }

    // ---- identity helpers
    const string& stepId() const { return id(); }
    string scheddHost() const { return job() ? job()->schedd_host_ : string(); }
    long long dispatchTime() const { return dispatch_time_; }
    int isDataStaging() const;
    // Preemption with checkpoints, as this platform has it: a checkpoint may always
    // proceed (2; 0 preempted, 1 suspended, -1 terminated elsewhere), nothing is
    // waited for and a checkpoint's end needs nothing.
    int can_checkpoint_with_preemption(int) { return 2; }
    int wait_for_checkpoint(int) { return 0; }
    void checkpoint_done_with_preemption() {}
    int checkpointable() const {
        return stepVars() && stepVars()->checkpoint != 2 && stepVars()->checkpoint != 0;
    }

    // References on the step's job, traced like the table's.
    void ref(const char* who);
    void unref(const char* who);

    // ---- what the usage passes ask of a step (StepUsage.h)
    void acctRef(const char* who) override { ref(who); }
    void acctRelease(const char* who) override { unref(who); }
    void acctLock(bool exclusive, const char* who) override;
    void acctUnlock(const char* who) override;
    string acctStepId() override { return id(); }
    int acctStarterPid() override { return starter_pid.load(); }
    int& acctFlags() override { return flags_word; }
    StepAccounting& accounting() override { return accounting_; }
    int acctState() override { return status ? status->state() : 0; }
    string acctScheddHost() override;
    bool acctByTree() override { return inTree(); }
    void acctToTree() override;
    Status* acctOwnStatus() override { return status; }

    // ---- fields
    // Written under the spawn lock; read unlocked by the reaper's and the policies' scans
    // of every step.
    std::atomic<int> starter_pid{0};
    string starter_socket_path;
    int socket_path_pid = 0;
    int local_state = STARTD_JOB_NEW;
    int flags_word = 0;
    string class_name;
    int state_time = 0;
    int pending_state_time = 0;
    long long cpu_hard_limit = 0;
    long long cpu_soft_limit = 0;
    int start_event_time = 0;
    int owner_uid = -1;
    string owner_name;
    int owner_gid = -1;
    MachineQueue* starter_queue = nullptr;
    Status* status = nullptr;
    StatusFile* status_file = nullptr;
    DispatchUsage* dispatch_usage = nullptr;
    struct rusage job_usage_copy {};
    struct rusage starter_usage_copy {};
    int task_count = 0;
    // What entering the table added to the starters in use (0 for a step that
    // entered preempted): removal gives back exactly this.
    int counted_tasks = 0;
    int counted_dstg = 0;
    int counted_class = 0;
    int cpu_reserved = 0;
    int running_reports = 0;
    int ckpt_end1 = 0, ckpt_end2 = 0;
    int checkpointing = 0, ckpt_port = 0;
    // Checkpoint scheduling (CkptScheduling.cpp): the current interval, the due times of
    // the interval and of the soft and hard checkpoint time limits (read by the
    // queues without the step lock), whether each queue holds the step, the interval
    // left while suspended, the step's own checkpoint time limit and checkpoint kind.
    int ckpt_interval = 0;
    std::atomic<int> ckpt_due[3]{};
    bool ckpt_queued[3] = {false, false, false};
    int ckpt_interval_left = 0;
    bool ckpt_parked = false;
    long long ckpt_limit_hard = -1, ckpt_limit_soft = -1;
    int ckpt_kind = 0;
    int primary_node = -1;
    int wallclock_enforced = 0;
    int adapter_preemptable = 0;
    // Stop and resume (StepControl.cpp).
    int stopped = 0;
    int windows_kept = 0;
    // The steps whose adapter windows this step takes over when its tables are built
    // (by default those a preempt on this node left without their windows).
    std::vector<string> preempt_step_ids;
    int suspension_deferred = 0;
    int stop_failure = 0, resume_failure = 0;
    int suspension_count = 0;
    int pending_preempt = 0;
    // A kill waits a second for a checkpoint abort (StepControl.cpp); set meanwhile.
    int kill_deferred = 0;
    std::mutex status_lock;
    string parent_name;
    int children_count = 0;
    int tree_level = -1;
    std::vector<string> children;
    std::mutex children_status_lock;
    int collected_state = 17, expected_state = 17;
    int hier_send_request = 0;
    TreeCollection tree;
    int deferred_ready = 0;
    // The scheduler that gave the step (the one whose commands it takes).
    string origin_schedd;
    StepAccounting accounting_;
    std::vector<ZvNetworkUsage> network_usages;
    StepNetworks networks;
    // READY came before every local table was loaded (set and cleared under
    // status_lock; a preempt reads it under the step lock).
    std::atomic<int> ready_held{0};
    // The task entries of the step's complete tables (a start order's count of the
    // whole step before it was trimmed to this node; 0: this step's own).
    int network_tasks = 0;
};

// Queues a NetworkTable (212) of t to host's node daemon; false for an unknown host.
bool zv_sendNetworkTable(const string& host, ZvSwitchTable* t);

// SMT for a parallel step that does not share its node (Smt.cpp; step lock held):
// the step's request before its start, undone when the start fails, and the boot
// state back after its end.
void zv_smtBeforeStart(StartdStep* s);
void zv_smtStartFailed(StartdStep* s);
void zv_smtAfterStep(StartdStep* s);

// The terminated directory of the daemon's execute directory.
string terminatedDirectory();
// True for a step id usable as a file name part: not empty, no "/", no "..", no
// control characters.
bool stepIdSafe(const string& id);
