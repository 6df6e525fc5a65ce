// MoveJob (143), RemoveMovedJob (144) and RemoveDuplicateRemoteJob (148); see
// ClusterMoves.h.
#include "ClusterMoves.h"

#include <ctime>
#include <memory>

#include "CommandDriver.h"
#include "Multicluster.h"
#include "MulticlusterQueries.h"
#include "MulticlusterRemote.h"
#include "RemoteJobs.h"
#include "Spool.h"
#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "cmds/ClusterCmds.h"
#include "config/ZvConfig.h"
#include "model/Cluster.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "model/RemoteCmd.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

namespace {

const char* const kMoveFn = "virtual void RemoveMovedJobInboundTransaction::do_command()";

// The recipient of a mail about the job: the first step's notification user, else
// the submitting user at the submit host.
void recipient(ZmJob* job, string& user, string& host) {
    Step* first = job->getFirstStep();
    // A notification user is used as it stands and with an empty host. Failing that, the name
    // comes from the routing record, then from the credential, and is empty if neither has one.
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
    // The ids are collected first, so the walk along the job's steps is over before any removal
    // can change them.
    std::vector<string> ids;
    for (Step* s = job->getFirstStep(); s; s = job->getNextStep(s)) ids.push_back(s->id());
    for (const string& id : ids) {
        ScheddStep* e = d.findStep(id, fn);
        // A step that has gone since the ids were collected is skipped.
        if (!e) continue;
        e->Lock(fn);
        if (e->step) {
            if (job->isInteractive()) {
                // ctime_r writes 26 bytes including its own newline, so the buffer is ample and
                // the message ends its line without another one.
                char when[64] = "";
                time_t now = ::time(nullptr);
                ctime_r(&now, when);
                string text = dprintfToBuf(20, 47, "The job step was cancelled by %s at: %s\n", "zorv", when);
                dprintfx(D_ALWAYS, "(VIDURU) %s: %s", fn, text.c_str());
                e->step->messages(text);
            } else {
                e->step->messages(string("zorv"));
            }
            // Set before the removal call, so that the flag is already there when the step's end
            // is handled.
            if (noReport) e->flags |= ScheddStep::SS_NO_CM_NOTIFY;
            d.jobControlNeighbour().doJobRemoveCommand(e);
        }
        e->UnLock(fn);
        // Gives back the reference that came with findStep.
        e->rel_stepRef(fn);
    }
}

void answer(InboundTransAction& t, int value);
}  // namespace

namespace {
// Only ever lowers result: a failed send sets it to 0, a successful one leaves it as it was. The
// value sent does not affect it.
void answer(InboundTransAction& t, int value) {
    t.stream->encode();
    if (!t.stream->route(value) || !t.stream->endofrecord(TRUE)) t.result = 0;
}

}  // namespace

// ---- MoveJob (143) ----------------------------------------------------------------------

namespace {

// The fields of a routing record a move changes.
struct RecordCopy {
    // These eight fields match the ones MoveJob overwrites. A further field changed by a move must
    // be added to the struct, to take and to restore, or a failed move will not put it back.
    string scheduling, destination, sending, issuing, issuingHost;
    int metric = 0, move = 0;
    std::vector<string> requested;
    void take(const ClusterInfo& c) {
        scheduling = c.scheduling_cluster;
        destination = c.destination_cluster;
        sending = c.sending_cluster;
        issuing = c.issuing_cluster;
        issuingHost = c.issuing_host;
        metric = c.metric_request;
        move = c.move_flag;
        requested = c.requested_clusters;
    }
    void restore(ClusterInfo& c) const {
        c.scheduling_cluster = scheduling;
        c.destination_cluster = destination;
        c.sending_cluster = sending;
        c.issuing_cluster = issuing;
        c.issuing_host = issuingHost;
        c.metric_request = metric;
        c.move_flag = move;
        c.requested_clusters = requested;
    }
};

// What a move changed on one step, to be put back when the move fails.
struct MovedStep {
    // The entry carries its own step reference from the moment it is added to the list until the
    // end of the move.
    ScheddStep* entry;
    int savedFlags;
};
}  // namespace

