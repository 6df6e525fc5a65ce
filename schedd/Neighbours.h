// What the job tree and the step state machine (ScheddCore) ask of the daemon and of
// the subsystems around it, one small interface per neighbour. ScheddCore holds one
// of each (ScheddNeighbours); a neighbour that is not given gets its default
// (NeighbourDefaults.h), which logs what is not built yet and does nothing else.
// A later subsystem adds one class implementing its interface and one wiring line in
// the daemon's constructor; a test gives only the interfaces it records.
//
// Every call is made with the step's write lock held unless its comment says
// otherwise; implementations must not take the tree lock or the step's lock again.
#pragma once

#include <cstdint>

#include "base/zvstring.h"

class Job;
class Step;
class ScheddJob;
class ScheddStep;
class ZvMachine;

// The daemon's own state and settings.
class ScheddSettings {
public:
    virtual ~ScheddSettings() = default;
    // Daemon state: 1 drained, 2 draining; other values are not drain states.
    virtual int daemonState() = 0;
    virtual void setDaemonState(int state) = 0;
    // Wakes the ContextTimer so the drained machine is reported at once.
    virtual void wakeContextTimer() = 0;
    // Accounting switches (bit 0x1: job history, 0x8: reservation history).
    virtual int accountingFlags() = 0;
    // Rejection limit (negative: none), its action (0 cancel) and hold setting.
    virtual int maxRejections() = 0;
    virtual int rejectAction() = 0;
    virtual int rejectHold() = 0;
    virtual int numberOfNetworks() = 0;
    virtual bool fairShareOn() = 0;
};

// The daemon's spool stores, history files and fair-share table.
class ScheddStores {
public:
    virtual ~ScheddStores() = default;
    // Writes the step (with its job) to the spool job queue.
    virtual void storeStep(ScheddStep* entry) = 0;
    virtual void storeCompleteStepStatus(Step* step, int state) = 0;
    // Appends the step's record to the job history file; marks it written.
    virtual void appendHistory(ScheddStep* entry) = 0;
    // Next job number from the spool job queue; -1 when there is none.
    virtual int nextJobNumber() = 0;
    // Clears the job's spool files (mode 1: the job ends for good).
    virtual void clearSpoolDirectory(Job* job, int mode) = 0;
    // Takes the fair-share data at completion, adds it to the table and sends it.
    virtual void takeFairShareData(ScheddStep* entry) = 0;
    virtual void addFairShareData(ScheddStep* entry) = 0;
    // Ends the job for good: history for unwritten steps, out of the spool and the
    // trees (the job tree's deleteJob). Called with the job's lock held.
    virtual void terminateJob(Job* job) = 0;
};

// The node tree and the step's outbound transactions (dispatch).
class NodeTreeDispatch {
public:
    virtual ~NodeTreeDispatch() = default;
    // Job command to the step's nodes; 1 sent (or nothing was left to tell), 0 failure.
    virtual int sendCommands(ScheddStep* entry, int command) = 0;
    // Job command 17 (removal of the step's files) with id and dispatch time to
    // every node group of the step.
    virtual void sendRemoveFiles(ScheddStep* entry) = 0;
    // InitiateExec (64) to the node daemon of the step's first machine.
    virtual void queueInitiateExec(ScheddStep* entry, ZvMachine* firstMachine) = 0;
    // StartdPreempt (95) to the node daemon of the machine.
    virtual void queueStartdPreempt(ScheddStep* entry, ZvMachine* machine) = 0;
    // Creates the dispatch usage of one machine of a step going Pending.
    virtual void createDispatchUsage(ScheddStep* entry, int index) = 0;
    virtual void releaseVirtualAddresses(ScheddStep* entry) = 0;
};

// Job control (the remove, vacate and resume paths, holds) and mail to users.
class JobControl {
public:
    // Mail identifiers of notifyUser (their texts belong to the mail subsystem).
    enum MailId {
        MAIL_NONRESTARTABLE = 0,
        MAIL_ENDED = 1,
        MAIL_NOTRUN = 2,
        MAIL_REJECTED = 3,
        MAIL_RUNNING = 4
    };

