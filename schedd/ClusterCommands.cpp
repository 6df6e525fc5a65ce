// Central manager commands about other clusters: RefetchJobsTx (116) and
// ClusterFailure (187). 116 with names marks those clusters up (asking a cluster
// that was down to have its central manager contact this one), without names takes
// the scale-across clusters, and queues a reset (180) to each up cluster's central
// manager; without a multicluster configuration it only answers. 187 marks the
// cluster down and vacates its steps on a thread of its own.
#include "ClusterCommands.h"

#include <algorithm>
#include <thread>

#include "ManagerTransactions.h"
#include "ScaleAcross.h"
#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "cmds/ClusterCmds.h"
#include "model/Cluster.h"
#include "stream/ZvStream.h"

namespace {
// Reads a count, a second integer and then that many strings. The second integer is not used but
// has to be read, or the first name would be decoded from the wrong place. A count below 0 or
// above ZV_MAX_WIRE_COUNT is refused before the loop; a count of 0 succeeds with no names. On
// failure the names read so far stay in the caller's vector.
int readNames(ZvStream& s, std::vector<string>& out) {
    int n = 0, growth = 0;
    if (!s.route(n) || n < 0 || n > ZV_MAX_WIRE_COUNT || !s.route(growth)) return 0;
    for (int i = 0; i < n; ++i) {
        string x;
        if (!s.route(x)) return 0;
        out.push_back(x);
    }
    return 1;
}
}  // namespace

void RefetchJobsInboundTx::do_command() {
    // A list follows in the stream only when the flag is 1, so for other values nothing more is
    // read.
    static const char* const fn = "virtual void RefetchJobsInboundTx::do_command()";
    dprintfx(D_TRANSARRIVAL, "%s: RefetchJobsTx from %s\n", fn, peer->name().c_str());
    int flag = 0;
    std::vector<string> names;
    if (!stream->route(flag) || (flag == 1 && !readNames(*stream, names))) {
        dprintfx(D_ALWAYS, "%s: Error encountered receiving cluster list.\n", fn);
        result = 0;
        return;
    }
    // With no multicluster configuration local stays null, the loop is skipped and the answer is
    // still sent.
    ZvCluster* here = ZvCluster::thisCluster();
    ZvMCluster* local = ZmDaemon::of(opaque)->multiclusterPart().configured() ? here->getMCluster() : nullptr;
    if (!local) {
        dprintfx(D_FULLDEBUG, "%s: Multi-cluster environment is not configured.\n", fn);
    } else {
        for (ZvMCluster* c : local->remoteClusters()) {
            bool contacted = false;
            if (flag == 1) {
                if (std::none_of(names.begin(), names.end(), [&](const string& n) { return n == c->name; }))
                    continue;
                // The old state has to be read before set_cluster_up(1); afterwards a cluster that
                // was down could not be told from one that was already up.
                bool wasUp = c->flagIsSet(ZvMCluster::FLAG_UP);
                c->set_cluster_up(1);
                if (!wasUp) {
                    here->requestRemoteCMContact(c);
                    contacted = true;
                }
            } else if (!c->flagIsSet(ZvMCluster::FLAG_SCALE_ACROSS)) {
                continue;
            }
            // The contact is itself a reset; an up cluster with a central manager
            // gets one otherwise.
            string host;
            int port = 0;
            // A cluster that has just been contacted is passed over, so it does not get two
            // resets. Clusters chosen by the scale-across flag are not marked up above, so one
            // that is down gets nothing here.
            if (!contacted && c->flagIsSet(ZvMCluster::FLAG_UP) &&
                ScaleAcrossClusters::centralManager(c->name, host, port)) {
                dprintfx(D_MUSTER, "%s: Queuing reset to cluster %s.\n", fn, c->name.c_str());
                ScaleAcrossClusters::queueCM(
                    c->name, new ResetCMOutboundTransaction(*ZmDaemon::of(opaque), CMD_RemoteScheddReset));
            }
        }
        local->rel_ref(fn);
    }
    stream->encode();
    int one = 1;
    if (!stream->route(one) || !stream->endofrecord(TRUE)) result = 0;
}

void ClusterFailureInboundTransaction::do_command() {
    static const char* const fn = "virtual void ClusterFailureInboundTransaction::do_command()";
    dprintfx(D_TRANSARRIVAL, "%s: ClusterFailure from %s\n", fn, peer->name().c_str());
    string cluster;
    // The list lives on the heap because the thread outlasts this call. Exactly one place deletes
    // it: the receive error path, the thread at its end, or the catch block when no thread
    // started.
    auto* steps = new std::vector<string>();
    if (!stream->route(cluster) || !readNames(*stream, *steps)) {
        dprintfx(D_ALWAYS, "%s: Error receiving transaction from Central Manager on %s.\n", fn,
                 peer->name().c_str());
        delete steps;
        result = 0;
        return;
    }
    dprintfx(D_JOB, "%s: Received cluster name %s from Central Manager on %s.\n", fn, cluster.c_str(),
             peer->name().c_str());
    // The acknowledgement goes out before the work, so the sender does not wait for the vacates.
    // If it fails, that is only logged and the cluster is still marked down.
    stream->encode();
    int one = 1;
    if (!stream->route(one) || !stream->endofrecord(TRUE))
        dprintfx(D_ALWAYS, "%s: Error sending acknowledgement for cluster %s.\n", fn, cluster.c_str());
    if (ZvMCluster* failed = ZvMCluster::locate(cluster)) {
        failed->set_cluster_up(0);
        failed->rel_ref(fn);
    }
    ZmDaemon* d = ZmDaemon::of(opaque);
    try {
        // The thread is detached, so it captures only the daemon and the list, not this
        // transaction or its stream.
        std::thread([d, steps] {
            for (const string& id : *steps) {
                ScheddStep* e = d->findStep(id, "ZmDaemon::forceVacatesThread");
                if (!e) continue;
                e->Lock("ZmDaemon::forceVacatesThread");
                // The step pointer is tested under the entry's lock, and the reference is given
                // back only after UnLock, since the entry must outlive its own lock.
                if (e->step) d->jobControl().vacateStep(e);
                e->UnLock("ZmDaemon::forceVacatesThread");
                e->rel_stepRef("ZmDaemon::forceVacatesThread");
            }
            delete steps;
        }).detach();
    } catch (...) {
        // When std::thread cannot start it throws and the lambda never runs, so the list is
        // deleted here.
        dprintfx(D_ALWAYS, "%s: Cannot start new thread to vacate steps. rc = %d.\n", fn, -1);
        delete steps;
    }
}
