/*
 * Reads checkpoint orders and checkpoint reports from the wire, applies them to a step's
 * checkpoint record and sends the matching orders and updates on. An order is checked against its
 * sender, the record, the user and the step's state, then queued to the step's first machine; the
 * reports that come back go through runProcessData, which starts, ends or fails the checkpoint.
 * Both inbound paths look the step up with findStep, change the record under the step's lock, and
 * give back first the lock and then the reference. An order that cannot be delivered is fed into
 * runProcessData as a start failure, so the record is cleared on that path too.
 */
#include "CheckpointUpdates.h"

#include <ctime>

#include "ApiJobCommands.h"
#include "CmdParms.h"
#include "EntryQuestions.h"
#include "JobControl.h"
#include "MulticlusterQueries.h"
#include "MulticlusterRemote.h"
#include "SenderRule.h"
#include "TreeDispatch.h"
#include "ZmDaemon.h"
#include "base/UserDb.h"
#include "base/dprintf.h"
#include "cmds/CkptCmds.h"
#include "model/StepVars.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

namespace {

const char* const kProgram = "Zorv_schedd";

// CkptUpdate (93) to whoever waits for a checkpoint order.
class CkptUpdateToRequester : public OutboundTransAction {
public:
    // The update is copied into the transaction because callers such as sendStartError pass a
    // local variable, which is gone before the queued transaction runs.
    explicit CkptUpdateToRequester(const CkptUpdateData& u)
        : OutboundTransAction(CMD_CkptUpdate, ZV_STREAM_SOCKET), u_(u) {
        senderType = ZV_ROUTE_SCHEDD;
        receiverType = ZV_ROUTE_COMMAND;
    }
    void do_command() override {
        stream->encode();
        result = u_.route(*stream) && stream->endofrecord(TRUE) ? 1 : 0;
    }
    // Nothing is recorded when the attempts run out: unlike CkptOrderToNode, an update the
    // requester does not get leaves the step's record as it is.
    int reInit(int attempts) override { return attempts < 2 ? 1 : 0; }

private:
    CkptUpdateData u_;
};

// CkptUpdate (93) to the central manager: the update, then its acknowledgement.
class CkptUpdateToCM : public OutboundTransAction {
public:
    explicit CkptUpdateToCM(const CkptUpdateData& u)
        : OutboundTransAction(CMD_CkptUpdate, ZV_STREAM_SOCKET), u_(u) {
        senderType = ZV_ROUTE_SCHEDD;
        receiverType = ZV_ROUTE_CM;
        // Set in the transaction's own copy, so the caller's update is unchanged. do_command waits
        // for an acknowledgement, and a receiver that goes by this flag, as the inbound handler at
        // the end does, answers only when it is set.
        u_.reply_wanted = 1;
    }
    void do_command() override {
        int ack = 0;
        stream->encode();
        // The && chain fixes the order: send the update, close the record, turn the stream round,
        // move to the reply's record, read the acknowledgement. A step that fails stops the ones
        // after it. The result is 1 once an acknowledgement has been read, whatever its value.
        result = u_.route(*stream) && stream->endofrecord(TRUE) && (stream->decode(), stream->skiprecord()) &&
                         stream->route(ack)
                     ? 1
                     : 0;
    }
    int reInit(int attempts) override { return attempts < 3 ? 1 : 0; }

private:
    CkptUpdateData u_;
};

// CkptOrder (94) to the node daemon of the step's first machine, sent up to three
// times; an order that cannot be delivered ends the checkpoint record.
class CkptOrderToNode : public OutboundTransAction {
public:
    CkptOrderToNode(ScheddCheckpoint& c, const CkptParms& p, const string& requester)
        : OutboundTransAction(CMD_CkptOrder, ZV_STREAM_SOCKET), c_(c), p_(p), requester_(requester) {
        senderType = ZV_ROUTE_SCHEDD;
        receiverType = ZV_ROUTE_STARTD;
    }
    void do_command() override {
        stream->encode();
        result = p_.route(*stream) && stream->endofrecord(TRUE) ? 1 : 0;
        // Kept for the destructor, which must tell a delivered order from one given up.
        delivered_ = result != 0;
    }
    // Attempts up to 3 answer 1; at 4 the order is given up and failed_ is set. Only this path
    // sets failed_, so a transaction destroyed without having used up its attempts does not count
    // as a failed checkpoint.
    int reInit(int attempts) override {
        if (attempts <= 3) return 1;
        failed_ = true;
        return 0;
    }
    // The failure is reported on destruction, when no further attempt can follow. The transaction
    // holds the step's id and not a pointer to the step, because runProcessData looks the step up
    // and locks it again; a step that is gone by then is just logged there as not found.
    ~CkptOrderToNode() override {
        if (delivered_ || !failed_) return;
        dprintfx(D_ALWAYS, "%s Checkpoint order (%s) could not be sent to the node daemon.\n",
                 p_.step_id.c_str(), CkptParms::typeName(p_.ckpt_type));
        CkptUpdateData u;
        u.step_id = p_.step_id;
        u.event = CkptUpdateData::START_FAILED;
        u.text = dprintfToBuf(
            6, 14,
            "%1$s: 2512-839 Request to checkpoint job step %2$s failed because the checkpoint "
            "order cannot be sent to the %3$s on node %4$s.\n",
            kProgram, p_.step_id.c_str(), "Zorv_startd", machine() ? machine()->name().c_str() : "?");
        // A null sender marks the scheduler's own update, so the test that the sender is a machine
        // of the step is skipped.
        c_.runProcessData(u, nullptr);
    }

private:
    ScheddCheckpoint& c_;
    CkptParms p_;
    string requester_;
    bool delivered_ = false, failed_ = false;
};

// The text must take exactly two strings, first the program name and then the step's id. Messages
// that need other values call dprintfToBuf directly.
string msg(int set, int number, const char* text, const string& step) {
    return dprintfToBuf(set, number, text, kProgram, step.c_str());
}

}  // namespace

