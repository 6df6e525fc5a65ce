// RemoteMail (139) and ForwardMail (149).
#include "RemoteMail.h"

#include "Multicluster.h"
#include "RouteWord.h"
#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "cmds/ClusterCmds.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

namespace {

// Sends n as a whole record of its own. The 1 or 0 returned tells only whether the sending worked,
// so a handler stores it in result even when n itself is the refusal 0.
int answer(ZvStream& s, int n) {
    s.encode();
    return s.route(n) && s.endofrecord(TRUE) ? 1 : 0;
}

// The five strings of a mail; false (logged) when one could not be read.
bool readMail(ZvStream& s, string (&v)[5], const char* who) {
    // The names stand in the order in which RemoteMailOutboundTransaction::do_command routes its
    // strings. Index i therefore names the very string that failed, and a change of order has to
    // be made on both sides.
    static const char* const names[5] = {"cluster", "user", "submitHost", "subject", "message"};
    s.decode();
    for (int i = 0; i < 5; ++i)
        if (!s.route(v[i])) {
            dprintfx(D_ALWAYS, "%s: Error receiving %s.\n", who, names[i]);
            return false;
        }
    // The record is left open here: the callers go straight on to answer(), which turns the stream
    // to encoding.
    return true;
}

}  // namespace

// ---- RemoteMail (139), sender

RemoteMailOutboundTransaction::RemoteMailOutboundTransaction(ZmDaemon& d, const std::vector<string>& schedds,
                                                             const string& cluster, const string& user,
                                                             const string& host, const string& subject,
                                                             const string& message)
    : OutboundTransAction(CMD_RemoteMailCmd, ZV_STREAM_SOCKET),
      d_(d),
      schedds_(schedds),
      cluster_(cluster),
      user_(user),
      host_(host),
      subject_(subject),
      message_(message) {
    senderType = ZV_ROUTE_SCHEDD;
    receiverType = ZV_ROUTE_SCHEDD;
}

// Sends the five strings as one record and waits for the number the receiver answers. result
// covers the exchange only: an answer of 0 is logged but leaves result at 1.
void RemoteMailOutboundTransaction::do_command() {
    ZvStream& s = *stream;
    s.encode();
    result = s.route(cluster_) && s.route(user_) && s.route(host_) && s.route(subject_) &&
             s.route(message_) && s.endofrecord(TRUE);
    if (!result) return;
    int ack = 0;
    // The stream has to be turned round and moved on to the reply record before the number can be
    // read. A reply that cannot be read sets result to 0.
    s.decode();
    result = s.skiprecord() && s.route(ack) ? 1 : 0;
    if (result && ack != 1)
        dprintfx(D_ALWAYS,
                 "(VIDURU) RemoteMailOutboundTransaction: Schedd %s did not take the mail for %s (%d).\n",
                 index < schedds_.size() ? schedds_[index].c_str() : "", user_.c_str(), ack);
}

// Decides whether this transaction is sent again. With attempt_limit 3, the first three calls
// return 1; the fourth returns 0 and hands the mail to the next scheduler of the list, or gives up
// after the last.
int RemoteMailOutboundTransaction::reInit(int) {
    if (++attempts <= attempt_limit) return 1;
    if (index + 1 < schedds_.size()) {
        auto* next =
            new RemoteMailOutboundTransaction(d_, schedds_, cluster_, user_, host_, subject_, message_);
        // The successor starts with its own attempts at 0, and its index must be set before it is
        // queued, since its log lines and its own step to the next scheduler depend on it.
        next->index = index + 1;
        d_.multiclusterPart().queueRemoteSchedd(schedds_[next->index], cluster_, next);
        return 0;
    }
    dprintfx(D_ALWAYS,
             "(VIDURU) RemoteMailOutboundTransaction: No Schedd of cluster %s took the mail for %s.\n",
             cluster_.c_str(), user_.c_str());
    // With the list exhausted, the text goes to the local mail path for the administrator instead
    // of being lost. The user is not passed on here, only named in the log line above.
    d_.jobControlNeighbour().sendLocalMailAdmin(cluster_, subject_, message_);
    return 0;
}

