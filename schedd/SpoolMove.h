// Spool moves: this scheduler takes over the jobs of a fenced scheduler's spool, one
// job per MoveSpoolJobsCmd (156) from the spool move command (docs/admin.md has the
// exchange). The job is made this scheduler's (a new spool number, this host as its
// scheduler host), its files received and the job stored; then the central manager
// (the system's own jobs) or the resource manager (registered outside schedulers'
// jobs) moves it too, the node daemons of its active steps learn the new host, an
// interactive job's launcher is told, and the requester gets one report per job.
//
// Only an administrator (by the connection's authenticated uid) may move jobs. The
// requesting connection waits for the manager's answer without the global thread
// control. Each manager, node and launcher transaction holds a reference on the job.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "TransAction.h"
#include "base/zvstring.h"

class Job;
class ZmDaemon;
class ZmJob;
class ZvMachine;

// 156 from the spool move command.
class MoveSpoolJobsInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// The requesting transaction's wait for the manager's outcome: signalled once, with
// the confirmation (later signals do nothing).
class MoveSpoolWaiter {
public:
    void signal(int confirmed);
    // The confirmation once signalled.
    int wait();

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    int confirmed_ = 0;
};

// 156 to the central manager (cm true) or the resource manager: the job id, the
// source and this scheduler's host; the answer 1 moved, 2 unknown job, 4 source not
// fenced, 5 this scheduler fenced, other values an error.
class MoveSpoolJobsManagerOutboundTransaction : public OutboundTransAction {
public:
    MoveSpoolJobsManagerOutboundTransaction(ZmDaemon& d, bool cm, ZmJob* job, const string& sourceHost,
                                            int lastJob, std::shared_ptr<MoveSpoolWaiter> waiter);
    ~MoveSpoolJobsManagerOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override;
    int confirmed() const { return confirmed_; }

private:
    // The job stays with this scheduler without a confirmation (answer 2 or given up).
    void keepUnconfirmed(const char* fn);
    void signal();
    ZmDaemon& d_;
    bool cm_;
    ZmJob* job_;
    string jobId_, source_;
    int lastJob_;
    int attempts_ = 0, limit_ = 3;
    int confirmed_ = 0;
    std::shared_ptr<MoveSpoolWaiter> waiter_;
};

// 156 to a node daemon of an active step: the step id, this host and (peers of 160
// and above) the dispatch time in 32 bits; the answer 1 updated, 2 unknown step, 3
// already terminated.
class MoveSpoolJobsStartdOutboundTransaction : public OutboundTransAction {
public:
    MoveSpoolJobsStartdOutboundTransaction(ZmDaemon& d, ZmJob* job, const string& stepId,
                                           long long dispatchTime, int lastJob, ZvMachine* node);
    ~MoveSpoolJobsStartdOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override;

private:
    ZmDaemon& d_;
    ZmJob* job_;
    string stepId_;
    long long dispatchTime_;
    int lastJob_;
    ZvMachine* node_;
    int attempts_ = 0, limit_ = 3;
};

// 156 to an interactive job's launcher: the job id and this host.
class MoveSpoolJobsAPIOutboundTransaction : public OutboundTransAction {
public:
    MoveSpoolJobsAPIOutboundTransaction(ZmDaemon& d, ZmJob* job);
    ~MoveSpoolJobsAPIOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override;

private:
    ZmDaemon& d_;
    ZmJob* job_;
    int attempts_ = 0, limit_ = 3;
};

namespace spoolmove {
// One report to the spool move requester at host:port (command 156 to the command
// API): the job id, the data type, the code, the message, the flag.
void sendMoveSpoolReturnData(Job* job, int dataType, int code, const string& message, int port,
                             const string& host, int flag);
// "<job id>@<schedd host>" and a step's "<step id>@<schedd host>".
string qualifiedId(Job* job);
}  // namespace spoolmove