void MoveJobInboundTransaction::do_command() {
    static const char* const fn = "virtual void MoveJobInboundTransaction::do_command()";
    ZmDaemon& d = *ZmDaemon::of(opaque);
    stream->decode();
    std::unique_ptr<RemoteCommand> c(RemoteCommand::decode(*stream));
    // The command must be a move, name exactly one job and pass its seal check. Otherwise nothing
    // is answered and result is 0.
    if (!c || c->kind() != RemoteCommand::MOVE || c->jobs.size() != 1 || !c->sealOk()) {
        dprintfx(D_ALWAYS, "MoveJob: Cannot receive command parameters.\n");
        result = 0;
        return;
    }
    // This reply goes out before any work, so it only confirms receipt. The outcome travels
    // separately through sendCmdReturnData.
    stream->encode();
    int minusOne = -1;
    if (!stream->route(minusOne) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "MoveJob: Error sending ack to central manager.\n");
        return;
    }
    const string jobId = c->jobs[0];
    const string target = c->remote.remote_cluster;
    const char* daemon = d.myName();
    int rc = 0;
    // Set when another move of the job is under way. The failure path then leaves out its holdJob
    // call, so the hold belonging to that move stays.
    bool keepHold = false;
    string text;
    std::vector<MovedStep> moved;
    // The routing record as it was (null: the move made it).
    std::unique_ptr<RecordCopy> savedInfo;
    bool madeInfo = false;
    ScheddJob* je = d.findJob(jobId);
    ZmJob* job = je ? je->job : nullptr;
    if (!job) {
        text = dprintfToBuf(55, 1, "%s: Cannot move job %s because the job was not found.\n", daemon,
                            jobId.c_str());
        rc = -33;
    }
    std::vector<string> ids;
    if (job)
        for (Step* s = job->getFirstStep(); s; s = job->getNextStep(s)) ids.push_back(s->id());
    // Marks the steps one at a time and stops at the first failure. If the third of three steps is
    // not idle, the first two are already marked and listed in moved, and the failure path below
    // undoes them.
    for (const string& id : ids) {
        if (rc != 0) break;
        ScheddStep* e = d.findStep(id, fn);
        if (!e) continue;
        e->Lock(fn);
        Step* s = e->step;
        if (!s || s->state() != Step::IDLE) {
            text = dprintfToBuf(55, 2,
                                "%s: 2512-383 Cannot move job %s because step %s is not in an idle state. "
                                "Current state is %s\n",
                                daemon, jobId.c_str(), id.c_str(), s ? s->stateName() : "unknown");
            rc = -32;
        } else if (e->flags & SS_MOVING) {
            text = dprintfToBuf(
                55, 7,
                "%s: 2512-388 Cannot move job %s because the job is already in the process of being moved.\n",
                daemon, jobId.c_str());
            rc = -32;
            keepHold = true;
        } else {
            // Listed with its old flags before the mark is set, so that a failure further down in
            // this same branch is undone as well.
            moved.push_back({e, e->flags});
            // A second reference for the moved list, since the one from findStep is released at
            // the end of this pass.
            e->get_stepRef(fn);
            e->flags |= SS_MOVING;
            ClusterInfo* ci = job->clusterInfo();
            // A job without a routing record gets one that starts its history at its own
            // scheduler. madeInfo makes a failed move remove the record again instead of restoring
            // fields.
            if (!ci) {
                ci = new ClusterInfo();
                ci->submitting_user = job->credential() ? job->credential()->user_name : string();
                ci->submitting_cluster = c->remote.orig_cluster;
                ci->schedd_history.push_back(job->schedd_host_);
                ci->job_schedd_host = job->schedd_host_;
                job->clusterInfo(ci);
                madeInfo = true;
            } else if (!madeInfo && !savedInfo) {
                // Saved once, before the first change. From the second step on the record already
                // holds the move's values, and saving again would lose the originals.
                savedInfo = std::make_unique<RecordCopy>();
                savedInfo->take(*ci);
            }
            ci->requested_clusters.assign(1, target);
            ci->destination_cluster = target;
            ci->scheduling_cluster = target;
            ci->sending_cluster = c->remote.orig_cluster;
            ci->issuing_cluster = c->remote.orig_cluster;
            ci->issuing_host = c->remote.orig_hostname;
            ci->metric_request = 0;
            // RemoveMovedJob removes a job only while this is 1, and giveBackMovedJob clears it.
            ci->move_flag = 1;
            job->frontend_port_ = c->remote.socket_port;
            // Here 0 means that the write failed. The changes above are made first so that they
            // are in place when the step is saved.
            if (d.spool().preserveStep(s) == 0) {
                text =
                    dprintfToBuf(55, 3, "%s: Cannot move job %s because update of job queue on %s failed.\n",
                                 daemon, jobId.c_str(), ZvNetProcess::localHostName().c_str());
                rc = -34;
            }
        }
        if (text.length()) dprintfx(D_ALWAYS, "(VIDURU) %s: %s", fn, text.c_str());
        e->UnLock(fn);
        e->rel_stepRef(fn);
    }
    if (rc == 0 && job) {
        // If this scheduler is itself an outbound one for the target, it sends the job directly.
        // Otherwise it hands the job to another local outbound scheduler.
        if (mcroutes::amIOutbound(d, target)) {
            rc = d.multiclusterPart().sendRemoteJob(je, string("zvmovejob"));
            // Fills in a message only if there is none yet, so an earlier and more exact one is
            // kept.
            if (rc != 0 && !text.length())
                text = dprintfToBuf(1, 131,
                                    "%s: 2512-256 An outbound schedd for cluster %s is not configured.\n",
                                    daemon, target.c_str());
        } else {
            // The local outbound schedulers other than this one (it is not one for the target).
            std::vector<string> outbound;
            for (const string& h : mcroutes::localOutbound(d))
                if (Machine::nameCompare(d.ownMachine(), h.c_str()) != 0) outbound.push_back(h);
            // Forwarding needs both a target cluster that is joined and at least one outbound
            // scheduler besides this one.
            if (!mcroutes::joined(d, target) || outbound.empty()) {
                text = dprintfToBuf(1, 131,
                                    "%s: 2512-256 An outbound schedd for cluster %s is not configured.\n",
                                    daemon, target.c_str());
                dprintfx(D_ALWAYS, "(VIDURU) %s: %s", fn, text.c_str());
                rc = -4;
            } else {
                if (Credential* sc = job->submittingCredential()) job->credential(*sc);
                // The transaction gets the whole list but is queued to the first entry, so the two
                // have to agree on outbound[0].
                auto* t = new ForwardRemoteJobOutboundTransaction(d, CMD_ForwardRemoteJobCmd, je, outbound,
                                                                  string("zvmovejob"));
                if (!d.multiclusterPart().queueRemoteSchedd(outbound[0], string(), t)) {
                    rc = -4;
                } else {
                    text = dprintfToBuf(2, 182, "Job %1$s assigned to local outbound Schedd %2$s.\n",
                                        jobId.c_str(), outbound[0].c_str());
                    dprintfx(D_ALWAYS, "(VIDURU) %s: %s", fn, text.c_str());
                    mcreturn::sendCmdReturnData(d, c->remote, 1, 0, CMD_MoveJobCmd, 0, text);
                }
            }
        }
    }
    // Everything that went wrong above meets here. The order is marks, then record, then job
    // queue, then the reply to the issuer.
    if (rc != 0) {
        dprintfx(D_ALWAYS, "%s", text.c_str());
        // What this move changed is put back: the steps' marks and the record.
        for (MovedStep& m : moved) {
            m.entry->Lock(fn);
            // Only the moving bit is put back; other flags set since then are kept. For a step in
            // this list the saved bit was clear, so the mark simply goes away.
            m.entry->flags = (m.entry->flags & ~SS_MOVING) | (m.savedFlags & SS_MOVING);
            m.entry->UnLock(fn);
        }
        if (job) {
            if (madeInfo)
                job->clusterInfo(nullptr);
            else if (savedInfo && job->clusterInfo())
                savedInfo->restore(*job->clusterInfo());
            // The steps are saved again only after the record is restored, so that the job queue
            // does not keep the values of the failed move.
            for (MovedStep& m : moved)
                if (m.entry->step) d.spool().preserveStep(m.entry->step);
        }
        mcreturn::sendCmdReturnData(d, c->remote, 1, 1, CMD_MoveJobCmd, rc, text);
        // The same call with which giveBackMovedJob lets the job out of the hold placed for the
        // move.
        if (!keepHold) d.jobControlNeighbour().holdJob(jobId, 3);
    }
    // Releases the extra references taken when the steps were listed, on success and failure
    // alike.
    for (MovedStep& m : moved) m.entry->rel_stepRef(fn);
    if (je) je->rel_ref(fn);
}

