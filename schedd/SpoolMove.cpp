// Spool moves at the scheduler that takes the jobs over (SpoolMove.h).
#include "SpoolMove.h"

#include <cerrno>
#include <functional>
#include <vector>

#include "ApiJobCommands.h"
#include "CmReports.h"
#include "EntryQuestions.h"
#include "JobArrival.h"
#include "RemoteJobs.h"
#include "ResMgrEvents.h"
#include "SenderRule.h"
#include "Spool.h"
#include "ZmDaemon.h"
#include "ZmModel.h"
#include "base/dprintf.h"
#include "cmds/AdminCmds.h"
#include "model/Job.h"
#include "model/RmEvent.h"
#include "net/Machine.h"
#include "route/Element.h"
#include "stream/ZvStream.h"
#include "sync/Ref.h"
#include "sync/Thread.h"

namespace {

const char* const kProgram = "zvrmovespool";
const char* const kOwnScheduler = "_Zorvaen_scheduler_ID_";

// Switches the stream to encoding and returns 1 only when both the number and the end of the
// record went out. Callers must call decode() again before they read on.
int answer(ZvStream& s, int n) {
    s.encode();
    return s.route(n) && s.endofrecord(TRUE) ? 1 : 0;
}

string ownHost(ZmDaemon& d) {
    Machine* m = d.ownMachine();
    return m ? m->name() : ZvNetProcess::localHostName();
}

string notInTree(const string& jobId) {
    return dprintfToBuf(
        56, 18,
        "%s2539-843 The Schedd cannot find the recently arrived job %s in the job tree. No further "
        "processing of the job will occur.\n",
        "zvrmovespool: ", jobId.c_str());
}

// The job leaves this scheduler again: its spool files, the job queue and the trees.
void removeJob(ZmDaemon& d, Job* job) {
    d.clearSpoolDirectory(job, 1);
    d.terminateJob(job);
}

// The steps whose machines must hear of the new scheduler: 7 and 20 count, 8 and 19 do not. The
// switch in moveSpoolStartdRecovery covers the same set, so a state added here needs a case there
// too, or a failed update would leave its step as it is.
bool activeState(int s) { return (s >= 1 && s <= 7) || (s >= 20 && s <= 22); }

// The global thread control given up for a scope (the wait for another thread's
// transaction, which needs it for its body).
class ControlGivenUp {
public:
    // Remembers whether this thread held the control at all, so that the destructor gives it back
    // only to a thread that had it. The scope may therefore also be used on threads running
    // without the control.
    ControlGivenUp() : had_(Thread::holdsControl() != 0) {
        if (had_) Thread::loseControl();
    }
    ~ControlGivenUp() {
        if (had_) Thread::gainControl();
    }
    // A copy would take the control back a second time at the end of its own scope.
    ControlGivenUp(const ControlGivenUp&) = delete;
    ControlGivenUp& operator=(const ControlGivenUp&) = delete;

private:
    bool had_;
};

// The report (156 to the command API).
class MoveSpoolReturnData : public OutboundTransAction {
public:
    // Takes the job's id as a string and no reference to the job, so callers may remove the job
    // right after queueing a report about it.
    MoveSpoolReturnData(const string& jobId, int type, int code, const string& text, int flag)
        : OutboundTransAction(CMD_MoveSpoolJobsCmd, ZV_STREAM_SOCKET),
          id_(jobId),
          type_(type),
          code_(code),
          text_(text),
          flag_(flag) {
        senderType = ZV_ROUTE_SCHEDD;
        receiverType = ZV_ROUTE_COMMAND;
    }
    void do_command() override {
        stream->encode();
        result = stream->route(id_) && stream->route(type_) && stream->route(code_) && stream->route(text_) &&
                         stream->route(flag_) && stream->endofrecord(TRUE)
                     ? 1
                     : 0;
    }
    // Judged by the count passed in, unlike the other transactions here, which count for
    // themselves: 0, 1 and 2 ask for another try, 3 gives the report up.
    int reInit(int attempts) override { return attempts < 3 ? 1 : 0; }

private:
    string id_;
    int type_, code_;
    string text_;
    int flag_;
};

}  // namespace

// ---- reports and ids

namespace spoolmove {

// A report is best effort: without a job, a positive port, a host name or a machine object for
// that host it is dropped silently, and the caller is not told. Otherwise it is queued and sent
// later, so returning from here does not mean that it arrived.
void sendMoveSpoolReturnData(Job* job, int dataType, int code, const string& message, int port,
                             const string& host, int flag) {
    if (!job || port <= 0 || host.length() == 0) return;
    Machine* m = Machine::get_machine(host.c_str());
    if (!m) return;
    auto* t = new MoveSpoolReturnData(job->id(), dataType, code, message, flag);
    t->setMachine(m);
    m->queueTransaction(port, t);
}

// Reads schedd_host_ at the moment of the call, so the same job gives a different result before
// and after the move: job j.5 is "j.5@hostA" first and "j.5@hostB" once schedd_host_ is changed.
string qualifiedId(Job* job) { return job->id() + "@" + job->schedd_host_; }

}  // namespace spoolmove

