/*
 * Carries out the job requests that arrive from the API: check, complete, idle, delete, terminate,
 * resume and preempt. The step-oriented ones read their fields, turn the id into step ids with
 * listedSteps and pass these to runStepRequest, which looks each step up, tests the asker and runs
 * the request's own lambda under the step's write lock. Check, complete and delete work on the job
 * as a whole. Results go back as integers whose meaning differs by request: 1 is success for the
 * step requests, 0 for the job ones. Entries found in the tree are held by reference and must be
 * released on every path.
 */
#include "ApiJobCommands.h"

#include <ctime>
#include <vector>

#include "CmReports.h"
#include "EntryQuestions.h"
#include "JobCommands.h"
#include "Preemption.h"
#include "SenderRule.h"
#include "Spool.h"
#include "StepOrders.h"
#include "UserMail.h"
#include "ZmDaemon.h"
#include "base/UserDb.h"
#include "base/dprintf.h"
#include "cmds/StepCmds.h"
#include "config/ZvConfig.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

namespace {

// The owner-or-administrator test of a step's job, by the connection's user.
bool mayActOnStep(ZmDaemon& d, const ZvStream& s, Machine* peer, ScheddStep* e) {
    return apijobs::mayActOn(d, s, peer, zv::jobOf(e));
}

// The per-step part of the job control requests (205, 220, 221, 222): each listed
// step is looked up, the asker tested, and the request's act run on it under the
// step's write lock.
struct StepRequest {
    const char* tag;         // the log prefix
    const char* verb;        // "idle", "terminate", ...
    const char* missing;     // the log of a step not in the tree ("%s" its id)
    const char* missingToo;  // a second line of it, or null
    uint64_t missingFlags;   // the debug flags of those lines
    int missingCode;         // the result once a step was missing
    int deniedCode;          // the answer to an asker who may not act
    bool answerEachStep;     // one answer per step (220), else one at the end
};

// An id of a job (host.N) rather than of a step (host.N.M) or of neither.
bool namesJob(const string& id) {
    // Looks at the last two dot-separated parts. "host.12" ends in a number with "host" before it,
    // so it is a job; "host.12.3" has "12" before the last part, so it is not. An id without a
    // dot, or with nothing before its only dot, is neither.
    std::string t = id.c_str();
    auto digits = [](const std::string& x) {
        return !x.empty() && x.find_first_not_of("0123456789") == std::string::npos;
    };
    size_t last = t.rfind('.');
    if (last == std::string::npos || last == 0 || !digits(t.substr(last + 1))) return false;
    // last is above 0 here, tested just before; with 0, last - 1 would wrap round and the search
    // would cover the whole string.
    size_t before = t.rfind('.', last - 1);
    std::string prev = t.substr(before == std::string::npos ? 0 : before + 1,
                                last - (before == std::string::npos ? 0 : before + 1));
    return !digits(prev);
}

// The log of a request whose id names no step or job here: a job id is taken as a
// job already removed.
void unknownId(const char* tag, const string& id) {
    if (namesJob(id)) {
        dprintfx(D_JOB, "%s_STEP: No ScheddJob found for job %s.\n", tag, id.c_str());
        dprintfx(D_JOB, "%s_STEP: Assuming job %s already removed.\n", tag, id.c_str());
    } else {
        dprintfx(D_ALWAYS, "%s: Can not get proc id %s.\n", tag, id.c_str());
    }
}

bool answer(ZvStream& s, const StepRequest& r, const string& id, int code) {
    if (replyInt(s, code)) return true;
    dprintfx(D_ALWAYS, "%s: Error sending ack to API for step %s.\n", r.tag, id.c_str());
    return false;
}

// act(e, result) answers 0 to go on with the next step, else the code answered at
// once to end the request; it may change the result answered at the end. user is
// the request's user name (logged only), null when the request carries none.
template <class Act>
void runStepRequest(ZmDaemon& d, ZvStream& s, Machine* peer, const string& id, const std::vector<string>& ids,
                    const StepRequest& r, const string* user, Act act) {
    static const char* const fn = "runStepRequest";
    // 1 is the answer when nothing went wrong. A missing step replaces it and the loop goes on, so
    // an idle request whose first step is gone and whose second is idled still ends with -4.
    int result = 1;
    for (const string& sid : ids) {
        ScheddStep* e = d.findStep(sid, fn);
        if (!e) {
            // missing and missingToo serve as format strings with the step id as their one
            // argument, so each must hold exactly one "%s".
            dprintfx(r.missingFlags, r.missing, sid.c_str());
            if (r.missingToo) dprintfx(r.missingFlags, r.missingToo, sid.c_str());
            if (r.answerEachStep) replyInt(s, r.missingCode);
            d.managers().reportRemovedId(sid);
            result = r.missingCode;
            continue;
        }
        // A refusal ends the whole request, unlike a missing step. Steps handled before it keep
        // their changes, and the refusal code is the last answer sent.
        if (!mayActOnStep(d, s, peer, e)) {
            if (user)
                dprintfx(D_ALWAYS, "%s: User %s (uid %u) can not %s step %s\n", r.tag, user->c_str(),
                         s.peer_uid, r.verb, sid.c_str());
            else
                dprintfx(D_ALWAYS, "%s: uid %u can not %s step %s\n", r.tag, s.peer_uid, r.verb, sid.c_str());
            e->rel_stepRef(fn);
            answer(s, r, sid, r.deniedCode);
            return;
        }
        // The lock spans the whole act, so the state it tests is still the state it changes. The
        // act must not lock the step itself or drop the reference; both are undone here, the lock
        // first, since the reference keeps the entry alive.
        e->Lock(fn);
        int code = act(e, result);
        e->UnLock(fn);
        e->rel_stepRef(fn);
        // The steps after this one are left untouched and the earlier ones are not rolled back. If
        // the second of three steps cannot be idled, the first is idle, the third is as it was,
        // and the answer is -3.
        if (code != 0) {
            answer(s, r, sid, code);
            return;
        }
        if (r.answerEachStep) replyInt(s, result);
    }
    if (!r.answerEachStep) answer(s, r, id, result);
}

}  // namespace

