// Central manager reporting: the tellCM family, the report transactions, the job
// announcements and the job list exchange.
#include "CmReports.h"

#include <memory>
#include <vector>

#include "ApiJobCommands.h"
#include "EntryQuestions.h"
#include "JobEncoding.h"
#include "RemoteJobs.h"
#include "ResMgrEvents.h"
#include "ScaleAcross.h"
#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "cmds/ClusterCmds.h"
#include "cmds/JobCmds.h"
#include "cmds/ManagerCmds.h"
#include "model/Job.h"
#include "net/Machine.h"
#include "net/MachineQueue.h"
#include "stream/ZvStream.h"

// Tells the central manager about step state changes and arriving jobs. A state change enters
// through tellCM, which maps the state to a command number, builds the matching transaction and
// hands it by way of doTellCM to queueJobUpdateToNegotiator, which puts it on the manager's
// machine queue. The transaction's do_command later sends the data, waits for an answer and leaves
// success or failure in result. Whole jobs travel as JobArrivedOutboundTransaction, or in bulk
// through sendAllJobs on a stream the caller supplies. The held_ flag, guarded by held_m_, ties
// drainNegotiator and unblockNegotiator to the queueing path, so reports pile up while the manager
// is drained.
string zvDispatchTime(long long t);

namespace {

// The 32 bits of a time on the wire; a receiver compares the low 32 bits.
int wireTime(long long t) {
    // The unsigned casts keep the value modulo 2^32: 4294967301 (2^32 + 5) goes out as 5, and -1
    // still arrives as -1. A time from 2147483648 on turns negative, so the result must not be
    // compared as an ordered time.
    return static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long long>(t)));
}

}  // namespace

// ---- the report transactions

JobStatusOutboundTransaction::JobStatusOutboundTransaction(int command, const string& stepId,
                                                           long long dispatchTime, int vacateAndHold)
    : OutboundTransAction(command, ZV_STREAM_SOCKET),
      step_id_(stepId),
      dispatch_time_(dispatchTime),
      vacate_and_hold_(vacateAndHold) {
    senderType = ZV_ROUTE_SCHEDD;
    receiverType = ZV_ROUTE_CM;
}

// The wire order is fixed: step id, dispatch time, the hold flag for command 12 only, whatever
// routeExtra adds, then the end of the record. Each failure leaves result at 0, and only a
// received answer sets it to 1.
void JobStatusOutboundTransaction::do_command() {
    const char* p = prefix();
    string when = zvDispatchTime(dispatch_time_);
    dprintfx(D_JOB, "%s Sending status update for step %s, dispatched at %s, to central manager.\n", p,
             step_id_.c_str(), when.c_str());
    // The same route call sends or receives depending on the stream's direction and works on the
    // variable it is given, so a local copy is passed and the member stays as it was for a retry.
    string id = step_id_;
    if (!stream->route(id)) {
        dprintfx(D_ALWAYS, "%s Cannot send step id %s to central manager. Will retry.\n", p,
                 step_id_.c_str());
        result = 0;
        return;
    }
    int t = wireTime(dispatch_time_);
    if (!stream->route(t)) {
        dprintfx(D_ALWAYS,
                 "%s Cannot send dispatch time, %s, for step id %s to central manager. Will retry.\n", p,
                 when.c_str(), step_id_.c_str());
        result = 0;
        return;
    }
    // Command 12 is the vacated report. A peer at version 201 or below is sent no flag, because
    // the extra integer would shift the fields it reads next; any nonzero vacate_and_hold_ goes
    // out as 1.
    if (command == 12 && remoteVersion() > 201) {
        int hold = vacate_and_hold_ ? 1 : 0;
        if (!stream->route(hold)) {
            dprintfx(D_ALWAYS, "%s Cannot send step id %s to central manager. Will retry.\n", p,
                     step_id_.c_str());
            result = 0;
            return;
        }
    }
    // The rejection and completion reports add their one field here, after the common ones and
    // inside the same record. They log their own failure, so nothing more is logged at this point.
    if (!routeExtra()) {
        result = 0;
        return;
    }
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s Cannot send endofrecord for step %s to central manager. Will retry.\n", p,
                 step_id_.c_str());
        result = 0;
        return;
    }
    // The stream turns around to read the answer. The value in ack is not examined: receiving it
    // at all is what counts as delivery.
    stream->decode();
    int ack = 0;
    if (!stream->skiprecord() || !stream->route(ack)) {
        dprintfx(D_ALWAYS,
                 "%s Cannot receive acknowledgement for step %s from central manager. Will retry.\n", p,
                 step_id_.c_str());
        result = 0;
        return;
    }
    result = 1;
}

