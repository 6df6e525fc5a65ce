// The bodies and consequences of the direct step orders: StartdVacate (56),
// CompleteJob (89), ExtendWallClockLimits (35) and JobEligible (235).
#include "StepOrders.h"

#include "EntryQuestions.h"
#include "ZmDaemon.h"
#include "cmds/StepCmds.h"

// ---- StartdVacate (56)

StartdVacateOutboundTransaction::StartdVacateOutboundTransaction(ZmDaemon& d, ScheddStep* e, int index)
    : OutboundStepTransAction(CMD_VacateJob, e, 3), d_(d), index_(index) {}

// Sends the step id and waits for one int back. A result of 0 counts as a failed delivery: with
// the limit of 3, retryCount values 1 to 3 lead to retrying() and 4 leads to giveUp(). A result of
// 1 means delivered, whatever the int was.
void StartdVacateOutboundTransaction::do_command() {
    dprintfx(D_JOB, "VACATE_FRGN_JOB: Step %s enqueued to Startd on %s.\n", step->stepId.c_str(),
             machineName());
    // -2 stands for "no answer": readAnswer() leaves the variable alone when nothing came, so the
    // test below can tell silence from the -1 that has a consequence.
    int answer = -2;
    if (!sendStepId()) {
        dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot send id to %s. errno = %d.\n",
                 step->stepId.c_str(), machineName(), errno);
        result = 0;
        return;
    }
    if (!readAnswer(answer) || answer == -2) {
        dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot receive ack from machine %s. Will requeue.\n",
                 step->stepId.c_str(), machineName());
        result = 0;
        return;
    }
    result = 1;
    if (answer == -1) {
        // The lock is taken only after the network exchange, so a slow node does not keep others
        // from the step. The step's data is tested under the lock, before purgeIdle() uses it.
        step->Lock("StartdVacateOutboundTransaction");
        if (step->step) d_.purgeIdle(step, index_);
        step->UnLock("StartdVacateOutboundTransaction");
    }
}

// Ends the machine's part with the same purgeIdle() call as an answer of -1, and does nothing for
// an entry without step data.
void StartdVacateOutboundTransaction::cancel_requeue() {
    dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Calling purgeIdle for step %s.\n", step->stepId.c_str());
    if (step->step) d_.purgeIdle(step, index_);
}

void StartdVacateOutboundTransaction::retrying() {
    dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s retrying vacate request to %s.\n", step->stepId.c_str(),
             machineName());
}

// Reached when the fourth send fails. The node never confirmed the vacate, so the step is forced
// idle there instead of being purged as vacated.
void StartdVacateOutboundTransaction::giveUp() {
    dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot contact Startd on %s. Purging vacate request.\n",
             step->stepId.c_str(), machineName());
    d_.forceIdle(step, index_);
}

// ---- CompleteJob (89)

CompleteJobOutboundTransaction::CompleteJobOutboundTransaction(ZmDaemon& d, ScheddStep* e, int index)
    : OutboundStepTransAction(CMD_CompleteJob, e, 5), d_(d), index_(index) {}

void CompleteJobOutboundTransaction::do_command() {
    dprintfx(D_JOB, "COMPLETE_JOB: Step %s transmitting step id to Startd at %s.\n", step->stepId.c_str(),
             machineName());
    int answer = -1;
    if (!sendStepId()) {
        dprintfx(D_JOB, "COMPLETE_JOB: Step %s cannot send step id to Startd %s.\n", step->stepId.c_str(),
                 machineName());
        result = 0;
        return;
    }
    if (!readAnswer(answer)) {
        dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s cannot receive ack from Startd at %s.\n",
                 step->stepId.c_str(), machineName());
        result = 0;
        return;
    }
    // Set before the answer is looked at: once an int has been read the order is delivered, and a
    // node that does not know the step is dealt with right here rather than by another send.
    result = 1;
    if (answer == 0) {
        dprintfx(D_ALWAYS, "COMPLETE_JOB: Startd cannot find step %s on %s. Calling forceRemoveByMachine.\n",
                 step->stepId.c_str(), machineName());
        // Removal goes by machine here, while giveUp() goes by index_. If the cast yields null,
        // nothing is removed and the order still counts as delivered.
        if (auto* m = dynamic_cast<ZvMachine*>(machine())) d_.forceRemoveByMachine(step, m);
    }
}

// With the limit of 5, the sixth failure raises retryCount to 6, so the number logged is the
// number of sends made.
void CompleteJobOutboundTransaction::giveUp() {
    dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s tried to send to Startd on %s %d times. Giving up.\n",
             step->stepId.c_str(), machineName(), retryCount);
    dprintfx(D_ALWAYS, "COMPLETE_JOB: Removing job step.\n");
    d_.forceRemove(step, index_);
}

// ---- ExtendWallClockLimits (35)

void ExtendWallClockLimitsOutboundTransaction::do_command() {
    const char* where = machineName();
    const char* id = step->stepId.c_str();
    dprintfx(D_JOB, "EXTEND_WALLCLOCK_LIMIT: Step %s enqueued to Startd on %s.\n", id, where);
    const char* failed = nullptr;
    // The order of the fields is the record's layout: step id, seconds, hard, soft. The chain
    // stops at the first field that fails, and its formats must all take the same three arguments
    // (id, machine, errno), since one dprintfx() call serves them all.
    if (!sendStepId())
        failed = "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send id to %s.  errno = %d.\n";
    else if (!stream->route(seconds_))
        failed = "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send inc_sec to %s.  errno = %d.\n";
    else if (!stream->route(hard_))
        failed = "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send inc_hard to %s.  errno = %d.\n";
    else if (!stream->route(soft_))
        failed = "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send inc_soft to %s.  errno = %d.\n";
    if (failed) {
        dprintfx(D_ALWAYS, failed, id, where, errno);
        result = 0;
        return;
    }
    // Logged apart from the fields because this format has no place for the step id.
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot send endofrecord to %s. errno = %d.\n", where,
                 errno);
        result = 0;
        return;
    }
    dprintfx(D_JOB, "EXTEND_WALLCLOCK_LIMIT: inc_sec %lld enqueued to Startd on %s.\n", seconds_, where);
    dprintfx(D_JOB, "EXTEND_WALLCLOCK_LIMIT: inc_hard %d enqueued to Startd on %s.\n", hard_, where);
    dprintfx(D_JOB, "EXTEND_WALLCLOCK_LIMIT: inc_soft %d enqueued to Startd on %s.\n", soft_, where);
    result = 1;
}

// ---- JobEligible (235)

void JobEligibleOutboundTransaction::do_command() {
    // Copies the time under the shared lock and lets go before sending, so the step is not locked
    // during network traffic. Each send reads it anew, so a retry carries the time as it then
    // stands. An entry without step data sends 0.
    step->ShareLock("JobEligibleOutboundTransaction");
    int when = step->step ? static_cast<int>(step->step->eligibility_time_) : 0;
    step->UnLock("JobEligibleOutboundTransaction");
    if (!sendStepId() || !stream->route(when) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "Cannot send JOB_ELIGIBLE_TIME data to resmgr on %s\n", machineName());
        result = 0;
        return;
    }
    dprintfx(D_JOB, "Sent JOB_ELIGIBLE_TIME (%d) for %s\n", when, step->stepId.c_str());
    result = 1;
}
