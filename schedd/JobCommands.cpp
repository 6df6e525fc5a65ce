/*
 * Carries out the central manager's orders on a single step or job-queue key against the daemon's
 * job tree and spool. A handler turns the stream to decode and reads its fields in wire order;
 * those for steps then find the entry, change it between Lock and UnLock and give its reference
 * back with rel_stepRef. Remove and terminate leave the real work to the job control neighbour and
 * keep an OrderCommit open across it. They call done() before the acknowledgement, so the central
 * manager hears of success only after the sync of the job queue was tried. The eligibility and key
 * orders put no answer on the connection.
 */
#include "JobCommands.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "CmReports.h"
#include "EntryQuestions.h"
#include "Spool.h"
#include "StepOrders.h"
#include "UserMail.h"
#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "stream/ZvStream.h"

// Turns the stream to encode itself, so a handler can call it straight after reading, or after a
// read that failed part way. A value that was routed but whose record could not be ended counts as
// not sent and gives 0.
int replyInt(ZvStream& s, int n) {
    s.encode();
    return s.route(n) && s.endofrecord(TRUE) ? 1 : 0;
}

ZvStream& jobCommandReceived(ZvStream& s, const char* what) {
    dprintfx(D_JOB, "%s command received.\n", what);
    s.decode();
    return s;
}

namespace {

// The note of a cancel: an interactive job gets the cancel line with the time, other
// jobs the user text the central manager sent (none when it is empty).
void addCancelNote(ScheddStep* e, const string& user, const char* prefix, const char* what) {
    // e->step is used without a test, so callers check it under the step's lock first. For an
    // interactive step, user is put into the line as a name, even when empty; for other steps it
    // is the whole message.
    ZmStep* s = e->step;
    if (zv::isInteractive(e)) {
        s->messages(dprintfToBuf(20, 47, "The job step was cancelled by %s at: %s\n", user.c_str(),
                                 usermail::timeText(static_cast<long long>(::time(nullptr))).c_str()));
    } else if (user.length() > 0) {
        s->messages(user);
    } else {
        dprintfx(D_JOB, "%s: No user name stored for %s step %s.\n", prefix, what, e->stepId.c_str());
    }
}

}  // namespace

// The type arrives as a plain integer and is logged before any check, so a value outside the enum,
// such as 9, must still give a printable text.
const char* terminateTypeText(int type) {
    switch (type) {
        case TERMINATE_REMOVE:
            return "REMOVE";
        case TERMINATE_VACATE:
            return "VACATE";
        case TERMINATE_VACATE_USER_HOLD:
            return "VACATE_AND_USER_HOLD";
        case TERMINATE_VACATE_SYSTEM_HOLD:
            return "VACATE_AND_SYSTEM_HOLD";
        default:
            return "UNKNOWN";
    }
}

void JobRemoveInboundTransaction::do_command() {
    static const char* const fn = "void ZmDaemon::jobRemoveCommand(ZvStream&)";
    ZmDaemon& d = *ZmDaemon::of(opaque);
    ZvStream& s = *stream;
    s.decode();
    string id, user;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "REMOVE_STEP: Error receiving step id from CM.\n");
        replyInt(s, -1);
        return;
    }
    dprintfx(D_TRANSARRIVAL, "@@@ JobRemove stepid %s\n", id.c_str());
    if (!s.route(user)) {
        dprintfx(D_ALWAYS, "REMOVE_STEP: Error receiving user name from CM.\n");
        replyInt(s, -1);
        return;
    }
    // Tested only after both fields were read, so an empty id followed by an unreadable user name
    // is logged as a failed read of the name.
    if (id.length() == 0) {
        dprintfx(D_FULLDEBUG, "REMOVE_STEP: Step id sent by CM was NULL. Sending CM -1 ack.\n");
        replyInt(s, -1);
        return;
    }
    dprintfx(D_JOB, "REMOVE_STEP: Step %s queueing remove.\n", id.c_str());
    // The entry comes with a reference that the rel_stepRef below gives back; it keeps the entry
    // usable between the lookup and the lock.
    ScheddStep* e = d.findStep(id, "jobRemoveCommand->findStep");
    if (!e) {
        dprintfx(D_JOB, "REMOVE_STEP: No ScheddStep found for step %s.\n", id.c_str());
        dprintfx(D_JOB, "REMOVE_STEP: Assuming step %s already removed.\n", id.c_str());
        // The answer first, then the report.
        replyInt(s, 1);
        d.managers().reportRemovedId(id);
        return;
    }
    // Opened before the step changes, so that the removal's writes to the job queue fall within
    // it. done() is called after UnLock, which keeps the wait for the disk out of the time the
    // step is locked.
    OrderCommit order(d.spool());
    e->Lock(fn);
    // An entry can be without its step; then there is nothing to cancel, and the order is still
    // answered with 1.
    if (e->step) {
        addCancelNote(e, user, "REMOVE_STEP", "cancelled");
        d.jobControl().doJobRemoveCommand(e);
    }
    e->UnLock(fn);
    e->rel_stepRef(fn);
    if (order.done() < 0)
        dprintfx(D_ALWAYS, "REMOVE_STEP: Step %s: the job queue could not be synced.\n", id.c_str());
    if (!replyInt(s, 1))
        dprintfx(D_ALWAYS, "REMOVE_STEP: Error sending ack to CM for step %s.\n", id.c_str());
}