int CMRejectOutboundTransaction::routeExtra() {
    string m = machine_;
    if (stream->route(m)) return 1;
    dprintfx(
        D_ALWAYS,
        "CMRejectOutTx: Cannot send reject machine, %s, for step id %s to central manager. Will retry.\n",
        machine_.c_str(), step_id_.c_str());
    return 0;
}

int CMCompletionOutboundTransaction::routeExtra() {
    int c = code_;
    if (stream->route(c)) return 1;
    dprintfx(
        D_ALWAYS,
        "CMCompletionOutTx: Cannot send completion, %d, for step id %s to central manager. Will retry.\n",
        code_, step_id_.c_str());
    return 0;
}

// ---- job announcements

JobArrivedOutboundTransaction::JobArrivedOutboundTransaction(int command, ScheddJob* job,
                                                             ScheddManagers* managers)
    : OutboundTransAction(command, ZV_STREAM_SOCKET), job_(job), managers_(managers) {
    senderType = ZV_ROUTE_SCHEDD;
    receiverType = ZV_ROUTE_CM;
    // The transaction can wait in a queue long after the caller is done with the job, so it holds
    // a reference until its destructor gives it back.
    if (job_) job_->get_ref("JobArrivedOutboundTransaction");
}

JobArrivedOutboundTransaction::~JobArrivedOutboundTransaction() {
    if (job_) job_->rel_ref("virtual JobArrivedOutboundTransaction::~JobArrivedOutboundTransaction()");
}

void JobArrivedOutboundTransaction::do_command() {
    // Failure is assumed first, so every early return below leaves 0 behind; only the last line
    // reports success.
    result = 0;
    if (!job_ || !job_->job) return;
    Job* j = job_->job;
    bool recurring = command == CMD_RecurringJobArrived;
    dprintfx(D_JOB | D_TRANSARRIVAL,
             recurring ? "stepsHaveTerminated: Job %s requeued to CM.\n" : "JOB_NEW: Job %s queued to CM.\n",
             j->id().c_str());
    if (recurring)
        if (Step* first = j->getFirstStep())
            dprintfx(D_RESERVATION,
                     "RecurringJobArrivedOutboundTransaction::do_command(), step->reservation_id = %s.\n",
                     first->stepRare().reservation_id.c_str());
    stream->setRouteFlag(routeFlag());
    if (!Element::route_encode(*stream, j)) {
        dprintfx(D_ALWAYS,
                 recurring ? "stepsHaveTerminated: Error requeue job %s to CM.\n"
                           : "JOB_NEW: Error sending job %s to CM.\n",
                 j->id().c_str());
        return;
    }
    if (!ZmDaemon::sendEndingInteger(*stream)) {
        dprintfx(D_ALWAYS,
                 recurring ? "stepsHaveTerminated: Error sending ending integer for job %s to CM.\n"
                           : "JOB_NEW: Error sending ending integer for job %s to CM.\n",
                 j->id().c_str());
        return;
    }
    stream->decode();
    int ack = 0;
    if (!stream->skiprecord() || !stream->route(ack)) {
        dprintfx(
            D_ALWAYS,
            recurring
                ? "stepsHaveTerminated: Cannot receive binding oid for job %s from CM Will retry.\n"
                : "JOB_NEW: Cannot receive acknowledgement for job %s from central manager. Will retry.\n",
            j->id().c_str());
        return;
    }
    // For a recurring job the answer is more than a receipt: its value becomes the occurrence
    // number in the reservation id of every step of the job. For a new job the value is ignored.
    if (recurring) {
        dprintfx(D_RESERVATION, "stepsHaveTerminated: binding_oid = %d, errorCode = %d\n", ack, 0);
        if (Step* s = j->getFirstStep()) {
            // The new reservation id: before the last "r", then "r." and the occurrence.
            std::string rid = s->stepRare().reservation_id.c_str();
            // With the id "c1.5.r.2" and the answer 3, the last "r" is at index 5, the part kept
            // is "c1.5." and the new id is "c1.5.r.3". An id with no "r", or with its only "r" at
            // index 0, keeps no prefix and becomes "r.3".
            size_t loc = rid.rfind('r');
            dprintfx(D_RESERVATION, "stepsHaveTerminated: loc = %d.\n",
                     loc == std::string::npos ? -1 : static_cast<int>(loc));
            std::string next = (loc == std::string::npos || loc < 1 ? std::string() : rid.substr(0, loc)) +
                               "r." + std::to_string(ack);
            // The steps are stored from this (send queue) thread: each under its write lock.
            for (Step* x = j->getFirstStep(); x; x = j->getNextStep(x)) {
                x->stepLock().p();
                x->setRareText(&StepRare::reservation_id, next.c_str());
                x->stepLock().v();
            }
            dprintfx(D_RESERVATION, "stepsHaveTerminated: new_reservation_id = %s.\n", next.c_str());
        }
    }
    result = 1;
}