// ---- RemoveMovedJob (144) ------------------------------------------------------------

void RemoveMovedJobInboundTransaction::do_command() {
    ZmDaemon& d = *ZmDaemon::of(opaque);
    dprintfx(D_MUSTER, "%s: Received RemoveMovedJob command.\n", kMoveFn);
    string jobId;
    int rc = 0;
    stream->decode();
    if (!stream->route(jobId)) {
        dprintfx(D_ALWAYS, "%s: Error receiving job id.\n", kMoveFn);
        // The sender accepts only 1 as an acknowledgement, so -1 counts there as a failed attempt.
        answer(*this, -1);
        return;
    }
    dprintfx(D_TRANSARRIVAL, "@@@ RemoveMovedJobCmd jobid %s\n", jobId.c_str());
    if (!stream->route(rc)) {
        dprintfx(D_ALWAYS, "%s: Error receiving return code.\n", kMoveFn);
        answer(*this, -1);
        return;
    }
    // Sent before the job is even looked up: it confirms that the order arrived, not that a job
    // was removed.
    answer(*this, 1);
    ScheddJob* je = d.findJob(jobId);
    if (!je || !je->job) {
        dprintfx(D_ALWAYS, "%s: Job %s not found.\n", kMoveFn, jobId.c_str());
        // An entry can exist without a job, and its reference must be released all the same.
        if (je) je->rel_ref(kMoveFn);
        return;
    }
    ZmJob* job = je->job;
    ClusterInfo* ci = job->clusterInfo();
    bool moving = ci && ci->move_flag == 1;
    // Removal needs both a code of 0 and a move in progress. A code of 0 for a job that is not
    // moving, or any other code, ends in giveBackMovedJob and the job stays.
    if (rc != 0 || !moving) {
        // Only a job that is being moved is removed for a move; any other order
        // releases the hold the move placed.
        if (rc == 0)
            dprintfx(D_ALWAYS, "%s: Job %s is not being moved; it is released from hold and kept.\n", kMoveFn,
                     jobId.c_str());
        else
            dprintfx(D_MUSTER, "%s: Remove job failed for job %s. The job will be released from hold.\n",
                     kMoveFn, jobId.c_str());
        giveBackMovedJob(d, jobId, kMoveFn);
        je->rel_ref(kMoveFn);
        return;
    }
    string user, host;
    // The recipient and the text are put together before removeSteps, while the job and its
    // routing record can still be read.
    recipient(job, user, host);
    string text =
        dprintfToBuf(20, 1, "\nZorvane Job step: %s\n", jobId.c_str()) +
        dprintfToBuf(54, 3, "Your job has been moved to cluster %s.\n", ci->destination_cluster.c_str()) +
        dprintfToBuf(54, 4, "The job will be cancelled on cluster %s.\n", ci->issuing_cluster.c_str());
    dprintfx(D_ALWAYS, "(VIDURU) %s: %s", kMoveFn, text.c_str());
    string home = ci->submitting_cluster;
    d.jobControlNeighbour().sendRemoteMail(user, host, job->name(), text, &home);
    dprintfx(D_MUSTER, "%s: Job %s moved to %s. The job will be cancelled on this cluster.\n", kMoveFn,
             jobId.c_str(), ci->destination_cluster.c_str());
    // False lets the ends of these steps be reported to the central manager, unlike the removal of
    // a duplicate further down.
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
    // Any answer other than 1, such as the -1 for an unreadable order, leaves result at 0 like a
    // lost connection.
    result = ack == 1 ? 1 : 0;
}