// ---- the proxy

bool ScheddCheckpoint::checkpointInProgress(ScheddStep* e) {
    return e && e->step && e->step->rare().ckptActive;
}

void ScheddCheckpoint::tellCkptAPI(ScheddStep* e) {
    ZmStep* s = e->step;
    // A port of -1 means that nobody waits. Port 0 passes this test, as it stands for a requester
    // behind a remote command.
    if (!s || s->rare().ckptRequesterPort == -1) return;
    CkptUpdateData u;
    u.step_id = e->stepId;
    u.event = CkptUpdateData::START_FAILED;
    u.text = dprintfToBuf(6, 17, "%s: Step %s terminated before checkpoint status could be determined.\n",
                          kProgram, e->stepId.c_str());
    tellRequester(e, u);
    // Must follow tellRequester, which sends nothing once the port is -1. Resetting it means a
    // second call for the same step finds nobody waiting; the rest of the record is left alone.
    s->setRare().ckptRequesterPort = -1;
}

void ScheddCheckpoint::tellRequester(ScheddStep* e, const CkptUpdateData& u) {
    ZmStep* s = e->step;
    if (s->rare().ckptRequesterPort == -1 || !s->rare().ckptRequesterHost.length()) return;
    // Tested before the port is used: a remote command's order is recorded with port 0, which is
    // no port to queue to, and its updates go back through the scheduler that served it.
    if (s->rare().ckptRemote) {
        sendRemoteCkptUpdate(d_, *s->rare().ckptRemote, u);
        return;
    }
    Machine* m = Machine::get_machine(s->rare().ckptRequesterHost.c_str());
    if (!m) return;
    auto* t = new CkptUpdateToRequester(u);
    t->setMachine(m);
    m->queueTransaction(s->rare().ckptRequesterPort, t);
}

// Works from the order's port and the host given, not from the step's record. The step may not
// exist, or its record may belong to an earlier order whose requester must not receive this
// refusal.
void ScheddCheckpoint::sendStartError(const CkptParms& p, const string& requesterHost, const string& text) {
    dprintfx(D_CKPT, "%s", text.c_str());
    if (p.requester_port == -1 || !requesterHost.length()) return;
    Machine* m = Machine::get_machine(requesterHost.c_str());
    if (!m) return;
    CkptUpdateData u;
    u.step_id = p.step_id;
    u.event = CkptUpdateData::START_FAILED;
    u.text = text;
    auto* t = new CkptUpdateToRequester(u);
    t->setMachine(m);
    m->queueTransaction(p.requester_port, t);
}