int JobArrivedOutboundTransaction::reInit(int) {
    static const char* const fn = "virtual int JobArrivedOutboundTransaction::reInit(int)";
    // With a limit of 5, the first five calls allow another try and the sixth gives up, logging a
    // count of 6.
    if (++retryCount <= retryLimit) return 1;
    const char* id = job_ && job_->job ? job_->job->id().c_str() : "";
    const char* tag = command == CMD_RecurringJobArrived ? "stepsHaveTerminated" : "JOB_NEW";
    dprintfx(D_ALWAYS, "%s(%s): Job %s tried to send to central manager %d times. Giving up.\n", tag, fn, id,
             retryCount);
    dprintfx(D_ALWAYS, "%s(%s): Queuing ResetCMOutboundTransaction to central manager.\n", tag, fn);
    // An announcement that could not be delivered leaves the manager without this job, so giving
    // up here asks for a reset instead of silently dropping it.
    if (managers_) managers_->resetCM();
    return 0;
}

// ---- ScheddManagers

void ScheddManagers::frontEndLost(const string& jobId, long long submitted) {
    apijobs::completeJobCommand(d_, jobId, submitted);
}

// Maps a step state to the report's command number; 0 means the state is not reported. The resumed
// command, 99, is not in this table because it depends on the prior state, which tellCM checks.
int ScheddManagers::reportCommand(int state) {
    switch (state) {
        case Step::PENDING:
            return 114;
        case Step::RUNNING:
            return 9;
        case Step::COMPLETED:
            return 10;
        case Step::REJECTED:
            return 11;
        case Step::REMOVED:
            return 8;
        case Step::VACATED:
            return 12;
        case Step::PREEMPTED:
            return 98;
        default:
            return 0;
    }
}

// Builds the transaction but does not queue it. The caller must have checked that e->step is set,
// since it is read here without a test. A null machineName becomes an empty string, as happens for
// rejections reported to other clusters.
OutboundTransAction* ScheddManagers::newReport(int cmd, ScheddStep* e, int state, const char* machineName) {
    ZmStep* s = e->step;
    OutboundTransAction* t;
    if (state == Step::REJECTED)
        t = new CMRejectOutboundTransaction(cmd, e->stepId, s->dispatch_time_,
                                            string(machineName ? machineName : ""));
    else if (state == Step::COMPLETED)
        t = new CMCompletionOutboundTransaction(cmd, e->stepId, s->dispatch_time_, s->completion_code_);
    else
        t = new JobStatusOutboundTransaction(cmd, e->stepId, s->dispatch_time_, s->vacateAndHold);
    dprintfx(
        D_JOB,
        "JobStatusOutboundTransAction instantiated with ScheddStep object, step id = %s, dispatched at %s.\n",
        e->stepId.c_str(), zvDispatchTime(s->dispatch_time_).c_str());
    return t;
}

