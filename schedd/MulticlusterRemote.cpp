// Remote commands between clusters: RemoteCmd (135), ScheddRemoteCmd (142), the
// outbound commands to the central manager and the job's scheduler, RemoteReturnCmd
// (136) and RemoteCkptUpdate (146). See MulticlusterRemote.h.
#include "MulticlusterRemote.h"

#include <cerrno>
#include <type_traits>

#include "ClusterDistribute.h"
#include "ClusterMoves.h"
#include "CommandDriver.h"
#include "Multicluster.h"
#include "MulticlusterQueries.h"
#include "ZmDaemon.h"
#include "base/UserDb.h"
#include "base/dprintf.h"
#include "cmds/CkptCmds.h"
#include "cmds/ClusterCmds.h"
#include "cmds/JobCmds.h"
#include "cmds/QueryCmds.h"
#include "config/ZvConfig.h"
#include "config/ZvStanza.h"
#include "model/Cluster.h"
#include "model/Job.h"
#include "net/Machine.h"
#include "route/Element.h"
#include "stream/ZvStream.h"

namespace {

// Goes in as the "%s" at the head of the message texts of set 56. It ends in a colon and a blank
// because those formats put the message number straight after it: "RemoteCmd: " and "2539-851 An
// error..." join to one line. Texts with "%1$s: " bring their own colon and get the bare word
// "RemoteCmd".
const char* const kRemoteCmd = "RemoteCmd: ";

// The text is handed over as an argument, not as the format, so a percent sign in a cluster or
// host name is printed as it stands. No newline is added; the message texts given here end with
// their own.
void viduru(const char* fn, const string& text) { dprintfx(D_ALWAYS, "(VIDURU) %s: %s", fn, text.c_str()); }

// The port for scheduler-to-scheduler traffic. A setting of 0 or below counts as not set: 0 gives
// kDefaultStreamPort, 9605 gives 9605.
int schedulerPort(ZmDaemon& d) {
    int p = d.configInt("SCHEDD_STREAM_PORT");
    return p > 0 ? p : ZmDaemon::kDefaultStreamPort;
}

// The machine of a host this scheduler may send to: registered already, or a
// machine of the configuration; null otherwise.
Machine* knownMachine(ZmDaemon& d, const string& host) {
    // An empty host is answered here, so callers may pass an unset field of a command and need
    // only test for null.
    if (!host.length()) return nullptr;
    if (Machine* m = Machine::find_machine(host.c_str())) return m;
    ZvConfig* c = d.configuration();
    // Host names reach this function out of received commands and return data. get_machine is
    // called only for a host that has a machine stanza, so a name from the network that the
    // configuration lacks gives null instead of a Machine to send to.
    if (c && c->get_stanza(host, ZV_MachineType)) return Machine::get_machine(host.c_str());
    return nullptr;
}

// The common exchange of the outbound commands: the record, the end of it, one int.
bool exchange(ZvStream& s, RemoteCommand& c, int& ack, int& failedAt) {
    // failedAt is set before each step and therefore names the one that broke off: 1 the command
    // itself, 2 the end of the record, 3 the answer; 0 means all went through. When the peer goes
    // away after taking the command, the result is false with 3 and ack may still hold the
    // caller's starting 0, so callers must test the return value before they look at ack.
    s.encode();
    failedAt = 1;
    if (!c.route(s)) return false;
    failedAt = 2;
    if (!s.endofrecord(TRUE)) return false;
    failedAt = 3;
    // The stream turns round only after the end of the record has been sent. The answer is a
    // record of its own, and skiprecord moves to its start before the int is read.
    s.decode();
    if (!s.skiprecord() || !s.route(ack)) return false;
    failedAt = 0;
    return true;
}

}  // namespace

// ---- the multicluster part -----------------------------------------------------------

namespace mcroutes {

string localCluster(ZmDaemon& d) { return d.multiclusterPart().localClusterName(); }

bool joined(ZmDaemon& d, const string& cluster) { return d.multiclusterPart().isJoinedCluster(cluster); }

std::vector<string> localOutbound(ZmDaemon& d) { return d.multiclusterPart().localOutboundSchedds(); }

// Both conditions are needed: the cluster must be joined, and this machine must be inbound for
// that very cluster.
bool amIInbound(ZmDaemon& d, const string& cluster) {
    return joined(d, cluster) && d.multiclusterPart().amIInboundMachine(cluster);
}

// amIOutboundMachine takes no cluster, so the cluster name matters here only through joined().
bool amIOutbound(ZmDaemon& d, const string& cluster) {
    return joined(d, cluster) && d.multiclusterPart().amIOutboundMachine();
}

// Answers 0 with the list in out, or 1 with the message in why and out left as it was. A
// configured cluster with an empty inbound list still answers 0, so the caller has to test for an
// empty list itself.
int remoteInboundSchedds(ZmDaemon& d, const string& cluster, std::vector<string>& out, string& why) {
    ScheddMulticluster::Cluster k;
    if (!joined(d, cluster) || !d.multiclusterPart().cluster(cluster, k)) {
        why = dprintfToBuf(1, 135, "%1$s: 2512-260 The remote cluster \"%2$s\" is not configured.\n",
                           "RemoteCmd", cluster.c_str());
        return 1;
    }
    out = k.inbound;
    return 0;
}

// A null peer, that is a connection whose machine is not known, is answered false and never
// reaches the multicluster part.
bool peerIsOutboundOf(ZmDaemon& d, Machine* peer, const string& cluster) {
    return peer && joined(d, cluster) && d.multiclusterPart().isOutboundScheddOf(cluster, peer);
}

bool queueToCluster(ZmDaemon& d, const string& host, const string& cluster, OutboundTransAction* t) {
    return d.multiclusterPart().queueRemoteSchedd(host, cluster, t);
}

// Sends to a scheduler directly by its Machine, without naming a cluster as queueToCluster does.
// The machine must not be null; the callers here test the result of knownMachine first.
void queueToSchedd(ZmDaemon& d, Machine* m, OutboundTransAction* t) {
    m->queueTransaction(schedulerPort(d), t);
}

}  // namespace mcroutes

// ---- return data --------------------------------------------------------------------

RemoteReturnDataOutboundTransaction::RemoteReturnDataOutboundTransaction(ReturnDataPtr data, int receiver)
    : OutboundTransAction(CMD_RemoteReturnCmd, ZV_STREAM_SOCKET), data_(std::move(data)) {
    // One class serves both hops of an answer: ZV_ROUTE_SCHEDD when it goes to the issuing
    // cluster's scheduler, ZV_ROUTE_COMMAND when that scheduler hands it to the command that is
    // waiting.
    senderType = ZV_ROUTE_SCHEDD;
    receiverType = receiver;
}