int ScheddCheckpoint::runCkptOrder(ScheddStep* e, const CkptParms& p, string& refusal) {
    ZmStep* s = e->step;
    ScheddMachine* m = zv::machineCount(e) > 0 ? zv::machineAt(e, 0) : nullptr;
    // Without a machine there is nobody to carry out the order. Returning 0 with the refusal set
    // makes the caller send the text and take back the record it wrote.
    if (!m) {
        dprintfx(D_ALWAYS,
                 "%s Unable to send checkpoint order transaction to start, step has no machines assigned.\n",
                 p.step_id.c_str());
        // The requester learns why rather than waiting for nothing.
        refusal = dprintfToBuf(6, 13,
                               "%s: Request to checkpoint job step %s is ignored because the job step is not "
                               "running, current state = %s.\n",
                               kProgram, p.step_id.c_str(), s->stateName());
        return 0;
    }
    // What the end of the checkpoint does with the step.
    if (p.ckpt_type == CkptParms::CKPT_HOLD) s->setRare().holdAfterCheckpoint = 1;
    if (p.ckpt_type == CkptParms::CKPT_FLUSH) s->vacateAfterCheckpoint = 1;
    // The order is built anew and not passed on: its kind becomes the scheduler's and its origin
    // this host. The requester's port and user name are not filled in, since the scheduler keeps
    // the requester in the step's record and answers it itself.
    CkptParms out;
    out.command_type = CkptParms::KIND_SCHEDD;
    out.step_id = p.step_id;
    out.ckpt_type = p.ckpt_type;
    out.limit = p.limit;
    out.limit_override = p.limit_override;
    out.origin_host = d_.ownMachine() ? d_.ownMachine()->name() : ZvNetProcess::localHostName();
    auto* t = new CkptOrderToNode(*this, out, s->rare().ckptRequesterHost);
    t->setMachine(m);
    m->queueTransaction(d_.startdPort(), t);
    dprintfx(D_JOB, "%s Queuing checkpoint order to Startd on machine %s.\n", p.step_id.c_str(),
             m->name().c_str());
    tellMachines(e, 215, "void ScheddCkptParms::startCkpt(Step*)");
    if (s->rare().ckptActive == 1 || s->rare().ckptRequesterPort >= 0)
        d_.storeCompleteStepStatus(s, s->state());
    return 1;
}

void ScheddCheckpoint::tellMachines(ScheddStep* e, int code, const char* fn) {
    std::vector<string> destinations;
    dprintfx(D_HIERARCHICAL, "H_ACCOUNTING: %s: Instantiated Hierachical Communique for step %s.\n", fn,
             e->stepId.c_str());
    // Empty machine slots are skipped, and when no machine is left no command is sent.
    for (int i = 0; i < zv::machineCount(e); ++i)
        if (ScheddMachine* m = zv::machineAt(e, i)) {
            destinations.push_back(m->name());
            dprintfx(D_HIERARCHICAL, "H_ACCOUNTING: %s: Added destination machine %s for step %s.\n", fn,
                     m->name().c_str(), e->stepId.c_str());
        }
    if (!destinations.empty())
        d_.dispatch().sendHierJobCmd(e->stepId, code, destinations, nullptr, 0, nullptr);
}

void ScheddCheckpoint::tellCM(const CkptUpdateData& u) { d_.queueNegotiator(new CkptUpdateToCM(u)); }

// Queues an abort order but does not clear the record: the checkpoint counts as active until its
// end or failure is reported. The requester's port and host stay in the record, so whoever asked
// for the checkpoint still learns how it ended.
void ScheddCheckpoint::abortCheckpoint(ScheddStep* e) {
    ZmStep* s = e->step;
    if (ZvMachine* m = s->getFirstMachine()) {
        CkptParms p;
        p.command_type = CkptParms::KIND_SCHEDD;
        p.step_id = e->stepId;
        p.ckpt_type = CkptParms::CKPT_ABORT;
        p.origin_host = d_.ownMachine() ? d_.ownMachine()->name() : ZvNetProcess::localHostName();
        auto* t = new CkptOrderToNode(*this, p, string());
        t->setMachine(m);
        m->queueTransaction(d_.startdPort(), t);
        dprintfx(D_JOB, "%s Queuing checkpoint abort order to Startd on machine %s.\n", e->stepId.c_str(),
                 m->name().c_str());
    }
    // Set even when there is no machine to send to. processCkptEnd and processCkptStartFail both
    // test it, so the step is removed whether the checkpoint ends or the abort order proves
    // undeliverable and comes back as a start failure.
    s->removeAfterCheckpoint = 1;
}

// Leaves ckptStartTime alone on purpose, because processCkptStartFail tests it after this call to
// decide whether the central manager must be told.
void ScheddCheckpoint::clearRecord(ScheddStep* e) {
    ZmStep* s = e->step;
    s->setRare().ckptActive = 0;
    s->setRare().ckptType = 0;
    s->setRare().ckptRequesterPort = -1;
    s->setRare().ckptRequesterHost = "";
}

