/*
 * Preempts and resumes job steps on orders from the central manager. An inbound transaction reads
 * and acknowledges the request, finds and locks the step, and passes an active one on to be marked
 * pending, ordered to its machines and stored in the spool. The oldest known machine version in
 * the step decides how the order travels. The end of a resume is a separate call from the state
 * machine, which adds the preempted time counted from the start time stored at the preemption.
 */
#include "Preemption.h"

#include <climits>
#include <ctime>

#include "CmReports.h"
#include "EntryQuestions.h"
#include "JobCommands.h"
#include "JobControl.h"
#include "Spool.h"
#include "StepOrders.h"
#include "TreeDispatch.h"
#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "cmds/StepCmds.h"
#include "net/Hierarchical.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

namespace {

// The lowest version that can take the order as a hierarchical communique; 140 itself qualifies.
constexpr int kHierarchicalVersion = 140;

}  // namespace

namespace preemption {

// Preempt and resume both refuse a step in one of these states. Any other state counts as active,
// PREEMPT_PENDING and RESUME_PENDING included.
bool inactive(int state) {
    switch (state) {
        case Step::IDLE:
        case Step::COMPLETE_PENDING:
        case Step::REMOVE_PENDING:
        case Step::VACATE_PENDING:
        case Step::COMPLETED:
        case Step::REMOVED:
            return true;
        default:
            return false;
    }
}

// Versions of 0 or less are ignored as unknown, so 0, 150 and 130 give 130. If none is known the
// result is INT_MAX, and dispatchOrder takes the hierarchical way.
int lowestVersion(ScheddStep* e) {
    int low = INT_MAX;
    for (ZvMachine* m : e->step->machines()) {
        int v = m->getLastKnownVersion();
        if (v > 0 && v < low) low = v;
    }
    return low;
}

// A clock set back in between gives 0, not a negative time: 1000 to 1060 is 60, 1060 to 1000 is 0.
long long preemptedSeconds(long long start, long long now) {
    long long d = now - start;
    return d > 0 ? d : 0;
}

bool dispatchOrder(ZmDaemon& d, ScheddStep* e, int command, int adapterPreemptable) {
    const char* tag = command == CMD_JobPreempt ? "H_JOB_PREEMPT" : "H_JOB_RESUME";
    std::vector<ZvMachine*> machines = e->step->machines();
    // One machine below the limit puts the whole step on single orders. adapterPreemptable is not
    // handed on this way, and true means that the orders were queued, not that they arrived.
    if (lowestVersion(e) < kHierarchicalVersion) {
        for (ZvMachine* m : machines) {
            if (command == CMD_JobPreempt) {
                d.dispatch().queueStartdPreempt(e, m);
            } else {
                // StartdResume (96): sent until delivered.
                queueStepOrder(d.startdPort(), m, new StepIdOrder(CMD_JobResume, e, "RESUME_JOB"));
            }
        }
        return true;
    }
    HierarchicalCommunique* c = d.dispatch().newCommunique(0);
    if (!c) {
        dprintfx(D_ALWAYS, "%s: Step %s unable to create HierarchicalCommunique Object.\n", tag,
                 e->stepId.c_str());
        return false;
    }
    static const char* const fn = "void ZmDaemon::sendPreemptOrder(ScheddStep*, int)";
    dprintfx(D_HIERARCHICAL, "%s: %s: Instantiated Hierachical Communique for step %s.\n", tag, fn,
             e->stepId.c_str());
    for (ZvMachine* m : machines) {
        c->addDestination(m->name());
        dprintfx(D_HIERARCHICAL, "%s: %s: Added destination machine %s for step %s.\n", tag, fn,
                 m->name().c_str(), e->stepId.c_str());
    }
    // The dispatch time of 0 makes a later failure report match any dispatch of the step.
    d.dispatch().sendHierJobCmd(c, e->stepId, command, nullptr, 0, adapterPreemptable, nullptr, 0, 0);
    return true;
}

bool readPreemptRequest(ZvStream& s, const char* from, string& id, string& preempting, int& adapter) {
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "PREEMPT: Cannot receive stepid from %s.\n", from);
        return false;
    }
    if (!s.route(preempting)) {
        dprintfx(D_ALWAYS, "PREEMPT: Step %s cannot receive preempting step id from %s.\n", id.c_str(), from);
        return false;
    }
    if (!s.route(adapter)) {
        dprintfx(D_ALWAYS, "PREEMPT: Step %s cannot receive adapter_preemptable from %s.\n", id.c_str(),
                 from);
        return false;
    }
    dprintfx(D_TRANSARRIVAL, "@@@ JobPreempt stepid %s", id.c_str());
    return true;
}

bool preemptStep(ZmDaemon& d, ScheddStep* e, const string& preemptingId, int adapterPreemptable) {
    // The state changes before the order goes out, so a quick answer from a node finds the step
    // already pending. If dispatchOrder fails, that state stays and no preemption is recorded.
    d.requeueStep(e, Step::PREEMPT_PENDING);
    if (zv::isInteractive(e)) d.managers().tellFrontEnd(e, Step::PREEMPT_PENDING);
    if (!dispatchOrder(d, e, CMD_JobPreempt, adapterPreemptable)) return false;
    recordPreempt(d, e, preemptingId);
    return true;
}

bool resumeStep(ZmDaemon& d, ScheddStep* e) {
    d.requeueStep(e, Step::RESUME_PENDING);
    if (!dispatchOrder(d, e, CMD_JobResume, 0)) return false;
    recordResume(d, e);
    return true;
}

