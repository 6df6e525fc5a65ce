// Remote queries at the target cluster (MulticlusterQueries.h), the "zvq -s" listing
// and the user mapper exit the remote commands use.
#include "MulticlusterQueries.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ChildProcesses.h"
#include "CommandDriver.h"
#include "Multicluster.h"
#include "ZmDaemon.h"
#include "base/UserDb.h"
#include "base/dprintf.h"
#include "base/version.h"
#include "cmds/ClusterCmds.h"
#include "cmds/QueryCmds.h"
#include "config/ZvConfig.h"
#include "config/ZvStanza.h"
#include "model/Cluster.h"
#include "model/Job.h"
#include "net/Machine.h"
#include "process/Process.h"
#include "route/Element.h"
#include "stream/ZvStream.h"
#include "sync/Thread.h"

namespace {

// The text goes in as an argument and not as the format, so a percent sign in a host name or an id
// is printed as it is. No newline is added here: the text has to bring its own.
void viduru(const char* fn, const string& text) { dprintfx(D_ALWAYS, "(VIDURU) %s: %s", fn, text.c_str()); }

// The name is empty when the daemon has no user or that user has no password entry. Both places
// that start a child pass the result straight to the process object and then test known() before
// they go on.
string adminName(ZmDaemon& d) {
    uid_t uid;
    gid_t gid;
    ZvPasswd pw;
    if (d.daemonUser(uid, gid) && getpwuid_zv(uid, pw) == 0) return pw.name;
    return string();
}

// Everything the child writes on fd, in chunks of at most 8192 bytes.
void readAll(int fd, string& out) {
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file and a real read error end the loop alike, and the caller is not told which
        // it was. What was read up to then stays in out.
        if (n <= 0) break;
        out += string(buf, static_cast<size_t>(n));
    }
}

// These words serve only the message texts. A job query can go to either peer, depending on
// whether a target host was named, so its wording names both.
const char* peerText(int command) {
    switch (command) {
        case CMD_ScheddRemoteCmd:
            return "Schedd";
        case CMD_QueryMClusterCmd:
            return "Schedd";
        case CMD_Query:
            return "Schedd or CM";
        default:
            return "central manager";
    }
}

// The kind is needed on success and also when reInit gives up, so that even an empty answer is
// marked with the type of query it belongs to.
int returnKind(int command) {
    switch (command) {
        case CMD_QueryMachines:
            return ReturnData::MACHINES;
        case CMD_QueryClusters:
            return ReturnData::CLUSTERS;
        case CMD_QueryClasses:
            return ReturnData::CLASSES;
        case CMD_Query:
            return ReturnData::JOBS;
        default:
            return ReturnData::MCLUSTER;
    }
}

// Elements up to the integer element that ends the answer.
bool readElements(ZvStream& s, const std::function<void(Element*)>& take) {
    // The integer element is freed here and its value is not looked at. Every other element is
    // handed to take, which then has to release or keep it. On false, elements already taken stay
    // in the caller's lists, so a failed answer may be partly filled.
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) {
            if (e) e->deallocate();
            return false;
        }
        if (e->type() == ZV_INT) {
            e->deallocate();
            return true;
        }
        take(e);
    }
}

}  // namespace

// The header shows the path of the command and starts the messages. With origin host h1, clusters
// A and B and schedulers s1 and s2 it reads [h1]->[A:s1]->[B:s2], and a target host t adds ->[t]
// at the end.
string makeQueryDebugHeader(const RemoteCmdParms& r) {
    if (!r.target_schedd_host.length())
        return string::format("[%s]->[%s:%s]->[%s:%s]", r.orig_hostname.c_str(), r.orig_cluster.c_str(),
                              r.local_outbound_schedd.c_str(), r.remote_cluster.c_str(),
                              r.remote_inbound_schedd.c_str());
    return string::format("[%s]->[%s:%s]->[%s:%s]->[%s]", r.orig_hostname.c_str(), r.orig_cluster.c_str(),
                          r.local_outbound_schedd.c_str(), r.remote_cluster.c_str(),
                          r.remote_inbound_schedd.c_str(), r.target_schedd_host.c_str());
}

// ---- the query transactions ---------------------------------------------------------

