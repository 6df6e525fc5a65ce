// The scheduler daemon's spool: its three stores (job, reservation and
// fair-share queues), their start-up reads, the job files kept beside them
// (job command files, spooled executables, checkpoint files) and their sweep,
// the write-through of single steps, reservation numbers, and the reaction to a
// failing spool file system (self-drain, administrator mail, recovery).
//
// ScheddSpool is owned by the daemon, which implements SpoolHost. The daemon's
// own members map onto it as follows (ZmDaemon forwards):
//   createReservationQueue/createJobQueue/createFairShareQueue -> ScheddSpool::create*
//   readReservationQueue/readJobQueue -> ScheddSpool::read*   (SCHEDD_EXIT_SPOOL_READ through
//   SpoolHost::exitDaemon) checkSpool(ZmDaemon*) -> ScheddSpool::checkSpool()      (every scheduler interval
//   tick) removeJobFilesFromSpool, clearSpoolDirectory, createRid, clearJobQueueKey, preserveStep,
//   storeCompleteStepStatus -> the members of the same names closeSpoolStores -> ScheddSpool::closeStores()
// The store pointers (jobQueue, reservationQueue, fairShareQueue) stay owned here.
#pragma once

#include <set>
#include <vector>

#include "base/zvstring.h"
#include "store/FairShareQueue.h"
#include "store/JobQueue.h"
#include "sync/Semaphore.h"

class Context;
class ZvError;
class JobQueueTimer;

// Exit statuses of the scheduler when its spool fails at start-up: a store that
// cannot be created, one that cannot be read ("SPOOL ERROR:").
constexpr int SCHEDD_EXIT_SPOOL_CREATE = 1;
constexpr int SCHEDD_EXIT_SPOOL_READ = 28;

// What the spool handling needs of the daemon.
class SpoolHost {
public:
    virtual ~SpoolHost() = default;
    virtual string spoolDirectory() = 0;
    virtual std::vector<string> administrators() = 0;
    // Official name of this machine, for the mails.
    virtual string localMachineName() = 0;
    // Daemon state: 0 normal, 1 drained, 2 draining, 3 flushed, 4 flushing.
    virtual int scheddState() = 0;
    // scheddDrainedBeforeSpoolError: the last drain was an administrator's.
    virtual bool drainedBeforeSpoolError() = 0;
    // Hand DrainLocalScheddCommand (45, drain caused by a spool failure) or
    // ResumeLocalScheddCommand (46) to the local machine's send queue. Must not block.
    virtual void queueLocalDrain() = 0;
    virtual void queueLocalResume() = 0;
    // Ends the daemon with the code (start-up spool failures: SCHEDD_EXIT_SPOOL_READ).
    virtual void exitDaemon(int code) = 0;

    // Start-up: the job-tree rebuild of one job read from the spool (takes the
    // job over), then the requeue of every step.
    virtual void doScanQueueJob(Context* job) = 0;
    virtual void requeueAllSteps() = 0;
    // The reservation tree: its lock, and the insertion of a reservation read from
    // the spool (skipped when its id is there; takes the reservation over).
    virtual Semaphore& reservationTreeLock() = 0;
    virtual int reservationFromSpool(Context* reservation) = 0;

    // Jobs and steps (positions and job queue keys come from the SpoolModel).
    virtual string jobId(Context* job) = 0;
    virtual string stepId(Context* step) = 0;
    // The first step of the job carries the recurrence indicator (1).
    virtual bool jobRecurring(Context* job) = 0;
    // The step tree's entry of a step, with a reference (null when unknown), its
    // executable lock, and the release of that reference.
    virtual Context* findStep(Context* step) = 0;
    virtual Semaphore& executableLock(Context* entry) = 0;
    virtual void releaseStep(Context* entry) = 0;
    // The job's multicluster files.
    virtual void deleteClusterFiles(Context* job) = 0;
    // Step states: current and previous state, their names, and the shift that
    // sets previous := current, current := state, state time := now and the
    // step's recorded state := current.
    virtual int stepState(Context* step) = 0;
    virtual int stepPreviousState(Context* step) = 0;
    virtual const char* stateName(int state) = 0;
    virtual void shiftStepState(Context* step, int state) = 0;
};

