// What the central manager hears from the scheduler: the step reports of the tellCM
// family (JobStatusOutboundTransaction and its reject and completion forms), the job
// announcements JobArrived (7) and RecurringJobArrived (171), and the job list it
// fetches after a reset (SendAllJobs 25, released by EnableNegotiatorQueue 118).
// ScheddManagers is the core's ManagerLiaison.
//
// Reports travel on the scheduler's job-update queue to the central manager (one
// MachineQueue of the central manager's machine); SendAllJobs holds it and the
// frame's negotiator queue until EnableNegotiatorQueue, so no report overtakes the
// job list. With no central manager configured nothing is queued.
#pragma once

#include <cstdint>
#include <mutex>

#include "Neighbours.h"
#include "TransAction.h"
#include "base/zvstring.h"
#include "sync/Semaphore.h"

class ScheddManagers;
class ZmDaemon;
class ZvStream;

// A step report (8 Removed, 9 Running, 10 Completed, 11 Rejected, 12 Vacated,
// 98 Preempted, 99 Resumed, 114 Pending): step id, dispatch time (low 32 bits),
// the vacate-and-hold int for 12 to peers above version 201; ack int.
class JobStatusOutboundTransaction : public OutboundTransAction {
public:
    JobStatusOutboundTransaction(int command, const string& stepId, long long dispatchTime,
                                 int vacateAndHold);
    void do_command() override;

protected:
    // The class's own field after the dispatch time; 1 when it went.
    virtual int routeExtra() { return 1; }
    virtual const char* prefix() const { return "JobStatusOutTx:"; }
    string step_id_;
    long long dispatch_time_;
    int vacate_and_hold_;
};

class CMRejectOutboundTransaction : public JobStatusOutboundTransaction {
public:
    CMRejectOutboundTransaction(int command, const string& stepId, long long dispatchTime,
                                const string& machine)
        : JobStatusOutboundTransaction(command, stepId, dispatchTime, 0), machine_(machine) {}

protected:
    int routeExtra() override;
    const char* prefix() const override { return "CMRejectOutTx:"; }
    string machine_;
};

class CMCompletionOutboundTransaction : public JobStatusOutboundTransaction {
public:
    CMCompletionOutboundTransaction(int command, const string& stepId, long long dispatchTime, int code)
        : JobStatusOutboundTransaction(command, stepId, dispatchTime, 0), code_(code) {}

protected:
    int routeExtra() override;
    const char* prefix() const override { return "CMCompletionOutTx:"; }
    int code_;
};

// JobArrived (7) / RecurringJobArrived (171): the job under the transaction's route
// word, the ending integer; the ack (for 171 the binding occurrence id). Five failed
// sends are tolerated, then ResetCM.
class JobArrivedOutboundTransaction : public OutboundTransAction {
public:
    // managers: reset when the job could not be sent (none: only logged).
    JobArrivedOutboundTransaction(int command, ScheddJob* job, ScheddManagers* managers = nullptr);
    ~JobArrivedOutboundTransaction() override;
    void do_command() override;
    int reInit(int attempts) override;

    int retryCount = 0;
    int retryLimit = 5;

private:
    ScheddJob* job_;
    ScheddManagers* managers_;
};

class ScheddManagers : public ManagerLiaison {
public:
    explicit ScheddManagers(ZmDaemon& d) : d_(d) {}

    // ---- ManagerLiaison ----------------------------------------------------------------
    void tellCM(ScheddStep* e, int state, const char* machineName = nullptr) override;
    void tellClusterCMs(ScheddStep* e, int state) override;
    void stepStateChangeEvent(ScheddStep* e, int oldState, int code) override;
    void jobDeleteEvent(const string& fullName, const string& schedulerId) override;
    void returnJobKey(ScheddStep* e) override;
    void recordJobKeyInUse(Step* step) override;
    void tellFrontEnd(ScheddStep* e, int state) override;
    void writeGlobusLogFile(ScheddStep* e, int state) override;
    void recurringJobArrived(ScheddJob* job) override;
    bool reservationOccursAgain(ScheddJob* job) override;
    // JobArrived (7), retried five times, then ResetCM.
    void jobArrived(ScheddJob* job, bool direct) override;
    // ---- resets and machine updates (ManagerTransactions.cpp) ---------------------------
    // ScheddReset (22) to the central manager, and to the resource manager (whose
    // answer is the job key range).
    void resetCM();
    void resetResMgr();
    // The step counts and the daemon state for the machine updates.
    void updateZvMachine();
    void updateCentralManager();
    void updateResourceManager();
    // The counts of the last updateZvMachine (kMachineCountFields ints).
    void machineCounts(int* out);
    // Asks the multicluster layer to contact the other clusters' central managers when
    // this scheduler is an entry point of a scale-across main cluster; without one it
    // does nothing.
    void requestRemoteCMContacts();
    // The resets owed after a spool move, each flag under its own lock.
    void pleaseSendResetCM();
    void resetSendResetCM();
    bool doISendResetCM();
    void pleaseSendResetResmgr();
    void resetSendResetResmgr();
    bool doISendResetResmgr();
    // The central manager's silence watch: every answer (or its absence) to the machine
    // update, and the check of the machine update timer, which calls the daemon's
    // cmRecovery once per silence longer than CENTRAL_MANAGER_TIMEOUT.
    void centralManagerAnswered(bool ok);
    void checkCentralManager();

    // Removed (8) by the step id alone (queueRemovedReport).
    void reportRemovedId(const string& stepId) override { queueRemovedReport(d_, stepId); }
    // The lost API process's job is completed (CompleteJobCmd's body).
    void frontEndLost(const string& jobId, long long submitted) override;

    // The command of a state report to this cluster's central manager (0: none).
    static int reportCommand(int state);
    // The same report to another cluster's central manager (174 to 179; 0: none), and
    // the report itself, queued to that cluster's central manager.
    static int clusterReportCommand(int state);
    void tellClusterCM(ScheddStep* e, int state, const string& cluster);
    // The report transaction of a state (its reject or completion form), traced.
    static OutboundTransAction* newReport(int cmd, ScheddStep* e, int state, const char* machineName);
    // Logs and queues a report; the step may be null.
    void doTellCM(OutboundTransAction* t, ScheddStep* e, int state);
    // Queues t on the job-update queue to the central manager: 1 queued; 0 no
    // central manager (the 2539-436 lines; t is released).
    int queueJobUpdateToNegotiator(OutboundTransAction* t);
    // The Removed report that carries only a step id (an unknown step).
    static void queueRemovedReport(ZmDaemon& d, const string& stepId);
    // Holds / releases the central manager queues (SendAllJobs, EnableNegotiatorQueue).
    void drainNegotiator();
    void unblockNegotiator();
    // The job list of the built-in scheduler on s (route word 0x23000019); the count.
    int sendAllJobs(ZvStream& s);

private:
    ZmDaemon& d_;
    std::mutex held_m_;
    bool held_ = false;
    Semaphore machine_counts_lock_{1, 0, 0};
    int machine_counts_[12] = {};
    Semaphore send_reset_cm_lock_{1, 0, 0};
    bool send_reset_cm_ = false;
    Semaphore send_reset_resmgr_lock_{1, 0, 0};
    bool send_reset_resmgr_ = false;
    std::mutex cm_watch_lock_;
    int64_t cm_silent_since_ = 0;  // 0: the central manager answered last time
    bool cm_silence_told_ = false;
};
