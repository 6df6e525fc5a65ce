// Job operations of API processes and users on jobs of this scheduler: JobCheck (72),
// CompleteJob (89), DeleteJob (204), JobIdle (205) and the job control requests
// JobControlSigCmd (220), JobControlResumeCmd (221) and JobControlPreempt (222).
// Each answers integers as its request says. Whoever asks must be the job's owner
// or an administrator, by the connection's authenticated uid: a user name in the
// request is never trusted.
#pragma once

#include <vector>

#include "TransAction.h"
#include "base/zvstring.h"

class Job;
class Machine;
class ScheddJob;
class ZmDaemon;
class ZvStream;

class JobCheckInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class CompleteJobInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class JobDeleteInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class JobIdleInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class JobControlSignalInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class JobControlResumeInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class JobControlPreemptInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

namespace apijobs {

// 0 the job is in the tree with this submission time, else -1.
int jobCheckCommand(ZmDaemon& d, const string& jobId, long long submitted);
// Completes every step of the job (submitted 0: any submission time); 0 started,
// -1 refused. The daemon itself calls it when an interactive job's API process is lost.
int completeJobCommand(ZmDaemon& d, const string& jobId, long long submitted);

// Whether the connection's authenticated user owns the job or is an administrator.
bool mayActOn(ZmDaemon& d, const ZvStream& s, Machine* peer, Job* job);

// The ids an id text names: the step itself, or every step of the job, in order.
// False when the text names neither a step nor a job of the tree.
bool listedSteps(ZmDaemon& d, const string& id, std::vector<string>& out, bool* isJob = nullptr);

}  // namespace apijobs