namespace apijobs {

bool mayActOn(ZmDaemon& d, const ZvStream& s, Machine* peer, Job* job) {
    Credential* c = job ? job->credential() : nullptr;
    // The sign is tested before the cast, because a uid of -1 would become 4294967295 as unsigned
    // and could equal a peer's uid of that value. Without a job or credential only the
    // administrator rule can allow the request.
    if (c && c->uid >= 0 && static_cast<unsigned>(c->uid) == s.peer_uid) return true;
    return d.senderAllowed(SenderRule::Administrator, s, peer);
}

bool listedSteps(ZmDaemon& d, const string& id, std::vector<string>& out, bool* isJob) {
    if (isJob) *isJob = false;
    if (id.length() == 0) return false;
    // A step id is tried before a job id, so isJob turns true only when no step has this id.
    if (ScheddStep* e = d.findStep(id, "listedSteps->findStep")) {
        out.push_back(e->stepId);
        e->rel_stepRef("listedSteps");
        return true;
    }
    ScheddJob* j = d.findJob(id);
    if (!j) return false;
    if (isJob) *isJob = true;
    // Only ids are handed out and the job's reference is dropped before returning, so a step may
    // be gone by the time the caller looks it up again. A job entry without a job or steps gives
    // true with nothing added to out.
    if (j->job)
        for (Step* s = j->job->getFirstStep(); s; s = j->job->getNextStep(s)) out.push_back(s->id());
    j->rel_ref("listedSteps");
    return true;
}

// The id alone does not settle it: the job's queue date must equal the given time exactly. The
// answer is 0 on a match and -1 for an unknown id, an entry without its job, or another time.
// Unlike completeJobCommand, a time of 0 is compared like any other.
int jobCheckCommand(ZmDaemon& d, const string& jobId, long long submitted) {
    ScheddJob* j = d.findJob(jobId);
    if (!j) {
        dprintfx(D_ALWAYS, "JobCheckCmd: Cannot find ScheddJob for job %s.\n", jobId.c_str());
        return -1;
    }
    int result = -1;
    if (!j->job) {
        dprintfx(D_ALWAYS, "JobCheckCmd: Cannot locate job with id=%s.\n", jobId.c_str());
    } else if (j->job->queue_date_ == submitted) {
        dprintfx(D_FULLDEBUG, "JobCheckCmd: found job with id=%s submission time %s", jobId.c_str(),
                 usermail::timeText(submitted).c_str());
        result = 0;
    } else {
        dprintfx(D_ALWAYS, "JobCheckCmd: found wrong job with id=%s submission time %s", jobId.c_str(),
                 usermail::timeText(submitted).c_str());
    }
    j->rel_ref("jobCheckCommand");
    return result;
}

int completeJobCommand(ZmDaemon& d, const string& jobId, long long submitted) {
    static const char* const fn = "int ZmDaemon::completeJobCommand(string&, time_t)";
    ScheddJob* j = d.findJob(jobId);
    if (!j) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot find ScheddJob for job %s.\n", jobId.c_str());
        return -1;
    }
    // The flag is set further down, once all tests have passed, and nothing in this function
    // clears it. A repeated request for the same job therefore ends here with -1 and does not send
    // the orders to the machines again.
    if (j->completing) {
        dprintfx(D_JOB, "CompleteJobCmd: Job %s is in the process of being completed.\n", jobId.c_str());
        j->rel_ref(fn);
        return -1;
    }
    if (!j->job) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot locate job with id=%s.\n", jobId.c_str());
        j->rel_ref(fn);
        return -1;
    }
    // A time of 0 means that the caller gives none and the id is enough. With a queue date of
    // 5000, both 0 and 5000 go on, while 4999 is refused.
    if (submitted != 0 && submitted != j->job->queue_date_) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: found wrong job with id=%s submission time %s.\n", jobId.c_str(),
                 usermail::timeText(submitted).c_str());
        j->rel_ref(fn);
        return -1;
    }
    if (submitted != 0)
        dprintfx(D_FULLDEBUG, "CompleteJobCmd: found job with id=%s submission time %s.\n", jobId.c_str(),
                 usermail::timeText(submitted).c_str());
    j->completing = 1;
    if (j->heartbeatTimer) {
        j->heartbeatTimer->update_interval(0);
        j->heartbeatTimer->wait_till_inactive();
    }
    // The ids are copied first, so the loop does not walk the job's step list while its own calls
    // remove, requeue or complete steps.
    std::vector<string> ids;
    for (Step* s = j->job->getFirstStep(); s; s = j->job->getNextStep(s)) ids.push_back(s->id());
    int result = 0;
    for (const string& id : ids) {
        ScheddStep* e = d.findStep(id, fn);
        if (!e) {
            dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot find ScheddStep for step %s.\n", id.c_str());
            result = -1;
            break;
        }
        // The state test and what follows under the step's write lock.
        e->Lock(fn);
        ZmStep* st = e->step;
        int state = st ? st->state() : Step::REMOVED;
        bool terminate = false;
        // An entry without its step needs no work. This empty branch has to stay first, because
        // the ones after it act on the step.
        if (!st) {
        } else if (state == Step::REMOVED || state == Step::REMOVE_PENDING || state == Step::COMPLETED ||
                   state == Step::NOTRUN) {
            if (zv::isInteractive(e) && (state == Step::NOTRUN || state == Step::REMOVED))
                d.managers().tellFrontEnd(e, state);
            // A step already removed only raises the job's completed count, and a result of 0 or
            // less means that the job can be ended. The other finished states still need their
            // removal, which is started without a signal.
            if (state == Step::REMOVED)
                terminate = j->incrementCompletedCount() <= 0;
            else
                d.jobControlNeighbour().removeStep(e, nullptr);
        } else {
            // The step enters COMPLETE_PENDING before any order is queued, so that an answer from
            // a machine finds it in that state.
            d.requeueStep(e, Step::COMPLETE_PENDING);
            int n = zv::machineCount(e);
            dprintfx(D_ALWAYS, "CompleteJobCmd: Sending step %s to %d machines.\n", id.c_str(), n);
            // Without machines there is no order to send and no answer to wait for, so the step is
            // completed on the spot and the loop below does not run.
            if (n == 0) d.completeStep(e, Step::REMOVED);
            for (int i = 0; i < n; ++i) {
                ScheddMachine* m = zv::machineAt(e, i);
                if (!m) {
                    dprintfx(D_ALWAYS, "CompleteJobCmd: Unable to queue CompleteJobCmd to %s.\n", "?");
                    continue;
                }
                // The order carries the machine's index within the step, so one is made per
                // machine. It is handed to the queue and not deleted here.
                queueStepOrder(d.startdPort(), m, new CompleteJobOutboundTransaction(d, e, i));
                dprintfx(D_JOB, "CompleteJobCmd: Sending CompleteJobCmd to %s.\n", m->name().c_str());
            }
        }
        e->UnLock(fn);
        e->rel_stepRef(fn);
        // The job is ended only after the step's lock and reference are given up, so the step's
        // lock is not held while the job's is taken. The spool directory is cleared while the job
        // still exists. The loop stops, as the remaining ids belong to the job just ended; j stays
        // valid through the reference held until the end.
        if (terminate) {
            j->Lock(fn);
            d.clearSpoolDirectory(j->job, 1);
            d.terminateJob(j->job);
            j->UnLock(fn);
            break;
        }
    }
    j->rel_ref(fn);
    return result;
}

}  // namespace apijobs