// An attempt counts as done (result 1) once an acknowledgement could be read; its value is not
// examined. A failure to send or to read leaves result 0. The data are held through a shared
// pointer, so they are still there for a further attempt.
void RemoteReturnDataOutboundTransaction::do_command() {
    int ack = 0;
    stream->encode();
    if (!data_->route(*stream) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "(VIDURU) RemoteReturnDataOutbound: Cannot send return data to %s.\n",
                 machine() ? machine()->name().c_str() : "?");
        result = 0;
        return;
    }
    stream->decode();
    if (!stream->skiprecord() || !stream->route(ack)) {
        dprintfx(D_ALWAYS, "(VIDURU) RemoteReturnDataOutbound: Cannot receive acknowledgement from %s.\n",
                 machine() ? machine()->name().c_str() : "?");
        result = 0;
        return;
    }
    result = 1;
}

namespace mcreturn {

// The last hop: the data go to the host and port at which the issuing command listens. Without a
// known machine or with a port of 0 or below they are dropped, and both cases log the same
// "machine object" line. Nothing is returned, so callers do not learn of a drop.
void relayToCommand(ZmDaemon& d, const ReturnDataPtr& data) {
    static const char* const fn = "void mcreturn::relayToCommand(ZmDaemon&, const ReturnDataPtr&)";
    dprintfx(D_MUSTER, "(VIDURU) %s: Sending return data to host %s.\n", fn, data->desthostname.c_str());
    Machine* m = knownMachine(d, data->desthostname);
    if (!m || data->socketport <= 0) {
        dprintfx(D_ALWAYS, "(VIDURU) %s: Could not obtain machine object for host %s.\n", fn,
                 data->desthostname.c_str());
        return;
    }
    m->queueTransaction(data->socketport, new RemoteReturnDataOutboundTransaction(data, ZV_ROUTE_COMMAND));
}

void sendReturnData(ZmDaemon& d, const ReturnDataPtr& data, const string& cluster, const string& scheddHost) {
    static const char* const fn = "void mcreturn::sendReturnData(ZmDaemon&, const ReturnDataPtr&, ...)";
    Machine* own = d.ownMachine();
    // Without this test a scheduler that issued the command itself would queue the data to itself.
    // Both parts must hold: the same cluster but another scheduler's name still goes out through
    // queueToCluster, since that other scheduler is the one named to deliver the answer.
    if (cluster == mcroutes::localCluster(d) && own && d.machineIs(own, scheddHost.c_str())) {
        relayToCommand(d, data);
        return;
    }
    if (!scheddHost.length()) {
        dprintfx(D_ALWAYS, "(VIDURU) %s: No scheduler of cluster %s is named; the return data is dropped.\n",
                 fn, cluster.c_str());
        return;
    }
    mcroutes::queueToCluster(d, scheddHost, cluster,
                             new RemoteReturnDataOutboundTransaction(data, ZV_ROUTE_SCHEDD));
}

// Builds a plain answer from the addresses the command has carried since it was issued. returnType
// is stored as type and also picks the way back; dataType is stored as flags. Mind the order of
// the two numbers after them: cmd comes before rc, so "0, 1, 135, -9" means cmd 135 with rc -9.
void sendCmdReturnData(ZmDaemon& d, const RemoteCmdParms& r, int returnType, int dataType, int cmd, int rc,
                       const string& text) {
    auto data = std::make_shared<ReturnData>(ReturnData::PLAIN);
    data->rc = rc;
    data->cmd = cmd;
    data->type = returnType;
    data->flags = dataType;
    data->desthostname = r.orig_hostname;
    data->socketport = r.socket_port;
    data->messages = text;
    // Type 1 is used on the issuing side, where the command can be reached directly, as in
    // RemoteCmdInboundTransaction. Type 0 is used in the remote cluster and takes the way through
    // local_outbound_schedd of the issuing cluster.
    if (returnType == 1)
        relayToCommand(d, data);
    else
        sendReturnData(d, data, r.orig_cluster, r.local_outbound_schedd);
}

void sendSubmitReturnData(ZmDaemon& d, Job* job, int returnType, int dataType, int cmd, int status,
                          const string& text) {
    // A null job and a job without cluster information are both left without an answer: there is
    // no other cluster to report to.
    ClusterInfo* info = job ? job->clusterInfo() : nullptr;
    if (!info) return;
    const bool move = info->move_flag == 1;
    // A move's data also settle the move at the job's scheduler, with or without a
    // command waiting for them.
    if (!move && job->frontend_port_ <= 0) return;
    auto data = std::make_shared<ReturnData>(move ? ReturnData::MOVE : ReturnData::PLAIN);
    data->rc = status;
    data->cmd = cmd;
    data->type = returnType;
    data->flags = dataType;
    // A moved job is answered to the host that issued the move, which need not be the host the job
    // was once submitted from; a plain remote submit is answered to its submit host.
    data->desthostname = move ? info->issuing_host : job->submit_host_;
    data->socketport = job->frontend_port_;
    data->messages = text;
    // The job id and its scheduler's host travel only with a move. The data reach
    // orderMovedJobRemoval when they arrive in RemoteReturnInboundTransaction.
    if (move) {
        data->job_id = job->id();
        data->schedd_host = info->job_schedd_host;
    }
    const string home = move ? info->issuing_cluster : info->submitting_cluster;
    // Three cases stay on this scheduler: the caller asks for it with type 1, no home cluster is
    // recorded, or the home cluster is this one. Otherwise the data go to the scheduler that sent
    // the job here.
    if (returnType == 1 || home.length() == 0 || home == mcroutes::localCluster(d))
        relayToCommand(d, data);
    else
        sendReturnData(d, data, home, info->sending_schedd);
}

}  // namespace mcreturn

// ---- RemoteCmd (135) ---------------------------------------------------------------