// ---- RemoteMail (139), receiver

void RemoteMailInboundTransaction::do_command() {
    static const char* const who = "(VIDURU) RemoteMailInboundTransaction";
    ZmDaemon& d = *ZmDaemon::of(opaque);
    dprintfx(D_MUSTER, "%s: Receiving RemoteMailCmd from %s.\n", who, peer ? peer->name().c_str() : "?");
    string v[5];
    if (!readMail(*stream, v, who)) {
        // A mail that did not arrive whole is not delivered, and the sender hears it.
        result = answer(*stream, 0);
        return;
    }
    dprintfx(D_MUSTER, "%s: cluster %s, user %s, submitHost %s, subject %s.\n", who, v[0].c_str(),
             v[1].c_str(), v[2].c_str(), v[3].c_str());
    // The answer goes out before the mail is delivered, so a 1 means that the five strings were
    // read, not that the user has the mail. A failed answer is logged and the mail is still sent.
    result = answer(*stream, 1);
    if (!result) dprintfx(D_ALWAYS, "%s: Error sending ack to remote inbound Schedd.\n", who);
    // The named cluster only says whose scheduler should deliver: this one mails locally.
    d.jobControlNeighbour().sendRemoteMail(v[1], v[2], v[3], v[4], nullptr);
}

// ---- ForwardMail (149), receiver

void ForwardMailInboundTransaction::do_command() {
    static const char* const who = "virtual void ForwardMailInboundTransaction::do_command()";
    ZmDaemon& d = *ZmDaemon::of(opaque);
    ScheddMulticluster& mc = d.multiclusterPart();
    dprintfx(D_MUSTER, "%s: Receiving ForwardMailCmd.\n", who);
    string v[5];
    if (!readMail(*stream, v, who)) {
        result = answer(*stream, 0);
        return;
    }
    // The sender is answered before the cluster is looked up. A mail dropped below for want of a
    // scheduler has therefore already been acknowledged with 1.
    result = answer(*stream, 1);
    if (!result) dprintfx(D_ALWAYS, "%s: Error sending ack to remote inbound Schedd.\n", who);
    std::vector<string> schedds;
    if (!mc.isJoinedCluster(v[0]) || mc.getRemoteScheddList(v[0], schedds) != 0) {
        dprintfx(D_ALWAYS, "%s: Mail for %s to cluster %s dropped: no Schedd of that cluster is known.\n",
                 who, v[1].c_str(), v[0].c_str());
        return;
    }
    dprintfx(D_MUSTER,
             "(VIDURU) RemoteMailOutboundTransaction: user = %s, submitHost = %s , message = %s and subject "
             "= %s\n",
             v[1].c_str(), v[2].c_str(), v[4].c_str(), v[3].c_str());
    // The transaction gets the whole list and starts at index 0, which has to agree with the
    // schedds[0] it is queued to; reInit moves both on together.
    auto* t = new RemoteMailOutboundTransaction(d, schedds, v[0], v[1], v[2], v[3], v[4]);
    mc.queueRemoteSchedd(schedds[0], v[0], t);
}

// ---- the carrier of the scheduler's own remote mail

int ScheddMulticluster::carryRemoteMail(const string& cluster, const string& user, const string& host,
                                        const string& subject, const string& message) {
    // Returns -1 when the cluster is not joined or its schedulers cannot be listed, with nothing
    // queued. A return of 0 means queued, not delivered: later failures are handled in reInit.
    std::vector<string> schedds;
    if (!isJoinedCluster(cluster) || getRemoteScheddList(cluster, schedds) != 0) return -1;
    queueRemoteSchedd(schedds[0], cluster,
                      new RemoteMailOutboundTransaction(d_, schedds, cluster, user, host, subject, message));
    return 0;
}