namespace {

// Sends to the port and host that the inbound request recorded in the job. Before those two fields
// are set a report has no destination and is dropped.
void report(ZmJob* job, int code, const string& text, int flag) {
    spoolmove::sendMoveSpoolReturnData(job, 1, code, text, job->movespool_api_port, job->movespool_requester,
                                       flag);
}

// Depends on the current schedd_host_ just as qualifiedId does. Both lists of a move come from the
// same walk over the steps, so old and new ids correspond by position.
std::vector<string> stepRmIds(Job* job) {
    std::vector<string> ids;
    for (Step* s = job->getFirstStep(); s; s = job->getNextStep(s))
        ids.push_back(s->id() + "@" + job->schedd_host_);
    return ids;
}

}  // namespace

// The first result counts and later calls change nothing, so paths that may both run can each
// signal without overwriting a confirmation.
void MoveSpoolWaiter::signal(int confirmed) {
    std::lock_guard<std::mutex> g(m_);
    if (done_) return;
    done_ = true;
    confirmed_ = confirmed;
    cv_.notify_all();
}

// Tests done_ as well as waiting, so a signal given before the wait began is not lost and a
// spurious wake-up does not end it.
int MoveSpoolWaiter::wait() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return done_; });
    return confirmed_;
}

// ---- the request

