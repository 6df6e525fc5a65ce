// RemoveMovedJob (144) and RemoveDuplicateRemoteJob (148); see ClusterMoves.h.
#include "ClusterMoves.h"

#include <ctime>

#include "CommandDriver.h"
#include "Commands.h"
#include "MulticlusterQueries.h"
#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "config/ZvConfig.h"
#include "model/Cluster.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

namespace {

const char* const kMoveFn = "virtual void RemoveMovedJobInboundTransaction::do_command()";

// The recipient of a mail about the job: the first step's notification user, else
// the submitting user at the submit host.
void recipient(ZmJob* job, string& user, string& host) {
    Step* first = job->getFirstStep();
    string notify = first ? first->stepVars()->notify_user : string();
    if (notify.length()) {
        user = notify;
        host = string();
        return;
    }
    ClusterInfo* ci = job->clusterInfo();
    user = ci && ci->submitting_user.length() ? ci->submitting_user
                                              : (job->credential() ? job->credential()->user_name : string());
    host = job->submit_host_;
}

// Every step of the job through removal, "zorv" (or the interactive line) appended
// to its messages; noReport: the steps' ends are not reported to the central manager.
void removeSteps(ZmDaemon& d, ZmJob* job, bool noReport, const char* fn) {
    std::vector<string> ids;
    for (Step* s = job->getFirstStep(); s; s = job->getNextStep(s)) ids.push_back(s->id());
    for (const string& id : ids) {
        ScheddStep* e = d.findStep(id, fn);
        if (!e) continue;
        e->Lock(fn);
        if (e->step) {
            if (job->isInteractive()) {
                char when[64] = "";
                time_t now = ::time(nullptr);
                ctime_r(&now, when);
                string text = dprintfToBuf(20, 47, "The job step was cancelled by %s at: %s\n", "zorv", when);
                dprintfx(D_ALWAYS, "(VIDURU) %s: %s", fn, text.c_str());
                e->step->messages(text);
            } else {
                e->step->messages(string("zorv"));
            }
            if (noReport) e->flags |= ScheddStep::SS_NO_CM_NOTIFY;
            d.jobControlNeighbour().doJobRemoveCommand(e);
        }
        e->UnLock(fn);
        e->rel_stepRef(fn);
    }
}

void answer(InboundTransAction& t, int value) {
    t.stream->encode();
    if (!t.stream->route(value) || !t.stream->endofrecord(TRUE)) t.result = 0;
}

}  // namespace

// ---- RemoveMovedJob (144) ------------------------------------------------------------

void RemoveMovedJobInboundTransaction::do_command() {
    ZmDaemon& d = *ZmDaemon::of(opaque);
    dprintfx(D_MUSTER, "%s: Received RemoveMovedJob command.\n", kMoveFn);
    string jobId;
    int rc = 0;
    stream->decode();
    if (!stream->route(jobId)) {
        dprintfx(D_ALWAYS, "%s: Error receiving job id.\n", kMoveFn);
        answer(*this, -1);
        return;
    }
    dprintfx(D_TRANSARRIVAL, "@@@ RemoveMovedJobCmd jobid %s\n", jobId.c_str());
    if (!stream->route(rc)) {
        dprintfx(D_ALWAYS, "%s: Error receiving return code.\n", kMoveFn);
        answer(*this, -1);
        return;
    }
    answer(*this, 1);
    ScheddJob* je = d.findJob(jobId);
    if (!je || !je->job) {
        dprintfx(D_ALWAYS, "%s: Job %s not found.\n", kMoveFn, jobId.c_str());
        if (je) je->rel_ref(kMoveFn);
        return;
    }
    ZmJob* job = je->job;
    ClusterInfo* ci = job->clusterInfo();
    bool moving = ci && ci->move_flag == 1;
    if (rc != 0 || !moving) {
        // Only a job that is being moved is removed for a move; any other order
        // releases the hold the move placed.
        if (rc == 0)
            dprintfx(D_ALWAYS, "%s: Job %s is not being moved; it is released from hold and kept.\n", kMoveFn,
                     jobId.c_str());
        else
            dprintfx(D_MUSTER, "%s: Remove job failed for job %s. The job will be released from hold.\n", kMoveFn,
                     jobId.c_str());
        d.jobControlNeighbour().holdJob(jobId, 3);
        je->rel_ref(kMoveFn);
        return;
    }
    string user, host;
    recipient(job, user, host);
    string text = dprintfToBuf(20, 1, "\nZorvane Job step: %s\n", jobId.c_str()) +
                  dprintfToBuf(54, 3, "Your job has been moved to cluster %s.\n", ci->destination_cluster.c_str()) +
                  dprintfToBuf(54, 4, "The job will be cancelled on cluster %s.\n", ci->issuing_cluster.c_str());
    dprintfx(D_ALWAYS, "(VIDURU) %s: %s", kMoveFn, text.c_str());
    string home = ci->submitting_cluster;
    d.jobControlNeighbour().sendRemoteMail(user, host, job->name(), text, &home);
    dprintfx(D_MUSTER, "%s: Job %s moved to %s. The job will be cancelled on this cluster.\n", kMoveFn, jobId.c_str(),
             ci->destination_cluster.c_str());
    removeSteps(d, job, false, kMoveFn);
    je->rel_ref(kMoveFn);
}

