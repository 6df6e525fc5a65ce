// Scale-across jobs across clusters: the central manager names a job and the
// remote clusters that take part (DistributeJob 173); the scheduler adds those
// clusters to every step's cluster list, then sends a distributing copy of the job
// (SubmitRemoteJob 137) to the first inbound scheduler of each, and reports each
// name it cannot serve (not configured, no inbound scheduler) back as
// DistributeFail (183). SendJobMap (108) stores a cluster's job map and credential
// map in the first step's cluster attribute and writes the step to the job queue.
// Both come only from this cluster's central manager.
#pragma once

#include <vector>

#include "TransAction.h"
#include "base/zvstring.h"

class ZmDaemon;
class ScheddJob;
class ScheddStep;
class Machine;

class DistributeJobInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
    // 0 (the per-cluster outcome is sent or reported, not answered).
    int distributeJob(ZmDaemon& d, const string& local);

    string job_id;
    ScheddJob* job = nullptr;
    // The job's step entries, looked up before the job lock (the tree lock comes
    // first), with their references.
    std::vector<ScheddStep*> entries;
    std::vector<string> names;
};

class SendJobMapInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// DistributeFail (183) to the central manager: step id, cluster, reason; one int
// answer (any value); sent at most six times.
class DistributeFailOutboundTransaction : public OutboundTransAction {
public:
    DistributeFailOutboundTransaction(const string& stepId, const string& cluster, int reason = 0);
    void do_command() override;
    int reInit(int attempts) override;

    string step_id, cluster;
    int reason;
    int attempts = 0;
    int attempt_limit = 5;
};
