// The starter's transactions with its node daemon: the outbound base with the retry
// rule of the node daemon route, the step request (SendJobStep 88) and the
// prestarted announcement (AvailableStarter 129); the inbound commands it serves.
#pragma once

#include "TransAction.h"
#include "model/Job.h"

class Starter;
class JobMgr;

// Route words of the step's transfers (sender, receiver, command).
constexpr uint32_t kRouteStartdToStarterJob = 0x45000058;   // node daemon -> starter, 88
constexpr uint32_t kRouteScheddToStarterJob = 0x25000058;   // scheduler -> starter, 88
constexpr uint32_t kRouteStarterToStartdJob = 0x54000058;   // starter -> node daemon, 88
constexpr uint32_t kRouteStartdToStarterStep = 0x45000080;  // node daemon -> starter, 128

// Retry rule of every starter transaction: retryLimit + 1 attempts on one route. A
// transaction that gives up on the node daemon's Unix socket sets the starter's
// transmitResult to TRANSMIT_FALLBACK (the route then moves to the stream port);
// one that gives up on the port sets TRANSMIT_FAILED.
class StarterOutboundTransaction : public OutboundTransAction {
public:
    StarterOutboundTransaction(int command, Starter* starter, int retryLimit = 3);
    int reInit(int attempts) override;

    // Set by the route before each series of attempts: "path <p>" or "port <n>".
    void setDestination(const string& what, bool unixPath) {
        destination_ = what;
        unix_path_ = unixPath;
    }

    int attemptCount = 0;
    int retryLimit;

protected:
    // The transaction's name in the retry lines.
    virtual const char* retryName() const { return transaction_name(command); }
    Starter* starter_;
    string destination_;
    bool unix_path_ = true;
};

// SendJobStep (88): asks the node daemon for the step; the decoded job goes to the
// starter (a fresh job per attempt, so a failed attempt leaves nothing half-filled).
// Sent to the step's scheduler instead (toScheduler), it fetches the full job: the
// decoded job is kept in fetched (one reference, the caller's) and the starter's own
// job is left alone.
class SendJobStepOutboundTransaction : public StarterOutboundTransaction {
public:
    SendJobStepOutboundTransaction(Starter* starter, const string& stepId, bool toScheduler = false);
    ~SendJobStepOutboundTransaction() override;
    void do_command() override;
    // 1 when the node daemon answered that no job data will come.
    int refused = 0;
    // The full job fetched from the scheduler (null until it came whole).
    Job* takeFetched() {
        Job* j = fetched_;
        fetched_ = nullptr;
        return j;
    }

private:
    string step_id_;
    Job* fetched_ = nullptr;
};

// AvailableStarter (129): a prestarted starter announces its process id.
class AvailableStarterOutboundTransaction : public StarterOutboundTransaction {
public:
    explicit AvailableStarterOutboundTransaction(Starter* starter);
    void do_command() override;
};

// ---- inbound

class StarterInbound : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;

    // Each command is taken only on the listener its senders reach, from them: the
    // node daemon's commands on the node daemon socket from root; the step's own
    // processes' commands on the child socket from the job's owner or root; the other
    // starters' task reports on the MPICH master port. 0 admits, 1 refuses (logged).
    int commandFilter() override;

protected:
    Starter* starter() const;
    // Switches to writing, writes 1 and ends the record; 1 on success.
    int ack();
};

// A command whose body orders the job manager. Until a job manager exists for the
// step it is logged and its connection closed; nothing is read or answered.
class JobManagerInbound : public StarterInbound {
public:
    using StarterInbound::StarterInbound;
    void do_command() override;

protected:
    virtual void order(JobMgr* mgr) = 0;
    const char* prefix() const;
};

#define ZV_STARTER_ORDER(Name)                      \
    class Name : public JobManagerInbound {         \
    public:                                         \
        using JobManagerInbound::JobManagerInbound; \
                                                    \
    protected:                                      \
        void order(JobMgr* mgr) override;           \
    };
ZV_STARTER_ORDER(JobLimitInboundTransaction)
ZV_STARTER_ORDER(StartupFailureInboundTransaction)
ZV_STARTER_ORDER(InitiateExecInboundTransaction)
ZV_STARTER_ORDER(QueryJobInboundTransaction)
ZV_STARTER_ORDER(CompleteJobInboundTransaction)
ZV_STARTER_ORDER(PreemptInboundTransaction)
ZV_STARTER_ORDER(UnpreemptInboundTransaction)
ZV_STARTER_ORDER(TaskInstancePidsUpdateInboundTransAction)
ZV_STARTER_ORDER(QwJobInfoInboundTransaction)
ZV_STARTER_ORDER(QwJobErrorInboundTransaction)
ZV_STARTER_ORDER(MoveSpoolJobsInboundTransaction)
ZV_STARTER_ORDER(SendMasterPortInboundTransaction)
// SendTaskStatus 168 on the MPICH master port: from a starter (root or the
// cluster's administrator account) on a machine of the step only.
class SendTaskStatusInboundTransaction : public JobManagerInbound {
public:
    using JobManagerInbound::JobManagerInbound;
    int stepSenderFilter() override;

protected:
    void order(JobMgr* mgr) override;
};
ZV_STARTER_ORDER(SignalJobInboundTransaction)
ZV_STARTER_ORDER(RejectJobInboundTransaction)
ZV_STARTER_ORDER(CkptOrderInboundTransaction)
ZV_STARTER_ORDER(CkptUpdateInboundTransaction)
#undef ZV_STARTER_ORDER

class PingInboundTransaction : public StarterInbound {
public:
    using StarterInbound::StarterInbound;
    void do_command() override;
};

class SendJobInboundTransaction : public StarterInbound {
public:
    using StarterInbound::StarterInbound;
    void do_command() override;
};

class JobStepInboundTransaction : public StarterInbound {
public:
    using StarterInbound::StarterInbound;
    void do_command() override;
};

// Registers the starter's inbound command table on the frame.
void registerStarterCommands(Starter* starter);