// ---- JobCheck and CompleteJob ------------------------------------------------------------------

namespace {

// The request of JobCheck and CompleteJob: the job id and its submission time (32
// bits on the wire, widened with the sign); the stream is turned to read it when made.
struct ApiJobRequest {
    explicit ApiJobRequest(ZvStream& stream) : s(stream) { s.decode(); }
    // Each failure logged under the command's name; arrival is the "@@@" trace with
    // the id.
    bool read(const char* command, const char* arrival);
    ZvStream& s;
    string id;
    long long submitted = 0;
};

bool ApiJobRequest::read(const char* command, const char* arrival) {
    int when = 0;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "%s: Error receiving job id from API.\n", command);
        return false;
    }
    // arrival is a format string with one "%s" for the id. The trace comes before the time is
    // read, so a request that breaks off after its id still leaves a mark.
    dprintfx(D_TRANSARRIVAL, arrival, id.c_str());
    if (!s.route(when)) {
        dprintfx(D_ALWAYS, "%s: Error receiving job submission time from API.\n", command);
        return false;
    }
    submitted = when;
    dprintfx(D_ALWAYS, "%s: Received job id %s submission time %s from API.\n", command, id.c_str(),
             usermail::timeText(submitted).c_str());
    return true;
}

}  // namespace

