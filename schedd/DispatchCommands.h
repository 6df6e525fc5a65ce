// Inbound transactions of dispatch and manager liaison: JobStart (3) and
// ScaleAcrossDispatch (110) from the central manager, the job list exchange
// (SendAllJobs 25, EnableNegotiatorQueue 118), MachineFailure (2), and the status
// and accounting reports of the node daemons (63, 158, 60, 160), which are taken
// only from a machine of their step (stepSenderFilter).
#pragma once

#include <vector>

#include "TransAction.h"
#include "base/zvstring.h"
#include "model/Status.h"

class ScheddStep;

class JobStartInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class SendAllJobsInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void log_trans_start() override;
    void do_command() override;
};

class EnableNegotiatorQueueInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// The status reports read the step id in stepSenderFilter: the sender must be a
// machine of that step.
class StepReportInbound : public InboundTransAction {
public:
    StepReportInbound(ZvStream& s, Machine* p);
    ~StepReportInbound() override;
    int stepSenderFilter() override;

protected:
    // Reads the step id (and for 63/158 the dispatch time); 0 on failure.
    virtual int readHead();
    // A report whose answer is one int gets it when its sender is no machine of the
    // step, so the node does not send it again and again (false: no answer).
    virtual bool refusalAnswer(int& answer) const {
        (void)answer;
        return false;
    }
    // The body's start: the head, read here unless the filter read it; false (the
    // result then 0) when it could not be read.
    bool headReady() {
        if (!headRead) headOk = readHead() != 0;
        if (!headOk) result = 0;
        return headOk;
    }
    const char* prefix_ = "STATUS_UPDATE:";
    string stepId;
    long long dispatchTime = 0;
    bool headRead = false;
    bool headOk = false;
};

class StatusUpdateInboundTransaction : public StepReportInbound {
public:
    using StepReportInbound::StepReportInbound;
    void set_thread_control() override;
    void do_command() override;

protected:
    // -1, as for an unknown step: the node drops its stale record of the step.
    bool refusalAnswer(int& answer) const override {
        answer = -1;
        return true;
    }
};

class HierarchicalStatusUpdateInboundTransaction : public StepReportInbound {
public:
    HierarchicalStatusUpdateInboundTransaction(ZvStream& s, Machine* p) : StepReportInbound(s, p) {
        prefix_ = "H_STATUS_UPDATE:";
    }
    void set_thread_control() override;
    void do_command() override;
    // Job command 161 to the listed machines: they drop a step this scheduler refused.
    void stepNotFound();

private:
    MachineStatusList reports_;
};

class AcctUpdateInboundTransaction : public StepReportInbound {
public:
    AcctUpdateInboundTransaction(ZvStream& s, Machine* p) : StepReportInbound(s, p) {
        prefix_ = "ACCT_UPDATE:";
    }
    void do_command() override;

protected:
    int readHead() override;
};

class HierarchicalAcctUpdateInboundTransaction : public StepReportInbound {
public:
    HierarchicalAcctUpdateInboundTransaction(ZvStream& s, Machine* p) : StepReportInbound(s, p) {
        prefix_ = "H_ACCT_UPDATE:";
    }
    void set_thread_control() override;
    void do_command() override;

protected:
    int readHead() override;

private:
    MachineStatusList reports_;
};

class MachineFailureInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
    // The answer: 1 stored, 0 not stored (undone), -1 unknown step or machine, -2 nothing.
    int updateStatusObjects(ScheddStep* e);

private:
    std::vector<string> failed_;
    std::vector<std::pair<Status*, int>> changed_;
    ZvMachine* last_ = nullptr;
};