RemoteQueryOutboundTransaction::RemoteQueryOutboundTransaction(ZmDaemon& d, RemoteCommandPtr c, int command,
                                                               int limit)
    : OutboundTransAction(command, ZV_STREAM_SOCKET), attempt_limit(limit), d_(d), c_(std::move(c)) {
    senderType = ZV_ROUTE_SCHEDD;
    // This choice has to agree with the queue that passRemoteQuery picks: a job query with a
    // target host goes to that scheduler, and one without goes to the central manager. The test
    // reads c_ because c has already been moved from.
    receiverType =
        command == CMD_QueryMClusterCmd || (command == CMD_Query && c_->remote.target_schedd_host.length())
            ? ZV_ROUTE_SCHEDD
            : ZV_ROUTE_CM;
}

string RemoteQueryOutboundTransaction::peerName() const { return string(peerText(command)); }

// Each branch sets part before it reads, so that do_command can name the piece that failed. False
// means the attempt failed, while true means that data can be sent back, even if it only reports
// an error.
bool RemoteQueryOutboundTransaction::readAnswer(ReturnData& data, string& part) {
    ZvStream& s = *stream;
    switch (command) {
        case CMD_QueryMachines:
            part = "Machine";
            return readElements(s, [&](Element* e) {
                string name = e->to_string();
                if (Machine* m = dynamic_cast<Machine*>(e)) name = m->name();
                data.machines.push_back(name);
                if (!dynamic_cast<Machine*>(e)) e->deallocate();
            });
        case CMD_QueryClusters:
            part = "Cluster";
            return readElements(s, [&](Element* e) {
                data.clusters.push_back(e->to_string());
                // One manager name is added for each cluster name, so the two lists stay the same
                // length and belong together by index.
                data.cluster_cms.push_back(d_.centralManagerName());
                e->deallocate();
            });
        case CMD_QueryClasses: {
            auto strings = [&](std::vector<string>& v, const char* name) {
                part = name;
                int n = 0;
                // The count comes from the peer and is checked before it sizes the vector. A
                // negative one would turn into a huge size_t, and one above the limit would
                // allocate memory for entries that may never arrive.
                if (!s.route(n) || n < 0 || n > ReturnData::kMaxEntries) return false;
                v.assign(static_cast<size_t>(n), string());
                for (string& x : v)
                    if (!s.route(x)) return false;
                return true;
            };
            auto ints = [&](std::vector<int>& v, const char* name) {
                part = name;
                int n = 0;
                if (!s.route(n) || n < 0 || n > ReturnData::kMaxEntries) return false;
                v.assign(static_cast<size_t>(n), 0);
                for (int& x : v)
                    if (!s.route(x)) return false;
                return true;
            };
            // The four lists are read in the order in which they are sent, and the first failure
            // stops the chain. Thus part names the list that failed: if the second one breaks, the
            // message says maximumSlots.
            if (!strings(data.class_names, "classNames") || !ints(data.maximum_slots, "maximumSlots") ||
                !ints(data.free_slots, "freeSlots") || !ints(data.class_constraints, "classConstraints"))
                return false;
            // This cluster's own classes beside the central manager's view.
            if (ZvConfig* cfg = d_.configuration())
                for (ZvStanza* st : cfg->stanzas(ZV_ClassType))
                    if (!st->isDefault()) data.local_classes.push_back(st->name());
            return true;
        }
        case CMD_Query: {
            part = "Job";
            // The answer whole, after room for the count, then its jobs decoded from
            // memory: each job goes on as the bytes it came in (encoding a decoded job
            // gives its bytes again), moved down over what is not a job.
            std::vector<char> raw(4);
            // The first four bytes are kept free for the job count, which is known only after
            // everything has been decoded. The limit bounds how much a peer can make this daemon
            // hold in memory.
            if (!s.readRecordRest(raw, ReturnData::kMaxRawBytes)) return false;
            // The memory stream reads raw in place, so raw must not grow or be reassigned until
            // the loop is done.
            XdrMemStream mem(raw.data() + 4, raw.size() - 4, XdrMemStream::borrowed);
            mem.decode();
            // Decoding can depend on the route flag and the peer's version, so the memory stream
            // takes both from the socket stream the bytes came from.
            mem.route_flag = s.route_flag;
            mem.peer_version = s.peer_version;
            size_t kept = 4;
            uint32_t count = 0;
            for (;;) {
                // Offsets in raw are four higher than positions in mem. Take a job of 100 bytes,
                // another element of 20 and a job of 60: the first job stays at 4, the second is
                // found at 124 and moved to 104, and kept ends at 164 with a count of 2.
                size_t at = 4 + mem.position();
                Element* e = nullptr;
                if (!Element::route_decode(mem, e) || !e) {
                    if (e) e->deallocate();
                    return false;
                }
                if (e->type() == ZV_INT) {
                    e->deallocate();
                    break;
                }
                if (Job* j = dynamic_cast<Job*>(e)) {
                    dprintfx(D_MUSTER, "(VIDURU) %s: Received Job %s.\n",
                             "RemoteQueryOutboundTransaction::readAnswer", j->id().c_str());
                    size_t len = 4 + mem.position() - at;
                    // The ranges may overlap, hence memmove. The target is never behind the
                    // source, so only bytes that are already decoded are overwritten.
                    if (kept != at) std::memmove(raw.data() + kept, raw.data() + at, len);
                    kept += len;
                    ++count;
                }
                e->deallocate();
            }
            // The cut drops the closing integer element and whatever the moves left behind. The
            // count in front now tells a reader where the jobs end.
            raw.resize(kept);
            // XDR integers are big-endian, so on a little-endian machine the bytes are swapped: a
            // count of 2 is stored as 00 00 00 02.
            uint32_t n = __builtin_bswap32(count);
            std::memcpy(raw.data(), &n, 4);
            data.raw = std::move(raw);
            return true;
        }
        default: {
            // QueryMClusterCmd: the count in record 1, the descriptions in record 2.
            int n = 0;
            part = "ZvMCluster";
            if (!s.route(n) || n > ReturnData::kMaxEntries) return false;
            // A negative count is an answer from the peer and not a broken transfer. Returning
            // true lets do_command send the reply with code -5 and this text at once, where false
            // would have counted as a failed attempt.
            if (n < 0) {
                transaction_rc = -5;
                string text = dprintfToBuf(56, 31,
                                           "%s2539-856 A bad ack (<0) was received while reading the "
                                           "MCluster objects from the Schedd.\n",
                                           (makeQueryDebugHeader(c_->remote) + ": ").c_str());
                collected_messages += text;
                return true;
            }
            // The descriptions start in a record of their own, so the rest of the count's record
            // has to be skipped first.
            if (!s.skiprecord()) return false;
            data.mclusters.assign(static_cast<size_t>(n), ReturnData::MCluster());
            for (ReturnData::MCluster& m : data.mclusters)
                if (!s.route(m.name) || !s.route(m.flags)) return false;
            // The version text is sent only under this same condition in
            // QueryMClusterCmdInboundTransaction::do_command. If one side changes its test without
            // the other, the reader waits for a string that is not there or leaves one unread.
            if (n > 0 && s.peer_version > 131 && !s.route(data.version)) return false;
            return true;
        }
    }
}