void JobCheckInboundTransaction::do_command() {
    ZmDaemon& d = *ZmDaemon::of(opaque);
    ApiJobRequest r(*stream);
    // -1 also stands for a request that could not be read, so the API gets an answer in every
    // case.
    int answer = -1;
    if (r.read("JobCheckCmd", "@@@ JobCheck stepid %s\n"))
        answer = apijobs::jobCheckCommand(d, r.id, r.submitted);
    replyInt(*stream, answer);
}

void CompleteJobInboundTransaction::do_command() {
    ZmDaemon& d = *ZmDaemon::of(opaque);
    ApiJobRequest r(*stream);
    int answer = -1;
    if (r.read("CompleteJobCmd", "@@@ COMPLETE_JOB order from API stepid %s\n")) {
        ZmJob* job = d.fetchJob(r.id);
        // An unknown job passes the test, because completeJobCommand looks the id up itself, logs
        // the miss and gives the -1. The reference taken for the test is released first; the
        // command takes its own.
        bool allowed = !job || apijobs::mayActOn(d, *stream, peer, job);
        if (job) job->rel_ref("CompleteJobInboundTransaction");
        if (!allowed)
            dprintfx(D_ALWAYS, "CompleteJobCmd: uid %u may not complete job %s.\n", stream->peer_uid,
                     r.id.c_str());
        else
            answer = apijobs::completeJobCommand(d, r.id, r.submitted);
    }
    replyInt(*stream, answer);
}