void RemoteCmdInboundTransaction::do_command() {
    static const char* const fn = "virtual void RemoteCmdInboundTransaction::do_command()";
    ZmDaemon& d = *ZmDaemon::of(opaque);
    dprintfx(D_TRANSARRIVAL, "@@@ RemoteCmd\n");
    stream->decode();
    // The kind stays -1 unless decode stores one; this method goes only by whether a command came
    // back.
    int kind = -1;
    RemoteCommandPtr c(RemoteCommand::decode(*stream, &kind));
    // The command carries the user it runs for: only the connection's own.
    bool userOk = true;
    if (c) {
        string name = userNameOf(stream->peer_uid);
        // The test for a negative id must come before the cast: -1 as unsigned is 4294967295 and
        // could equal a peer uid of that value. The name is compared with the one this host's user
        // database gives for the peer's uid, so a matching number with another name is refused
        // too.
        userOk =
            c->user_id >= 0 && static_cast<unsigned>(c->user_id) == stream->peer_uid && c->user_name == name;
        if (!userOk)
            dprintfx(
                D_ALWAYS,
                "(VIDURU)RemoteCmdInbound: The command names user %s (uid %d) but comes from uid %u; it is "
                "refused.\n",
                c->user_name.c_str(), c->user_id, stream->peer_uid);
    }
    bool sealOk = c && c->sealOk();
    // The seal is reported only when the user check has passed, so one refused command leaves one
    // reason in the log.
    if (c && userOk && !sealOk)
        dprintfx(D_ALWAYS, "(VIDURU)RemoteCmdInbound: The command's seal does not match; it is refused.\n");
    stream->encode();
    // All refusals are answered with acknowledgement -1 and nothing else; no return data follow.
    // Here result tells only whether that answer could be sent.
    if (!c || !userOk || !sealOk) {
        if (!c) dprintfx(D_ALWAYS, "(VIDURU)RemoteCmdInbound: Cannot receive command parameters.\n");
        int a = -1;
        result = stream->route(a) && stream->endofrecord(TRUE) ? 1 : 0;
        if (!result) dprintfx(D_ALWAYS, "(VIDURU)RemoteCmdInbound: Error sending ack to command process.\n");
        return;
    }
    dprintfx(D_MUSTER, "(VIDURU) %s: Returned from route_decode. sub_type = %d\n", fn, c->kind());
    dprintfx(D_MUSTER, "(VIDURU)RemoteCmdInbound: send ack back to command process. ack = %d\n", 0);
    // From this point the command has its 0 and waits for return data, so later errors must go out
    // through sendCmdReturnData and no longer as an acknowledgement. A failure to send the 0 is
    // logged, and the command is still passed on.
    int a = 0;
    if (!stream->route(a) || !stream->endofrecord(TRUE))
        dprintfx(D_ALWAYS, "(VIDURU)RemoteCmdInbound: Error sending ack to command process.\n");
    dprintfx(D_MUSTER, "(VIDURU)RemoteCmdInbound: get remotecmdparms = %p.\n",
             static_cast<void*>(&c->remote));
    dprintfx(D_MUSTER, "(VIDURU)RemoteCmdInbound: get remoteCluster = %s.\n",
             c->remote.remote_cluster.c_str());
    Machine* own = d.ownMachine();
    // The remote cluster sends its answers to this name, see sendReturnData, so it must be filled
    // in before the command is sealed and queued. The local host name stands in when this
    // scheduler has no Machine of its own.
    c->remote.local_outbound_schedd = own ? own->name() : ZvNetProcess::localHostName();
    std::vector<string> inbound;
    string why;
    if (mcroutes::remoteInboundSchedds(d, c->remote.remote_cluster, inbound, why) != 0) {
        viduru(fn, why);
        // Read in order: return type 1 (straight to the command from here), flags 1, cmd -9 and rc
        // -2. The other failures on the issuing side use the same four values.
        mcreturn::sendCmdReturnData(d, c->remote, 1, 1, -9, -2, why);
        return;
    }
    // Only the first host name is tested for being empty, as it is the one contacted now; the
    // later ones are reached one by one through reInit.
    if (inbound.empty() || !inbound[0].length()) {
        string text = dprintfToBuf(
            1, 134, "%1$s: 2512-259 No inbound_hosts are configured for the remote cluster \"%2$s\".\n",
            "RemoteCmd", c->remote.remote_cluster.c_str());
        viduru(fn, text);
        mcreturn::sendCmdReturnData(d, c->remote, 1, 1, -9, -2, text);
        return;
    }
    dprintfx(D_MUSTER, "(VIDURU)RemoteCmdInbound: got remote inboundScheddList = %s.\n", inbound[0].c_str());
    dprintfx(D_MUSTER, "(VIDURU) %s: Create RemoteCmdOutboundTransaction to remote inbound Schedd.\n", fn);
    // The number changes from 135 to 142 for the next hop. The seal is made after this and after
    // local_outbound_schedd is set, because the receiving scheduler runs sealOk on the record as
    // it arrives. A field changed after enCryptData would go out under a seal made without it.
    c->command = CMD_ScheddRemoteCmd;
    c->enCryptData();
    // The name is copied because the list is moved away in the same call. C++ does not fix the
    // order in which arguments are evaluated, so inbound[0] written in the call could be read from
    // the emptied vector.
    string first = inbound[0];
    mcroutes::queueToCluster(d, first, c->remote.remote_cluster,
                             new RemoteCmdOutboundTransaction(d, c, std::move(inbound), 0));
}

// ---- ScheddRemoteCmd (142), outbound -------------------------------------------------

RemoteCmdOutboundTransaction::RemoteCmdOutboundTransaction(ZmDaemon& d, RemoteCommandPtr c,
                                                           std::vector<string> inbound, size_t index)
    : OutboundTransAction(CMD_ScheddRemoteCmd, ZV_STREAM_SOCKET),
      d_(d),
      c_(std::move(c)),
      inbound_(std::move(inbound)),
      index_(index) {
    senderType = ZV_ROUTE_SCHEDD;
    receiverType = ZV_ROUTE_SCHEDD;
}

// A broken exchange leaves result 0 and sends nothing to the command; reInit decides what follows.
// A refusal is different: the exchange worked, so result is 1, the command is told of the error,
// and no other inbound scheduler is tried.
void RemoteCmdOutboundTransaction::do_command() {
    int ack = 0, failedAt = 0;
    if (!exchange(*stream, *c_, ack, failedAt)) {
        if (failedAt == 1)
            dprintfx(D_ALWAYS,
                     "(VIDURU)RemoteCmdOutbound::do_command: Cannot send CmdParms for RemoteCmd.\n");
        else if (failedAt == 2)
            dprintfx(D_ALWAYS, "(VIDURU)RemoteCmdOutbound: Error sending endofrecord.\n");
        else
            dprintfx(D_ALWAYS, "(VIDURU)RemoteCmdOutbound: Cannot receive acknowledgement. Will retry.\n");
        result = 0;
        return;
    }
    result = 1;
    if (ack == 0) return;
    dprintfx(
        D_ALWAYS,
        "(VIDURU) RemoteCmdOutbound: Received ack %d indicating an error from the remote inbound Schedd.\n",
        ack);
    string text;
    // The receiving scheduler answers 2 only when it is not inbound for the issuing cluster. Its
    // other refusals (unreadable command, wrong peer, seal, user mapping) come as -1 and get the
    // general text.
    if (ack == 2)
        text = dprintfToBuf(
            1, 133,
            "%1$s: 2512-258 Remote Schedd %2$s is not configured as an inbound_hosts for this cluster.\n",
            "RemoteCmd", d_.myName());
    else
        text = dprintfToBuf(56, 26,
                            "%s2539-851 An error occurred processing the remote command in this cluster.\n",
                            kRemoteCmd);
    dprintfx(D_ALWAYS, "%s", text.c_str());
    mcreturn::sendCmdReturnData(d_, c_->remote, 1, 1, -9, -2, text);
}