void MoveSpoolJobsInboundTransaction::do_command() {
    static const char* const fn = "virtual void MoveSpoolJobsInboundTransaction::do_command()";
    ZmDaemon& d = *ZmDaemon::of(opaque);
    ZvStream& s = *stream;
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s:  Processing job.\n", fn);
    // Only an administrator moves jobs, by the connection's authenticated user.
    if (!d.senderAllowed(SenderRule::Administrator, s, peer)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Request from uid %d refused: not an administrator.\n", fn,
                 static_cast<int>(s.peer_uid));
        result = answer(s, -1);
        return;
    }
    s.decode();
    int lastJob = 0, apiPort = 0;
    string source;
    if (!s.route(lastJob)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Error receiving last_job from API.\n");
        answer(s, -1);
        return;
    }
    dprintfx(D_TRANSARRIVAL, "@@@ MoveSpoolJobsCmd lastjob %d\n", lastJob);
    if (lastJob == 1) dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Received last_job.\n", fn);
    if (!s.route(apiPort)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Error receiving api_port from API.\n");
        answer(s, -1);
        return;
    }
    if (!s.route(source)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Error receiving original_schedd_host of jobs from API.\n");
        answer(s, -1);
        return;
    }
    // One answer covers the three header fields together. If it cannot be sent the sender is gone,
    // and since no job has been read yet there is nothing to undo.
    if (!(result = answer(s, 1))) return;

    s.decode();
    Element* e = nullptr;
    ZmJob* job = nullptr;
    // An element of another class decodes well but fails the cast, leaving job null and e set.
    // That is why the failure branch below releases e and not job.
    if (s.skiprecord() && Element::route_decode(s, e) && e) job = dynamic_cast<ZmJob*>(e);
    if (!job) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Cannot receive job from zvr_move_spool API %s.\n", fn,
                 peer ? peer->name().c_str() : "");
        answer(s, -1);
        if (e) e->deallocate();
        return;
    }
    // Keeps the job alive until this function returns, also past removeJob, since the job is still
    // read for the reports, for the manager's transaction and for the event at the end.
    zv::Ref<ZmJob> held(job, fn);
    const string jobId = job->id();
    const string me = ownHost(d);
    // Reports about the job go to the requester's port on the sending machine.
    job->movespool_api_port = apiPort;
    job->movespool_requester = peer ? peer->name() : string("");

    // Tested before the insertion, so a refusal here leaves no trace in the tree, the queue or the
    // spool directory.
    if (d.state() == ZmDaemon::SCHEDD_DRAINED || d.state() == ZmDaemon::SCHEDD_DRAINING) {
        result = answer(s, 2);
        string t =
            dprintfToBuf(58, 7, "%1$s: 2512-726 The Zorv_schedd on host %2$s is in the drained state.\n",
                         kProgram, me.c_str());
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", fn, t.c_str());
        report(job, -38, t, 0);
        return;
    }
    // Insertion draws nothing: a job whose id the tree holds is refused untouched.
    ScheddJob* existing = d.findJob(jobId);
    // The insertion is tried only when the lookup found nothing. A successful lookup brings a
    // reference, which the branch must release; when insertJob itself refuses, existing is null
    // and there is none to release.
    if (existing || d.insertJob(job, 0) != 0) {
        if (existing) existing->rel_ref(fn);
        result = answer(s, 3);
        string t =
            dprintfToBuf(58, 11,
                         "%1$s: 2512-731 The Zorv_schedd on host %2$s is already managing a job that has the "
                         "same job identifier as job %3$s.\n",
                         kProgram, me.c_str(), jobId.c_str());
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s %s", fn, t.c_str());
        report(job, -1, t, 1);
        return;
    }
    // Fetches the tree's entry for the job just inserted. Its reference and its lock are held from
    // here on, so each later way out must give back both.
    ScheddJob* je = d.findJob(jobId);
    if (!je) {
        result = answer(s, 4);
        string t = notInTree(jobId);
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", fn, t.c_str());
        report(job, -33, t, 0);
        d.deleteJob(job);
        return;
    }
    je->Lock(fn);
    // Until it is stored the job is not the managers': their job list leaves it out.
    struct Arriving {
        // Remembers whether this object made the list entry, so it removes only its own. done()
        // may run twice: the explicit call after the store ends the arrival early, and the
        // destructor covers the early returns.
        explicit Arriving(const string& id)
            : id_(id), added_(RemoteJobInboundTransaction::InboundRemoteJobList::tryAddJob(id)) {}
        ~Arriving() { done(); }
        void done() {
            if (added_) RemoteJobInboundTransaction::InboundRemoteJobList::removeJob(id_);
            added_ = false;
        }
        string id_;
        bool added_;
    } arriving(jobId);
    job->queue_key_ = d.createCluster();
    // The old ids must be taken before schedd_host_ is overwritten, because both helpers build
    // them from that field. The job-changed event needs the old and the new set.
    const string oldQualified = spoolmove::qualifiedId(job);
    const string oldHost = job->schedd_host_;
    std::vector<string> oldSteps = stepRmIds(job);
    job->schedd_host_ = me;
    const string newQualified = spoolmove::qualifiedId(job);
    std::vector<string> newSteps = stepRmIds(job);

    // The undo of a failure after the job went in: its files, the queue, the trees.
    auto undo = [&](int code, const string& text) {
        answer(s, -1);
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", fn, text.c_str());
        report(job, code, text, 0);
        removeJob(d, job);
        je->UnLock(fn);
        je->rel_ref(fn);
        result = 0;
    };
    JobQueue* queue = d.spool().jobQueue;
    string spool = d.spoolDirectory();
    // A negative key means that no cluster number could be drawn, and a null queue that there is
    // no store to write to. Either way the job could not survive a restart, so it is not accepted.
    if (job->queue_key_ < 0 || !queue) {
        undo(-34, dprintfToBuf(2, 185, "%1$s: 2512-373 Failure storing job %2$s in JobQueue.\n", kProgram,
                               jobId.c_str()));
        return;
    }
    // For a batch job the sender puts one more record before this answer; it is skipped unread to
    // keep both sides in step. An interactive job has no files to transfer and goes straight to
    // the store.
    if (!job->isInteractive()) {
        s.decode();
        s.skiprecord();
    }
    // The undo lambda is not used here because it would answer on the stream that has just failed.
    // The same clean-up is done by hand, without an answer or a report.
    if (!answer(s, 1)) {
        removeJob(d, job);
        je->UnLock(fn);
        je->rel_ref(fn);
        result = 0;
        return;
    }
    bool stored;
    // The files come from the network and the store is made without the control, and
    // without the job's lock: a thread holding the control may wait for the lock (the
    // managers' job list does), so the lock is never held while the control is taken
    // back. The job stays in the tree meanwhile, as an arriving job does, and the
    // stores of moves on other connections are made together.
    auto unlocked = [&](const std::function<bool()>& work) {
        je->UnLock(fn);
        bool ok;
        {
            // The inner block ends before the lock is taken again, so the destructor regains the
            // control first. Moving the Lock call into the block would reverse that order.
            ControlGivenUp free;
            ok = work();
        }
        je->Lock(fn);
        return ok;
    };
    if (!job->isInteractive()) {
        SubmitSpool::ArrivalFiles files;
        if (!unlocked([&] {
                s.decode();
                return SubmitSpool::receiveSubmitExecutables(s, job, spool, files) != 0;
            })) {
            undo(-6, dprintfToBuf(
                         58, 14,
                         "%1$s: 2512-727 The Zorv_schedd on host %2$s cannot receive the executables for "
                         "job %3$s into the spool directory %4$s.\n",
                         kProgram, me.c_str(), jobId.c_str(), spool.c_str()));
            return;
        }
        // The executables are already in the spool directory at this point, so they are discarded
        // before the job itself is removed.
        if (!answer(s, 1)) {
            files.discard();
            removeJob(d, job);
            je->UnLock(fn);
            je->rel_ref(fn);
            result = 0;
            return;
        }
        // Tells whether a job command file follows. With 0 the receive step is left out and the
        // job is stored with its executables alone.
        int flag = 0;
        s.decode();
        if (!s.skiprecord() || !s.route(flag)) {
            undo(-6, dprintfToBuf(
                         58, 9,
                         "%1$s: 2512-728 The Zorv_schedd on host %2$s cannot receive the user's job command "
                         "file for job %3$s.\n",
                         kProgram, me.c_str(), jobId.c_str()));
            return;
        }
        if (flag != 0 && !unlocked([&] {
                s.skiprecord();
                return SubmitSpool::receiveSubmitUsersJCF(s, job, spool, files) != 0;
            })) {
            undo(-6, dprintfToBuf(58, 9,
                                  "%1$s: 2512-728 The Schedd %2$s cannot receive the user's job command "
                                  "file for job %3$s.\n",
                                  kProgram, me.c_str(), jobId.c_str()));
            return;
        }
        // The commit takes the job's lock itself while it encodes the job.
        stored = unlocked([&] { return files.commit(queue, job, je); });
        if (!stored) files.discard();
    } else {
        // An interactive job brings no files, so it is stored with an empty file list and there is
        // nothing to discard on failure.
        stored = unlocked([&] { return SubmitSpool::storeArrival(queue, job, {}, true, je); });
    }
    if (!stored) {
        undo(-34, dprintfToBuf(2, 185, "%1$s: 2512-373 Failure storing job %2$s in JobQueue.\n", kProgram,
                               jobId.c_str()));
        return;
    }
    // Must follow the successful store and not precede it: from here on the managers' job list may
    // name the job, and it should name only jobs that are in the queue.
    arriving.done();
    result = answer(s, 1);
    // Released before the wait for the manager, because that transaction takes the same job lock
    // when it contacts the nodes; holding it here would block both threads.
    je->UnLock(fn);
    je->rel_ref(fn);

    // The manager moves the job too; the wait gives up the control, which the
    // manager's transaction needs for its body.
    auto waiter = std::make_shared<MoveSpoolWaiter>();
    // Chooses the manager that is told: the central manager for jobs without a scheduler id or
    // with this scheduler's own, the resource manager for jobs of an external scheduler.
    bool ours = job->scheduler_id_.length() == 0 || job->scheduler_id_ == kOwnScheduler;
    if (ours)
        dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS): Update the Central Manager daemon for Zorv jobs.\n");
    else
        dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS): Update the Resource Manager daemon for non-Zorv jobs.\n");
    auto* t = new MoveSpoolJobsManagerOutboundTransaction(d, ours, job, source, lastJob, waiter);
    // The extra reference keeps the transaction valid until rel_ref below, even when the queue has
    // finished with it earlier. It must be taken before the queueing.
    t->get_ref(fn);
    int queued = ours ? d.queueNegotiator(t) : d.queueResourceManager(t);
    int confirmed = 0;
    // Nothing would signal a transaction that was not queued, so the wait is skipped and the move
    // counts as unconfirmed.
    if (queued) {
        ControlGivenUp free;
        confirmed = waiter->wait();
    }
    t->rel_ref(fn);
    // Set only when the manager answered 1. After a refusal, an unknown job or a failed connection
    // no event announces the new id.
    if (confirmed) {
        dprintfx(D_FULLDEBUG, "Send ZVR_JOB_ID_CHANGE_EVENT for job %s, the new job manager is %s.\n",
                 oldQualified.c_str(), me.c_str());
        zv_schedd_job_id_changed_event(job->scheduler_id_, oldQualified, newQualified, me, oldSteps,
                                       newSteps);
    }
    (void)oldHost;
}