void JobTerminateInboundTransaction::do_command() {
    static const char* const fn = "void JobTerminateInboundTransaction::do_command()";
    ZmDaemon& d = *ZmDaemon::of(opaque);
    ZvStream& s = *stream;
    s.decode();
    string id, user;
    int type = 0;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving step id from CM.\n");
        replyInt(s, -1);
        return;
    }
    dprintfx(D_TRANSARRIVAL, "@@@ TERMINATE_JOB from CM stepid %s\n", id.c_str());
    if (!s.route(user)) {
        dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving user name from CM.\n");
        replyInt(s, -1);
        return;
    }
    if (!s.route(type)) {
        dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving terminate type from CM.\n");
        replyInt(s, -1);
        return;
    }
    if (id.length() == 0) {
        dprintfx(D_FULLDEBUG, "TERMINATE_STEP: Step id sent by CM was NULL. Sending CM -1 ack.\n");
        replyInt(s, -1);
        return;
    }
    dprintfx(D_JOB, "TERMINATE_STEP: Step %s will be terminated by %s.\n", id.c_str(),
             terminateTypeText(type));
    OrderCommit order(d.spool());
    ScheddStep* e = d.findStep(id, fn);
    if (!e) {
        dprintfx(D_JOB, "TERMINATE_STEP: No ScheddStep found for step %s.\n", id.c_str());
        dprintfx(D_JOB, "TERMINATE_STEP: Assuming step %s already removed.\n", id.c_str());
        replyInt(s, 1);
        d.managers().reportRemovedId(id);
        return;
    }
    e->Lock(fn);
    if (ZmStep* st = e->step) {
        addCancelNote(e, user, "TERMINATE_STEP", "terminated");
        // Done ahead of the switch, so an interactive step can only reach the remove case: type 2
        // becomes 0 and no hold flag is set. An unknown type such as 9 also turns into a removal
        // here, whereas for any other step it falls to the default case, which changes nothing
        // beyond the note already added.
        if (zv::isInteractive(e) && type != TERMINATE_REMOVE) {
            dprintfx(D_ALWAYS, "Interactive step %s can not be vacated, the step will be removed.\n",
                     id.c_str());
            type = TERMINATE_REMOVE;
        }
        const long long now = static_cast<long long>(::time(nullptr));
        switch (type) {
            case TERMINATE_REMOVE:
                // The removal is put off only for an interactive step that has checkpointing set
                // and a checkpoint under way; otherwise doJobRemoveCommand runs now. stepVars()
                // can be null, so it is tested before its field is read.
                if (zv::isInteractive(e) && st->stepVars() && st->stepVars()->checkpoint &&
                    d.checkpoint().checkpointInProgress(e)) {
                    // The checkpoint's end removes it.
                    d.checkpoint().abortCheckpoint(e);
                } else {
                    d.jobControl().doJobRemoveCommand(e);
                }
                break;
            case TERMINATE_VACATE:
                d.jobControl().vacateStep(e);
                break;
            case TERMINATE_VACATE_USER_HOLD:
                // Set before the vacate because vacateStep tests this bit once the step is back at
                // Idle, to call setVacateAndHold, and stores the step after that. Set later, the
                // hold would miss both.
                st->hold_flags_ |= 0x10;  // user hold
                st->last_hold_time_ = now;
                d.jobControl().vacateStep(e);
                break;
            case TERMINATE_VACATE_SYSTEM_HOLD:
                // Also set ahead of the vacate, so that the storeStep at its end writes the step
                // with the hold on it. The time has its own field, apart from the one of the user
                // hold.
                st->hold_flags_ |= Step::HOLD_SYSTEM;
                st->last_system_hold_time_ = now;
                d.jobControl().vacateStep(e);
                break;
            default:
                break;
        }
    }
    e->UnLock(fn);
    e->rel_stepRef(fn);
    if (order.done() < 0)
        dprintfx(D_ALWAYS, "TERMINATE_STEP: Step %s: the job queue could not be synced.\n", id.c_str());
    if (!replyInt(s, 1))
        dprintfx(D_ALWAYS, "TERMINATE_STEP: Error sending ack to CM for step %s.\n", id.c_str());
}