// Collects the reason for a refusal in why and answers 1 when it stays empty. Both tests run, so a
// step that fails both has two log lines, and the final one gives the second reason. Nothing in
// the record changes here; an accepted request is recorded by processCkptStart.
int ScheddCheckpoint::requestCkpt(ScheddStep* e) {
    ZmStep* s = e->step;
    string why;
    if (s->stepVars() && s->stepVars()->checkpoint == 2) {
        why = "Request to checkpoint job step " + e->stepId +
              " is ignored because checkpointing is not enabled for the job step.\n";
        dprintfx(D_ALWAYS, "%s", why.c_str());
    }
    if (s->rare().ckptActive) {
        why =
            "Request to checkpoint job step " + e->stepId + " is ignored because the job is checkpointing.\n";
        dprintfx(D_ALWAYS, "%s", why.c_str());
    }
    if (!why.length()) return 1;
    dprintfx(D_CKPT, "%s Request to checkpoint failed for the following reason: %s\n", e->stepId.c_str(),
             why.c_str());
    return 0;
}

void ScheddCheckpoint::processCkptStart(ScheddStep* e, const CkptUpdateData& u) {
    ZmStep* s = e->step;
    s->setRare().ckptActive = 1;
    // Zero means no start has been recorded. The first start wins: an event_value of 1700 is
    // stored, and a later start with 1800 leaves it at 1700. An event_value of 0 takes the current
    // time instead. The end or the failure of the checkpoint resets it to 0.
    if (!s->rare().ckptStartTime)
        s->setRare().ckptStartTime =
            u.event_value > 0 ? u.event_value : static_cast<long long>(::time(nullptr));
    dprintfx(D_ALWAYS, "%s Checkpoint started, wall clock used %d seconds.\n", e->stepId.c_str(),
             u.wall_used);
    CkptUpdateData cm = u;
    // An accepted REQUEST arrives here too, so the event is set to STARTED in a copy and the
    // central manager sees the same event for both.
    cm.event = CkptUpdateData::STARTED;
    tellCM(cm);
    d_.storeCompleteStepStatus(s, s->state());
}

// Handles both ENDED and FAILED_END; success is judged by the result being 0, not by the event.
// The order matters: requester and machines are told while the record still stands, then the
// record is cleared and stored, and only then is the step removed, vacated or completed.
void ScheddCheckpoint::processCkptEnd(ScheddStep* e, const CkptUpdateData& u) {
    ZmStep* s = e->step;
    int kind = s->rare().ckptType;
    dprintfx(D_ALWAYS, "%s Checkpoint ended with result %d.\n", e->stepId.c_str(), u.result);
    // A checkpoint taken: the step's next start restarts from it.
    if (u.result == 0 && s->stepVars()) s->stepVars()->flags |= StepVars::SV_RESTART_FROM_CKPT;
    if (u.text.length()) s->messages(u.text);
    // Only a checkpoint that was taken leads to the hold. With type CKPT_HOLD, result 0 holds the
    // step, while result 1 leaves it unheld, as there is no new checkpoint to restart from.
    bool hold = kind == CkptParms::CKPT_HOLD && u.result == 0;
    if (hold) {
        // The user hold, as a user's hold sets it; the central manager learns it too.
        long long now = ::time(nullptr);
        // The user hold is added to the hold bits already set, so other holds survive. The time of
        // the last system hold is passed on unchanged because this is not a system hold.
        d_.requeueStepFlags(e, s->hold_flags_ | Step::HOLD_USER, now, now, s->last_system_hold_time_);
        d_.jobControl().holdStep(e, ZvHoldParms::HOLD_USER);
    }
    // Must come before the port and host are reset below, since tellRequester reads both from the
    // record. Port 0, a remote command, counts as waiting.
    if (s->rare().ckptRequesterPort >= 0) tellRequester(e, u);
    // Every machine of the step learns that the checkpoint ended, whoever waits.
    tellMachines(e, 216, "virtual int ScheddCkptUpdateData::processCkptEnd(Step*)");
    // Cleared before the follow-up actions at the end, so that checkpointInProgress already
    // answers false when removeStep, vacateStep or completeStep is called.
    s->setRare().ckptActive = 0;
    s->setRare().ckptType = 0;
    s->setRare().ckptRequesterPort = -1;
    s->setRare().ckptRequesterHost = "";
    s->setRare().ckptStartTime = 0;
    s->setRare().holdAfterCheckpoint = 0;
    tellCM(u);
    d_.storeCompleteStepStatus(s, s->state());
    // One follow-up is carried out, in the order removal, vacate, deferred completion. Each mark
    // is reset before its action is called, so the action does not find it still set.
    if (s->removeAfterCheckpoint) {
        s->removeAfterCheckpoint = 0;
        d_.jobControl().removeStep(e);
    } else if (s->vacateAfterCheckpoint) {
        s->vacateAfterCheckpoint = 0;
        d_.jobControl().vacateStep(e);
    } else if (s->completionDeferred) {
        s->completionDeferred = 0;
        d_.completeStep(e, s->deferredState);
    }
    // Drops a vacate mark that lost to a removal. With both marks set, the step is removed and the
    // vacate is not carried over to a later checkpoint.
    s->vacateAfterCheckpoint = 0;
}