// ---- the manager

MoveSpoolJobsManagerOutboundTransaction::MoveSpoolJobsManagerOutboundTransaction(
    ZmDaemon& d, bool cm, ZmJob* job, const string& sourceHost, int lastJob,
    std::shared_ptr<MoveSpoolWaiter> waiter)
    : OutboundTransAction(CMD_MoveSpoolJobsCmd, ZV_STREAM_SOCKET),
      d_(d),
      cm_(cm),
      job_(job),
      jobId_(job->id()),
      source_(sourceHost),
      lastJob_(lastJob),
      waiter_(std::move(waiter)) {
    senderType = ZV_ROUTE_SCHEDD;
    receiverType = cm ? ZV_ROUTE_CM : ZV_ROUTE_RESMGR;
    job_->get_ref("MoveSpoolJobsManagerOutboundTransaction");
}

MoveSpoolJobsManagerOutboundTransaction::~MoveSpoolJobsManagerOutboundTransaction() {
    if (job_) job_->rel_ref("MoveSpoolJobsManagerOutboundTransaction");
    signal();
}

// Passes on the value confirmed_ has now, so it must be set beforehand. Dropping the waiter makes
// later calls, such as the destructor's, do nothing.
void MoveSpoolJobsManagerOutboundTransaction::signal() {
    if (waiter_) waiter_->signal(confirmed_);
    waiter_.reset();
}