// Both a good answer and a final failure go back this way. The return code is whatever
// transaction_rc holds at the call, so it must be set before, and the collected messages are put
// after any text already in data.
void RemoteQueryOutboundTransaction::reply(const ReturnDataPtr& data) {
    const RemoteCmdParms& r = c_->remote;
    data->flags = 1;
    data->rc = transaction_rc;
    data->cmd = c_->remote.orig_cmd;
    data->desthostname = r.orig_hostname;
    data->socketport = r.socket_port;
    data->messages += collected_messages;
    mcreturn::sendReturnData(d_, data, r.orig_cluster, r.local_outbound_schedd);
}

void RemoteQueryOutboundTransaction::do_command() {
    static const char* const fn = "virtual void RemoteQueryOutboundTransaction::do_command()";
    // A job query keeps the code of an earlier failed attempt (-5).
    if (command != CMD_Query) transaction_rc = 0;
    string header = makeQueryDebugHeader(c_->remote) + ": ";
    dprintfx(D_MUSTER, "(VIDURU)%s: Sending query %d request to %s.\n", fn, command, peerName().c_str());
    // A failed step is logged, remembered for the final reply and marked with result 0. Nothing is
    // sent to the origin here, since a later attempt may still succeed; the reply on giving up
    // comes from reInit.
    auto fail = [&](const string& text) {
        viduru(fn, text);
        collected_messages += text;
        result = 0;
    };
    ZvStream& s = *stream;
    s.encode();
    // A job query carries its query record, the others the whole command.
    int sent = command == CMD_Query ? c_->query.route(s) : c_->route(s);
    if (!sent) {
        if (command == CMD_Query) transaction_rc = -5;
        fail(dprintfToBuf(56, 28,
                          "%s2539-853 The remote Schedd cannot send parameters to the %s. Will Retry.\n",
                          header.c_str(), peerName().c_str()));
        return;
    }
    if (!s.endofrecord(TRUE)) {
        if (command == CMD_Query) transaction_rc = -5;
        string text = dprintfToBuf(56, 29, "%s2539-854 An error occurred sending endofrecord. Will Retry.\n",
                                   header.c_str());
        // For a cluster query this failure is only logged. Its text is not collected and so does
        // not show up in a later reply.
        if (command == CMD_QueryClusters) {
            viduru(fn, text);
            result = 0;
        } else {
            fail(text);
        }
        return;
    }
    s.decode();
    auto data = std::make_shared<ReturnData>(returnKind(command));
    string part;
    if (!s.skiprecord() || !readAnswer(*data, part)) {
        // An empty list means that the count never arrived whole, or that its record could not be
        // skipped, so the text speaks of the acknowledgement and the code stays 0. Once the list
        // has been sized, a failure is one in the descriptions and takes the other branch with -5.
        // If the very first skiprecord fails, part is still empty and that branch is taken too.
        if (command == CMD_QueryMClusterCmd && part == "ZvMCluster" && data->mclusters.empty())
            fail(dprintfToBuf(
                56, 30,
                "%s2539-855 The remote Schedd cannot receive acknowledgement from the Schedd. Will Retry.\n",
                header.c_str()));
        else {
            transaction_rc = -5;
            fail(dprintfToBuf(56, 34, "%s2539-859 The %s route from the %s failed. Will retry.\n",
                              header.c_str(), part.c_str(), peerName().c_str()));
        }
        return;
    }
    // A job query's reply carries no messages of earlier attempts.
    if (command == CMD_Query) collected_messages = string();
    result = 1;
    reply(data);
}

