/*
 * Carries out three orders of the central manager on a single step: new hold flags, a new
 * priority, or an end as not runnable. Each handler decodes its fields, looks up the step and
 * changes it under the entry's lock while an OrderCommit is open, then drops the lock and the step
 * reference, finishes the commit and only then answers. Flags and priority keep the old values at
 * hand and put them back when the job queue does not take the step. The not-runnable order hands
 * the step to the daemon's own state changes instead.
 */
#include "JobFlagsCommands.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "EntryQuestions.h"
#include "JobCommands.h"
#include "Spool.h"
#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "stream/ZvStream.h"

namespace {

// One integer and the end of the record; 1 sent.
bool gone(int state) {
    // A step still waiting for its removal counts as gone too, so a late order leaves it as it is
    // and the managers are told Removed.
    return state == Step::REMOVED || state == Step::COMPLETED || state == Step::REMOVE_PENDING;
}

// The step written to the job queue; negative on failure.
int storeStep(ZmDaemon& d, ZmStep* s) { return d.spool().preserveStep(s) ? 0 : -1; }

}  // namespace

void JobFlagsInboundTransaction::do_command() {
    static const char* const fn = "void ZmDaemon::jobFlagsCommand(ZvStream&)";
    ZmDaemon& d = *ZmDaemon::of(opaque);
    ZvStream& s = *stream;
    s.decode();
    string id;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Cannot receive stepid from CM.\n");
        result = 0;
        return;
    }
    dprintfx(D_TRANSARRIVAL, "@@@ JobFlags stepid %s\n", id.c_str());
    int flags = 0;
    if (!s.route(flags)) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s cannot receive flags from CM.\n", id.c_str());
        result = 0;
        return;
    }
    dprintfx(D_JOB, "JOB_FLAGS: Step %s new flags %d.\n", id.c_str(), flags);
    // The central manager sends its orders in turn, each after the answer to the one
    // before: the answer follows the commit and the sync follows the answer, shared
    // by the orders answered meanwhile.
    OrderCommit order(d.spool(), OrderCommit::BEHIND);
    ScheddStep* e = d.findStep(id, "jobFlagsCommand->findStep");
    if (!e) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Cannot find step %s. Sending REMOVED to CM.\n", id.c_str());
        d.managers().reportRemovedId(id);
    } else {
        e->Lock(fn);
        ZmStep* st = e->step;
        if (gone(st->state())) {
            dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s is REMOVED or COMPLETED.\n", id.c_str());
            d.managers().tellCM(e, Step::REMOVED);
        } else {
            // The old values are taken before requeueStepFlags changes the step; both the held
            // comparison and the way back after a failed store need them.
            const int oldFlags = st->hold_flags_;
            const long long oldUntil = st->hold_until_, oldHold = st->hold_time_,
                            oldLast = st->last_hold_time_, oldSys = st->last_system_hold_time_;
            const int oldState = st->state();
            // 32-bit times on the wire, widened with their sign.
            long long user = st->hold_time_, last = st->last_hold_time_, sys = st->last_system_hold_time_;
            int t = 0;
            const char* failed = nullptr;
            // A peer below 160 sends no times and one at 160 sends only the first two. A time that
            // is not received keeps the step's present value, set above as the default.
            if (s.peer_version >= 160) {
                if (!s.route(t))
                    failed = "user_hold_time";
                else
                    user = t;
                if (!failed && !s.route(t))
                    failed = "last_hold_time";
                else if (!failed)
                    last = t;
            }
            if (!failed && s.peer_version >= 161) {
                if (!s.route(t))
                    failed = "last_system_hold_time";
                else
                    sys = t;
            }
            if (failed) {
                dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s cannot receive %s from CM.\n", id.c_str(), failed);
                e->UnLock(fn);
                e->rel_stepRef(fn);
                result = 0;
                return;
            }
            // Several flag bits mean held, so what counts is the change of held as a whole: for an
            // idle step, 0x2 to 0x8 stays held and raises no event, while 0 to 0x2 does.
            bool heldBefore = stepFlagsHeld(oldFlags);
            d.requeueStepFlags(e, flags, user, last, sys);
            st->last_hold_time_ = last;
            st->last_system_hold_time_ = sys;
            bool heldAfter = stepFlagsHeld(st->hold_flags_);
            if (heldBefore != heldAfter && (st->state() == Step::IDLE || st->state() == Step::UNEXPANDED)) {
                dprintfx(D_FULLDEBUG,
                         "JOB_FLAGS: Send ZVR_JOB_STEP_STATE_CHANGE_EVENT for step %s, new state is Hold or "
                         "Idle.\n",
                         id.c_str());
                dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s new state %s.\n", id.c_str(),
                         heldAfter ? "HOLD" : "IDLE");
                d.managers().stepStateChangeEvent(e, oldState, heldAfter ? Step::HOLD : Step::IDLE);
            }
            // The state from before the requeue is tested here, since the requeue may already have
            // moved the step out of IDLE.
            if ((zv::stepVarFlags(st) & StepVars::SV_SCALE_ACROSS) && !heldBefore && heldAfter &&
                oldState == Step::IDLE) {
                dprintfx(D_ALWAYS, "SA: Idle step %s is going to hold, remove it from all local clusters\n",
                         id.c_str());
                d.managers().tellClusterCMs(e, Step::REMOVED);
                st->removeAllStepClusters();
            }
            if (storeStep(d, st) < 0) {
                // errno is copied at once, before another library call can overwrite it, and the
                // one copy serves both the number and its text.
                int err = errno;
                dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s cannot store new flags. errno = %d (%s)\n", id.c_str(),
                         err, std::strerror(err));
                // Back to the old flags through the queues, so queues and flags agree.
                d.requeueStepFlags(e, oldFlags, oldHold, oldLast, oldSys);
                // hold_until_ is not among the arguments of requeueStepFlags, so it is put back by
                // hand here with the times.
                st->hold_until_ = oldUntil;
                st->hold_time_ = oldHold;
                st->last_hold_time_ = oldLast;
                st->last_system_hold_time_ = oldSys;
            }
        }
        e->UnLock(fn);
        e->rel_stepRef(fn);
    }
    // The entry's lock is already released, so others can use the step during the commit. The
    // answer is 1 for a missing or gone step as well; what became of it goes through the managers'
    // report.
    order.done();
    if (!replyInt(s, 1)) dprintfx(D_ALWAYS, "JOB_FLAGS: Error sending ack to CM for step %s.\n", id.c_str());
}

