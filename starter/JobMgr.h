// JobMgr: the step's whole life on this node. Every stage is a child process: the
// manager starts it, returns to the dispatcher, and resumes in the end handler of
// that role when the child has ended (administrator prolog, set-up, user environment
// prolog, privilege check, master task, user environment epilog, administrator
// epilog, final status). Orders and limits from the node daemon record a terminal
// state and signal the processes; the same handlers then finish the chain.
#pragma once

#include <list>
#include <map>
#include <vector>

#include "Starter.h"
#include "StatusMgr.h"
#include "StepEnvironment.h"
#include "model/Job.h"
#include "process/StatusFile.h"

class StarterProcess;
class PrologProcess;

// The records of the step's status file that the starter writes (the environment's
// 102 and 103, the owed epilogs 8 and 9), gathered and written in one replacement
// of the file (flush): before any child starts, before a report to the node daemon
// and at the end of the step. A file rewrite and its syncs per record would cost
// more than the step's own start.
class StepRecordStore : public EnvRecordStore {
public:
    explicit StepRecordStore(StatusFile& file) : file_(file) {}
    int append(int code, const std::string& value) override {
        pending_.push_back({StatusFile::record(code, value), false});
        return Ok;
    }
    // Replaces the records of the code by one.
    void save(int code, int32_t value) { pending_.push_back({StatusFile::record(code, value), true}); }
    void save(int code, const std::string& value) {
        pending_.push_back({StatusFile::record(code, value), true});
    }
    int restore(int code, std::vector<std::string>& values) const override {
        const_cast<StepRecordStore*>(this)->flush();
        return file_.restore(code, values);
    }
    // Writes what was gathered; 0, or the status file's failure.
    int flush() {
        if (pending_.empty()) return 0;
        int rc = file_.applyAll(pending_);
        pending_.clear();
        return rc;
    }

private:
    StatusFile& file_;
    std::vector<StatusFile::Change> pending_;
};
class TaskProcess;
class CkptStarterProcess;
class PelkCkptProcess;
class ZvMachine;
struct CkptParms;
struct CkptUpdateData;

class JobMgr {
public:
    // Takes a reference on the job.
    explicit JobMgr(Job* job);
    virtual ~JobMgr();

    virtual const char* jobType() = 0;
    virtual void sendStartupMail() {}

    // ---- lifecycle (JobMgr.cpp)
    // 0 when the first stage runs, 1 when the step has already been ended.
    virtual int runJob();
    // The full job (every step's data): here the job the starter holds; 0, or 1 with
    // the step ended.
    virtual int getFullJob() {
        fullJob_ = job_;
        return 0;
    }
    virtual int setupComplete();
    virtual int runMaster();
    virtual void masterTaskExit(StarterProcess* p);
    // The end of a task process that is not the master task.
    virtual void taskExit(StarterProcess* p);
    virtual void taskCompletes();
    virtual void cleanupJob();
    void runUeEpilog();
    void ueEpilogExit();
    void runEpilog();
    void epilogExit();
    void stepComplete();
    // A step of the checkpoint component (flag 0x100): the job's leftover workload
    // partitions are cleared (WorkloadPartitions.cpp; only with CKPT_PARTITIONS).
    void cleanVesk();
    // Builds the master task's command text {shell, "-c", text}.
    string masterCommand();

    // ---- set-up stages (JobMgrSetup.cpp)
    int runProlog();
    void prologExit();
    int continueSetup();
    int runUeProlog();
    void uePrologExit();
    virtual int prologsComplete();
    int runCheckPriv();
    void checkPrivExit();
    virtual void setCkptVars() {}

    // ---- child set-ups, in the child (JobMgrChild.cpp)
    // Their traces go to the starter's log until quietChild, which a set-up calls
    // before it closes or replaces the child's descriptors.
    static void quietChild();
    void initProlog();
    void initEpilog() { initProlog(); }
    void initUeProlog(const char* who);
    void initCheckPriv();
    // The component helpers': their own process group, the job's groups (exit 3 when
    // they cannot be set) and credentials (exit 1).
    void initPelkHelper();
    virtual void initMasterTask();
    virtual void initTask(TaskInstance* ti);
    void setProcessLimits();
    void setUmask();
    void setStdio(int truncFlag);
    void openStd(int fd, const string& dir, const string& file, int flags);
    virtual void setupIO() { setStdio(1); }
    // In the parent, at the start of the administrator epilog stage.
    void cleanupStdErr();
    // In a child: reports text to the starter on path (StartupFailure 87), exits 255.
    [[noreturn]] void startupFailure(const string& text, const char* path);