int RemoteQueryOutboundTransaction::reInit(int) {
    static const char* const fn = "virtual int RemoteQueryOutboundTransaction::reInit(int)";
    ++attempts;
    // Counting from 0, a limit of 3 lets three calls return 1, and the fourth gives up and reports
    // 4 times in its message.
    if (attempts <= attempt_limit) return 1;
    // A give-up is a failure whatever the attempts left in the code: -9.
    if (transaction_rc == 0 || command == CMD_Query || command == CMD_QueryClasses) transaction_rc = -9;
    string text = dprintfToBuf(
        56, 33,
        "%s2539-858 The remote Schedd tried to send the remote request to the %s %d times. Giving up.\n",
        (makeQueryDebugHeader(c_->remote) + ": ").c_str(), peerName().c_str(), attempts);
    viduru(fn, text);
    // A job query reports only the give-up itself. The others add it after the messages of their
    // earlier attempts, so the user sees the whole course.
    if (command == CMD_Query)
        collected_messages = text;
    else
        collected_messages += text;
    // A class query that gives up is answered with a plain command result, code and text, and not
    // with an empty class list.
    if (command == CMD_QueryClasses) {
        mcreturn::sendCmdReturnData(d_, c_->remote, 0, 1, 135, transaction_rc, collected_messages);
        return 0;
    }
    reply(std::make_shared<ReturnData>(returnKind(command)));
    return 0;
}

// ---- passing a query on ----------------------------------------------------------------