// Answers 1 to try the same host again and 0 when this transaction is finished. The argument is
// ignored in favour of the own count: with a limit of 3 the first three calls answer 1 and the
// fourth gives up, logging 4.
int RemoteCmdOutboundTransaction::reInit(int) {
    ++attempts;
    if (attempts <= attempt_limit) return 1;
    dprintfx(D_ALWAYS,
             "(VIDURU)RemoteCmdOutbound: Tried to send remote command to the remote inbound Schedd %d times. "
             "Giving up.\n",
             attempts);
    // With hosts A, B and C, index 0 leads to 1 and then 2; at index 2 next is 3, which equals the
    // size, and only then does the command get the failure text. The list is copied for the next
    // transaction, while the command itself is shared between them.
    size_t next = index_ + 1;
    if (next < inbound_.size()) {
        // The next inbound scheduler takes the command on its own queue.
        mcroutes::queueToCluster(d_, inbound_[next], c_->remote.remote_cluster,
                                 new RemoteCmdOutboundTransaction(d_, c_, inbound_, next));
        return 0;
    }
    string text = dprintfToBuf(
        56, 27, "%s2539-852 The local Schedd failed to connect to the remote inbound schedd in cluster %s.\n",
        kRemoteCmd, c_->remote.remote_cluster.c_str());
    dprintfx(D_ALWAYS, "%s", text.c_str());
    mcreturn::sendCmdReturnData(d_, c_->remote, 1, 1, -9, -2, text);
    return 0;
}

// ---- ScheddRemoteCmd (142), inbound ---------------------------------------------------

int ScheddRemoteCmdInboundTransaction::ack(int value) {
    // Answers 1 when the value went out and 0 when it did not; only a failure touches result. It
    // also turns the stream to sending, so everything that has to be read from the peer must be
    // read before this call.
    dprintfx(D_MUSTER, "(VIDURU)ScheddRemoteCmdInbound: Send ack = %d\n", value);
    stream->encode();
    if (!stream->route(value) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "(VIDURU) ScheddRemoteCmdInbound: Error sending ack to outbound Schedd.\n");
        result = 0;
        return 0;
    }
    return 1;
}

// Puts the command under this cluster's user. 0 means go on, -1 means the issuing cluster has
// already been sent the reason and the caller only has to refuse. The command is changed only
// after both the mapper and the user lookup have succeeded.
int ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper(RemoteCommand& c) {
    ZmDaemon& d = *d_;
    string mapper = d.configString("CLUSTER_USER_MAPPER");
    // Without a mapper the command keeps the user name and uid it arrived with, and no user lookup
    // is made.
    if (!mapper.length()) return 0;
    string mapped, message;
    int rc = remoteUserMapper(d, c.user_name, c.remote.orig_cluster, mapped, message);
    dprintfx(D_MUSTER,
             "(VIDURU) ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper: user name is %s, mapped user "
             "name is %s, "
             "message is %s, rc = %d\n",
             c.user_name.c_str(), mapped.c_str(), message.c_str(), rc);
    // The log line shared by the two ways to fail, a mapper that failed and a mapped name this
    // host does not know. It only logs; each caller sends its own text as return data.
    auto failed = [&] {
        dprintfx(D_ALWAYS,
                 "(VIDURU)ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper: User mapper failed, send "
                 "return data to "
                 "the local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
                 c.remote.orig_hostname.c_str(), c.remote.socket_port, c.remote.orig_cluster.c_str());
    };
    if (rc != 0 && rc != 1) {
        failed();
        string text = dprintfToBuf(56, 7, "%s2539-832 The user mapper program %s failed with rc = %d.\n",
                                   kRemoteCmd, mapper.c_str(), rc);
        dprintfx(D_ALWAYS, "%s", text.c_str());
        mcreturn::sendCmdReturnData(d, c.remote, 0, 1, 135, -9, text);
        return -1;
    }
    ZvPasswd pw;
    // The mapper yields just a name. The uid has to come from this host's user database, since the
    // number in the command belongs to the issuing cluster and may be another user here. A name
    // the database lacks ends the command.
    if (getpwnam_zv(mapped.c_str(), pw) != 0) {
        string text =
            dprintfToBuf(56, 22,
                         "%s2539-847 The mapped user name %s is not a valid user in cluster %s. The user "
                         "mapping failed.\n",
                         "", mapped.c_str(), c.remote.remote_cluster.c_str());
        dprintfx(D_ALWAYS, "%s", text.c_str());
        failed();
        mcreturn::sendCmdReturnData(d, c.remote, 0, 1, 135, -9, text);
        return -1;
    }
    c.user_name = mapped;
    c.user_id = static_cast<int>(pw.uid);
    // A query carries a second copy of the user in its own part. Both must change together, or the
    // query would still run with the issuing cluster's name and uid in it.
    if (c.kind() == RemoteCommand::QUERY) {
        c.query.user_name = mapped;
        c.query.user_id = c.user_id;
    }
    return 0;
}

int ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper(RemoteCommand& c) {
    ZmDaemon& d = *d_;
    if (!d.configString("CLUSTER_USER_MAPPER").length()) return 0;
    dprintfx(
        D_MUSTER,
        "(VIDURU) ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper: sub_type in CmdParms is %d\n",
        c.kind());
    // The names are mapped in a copy and stored only when all of them succeeded. With users a, b
    // and c, where b fails, the command keeps its original list, one failure text goes back and c
    // is not tried. An empty list passes with 0.
    std::vector<string> copy = c.userList();
    for (string& name : copy) {
        string mapped, message;
        int rc = remoteUserMapper(d, name, c.remote.orig_cluster, mapped, message);
        dprintfx(D_MUSTER,
                 "(VIDURU) ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper: user name is %s, "
                 "mapped user name "
                 "is %s, message is %s, rc = %d\n",
                 name.c_str(), mapped.c_str(), message.c_str(), rc);
        if (rc == -1) {
            dprintfx(D_ALWAYS,
                     "(VIDURU)ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper: User list mapper "
                     "failed, send "
                     "return data to the local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster "
                     "name = %s\n",
                     c.remote.orig_hostname.c_str(), c.remote.socket_port, c.remote.orig_cluster.c_str());
            string text = dprintfToBuf(56, 23, "%s2539-848 The user list mapper failed in cluster %s.\n",
                                       kRemoteCmd, c.remote.remote_cluster.c_str());
            dprintfx(D_ALWAYS, "%s", text.c_str());
            mcreturn::sendCmdReturnData(d, c.remote, 0, 1, 135, -9, text);
            return -1;
        }
        name = mapped;
    }
    c.userList() = copy;
    return 0;
}