class ScheddSpool;

// The job-queue writes of one order reach the disk together: while an OrderCommit
// lives on a thread, preserveStep (and so every step store of the state machine) on
// that thread commits without waiting, and done() waits once for all of them. An
// order answers after done(). An OrderCommit inside another leaves the wait to the
// outer one.
class OrderCommit {
public:
    // How done() brings the writes to the disk:
    //  WAIT: it waits for them;
    //  BEHIND: it starts their sync and answers at once (committed, they survive a
    //    kill of the daemon; orders answered one after another share the syncs);
    //  NEXT: not at all: the job queue's next sync by anyone takes them (for states a
    //    restart may re-derive).
    enum Sync { WAIT, BEHIND, NEXT };
    explicit OrderCommit(ScheddSpool& spool, Sync sync = WAIT);
    // waitForDisk false: NEXT.
    OrderCommit(ScheddSpool& spool, bool waitForDisk) : OrderCommit(spool, waitForDisk ? WAIT : NEXT) {}
    ~OrderCommit();
    OrderCommit(const OrderCommit&) = delete;
    OrderCommit& operator=(const OrderCommit&) = delete;
    // 0 when everything written is on the disk (or nothing was), -1 when the sync
    // failed (the store reports it as a spool error). Only the first call waits.
    int done();
    // Someone else brings the writes to the disk before they count (the start
    // orders' thread, before the orders go out): done() does not wait for them.
    void passOn() { sync_ = NEXT; }

private:
    friend class ScheddSpool;
    ScheddSpool& spool_;
    OrderCommit* outer_;
    Sync sync_;
    bool wrote_ = false;
    bool finished_ = false;
};

class ScheddSpool {
public:
    // timer: the compression timer the stores are registered with (may be null).
    ScheddSpool(SpoolHost* host, JobQueueTimer* timer);
    ~ScheddSpool();
    ScheddSpool(const ScheddSpool&) = delete;
    ScheddSpool& operator=(const ScheddSpool&) = delete;

    // Null on success, else a new error the caller reports and deletes.
    ZvError* createReservationQueue();
    ZvError* createJobQueue();
    ZvError* createFairShareQueue();
    void readReservationQueue();
    void readJobQueue();
    int removeJobFilesFromSpool();
    void clearSpoolDirectory(Context* job, int mode);
    int createRid();
    void clearJobQueueKey(int key);
    int preserveStep(Context* step);
    // True when the final state reached the spool.
    bool storeCompleteStepStatus(Context* step, int state);

    // Store error callbacks (argument: this ScheddSpool).
    static void setJobQueueSpoolError(void* spool, const char* function);
    static void setReservatiohQueueSpoolError(void* spool, const char* function);
    static void setFairshareQueueSpoolError(void* spool, const char* function);
    void setSpoolError(const char* function, const char* path);
    void sendSpoolFailureMail(const char* path, const char* function);
    void sendSpoolRecoveryMail(const char* path);
    // One mail naming the files damaged jobs were moved to at start-up.
    void sendDamagedJobsMail(const std::vector<std::string>& files);
    // The recovery test (scheduler interval timer thread).
    void checkSpool();
    // Deletes the stores (shutdown), after the caller has brought the fair-share copy up to date.
    void closeStores();

    bool spoolError();
    string spoolErrorPath();

    string job_queue_path;
    string reservation_queue_path;
    string fair_share_queue_path;
    JobQueue* jobQueue = nullptr;
    ReservationQueue* reservationQueue = nullptr;
    FairShareQueue* fairShareQueue = nullptr;
    // Jobs handed over by the job queue scan; consumed by readJobQueue.
    std::vector<Context*> spool_jobs;
    bool spool_error = false;
    string spool_error_path;
    Semaphore spoolErrorLock{1, 0, 0};

    // Spool file names.
    static string jcfName(const string& spool, int key);
    static string executableName(const string& spool, int key, int index);
    static string checkpointName(const string& spool, int key, int index);

private:
    string mailRecipients();
    void removeCheckpoint(const string& spool, const string& job_id, int key, int i);
    SpoolHost* host_;
    JobQueueTimer* timer_;
};
