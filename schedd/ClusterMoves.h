// Jobs leaving this cluster: RemoveMovedJob (144) ends a move at the job's scheduler
// (0: the job lives on the other cluster now, the owner is mailed and the steps are
// removed here; another code: the move failed and the hold is released), and
// RemoveDuplicateRemoteJob (148) removes a copy that met a job of the same name on
// the cluster it was sent to.
//
// Who may send: 144 a scheduler of this cluster, and its code 0 counts only for a
// job whose routing record marks it as moving; 148 the central manager or an
// administrator.
#pragma once

#include "TransAction.h"
#include "base/zvstring.h"

class ZmDaemon;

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

void registerClusterMoveCommands(ZmDaemon& d);
