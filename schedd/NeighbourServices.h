// NeighbourServices: what the job tree and the step state machine ask of the rest
// of the scheduler daemon and of the subsystems around it (dispatch, job
// commands, checkpoint, multicluster, central manager and resource manager
// liaison, spool, history, fair share, mail). The daemon implements it; tests
// replace it with a recorder. Every call is made with the step's write lock held
// unless its comment says otherwise; implementations must not take the tree lock
// or the step's lock again.
#pragma once

#include <cstdint>

#include "base/zvstring.h"

class Job;
class Step;
class ScheddJob;
class ScheddStep;
class ZvMachine;

class NeighbourServices {
public:
    // Mail identifiers of notifyUser (their texts belong to the mail subsystem).
    enum MailId { MAIL_NONRESTARTABLE = 0, MAIL_ENDED = 1, MAIL_NOTRUN = 2, MAIL_REJECTED = 3, MAIL_RUNNING = 4 };

    virtual ~NeighbourServices() = default;

    // --- the daemon itself ---------------------------------------------------
    // Daemon state: 1 drained, 2 draining; other values are not drain states.
    virtual int daemonState() = 0;
    virtual void setDaemonState(int state) = 0;
    // Wakes the ContextTimer so the drained machine is reported at once.
    virtual void wakeContextTimer() = 0;
    // Accounting switches (bit 0x1: job history).
    virtual int accountingFlags() = 0;
    // Rejection limit (negative: none), its action (0 cancel) and hold setting.
    virtual int maxRejections() = 0;
    virtual int rejectAction() = 0;
    virtual int rejectHold() = 0;
    virtual int numberOfNetworks() = 0;
    virtual bool fairShareOn() = 0;

    // --- job commands (the remove, vacate and resume paths, hold, mail) ------
    virtual void removeStep(ScheddStep* entry) = 0;
    virtual void vacateStep(ScheddStep* entry) = 0;
    virtual void resumeStep(ScheddStep* entry) = 0;
    virtual void doJobRemoveCommand(ScheddStep* entry) = 0;
    virtual void holdStep(ScheddStep* entry, int holdType) = 0;
    virtual void notifyUser(ScheddStep* entry, MailId mail, int state) = 0;
    // Ends the job for good: history for unwritten steps, out of the spool and
    // the trees (the job tree's deleteJob). Called with the job's lock held.
    virtual void terminateJob(Job* job) = 0;

    // --- node tree and outbound step transactions -----------------------------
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

    // --- central manager, resource manager, front ends ---------------------------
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

    // --- spool, history, fair share ----------------------------------------------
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

    // --- checkpoint, reservations, multicluster -------------------------------
    virtual bool checkpointInProgress(ScheddStep* entry) = 0;
    virtual void releaseVirtualAddresses(ScheddStep* entry) = 0;
    virtual void tellCkptAPI(ScheddStep* entry) = 0;
    virtual void recordCkptFileName(ScheddStep* entry) = 0;
    // Whether the job's reservation has a further occurrence, so the job runs
    // again rather than ending (the spool reservation queue's answer).
    virtual bool reservationOccursAgain(ScheddJob* job) = 0;
    // Cluster output files at the job's end; 0 go on, 1 the job was ended here.
    virtual int clusterOutputFiles(ScheddJob* job) = 0;
};