// The checks run from cheap to costly: the command is readable, this machine is inbound for its
// cluster, the peer is an outbound scheduler there, the seal holds, and only then is the user
// mapper run. The sending scheduler waits for one int, so a new early return must send its
// acknowledgement first.
void ScheddRemoteCmdInboundTransaction::do_command() {
    static const char* const fn = "virtual void ScheddRemoteCmdInboundTransaction::do_command()";
    d_ = ZmDaemon::of(opaque);
    ZmDaemon& d = *d_;
    dprintfx(D_TRANSARRIVAL, "@@@ ScheddRemoteCmd\n");
    stream->decode();
    int kind = -1;
    RemoteCommandPtr c(RemoteCommand::decode(*stream, &kind));
    // A kind of 0 or more means that a subtype was read but is not one this scheduler knows. It is
    // told apart from a broken record only for the log; both are answered -1.
    if (!c && kind >= 0 && !RemoteCommand::knownKind(kind)) {
        dprintfx(D_ALWAYS, "(VIDURU)ScheddRemoteCmdInbound: Error receiving the subtype = %d.\n", kind);
        ack(-1);
        return;
    }
    if (!c) {
        dprintfx(D_ALWAYS, "(VIDURU)ScheddRemoteCmdInbound: Cannot receive command parameters.\n");
        if (!ack(-1))
            dprintfx(D_ALWAYS, "(VIDURU)ScheddRemoteCmdInbound: Error sending ack to command process.\n");
        return;
    }
    dprintfx(D_MUSTER, "(VIDURU) %s: Returned from route_decode. sub_type = %d\n", fn, c->kind());
    dprintfx(D_MUSTER,
             "(VIDURU) ScheddRemoteCmdInbound: Checking if I am an inbound Schedd for the issuing command's "
             "cluster %s.\n",
             c->remote.orig_cluster.c_str());
    Machine* own = d.ownMachine();
    string ownName = own ? own->name() : ZvNetProcess::localHostName();
    if (!mcroutes::amIInbound(d, c->remote.orig_cluster)) {
        dprintfx(D_ALWAYS,
                 "(VIDURU) ScheddRemoteCmdInbound: This machine %s is not configured to receive remote "
                 "command from cluster %s\n",
                 ownName.c_str(), c->remote.orig_cluster.c_str());
        // The 2 is kept for this one case: RemoteCmdOutboundTransaction turns it into the text
        // about inbound_hosts instead of the general error.
        ack(2);
        return;
    }
    // Only an outbound scheduler of the cluster the command names as its origin
    // forwards its commands; the record must be as that scheduler sealed it.
    if (!mcroutes::peerIsOutboundOf(d, peer, c->remote.orig_cluster)) {
        dprintfx(D_ALWAYS,
                 "(VIDURU) ScheddRemoteCmdInbound: %s (uid %u) is not an outbound Schedd of cluster %s; the "
                 "command is refused.\n",
                 peer ? peer->name().c_str() : "?", stream->peer_uid, c->remote.orig_cluster.c_str());
        ack(-1);
        return;
    }
    // The seal is tested on the command as received. This has to precede RemoteCmdUserMapper,
    // which overwrites user_name and user_id.
    if (!c->sealOk()) {
        dprintfx(D_ALWAYS,
                 "(VIDURU) ScheddRemoteCmdInbound: The command's seal does not match; it is refused.\n");
        ack(-1);
        return;
    }
    if (RemoteCmdUserMapper(*c) != 0) {
        ack(-1);
        return;
    }
    // An answer of 0 says only that the command was accepted and queued here. What the central
    // manager or the job's scheduler makes of it follows later as return data.
    int answer = 0;
    switch (c->kind()) {
        case RemoteCommand::PRIORITY:
            dprintfx(D_MUSTER,
                     "(VIDURU) ScheddRemoteCmdInbound::do_command: Sending UserCmdOutboundTransaction to CM "
                     "for prio request.\n");
            d.queueNegotiator(new UserCmdOutboundTransaction(d, CMD_ScheddPrio, c));
            break;
        case RemoteCommand::CANCEL:
        case RemoteCommand::HOLD: {
            // Cancel and hold may name other users, and those names belong to the issuing cluster
            // as well. They are mapped before the command is queued; a failure has already been
            // reported as return data, and the break leads to the final acknowledgement of -1.
            if (RemoteCmdUserListMapper(*c) != 0) {
                answer = -1;
                break;
            }
            bool cancel = c->kind() == RemoteCommand::CANCEL;
            dprintfx(D_MUSTER,
                     "(VIDURU) ScheddRemoteCmdInbound::do_command: Sending UserCmdOutboundTransaction to CM "
                     "for %s request.\n",
                     cancel ? "cancel" : "hold");
            d.queueNegotiator(
                new UserCmdOutboundTransaction(d, cancel ? CMD_ScheddCancel : CMD_ScheddHold, c));
            break;
        }
        case RemoteCommand::MODIFY:
            dprintfx(D_MUSTER,
                     "(VIDURU) ScheddRemoteCmdInbound::do_command: Sending ModifyCmdOutboundTransaction to "
                     "CM for modify request.\n");
            d.queueNegotiator(new ModifyCmdOutboundTransaction(d, c));
            break;
        case RemoteCommand::CHECKPOINT: {
            // Names this scheduler as the place to which checkpoint updates are sent, see
            // sendRemoteCkptUpdate. It must be set before CkptCmdOutboundTransaction is made,
            // because that constructor seals the command.
            c->remote.remote_inbound_schedd = ownName;
            Machine* m = knownMachine(d, c->remote.target_schedd_host);
            if (m) {
                dprintfx(D_MUSTER,
                         "(VIDURU) ScheddRemoteCmdInbound::do_command: queuing transaction to schedd\n");
                dprintfx(D_MUSTER,
                         "(VIDURU) ScheddRemoteCmdInbound::do_command: Sending CkptCmdOutboundTransaction to "
                         "Schedd for checkpoint request.\n");
                mcroutes::queueToSchedd(d, m, new CkptCmdOutboundTransaction(d, c));
                break;
            }
            // The command is acknowledged with 0 although it fails, since the precise reason
            // follows as return data. Any other value would make the sending scheduler add its
            // general error text. The acknowledgement is out already, so this case returns instead
            // of breaking to the one at the end.
            ack(0);
            dprintfx(D_ALWAYS, "(VIDURU)ScheddRemoteCmdInbound: Cannot get job Schedd name.\n");
            dprintfx(D_ALWAYS,
                     "(VIDURU)ScheddRemoteCmdInbound::do_command:  Cannot get job Schedd name, send return "
                     "data to the local "
                     "inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
                     c->remote.orig_hostname.c_str(), c->remote.socket_port, c->remote.orig_cluster.c_str());
            string text = dprintfToBuf(
                56, 21,
                "%s2539-846 A host name is missing from the remote checkpoint request in cluster %s.\n",
                kRemoteCmd, c->remote.remote_cluster.c_str());
            dprintfx(D_ALWAYS, "%s", text.c_str());
            mcreturn::sendCmdReturnData(d, c->remote, 0, 1, 135, -9, text);
            return;
        }
        case RemoteCommand::QUERY: {
            // Of the queries only the job query has its user list mapped; the others skip this
            // step.
            if (c->remote.orig_cmd == CMD_Query && RemoteCmdUserListMapper(*c) != 0) {
                answer = -1;
                break;
            }
            c->remote.remote_inbound_schedd = ownName;
            // passRemoteQuery may send the acknowledgement itself before it produces an answer on
            // this thread. The flag records that, so that no second one is written to the peer.
            // The lambda refers to locals of this method and is valid only while the call lasts.
            bool acked = false;
            answer = passRemoteQuery(d, c, [&] {
                acked = true;
                ack(0);
            });
            if (acked) return;
            break;
        }
        default:
            break;
    }
    ack(answer);
}

// ---- UserCmd (38, 39, 40) -----------------------------------------------------------

RemoteCommandOutbound::RemoteCommandOutbound(ZmDaemon& d, int command, RemoteCommandPtr c, int receiver)
    : OutboundTransAction(command, ZV_STREAM_SOCKET), d_(d), c_(std::move(c)) {
    senderType = ZV_ROUTE_SCHEDD;
    receiverType = receiver;
}