// ---- JobIdle and DeleteJob -----------------------------------------------------------------------

namespace {

// A step or job id, then a user name; a failure logged with idError, or as the
// command's missing user name.
bool readIdAndUser(ZvStream& s, const char* idError, const char* command, string& id, string& user) {
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "%s", idError);
        return false;
    }
    if (!s.route(user)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive user name from API.\n", command);
        return false;
    }
    return true;
}

}  // namespace

void JobIdleInboundTransaction::do_command() {
    ZmDaemon& d = *ZmDaemon::of(opaque);
    ZvStream& s = jobCommandReceived(*stream, "IDLE");
    string id, user;
    // A request that cannot be read is dropped without an answer; the terminate request sends -1
    // in the same case.
    if (!readIdAndUser(s, "IDLE: Cannot receive stepid from API.\n", "IDLE", id, user)) return;
    dprintfx(D_TRANSARRIVAL, "@@@ JobIdle stepid %s\n", id.c_str());
    dprintfx(D_JOB, "Got IDLE command for step %s.\n", id.c_str());
    std::vector<string> ids;
    if (!apijobs::listedSteps(d, id, ids)) {
        unknownId("IDLE", id);
        replyInt(s, -4);
        return;
    }
    // The API sees 1 when all steps were idled, -2 when the asker may not act, -3 from the act
    // when a step's state does not allow it, and -4 when the id or one of the steps was not found.
    static const StepRequest kIdle{
        "IDLE",  "idle",   "IDLE: Cannot find step %s. Sending Step::STATE_REMOVED to API.\n",
        nullptr, D_ALWAYS, -4,
        -2,      false};
    runStepRequest(d, s, peer, id, ids, kIdle, &user, [&](ScheddStep* e, int&) {
        ZmStep* st = e->step;
        // The lines after the state test use st without a null test, so -1 must remain a value
        // that is none of the listed states.
        int state = st ? st->state() : -1;
        if (state != Step::VACATE_PENDING && state != Step::REJECT_PENDING && state != Step::REJECTED &&
            state != Step::VACATED && state != Step::HOLD) {
            dprintfx(D_JOB, "IDLE: Step %s not vacated, rejected or hold.  Unable to idle.\n",
                     e->stepId.c_str());
            return -3;
        }
        // The step is spooled last, so that the saved copy holds both the new state and the
        // emptied preemption reason.
        d.requeueStep(e, Step::IDLE);
        st->setRareText(&StepRare::preemption_reason, string());
        d.spool().preserveStep(st);
        return 0;
    });
}