// Used when the manager could not be reached: the job stays here, and its nodes are still told of
// the new scheduler. The manager catches up through the reset that reInit has requested.
void MoveSpoolJobsManagerOutboundTransaction::keepUnconfirmed(const char* fn) {
    ScheddJob* je = d_.findJob(jobId_);
    if (!je) {
        string t = notInTree(jobId_);
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", fn, t.c_str());
        report(job_, -33, t, 0);
        removeJob(d_, job_);
        return;
    }
    je->Lock(fn);
    d_.sendMoveSpoolStartdUpdates(job_, lastJob_);
    d_.checkMoveSpoolStartdCompletion(job_, lastJob_);
    je->UnLock(fn);
    je->rel_ref(fn);
}

// Asks the manager to record the new scheduler and acts on its answer. Stream failures only set
// result to 0 and leave the waiter unsignalled, as the outcome is still open; reInit signals it
// when it gives up.
void MoveSpoolJobsManagerOutboundTransaction::do_command() {
    static const char* const fn = "virtual void MoveSpoolJobsManagerOutboundTransaction::do_command()";
    string me = ownHost(d_);
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Job: %s original schedd: %s target schedd: %s.\n", fn,
             jobId_.c_str(), source_.c_str(), me.c_str());
    ZvStream& s = *stream;
    s.encode();
    string id = jobId_, src = source_, host = me;
    int ans = 0;
    if (!(s.route(id) && s.route(src) && s.route(host) && s.endofrecord(TRUE))) {
        result = 0;
        return;
    }
    s.decode();
    if (!s.skiprecord() || !s.route(ans)) {
        result = 0;
        return;
    }
    ScheddJob* je = d_.findJob(jobId_);
    if (!je) {
        string t = notInTree(jobId_);
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", fn, t.c_str());
        report(job_, -33, t, 0);
        removeJob(d_, job_);
        signal();
        return;
    }
    if (ans == 1) {
        dprintfx(D_FULLDEBUG,
                 cm_ ? "(MOVE_SPOOL_JOBS) %s: CM found job and updated successfully.\n"
                     : "(MOVE_SPOOL_JOBS) %s: RESD found job and updated successfully.\n",
                 fn);
        // The job's lock spans both calls. Node answers take it before they lower the step count,
        // so the count cannot reach zero while steps are still being added, which would report the
        // job as finished too early.
        je->Lock(fn);
        d_.sendMoveSpoolStartdUpdates(job_, lastJob_);
        d_.checkMoveSpoolStartdCompletion(job_, lastJob_);
        je->UnLock(fn);
        confirmed_ = 1;
    } else if (ans == 2) {
        if (cm_) {
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: CM did not recognize the job, setting sendResetCM.\n",
                     fn);
            d_.managerLiaison().pleaseSendResetCM();
        } else {
            dprintfx(D_ALWAYS,
                     "(MOVE_SPOOL_JOBS) %s: Resmgr did not recognize the job, setting sendResetResmgr.\n",
                     fn);
        }
        // Runs for both kinds of manager, so an unknown job at the central manager requests both
        // resets, and one at the resource manager only this one. The flags are acted on in
        // checkMoveSpoolStartdCompletion.
        d_.managerLiaison().pleaseSendResetResmgr();
        je->Lock(fn);
        d_.sendMoveSpoolStartdUpdates(job_, lastJob_);
        d_.checkMoveSpoolStartdCompletion(job_, lastJob_);
        je->UnLock(fn);
    } else {
        string t;
        int code;
        // The old scheduler must be fenced and the new one must not be: 4 names the source as not
        // fenced, 5 names this host as fenced. All answers in this branch remove the job here
        // again.
        if (ans == 4) {
            t = dprintfToBuf(58, 10, "%1$s: 2512-730 The Zorv_schedd on host %2$s is not fenced.\n", kProgram,
                             source_.c_str());
            code = -44;
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s %s", fn, t.c_str());
        } else if (ans == 5) {
            t = dprintfToBuf(58, 12, "%1$s: 2512-732 The Zorv_schedd on host %2$s is fenced.\n", kProgram,
                             me.c_str());
            code = -1;
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s %s", fn, t.c_str());
        } else {
            t = dprintfToBuf(9, 11, "%1$s: 2512-200 Errors encountered, processing halted.\n", kProgram);
            code = 0;
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", fn, t.c_str());
        }
        report(job_, code, t, 0);
        removeJob(d_, job_);
    }
    je->rel_ref(fn);
    signal();
}