// Shared by the transactions to the central manager: 1 means try again, 0 means given up with the
// failure text sent to the issuing cluster. The label serves the log only; rc is the code the
// command gets, -9 from the user commands and -1 from modify.
int RemoteCommandOutbound::retryOrGiveUp(const char* label, int rc) {
    ++attempts;
    if (attempts <= attempt_limit) return 1;
    dprintfx(D_ALWAYS, "(VIDURU)%s: Tried to send remote request to CM %d times. Giving up.\n", label,
             attempts);
    string text = dprintfToBuf(
        56, 24,
        "%s2539-849 The Schedd failed to send the remote command to the central manager in cluster %s.\n",
        kRemoteCmd, c_->remote.remote_cluster.c_str());
    mcreturn::sendCmdReturnData(d_, c_->remote, 0, 1, 135, rc, text);
    return 0;
}

UserCmdOutboundTransaction::UserCmdOutboundTransaction(ZmDaemon& d, int command, RemoteCommandPtr c)
    : RemoteCommandOutbound(d, command, std::move(c), ZV_ROUTE_CM) {
    // The parameter c has been moved into the base class and is empty by now, so c_ must be used.
    // The command gets its new number and then a new seal, which also takes in the user that the
    // mappers put in after the old seal was checked.
    c_->command = command;
    c_->enCryptData();
}

void UserCmdOutboundTransaction::do_command() {
    // Reset on entry because the same object runs again on a retry and would otherwise keep the -1
    // of the last attempt.
    transaction_rc = 0;
    int ack = 0, failedAt = 0;
    if (!exchange(*stream, *c_, ack, failedAt)) {
        if (failedAt == 1)
            dprintfx(D_ALWAYS, "(VIDURU)UserCmdOutbound: Cannot send parameters to CM.\n");
        else if (failedAt == 2)
            dprintfx(D_ALWAYS, "(VIDURU)UserCmdOutbound: Error sending endofrecord.\n");
        else
            dprintfx(D_ALWAYS,
                     "(VIDURU)UserCmdOutbound: Cannot receive acknowledgement from central manager.  "
                     "Willretry. \n");
        transaction_rc = -1;
        result = 0;
        return;
    }
    result = 1;
    const RemoteCmdParms& r = c_->remote;
    dprintfx(D_ALWAYS, "(VIDURU) UserCmdOutboundTransaction::do_command: Received ack = %d.\n", ack);
    dprintfx(D_MUSTER,
             "(VIDURU)UserCmdOutbound: SendReturnData to send return data to the local inboundSchedd. "
             "OrigHostName = %s, "
             "SocketPort = %d, clusterName = %s, transaction_rc = %d\n",
             r.orig_hostname.c_str(), r.socket_port, r.orig_cluster.c_str(), 0);
    int k = c_->kind();
    // For cancel, hold and priority the command is told that it was sent whatever the central
    // manager acknowledged; the value itself is only logged. Another kind with a non-zero ack
    // falls through to the failure text. The sent text goes with rc 1, the failure text with rc 0.
    if (ack == 0 || k == RemoteCommand::CANCEL || k == RemoteCommand::HOLD || k == RemoteCommand::PRIORITY) {
        string text =
            dprintfToBuf(54, 13, "The remote command has been sent to the central manager in cluster %s.\n",
                         r.remote_cluster.c_str());
        dprintfx(D_MUSTER, "%s", text.c_str());
        mcreturn::sendCmdReturnData(d_, r, 0, 1, 135, 1, text);
        return;
    }
    string text = dprintfToBuf(
        56, 24,
        "%s2539-849 The Schedd failed to send the remote command to the central manager in cluster %s.\n",
        kRemoteCmd, r.remote_cluster.c_str());
    mcreturn::sendCmdReturnData(d_, r, 0, 1, 135, 0, text);
}

int UserCmdOutboundTransaction::reInit(int) { return retryOrGiveUp("UserCmdOutbound", -9); }

// ---- ModifyCmd (35) -------------------------------------------------------------------

ModifyCmdOutboundTransaction::ModifyCmdOutboundTransaction(ZmDaemon& d, RemoteCommandPtr c)
    : RemoteCommandOutbound(d, CMD_JobModify, std::move(c), ZV_ROUTE_CM) {}

// Unlike the other commands to the central manager, a refusal here is followed by details that
// must be read before the exchange is complete. transaction_rc ends as 0 for accepted, -2 for
// refused with its details read, and -1 for a broken exchange, which sends no return data.
void ModifyCmdOutboundTransaction::do_command() {
    dprintfx(D_MUSTER, "(VIDURU)ModifyCmdOutbound::do_command: Sending modify request to CM.\n");
    transaction_rc = 0;
    int ack = 0, failedAt = 0;
    if (!exchange(*stream, *c_, ack, failedAt)) {
        if (failedAt == 1)
            dprintfx(D_ALWAYS, "(VIDURU)ModifyCmdOutbound: Cannot send parameters to CM.\n");
        else if (failedAt == 2)
            dprintfx(D_ALWAYS, "(VIDURU)ModifyCmdOutbound: Error sending endofrecord.\n");
        else
            dprintfx(D_ALWAYS,
                     "(VIDURU)ModifyCmdOutbound: Cannot receive acknowledgement from central manager.  "
                     "Willretry.\n");
        transaction_rc = -1;
        result = 0;
        return;
    }
    dprintfx(D_MUSTER, "(VIDURU) ModifyCmdOutbound::do_command: Received ack = %d.\n", ack);
    auto data = std::make_shared<ReturnData>(ReturnData::MODIFY);
    const RemoteCmdParms& r = c_->remote;
    if (ack != 0) {
        transaction_rc = -2;
        // The refusal's details: an integer list, a text list and, from peers above
        // 149, a second text list, in one record.
        auto readList = [&](auto& out) {
            // Reads one element and appends its items to a list of ints or of strings. The element
            // is released on each way out. Something other than an array yields false, which makes
            // the whole attempt fail.
            Element* e = nullptr;
            if (!Element::route_decode(*stream, e) || !e) {
                if (e) e->deallocate();
                return false;
            }
            auto* a = dynamic_cast<ArrayElement*>(e);
            if (a) {
                for (int i = 0; i < a->items.size(); ++i) {
                    Element* x = a->items[i];
                    // The choice has to be made at compile time: the lambda is compiled once for
                    // each list type, and appending a string to a vector of int would not compile.
                    // A null item becomes 0 or an empty string, so that the later items keep their
                    // positions: 5, null, 7 is stored as 5, 0, 7.
                    if constexpr (std::is_same_v<std::decay_t<decltype(out)>, std::vector<int>>)
                        out.push_back(x ? x->to_int() : 0);
                    else
                        out.push_back(x ? x->to_string() : string());
                }
            }
            e->deallocate();
            return a != nullptr;
        };
        // The order of the calls is the order of the lists in the record, and the first failure
        // stops the reading.
        bool ok = stream->skiprecord() && readList(data->int_list) && readList(data->text_list);
        // A peer at 149 sends two lists, so trying to read a third would fail and turn a complete
        // refusal into a failed attempt; a peer at 150 sends all three.
        if (ok && stream->peer_version > 149) ok = readList(data->text_list2);
        if (!ok) {
            // Half-read lists do no harm to a further attempt: data belongs to this call and is
            // dropped on return, so the next one starts with empty lists.
            transaction_rc = -1;
            result = 0;
            return;
        }
    }
    result = 1;
    data->rc = transaction_rc;
    data->flags = 1;
    data->cmd = 135;
    data->desthostname = r.orig_hostname;
    data->socketport = r.socket_port;
    // Only an accepted request carries a text. A refusal goes back as rc -2 with the lists read
    // above and an empty message.
    if (transaction_rc == 0) {
        dprintfx(D_MUSTER,
                 "(VIDURU)ModifyCmdOutbound: Received an ack indicating the command has been sent to CM.\n");
        data->messages +=
            dprintfToBuf(54, 13, "The remote command has been sent to the central manager in cluster %s.\n",
                         r.remote_cluster.c_str());
    } else {
        dprintfx(D_MUSTER,
                 "(VIDURU)ModifyCmdOutbound: Received an ack Received an ack indicating an error from CM. "
                 "transaction_rc = %d\n",
                 transaction_rc);
    }
    mcreturn::sendReturnData(d_, data, r.orig_cluster, r.local_outbound_schedd);
}