void JobDeleteInboundTransaction::do_command() {
    static const char* const fn = "void ZmDaemon::jobDeleteCommand(ZvStream&)";
    ZmDaemon& d = *ZmDaemon::of(opaque);
    ZvStream& s = jobCommandReceived(*stream, "DELETE");
    string id, user;
    if (!readIdAndUser(s, "DELETE: Cannot receive job id from RM API.\n", "DELETE", id, user)) return;
    dprintfx(D_TRANSARRIVAL, "@@@ JobDelete jobid %s\n", id.c_str());
    ScheddJob* je = d.findJob(id);
    // An entry can exist without its job. That counts as not found, yet its reference still has to
    // be released at the end.
    Job* job = je ? je->job : nullptr;
    // The answers are 0 for a removed job, 1 for one not found, 2 for an asker who may not delete
    // it and 3 when a step is in a running-like state.
    int answer = 0;
    if (!job) {
        dprintfx(D_ALWAYS, "%s: Job %s not found\n", fn, id.c_str());
        answer = 1;
    } else if (!apijobs::mayActOn(d, s, peer, job)) {
        dprintfx(D_ALWAYS, "DELETE: User %s (uid %u) can not delete job %s\n", user.c_str(), s.peer_uid,
                 id.c_str());
        answer = 2;
    } else {
        // No step may hold machines. A start (JobStart) runs under the global thread
        // control this transaction holds, so none comes between the test and the end.
        {
            // The hold on the tree ends with this block, before the job's lock is taken below. The
            // walk stops at the first step that forbids the deletion, so one such step is logged
            // even if there are more.
            ScheddCore::TreeWriteHold tree(d, fn);
            for (Step* st = job->getFirstStep(); st && answer == 0; st = job->getNextStep(st)) {
                if (st->isRunningLike()) {
                    dprintfx(D_ALWAYS, "%s: Job %s not deleted because step %s in %s state\n", fn, id.c_str(),
                             st->id().c_str(), st->stateName());
                    answer = 3;
                }
            }
        }
        if (answer == 0) {
            je->Lock(fn);
            d.clearSpoolDirectory(job, 1);
            d.terminateJob(job);
            je->UnLock(fn);
            dprintfx(D_FULLDEBUG, "%s: Job %s removed\n", fn, id.c_str());
        }
    }
    if (je) je->rel_ref(fn);
    if (!replyInt(s, answer))
        dprintfx(D_ALWAYS, "DELETE: Error sending ack to RM API for step %s.\n", id.c_str());
}

// ---- job control: signals, terminate types, preempt and resume -------------------------------------