int passRemoteQuery(ZmDaemon& d, const RemoteCommandPtr& c, const std::function<void()>& ackNow) {
    static const char* const fn = "int passRemoteQuery(ZmDaemon&, const RemoteCommandPtr&, ...)";
    // The result is 0 once the query is queued or answered, and -1 for a command that is not a
    // query. ackNow is called only on the paths that answer from here, before the reply is sent;
    // on the queued paths and on -1 it is left uncalled.
    RemoteCmdParms& r = c->remote;
    string header = makeQueryDebugHeader(r);
    switch (r.orig_cmd) {
        case CMD_QueryMachines:
        case CMD_QueryClusters:
        case CMD_QueryClasses:
            dprintfx(D_MUSTER, "%s:ScheddRemoteCmdInbound::do_command: Sending query %d to CM.\n",
                     header.c_str(), r.orig_cmd);
            d.queueNegotiator(new RemoteQueryOutboundTransaction(d, c, r.orig_cmd, 5));
            return 0;
        case CMD_Query: {
            if (c->query.flags & RemoteCommand::QUERY_LISTING) {
                // Step ids come first and job ids after them, in one list, since zvq takes both as
                // plain arguments.
                std::vector<string> ids = c->query.stepIds();
                for (const string& j : c->query.jobIds()) ids.push_back(j);
                // The acknowledgement goes out before the listing because zvqsProcess waits for
                // the child to end, and the sender would otherwise wait as long as zvq runs.
                ackNow();
                string text;
                for (const string& id : ids) text += id + " ";
                dprintfx(D_MUSTER,
                         "(VIDURU) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: zvq -s %s\n",
                         header.c_str(), text.c_str());
                string output;
                int rc = zvqsProcess(d, ids, r.remote_cluster, output);
                dprintfx(D_MUSTER,
                         "(VIDURU)ScheddRemoteCmdInboundTransaction::QueryJobsCmd: send zvq -s output to the "
                         "local "
                         "inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
                         r.orig_hostname.c_str(), r.socket_port, r.orig_cluster.c_str());
                // On a failure output holds the error text instead of the listing, so the same
                // call serves both cases and rc tells them apart.
                mcreturn::sendCmdReturnData(d, r, 0, 1, 135, rc, output);
                return 0;
            }
            auto* t = new RemoteQueryOutboundTransaction(d, c, CMD_Query, 3);
            if (!r.target_schedd_host.length()) {
                dprintfx(D_MUSTER,
                         "(VIDURU) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Sending "
                         "QueryRemoteJobOutboundTransaction to CM.\n",
                         header.c_str());
                d.queueNegotiator(t);
                return 0;
            }
            Machine* m = Machine::find_machine(r.target_schedd_host.c_str());
            ZvConfig* cfg = d.configuration();
            // A host that is not yet known as a machine is looked up further only if the
            // configuration has a machine stanza for it. Any other name sent by the remote cluster
            // ends in the answer below with -3.
            if (!m && cfg && cfg->get_stanza(r.target_schedd_host, ZV_MachineType))
                m = Machine::get_machine(r.target_schedd_host.c_str());
            if (!m) {
                // No such scheduler here: the answer names the host (as the cluster query does).
                t->rel_ref(nullptr);
                ackNow();
                auto data = std::make_shared<ReturnData>(ReturnData::JOBS);
                string text = string::format(
                    "%s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Host %s could not be found in "
                    "cluster %s.\n",
                    header.c_str(), r.target_schedd_host.c_str(), r.remote_cluster.c_str());
                viduru(fn, text);
                data->flags = 1;
                data->rc = -3;
                data->cmd = r.orig_cmd;
                data->messages = text;
                data->desthostname = r.orig_hostname;
                data->socketport = r.socket_port;
                mcreturn::sendReturnData(d, data, r.orig_cluster, r.local_outbound_schedd);
                return 0;
            }
            dprintfx(D_MUSTER,
                     "(VIDURU) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Sending "
                     "QueryRemoteJobOutboundTransaction to Schedd on %s.\n",
                     header.c_str(), m->name().c_str());
            mcroutes::queueToSchedd(d, m, t);
            return 0;
        }
        case CMD_QueryMClusterCmd: {
            // Without a target host the query is for this scheduler's own machine. It still goes
            // through a transaction, so the answer takes the same way back as one from another
            // host.
            Machine* m = r.target_schedd_host.length() ? Machine::find_machine(r.target_schedd_host.c_str())
                                                       : d.ownMachine();
            ZvConfig* cfg = d.configuration();
            if (!m && cfg && cfg->get_stanza(r.target_schedd_host, ZV_MachineType))
                m = Machine::get_machine(r.target_schedd_host.c_str());
            if (m) {
                dprintfx(D_MUSTER,
                         "%s:ScheddRemoteCmdInbound::do_command: QueryMClusterCmd: Sending "
                         "QueryMClusterCmdOutboundTransaction to Schedd for status request.\n",
                         header.c_str());
                mcroutes::queueToSchedd(d, m,
                                        new RemoteQueryOutboundTransaction(d, c, CMD_QueryMClusterCmd, 5));
                return 0;
            }
            ackNow();
            auto data = std::make_shared<ReturnData>(ReturnData::MCLUSTER);
            string text = string::format(
                "%s:ScheddRemoteCmdInbound::do_command: QueryMClusterCmd: Host %s could not be found in "
                "cluster %s.\n",
                header.c_str(), r.target_schedd_host.c_str(), r.remote_cluster.c_str());
            viduru(fn, text);
            data->flags = 1;
            data->rc = -3;
            data->cmd = r.orig_cmd;
            data->messages = text;
            data->desthostname = r.orig_hostname;
            data->socketport = r.socket_port;
            mcreturn::sendReturnData(d, data, r.orig_cluster, r.local_outbound_schedd);
            return 0;
        }
        default:
            dprintfx(D_MUSTER, "%s:ScheddRemoteCmdInbound::do_command: Error receiving the query orig cmd.\n",
                     header.c_str());
            return -1;
    }
}