int ModifyCmdOutboundTransaction::reInit(int) { return retryOrGiveUp("ModifyCmdOutbound", -1); }

// ---- CkptCmd (94) ---------------------------------------------------------------------

CkptCmdOutboundTransaction::CkptCmdOutboundTransaction(ZmDaemon& d, RemoteCommandPtr c)
    : RemoteCommandOutbound(d, CMD_CkptOrder, std::move(c), ZV_ROUTE_SCHEDD) {
    // As in UserCmdOutboundTransaction, the number is set first and the seal made after it. By now
    // the user mapping and remote_inbound_schedd are in the command, so the new seal is made with
    // them in place.
    c_->command = CMD_CkptOrder;
    c_->enCryptData();
}

void CkptCmdOutboundTransaction::do_command() {
    const string& step = c_->ckpt.step_id;
    dprintfx(D_MUSTER, "(VIDURU)CkptCmdOutboundTransaction::do_command: %s Sending checkpoint order (%s).\n",
             step.c_str(), CkptParms::typeName(c_->ckpt.ckpt_type));
    transaction_rc = 0;
    int ack = 0, failedAt = 0;
    // The remote form of the order: the order as the job's scheduler reads it, for
    // the mapped user, then a marker and the whole sealed command.
    CkptParms order = c_->ckpt;
    // These changes are made to a copy, so the sealed command in c_ stays as it was and a retry
    // builds the order afresh. The port is set to -1, which is no usable port; the address of the
    // issuing command travels in the remote part of the command that follows.
    order.command_type = CkptParms::KIND_USER;
    order.user_name = c_->user_name;
    order.requester_port = -1;
    int marker = kRemoteCkptOrderMarker;
    stream->encode();
    // No end of record is written after the marker: exchange adds the command and closes the
    // record, so order, marker and command arrive as one. If this part fails, the test on failedAt
    // keeps exchange from running.
    if (!order.route(*stream) || !stream->route(marker)) failedAt = 1;
    if (failedAt || !exchange(*stream, *c_, ack, failedAt)) {
        if (failedAt == 1)
            dprintfx(
                D_ALWAYS,
                "(VIDURU)CkptCmdOutbound: %s Could not send ckpt parms for checkpoint order, errno=%d.\n",
                step.c_str(), errno);
        else
            dprintfx(D_ALWAYS,
                     "(VIDURU)CkptCmdOutbound: %s Could not receive ack after sending checkpoint order, "
                     "errno=%d.\n",
                     step.c_str(), errno);
        transaction_rc = -1;
        result = 0;
        return;
    }
    result = 1;
    dprintfx(D_ALWAYS, "(VIDURU) CkptCmdOutboundTransaction::do_command: Received ack = %d.\n", ack);
    // A command that waits gets its answer through the checkpoint updates that come back by
    // RemoteCkptUpdate, so the "has been sent" text goes only to one that does not wait. The ack
    // is logged and has no further effect.
    if (c_->wait) return;
    const RemoteCmdParms& r = c_->remote;
    dprintfx(
        D_MUSTER,
        "(VIDURU)CkptCmdOutboundTransaction: SendReturnData to send  return data to the local inboundSchedd. "
        "OrigHostName = %s, SocketPort = %d, cluster name = %s, transaction_return_code = %d\n",
        r.orig_hostname.c_str(), r.socket_port, r.orig_cluster.c_str(), 0);
    string text = dprintfToBuf(54, 14, "The remote command has been sent to the Schedd in cluster %s.\n",
                               r.remote_cluster.c_str());
    dprintfx(D_MUSTER, "%s", text.c_str());
    mcreturn::sendCmdReturnData(d_, r, 0, 1, 135, 0, text);
}

// Does its own counting instead of using retryOrGiveUp because the final text names the job step
// and the node. Each call logs the failed attempt, also when another one follows.
int CkptCmdOutboundTransaction::reInit(int) {
    const string& step = c_->ckpt.step_id;
    ++attempts;
    dprintfx(D_ALWAYS, "(VIDURU)CkptCmdOutboundTransaction::reInit: %s Unable to send checkpoint request.\n",
             step.c_str());
    if (attempts <= attempt_limit) return 1;
    dprintfx(D_ALWAYS,
             "(VIDURU)CkptCmdOutboundTransaction::reInit: %s Tried to send remote request to Schedd %d "
             "times. Giving up.\n",
             step.c_str(), attempts);
    transaction_rc = -1;
    string text =
        dprintfToBuf(6, 14,
                     "%1$s: 2512-839 Request to checkpoint job step %2$s failed because the checkpoint order "
                     "cannot be sent to the %3$s on node %4$s.\n",
                     "CkptCmd", step.c_str(), "Schedd", c_->remote.remote_inbound_schedd.c_str());
    mcreturn::sendCmdReturnData(d_, c_->remote, 0, 1, 135, -9, text);
    return 0;
}

// ---- RemoteCkptUpdate (146), outbound ----------------------------------------------------

namespace {
// Carries one checkpoint update from the job's scheduler to the inbound scheduler that took the
// command. It keeps copies of both parts, because it runs from a queue after the caller's
// references may have gone.
class RemoteCkptUpdateOutboundTransaction : public OutboundTransAction {
public:
    RemoteCkptUpdateOutboundTransaction(const RemoteCmdParms& r, const CkptUpdateData& u)
        : OutboundTransAction(CMD_RemoteCkptUpdate, ZV_STREAM_SOCKET), r_(r), u_(u) {
        senderType = ZV_ROUTE_SCHEDD;
        receiverType = ZV_ROUTE_SCHEDD;
    }
    void do_command() override {
        int ack = 0;
        stream->encode();
        // The update goes first and the addresses second; ScheddRemoteCkptUpdateInboundTransaction
        // reads them in that order, so both sides must change together.
        if (!u_.route(*stream) || !r_.route(*stream) || !stream->endofrecord(TRUE)) {
            result = 0;
            return;
        }
        stream->decode();
        result = stream->skiprecord() && stream->route(ack) ? 1 : 0;
    }
    // Goes by the count passed in: 1, 2 and 3 allow another attempt, 4 ends it. The update is then
    // lost without a message to the waiting command.
    int reInit(int attempts) override { return attempts <= 3 ? 1 : 0; }

private:
    RemoteCmdParms r_;
    CkptUpdateData u_;
};
}  // namespace