int MoveSpoolJobsManagerOutboundTransaction::reInit(int) {
    static const char* const fn = "virtual int MoveSpoolJobsManagerOutboundTransaction::reInit(int)";
    // Counts its own calls and ignores the argument. Starting from 0 with a limit of 3, calls one
    // to three ask for another attempt and the fourth gives up and settles the job without the
    // manager.
    if (++attempts_ <= limit_) return 1;
    dprintfx(D_ALWAYS,
             cm_ ? "(MOVE_SPOOL_JOBS): Failed to connect to Central Manager during the transfer of job %s.\n"
                 : "(MOVE_SPOOL_JOBS): Failed to connect to Resouce Manager during the transfer of job %s.\n",
             jobId_.c_str());
    if (cm_) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Setting sendResetCM.\n", fn);
        d_.managerLiaison().pleaseSendResetCM();
    } else {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Setting sendResetResmgr.\n", fn);
    }
    d_.managerLiaison().pleaseSendResetResmgr();
    keepUnconfirmed(fn);
    signal();
    return 0;
}

// ---- the node daemons

void ZmDaemon::sendMoveSpoolStartdUpdates(ZmJob* job, int lastJob) {
    static const char* const fn = "void ZmDaemon::sendMoveSpoolStartdUpdates(ZmJob*, int)";
    for (Step* st = job->getFirstStep(); st; st = job->getNextStep(st)) {
        string id = st->id();
        dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Processing step %s.\n", fn, id.c_str());
        ScheddStep* e = findStep(id, fn);
        if (!e) continue;
        e->Lock(fn);
        auto* zs = dynamic_cast<ZmStep*>(st);
        int state = st->state();
        if (!activeState(state) || !zs) {
            dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: No need to contact machines for step %s.\n", fn,
                     id.c_str());
        } else {
            dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Need to contact %d machines for step %s\n", fn,
                     static_cast<int>(e->machines.size()), id.c_str());
            int queued = 0;
            for (ScheddMachine* m : e->machines) {
                if (!m) continue;
                // Raised before the transaction is queued and under the step's lock, so an early
                // answer cannot lower a count that has not been raised yet.
                zs->incrementMoveSpoolMachineCount();
                ++queued;
                dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Sending MoveSpoolJobsStartdOutbound to %s.\n",
                         fn, m->name().c_str());
                auto* t = new MoveSpoolJobsStartdOutboundTransaction(*this, job, id, st->dispatch_time_,
                                                                     lastJob, m);
                t->setMachine(m);
                m->queueTransaction(startdPort(), t);
            }
            // Only a step with an answer to come is counted.
            if (queued > 0) job->incrementMoveSpoolStepCount();
        }
        e->UnLock(fn);
        e->rel_stepRef(fn);
    }
}

// Called after the sending and again as answers or failures come in; it acts only once no step is
// outstanding. A job without active steps has a count of 0 from the start and is completed by the
// first call.
void ZmDaemon::checkMoveSpoolStartdCompletion(ZmJob* job, int lastJob) {
    static const char* const fn = "void ZmDaemon::checkMoveSpoolStartdCompletion(ZmJob*, int)";
    if (job->movespool_step_count != 0) return;
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Step Count is zero.\n", fn);
    // Reset requests collect while a batch of jobs is moved and are carried out once, with the job
    // marked as the last. Each flag is cleared afterwards so that a later batch does not repeat
    // the reset.
    if (lastJob == 1) {
        if (managerLiaison().doISendResetCM()) {
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Processed last job now calling resetCM.\n", fn);
            managerLiaison().resetCM();
            managerLiaison().resetSendResetCM();
        }
        if (managerLiaison().doISendResetResmgr()) {
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Processed last job now calling resetResmgr.\n", fn);
            managerLiaison().resetResMgr();
            managerLiaison().resetSendResetResmgr();
        }
    }
    // An interactive job has a process waiting on the submitting host, which must learn the new
    // scheduler's name as well. An unknown host is only logged, and the job is still reported as
    // transferred.
    if (job->isInteractive()) {
        Machine* m = Machine::find_machine(job->submit_host_.c_str());
        if (!m) {
            dprintfx(D_ALWAYS,
                     "(MOVE_SPOOL_JOBS)%s: Could not find machine object for job's submitHost in order to "
                     "contact DRX "
                     "process.\n",
                     fn);
        } else {
            dprintfx(D_FULLDEBUG,
                     "(MOVE_SPOOL_JOBS)%s: Sending transaction to DRX on port %d on machine %s \n", fn,
                     job->frontend_port_, job->submit_host_.c_str());
            auto* t = new MoveSpoolJobsAPIOutboundTransaction(*this, job);
            t->setMachine(m);
            m->queueTransaction(job->frontend_port_, t);
        }
    }
    string t = dprintfToBuf(58, 2, "The records for job %1$s were successfully transferred.\n",
                            spoolmove::qualifiedId(job).c_str());
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", fn, t.c_str());
    report(job, 0, t, 1);
}