int RemoveMovedJobOutboundTransaction::reInit(int) {
    ++failed;
    // The first send is not counted in the limit, so the order goes out at most allowed + 1 times.
    // After that it is logged and dropped.
    if (failed <= allowed) return 1;
    dprintfx(D_ALWAYS, "%s: Could not send cancel order for job %s to schedd on %s.\n",
             "virtual int RemoveMovedJobOutboundTransaction::reInit(int)", job_id.c_str(),
             machine() ? machine()->name().c_str() : "?");
    return 0;
}

void queueRemoveMovedJob(ZmDaemon& d, const string& host, const string& jobId, int rc) {
    Machine* m = host.length() ? Machine::find_machine(host.c_str()) : nullptr;
    ZvConfig* c = d.configuration();
    // A machine object is created only for a host that has a machine stanza in the configuration,
    // so an unknown host name does not produce one.
    if (!m && c && host.length() && c->get_stanza(host, ZV_MachineType))
        m = Machine::get_machine(host.c_str());
    if (!m) {
        // The order is dropped with this message alone; the caller gets no return value to test.
        dprintfx(D_ALWAYS, "(VIDURU) %s: Could not obtain machine object for host %s.\n",
                 "void queueRemoveMovedJob(ZmDaemon&, const string&, const string&, int)", host.c_str());
        return;
    }
    mcroutes::queueToSchedd(d, m, new RemoveMovedJobOutboundTransaction(jobId, rc));
}