void JobControlSignalInboundTransaction::do_command() {
    ZmDaemon& d = *ZmDaemon::of(opaque);
    ZvStream& s = *stream;
    s.decode();
    string id, user, verify;
    int type = 0, signal = 0, fromUser = 0;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving step id from API.\n");
        replyInt(s, -1);
        return;
    }
    dprintfx(D_TRANSARRIVAL, "@@@ TERMINATE_JOB from API stepid %s\n", id.c_str());
    // The fields are read left to right in their order on the wire, and the first failure stops
    // the chain. If the terminate type cannot be read, the later fields are not tried, "terminate
    // type" is logged and -1 is sent. Reordering the lines would change the protocol.
    const char* failed = !s.route(user)       ? "user name"
                         : !s.route(type)     ? "terminate type"
                         : !s.route(verify)   ? "verify user name"
                         : !s.route(signal)   ? "signal"
                         : !s.route(fromUser) ? "sig_from_user"
                                              : nullptr;
    if (failed) {
        dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving %s from API.\n", failed);
        replyInt(s, -1);
        return;
    }
    if (id.length() == 0) {
        dprintfx(D_FULLDEBUG, "TERMINATE_STEP: Step id sent by API was NULL. Sending API -1 ack.\n");
        replyInt(s, -1);
        return;
    }
    dprintfx(D_JOB, "TERMINATE_STEP: Step %s will be terminated by %s.\n", id.c_str(),
             type == 4 ? "SIGNAL" : terminateTypeText(type));
    std::vector<string> ids;
    if (!apijobs::listedSteps(d, id, ids)) {
        dprintfx(D_ALWAYS, "TERMINATE: Can not get proc id %s.\n", id.c_str());
        replyInt(s, -2);
        return;
    }
    // This is the request that answers once per step: a job of three steps gets three integers if
    // none is refused. 1 means done, -2 a missing step, -3 a refusal and -4 a signal request
    // without a signal; an id that names nothing gets a single -2.
    static const StepRequest kTerminate{"TERMINATE",
                                        "terminate",
                                        "TERMINATE_STEP: No ScheddStep found for step %s.\n",
                                        "TERMINATE_STEP: Assuming step %s already removed.\n",
                                        D_JOB,
                                        -2,
                                        -3,
                                        true};
    runStepRequest(d, s, peer, id, ids, kTerminate, &user, [&](ScheddStep* e, int& result) {
        const string& sid = e->stepId;
        if (ZmStep* st = e->step) {
            // The note names the authenticated user, not the name the request carries.
            string who = userNameOf(s.peer_uid);
            if (zv::isInteractive(e)) {
                st->messages(
                    dprintfToBuf(20, 47, "The job step was cancelled by %s at: %s\n", who.c_str(),
                                 usermail::timeText(static_cast<long long>(::time(nullptr))).c_str()));
            } else {
                st->messages(who);
            }
            // The type is copied for each step, so the change made for an interactive step does
            // not carry over to the next one. The change also covers type 4: an interactive step
            // asked to take a signal is removed.
            int t = type;
            if (zv::isInteractive(e) && t != TERMINATE_REMOVE) {
                dprintfx(D_ALWAYS, "Interactive step %s can not be vacated, the step will be removed.\n",
                         sid.c_str());
                t = TERMINATE_REMOVE;
            }
            // Null says that the user chose no signal, whatever number the request carried in that
            // field.
            int* sig = fromUser ? &signal : nullptr;
            const long long now = static_cast<long long>(::time(nullptr));
            switch (t) {
                case TERMINATE_REMOVE:
                    // An interactive step with a checkpoint under way has that checkpoint aborted
                    // and removeStep is not called. Otherwise removal is started, except for a
                    // step that is already finished or being removed, for which nothing is done.
                    if (zv::isInteractive(e) && (zv::stepVarFlags(st) & StepVars::SV_KAVREL_CKPT) &&
                        d.checkpoint().checkpointInProgress(e)) {
                        d.checkpoint().abortCheckpoint(e);
                    } else if (st->state() != Step::COMPLETED && st->state() != Step::REMOVED &&
                               st->state() != Step::REMOVE_PENDING && st->state() != Step::NOTRUN) {
                        if (st->state() != Step::RUNNING) e->flags |= ScheddStep::SS_REMOVE_REQUESTED;
                        d.jobControlNeighbour().removeStep(e, sig);
                    }
                    break;
                case TERMINATE_VACATE:
                    d.jobControlNeighbour().vacateStep(e, sig);
                    break;
                case TERMINATE_VACATE_USER_HOLD:
                    // The hold bit and its time are set before the vacate starts, so they are in
                    // place when the step leaves its machines. The bit is added with "or", so a
                    // system hold already there is kept. Both hold cases pass no signal, even if
                    // the user gave one.
                    st->hold_flags_ |= 0x10;  // user hold
                    st->last_hold_time_ = now;
                    d.jobControlNeighbour().vacateStep(e, nullptr);
                    break;
                case TERMINATE_VACATE_SYSTEM_HOLD:
                    st->hold_flags_ |= Step::HOLD_SYSTEM;
                    st->last_system_hold_time_ = now;
                    d.jobControlNeighbour().vacateStep(e, nullptr);
                    break;
                case 4:
                    if (!fromUser) {
                        dprintfx(D_JOB, "SIGNAL_STEP: Can not get signal value for step %s.\n", sid.c_str());
                        // The code goes through result and not through the return value, so this
                        // step is answered with -4 and the loop still goes on to the others.
                        result = -4;
                    } else {
                        d.dispatch().sendCommands(e, CMD_SignalJobCmd, &signal);
                    }
                    break;
                default:
                    break;
            }
        }
        return 0;
    });
}

void JobControlResumeInboundTransaction::do_command() {
    ZmDaemon& d = *ZmDaemon::of(opaque);
    ZvStream& s = jobCommandReceived(*stream, "RESUME");
    string id, user;
    if (!s.route(id) || !s.route(user)) {
        dprintfx(D_ALWAYS, "RESUME: Cannot receive stepid from API.\n");
        return;
    }
    dprintfx(D_TRANSARRIVAL, "@@@ JobResume stepid %s\n", id.c_str());
    dprintfx(D_JOB, "Got RESUME command for step %s.\n", id.c_str());
    std::vector<string> ids;
    if (!apijobs::listedSteps(d, id, ids)) {
        unknownId("RESUME", id);
        replyInt(s, -2);
        return;
    }
    // The answers are 1 when all steps were resumed, -2 for an unknown id or a missing step, -3
    // for a refusal, -4 for a step that is inactive or has no record, and -5 when resumeStep
    // fails.
    static const StepRequest kResume{
        "RESUME", "resume", "RESUME: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n",
        nullptr,  D_ALWAYS, -2,
        -3,       false};
    runStepRequest(d, s, peer, id, ids, kResume, &user, [&](ScheddStep* e, int&) {
        if (!e->step || preemption::inactive(e->step->state())) {
            dprintfx(D_JOB, "RESUME: Step %s not running or preempted.  Unable to resume.\n",
                     e->stepId.c_str());
            return -4;
        }
        return preemption::resumeStep(d, e) ? 0 : -5;
    });
}

