// Removal, vacate and holds of the job control neighbour (JobControl.h).
#include "JobControl.h"

#include <ctime>

#include "CmdParms.h"
#include "EntryQuestions.h"
#include "StepOrders.h"
#include "TreeDispatch.h"
#include "ZmDaemon.h"
#include "base/UserDb.h"
#include "base/dprintf.h"
#include "cmds/JobCmds.h"
#include "cmds/StepCmds.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

namespace {

// ScheddHold (40): the hold record, end of record, one integer back. Five failed
// sends are sent again (six in all), then the request is dropped.
class ScheddHoldOutboundTransaction : public OutboundTransAction {
public:
    // Takes its own reference on the record and returns it in the destructor, because holdStep and
    // holdJob drop theirs as soon as the transaction is queued.
    explicit ScheddHoldOutboundTransaction(ZvHoldParms* p)
        : OutboundTransAction(CMD_ScheddHold, ZV_STREAM_SOCKET), parms_(p) {
        senderType = ZV_ROUTE_SCHEDD;
        receiverType = ZV_ROUTE_CM;
        parms_->get_ref("ScheddHoldOutboundTransaction");
    }
    ~ScheddHoldOutboundTransaction() override { parms_->rel_ref("~ScheddHoldOutboundTransaction"); }
    // Success means that an integer came back; its value is not looked at. Every failure leaves
    // result at 0.
    void do_command() override {
        string step = stepText();
        stream->encode();
        if (!parms_->route(*stream)) {
            dprintfx(D_ALWAYS, "SCHEDD_HOLD: Cannot send hold parameters to CM for step %s.\n", step.c_str());
            result = 0;
            return;
        }
        if (!stream->endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "SCHEDD_HOLD: Error sending endofrecord for step %s.\n", step.c_str());
            result = 0;
            return;
        }
        stream->decode();
        int ack = 0;
        if (!stream->skiprecord() || !stream->route(ack)) {
            dprintfx(
                D_ALWAYS,
                "SCHEDD_HOLD: Cannot receive acknowledgement for step %s from central manager. Will retry.\n",
                step.c_str());
            result = 0;
            return;
        }
        result = 1;
    }
    // attempts counts the sends already made: at 5 the answer is 1 and a sixth send follows, at 6
    // it is 0 and the request is dropped with "6 times" in the log.
    int reInit(int attempts) override {
        if (attempts <= kRetries) return 1;
        dprintfx(D_ALWAYS, "SCHEDD_HOLD: Step %s tried to send to central manager %d times. Giving up.\n",
                 stepText().c_str(), attempts);
        return 0;
    }

private:
    static constexpr int kRetries = 5;
    // A record from holdJob names a job and no step, so its log lines show an empty step name.
    string stepText() { return parms_->steps().empty() ? string() : parms_->steps()[0]; }
    ZvHoldParms* parms_;
};

}  // namespace

// ---- removal -------------------------------------------------------------------------

void ScheddJobControl::doJobRemoveCommand(ScheddStep* e) {
    ZmStep* s = e->step;
    dprintfx(D_JOB, "REMOVE_STEP: Step %s starting remove.\n", e->stepId.c_str());
    int state = s->state();
    // Repeated orders stop here. Without this test removeStep would take a Completed step through
    // its default case back to Remove Pending, and would send the kill order again for one that is
    // already Remove Pending.
    if (state == Step::COMPLETED || state == Step::REMOVED || state == Step::REMOVE_PENDING ||
        state == Step::NOTRUN) {
        dprintfx(D_JOB, "REMOVE_STEP: Cannot remove step %s, remove already in progress.\n",
                 e->stepId.c_str());
        return;
    }
    if (zv::isInteractive(e) && (s->hold_flags_ & Step::HOLD_MOVE)) d_.tellISS(e);
    // A step that was not running when it was removed gets no end-of-step mail.
    if (state != Step::RUNNING) e->flags |= ScheddStep::SS_REMOVE_REQUESTED;
    removeStep(e, nullptr);
}

