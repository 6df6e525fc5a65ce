// Jobs leaving this cluster. MoveJob (143, from the central manager, answered -1
// at once) moves an Idle job to another cluster: every step is checked (Idle, not
// already moving) and marked, the routing record becomes a move toward the target,
// the steps are stored and the job is sent: by this scheduler when it is an
// outbound scheduler for the target, else forwarded to the first local outbound
// scheduler. A move that fails on the way puts back what it changed (the marks, the
// routing record), releases the hold and tells the waiting command. RemoveMovedJob (144) ends a move at the
// job's scheduler (0: the job lives on the other cluster now, the owner is mailed and the steps are removed
// here; another code: the move failed and the hold is released), and RemoveDuplicateRemoteJob (148) removes a
// copy that met a job of the same name on the cluster it was sent to.
//
// Who may send: 144 a scheduler of this cluster, and its code 0 counts only for a
// job whose routing record marks it as moving; 148 the central manager or an
// administrator.
#pragma once

#include "TransAction.h"
#include "base/zvstring.h"

class ZmDaemon;
class ScheddJob;
class Machine;

// The step entry's mark of a move under way (ScheddStep::flags).
constexpr int SS_MOVING = 0x400;

class MoveJobInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class RemoveMovedJobInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class RemoveDuplicateRemoteJobInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// RemoveMovedJob to the job's scheduler: job id, return code; one int answer, 1
// taken. Sent at most six times.
class RemoveMovedJobOutboundTransaction : public OutboundTransAction {
public:
    RemoveMovedJobOutboundTransaction(const string& jobId, int rc);
    void do_command() override;
    int reInit(int attempts) override;

    string job_id;
    int rc;
    int failed = 0;
    int allowed = 5;
};

// Queues RemoveMovedJob for the job to the scheduler on host; without a machine for
// the host nothing is sent and the line is logged.
void queueRemoveMovedJob(ZmDaemon& d, const string& host, const string& jobId, int rc);

// A move that did not take the job away (RemoveMovedJob with a failure, or a send
// that gave up here): the moving marks go, so the job may be moved again, and its
// hold is released. The caller holds the thread control.
void giveBackMovedJob(ZmDaemon& d, const string& jobId, const char* fn);