// Called with the remote part of the checkpoint command, whose remote_inbound_schedd was filled in
// by ScheddRemoteCmdInboundTransaction. If that host is empty or not known here, the update is
// logged and dropped.
void sendRemoteCkptUpdate(ZmDaemon& d, const RemoteCmdParms& r, const CkptUpdateData& u) {
    Machine* m = knownMachine(d, r.remote_inbound_schedd);
    if (!m) {
        dprintfx(D_ALWAYS, "(VIDURU) %s: Could not obtain machine object for host %s.\n",
                 "void sendRemoteCkptUpdate(ZmDaemon&, const RemoteCmdParms&, const CkptUpdateData&)",
                 r.remote_inbound_schedd.c_str());
        return;
    }
    mcroutes::queueToSchedd(d, m, new RemoteCkptUpdateOutboundTransaction(r, u));
}

// ---- RemoteReturnCmd (136) ---------------------------------------------------------------

void RemoteReturnInboundTransaction::do_command() {
    static const char* const fn = "virtual void RemoteReturnInboundTransaction::do_command()";
    ZmDaemon& d = *ZmDaemon::of(opaque);
    dprintfx(D_MUSTER | D_JOB, "(VIDURU) %s: Received RemoteReturnCmd.\n", fn);
    (void)d;
    stream->decode();
    // The data only pass through here: jobs go on as the bytes that came.
    ReturnDataPtr data = ReturnData::decodeToRelay(*stream);
    stream->encode();
    // The meaning of the acknowledgement is the reverse of that for the commands above: here 1
    // says the data were received and 0 that they could not be read.
    if (!data) {
        dprintfx(D_ALWAYS, "(VIDURU) %s: Cannot returnData object.\n", fn);
        int a = 0;
        result = stream->route(a) && stream->endofrecord(TRUE) ? 1 : 0;
        if (!result) dprintfx(D_ALWAYS, "(VIDURU) %s: Error sending ack = %d.\n", fn, 0);
        return;
    }
    dprintfx(D_MUSTER, "(VIDURU) ReturnData data members: %s", data->describe().c_str());
    int a = 1;
    // A failed acknowledgement is only logged. The data are complete at this point, so they are
    // still handed to the command.
    if (!stream->route(a) || !stream->endofrecord(TRUE))
        dprintfx(D_ALWAYS, "(VIDURU) %s: Error sending ack %d.\n", fn, 1);
    mcreturn::relayToCommand(d, data);
    // The removal does not depend on the relay above: when the command has gone or never gave a
    // port, relayToCommand drops the data, but the moved job must still be dealt with. Only data
    // with flags 1 order it; other move data are just relayed.
    if (data->cmd == CMD_MoveJobCmd && data->flags == 1) orderMovedJobRemoval(d, *data);
}

// ---- RemoteCkptUpdate (146) ---------------------------------------------------------------

void ScheddRemoteCkptUpdateInboundTransaction::do_command() {
    ZmDaemon& d = *ZmDaemon::of(opaque);
    dprintfx(D_MUSTER, "(VIDURU) ScheddRemoteCkptUpdateInbound::do_command:Receiving CkptUpdate data.\n");
    dprintfx(D_TRANSARRIVAL, "@@@ RemoteCkptUpdate\n");
    CkptUpdateData u;
    RemoteCmdParms r;
    stream->decode();
    // The same order as in RemoteCkptUpdateOutboundTransaction: first the update, then the
    // addresses of the issuing command.
    if (!u.route(*stream) || !r.route(*stream)) {
        dprintfx(D_ALWAYS,
                 "(VIDURU) ScheddRemoteCkptUpdateInbound::do_command: Could not receive checkpoint update "
                 "data, errno=%d.\n",
                 errno);
        result = 0;
        return;
    }
    dprintfx(D_MUSTER,
             "(VIDURU) ScheddRemoteCkptUpdateInbound::do_command: %s Received CkptUpdate, event = %s.\n",
             u.step_id.c_str(), CkptUpdateData::eventName(u.event));
    stream->encode();
    int one = 1;
    // The acknowledgement comes before the forwarding. If it cannot be sent, the update is not
    // forwarded either: the sender then has no answer and may send the update again, which would
    // otherwise bring it to the command twice.
    if (!stream->route(one) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS,
                 "(VIDURU) ScheddRemoteCkptUpdateInbound::do_command: Could not send ack after receiving "
                 "checkpoint update "
                 "data, errno=%d.\n",
                 errno);
        result = 0;
        return;
    }
    // The rest of the received record is dropped with it: the next record read on
    // this connection starts with a new command.
    result = 1;
    // Both names are needed for the way back. The sender already has its acknowledgement and
    // result is 1, so a dropped update is not sent again.
    if (!r.orig_cluster.length() || !r.local_outbound_schedd.length()) {
        dprintfx(D_ALWAYS,
                 "(VIDURU) ScheddRemoteCkptUpdateInbound::do_command: %s The update names no issuing "
                 "cluster; it is dropped.\n",
                 u.step_id.c_str());
        return;
    }
    dprintfx(D_MUSTER,
             "(VIDURU) ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData: Send CkptUpdate back to "
             "waiting command.\n");
    // The update is repacked as return data of its own kind, with the step, event and text copied
    // over. Host and port are those of the issuing command, which relayToCommand uses on the last
    // hop.
    auto data = std::make_shared<ReturnData>(ReturnData::CKPT);
    data->flags = 1;
    data->rc = 0;
    data->cmd = CMD_CkptUpdate;
    data->desthostname = r.orig_hostname;
    data->socketport = r.socket_port;
    data->step_id = u.step_id;
    data->event = u.event;
    data->text = u.text;
    dprintfx(D_MUSTER,
             "(VIDURU) ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData: Call sendReturnData to "
             "send return "
             "data to the local outbound Schedd. OrigClusterName = %s, LocalOutboundSchedd = %s\n",
             r.orig_cluster.c_str(), r.local_outbound_schedd.c_str());
    data->messages +=
        dprintfToBuf(54, 12, "The remote Schedd %s is returning a CkptUpdate to the local outbound Schedd.\n",
                     r.local_outbound_schedd.c_str());
    // Takes the same way as the other answers: to the outbound scheduler that forwarded the
    // command, whose RemoteReturnInboundTransaction relays it to the command's port.
    mcreturn::sendReturnData(d, data, r.orig_cluster, r.local_outbound_schedd);
}