void ScheddCheckpoint::processCkptStartFail(ScheddStep* e, const CkptUpdateData& u) {
    ZmStep* s = e->step;
    dprintfx(D_ALWAYS, "%s Checkpoint could not start: %s", e->stepId.c_str(), u.text.c_str());
    if (u.text.length()) s->messages(u.text);
    // The requester is told first, because clearRecord wipes the port and host this call needs.
    tellRequester(e, u);
    clearRecord(e);
    s->setRare().holdAfterCheckpoint = 0;
    // A start time shows that processCkptStart ran and reported a start to the central manager, so
    // the failure has to be reported there as well. A checkpoint that failed before that is not
    // mentioned to it.
    if (s->rare().ckptStartTime) {
        tellCM(u);
        s->setRare().ckptStartTime = 0;
    }
    d_.storeCompleteStepStatus(s, s->state());
    // The step goes on as if no checkpoint had been asked for, except that a step
    // to be vacated or removed afterwards is vacated or removed now.
    if (s->removeAfterCheckpoint) {
        s->removeAfterCheckpoint = 0;
        d_.jobControl().removeStep(e);
    } else if (s->vacateAfterCheckpoint) {
        s->vacateAfterCheckpoint = 0;
        d_.jobControl().vacateStep(e);
    } else if (s->completionDeferred) {
        s->completionDeferred = 0;
        d_.completeStep(e, s->deferredState);
    }
}

// Returns 1 when the update was applied and 0 when the step is unknown, the sender is not one of
// its machines, the request was refused or the event is not handled. The inbound handler sends
// this value back as the reply.
int ScheddCheckpoint::runProcessData(CkptUpdateData& u, Machine* from) {
    static const char* const tag = "ScheddCkptUpdateData::runProcessData";
    ScheddStep* e = d_.findStep(u.step_id, tag);
    if (!e) {
        dprintfx(D_ALWAYS, "CkptUpdate (%s): Step %s not found.\n", CkptUpdateData::eventName(u.event),
                 u.step_id.c_str());
        return 0;
    }
    e->Lock(tag);
    int applied = 0;
    // Only the step's own machines report on its checkpoint.
    if (from && e->machineIndexOf(from) < 0) {
        dprintfx(D_ALWAYS,
                 "CkptUpdate (%s) for step %s from %s, which is not a machine of the step; ignored.\n",
                 CkptUpdateData::eventName(u.event), u.step_id.c_str(), from->name().c_str());
    } else {
        applied = 1;
        switch (u.event) {
            case CkptUpdateData::REQUEST:
                // An accepted request goes on as a start; the answer says which.
                applied = requestCkpt(e);
                if (applied) processCkptStart(e, u);
                break;
            case CkptUpdateData::STARTED:
                processCkptStart(e, u);
                break;
            case CkptUpdateData::FAILED_END:
            case CkptUpdateData::ENDED:
                processCkptEnd(e, u);
                break;
            case CkptUpdateData::START_FAILED:
                processCkptStartFail(e, u);
                break;
            default:
                applied = 0;
                break;
        }
    }
    // The lock belongs to the step, so it is released while the reference still keeps the step in
    // place. The not-found path above has neither to give back.
    e->UnLock(tag);
    e->rel_stepRef(tag);
    return applied;
}

// ---- CkptOrder (94)