void ScheddManagers::tellCM(ScheddStep* e, int state, const char* machineName) {
    static const char* const fn = "void ZmDaemon::tellCM(ScheddStep*, Step::state_code, ZvMCluster*)";
    ZmStep* s = e->step;
    if (!s) return;
    // Steps of jobs that did not originate with this scheduler type stop here, before either the
    // other clusters or the local manager are told.
    if (!zv::isLocalJob(s->job())) {
        dprintfx(D_FULLDEBUG, "%s: The step %s is not from Zorv scheduler.\n", fn, e->stepId.c_str());
        return;
    }
    // The clusters of a scale-across step are told in addition to the local manager, and before
    // the local command is chosen. They get the plain state, so a resumed run reaches them as
    // running while the local manager receives 99.
    if (zv::stepVarFlags(s) & StepVars::SV_SCALE_ACROSS) tellClusterCMs(e, state);
    int cmd = reportCommand(state);
    // A run after Resume Pending is reported as resumed.
    if (state == Step::RUNNING && s->priorState() == Step::RESUME_PENDING) cmd = 99;
    if (cmd == 0) return;
    doTellCM(newReport(cmd, e, state, machineName), e, state);
}

void ScheddManagers::doTellCM(OutboundTransAction* t, ScheddStep* e, int state) {
    if (e && e->step) {
        const char* name = t->command == 99 ? "JOB_RESUMED" : Step::stateName(state);
        dprintfx(D_TRANSARRIVAL, "doTellCM: (%s)%s to CM\n", e->stepId.c_str(), name);
        dprintfx(D_JOB,
                 "doTellCM: Step %s (dispatched at %s) reports status (%s) to CM. # of machines = %d\n",
                 e->stepId.c_str(), zvDispatchTime(e->step->dispatch_time_).c_str(), name,
                 e->step->machineCount());
        // A resumed interactive step is told to its API process here; the other states
        // are told where they are entered.
        if (t->command == 99 && zv::isInteractive(e)) tellFrontEnd(e, state);
    }
    // Queued last, because the queue is served by another thread: t->command is read above, and t
    // is not touched once it has been handed over.
    queueJobUpdateToNegotiator(t);
}

// Takes over the transaction. Returns 1 once it is queued and 0 when no central manager is known,
// in which case the report is dropped, not kept for later.
int ScheddManagers::queueJobUpdateToNegotiator(OutboundTransAction* t) {
    string cm = d_.centralManagerName();
    if (cm.length() == 0) {
        dprintfx(D_NLS | 0x08, 28, 66,
                 "%1$s: 2539-436 Cannot find central manager.\n\tUnable to queue command (%2$d) to central "
                 "manager.\n",
                 d_.myName(), t->command);
        dprintfx(D_NLS | 0x08, 28, 20, "%1$s: Verify configuration files and reconfigure this daemon.\n",
                 d_.myName());
        // The transaction never reaches a queue on this path, so taking and releasing a reference
        // is how it is let go.
        t->get_ref("queueJobUpdateToNegotiator");
        t->rel_ref("queueJobUpdateToNegotiator");
        return 0;
    }
    Machine* m = Machine::get_machine(cm.c_str());
    MachineQueue* q = m->queueFor(d_.negotiatorPort(), ZV_STREAM_SOCKET);
    {
        // The hold is applied again at each enqueue, not just when draining starts, so that a
        // queue first reached after the drain, for instance because the manager's name changed, is
        // held as well.
        std::lock_guard<std::mutex> g(held_m_);
        if (held_) q->hold();
    }
    t->setMachine(m);
    q->enQueue(t, m);
    return 1;
}

// For a step known only by its id. It sends command 8, the removed report, with dispatch time 0,
// and skips the local-job test and scale-across reporting that tellCM performs.
void ScheddManagers::queueRemovedReport(ZmDaemon& d, const string& stepId) {
    dprintfx(D_JOB, "JobStatusOutboundTransAction instantiated with STRING step id = %s.\n", stepId.c_str());
    d.managerLiaison().queueJobUpdateToNegotiator(new JobStatusOutboundTransaction(8, stepId, 0, 0));
}