    // ---- task CPU sets (JobMgrAffinity.cpp)
    // Resource sets of this machine's task instances (by RSET_SUPPORT), recorded as
    // records 25 and 106 unless the setting is "user"; freed at clean-up.
    void setupTaskProcessAttrs();
    void cleanupTaskProcessAttrs();
    // Appends the name of the instance's new set ("<step id>.<task id>") to list:
    // its share of the CPUs the starter may use. Not for the master task or another
    // machine's instances.
    void setupRSet(TaskInstance* ti, string& list);
    // Binds the instance's process (its pid) to its set.
    void attachRSet(TaskInstance* ti);
    void freeCpuSet(const string& name);
    // The CPUs of the instance's set (cpus[c]: CPU c); empty when it has none.
    std::vector<bool> cpusOf(const TaskInstance* ti) const;
    // In the task child, as the job's owner: the CPU data of a restarted
    // checkpointed step's image rebuilt for the tasks' sets. 0 done or not needed,
    // 1 failed (logged; the task starts all the same), 2 the task map or CPU file is
    // malformed (logged; the task is not started).
    int adjustAffinity();
    static bool isLocalTaskInstance(const TaskInstance* ti);

    // ---- orders, limits, termination (JobMgrOrders.cpp)
    virtual void vacateOrder();
    virtual void removeOrder();
    virtual void rejectOrder(const string& reason);
    virtual void flushOrder();
    virtual void killOrder();
    virtual void suspendOrder();
    virtual void resumeOrder();
    virtual void completeOrder();
    virtual void initiateExecOrder() {}
    void signalStep(int sig);
    void signalMaster(int sig);
    void softLimitExceeded(int kind);
    void hardLimitExceeded(int kind);
    virtual int hardLimitSignal() { return 9; }
    void terminateStep(int sig);
    void terminateProcesses(int sig);
    virtual void terminateTasks(int sig);
    void killStep();
    void stepError(const string& text, int state);
    void rejectjobStep(const string& text, int state);
    void childStartupFailure(int pid, const string& text);
    virtual void updateTaskPids(const int* pids, int count) {
        (void)pids;
        (void)count;
    }
    // MPICH: SendMasterPort 163 (a slave starter learns its master) and a task's
    // exit on another node (SendTaskStatus 168, on the master).
    virtual void setMasterHostPort(const string& host, int port) {
        (void)host;
        (void)port;
    }
    virtual void processTaskStatus(unsigned taskId, unsigned status, const string& host, int limitFlag) {
        (void)taskId;
        (void)status;
        (void)host;
        (void)limitFlag;
    }
    // A connection passed on the hand-over socket: the serial manager has no use for it.
    virtual void runSlaveTask(int fd, int command);
    Job* job() const { return job_; }

    // ---- start-up mail, master node, recovery (JobMgrRecovery.cpp)
    // A new mailer with the mail's head (the caller sends and deletes it).
    // The start-up mail's head, in the mailer that reaches the recipient: through
    // the scheduler to the submitting cluster for a job from another cluster.
    class Mailer* startupMailHeader();
    // The step's scheduler: its host (the job's scheduler, else its submit host)
    // and stream port.
    string schedulerHost() const;
    int schedulerPort() const;
    virtual int masterSetup(ZvMachine* scheduler);
    int jobRecovery();
    // GetCredentials 81 to the job's scheduler; 0 when the credential came.
    int fetchCredentials();

    // ---- checkpoints of the running step (JobMgrCkpt.cpp)
    // CkptOrder 94 from the node daemon (the base has no checkpoint to take).
    virtual void ckptOrder(const CkptParms&) {}
    // CkptUpdate 93 from the node daemon; the answer the sender reads.
    int ckptUpdate(CkptUpdateData& u);
    int okayToCkpt();
    // 1 when the node daemon accepted the request, else 0 with the reason.
    int requestCkpt(int when, string& reason);
    void runCkptProcess(int kind);
    // The checkpoint base (the step's file under its directory) and the newer file's tag.
    void setCkptFileTag(string& base, int& tag);
    // base/ckpt_<new>, base/ckpt_err and base/ckpt_<old> by the tag (tag 0: new is 1).
    void setCkptFileNames(string& ckptFile, string& errFile, string& oldFile);
    // base.<tag> (a negative tag counts as 0) and base.err.
    void setRestartFileNames(string& restartFile, string& errFile);
    // The checkpoint component halts the step's tasks (its library at PELK_LIBRARY);
    // a library that does not load ends the starter with exit code 3.
    void haltCheckpointedTasks();
    void ckptStarterExit(StarterProcess* p);
    // The component's program (type 11) ended: its result as the end update.
    void pelkCheckpointExit(StarterProcess* p);
    // The component's execute (9) and restart (10) helpers ended: the error output of
    // a failed one becomes the step's message; the step goes on as after a task.
    void pelkExecuteExit(StarterProcess* p);
    void pelkRestartExit(StarterProcess* p);
    // Starts the helper of the role in place of the master task (the starter's test
    // seam ZV_STARTER_PELK_HELPER=execute|restart; nothing else starts one) and reads
    // its insert text: 0, or 1 with the step rejected.
    int runPelkHelper(int role);
    void reportCkptStartFailure(const string& reason);
    void ckptFailed(const string& reason);
    void enforceActionAfterCkpt(int rc, int wait);
    void signalCkptStarter(int sig);
    void saveCkptStartData();
    void saveCkptEndData(int endTime, int rc);
    // Sends the update to the node daemon (its answer, when it has one, in
    // reply_wanted); 1 when it could not be sent.
    int sendCkptUpdate(CkptUpdateData& u);
    int ckptInProgress = 0;
    int ckptStartTime = 0;
    int lastCkptTime = 0;
    int pendingCkptKind = 0;
    string ckptProgramPath;
    string pelkProgramPath;
    // Where the component's helpers are: the starter program's directory.
    string pelkHelperDir = ".";