// Brings the step to Remove Pending, purges its transactions, sends the kill order and completes
// the step as Removed only if sendCommands returns true. Otherwise the step stays Remove Pending,
// and a later call goes through that case straight to the kill order.
void ScheddJobControl::removeStep(ScheddStep* e, int* counter) {
    ZmStep* s = e->step;
    // The state is kept from before requeueStep changes it, since both the switch and the event at
    // the end depend on where the step started.
    const int entry = s->state();
    if (!e->machines.empty())
        if (Status* st = zv::statusAt(e, 0); st && st->state() == Status::REMOVED) {
            // Only the first machine's status is consulted: if it already reads Removed, its exit
            // status becomes the step's completion code, before any of the returns below.
            s->completion_code_ = st->exitStatus();
            s->setExitCodeForDstgSteps();
        }
    switch (entry) {
        case Step::REJECT_PENDING:
        case Step::VACATE_PENDING:
            d_.requeueStep(e, Step::REMOVE_PENDING);
            break;
        case Step::REMOVE_PENDING:
            break;
        case Step::REMOVED:
            return;
        case Step::NOTRUN:
            // A step in this state goes directly to Removed, with no purge and no kill order to
            // the nodes.
            d_.requeueStep(e, Step::REMOVED);
            return;
        default: {
            d_.requeueStep(e, Step::REMOVE_PENDING);
            // The flag is up while an outer call is inside purgeTransActions. A callback that
            // leads back here has only put the state to Remove Pending again; the kill order is
            // left to the outer call.
            if (e->flags & ScheddStep::SS_PURGING) return;
            int n = e->activeTransactionCount();
            if (n == 0) {
                dprintfx(D_JOB, "REMOVE_STEP: Step %s no transactions to be purged.\n", e->stepId.c_str());
            } else {
                dprintfx(D_JOB, "REMOVE_STEP: Step %s purging %d transactions before terminating.\n",
                         e->stepId.c_str(), n);
                e->flags |= ScheddStep::SS_PURGING;
                e->purgeTransActions();
                e->flags &= ~ScheddStep::SS_PURGING;
            }
            break;
        }
    }
    // A purged transaction's callback may have ended the step already.
    if (s->state() != Step::REMOVE_PENDING) return;
    if (!d_.dispatch().sendCommands(e, CMD_KillJob, counter)) return;
    d_.completeStep(e, Step::REMOVED);
    // The state change event goes out only for a step that was Idle on entry; one that was
    // Running, for example, ends without it here.
    if (entry == Step::IDLE) {
        dprintfx(D_FULLDEBUG, "Send ZVR_JOB_STEP_STATE_CHANGE_EVENT for step %s, new state is REMOVED.\n",
                 e->stepId.c_str());
        d_.managers().stepStateChangeEvent(e, entry, Step::REMOVED);
    }
}

// ---- vacate ----------------------------------------------------------------------------

