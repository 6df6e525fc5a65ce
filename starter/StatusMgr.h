// StatusMgr: the keeper of the step's state on this node. Every change of the step
// state or of a task instance state goes through it: it traces the change, keeps in
// the step's status file what a recovering starter must know (the owed epilogs), and
// decides when the node daemon hears of it (JobStatus 63).
#pragma once

#include <vector>

#include "model/Node.h"
#include "model/Status.h"
#include "model/Step.h"
#include "process/StatusFile.h"

class JobMgr;
class Environment;
class StarterProcess;
class TaskProcess;

// Step-wide task instance states (the model's codes 0 to 4 plus these).
enum StarterTaskState {
    TASK_INITIAL = 0,
    TASK_READY = 1,
    TASK_RUNNING = 2,
    TASK_ENDED = 3,
    TASK_REJECTED = 4,
    TASK_REMOVED = 5,
    TASK_VACATED = 6,
    TASK_TERMINATED = 7,
};

// Status file records of the starter.
enum StarterStatusRecord {
    REC_EPILOG_OWED = 8,
    REC_UE_EPILOG_OWED = 9,
    REC_SWITCH_TABLE = 10,
    REC_RSET_ALLOCATED = 25,
    REC_USER_VARS = 102,
    REC_STEP_VARS = 103,
    REC_ADAPTER_WINDOW = 104,
    REC_RSET_NAME = 106,
    REC_SCHEDD_HOST = 107,
};

class StatusMgr {
public:
    StatusMgr(Step* step, StatusFile* file, JobMgr* mgr);

    // ---- bookkeeping
    Status* statusRec();
    void stepInitialization();
    // 0 when every record read back, 1 at the first failure.
    int restore();
    int saveScheddHost(const string& host);
    void runEpilog(int value);
    void runUeEpilog(int value);
    void prologProcessingStarted() { runEpilog(1); }
    void uePrologProcessingStarted() { runUeEpilog(1); }

    // ---- step state
    void changeStepState(int state);
    // 1 when the report could not be delivered (the node daemon is unreachable).
    int setupComplete();
    void stepSuspended();
    void stepResumed();
    void stepPreempt();
    void stepUnpreempt();
    void stepTerminated(int state);
    void stepTerminated(const string& message, int state);
    int stepComplete();

    // ---- task states
    void changeTaskState(TaskInstance* ti, int state);
    void setTasksStatus(int state);
    void taskStarted(TaskInstance* ti);
    // Every ready instance started at once (one process serves them all).
    void allTasksStarted();
    // An MPICH task started: reported when the step runs whole or the id is -1.
    void mpichTaskStarted(TaskInstance* ti);
    // Ended instances are ready again; the step state follows (MPICH: a mix of
    // ready and running instances leaves it as it is).
    void readyTasks() { readyAgain(false); }
    void readyMpichTasks() { readyAgain(true); }
    void masterRunning(TaskInstance* ti);
    void taskCompleted(TaskProcess* p);
    void masterTaskCompleted(TaskProcess* p);

    // ---- process ends and failures
    int prologComplete(StarterProcess* p, Environment* env);
    int uePrologComplete(StarterProcess* p, Environment* env);
    void epilogComplete(StarterProcess* p);
    void ueEpilogComplete(StarterProcess* p);
    void epilogComplete(const string& message);
    void ueEpilogComplete(const string& message);
    // The state with which the caller ends the step: 12, 13 or 11 (nothing to end).
    int processStartupFailed(StarterProcess* p, const string& message);
    void softLimitExceeded(const string& message, int processCount);

    // Sends the step as it is now to the node daemon; 1 when it was not delivered.
    int sendStatusStartd();

    int isTerminated() { return statusRec() && statusRec()->isTerminated(); }
    const char* stateName() { return statusRec() ? statusRec()->stateName() : "Unknown"; }
    int state() { return statusRec() ? statusRec()->state() : 0; }

    int prologStage = 0;
    int uePrologStage = 0;
    int prologExitStatus = 0;
    int uePrologExitStatus = 0;
    int epilogOwed = 0;
    int ueEpilogOwed = 0;
    int switchTableLoaded = 0;
    int rsetAllocated = 0;
    // The task instances' resource sets (names separated by blanks) are allocated:
    // the flag and the list saved as records 25 and 106.
    void recordRsets(const string& list);
    int startedTasks = 0;
    int softLimitSignalled = 0;
    int credentialError = 0;
    int savedState = 0;
    int ckptRunning = 0;
    int ckptTerminate = 0;
    int softCkptExceeded = 0;
    int hardCkptExceeded = 0;
    int vacateAfterCkpt = 0;
    std::vector<StatusFile::AdapterWindow> adapterWindows;
    string rsetName;
    // The step's status message at a level (Status::msg_level_code).
    void setMessage(const string& text, int level);

private:
    // Saves a record through the job manager's gathered records (or the file itself).
    void saveRecord(int code, int32_t value);
    // The trace and the message of an ended epilog (nothing without a process).
    void epilogEnded(StarterProcess* p, const char* which, const string& program);
    template <class F>
    void eachInstance(F fn);
    int taskStateFor(int stepState) const;
    void readyAgain(bool mpich);
    void startedOne(TaskInstance* ti, bool mpich);
    string programName() const;

    Step* step_;
    Status* status_ = nullptr;
    StatusFile* file_;
    JobMgr* mgr_;
};