    virtual ~JobControl() = default;
    virtual void removeStep(ScheddStep* entry) = 0;
    virtual void vacateStep(ScheddStep* entry) = 0;
    virtual void resumeStep(ScheddStep* entry) = 0;
    virtual void doJobRemoveCommand(ScheddStep* entry) = 0;
    virtual void holdStep(ScheddStep* entry, int holdType) = 0;
    virtual void notifyUser(ScheddStep* entry, MailId mail, int state) = 0;
    // VacateJob (56) to every machine of the step, for a purge of one of them. Called
    // under the purged machine's lock, without the step's lock (it takes it shared).
    virtual void queueVacateOrder(ScheddStep* entry) = 0;
};

// The central manager, the resource manager, reservations and interactive front ends.
class ManagerLiaison {
public:
    virtual ~ManagerLiaison() = default;
    // Step state reports to the central manager; a rejection may name the machine.
    virtual void tellCM(ScheddStep* entry, int state, const char* machineName = nullptr) = 0;
    // The step's end as removed (10) to the central managers of its clusters.
    virtual void tellClusterCMs(ScheddStep* entry, int state) = 0;
    // Resource manager events (queued under "scheduler_registrations").
    virtual void stepStateChangeEvent(ScheddStep* entry, int oldState, int code) = 0;
    virtual void jobDeleteEvent(const string& fullName, const string& schedulerId) = 0;
    // Returns / records as used the job key of a parallel step of an outside scheduler.
    virtual void returnJobKey(ScheddStep* entry) = 0;
    virtual void recordJobKeyInUse(Step* step) = 0;
    // The interactive job's front end: state change, and the per-state log line.
    virtual void tellFrontEnd(ScheddStep* entry, int state) = 0;
    virtual void writeGlobusLogFile(ScheddStep* entry, int state) = 0;
    // RecurringJobArrived (171) for a job returning to Idle; called with the job lock.
    virtual void recurringJobArrived(ScheddJob* job) = 0;
    // Whether the job's reservation has a further occurrence, so the job runs
    // again rather than ending (the spool reservation queue's answer).
    virtual bool reservationOccursAgain(ScheddJob* job) = 0;
    // A new job of this scheduler for the central manager (JobArrived 7): straight
    // onto the manager's queue when direct, else onto the job-update queue. Called
    // with the job's first step locked. Until the liaison is wired it only logs.
    virtual void jobArrived(ScheddJob* job, bool direct);
    // A step that is not in the job tree (any more), reported as Removed (8) to the
    // central manager by its id alone. Until the liaison is wired it only logs.
    virtual void reportRemovedId(const string& stepId);
    // The interactive job's API process stopped answering its heartbeat: the job is
    // completed (on the heartbeat's own thread, without locks). Until the liaison is
    // wired nothing is done.
    virtual void frontEndLost(const string& jobId, long long submitted) { (void)jobId, (void)submitted; }
};

// Checkpoint and the user proxy.
class CheckpointProxy {
public:
    virtual ~CheckpointProxy() = default;
    virtual bool checkpointInProgress(ScheddStep* entry) = 0;
    virtual void tellCkptAPI(ScheddStep* entry) = 0;
    virtual void recordCkptFileName(ScheddStep* entry) = 0;
    // Tells the node daemon of the step's first machine to abort the running
    // checkpoint and marks the step to be removed when the checkpoint ends.
    virtual void abortCheckpoint(ScheddStep* entry) = 0;
};

// Jobs between clusters.
class Multicluster {
public:
    virtual ~Multicluster() = default;
    // Cluster output files at the job's end; 0 go on, 1 the job was ended here.
    virtual int clusterOutputFiles(ScheddJob* job) = 0;
    // The scale-across main cluster's name ("" when there is none), whether this
    // cluster is it, and whether this machine is one of its inbound machines.
    virtual string scaleAcrossMainCluster() { return ""; }
    virtual bool isScaleAcrossMain() { return false; }
    virtual bool amIInboundMachine(const string&) { return false; }
    // Contacts the remote clusters' central managers.
    virtual void requestRemoteCMContacts() {}
};

// The neighbours a ScheddCore is built with; null ones get their defaults.
struct ScheddNeighbours {
    ScheddSettings* settings = nullptr;
    ScheddStores* stores = nullptr;
    NodeTreeDispatch* nodeTree = nullptr;
    JobControl* jobControl = nullptr;
    ManagerLiaison* managers = nullptr;
    CheckpointProxy* checkpoint = nullptr;
    Multicluster* multicluster = nullptr;
};
