// Job control of the node's running steps: the transactions to a step's starter
// (SignalJob 219, Preempt 95, Unpreempt 96, CompleteJob 89, InitiateExec 64), who
// may order them, and the entry points that the scheduler's direct commands
// (StepCommands.cpp) and the tree's job commands share.
//
// The step actions themselves are members of StartdStep and StarterTable
// (StepControl.cpp): preempt, unpreempt, stop, resume, kill_job, vacate_order,
// ckpt_and_vacate_order, suspend_order, resume_order; terminate_job and the
// table's vacate_order. Locking as each declaration says.
#pragma once

#include <functional>

#include "StarterChannel.h"
#include "base/zvstring.h"

class Machine;
class StartdStep;
class NodeFrame;
class StarterTable;

// SignalJob (219): a signal for the step's processes, then (types 53 and 56) the
// starter's remove, kill or vacate order. Sent at most four times.
class SignalJobOutboundTransaction : public OutboundTransAction {
public:
    SignalJobOutboundTransaction(const string& stepId, int signal, int commandType, int termSignal);
    void do_command() override;
    int reInit(int attempts) override;
    string step_id;
    int signal, command_type, term_signal;
    int retry_count = 3;
};

// Preempt (95) with the step's adapter_preemptable flag, Unpreempt (96) without
// data. Sent at most four times.
class PreemptOutboundTransaction : public OutboundTransAction {
public:
    PreemptOutboundTransaction(int command, int preemptable);
    void do_command() override;
    int reInit(int attempts) override;
    int preemptable;
    int retry_count = 3;
};

// CompleteJob (89): a lost one terminates the step (NOT_OK); InitiateExec (64): a
// lost one vacates it. Both hold a reference on the step.
class StepOrderOutboundTransaction : public StartdOutboundTransaction {
public:
    StepOrderOutboundTransaction(int command, StartdStep* step);
    void do_command() override;
    int reInit(int attempts) override;
};

namespace zv {
namespace control {

// The scheduler a step takes commands from: the machine that gave it, else its
// job's scheduler host.
string stepScheduler(StartdStep* step);
// 1 when peer may send a job command about the step of that id: a scheduler of the
// configuration (SCHEDD_HOST) and, for a step in the table or a step whose files
// are in the terminated directory, that step's own scheduler. Refusals are logged
// with what (the command's log prefix).
bool scheddMaySend(NodeFrame& frame, StarterTable& table, Machine* peer, const string& stepId,
                   const char* what);

// The step's status file in the execute directory ("job_status.<id>") and in the
// terminated directory.
string statusFilePath(const string& stepId);
string terminatedStatusPath(const string& stepId);
// 1 when the step's status file exists in the execute or the terminated directory.
int statusFileExists(const string& stepId);

// The orders queued to a step's starter (no lock needed).
void queueSignal(StartdStep* step, int signal, int commandType, int termSignal);
void queueCompleteJob(StartdStep* step);
void queueInitiateExec(StartdStep* step);

// The checkpoint interval of a step paused (false) or run again (true) by stop,
// resume and the polling policy; set by the checkpoint scheduling.
extern std::function<void(StartdStep*, bool)> ckptIntervalHook;

// Test settings: the seconds a step may stay killing before it is sent SIGKILL
// (240), pending before it is verified (300), and the shutdown's wait for its
// starters (60).
int forceKillSeconds();
int pendingSeconds();
int shutdownWaitSeconds();

}  // namespace control
}  // namespace zv
