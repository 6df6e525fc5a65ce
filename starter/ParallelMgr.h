// The job managers of parallel steps. Every machine of the step runs one starter
// with one manager. ParallelMgr: the launcher is the master task; its daemons
// connect back through the node daemon (PassOpenSocketStartd 76 for one task,
// SpawnParallelTaskManager 130 for all tasks of the node) and each request starts a
// task process on the handed-over socket. MpichMgr: the tasks are spawned one by
// one through zvspawn (SpawnMpichParallelTaskCmd 167); the master node's starter
// gathers every task's exit (its own, and SendTaskStatus 168 from the others).
#pragma once

#include <set>
#include <vector>

#include "JobMgr.h"

class InetListenInfo;
class OutboundTransAction;

class ParallelMgr : public JobMgr {
public:
    using JobMgr::JobMgr;
    const char* jobType() override { return "PARALLEL"; }
    void initiateExecOrder() override;
    void sendStartupMail() override;
    void runSlaveTask(int fd, int command) override;
    int hardLimitSignal() override { return 15; }
    void buildHostList() override;
    // Suspend orders are ignored for parallel steps.
    void suspendOrder() override {}
    void updateTaskPids(const int* pids, int count) override;
    // On the master node the full job comes from the step's scheduler (SendJobStep 88).
    int getFullJob() override;
    int prologsComplete() override;
    int setupComplete() override;
    void taskCompletes() override;
    void cleanupJob() override;
    // Checkpoint orders (JobMgrCkpt.cpp); an abort interrupts the component's program.
    void ckptOrder(const CkptParms& p) override;
    virtual void readyTasks();

    // "<execute>/<step id>.machinefile".
    string hostFilePath() const;
    int totalTaskCount() const { return totalTasks_; }

protected:
    // The live task process of an instance, null when it has none.
    TaskProcess* processOf(TaskInstance* ti) const;
    // The first instance in the ready state (null when none).
    TaskInstance* readyInstance() const;
    // Opens the hand-over socket unless it is open; 0, or 1 with the step rejected.
    int openHandOver();
    // ZORV_COMM_DIR, the directory of the step's child socket, for the tasks.
    void addCommDirVar();
    // Writes the host file (one line per task instance); 0, or 1 with the step rejected.
    int writeHostFile(mode_t mode);

    int totalTasks_ = 0;
};

class MpichMgr : public ParallelMgr {
public:
    explicit MpichMgr(Job* job);
    ~MpichMgr() override;
    const char* jobType() override { return "MPICH PARALLEL"; }
    void sendStartupMail() override;
    void runSlaveTask(int fd, int command) override;
    void buildHostList() override;
    void initTask(TaskInstance* ti) override;
    void taskExit(StarterProcess* p) override;
    void masterTaskExit(StarterProcess* p) override;
    void processTaskStatus(unsigned taskId, unsigned status, const string& host, int limitFlag) override;
    void setMasterHostPort(const string& host, int port) override;
    void setupIO() override { setStdio(2); }
    int setupComplete() override;
    int masterSetup(ZvMachine* scheduler) override;
    void cleanupJob() override;
    void readyTasks() override;
    // On the master node the clean-up waits, boundedly, for the statuses of the
    // other hosts' tasks still under way when the last local process ended.
    void taskCompletes() override;

    // Asks the scheduler once to terminate the step.
    void removeStep(const string& message);
    void completeMpichStep();
    void setupUserEnvironment();

    int masterPort() const { return masterPort_; }
    int completedTasks() const { return completed_; }

private:
    int setupListenSocket();
    // The instance a spawn runs: one that has not run yet before one that ended
    // and is ready again (null when none is ready).
    TaskInstance* spawnInstance() const;
    // Sends a transaction to host:port and runs it to its end; 1 when it was delivered.
    int sendTo(const string& host, int port, OutboundTransAction* tx);
    // Ends the wait for outstanding task statuses and goes on with the clean-up.
    void endStatusWait();
    static void statusWaitFired(void* self);

    int masterPort_ = -1;
    std::vector<unsigned> exitStatuses_;
    // Task ids whose exit was counted: each counts once.
    std::vector<char> counted_;
    // Instances a spawn has started on this node.
    std::set<const TaskInstance*> spawned_;
    InetListenInfo* listenInfo_ = nullptr;
    int completed_ = 0;
    int stepComplete_ = 0;
    int managerPid_ = -1;
    string masterHost_;
    int managerSocket_ = -1;
    int noIo_ = 0;
    int terminationRequested_ = 0;
    // Timer of the wait for outstanding task statuses (-1: not waiting).
    int statusWait_ = -1;
};