// ---- QueryMClusterCmd (141), served --------------------------------------------------------

void QueryMClusterCmdInboundTransaction::do_command() {
    ZmDaemon& d = *ZmDaemon::of(opaque);
    dprintfx(D_TRANSARRIVAL, "@@@ QueryMClusterCmd\n");
    string local = mcroutes::localCluster(d);
    std::vector<ReturnData::MCluster> out;
    // Without a local cluster the list stays empty. A count of 0 and an empty second record are
    // still sent, so the reader finds the same two records in every case.
    if (local.length()) {
        auto flagsOf = [&](const string& name) {
            // The lookup hands out a reference that has to be given back after the flags are read.
            // A name with no entry counts as flags 0.
            ZvMCluster* m = d.multiclusterPart().mcluster(name);
            int f = m ? m->flagWord() : 0;
            if (m) m->rel_ref("QueryMClusterCmdInboundTransaction::do_command");
            return f;
        };
        out.push_back({local, flagsOf(local)});
        for (const string& name : d.multiclusterPart().joinedClusters()) {
            int f = flagsOf(name);
            // A joined cluster with bit 0x10 set is left out: flags 0x12 are skipped, 0x02 are
            // listed. The local cluster is added before the loop and is not put to this test.
            if (f & 0x10) continue;
            out.push_back({name, f});
        }
    }
    string version = string::format("%s  %s  %s  %s  %d\n", ZV_RELEASE, ZV_BUILD_LEVEL, ZV_BUILD_DATE,
                                    ZV_PLATFORM, ZV_PROTOCOL_VERSION);
    stream->encode();
    int n = static_cast<int>(out.size());
    if (!stream->route(n) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "RES: ZmDaemon::queryMCLusterCommand: Error sending ack\n");
        result = 0;
        return;
    }
    for (ReturnData::MCluster& m : out) {
        stream->route(m.name);
        stream->route(m.flags);
    }
    if (n > 0 && stream->peer_version > 131 && !stream->route(version))
        dprintfx(D_ALWAYS, "(VIDURU)%s:  Error sending Schedd version \n",
                 "void ZmDaemon::queryMClusterCommand(ZvStream&)");
    if (!stream->endofrecord(TRUE)) result = 0;
}

// ---- the listing ------------------------------------------------------------------------