RemoveMovedJobOutboundTransaction::RemoveMovedJobOutboundTransaction(const string& jobId, int code)
    : OutboundTransAction(CMD_RemoveMovedJobCmd, ZV_STREAM_SOCKET), job_id(jobId), rc(code) {
    senderType = ZV_ROUTE_SCHEDD;
    receiverType = ZV_ROUTE_SCHEDD;
}

void RemoveMovedJobOutboundTransaction::do_command() {
    static const char* const fn = "virtual void RemoveMovedJobOutboundTransaction::do_command()";
    const char* target = machine() ? machine()->name().c_str() : "?";
    stream->encode();
    if (!stream->route(job_id) || !stream->route(rc) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Cannot send data to schedd on %s\n", fn, target);
        result = 0;
        return;
    }
    int ack = 0;
    stream->decode();
    if (!stream->skiprecord() || !stream->route(ack)) {
        dprintfx(D_ALWAYS, "%s: Error receiving ack from %s\n", fn, target);
        result = 0;
        return;
    }
    result = ack == 1 ? 1 : 0;
}

int RemoveMovedJobOutboundTransaction::reInit(int) {
    ++failed;
    if (failed <= allowed) return 1;
    dprintfx(D_ALWAYS, "%s: Could not send cancel order for job %s to schedd on %s.\n",
             "virtual int RemoveMovedJobOutboundTransaction::reInit(int)", job_id.c_str(),
             machine() ? machine()->name().c_str() : "?");
    return 0;
}

void queueRemoveMovedJob(ZmDaemon& d, const string& host, const string& jobId, int rc) {
    Machine* m = host.length() ? Machine::find_machine(host.c_str()) : nullptr;
    ZvConfig* c = d.configuration();
    if (!m && c && host.length() && c->get_stanza(host, ZV_MachineType)) m = Machine::get_machine(host.c_str());
    if (!m) {
        dprintfx(D_ALWAYS, "(VIDURU) %s: Could not obtain machine object for host %s.\n",
                 "void queueRemoveMovedJob(ZmDaemon&, const string&, const string&, int)", host.c_str());
        return;
    }
    mcroutes::queueToSchedd(d, m, new RemoveMovedJobOutboundTransaction(jobId, rc));
}

void orderMovedJobRemoval(ZmDaemon& d, const ReturnData& data) {
    queueRemoveMovedJob(d, data.schedd_host, data.job_id, data.rc);
}

// ---- RemoveDuplicateRemoteJob (148) --------------------------------------------------------

void RemoveDuplicateRemoteJobInboundTransaction::do_command() {
    static const char* const fn = "virtual void RemoveDuplicateRemoteJobInboundTransaction::do_command()";
    ZmDaemon& d = *ZmDaemon::of(opaque);
    dprintfx(D_MUSTER, "%s: Received RemoveDuplicateRemoteJob command.\n", fn);
    // Only the central manager or an administrator removes a job so.
    if (!d.senderAllowed(SenderRule::CentralManager, *stream, peer) &&
        !d.senderAllowed(SenderRule::Administrator, *stream, peer)) {
        dprintfx(D_ALWAYS, "%s: RemoveDuplicateRemoteJob from %s (uid %u) is refused: neither the central manager nor an administrator.\n",
                 fn, peer ? peer->name().c_str() : "?", stream->peer_uid);
        answer(*this, -1);
        return;
    }
    string jobId;
    stream->decode();
    if (!stream->route(jobId)) {
        dprintfx(D_ALWAYS, "%s: Error receiving job id.\n", fn);
        answer(*this, -1);
        return;
    }
    dprintfx(D_TRANSARRIVAL, "@@@ RemoveDuplicateRemoteJobCmd jobid %s\n", jobId.c_str());
    answer(*this, 1);
    ScheddJob* je = d.findJob(jobId);
    if (!je || !je->job) {
        dprintfx(D_ALWAYS, "%s: Job %s not found.\n", fn, jobId.c_str());
        if (je) je->rel_ref(fn);
        return;
    }
    ZmJob* job = je->job;
    ClusterInfo* ci = job->clusterInfo();
    string dest = ci ? ci->destination_cluster : string();
    string user, host;
    recipient(job, user, host);
    string text = dprintfToBuf(20, 1, "\nZorvane Job step: %s\n", jobId.c_str()) +
                  dprintfToBuf(54, 6,
                               "This job has been submitted to cluster %s, but there is already a job with the same "
                               "name on that cluster.\n",
                               dest.c_str()) +
                  dprintfToBuf(54, 4, "The job will be cancelled on cluster %s.\n", dest.c_str());
    dprintfx(D_ALWAYS, "(VIDURU) %s: %s", fn, text.c_str());
    string home = ci ? ci->submitting_cluster : string();
    d.jobControlNeighbour().sendRemoteMail(user, host, job->name(), text, ci ? &home : nullptr);
    dprintfx(D_ALWAYS, "%s", text.c_str());
    removeSteps(d, job, true, fn);
    je->rel_ref(fn);
}

void registerClusterMoveCommands(ZmDaemon& d) {
    using R = SenderRule;
    static const CommandRow rows[] = {
        {CMD_RemoveMovedJobCmd, &CommandDriver<RemoveMovedJobInboundTransaction>::run, R::ClusterDaemon},
        // The body takes it from the central manager or an administrator.
        {CMD_RemoveDuplicateRemoteJobCmd, &CommandDriver<RemoveDuplicateRemoteJobInboundTransaction>::run, R::Anyone},
    };
    d.ZvNetProcess::registerCommands(rows);
}
