// ScheddCore: the scheduler's job tree and step state machine. It owns the two
// search trees of job and step entries with their lock, the per-state step
// counters, and every change of a step's state (requeueStep is the one setter).
// The calls that leave this core go to its neighbours (Neighbours.h), one small
// interface each; those not given at construction are the logging defaults.
//
// Locks, outermost first: globalScheddTreeLock, a job's lock, a step's lock;
// count_lock, completedStepCount_lock and the reference-count locks are leaves.
// Tree operations never call out with the tree lock held. Unless a comment says
// otherwise, the step operations run with the step's write lock held by the caller.
//
// The daemon (ZmDaemon) derives from it and gives its own settings and stores:
//   class ZmDaemon : public <frame>, public ScheddCore, public ScheddSettings, public ScheddStores
//   { ZmDaemon() : ScheddCore(ScheddNeighbours{this, this}) {} ... };
// A later subsystem wires its neighbour with one line, e.g. setNodeTree(&dispatch_).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <unordered_set>

#include "NeighbourDefaults.h"
#include "Neighbours.h"
#include "ZmModel.h"
#include "model/BTree.h"
#include "sync/Semaphore.h"

// Indexes of the step counters.
enum ScheddStepCounter {
    SC_RUNNING = 0,
    SC_STARTING = 1,
    SC_PENDING = 2,
    SC_IDLE = 3,
    SC_UNEXPANDED = 4,
    SC_COUNT_MODE = 5,
    SC_REMOVED = 6,
    SC_REMOVE_PENDING = 7,
    SC_COMPLETED = 8,
    SC_NOTRUN = 9,
    SC_PREEMPT_PENDING = 10,
    SC_PREEMPTED = 11,
    SC_RESUME_PENDING = 12,
    SC_NUM_COUNTERS = 13
};

// Entry flag bits of ScheddStep::flags kept by the state machine, beside the
// ScheddStep::SS_* bits. Both are cleared when the step enters a state that is
// not terminal.
constexpr int SS_END_COUNTED = 0x40;   // this end was counted towards the job's end
constexpr int SS_KEY_RETURNED = 0x80;  // the job key of this end was returned

class ScheddCore {
public:
    explicit ScheddCore(const ScheddNeighbours& neighbours = ScheddNeighbours());
    virtual ~ScheddCore();
    ScheddCore(const ScheddCore&) = delete;
    ScheddCore& operator=(const ScheddCore&) = delete;

    // ---- neighbours -------------------------------------------------------------
    ScheddSettings& settings() const { return *n_.settings; }
    ScheddStores& stores() const { return *n_.stores; }
    NodeTreeDispatch& nodeTree() const { return *n_.nodeTree; }
    JobControl& jobControl() const { return *n_.jobControl; }
    ManagerLiaison& managers() const { return *n_.managers; }
    CheckpointProxy& checkpoint() const { return *n_.checkpoint; }
    Multicluster& multicluster() const { return *n_.multicluster; }
    // Wiring, before the core serves anything (null: the default again).
    void setNodeTree(NodeTreeDispatch* n) { n_.nodeTree = n ? n : &defaults_.nodeTree; }
    void setJobControl(JobControl* n) { n_.jobControl = n ? n : &defaults_.jobControl; }
    void setManagers(ManagerLiaison* n) { n_.managers = n ? n : &defaults_.managers; }
    void setCheckpoint(CheckpointProxy* n) { n_.checkpoint = n ? n : &defaults_.checkpoint; }
    void setMulticluster(Multicluster* n) { n_.multicluster = n ? n : &defaults_.multicluster; }