// Handles a node that did not know the step or could not be reached, by acting on the step
// according to its state. It lowers the counts but does not test for completion; both callers do
// that afterwards.
void ZmDaemon::moveSpoolStartdRecovery(const string& stepId, ZvMachine* machine) {
    static const char* const fn = "void ZmDaemon::moveSpoolStartdRecovery(const string&, ZvMachine*)";
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Performing recovery on step %s.\n", fn, stepId.c_str());
    ScheddStep* e = findStep(stepId, fn);
    if (!e) {
        dprintfx(D_ALWAYS, "%s: Could not obtain step in order to change it's state.\n", fn);
        return;
    }
    int index = e->machineIndexOf(machine);
    // Without a step the state is -1, which falls to the default case, so nothing is forced. The
    // index is negative when the machine does not belong to the step, and the calls that need an
    // index are then left out.
    int state = e->step ? e->step->state() : -1;
    switch (state) {
        case 3:
        case 4:
        case 5:
        case 7:
        case 20:
        case 21:
        case 22:
            if (index >= 0) forceIdle(e, index);
            break;
        case 1:
        case 2:
            forceReject(e, machine,
                        string::format("The update of schedd_host for step %s on %s failed.", stepId.c_str(),
                                       machine ? machine->name().c_str() : ""));
            break;
        case 6:
            if (index >= 0) forceRemove(e, index);
            break;
        default:
            break;
    }
    // Done whatever the switch chose, because this machine's answer is no longer to be expected.
    // Without it the count would never reach zero and the job would stay unreported.
    e->Lock(fn);
    if (e->step) {
        e->step->decrementMoveSpoolMachineCount();
        if (e->step->movespool_machine_count == 0 && e->job && e->job->job) {
            e->job->Lock(fn);
            e->job->job->decrementMoveSpoolStepCount();
            e->job->UnLock(fn);
        }
    }
    e->UnLock(fn);
    e->rel_stepRef(fn);
}

MoveSpoolJobsStartdOutboundTransaction::MoveSpoolJobsStartdOutboundTransaction(ZmDaemon& d, ZmJob* job,
                                                                               const string& stepId,
                                                                               long long dispatchTime,
                                                                               int lastJob, ZvMachine* node)
    : OutboundTransAction(CMD_MoveSpoolJobsCmd, ZV_STREAM_SOCKET),
      d_(d),
      job_(job),
      stepId_(stepId),
      dispatchTime_(dispatchTime),
      lastJob_(lastJob),
      node_(node) {
    senderType = ZV_ROUTE_SCHEDD;
    receiverType = ZV_ROUTE_STARTD;
    job_->get_ref("MoveSpoolJobsStartdOutboundTransaction");
}

MoveSpoolJobsStartdOutboundTransaction::~MoveSpoolJobsStartdOutboundTransaction() {
    if (job_) job_->rel_ref("MoveSpoolJobsStartdOutboundTransaction");
}