void ScheddManagers::drainNegotiator() {
    {
        // The flag goes up before the queue is held, so a report queued from another thread in
        // between already finds it set and holds the queue itself.
        std::lock_guard<std::mutex> g(held_m_);
        held_ = true;
    }
    string cm = d_.centralManagerName();
    if (cm.length())
        Machine::get_machine(cm.c_str())->queueFor(d_.negotiatorPort(), ZV_STREAM_SOCKET)->hold();
    d_.holdNegotiatorQueue(true);
}

void ScheddManagers::unblockNegotiator() {
    {
        // The flag must be cleared before the release below. In the other order, a report queued
        // between the two steps would still see it set and hold the queue again after it had been
        // released.
        std::lock_guard<std::mutex> g(held_m_);
        held_ = false;
    }
    d_.holdNegotiatorQueue(false);
    string cm = d_.centralManagerName();
    if (cm.length())
        Machine::get_machine(cm.c_str())->queueFor(d_.negotiatorPort(), ZV_STREAM_SOCKET)->release();
}

// Returns the number of jobs sent, 0 if there were none, or -1 on failure. After -1 the manager
// may already have received earlier batches, so the stream's content is incomplete.
int ScheddManagers::sendAllJobs(ZvStream& s) {
    static const char* const tag = "int ZmDaemon::sendAllJobs(ZvStream&)";
    s.encode();
    std::vector<ScheddJob*> jobs;
    // This pass only selects jobs; encoding comes later, because sending gives up the thread
    // control and the job list may change meanwhile.
    d_.forEachJob([&](ScheddJob* j) {
        if (!j->job) return;
        // A job still arriving from another cluster is announced once it is accepted.
        if (RemoteJobInboundTransaction::InboundRemoteJobList::receiving(j)) return;
        // Read under the job's lock: a job from another cluster is re-parsed in place.
        j->ShareLock(tag);
        // Only jobs belonging to this scheduler are announced. The id is copied under the same
        // lock, since it is used after the unlock.
        bool mine = strcmpx(j->job->scheduler_id_.c_str(), zv::localSchedulerId()) == 0;
        string id = j->job->id();
        j->UnLock(tag);
        // Nor a job whose id is still arriving (a spool move's).
        if (mine && RemoteJobInboundTransaction::InboundRemoteJobList::contains(id)) mine = false;
        if (mine) {
            // Keeps the job alive until its turn in the loop below, which drops this reference for
            // every collected job.
            j->get_ref(tag);
            jobs.push_back(j);
        }
    });
    // The stream belongs to the caller, so its route flag is saved here and put back on both the
    // success and the failure path.
    uint32_t saved = s.routeFlag();
    s.setRouteFlag(0x23000019u);
    // Each job is encoded into memory under its lock; the bytes go to the manager in
    // batches without the thread control, so a manager that stops reading holds up
    // this transaction only, not the daemon.
    constexpr size_t kBatchBytes = 256 * 1024;
    std::unique_ptr<XdrMemStream> mem;
    size_t cap = 64 * 1024;
    std::vector<char> batch;
    int sent = 0;
    bool ok = true;
    for (size_t i = 0; i < jobs.size(); ++i) {
        ScheddJob* j = jobs[i];
        // After a failure the loop does not stop: the remaining jobs are skipped but still
        // visited, so that their references are released.
        if (ok) {
            ok = encodeJobInMemory(mem, cap, s, j, tag);
            if (ok) {
                batch.insert(batch.end(), mem->buffer(), mem->buffer() + mem->position());
                ++sent;
            }
        }
        j->rel_ref(tag);
        // Writes once the batch reaches 262144 bytes, or at the last job whatever the size. Three
        // jobs of 100 KB each go out together after the third. A batch is checked only between
        // jobs, so it can exceed the limit by up to one job.
        if (ok && (batch.size() >= kBatchBytes || i + 1 == jobs.size())) ok = writeWithoutControl(s, batch);
    }
    s.setRouteFlag(saved);
    return ok ? sent : -1;
}

