// Requests of the processes on a step's machines (SendExecutable 59, SendJobStep 88,
// SendCredentials 81, MpichReady 164, MpichTerminateStep 166, UpdateQOM 260). Each
// reads its step id in stepSenderFilter, so only a machine of the step is served.
#pragma once

#include "DispatchCommands.h"
#include "HeldStep.h"

class ZmDaemon;

class TaskRequestInbound : public StepReportInbound {
public:
    TaskRequestInbound(ZvStream& s, Machine* p, const char* prefix) : StepReportInbound(s, p) {
        prefix_ = prefix;
    }

protected:
    int readHead() override;
    // The step of stepId, found under tag and write-locked; nothing held (and
    // invalid logged with the id) when it or its step is missing.
    HeldStep lockedStep(ZmDaemon& d, const char* tag, const char* invalid);
    // The step id, then one value; 1, or 0 with the line of what was missing logged.
    template <class T>
    int readStepAnd(T& value, const char* noStep, const char* noValue) {
        const char* missing = !stream->route(stepId) ? noStep : !stream->route(value) ? noValue : nullptr;
        if (missing) dprintfx(D_ALWAYS, "%s", missing);
        return missing ? 0 : 1;
    }
};

class SendExecutableInboundTransaction : public TaskRequestInbound {
public:
    SendExecutableInboundTransaction(ZvStream& s, Machine* p)
        : TaskRequestInbound(s, p, "SEND_EXECUTABLE:") {}
    // A machine that is not the step's gets the answer 0 (not found).
    int stepSenderFilter() override;
    void do_command() override;
};

class SendJobStepInboundTransaction : public TaskRequestInbound {
public:
    SendJobStepInboundTransaction(ZvStream& s, Machine* p) : TaskRequestInbound(s, p, "SEND_JOB_STEP:") {}
    void do_command() override;
};

class SendCredentialsInboundTransaction : public TaskRequestInbound {
public:
    SendCredentialsInboundTransaction(ZvStream& s, Machine* p)
        : TaskRequestInbound(s, p, "SEND_CREDENTIALS:") {}
    void do_command() override;
};

class MpichReadyInboundTransaction : public TaskRequestInbound {
public:
    MpichReadyInboundTransaction(ZvStream& s, Machine* p) : TaskRequestInbound(s, p, "MPICH_READY:") {}
    void do_command() override;

protected:
    int readHead() override;

private:
    int port_ = 0;
};

class MpichTerminateStepInboundTransaction : public TaskRequestInbound {
public:
    MpichTerminateStepInboundTransaction(ZvStream& s, Machine* p)
        : TaskRequestInbound(s, p, "MPICH_TERMINATE:") {}
    void do_command() override;

protected:
    int readHead() override;

private:
    string error_;
};

class UpdateQOMInboundTransaction : public TaskRequestInbound {
public:
    UpdateQOMInboundTransaction(ZvStream& s, Machine* p) : TaskRequestInbound(s, p, "UpdateQOM:") {}
    void do_command() override;

protected:
    int readHead() override;

private:
    int value_ = 0;
    long long value64_ = 0;
};

// RmJobStepStart (217): the resource manager starts an Idle step on the machines it
// chose (RmStartJobStepParms); only from the current resource manager host. Answers
// -2 unknown step, -3 not Idle, else the start's result (1 Pending, -1 refused).
class RmStartJobStepInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    int commandFilter() override;
    void do_command() override;
};