void JobControlPreemptInboundTransaction::do_command() {
    ZmDaemon& d = *ZmDaemon::of(opaque);
    ZvStream& s = jobCommandReceived(*stream, "PREEMPT");
    string id, preempting;
    int adapter = 0;
    if (!preemption::readPreemptRequest(s, "API", id, preempting, adapter)) return;
    dprintfx(D_JOB, "Got PREEMPT command for step %s, preempting step %s.\n", id.c_str(), preempting.c_str());
    std::vector<string> ids;
    if (!apijobs::listedSteps(d, id, ids)) {
        unknownId("PREEMPT", id);
        replyInt(s, -2);
        return;
    }
    // Both settings are read once, before the loop, so all steps of a job are judged by the same
    // values.
    const bool preemptionOn = d.configBool("PREEMPTION_SUPPORT");
    const bool trackingOn = d.configBool("PROCESS_TRACKING");
    static const StepRequest kPreempt{
        "PREEMPT", "preempt", "PREEMPT: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n",
        nullptr,   D_ALWAYS,  -2,
        -3,        false};
    // No user name is read from this request, so null is passed and a refusal is logged with the
    // uid alone. -3 can mean a refused asker or a step that cannot be preempted; the log tells
    // them apart. -4 means that preemptStep failed.
    runStepRequest(d, s, peer, id, ids, kPreempt, nullptr, [&](ScheddStep* e, int&) {
        const string& sid = e->stepId;
        int code = 0;
        if (ZmStep* st = e->step) {
            st->adapterPreemptable = adapter != 0 ? 1 : 0;
            int flags = zv::stepVarFlags(st);
            // The two configuration tests below apply only to a local job with a scheduler id. For
            // other jobs they are skipped, and preemptStep is reached even with both settings off.
            bool own = zv::isLocalJob(zv::jobOf(e)) && zv::jobOf(e)->scheduler_id_.length() > 0;
            // The first test that matches decides the log line: a step that is both inactive and
            // marked non preemptable is reported as not running. preemptStep has effects, so it
            // stays last and runs only when every test before it has passed.
            if (preemption::inactive(st->state())) {
                dprintfx(D_JOB, "PREEMPT: Step %s not running.  Unable to preempt.\n", sid.c_str());
                code = -3;
            } else if (flags & StepVars::SV_SCALE_ACROSS) {
                dprintfx(D_ALWAYS, "Preemption is not supported for scale-across step %s. \n", sid.c_str());
                code = -3;
            } else if (flags & (StepVars::SV_DSTG_IN | StepVars::SV_DSTG_OUT)) {
                dprintfx(D_ALWAYS, "Preemption is not supported for data stage step %s. \n", sid.c_str());
                code = -3;
            } else if (!st->preemptable) {
                dprintfx(D_ALWAYS,
                         "Step %s has been marked non preemptable, the step will not be preempted.\n",
                         sid.c_str());
                code = -3;
            } else if (own && !preemptionOn) {
                dprintfx(D_ALWAYS, "Step %s: Preemption function is not available.\n", sid.c_str());
                code = -3;
            } else if (own && !trackingOn) {
                dprintfx(D_ALWAYS,
                         "Step %s: Process tracking must be enabled in order to use the suspend method for "
                         "preemption.\n",
                         sid.c_str());
                code = -3;
            } else if (!preemption::preemptStep(d, e, preempting, adapter)) {
                code = -4;
            }
        }
        return code;
    });
}