// Ends a move that will not be completed: clears the record's move flag and the steps' marks,
// saves the steps and then lifts the hold.
void giveBackMovedJob(ZmDaemon& d, const string& jobId, const char* fn) {
    if (ScheddJob* je = d.findJob(jobId)) {
        ZmJob* job = je->job;
        ClusterInfo* ci = job ? job->clusterInfo() : nullptr;
        // A job that is not being moved skips the clearing, so calling this twice does no more
        // than repeat the holdJob call.
        if (ci && ci->move_flag) {
            ci->move_flag = 0;
            std::vector<string> ids;
            for (Step* s = job->getFirstStep(); s; s = job->getNextStep(s)) ids.push_back(s->id());
            for (const string& id : ids)
                if (ScheddStep* e = d.findStep(id, fn)) {
                    e->Lock(fn);
                    e->flags &= ~SS_MOVING;
                    // Saved after both the move flag and the mark are cleared, so that the stored
                    // step no longer shows the move.
                    if (e->step) d.spool().preserveStep(e->step);
                    e->UnLock(fn);
                    e->rel_stepRef(fn);
                }
        }
        je->rel_ref(fn);
    }
    // Outside the block on purpose: the hold is dealt with whether or not a move was recorded for
    // the job.
    d.jobControlNeighbour().holdJob(jobId, 3);
}

void orderMovedJobRemoval(ZmDaemon& d, const ReturnData& data) {
    // The return code travels with the order and decides at the other end: 0 removes the moved job
    // there, any other value gives it back.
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
        dprintfx(D_ALWAYS,
                 "%s: RemoveDuplicateRemoteJob from %s (uid %u) is refused: neither the central manager nor "
                 "an administrator.\n",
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
    // As with RemoveMovedJob, 1 means only that the order was received; a job that is not found is
    // just logged.
    answer(*this, 1);
    ScheddJob* je = d.findJob(jobId);
    if (!je || !je->job) {
        dprintfx(D_ALWAYS, "%s: Job %s not found.\n", fn, jobId.c_str());
        if (je) je->rel_ref(fn);
        return;
    }
    ZmJob* job = je->job;
    ClusterInfo* ci = job->clusterInfo();
    // A job without a routing record is removed too; the cluster name in the mail is then empty.
    string dest = ci ? ci->destination_cluster : string();
    string user, host;
    recipient(job, user, host);
    string text =
        dprintfToBuf(20, 1, "\nZorvane Job step: %s\n", jobId.c_str()) +
        dprintfToBuf(54, 6,
                     "This job has been submitted to cluster %s, but there is already a job with the same "
                     "name on that cluster.\n",
                     dest.c_str()) +
        dprintfToBuf(54, 4, "The job will be cancelled on cluster %s.\n", dest.c_str());
    dprintfx(D_ALWAYS, "(VIDURU) %s: %s", fn, text.c_str());
    string home = ci ? ci->submitting_cluster : string();
    // The home cluster is passed only when a routing record names one; otherwise the pointer is
    // null.
    d.jobControlNeighbour().sendRemoteMail(user, host, job->name(), text, ci ? &home : nullptr);
    dprintfx(D_ALWAYS, "%s", text.c_str());
    // True marks each step so that its end is not reported to the central manager.
    removeSteps(d, job, true, fn);
    je->rel_ref(fn);
}