void ScheddManagers::tellClusterCMs(ScheddStep* e, int state) {
    ZmStep* s = e->step;
    if (!s || !zv::isLocalJob(s->job())) return;
    std::vector<string> names;
    ZmStep::cursor_t c = nullptr;
    // The walk over the step's clusters is finished before any report is queued, so the cursor is
    // not in use while transactions are being built.
    for (ZvMCluster* cl = s->firstStepCluster(c); cl; cl = s->nextStepCluster(c)) names.push_back(cl->name);
    for (const string& n : names) tellClusterCM(e, state, n);
}

// The counterpart of reportCommand for managers of other clusters. It has no entry for PREEMPTED,
// so a preemption is reported to the local manager only.
int ScheddManagers::clusterReportCommand(int state) {
    switch (state) {
        case Step::PENDING:
            return CMD_RemoteStepPendingCM;
        case Step::RUNNING:
            return CMD_RemoteStepRunningCM;
        case Step::COMPLETED:
            return CMD_RemoteStepCompletedCM;
        case Step::REJECTED:
            return CMD_RemoteStepRejectedCM;
        case Step::REMOVED:
            return CMD_RemoteStepRemovedCM;
        case Step::VACATED:
            return CMD_RemoteStepVacatedCM;
        default:
            return 0;
    }
}

void ScheddManagers::tellClusterCM(ScheddStep* e, int state, const string& cluster) {
    ZmStep* s = e->step;
    int cmd = clusterReportCommand(state);
    // Must come before newReport, which reads the step without testing it, and keeps unmapped
    // states from being sent as command 0.
    if (!s || cmd == 0) return;
    ScaleAcrossClusters::queueCM(cluster, newReport(cmd, e, state, nullptr));
}

void ScheddManagers::stepStateChangeEvent(ScheddStep* e, int oldState, int code) {
    dprintfx(D_FULLDEBUG, "stepStateChangeEvent: step %s %d -> %d.\n", e->stepId.c_str(), oldState, code);
    // The event carries the step's current state, which may differ from code if the step has moved
    // on; code is used only when there is no step.
    zv_schedd_step_state_event(e, e->step ? e->step->state() : code);
}

void ScheddManagers::jobDeleteEvent(const string& fullName, const string&) {
    dprintfx(D_FULLDEBUG, "jobDeleteEvent: job %s.\n", fullName.c_str());
    zv_schedd_job_deleted_event(fullName);
}

// A negative key means none is held, while 0 is a valid key. Both this and recordJobKeyInUse act
// only on jobs that are not local, so a key recorded there is one that can be returned here.
void ScheddManagers::returnJobKey(ScheddStep* e) {
    if (e->step && e->step->job_key_ >= 0 && !zv::isLocalJob(e->step->job()))
        d_.dispatch().returnJobKey(e->step->job_key_);
}

void ScheddManagers::recordJobKeyInUse(Step* step) {
    if (step && step->job_key_ >= 0 && !zv::isLocalJob(step->job()))
        d_.dispatch().recordJobKey(step->job_key_, step->id());
}

void ScheddManagers::tellFrontEnd(ScheddStep* e, int state) {
    dprintfx(D_FULLDEBUG, "tellFrontEnd: step %s state %s.\n", e->stepId.c_str(), Step::stateName(state));
    d_.tellAPI(e);
}

// The answer to this announcement renumbers the reservation, as done in do_command. Passing this
// object along lets the transaction ask for a reset if it gives up.
void ScheddManagers::recurringJobArrived(ScheddJob* job) {
    queueJobUpdateToNegotiator(new JobArrivedOutboundTransaction(CMD_RecurringJobArrived, job, this));
}

bool ScheddManagers::reservationOccursAgain(ScheddJob*) { return false; }

// The job-added event is raised before anything is queued, so it does not mean that the manager
// has the job. With direct set, the announcement bypasses queueJobUpdateToNegotiator and therefore
// its held_ check.
void ScheddManagers::jobArrived(ScheddJob* job, bool direct) {
    zv_schedd_job_added_event(job);
    auto* t = new JobArrivedOutboundTransaction(CMD_JobArrivedCM, job, this);
    if (direct)
        d_.queueNegotiator(t);
    else
        queueJobUpdateToNegotiator(t);
}