void MoveSpoolJobsStartdOutboundTransaction::do_command() {
    static const char* const fn = "virtual void MoveSpoolJobsStartdOutboundTransaction::do_command()";
    string me = ownHost(d_);
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Step id: %s target schedd: %s.\n", fn, stepId_.c_str(),
             me.c_str());
    ZvStream& s = *stream;
    s.encode();
    string id = stepId_, host = me;
    if (!s.route(id) || !s.route(host)) {
        result = 0;
        return;
    }
    // Older nodes do not expect this field, so sending it would upset their reading of the record.
    // For a time of 3000000000 the int holds -1294967296, which the receiver turns back into
    // 3000000000 by reading it unsigned.
    if (zv::peerVersion(machine()) >= 160) {
        // 32 bits on the wire, read back unsigned.
        int t = static_cast<int>(static_cast<uint32_t>(dispatchTime_));
        if (!s.route(t)) {
            result = 0;
            return;
        }
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Error sending endofrecord.\n", fn);
        result = 0;
        return;
    }
    int ans = 0;
    s.decode();
    if (!s.skiprecord() || !s.route(ans)) {
        result = 0;
        return;
    }
    ScheddJob* je = d_.findJob(job_->id());
    if (!je) {
        string t = notInTree(job_->id());
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", fn, t.c_str());
        report(job_, -33, t, 0);
        removeJob(d_, job_);
        return;
    }
    string nodeName = node_ ? node_->name() : string("");
    if (ans == 2) {
        dprintfx(D_ALWAYS,
                 "(MOVE_SPOOL_JOBS) %s: The Startd on host %s did not find the step %s. Calling recovery "
                 "function.\n",
                 fn, nodeName.c_str(), stepId_.c_str());
        // Called before je is locked, since the recovery takes the job's lock itself to lower the
        // step count. The completion test follows under the lock.
        d_.moveSpoolStartdRecovery(stepId_, node_);
        je->Lock(fn);
        d_.checkMoveSpoolStartdCompletion(job_, lastJob_);
        je->UnLock(fn);
    } else {
        // A step already terminated on the node needs no recovery; it is logged and then counted
        // like a successful update.
        if (ans == 3)
            dprintfx(D_ALWAYS,
                     "(MOVE_SPOOL_JOBS) %s: The Startd on host %s reports that the step %s is already "
                     "terminated.\n",
                     fn, nodeName.c_str(), stepId_.c_str());
        je->Lock(fn);
        ScheddStep* e = d_.findStep(stepId_, fn);
        if (e) {
            e->Lock(fn);
            if (e->step) {
                e->step->decrementMoveSpoolMachineCount();
                // Only the last machine of a step lowers the job's step count. For a step on three
                // machines the first two answers change just the machine count, and the third also
                // runs the completion test.
                if (e->step->movespool_machine_count == 0) {
                    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: step machine count is 0.\n", fn);
                    job_->decrementMoveSpoolStepCount();
                    d_.checkMoveSpoolStartdCompletion(job_, lastJob_);
                }
            }
            e->UnLock(fn);
            e->rel_stepRef(fn);
        }
        je->UnLock(fn);
    }
    je->rel_ref(fn);
}

int MoveSpoolJobsStartdOutboundTransaction::reInit(int) {
    static const char* const fn = "virtual int MoveSpoolJobsStartdOutboundTransaction::reInit(int)";
    if (++attempts_ <= limit_) return 1;
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Zorv_Schedd failed to contact the Startd on host %s.\n", fn,
             node_ ? node_->name().c_str() : "");
    // A node that stays unreachable is treated like one that does not know the step. The job is
    // looked up only afterwards and may be gone by then, in which case there is nothing left to
    // complete.
    d_.moveSpoolStartdRecovery(stepId_, node_);
    ScheddJob* je = d_.findJob(job_->id());
    if (je) {
        je->Lock(fn);
        d_.checkMoveSpoolStartdCompletion(job_, lastJob_);
        je->UnLock(fn);
        je->rel_ref(fn);
    }
    return 0;
}

// ---- the interactive job's launcher

MoveSpoolJobsAPIOutboundTransaction::MoveSpoolJobsAPIOutboundTransaction(ZmDaemon& d, ZmJob* job)
    : OutboundTransAction(CMD_MoveSpoolJobsCmd, ZV_STREAM_SOCKET), d_(d), job_(job) {
    senderType = ZV_ROUTE_SCHEDD;
    receiverType = ZV_ROUTE_COMMAND;
    job_->get_ref("MoveSpoolJobsAPIOutboundTransaction");
}

MoveSpoolJobsAPIOutboundTransaction::~MoveSpoolJobsAPIOutboundTransaction() {
    if (job_) job_->rel_ref("MoveSpoolJobsAPIOutboundTransaction");
}

void MoveSpoolJobsAPIOutboundTransaction::do_command() {
    static const char* const fn = "virtual void MoveSpoolJobsAPIOutboundTransaction::do_command()";
    string me = ownHost(d_);
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Job: %s target schedd: %s.\n", fn, job_->id().c_str(),
             me.c_str());
    ZvStream& s = *stream;
    s.encode();
    string id = job_->id(), host = me;
    int ans = 0;
    if (!(s.route(id) && s.route(host) && s.endofrecord(TRUE))) {
        result = 0;
        return;
    }
    s.decode();
    if (!s.skiprecord() || !s.route(ans)) {
        result = 0;
        return;
    }
    // The launcher's refusal is only logged: the job has already been moved and is not taken back
    // for it.
    if (ans != 1)
        dprintfx(D_ALWAYS,
                 "(MOVE_SPOOL_JOBS) %s: The API process reported an error processing the inbound "
                 "transaction. status = "
                 "%d\n",
                 fn, ans);
}

int MoveSpoolJobsAPIOutboundTransaction::reInit(int) {
    if (++attempts_ <= limit_) return 1;
    dprintfx(D_ALWAYS,
             "(MOVE_SPOOL_JOBS): Job %s tried to send schedd host update to DRX process %d times. Forcing "
             "interactive "
             "job to complete.\n",
             job_->id().c_str(), attempts_);
    // The launcher cannot be told where its job now lives, so the job is completed here instead of
    // being left without its front end.
    apijobs::completeJobCommand(d_, job_->id(), job_->queue_date_);
    return 0;
}