    // ---- job tree -------------------------------------------------------------
    // The tree lock for the walks outside the tree's own operations (the hang-up
    // dumps, shutdown): held until the guard goes, traced as the named lock
    // "globalScheddTreeLock" of fn (the caller's __PRETTY_FUNCTION__).
    zv::NamedLockGuard holdTree(const char* fn, zv::NamedLockGuard::Mode mode) {
        return zv::NamedLockGuard(globalScheddTreeLock, "globalScheddTreeLock", fn, mode);
    }
    // The tree lock held for writing for a scope, traced in the tree's own form
    // ("<tag>: Attempting to get globalScheddTreeLock, value = ...").
    class TreeWriteHold {
    public:
        TreeWriteHold(ScheddCore& core, const char* tag);
        ~TreeWriteHold();
        TreeWriteHold(const TreeWriteHold&) = delete;
        TreeWriteHold& operator=(const TreeWriteHold&) = delete;

    private:
        ScheddCore& core_;
        const char* tag_;
    };

    // Entry with a reference the caller releases with rel_stepRef, or null.
    ScheddStep* findStep(Step* step, const char* tag);
    ScheddStep* findStep(const string& stepId, const char* tag);
    // Existing entry (no reference taken) or a new one holding the tree's reference.
    ScheddStep* getStep(ZmStep* step, const char* tag);
    // Entry with a reference the caller releases with rel_ref, or null.
    ScheddJob* findJob(const string& jobId);
    // Existing entry (no reference taken) or a new one holding the tree's reference.
    ScheddJob* getJob(ZmJob* job);
    // The job, with a job reference the caller releases (job->rel_ref), or null.
    // The reference keeps the job alive across a concurrent deleteJob.
    ZmJob* fetchJob(const string& jobId);
    // 1 nothing inserted (null job, duplicate, or a step that could not go in:
    // the job is then taken out again), 0 the job and every step went in.
    int insertJob(Job* job, int fromSpool);
    ScheddStep* insertStep(ZmStep* step, int fromSpool);
    void deleteJob(Job* job);
    void displayScheddJobTree(const char* tag);
    // Calls fn on every step entry in tree order under a shared tree hold; fn
    // must not take the tree lock. The same for jobs.
    void forEachStep(const std::function<void(ScheddStep*)>& fn);
    void forEachJob(const std::function<void(ScheddJob*)>& fn);
    // True while a job in the tree holds the job queue key (its spool files are
    // named by it), under a shared tree hold.
    bool queueKeyHeld(int key);
    // Entries in the trees, under a shared tree hold.
    int jobCount();
    int stepCount();
    // Caller holds globalScheddTreeLock for writing: takes every entry out of the
    // trees, the steps of each job then the job, from the last job to the first.
    void releaseTrees(const char* caller);
    // The step tree dump of the hang-up signal; caller holds the tree lock shared.
    void printSteps(FILE* out);

    void setStepCounts(ScheddStep* entry);
    int stepCounter(int index);
    // Sets one counter outright (tests of the daemon's idle test).
    void setStepCounter(int index, int value);
    // Copies counters 0 to 9 (the machine record's step counts).
    void copyStepCounters(int out[10]);

    int createCluster();
    void doScanQueueJob(Job* job);

    // ---- step queueing ----------------------------------------------------------
    void requeueStep(ScheddStep* entry, int state);
    void dequeueStep(ScheddStep* entry);
    void enqueueStep(ScheddStep* entry);
    void requeueStepFlags(ScheddStep* entry, int holdFlags, long long userHoldTime, long long lastHoldTime,
                          long long lastSystemHoldTime);
    int markStepPending(ScheddStep* entry);
    void tryToEnqueue(ScheddStep* entry);
    void markStepRunning(ScheddStep* entry);
    // Start-up pass; takes the locks itself.
    void requeueAllSteps();

