// Remote commands between clusters, the scheduler's half.
//
// Issuing cluster: a command process hands its RemoteCommand to its scheduler as
// RemoteCmd (135); the scheduler answers 0, records itself as the forwarding
// scheduler and sends the command on as ScheddRemoteCmd (142) to the target
// cluster's inbound schedulers in turn. Return data for the command comes back as
// RemoteReturnCmd (136) and is relayed to the command's host and port; a job move's
// completing data also orders RemoveMovedJob (144) from the job's scheduler.
//
// Target cluster: an inbound scheduler takes 142 from an outbound scheduler of the
// issuing cluster, maps the requesting user (and for cancel, hold and job queries
// the user list) through the user mapper exit, and passes the command on by kind:
// priority, cancel and hold as 38, 39, 40 and modify as 35 to its central manager,
// a checkpoint order (94) to the job's scheduler, queries to the query transactions
// (MulticlusterQueries.cpp). Every outcome goes back as return data (136) to the
// forwarding scheduler. RemoteCkptUpdate (146) from the job's scheduler becomes
// checkpoint return data the same way.
//
// Who may send: 135 a user, whose record names that user (its authenticated uid);
// 142 only an outbound scheduler of the cluster it names as its origin; 136 only a
// scheduler of a joined cluster; 146 a scheduler of this cluster. Every record is
// sealed by its sender and checked.
#pragma once

#include <memory>
#include <vector>

#include "TransAction.h"
#include "base/zvstring.h"
#include "model/RemoteCmd.h"
#include "model/ReturnData.h"

class Job;
class ZmDaemon;
class Machine;
class ZvMachine;
class ZvConfig;

using RemoteCommandPtr = std::shared_ptr<RemoteCommand>;

// What the remote commands ask of the multicluster part (Multicluster.h).
namespace mcroutes {
// The local cluster's name, "" without a multicluster configuration.
string localCluster(ZmDaemon& d);
// Whether cluster is a joined cluster.
bool joined(ZmDaemon& d, const string& cluster);
// The local cluster's outbound scheduler hosts, in order.
std::vector<string> localOutbound(ZmDaemon& d);
// This host is an inbound scheduler for that joined cluster; an outbound scheduler
// of the local cluster (for a joined cluster).
bool amIInbound(ZmDaemon& d, const string& cluster);
bool amIOutbound(ZmDaemon& d, const string& cluster);
// The inbound scheduler hosts of a joined cluster; non-zero with why when the
// cluster is not configured (the list may be empty).
int remoteInboundSchedds(ZmDaemon& d, const string& cluster, std::vector<string>& out, string& why);
// The peer is an outbound scheduler host of that cluster.
bool peerIsOutboundOf(ZmDaemon& d, Machine* peer, const string& cluster);
// Queues t to the scheduler on host of a joined cluster (the queue between
// clusters' schedulers); false (t released) when it cannot be queued.
bool queueToCluster(ZmDaemon& d, const string& host, const string& cluster, OutboundTransAction* t);
// Queues t on the scheduler queue of m (a scheduler of this cluster).
void queueToSchedd(ZmDaemon& d, Machine* m, OutboundTransAction* t);
}  // namespace mcroutes

// The three return-data calls.
namespace mcreturn {
// Return data of a command: rc, cmd, the return type (1 issuing side: straight to
// the command; 0 target side: to the forwarding scheduler of orig_cluster), the data
// type (flags: 1 final), the text.
void sendCmdReturnData(ZmDaemon& d, const RemoteCmdParms& r, int returnType, int dataType, int cmd, int rc,
                       const string& text);
// The data to the scheduler host of a cluster as RemoteReturnCmd (136); relayed
// directly when that is this scheduler.
void sendReturnData(ZmDaemon& d, const ReturnDataPtr& data, const string& cluster, const string& scheddHost);
// Return data to the submitter of a job (or the command that moves it), waiting on
// a port of its own (the job's frontend port) on its host (the move's issuing host):
// the return type (1 the cluster that sends the job: straight there; 0 the cluster
// that takes it: as RemoteReturnCmd 136 through the scheduler that sent the job,
// which relays them), the data type (0 informational, 1 final), the command (34,
// 143, -1), the status (0 or negative) and the text. A move's data are of the MOVE
// kind, with the job id and the scheduler that holds the job. Nothing goes without
// a port or a routing record.
void sendSubmitReturnData(ZmDaemon& d, Job* job, int returnType, int dataType, int cmd, int status,
                          const string& text);
// Relays data to the command waiting on its desthostname and socketport.
void relayToCommand(ZmDaemon& d, const ReturnDataPtr& data);
}  // namespace mcreturn

class RemoteCmdInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class ScheddRemoteCmdInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
    // 0 mapped or nothing to map; -1 failed, after the failure was returned.
    int RemoteCmdUserMapper(RemoteCommand& c);
    int RemoteCmdUserListMapper(RemoteCommand& c);

private:
    int ack(int value);
    ZmDaemon* d_ = nullptr;
};

class RemoteReturnInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class ScheddRemoteCkptUpdateInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// ScheddRemoteCmd (142) to the target cluster's inbound schedulers in turn: up to
// three more sends each, then the next; none left: 2539-852 to the command.
class RemoteCmdOutboundTransaction : public OutboundTransAction {
public:
    RemoteCmdOutboundTransaction(ZmDaemon& d, RemoteCommandPtr c, std::vector<string> inbound,
                                 size_t index = 0);
    void do_command() override;
    int reInit(int attempts) override;

    int attempts = 0;
    int attempt_limit = 3;

private:
    ZmDaemon& d_;
    RemoteCommandPtr c_;
    std::vector<string> inbound_;
    size_t index_;
};

// A remote command sent on (to the central manager or the job's scheduler): the
// command, its attempts against the limit, and the outcome of the last exchange.
class RemoteCommandOutbound : public OutboundTransAction {
public:
    int attempts = 0;
    int attempt_limit = 3;
    int transaction_rc = 0;

protected:
    RemoteCommandOutbound(ZmDaemon& d, int command, RemoteCommandPtr c, int receiver);
    // One more attempt within the limit (1); past it the command's issuer gets the
    // 2539-849 return data with rc and label names the transaction in the trace (0).
    int retryOrGiveUp(const char* label, int rc);

    ZmDaemon& d_;
    RemoteCommandPtr c_;
};

// Priority, cancel and hold (38, 39, 40) to the central manager.
class UserCmdOutboundTransaction : public RemoteCommandOutbound {
public:
    UserCmdOutboundTransaction(ZmDaemon& d, int command, RemoteCommandPtr c);
    void do_command() override;
    int reInit(int attempts) override;
};

// Modify (35) to the central manager; its answer goes back as modify return data.
class ModifyCmdOutboundTransaction : public RemoteCommandOutbound {
public:
    ModifyCmdOutboundTransaction(ZmDaemon& d, RemoteCommandPtr c);
    void do_command() override;
    int reInit(int attempts) override;
};

// The checkpoint order (94, remote form) to the job's scheduler.
class CkptCmdOutboundTransaction : public RemoteCommandOutbound {
public:
    CkptCmdOutboundTransaction(ZmDaemon& d, RemoteCommandPtr c);
    void do_command() override;
    int reInit(int attempts) override;
};

// RemoteReturnCmd (136): return data to a scheduler (between clusters) or to the
// waiting command's port; one int answer.
class RemoteReturnDataOutboundTransaction : public OutboundTransAction {
public:
    RemoteReturnDataOutboundTransaction(ReturnDataPtr data, int receiver);
    void do_command() override;
    int reInit(int attempts) override { return attempts <= attempt_limit ? 1 : 0; }

    int attempt_limit = 3;

private:
    ReturnDataPtr data_;
};

// RemoteCkptUpdate (146): a checkpoint update of a remote command's order to the
// inbound scheduler that served it (r.remote_inbound_schedd).
struct CkptUpdateData;
void sendRemoteCkptUpdate(ZmDaemon& d, const RemoteCmdParms& r, const CkptUpdateData& u);

// The route of a remote query, the prefix of its messages and traces.
string makeQueryDebugHeader(const RemoteCmdParms& r);