int zvqsProcess(ZmDaemon& d, const std::vector<string>& ids, const string& cluster, string& output) {
    // The result is -1 when an id or the binary is refused before the start, 1 when the child
    // cannot be started and 0 once it has run. On each failure output holds a message for the
    // remote user.
    static const char* const fn = "int ZmDaemon::zvqsProcess(string&, string&, string&)";
    string text;
    for (const string& id : ids) text += id + " ";
    dprintfx(D_MUSTER, "(VIDURU) zvqsProcess entered with cluster = \"%s\" and step list = \"%s\"\n",
             cluster.c_str(), text.c_str());
    string program = d.configStringOrDefault("BIN") + "/zvq";
    // The joined line is used only in logs and messages. The child gets its arguments from the
    // separate argv below, so the blanks here do not split anything.
    string line = program + " -s " + text;
    // Ids come from another cluster: each is one argument word, and none may be read
    // as an option or hold white space.
    for (const string& id : ids) {
        // An empty id is refused as well. For example "-u" and "h1.12 h1.13" fail the whole
        // request, while "h1.12.0" passes. One bad id is enough, and nothing is started then.
        bool bad = !id.length() || id.c_str()[0] == '-';
        for (const char* p = id.c_str(); *p && !bad; ++p)
            bad = *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r';
        if (bad) {
            output = dprintfToBuf(
                56, 8,
                "%1$s2539-833 The ArgList creation returned the error %2$d while creating the "
                "argument list to process the remote zvq command: %3$s. The zvq -s command failed "
                "for the remote node in cluster %4$s.\n",
                "zvq: ", -1, line.c_str(), cluster.c_str());
            viduru(fn, output);
            return -1;
        }
    }
    if (::access(program.c_str(), F_OK) != 0 || ::access(program.c_str(), R_OK | X_OK) != 0) {
        // The error number is saved before any other call can change it. It belongs to the access
        // call that failed, as the second is not made when the first fails.
        int e = errno;
        output = dprintfToBuf(
            56, 9,
            "%1$s2539-834 The Schedd cannot access the Zorvane zvq binary %2$s. The zvq -s command "
            "failed for the remote node in cluster %3$s, errno=%4$d [%5$s].\n",
            "", program.c_str(), cluster.c_str(), e, std::strerror(e));
        viduru(fn, output);
        return -1;
    }
    // The vector holds only pointers into program, dashS and ids, so these strings must stay alive
    // and unchanged until the child has been started. The closing null marks the end of the list.
    std::vector<char*> argv;
    string dashS("-s");
    argv.push_back(const_cast<char*>(program.c_str()));
    argv.push_back(const_cast<char*>(dashS.c_str()));
    for (const string& id : ids) argv.push_back(const_cast<char*>(id.c_str()));
    argv.push_back(nullptr);
    // zvq asks this scheduler: the listing runs without the thread control.
    WithoutControl unlocked;
    ZorvProcess p(adminName(d));
    dprintfx(D_MUSTER, "(VIDURU) zvqsProcess: Invoking zvq as a child process: %s\n", line.c_str());
    int fds[3] = {-1, -1, -1};
    if (!p.known() || p.open(nullptr, fds, program.c_str(), argv.data()) < 0) {
        output = dprintfToBuf(56, 10,
                              "%1$s2539-835 %2$s was requested on cluster %3$s, but an error occurred "
                              "invoking the zvq binary.\n",
                              "", line.c_str(), cluster.c_str());
        viduru(fn, output);
        return 1;
    }
    ::close(fds[0]);
    // Both pipes are read together so that a child filling standard error cannot
    // stop on it while standard output is read.
    string out, err;
    pollfd pf[2] = {{fds[1], POLLIN, 0}, {fds[2], POLLIN, 0}};
    int open = 2;
    char buf[8192];
    while (open > 0) {
        if (::poll(pf, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR lead to a read as well. A child that has closed its end may
            // raise only POLLHUP, and without the read that would find end of file, the pipe would
            // stay in the set and the loop would spin.
            if (pf[i].fd < 0 || !(pf[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(pf[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(pf[i].fd);
                // poll passes over negative descriptors, so this takes the finished pipe out of
                // the set while the other is still read. It also keeps the loop after the reading
                // from closing it a second time.
                pf[i].fd = -1;
                --open;
                continue;
            }
            (i == 0 ? out : err) += string(buf, static_cast<size_t>(n));
        }
    }
    // A pipe is still open here only if poll failed with something other than EINTR.
    for (pollfd& f : pf)
        if (f.fd >= 0) ::close(f.fd);
    // Standard error follows all of standard output, so the order in which the child wrote between
    // the two is not kept.
    output = out + err;
    // The wait comes after both pipes have been read out. Done earlier, it could hang on a child
    // that is itself blocked on a full pipe.
    int st = p.wait();
    dprintfx(D_MUSTER, "(VIDURU) \"%s\" completed, termsig = %d, coredump = %d, retcode = %d\n", line.c_str(),
             WIFSIGNALED(st) ? WTERMSIG(st) : 0, WIFSIGNALED(st) && WCOREDUMP(st) ? 1 : 0,
             WIFEXITED(st) ? WEXITSTATUS(st) : 0);
    // The child's exit status is only logged. A zvq that ran and failed still gives 0, and its own
    // error text reaches the user through output.
    return 0;
}

// ---- the user mapper ---------------------------------------------------------------------

int remoteUserMapper(ZmDaemon& d, const string& user, const string& cluster, string& mapped,
                     string& message) {
    static const char* const fn = "int ZmDaemon::userMapperProcess(string&, string&, string&, string&)";
    string program = d.configString("CLUSTER_USER_MAPPER");
    mapped = string();
    // With no mapper configured the user keeps the same name on this cluster. In the failing cases
    // below mapped stays empty, as it was cleared first, and message says why.
    if (!program.length()) {
        mapped = user;
        return 0;
    }
    // The exit may take its time: it runs without the thread control.
    WithoutControl unlocked;
    ViduruZorvProcess p(adminName(d));
    int pipeFd[2];
    if (!p.known() || ::pipe2(pipeFd, O_CLOEXEC) != 0) {
        message = dprintfToBuf(56, 4, "%1$s2539-829 The user mapper program %2$s could not be started.\n", "",
                               program.c_str());
        viduru(fn, message);
        return -1;
    }
    // Only standard output is taken over by the pipe. The parent closes its own copy of the write
    // end right after the start, since otherwise readAll would never see end of file.
    int descriptors[3] = {-1, pipeFd[1], -1};
    int pid = p.spawnShell(nullptr, 3, descriptors, program, {user, cluster});
    ::close(pipeFd[1]);
    if (pid < 0) {
        ::close(pipeFd[0]);
        message = dprintfToBuf(56, 4, "%1$s2539-829 The user mapper program %2$s could not be started.\n", "",
                               program.c_str());
        viduru(fn, message);
        return -1;
    }
    // One read of at most 8192 bytes; the answer is its first line.
    char buf[8193];
    ssize_t n;
    do n = ::read(pipeFd[0], buf, 8192);
    while (n < 0 && errno == EINTR);
    string rest;
    // Later output is read and thrown away, so that a mapper that writes more than the first read
    // took can finish and does not block on a full pipe while the parent waits for it.
    readAll(pipeFd[0], rest);
    ::close(pipeFd[0]);
    int st = p.wait();
    // The buffer has one byte more than the read may fill, so the terminator fits even after 8192
    // bytes. A failed or empty read gives an empty string, which is refused below.
    buf[n > 0 ? n : 0] = '\0';
    if (char* nl = std::strchr(buf, '\n')) *nl = '\0';
    // Any exit code other than 0, or a signal, fails the mapping.
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        // A signal is reported the way shells do it, as 128 plus its number: signal 9 gives 137,
        // while a plain exit with 3 gives 3.
        message = dprintfToBuf(56, 6, "%1$s2539-831 The user mapper program %2$s ended with status %3$d.\n",
                               "", program.c_str(), WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
        viduru(fn, message);
        return -1;
    }
    // Only a single word is taken as a user name. The text "jdoe\nnote" has been cut to jdoe and
    // passes, but "jdoe \n" and "jdoe\r\n" are refused because the blank or the carriage return is
    // still there.
    if (!buf[0] || std::strpbrk(buf, " \t\r")) {
        message = dprintfToBuf(56, 5, "%1$s2539-830 The user mapper program %2$s returned no user name.\n",
                               "", program.c_str());
        viduru(fn, message);
        return -1;
    }
    mapped = string(buf);
    return 0;
}
