// Central manager commands about other clusters: RefetchJobsTx (116) and
// ClusterFailure (187). Without a multicluster configuration 116 only answers;
// 187 vacates the failed cluster's steps on a thread of its own.
#include "ClusterCommands.h"

#include <thread>

#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "stream/ZvStream.h"

namespace {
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
    static const char* const fn = "virtual void RefetchJobsInboundTx::do_command()";
    dprintfx(D_TRANSARRIVAL, "%s: RefetchJobsTx from %s\n", fn, peer->name().c_str());
    int flag = 0;
    std::vector<string> names;
    if (!stream->route(flag) || (flag == 1 && !readNames(*stream, names))) {
        dprintfx(D_ALWAYS, "%s: Error encountered receiving cluster list.\n", fn);
        result = 0;
        return;
    }
    // No other cluster's central manager is known to this scheduler.
    dprintfx(D_FULLDEBUG, "%s: Multi-cluster environment is not configured.\n", fn);
    stream->encode();
    int one = 1;
    if (!stream->route(one) || !stream->endofrecord(TRUE)) result = 0;
}

void ClusterFailureInboundTransaction::do_command() {
    static const char* const fn = "virtual void ClusterFailureInboundTransaction::do_command()";
    dprintfx(D_TRANSARRIVAL, "%s: ClusterFailure from %s\n", fn, peer->name().c_str());
    string cluster;
    auto* steps = new std::vector<string>();
    if (!stream->route(cluster) || !readNames(*stream, *steps)) {
        dprintfx(D_ALWAYS, "%s: Error receiving transaction from Central Manager on %s.\n", fn, peer->name().c_str());
        delete steps;
        result = 0;
        return;
    }
    dprintfx(D_JOB, "%s: Received cluster name %s from Central Manager on %s.\n", fn, cluster.c_str(),
             peer->name().c_str());
    stream->encode();
    int one = 1;
    if (!stream->route(one) || !stream->endofrecord(TRUE))
        dprintfx(D_ALWAYS, "%s: Error sending acknowledgement for cluster %s.\n", fn, cluster.c_str());
    ZmDaemon* d = ZmDaemon::of(opaque);
    try {
        std::thread([d, steps] {
            for (const string& id : *steps) {
                ScheddStep* e = d->findStep(id, "ZmDaemon::forceVacatesThread");
                if (!e) continue;
                e->Lock("ZmDaemon::forceVacatesThread");
                if (e->step) d->jobControl().vacateStep(e);
                e->UnLock("ZmDaemon::forceVacatesThread");
                e->rel_stepRef("ZmDaemon::forceVacatesThread");
            }
            delete steps;
        }).detach();
    } catch (...) {
        dprintfx(D_ALWAYS, "%s: Cannot start new thread to vacate steps. rc = %d.\n", fn, -1);
        delete steps;
    }
}