void JobEligibleInboundTransaction::do_command() {
    static const char* const fn = "void ZmDaemon::jobEligibleCommand(ZvStream&)";
    ZmDaemon& d = *ZmDaemon::of(opaque);
    ZvStream& s = *stream;
    s.decode();
    string id;
    int when = 0;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "JOB ELIGIBILITY: Cannot receive stepid from CM.\n");
        return;
    }
    dprintfx(D_TRANSARRIVAL, "@@@ JobEligible %s\n", id.c_str());
    if (!s.route(when)) {
        dprintfx(D_ALWAYS, "JOB ELIGIBILITY: Step %s cannot receive eligibility time from CM.\n", id.c_str());
        return;
    }
    dprintfx(D_JOB, "JOB ELIGIBILITY: Step %s new eligibility time %d.\n", id.c_str(), when);
    ScheddStep* e = d.findStep(id, "jobEligibleCommand->findStep");
    if (!e) {
        dprintfx(D_ALWAYS, "JOB ELIGIBILITY: Cannot find step %s. Ignored!\n", id.c_str());
        return;
    }
    e->Lock(fn);
    if (ZmStep* st = e->step) {
        // Kept so that a failed store can be undone: the step in memory then goes on showing the
        // time it had before the order.
        long long old = st->eligibility_time_;
        // 32 bits on the wire, widened with the sign.
        st->eligibility_time_ = static_cast<long long>(when);
        if (!d.spool().preserveStep(st)) {
            // Copied before anything else is called, since later library calls may overwrite
            // errno.
            int err = errno;
            dprintfx(D_ALWAYS,
                     "JOB ELIGIBILITY: %s can not store new eligibility time of %d. errno = %d (%s)\n",
                     id.c_str(), when, err, std::strerror(err));
            st->eligibility_time_ = old;
        }
        // Queued after a failed store too; by then the step has its old time back.
        d.queueResourceManager(new JobEligibleOutboundTransaction(e));
    }
    e->UnLock(fn);
    e->rel_stepRef(fn);
}

void ClearJobQueueKeyInboundTransaction::do_command() {
    static const char* const fn = "virtual void ClearJobQueueKeyInboundTransaction::do_command()";
    ZmDaemon& d = *ZmDaemon::of(opaque);
    ZvStream& s = *stream;
    s.decode();
    int key = 0;
    if (!s.route(key)) {
        dprintfx(D_ALWAYS, "%s: Error receiving jobqueue_key.\n", fn);
        // Nothing is sent back for this command, so a failed read shows only in the log and in
        // result.
        result = 0;
        return;
    }
    dprintfx(D_TRANSARRIVAL, "@@@ ClearJobQueueKeyCmd key %d\n", key);
    // A key a job in the tree holds stays: its spool files are named by it.
    if (d.queueKeyHeld(key)) {
        dprintfx(D_ALWAYS, "%s: jobqueue_key %d is held by a job of this scheduler; not cleared.\n", fn, key);
        return;
    }
    dprintfx(D_MUSTER, "%s: Clearing jobqueue_key %d.\n", fn, key);
    d.spool().clearJobQueueKey(key);
}