    // ---- queries
    TaskInstance* findTaskInstance(int taskId);
    TaskInstance* firstMasterInstance();
    // One machine name per task instance of the step (the master task's excepted).
    virtual void buildHostList();
    Step* step() const { return step_; }
    const std::vector<string>& hostList() const { return hostList_; }
    StatusMgr* statusMgr() const { return status_; }
    StatusFile* statusFile() const { return file_; }
    EnvRecordStore* recordStore() const { return store_; }
    Environment& environment() { return env_; }
    const string& starterName() const { return starterName_; }
    const char* userName() const;
    string localMachine() const;
    // A task instance of this machine (an instance with no machine counts as one):
    // every machine of a parallel step holds all of the step's task instances.
    static bool onThisMachine(const TaskInstance* ti);
    // Number of live children.
    int processCount() const { return static_cast<int>(processes_.size()); }
    const std::list<StarterProcess*>& processes() const { return processes_; }
    StarterProcess* takeFirstProcess();
    void removeProcess(StarterProcess* p);
    void addProcess(StarterProcess* p) { processes_.push_front(p); }
    // Writes the gathered status-file records (before a child starts or a report).
    void flushRecords();
    // Root's effective identity for the scope (files of the node daemon's
    // directories, as root's): the identity before is taken back at its end.
    class RootScope {
    public:
        RootScope();
        ~RootScope();
        RootScope(const RootScope&) = delete;
        RootScope& operator=(const RootScope&) = delete;

    private:
        uid_t was_;
        bool raised_;
    };
    StepRecordStore* stepRecords() const { return store_; }

    // The exit timer: armed whenever a termination signal went out.
    void armExitTimer();
    void cancelExitTimer();
    bool exitTimerArmed() const { return exitTimer_ >= 0; }

    // Configured programs (empty when not configured).
    string prologPath, epilogPath, uePrologPath, ueEpilogPath;
    string executeDir;
    string checkPrivPath;
    int exitTimerMs = 120000;
    string checkPrivOutput;
    string runDir, stagedExecutable;

protected:
    static void exitTimerFired(void* self);
    void ckptStarterCompleted(CkptStarterProcess* p);
    CkptUpdateData ckptEndUpdate();
    void finishCkptEnd(CkptUpdateData& u, int savedRc);
    void pelkCkptCompleted(PelkCkptProcess* p);
    void pelkHelperEnded(StarterProcess* p, const char* what);
    // The soft (19, 50) or hard (19, 49) checkpoint time limit text.
    string ckptLimitText(int set, int number);
    // "Cannot fork process for <what>" with the error of a failed start (rc < 0).
    string forkFailed(const char* what, int rc) const;
    Credential* credential() const { return job_ ? job_->credential() : nullptr; }
    // Effective user id to the job's user (from the administrator); 0 on success.
    int becomeUser();
    void leaveUser();

    Job* job_;
    Job* fullJob_;
    Step* step_;
    StatusMgr* status_ = nullptr;
    StatusFile* file_ = nullptr;
    Task* masterTask_ = nullptr;
    std::list<StarterProcess*> processes_;
    std::vector<string> hostList_;
    Environment env_;
    // The environment's records go to the status file, a stage at a time.
    StepRecordStore* store_ = nullptr;
    StepEnvSettings envSettings_;
    string starterName_;
    PrologProcess* ueProlog_ = nullptr;
    int exitTimer_ = -1;
    // Nice increment of the step's class (its stanza's "nice"), read in the parent.
    int classNice = 0;
    // 1 once the master task was started here.
    int ranMaster_ = 0;
    // The task instances' CPU sets by name.
    std::map<std::string, std::vector<int>> cpuSets_;
};

// The block-machine job manager: one master task on a front-end node, which reports
// its own process id through the pid report (122) to the step's child socket. No
// job type selects it; a step of a job type without a manager gets it when the
// starter's environment sets ZV_STARTER_QUILLWARD (tests).
class QuillwardMgr : public JobMgr {
public:
    using JobMgr::JobMgr;
    const char* jobType() override { return "QUILL WARD"; }
    void sendStartupMail() override;
    int hardLimitSignal() override { return 15; }
    void initMasterTask() override;
};

// The job manager of a serial step: one task, the master task, on this machine.
class SerialMgr : public JobMgr {
public:
    using JobMgr::JobMgr;
    const char* jobType() override { return "SERIAL"; }
    void sendStartupMail() override;
    void initMasterTask() override;
    void updateTaskPids(const int* pids, int count) override;
    void taskCompletes() override;
    void terminateTasks(int sig) override;
    void setCkptVars() override;
    void ckptOrder(const CkptParms& p) override;
};