void ScheddCkptOrderInboundTransaction::do_command() {
    static const char* const tag = "ScheddCkptOrder";
    ZmDaemon& d = *ZmDaemon::of(opaque);
    auto& ckpt = static_cast<ScheddCheckpoint&>(d.checkpoint());
    CkptParms p;
    stream->decode();
    int ok = p.route(*stream);
    dprintfx(D_TRANSARRIVAL, "@@@ CkptOrder\n");
    if (!ok) {
        result = 0;
        return;
    }
    // A remote command's order (from the inbound scheduler that served it) carries
    // the command after the order; it is answered, and its updates go back to that
    // scheduler as RemoteCkptUpdate.
    std::shared_ptr<RemoteCommand> remote;
    {
        int marker = 0;
        // The tail is optional. If no marker can be read, or it has another value, remote stays
        // empty and the order is handled as coming straight from the peer.
        if (stream->route(marker) && marker == kRemoteCkptOrderMarker) {
            remote.reset(RemoteCommand::decode(*stream));
            bool fromHere = d.senderAllowed(SenderRule::ClusterDaemon, *stream, peer);
            // The answer is 1 only for a readable record with a valid seal, from a daemon of the
            // cluster, that asks for a checkpoint. It covers the acceptance of the record alone;
            // refusals found later travel as a start failure update.
            int a = remote && remote->sealOk() && fromHere && remote->kind() == RemoteCommand::CHECKPOINT
                        ? 1
                        : -1;
            stream->encode();
            if (!stream->route(a) || !stream->endofrecord(TRUE)) result = 0;
            if (a != 1) {
                dprintfx(D_ALWAYS, "Checkpoint order of a remote command from %s refused: %s.\n",
                         peer ? peer->name().c_str() : "?",
                         fromHere ? "the record cannot be read" : "not a daemon of this cluster");
                return;
            }
        }
    }
    // The host that updates go to: the inbound scheduler for a remote command, otherwise the peer.
    // With no peer the name is empty, and sendStartError then sends nothing.
    string requester = remote ? remote->remote.remote_inbound_schedd : (peer ? peer->name() : string(""));
    auto startError = [&](const string& text) {
        if (!remote) {
            ckpt.sendStartError(p, requester, text);
            return;
        }
        dprintfx(D_CKPT, "%s", text.c_str());
        CkptUpdateData u;
        u.step_id = p.step_id;
        u.event = CkptUpdateData::START_FAILED;
        u.text = text;
        sendRemoteCkptUpdate(d, remote->remote, u);
    };
    const char* typeName = CkptParms::typeName(p.ckpt_type);
    bool abort = p.ckpt_type == CkptParms::CKPT_ABORT;
    ScheddStep* e = d.findStep(p.step_id, tag);
    if (!e) {
        dprintfx(D_ALWAYS, "Checkpoint order (%s): Step %s not found.\n", typeName, p.step_id.c_str());
        // A refused abort is logged but not answered with a start failure, since the abort did not
        // ask for a checkpoint to start.
        if (!abort)
            startError(msg(6, 11, "%s: Request to checkpoint job step %s is ignored, job step not found.\n",
                           p.step_id));
        return;
    }
    e->Lock(tag);
    ZmStep* s = e->step;
    int flags = zv::stepVarFlags(s);
    bool kavrel = (flags & StepVars::SV_KAVREL_CKPT) != 0;
    bool nodeFlush = p.command_type == CkptParms::KIND_STARTD && p.ckpt_type == CkptParms::CKPT_FLUSH;
    // Put back if this order is turned down after writing the record. The record is written only
    // when no requester waits, so in that case the saved value is -1.
    int savedPort = s->rare().ckptRequesterPort;
    // wrote says that this order filled the record and must undo it; started says that the order
    // was queued and the record stays. They are declared before the first goto because C++ does
    // not allow a jump past an initialization in the same scope.
    bool wrote = false, started = false;
    string refusal;
    const char* id = e->stepId.c_str();
    // Orders of the scheduler itself and of node daemons come only from the
    // scheduler's own machine or a machine of the step, as a daemon of the cluster.
    bool daemonKind = p.command_type == CkptParms::KIND_SCHEDD || p.command_type == CkptParms::KIND_STARTD;
    bool daemonSender = d.senderAllowed(SenderRule::ClusterDaemon, *stream, peer) &&
                        (e->machineIndexOf(peer) >= 0 || d.senderAllowed(SenderRule::Self, *stream, peer));
    if (daemonKind && !daemonSender) {
        dprintfx(D_ALWAYS,
                 "%s Checkpoint order (%s) of kind %d from %s, which is neither this scheduler nor a "
                 "machine of the step; refused.\n",
                 id, typeName, p.command_type, requester.c_str());
        goto end;
    }
    // An abort needs a running checkpoint and leaves the record untouched, so the end of that
    // checkpoint is still reported to the one who requested it.
    if (abort) {
        if (!s->rare().ckptActive) {
            dprintfx(D_ALWAYS, "%s Request to abort checkpoint is ignored, job step is not checkpointing.\n",
                     id);
            goto end;
        }
    } else if (s->rare().ckptRequesterPort != -1 || s->rare().ckptActive) {
        // The running checkpoint serves this order as well: the step is marked to be vacated at
        // its end, and no refusal is sent. A second such order finds the mark set and is refused
        // like the others.
        if (nodeFlush && kavrel && !s->vacateAfterCheckpoint) {
            s->vacateAfterCheckpoint = 1;
            goto end;
        }
        dprintfx(D_ALWAYS,
                 "%s Checkpoint request is ignored, checkpoint already in progess (port = %d, "
                 "checkpointing = %d).\n",
                 id, s->rare().ckptRequesterPort, s->rare().ckptActive);
        refusal =
            msg(6, 12,
                "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in "
                "progress.\n",
                e->stepId);
        goto end;
    } else {
        // Claims the record before the user and state checks below. An order they turn down leaves
        // through end with wrote set, which frees the record again.
        s->setRare().ckptRequesterHost = requester;
        s->setRare().ckptActive = 1;
        // Port 0 stands for a remote command: it differs from -1, so the record counts as taken
        // and tellRequester goes on to the remote branch.
        s->setRare().ckptRequesterPort = remote ? 0 : p.requester_port;
        // Written for local orders too, as null. clearRecord does not reset it, so a value left by
        // an earlier remote order would otherwise draw this order's updates to the wrong
        // scheduler.
        s->setRare().ckptRemote = remote ? std::make_shared<RemoteCmdParms>(remote->remote) : nullptr;
        s->setRare().ckptType = p.ckpt_type;
        wrote = true;
        if (s->stepVars() && s->stepVars()->checkpoint == 2) {
            dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, step is not enabled for checkpointing.\n",
                     id);
            refusal = msg(6, 15,
                          "%s: Request to checkpoint job step %s is ignored because checkpointing is not "
                          "enabled for the job step.\n",
                          e->stepId);
        }
        if (p.ckpt_type == CkptParms::CKPT_HOLD && (flags & StepVars::SV_COSCHEDULE)) {
            dprintfx(D_ALWAYS,
                     "%s Checkpoint request is ignored, checkpoint and hold is not supportted for a "
                     "coschedule step.\n",
                     id);
            refusal = msg(6, 22,
                          "%1$s: Request to checkpoint job step %2$s is ignored because the checkpoint and "
                          "hold option is not allowed for a coschedule step.\n",
                          e->stepId);
        }
        if (refusal.length()) goto end;
    }
    if (p.command_type == CkptParms::KIND_USER) {
        // The user named in the order must be valid here and must be the one the
        // connection authenticated: the job's owner or an administrator.
        // A remote command's user was mapped by the inbound scheduler: that name
        // must be a user here, and the job's owner or an administrator.
        ZvPasswd pw;
        bool remoteOk = remote && p.user_name.length() && getpwnam_zv(p.user_name.c_str(), pw) == 0;
        if (remote && remoteOk) {
            Job* job = zv::jobOf(e);
            Credential* c = job ? job->credential() : nullptr;
            std::vector<string> admins = d.administrators();
            bool admin = std::find(admins.begin(), admins.end(), p.user_name) != admins.end();
            // The user needs to be either an administrator or the job's owner. A job without a
            // credential has no owner to compare with, so only administrators pass.
            if (!admin && !(c && c->user_name == p.user_name)) {
                dprintfx(D_ALWAYS,
                         "%s User %s is not authorized to request checkpoint operation for this job.\n", id,
                         p.user_name.c_str());
                if (!abort)
                    refusal = dprintfToBuf(6, 10, "%s: User %s is not authorized to checkpoint the job.\n",
                                           kProgram, p.user_name.c_str());
                goto end;
            }
        } else if (!p.user_name.length() || getpwnam_zv(p.user_name.c_str(), pw) != 0 || remote ||
                   (stream->peer_uid != static_cast<unsigned>(-1) && pw.uid != stream->peer_uid)) {
            // Reached when the name is empty or unknown here, for remote commands too, or when it
            // does not match the connection. For example, a name with uid 501 on a connection with
            // peer uid 502 is turned down.
            dprintfx(D_ALWAYS, "%s User %s is not valid on this host.\n", id, p.user_name.c_str());
            if (!abort)
                refusal = dprintfToBuf(1, 29, "%s: User %s is not valid on host %s.\n", kProgram,
                                       p.user_name.c_str(), requester.c_str());
            goto end;
        }
        // Remote commands are left out because their user was already compared with the owner and
        // the administrators by name; here the local connection itself is judged.
        if (!remote && !apijobs::mayActOn(d, *stream, peer, zv::jobOf(e))) {
            dprintfx(D_ALWAYS, "%s User %s is not authorized to request checkpoint operation for this job.\n",
                     id, p.user_name.c_str());
            if (!abort)
                refusal = dprintfToBuf(6, 10, "%s: User %s is not authorized to checkpoint the job.\n",
                                       kProgram, p.user_name.c_str());
            goto end;
        }
        dprintfx(D_CKPT, "%s Checkpoint order (%s) invoked by user = %s.\n", id, typeName,
                 p.user_name.c_str());
    }
    // An abort may go on in other states, while a new checkpoint needs a running step.
    if (!abort && s->state() != Step::RUNNING) {
        if (nodeFlush && kavrel) {
            // The step is not running, so it is vacated at once without a checkpoint. The record
            // is freed first, so that vacateStep does not meet a checkpoint in progress, and wrote
            // is reset so that end does not undo it twice.
            if (wrote) {
                s->setRare().ckptActive = 0;
                s->setRare().ckptType = 0;
                s->setRare().ckptRequesterPort = savedPort;
                wrote = false;
            }
            d.jobControl().vacateStep(e);
            goto end;
        }
        dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, current state = %s.\n", id, s->stateName());
        refusal = dprintfToBuf(6, 13,
                               "%s: Request to checkpoint job step %s is ignored because the job step is not "
                               "running, current state = %s.\n",
                               kProgram, id, s->stateName());
        goto end;
    }
    if (p.ckpt_type == CkptParms::CKPT_CANCEL) {
        time_t now = ::time(nullptr);
        char when[64] = "";
        ::ctime_r(&now, when);
        // Falls back to the requesting host when the order names no user.
        string who = p.user_name.length() ? p.user_name : requester;
        s->messages(zv::isInteractive(e)
                        ? dprintfToBuf(20, 47, "The job step was cancelled by %s at: %s\n", who.c_str(), when)
                        : who);
    }
    if (kavrel) {
        if (nodeFlush)
            s->vacateAfterCheckpoint = 1;
        else if (p.ckpt_type == CkptParms::CKPT_HOLD)
            s->setRare().holdAfterCheckpoint = 1;
    }
    started = ckpt.runCkptOrder(e, p, refusal) != 0;