void JobPrioInboundTransaction::do_command() {
    static const char* const fn = "void ZmDaemon::jobPrioCommand(ZvStream&)";
    ZmDaemon& d = *ZmDaemon::of(opaque);
    ZvStream& s = *stream;
    s.decode();
    string id;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "PRIO: Cannot receive stepid from CM.\n");
        result = 0;
        return;
    }
    dprintfx(D_TRANSARRIVAL, "@@@ JobPrio %s\n", id.c_str());
    int prio = 0;
    if (!s.route(prio)) {
        dprintfx(D_ALWAYS, "PRIO: Step %s cannot receive priority from CM.\n", id.c_str());
        result = 0;
        return;
    }
    dprintfx(D_JOB, "PRIO: Step %s new priority %d.\n", id.c_str(), prio);
    // Answered once committed, synced behind the answer (as JobFlags).
    OrderCommit order(d.spool(), OrderCommit::BEHIND);
    ScheddStep* e = d.findStep(id, "jobPrioCommand->findStep");
    if (!e) {
        dprintfx(D_ALWAYS, "PRIO: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", id.c_str());
        d.managers().reportRemovedId(id);
    } else {
        e->Lock(fn);
        ZmStep* st = e->step;
        if (gone(st->state())) {
            dprintfx(D_ALWAYS, "PRIO: Step %s is REMOVED or COMPLETED.\n", id.c_str());
            d.managers().tellCM(e, Step::REMOVED);
        } else {
            // Only the field changes, with no requeue. The old number is kept for a failed store:
            // a new 50 over an old 20 goes back to 20, so memory does not run ahead of the job
            // queue.
            int old = st->user_priority_;
            st->user_priority_ = prio;
            if (storeStep(d, st) < 0) {
                int err = errno;
                dprintfx(D_ALWAYS, "PRIO: %s can not store new priority of %d. errno = %d (%s)\n", id.c_str(),
                         prio, err, std::strerror(err));
                st->user_priority_ = old;
            }
        }
        e->UnLock(fn);
        e->rel_stepRef(fn);
    }
    order.done();
    if (!replyInt(s, 1)) dprintfx(D_ALWAYS, "PRIO: Error sending ack to CM for step %s.\n", id.c_str());
}

void JobNotRunInboundTransaction::do_command() {
    static const char* const fn = "void ZmDaemon::jobNotrunCommand(ZvStream&)";
    ZmDaemon& d = *ZmDaemon::of(opaque);
    ZvStream& s = *stream;
    s.decode();
    string id, messages;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "NOT_RUN: Cannot receive stepid from CM.\n");
        // A field that cannot be read is answered with -1 here, where the two commands above send
        // nothing and set result to 0.
        replyInt(s, -1);
        return;
    }
    dprintfx(D_TRANSARRIVAL, "@@@ JobNotRun stepid %s\n", id.c_str());
    if (!s.route(messages)) {
        dprintfx(D_ALWAYS, "NOT_RUN: Cannot receive messages from CM.\n");
        replyInt(s, -1);
        return;
    }
    dprintfx(D_FULLDEBUG, "NOT_RUN: Received messages: %s", messages.c_str());
    dprintfx(D_JOB, "NOT_RUN: Marking step %s \"not runnable\".\n", id.c_str());
    ScheddStep* e = d.findStep(id, fn);
    OrderCommit order(d.spool());
    // A step that is not found is not reported to the managers by this command; the order still
    // ends in the answer 1.
    if (e) {
        e->Lock(fn);
        ZmStep* st = e->step;
        // Completion code, messages and the no-notify flag are set before the state change below,
        // so they are in place when requeueStep, completeStep or tellFrontEnd runs.
        st->completion_code_ = 1002;
        st->setExitCodeForDstgSteps();
        st->messages(messages);
        e->flags |= ScheddStep::SS_NO_CM_NOTIFY;
        // The front end of an interactive step is told directly, also when the step was NOTRUN
        // already; other steps end through completeStep.
        if (st->job() && st->job()->isInteractive()) {
            dprintfx(D_JOB, "NOT_RUN: Forwarding NOTRUN to API.\n");
            st->start_time_ = 0;
            // Through the state machine's one setter, so the step leaves its queues.
            if (st->state() != Step::NOTRUN) d.requeueStep(e, Step::NOTRUN);
            d.managers().tellFrontEnd(e, Step::NOTRUN);
        } else {
            d.completeStep(e, Step::NOTRUN);
        }
        e->UnLock(fn);
        e->rel_stepRef(fn);
    }
    if (order.done() < 0)
        dprintfx(D_ALWAYS, "NOT_RUN: Step %s: the job queue could not be synced.\n", id.c_str());
    replyInt(s, 1);
}