void ScheddJobControl::vacateStep(ScheddStep* e, int* signal) {
    ZmStep* s = e->step;
    d_.requeueStep(e, Step::VACATE_PENDING);
    // On false the step stays Vacate Pending and none of the work below is done in this call.
    if (!d_.dispatch().sendCommands(e, CMD_VacateJob, signal)) return;
    // Missing step variables count as not restartable: such a step is completed here and never
    // gets back to Idle.
    if (!s->stepVars() || !s->stepVars()->restart) {
        d_.completeNonRestartableJob(e, JobControl::MAIL_NONRESTARTABLE);
        return;
    }
    // A Quillward step's usage so far counts at each vacate.
    if (d_.fairShareOn() && s->start_time_ != 0 && s->job_type_ == 4) d_.fairShare().addVacated(e);
    int flags = zv::stepVarFlags(s);
    if ((flags & StepVars::SV_KAVREL_CKPT) && zv::isParallel(s) && !(flags & StepVars::SV_MPICH))
        d_.nodeTree().releaseVirtualAddresses(e);
    // The nodes and the dispatch time go with the dispatch data at Idle.
    std::vector<std::vector<string>> nodes = ScheddDispatch::getStartdNodes(s);
    long long dispatched = s->dispatch_time_;
    if (d_.checkpoint().checkpointInProgress(e)) d_.checkpoint().tellCkptAPI(e);
    s->vacateAfterCheckpoint = 0;
    s->checkpointPending = 0;
    notifyUser(e, MAIL_ENDED, Step::VACATED);
    d_.requeueStep(e, Step::IDLE);
    // Must follow the change to Idle and precede storeStep, so that the stored step includes the
    // effect of the hold.
    if (s->hold_flags_ & 0x10) s->setVacateAndHold();  // user hold
    // The central manager is told Vacated, although the step itself is already Idle at this point.
    d_.managers().tellCM(e, Step::VACATED);
    d_.storeStep(e);
    // Uses the node lists and dispatch time saved above, with one command for each list that is
    // not empty.
    for (const auto& list : nodes)
        if (!list.empty())
            d_.dispatch().sendHierJobCmd(e->stepId, CMD_RmStartdFilesTx, list, nullptr, dispatched, nullptr);
}

void ScheddJobControl::queueVacateOrder(ScheddStep* e) {
    static const char* const fn = "void ZmDaemon::queueVacateOrder(ScheddStep*)";
    // Takes the lock itself, and only shared, since the loop reads the machine list without
    // changing the step. The other step operations rely on the caller's write lock.
    e->ShareLock(fn);
    for (int i = 0; i < zv::machineCount(e); ++i) {
        ScheddMachine* m = zv::machineAt(e, i);
        // An empty slot is logged and passed over, so the remaining machines still get their
        // orders.
        if (!m) {
            dprintfx(D_ALWAYS, "REJECT_PROC: %s unable to queue vacate order to %s.\n", e->stepId.c_str(),
                     ("machine " + std::to_string(i)).c_str());
            continue;
        }
        queueStepOrder(d_.startdPort(), m, new StartdVacateOutboundTransaction(d_, e, i));
    }
    e->UnLock(fn);
}

// resumeStep is with the preemption commands (Preemption.cpp).

// ---- holds -------------------------------------------------------------------------------

void ScheddJobControl::holdStep(ScheddStep* e, int holdType) {
    if (!zv::isLocalJob(zv::jobOf(e))) return;
    auto* p = new ZvHoldParms();
    // Held across sendHoldCmd, so the record outlives the call even if the transaction has
    // finished with it by then.
    p->get_ref("holdStep");
    p->steps().push_back(e->stepId);
    sendHoldCmd(p, holdType);
    p->rel_ref("holdStep");
}

void ScheddJobControl::holdJob(const string& jobId, int holdType) {
    bool send;
    // A job whose data is at hand is asked whether it is local. For an unknown id, or an entry
    // without its job, that cannot be told, and the hold is sent whenever a central manager is
    // named.
    if (ScheddJob* j = d_.findJob(jobId)) {
        send = j->job ? zv::isLocalJob(j->job) : d_.centralManagerName().length() > 0;
        j->rel_ref("holdJob");
    } else {
        send = d_.centralManagerName().length() > 0;
    }
    if (!send) return;
    auto* p = new ZvHoldParms();
    p->get_ref("holdJob");
    p->jobs().push_back(jobId);
    sendHoldCmd(p, holdType);
    p->rel_ref("holdJob");
}

void ScheddJobControl::sendHoldCmd(ZvHoldParms* p, int holdType) {
    p->command = 58;
    p->hold_type = holdType;
    // The requester is the effective user of the daemon's process, not the owner of the job.
    p->user_id = static_cast<int>(::geteuid());
    p->user_name = userNameOf(::geteuid());
    p->request_time = static_cast<long long>(::time(nullptr));
    d_.queueNegotiator(new ScheddHoldOutboundTransaction(p));
}