// Every path after Lock passes here, so the lock and the reference are given back once. Example:
// an order with port 5000 for an idle step sets the port to 5000 and ckptActive to 1; the state
// check refuses it, the text goes to port 5000, and the record returns to -1 and 0.
end:
    if (!started) {
        if (refusal.length()) startError(refusal);
        if (wrote) {
            s->setRare().ckptActive = 0;
            s->setRare().ckptType = 0;
            s->setRare().ckptRequesterPort = savedPort;
        }
    }
    e->UnLock(tag);
    e->rel_stepRef(tag);
}

// ---- CkptUpdate (93)

void ScheddCkptUpdateInboundTransaction::do_command() {
    ZmDaemon& d = *ZmDaemon::of(opaque);
    auto& ckpt = static_cast<ScheddCheckpoint&>(d.checkpoint());
    dprintfx(D_TRANSARRIVAL, "@@@ CkptUpdate\n");
    CkptUpdateData u;
    stream->decode();
    if (!u.route(*stream)) {
        result = 0;
        return;
    }
    dprintfx(
        0x800000000ULL,
        "(VIDURU) ScheddCkptUpdateInbound::do_command: Returned from receive Data, call runProcessData.\n");
    // The peer is passed on so that runProcessData can reject a report from a machine that is not
    // part of the step.
    int applied = ckpt.runProcessData(u, peer);
    // The reply goes out after runProcessData has released the step, so a slow receiver does not
    // hold up the step's lock. For a REQUEST, 1 tells the node that the checkpoint may go ahead.
    if (u.reply_wanted) {
        stream->encode();
        if (!stream->route(applied) || !stream->endofrecord(TRUE)) result = 0;
    }
}