void recordPreempt(ZmDaemon& d, ScheddStep* e, const string& preemptingId) {
    ZmStep* s = e->step;
    s->setRare().preemptingStepId = preemptingId;
    // The end of the resume counts the preempted time from here.
    s->setRare().preemptStartTime = static_cast<long long>(::time(nullptr));
    d.spool().preserveStep(s);
}

void recordResume(ZmDaemon& d, ScheddStep* e) {
    // Only the id is cleared. preemptStartTime must stay, because ScheddJobControl::resumeStep
    // still needs it.
    e->step->setRare().preemptingStepId = string();
    d.spool().preserveStep(e->step);
}

}  // namespace preemption

// ---- from the central manager ---------------------------------------------------------------

void JobPreemptInboundTransaction::do_command() {
    static const char* const fn = "void ZmDaemon::jobPreemptCommand(ZvStream&)";
    ZmDaemon& d = *ZmDaemon::of(opaque);
    ZvStream& s = jobCommandReceived(*stream, "PREEMPT");
    string id, preempting;
    int adapter = 0;
    if (!preemption::readPreemptRequest(s, "CM", id, preempting, adapter)) return;
    // The answer goes before the step is looked at.
    if (!replyInt(s, 1)) dprintfx(D_ALWAYS, "PREEMPT: Error sending ack to CM for step %s.\n", id.c_str());
    dprintfx(D_JOB, "Got PREEMPT command for step %s, preempting step %s.\n", id.c_str(), preempting.c_str());
    // The manager has been answered by now, so a step that is not found must be reported in a
    // message of its own. A failed acknowledgement does not stop the command.
    ScheddStep* e = d.findStep(id, "jobPreemptCommand->findStep");
    if (!e) {
        dprintfx(D_ALWAYS, "PREEMPT: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", id.c_str());
        d.managers().reportRemovedId(id);
        return;
    }
    e->Lock(fn);
    if (ZmStep* st = e->step) {
        // Any nonzero value is kept as 1, even if the step then proves inactive; the order itself
        // carries the value as received.
        st->adapterPreemptable = adapter != 0 ? 1 : 0;
        if (preemption::inactive(st->state())) {
            dprintfx(D_JOB, "PREEMPT: Step %s not running.  Unable to preempt.\n", id.c_str());
        } else {
            preemption::preemptStep(d, e, preempting, adapter);
        }
    }
    e->UnLock(fn);
    // The reference from findStep is given back after the unlock, since the entry may not outlive
    // it.
    e->rel_stepRef(fn);
}

void JobResumeInboundTransaction::do_command() {
    static const char* const fn = "void ZmDaemon::jobResumeCommand(ZvStream&)";
    ZmDaemon& d = *ZmDaemon::of(opaque);
    ZvStream& s = jobCommandReceived(*stream, "RESUME");
    string id;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "RESUME: Cannot receive stepid from CM.\n");
        return;
    }
    dprintfx(D_TRANSARRIVAL, "@@@ JobResume stepid %s\n", id.c_str());
    if (!replyInt(s, 1)) dprintfx(D_ALWAYS, "RESUME: Error sending ack to CM for step %s.\n", id.c_str());
    dprintfx(D_JOB, "Got RESUME command for step %s.\n", id.c_str());
    ScheddStep* e = d.findStep(id, "jobResumeCommand->findStep");
    if (!e) {
        dprintfx(D_ALWAYS, "RESUME: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", id.c_str());
        d.managers().reportRemovedId(id);
        return;
    }
    e->Lock(fn);
    if (ZmStep* st = e->step) {
        if (preemption::inactive(st->state())) {
            dprintfx(D_JOB, "RESUME: Step %s not running or preempted.  Unable to resume.\n", id.c_str());
        } else {
            preemption::resumeStep(d, e);
        }
    }
    e->UnLock(fn);
    e->rel_stepRef(fn);
}

// ---- the end of a resume (the state machine, with the step's write lock) -------------------

void ScheddJobControl::resumeStep(ScheddStep* e) {
    ZmStep* s = e->step;
    // Each machine can rule out one or both outcomes. PENDING with READY gives Pending and READY
    // with RUNNING gives Running, but PENDING with RUNNING rules out both and returns with nothing
    // changed. A machine without a status does the same.
    bool pendingOrStarting = true, startingOrRunning = true;
    for (ZvMachine* m : s->machines()) {
        Status* st = s->getStatus(m);
        int code = st ? st->state() : -1;
        if (code != Status::READY && code != Status::RUNNING) startingOrRunning = false;
        if (code != Status::PENDING && code != Status::READY) pendingOrStarting = false;
        if (!pendingOrStarting && !startingOrRunning) return;
    }
    // Tested first because machines that are all READY fit both cases; the step then goes to
    // Pending.
    if (pendingOrStarting) {
        d_.requeueStep(e, Step::PENDING);
        d_.managers().tellCM(e, Step::PENDING);
        if (zv::isInteractive(e))
            d_.markStepRunning(e);
        else
            d_.tryToEnqueue(e);
    } else {
        d_.requeueStep(e, Step::RUNNING);
        d_.managers().tellCM(e, Step::RUNNING);
    }
    // In 64 bits: a long preemption cannot wrap.
    s->setRare().preemptedTime +=
        preemption::preemptedSeconds(s->rare().preemptStartTime, static_cast<long long>(::time(nullptr)));
    d_.spool().preserveStep(s);
}