    // ---- state machine ------------------------------------------------------------
    void jobStatusCommand(ZvMachine* machine, ScheddStep* entry);
    // Thread body: arg is a StatusThreadArgs; releases its step reference.
    static void startJobStatusCommand(void* arg);
    int fsmCheck(int stepState, int currentStatus, int receivedStatus);
    int updateJobStatus(ScheddStep* entry, int code, int index);
    void purgeComplete(ScheddStep* entry, int index) { updateJobStatus(entry, 11, index); }
    void purgeIdle(ScheddStep* entry, int index) { updateJobStatus(entry, 15, index); }
    void purgeRemove(ScheddStep* entry, int index) { updateJobStatus(entry, 13, index); }
    void purgeReject(ScheddStep* entry, int index) { updateJobStatus(entry, 12, index); }
    void setStepMessages(ScheddStep* entry, int index);
    void syncNewStep(ScheddStep* entry);
    void handleCompletion(ScheddStep* entry);
    void switchToStarting(ScheddStep* entry, int code, int index);
    void switchToPreempted(ScheddStep* entry);

    // ---- completion, rejection, forced transitions --------------------------------
    void completeStep(ScheddStep* entry, int state);
    void completeNonRestartableJob(ScheddStep* entry, int mailId);
    void rejectStep(ScheddStep* entry, int index);
    void scheddRejectStep(ScheddStep* entry);
    // These start a thread (taking a step reference for it); the caller's locks
    // are not needed by the thread, which takes the step's lock itself.
    void forceReject(ScheddStep* entry, ZvMachine* machine, const string& reason);
    void forceIdle(ScheddStep* entry, int index);
    void forceRemove(ScheddStep* entry, int index);
    void forceRemoveByMachine(ScheddStep* entry, ZvMachine* machine);
    void noVerification(ScheddStep* entry, int index);
    void verifyJobStatus(ScheddStep* entry);
    void terminateCoscheduleSteps(ScheddStep* entry, int code);
    // Thread start's result (TI-n above 0, negative on failure; -1 for null).
    int startStepsTerminatedThread(ScheddJob* entry);
    void stepsHaveTerminated(ScheddJob* entry);

    // Threads started here that have not finished yet.
    int threadsRunning() const;
    // Rebuilds the entry's machine arrays from the step's machine list (after a
    // dispatch built it); statuses are taken from the list, queued ones queued.
    void attachMachines(ScheddStep* entry);

protected:
    // Run with the tree lock held (slot order as the daemon's vtable has them).
    virtual ScheddStep* doFindStep(const string& stepId);
    virtual ScheddStep* doFindStep(Step* step);
    virtual ScheddStep* doGetStep(ZmStep* step, const char* tag);
    virtual ScheddJob* doFindJob(const string& jobId);
    virtual void doDeleteJob(Job* job);
    virtual ScheddJob* doGetJob(ZmJob* job);

private:
    friend struct CoreThreads;
    friend struct CoreHooks;
    // The job tree's lock (outermost of the tree's locks) and the step counters' lock
    // (a leaf).
    Semaphore globalScheddTreeLock{1, 0, 0};
    Semaphore count_lock{1, 0, 0};
    // Argument of a status thread (owned by the thread).
    struct StatusThreadArgs {
        ScheddCore* core;
        ScheddStep* entry;
        ZvMachine* machine;
    };

    void countStep(ScheddStep* entry, int delta, const char* tag);
    void terminalEntryAction(ScheddStep* entry);
    void idleEntryAction(ScheddStep* entry);
    void applyRejectionLimit(ScheddStep* entry, bool* stop);
    bool rejectionLimitReached(ScheddStep* entry);
    void noteRejection(ScheddStep* entry, int index, Status* status);
    void storeStep(ScheddStep* entry);
    void threadStarted();
    void threadEnded();
    int removeInserted(ScheddJob* jobEntry, const std::vector<ScheddStep*>& inserted);
    // The job tree's entry leaves: its key is no longer held (tree lock held for writing).
    void forgetKey(ScheddJob* jobEntry);

    NeighbourDefaults defaults_;
    ScheddNeighbours n_;
    BTree stepTree_;
    BTree jobTree_;
    // The job queue keys of the job tree's entries, one per entry.
    std::unordered_multiset<int> queueKeys_;
    int counters_[SC_NUM_COUNTERS] = {};
    mutable Semaphore threads_lock_{1, 0, 0};
    int threads_ = 0;
};
