// JobStart, the job list exchange, MachineFailure, and the node daemons' status and
// accounting reports.
#include "DispatchCommands.h"

#include "CmReports.h"
#include "EntryQuestions.h"
#include "Spool.h"
#include "TreeDispatch.h"
#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "cmds/TreeCmds.h"
#include "model/Job.h"
#include "net/Hierarchical.h"
#include "stream/ZvStream.h"

// Turns messages from the central manager and the node daemons into changes of the scheduler's
// steps, and answers on the same stream. A node report first passes stepSenderFilter, which reads
// the head and checks the sender; the body then goes on from the stored head, because the stream
// cannot be read twice. The bodies that look up a step take a reference with findStep, work on its
// per-machine Status objects under the step's lock, and give the reference back last. A changed
// machine state is handed to jobStatusCommand while the write lock is still held. Setting result
// to 0 marks a transaction whose input or output broke off.
string zvDispatchTime(long long t);

namespace {

ZmDaemon& daemonOf(void* opaque) { return *ZmDaemon::of(opaque); }

// The low 32 bits of the step's dispatch time against a 32-bit wire time: a time of
// 0 matches any dispatch.
bool sameDispatch(long long wire, long long step) {
    // Both sides are cut to unsigned 32 bits, so a wire value that went negative in an int still
    // matches: a dispatch time of 3000000000 arrives as -1294967296, and both casts give
    // 3000000000 again.
    return wire == 0 ||
           static_cast<uint32_t>(wire) == static_cast<uint32_t>(static_cast<unsigned long long>(step));
}

// The received Status copied into the step's Status of the machine.
void updateStatus(Status* to, const Status& from) {
    to->state(from.state());
    to->exitStatus(from.exitStatus());
    // A report without a start time (0) must not wipe out the one already recorded.
    if (from.startTime()) to->startTime(from.startTime());
    // The messages and their level replace the old ones together. Usage is not taken here; it
    // comes with the accounting reports through takeUsage.
    to->messages_ = from.messages_;
    to->msg_level_ = from.msg_level_;
}

}  // namespace

// ---- JobStart (3, 110)

void JobStartInboundTransaction::do_command() {
    // The step that follows is central manager traffic, whatever the peer wrote.
    stream->route_flag = (stream->route_flag & 0x00ffffffu) | 0x32000000u;
    // Only the top byte of route_flag was replaced, the low 24 bits stay: 0x11000045 becomes
    // 0x32000045. This has to be done before the dispatcher gets the stream.
    daemonOf(opaque).dispatch().jobStartCommand(*stream);
}

// ---- SendAllJobs (25), EnableNegotiatorQueue (118)

void SendAllJobsInboundTransaction::log_trans_start() { daemonOf(opaque).managerLiaison().drainNegotiator(); }

// Sends the job list followed by its count as the closing element of the same record, so the
// receiver can compare the two. A negative n means the list itself failed.
void SendAllJobsInboundTransaction::do_command() {
    static const char* const fn = "virtual void SendAllJobsInboundTransaction::do_command()";
    dprintfx(D_TRANSARRIVAL, "@@@ SEND_ALL_JOBS from CM\n");
    int n = daemonOf(opaque).managerLiaison().sendAllJobs(*stream);
    IntElement count(n < 0 ? 0 : n);
    // When n is negative the test stops at once, so neither a count nor a record end follows a
    // broken list.
    if (n < 0 || !Element::route_encode(*stream, &count) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Error encountered routing job list to %s, for transaction %s.\n", fn,
                 peer->name().c_str(), "SendAllJobs");
        result = 0;
        return;
    }
    dprintfx(D_JOB, "%s: %s completed, sent %d jobs.\n", fn, "SendAllJobs", n);
    // Reached only when the list, the count and the record end all went out; a failed exchange
    // returns before it.
    daemonOf(opaque).fairShare().afterJobList();
}

// Acknowledges with a single 1 and then lets the negotiator queue run again.
void EnableNegotiatorQueueInboundTransaction::do_command() {
    static const char* const fn = "virtual void EnableNegotiatorQueueInboundTransaction::do_command()";
    dprintfx(D_TRANSARRIVAL, "@@@ EnableNegotiatorQueue\n");
    stream->encode();
    int one = 1;
    if (!stream->route(one) || !stream->endofrecord(TRUE))
        dprintfx(D_ALWAYS, "%s: Failed to send acknowledgement to %s.\n", fn, peer->name().c_str());
    // The queue is unblocked even when the acknowledgement failed, so a lost connection here does
    // not leave it blocked. The acknowledgement is tried first, ahead of anything the unblocked
    // queue sets going.
    daemonOf(opaque).managerLiaison().unblockNegotiator();
}

// ---- status reports: the sender check

StepReportInbound::StepReportInbound(ZvStream& s, Machine* p) : InboundTransAction(s, p) {}
StepReportInbound::~StepReportInbound() = default;

// Reads the head of a status report in wire order: step id, then dispatch time. Accounting reports
// override this because their head is the id alone.
int StepReportInbound::readHead() {
    if (!stream->route(stepId)) {
        dprintfx(D_ALWAYS, "%s Error receiving step id from Startd on %s.\n", prefix_, peer->name().c_str());
        return 0;
    }
    // The wire carries 32 bits, so the value is read into an int and widened afterwards. The
    // widening keeps the sign, which sameDispatch evens out.
    int t = 0;
    if (!stream->route(t)) {
        dprintfx(D_ALWAYS, "%s Error receiving dispatch_time from Startd on %s, for step %s.\n", prefix_,
                 peer->name().c_str(), stepId.c_str());
        return 0;
    }
    dispatchTime = static_cast<long long>(t);
    return 1;
}

// Returns 1 to refuse the report and 0 to let the body run. Zero therefore does not mean that the
// sender was accepted: an unreadable head and an unknown step also pass, and the body deals with
// them.
int StepReportInbound::stepSenderFilter() {
    // Set before the read and whatever its outcome, so that headReady does not try to read a
    // second head from the middle of the record.
    headRead = true;
    headOk = readHead() != 0;
    if (!headOk) return 0;  // the body ends without an answer
    ZmDaemon& d = daemonOf(opaque);
    ScheddStep* e = d.findStep(stepId, "stepSenderFilter");
    if (!e) return 0;  // an unknown step is answered by the body
    // A shared lock is enough to look up the sender among the step's machines, and it is dropped
    // before any network traffic.
    e->ShareLock("stepSenderFilter");
    bool mine = e->machineIndexOf(peer) >= 0;
    e->UnLock("stepSenderFilter");
    e->rel_stepRef("stepSenderFilter");
    if (mine) return 0;
    dprintfx(D_ALWAYS, "%s Step %s: %s is not a machine of the step; the report is refused.\n", prefix_,
             stepId.c_str(), peer->name().c_str());
    int answer = 0;
    // The rest of the report must be skipped before the stream is turned to sending. Report types
    // that keep the default refusalAnswer are refused without an answer.
    if (refusalAnswer(answer) && stream->skiprecord()) {
        stream->encode();
        if (!stream->route(answer) || !stream->endofrecord(TRUE))
            dprintfx(D_ALWAYS, "%s Error sending the refusal for step %s to %s.\n", prefix_, stepId.c_str(),
                     peer->name().c_str());
    }
    // The refusal stands even if its answer could not be sent.
    return 1;
}

// ---- JobStatus (63)

void StatusUpdateInboundTransaction::set_thread_control() { zv_lose_control(); }

// Works in two phases: the report is checked under a shared lock and answered with no lock held,
// then applied under the write lock. The answer thus tells the node that the report was accepted
// for handling, not that its status was taken over; the second phase can still ignore it.
void StatusUpdateInboundTransaction::do_command() {
    static const char* const tag = "StatusUpdateInboundTx";
    if (!headReady()) return;
    string when = zvDispatchTime(dispatchTime);
    const char* from = peer->name().c_str();
    dprintfx(D_JOB, "STATUS_UPDATE: Received step id %s (dispatched at %s) from Startd on %s.\n",
             stepId.c_str(), when.c_str(), from);
    Status received;
    received.get_ref(tag);
    // route_decode fills the object that t points to, so the status lands in the local variable
    // and there is nothing to free.
    Element* t = &received;
    if (!Element::route_decode(*stream, t)) {
        dprintfx(D_ALWAYS,
                 "STATUS_UPDATE: Error receiving step %s (dispatched at %s) status from Startd on %s.\n",
                 stepId.c_str(), when.c_str(), from);
        result = 0;
        return;
    }
    // The record has to be finished before the stream can be switched to sending the answer.
    if (!stream->skiprecord()) {
        dprintfx(D_ALWAYS,
                 "STATUS_UPDATE: Error receiving endofrecord for step %s (dispatched at %s) status from "
                 "Startd on %s.\n",
                 stepId.c_str(), when.c_str(), from);
        result = 0;
        return;
    }
    ZmDaemon& d = daemonOf(opaque);
    ScheddStep* e = d.findStep(stepId, tag);
    // A peer that is not a ZvMachine gives null here, which later counts as having no status
    // object and is answered with -1.
    ZvMachine* m = dynamic_cast<ZvMachine*>(peer);
    int answer = -1;
    if (!e && d.unsavedEnd(stepId)) {
        // Its job has left the tree but not the spool: the node keeps the step's record.
        dprintfx(D_ALWAYS, "STATUS_UPDATE: Step %s has ended; its final status waits for the spool.\n",
                 stepId.c_str());
        // Since e is null in this case, the positive answer only satisfies the node; the block
        // that applies a status is skipped.
        answer = 1;
    } else if (!e) {
        dprintfx(D_ALWAYS,
                 "STATUS_UPDATE: Could not find corresponding ScheddStep for %s (dispatched at %s).\n",
                 stepId.c_str(), when.c_str());
    } else if (!e->step) {
        dprintfx(D_ALWAYS, "STATUS_UPDATE: Could not find corresponding Step for %s (dispatched at %s).\n",
                 stepId.c_str(), when.c_str());
    } else {
        // What the decision needs is copied out under the lock, so that the step is not held
        // locked during the logging and the exchange with the node.
        e->ShareLock(tag);
        Status* st = m ? e->step->getStatus(m) : nullptr;
        long long stepTime = e->step->dispatch_time_;
        bool terminated = st && st->isTerminated();
        e->UnLock(tag);
        if (!st) {
            dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Cannot find status object for machine %s.\n",
                     stepId.c_str(), from);
        } else if (terminated) {
            dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Status for machine %s is already terminated.\n",
                     stepId.c_str(), from);
        } else if (!sameDispatch(dispatchTime, stepTime)) {
            dprintfx(D_ALWAYS,
                     "STATUS_UPDATE: The transaction dispatch time (%s) does not match the step dispatch "
                     "time (%s), "
                     "for step %s.\n",
                     when.c_str(), zvDispatchTime(stepTime).c_str(), stepId.c_str());
        } else {
            dprintfx(D_FULLDEBUG,
                     "STATUS_UPDATE: Found corresponding ScheddStep for %s (dispatched at %s).\n",
                     stepId.c_str(), when.c_str());
            // A negative number of networks means it is not known yet. Answer 99 accepts the
            // report just as 1 does, but also makes the node send its number of networks in a
            // further record, which is read below.
            answer = d.numberOfNetworks() < 0 ? 99 : 1;
        }
    }
    stream->encode();
    if (!stream->route(answer) || !stream->endofrecord(TRUE))
        dprintfx(D_ALWAYS, "STATUS_UPDATE: Error sending acknowledgement for step %s.\n", stepId.c_str());
    if (answer == 99) {
        stream->decode();
        int networks = -1;
        bool skipped = stream->skiprecord();
        bool read = skipped && stream->route(networks);
        if (!skipped && !read) {
            dprintfx(D_ALWAYS, "DRX: STATUS_UPDATE: Error receiving num_network for step %s.\n",
                     stepId.c_str());
            if (e) e->rel_stepRef(tag);
            result = 0;
            return;
        }
        dprintfx(D_PARALLEL, "DRX: %s: Step %s: received number_of_networks=%d from Startd %s\n", tag,
                 stepId.c_str(), networks, from);
        // Zero or a negative number is not stored. As long as the daemon's own number stays
        // negative, the next accepted report asks again with 99.
        if (networks > 0) d.setNumberOfNetworks(networks);
    }
    dprintfx(D_JOB, "STATUS_UPDATE: Step %s receiving status %s from Startd on machine %s.\n", stepId.c_str(),
             Status::stateName(received.state()), from);
    // Holds for both 1 and 99. Here m is not null, because a positive answer with a step requires
    // that its status object was found.
    if (answer > 0 && e) {
        e->Lock(tag);
        Status* st = e->step->getStatus(m);
        // Checked again because the step was unlocked while the answer went out, and another
        // report may have ended this machine's status in the meantime.
        if (!st || st->isTerminated()) {
            dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Status for machine %s is already terminated.\n",
                     stepId.c_str(), from);
        } else if (!d.fsmCheck(e->step->state(), st->state(), received.state())) {
            dprintfx(D_ALWAYS,
                     "STATUS_UPDATE: Cannot update step status. Current step status is %s, the step machine "
                     "status is "
                     "%s, received step machine status is %s.\n",
                     e->step->stateName(), st->stateName(), Status::stateName(received.state()));
            dprintfx(D_ALWAYS, "STATUS_UPDATE: The received step status will be ignored.\n");
        } else {
            // The new state must be in place before tryToSendMasterPort and jobStatusCommand run,
            // since both are given the step and not the received status.
            updateStatus(st, received);
            if (received.state() == Status::READY && (zv::stepVarFlags(e->step) & StepVars::SV_MPICH))
                d.dispatch().tryToSendMasterPort(e);
            // The start of a step (pending, ready, running) reaches the disk with the
            // next sync, so a node's next status does not wait for it; a restart
            // re-derives it from the node. Every other status is on disk first.
            int code = received.state();
            // The object lives to the end of this block, so it covers the whole of
            // jobStatusCommand and is gone before the step is unlocked. The flag is false for
            // codes from PENDING to RUNNING and true for the rest, such as TERMINATED.
            OrderCommit later(d.spool(), !(code >= Status::PENDING && code <= Status::RUNNING));
            d.jobStatusCommand(m, e);
        }
        e->UnLock(tag);
    }
    // The reference goes after the unlock, because the step must stay alive while its lock is in
    // use.
    if (e) e->rel_stepRef(tag);
}

// ---- HierarchicalStatusCmd (158)

void HierarchicalStatusUpdateInboundTransaction::set_thread_control() { zv_lose_control(); }

// Needs reports_ already decoded, since the machines to notify are taken from it. The command
// carries the dispatch time of the report, not that of the step, so after a mismatch it names the
// dispatch the nodes reported.
void HierarchicalStatusUpdateInboundTransaction::stepNotFound() {
    ZmDaemon& d = daemonOf(opaque);
    HierarchicalCommunique* c = d.dispatch().newCommunique(0);
    dprintfx(D_HIERARCHICAL, "%s: Instantiated Hierachical Communique for step %s.\n",
             "void HierarchicalStatusUpdateInboundTransaction::stepNotFound()", stepId.c_str());
    MachineStatusList::cursor_t cur = nullptr;
    while (auto* a = reports_.associations.next(cur)) c->addDestination(a->object->name());
    d.dispatch().sendHierJobCmd(c, stepId, CMD_HierarchicalRemoveStepCmd, nullptr, dispatchTime, 0, nullptr,
                                0, 0);
}

// Handles one report that covers many machines. The step and the dispatch time are judged once for
// the whole report and answered once; after that each machine is judged by itself, and one that is
// skipped does not stop the others.
void HierarchicalStatusUpdateInboundTransaction::do_command() {
    static const char* const tag = "HierarchicalStatusUpdateInboundTx";
    if (!headReady()) return;
    const char* from = peer->name().c_str();
    string when = zvDispatchTime(dispatchTime);
    Element* t = &reports_;
    if (!Element::route_decode(*stream, t) || !stream->skiprecord()) {
        dprintfx(D_ALWAYS,
                 "H_STATUS_UPDATE: Error receiving step %s (dispatched at %s) status from Startd on %s.\n",
                 stepId.c_str(), when.c_str(), from);
        result = 0;
        return;
    }
    ZmDaemon& d = daemonOf(opaque);
    ScheddStep* e = d.findStep(stepId, tag);
    int answer = -1;
    // Has to be told apart from an unknown step, because a negative answer would make stepNotFound
    // order the nodes to remove the step.
    bool unsaved = !e && d.unsavedEnd(stepId);
    if (unsaved) {
        // Its job has left the tree but not the spool: the nodes keep the step's record.
        dprintfx(D_ALWAYS, "H_STATUS_UPDATE: Step %s has ended; its final status waits for the spool.\n",
                 stepId.c_str());
        answer = 1;
    } else if (!e || !e->step) {
        dprintfx(D_ALWAYS,
                 "H_STATUS_UPDATE: Could not find corresponding ScheddStep for %s (dispatched at %s).\n",
                 stepId.c_str(), when.c_str());
    } else {
        e->ShareLock(tag);
        long long stepTime = e->step->dispatch_time_;
        e->UnLock(tag);
        if (!sameDispatch(dispatchTime, stepTime))
            dprintfx(D_ALWAYS,
                     "H_STATUS_UPDATE: The transaction dispatch time (%s) does not match the step dispatch "
                     "time (%s), "
                     "for step %s.\n",
                     when.c_str(), zvDispatchTime(stepTime).c_str(), stepId.c_str());
        else
            answer = d.numberOfNetworks() < 0 ? 99 : 1;
    }
    // Covers both a step that was not found and one whose dispatch time differs.
    if (answer < 0) stepNotFound();
    stream->encode();
    if (!stream->route(answer) || !stream->endofrecord(TRUE))
        dprintfx(D_ALWAYS, "H_STATUS_UPDATE: Error sending acknowledgement for step %s.\n", stepId.c_str());
    if (answer == 99) {
        stream->decode();
        int networks = -1;
        // A failed read is tolerated here: the number of networks stays unknown and the statuses
        // are still applied below.
        if (stream->skiprecord() && stream->route(networks) && networks > 0) d.setNumberOfNetworks(networks);
    }
    if (answer > 0 && e) {
        // Collects the machines that do not belong to the step. It is created only when the first
        // one turns up and sent once the step is unlocked.
        HierarchicalCommunique* unknown = nullptr;
        // Remembers that some machine became ready, so the master port is tried once after the
        // loop and not once for each machine.
        bool masterPort = false;
        e->Lock(tag);
        MachineStatusList::cursor_t cur = nullptr;
        while (auto* a = reports_.associations.next(cur)) {
            ZvMachine* m = a->object;
            Status* st = e->step->getStatus(m);
            if (!st) {
                dprintfx(D_ALWAYS, "H_STATUS_UPDATE: %s Cannot find status object for machine %s.\n",
                         stepId.c_str(), m->name().c_str());
                if (!unknown) unknown = d.dispatch().newCommunique(0);
                unknown->addDestination(m->name());
                continue;
            }
            if (st->isTerminated()) {
                dprintfx(D_ALWAYS, "H_STATUS_UPDATE: %s Status for machine %s is already terminated.\n",
                         stepId.c_str(), m->name().c_str());
                continue;
            }
            if (!a->attribute) {
                dprintfx(D_ALWAYS, "H_STATUS_UPDATE:%s Null Status is received for machine %s .\n",
                         stepId.c_str(), m->name().c_str());
                continue;
            }
            dprintfx(D_JOB, "H_STATUS_UPDATE: Step %s receiving status %s from Startd on machine %s.\n",
                     stepId.c_str(), Status::stateName(a->attribute->state()), m->name().c_str());
            // The step's state is read anew for each machine, so a change made while handling an
            // earlier one counts here.
            if (!d.fsmCheck(e->step->state(), st->state(), a->attribute->state())) {
                dprintfx(D_ALWAYS, "H_STATUS_UPDATE: The received step status will be ignored.\n");
                continue;
            }
            updateStatus(st, *a->attribute);
            if (a->attribute->state() == Status::READY && (zv::stepVarFlags(e->step) & StepVars::SV_MPICH))
                masterPort = true;
            d.jobStatusCommand(m, e);
        }
        // Still under the step's write lock, as in the single-machine report, but after all the
        // statuses of this report are in.
        if (masterPort) d.dispatch().tryToSendMasterPort(e);
        e->UnLock(tag);
        if (unknown)
            d.dispatch().sendHierJobCmd(unknown, stepId, CMD_HierarchicalRemoveStepCmd, nullptr, dispatchTime,
                                        0, nullptr, 0, 0);
    }
    if (e) e->rel_stepRef(tag);
}

// ---- AcctUpdate (60), HierarchicalAcctCmd (160)

int AcctUpdateInboundTransaction::readHead() {
    // No dispatch time follows the step id in an accounting report, so none is read and
    // dispatchTime stays 0.
    if (!stream->route(stepId)) {
        dprintfx(D_ALWAYS, "ACCT_UPDATE: Cannot receive step id from Startd.\n");
        return 0;
    }
    return 1;
}

namespace {
// Usage of one machine into the step: the current dispatch's record.
void takeUsage(ScheddStep* e, Status* st, const Status& received, const string& machine, const char* fmt) {
    // The caller holds the step's write lock. The usage is assigned and not added, and only if
    // both sides have a record for the dispatch.
    if (st->dispatchUsage() && received.dispatchUsage())
        st->dispatchUsage()->assign(*received.dispatchUsage());
    dprintfx(D_JOB, fmt, e->stepId.c_str(), machine.c_str());
}
}  // namespace

// Answers 1 if the step exists and 0 if not. A report that could not be decoded gets no answer at
// all and fails the transaction.
void AcctUpdateInboundTransaction::do_command() {
    static const char* const tag = "virtual void AcctUpdateInboundTransaction::do_command()";
    if (!headReady()) return;
    dprintfx(D_TRANSARRIVAL, "ACCT_UPDATE: step %s from %s\n", stepId.c_str(), peer->name().c_str());
    Status received;
    received.get_ref(tag);
    Element* t = &received;
    int decoded = Element::route_decode(*stream, t);
    ZmDaemon& d = daemonOf(opaque);
    ScheddStep* e = d.findStep(stepId, tag);
    int answer = e && e->step ? 1 : 0;
    // Stays 0 unless the whole answer went out, and the usage is taken only then. A report that
    // the node was not told about leaves the step's record untouched.
    int sent = 0;
    if (decoded) {
        stream->encode();
        sent = stream->route(answer) && stream->endofrecord(TRUE);
    }
    if (!e) {
        dprintfx(D_ALWAYS, "ACCT_UPDATE: Cannot find step %s in the tree.\n", stepId.c_str());
        if (!decoded) result = 0;
        // There is no reference to give back here, because findStep returned no step.
        return;
    }
    if (e->step) {
        e->Lock(tag);
        ZvMachine* m = dynamic_cast<ZvMachine*>(peer);
        Status* st = m ? e->step->getStatus(m) : nullptr;
        if (!st)
            dprintfx(D_ALWAYS, "ACCT_UPDATE: Step %s cannot find status object for %s.\n", stepId.c_str(),
                     peer->name().c_str());
        else if (decoded && sent)
            takeUsage(e, st, received, peer->name(),
                      "ACCT_UPDATE: Step %s received usage from Startd for %s.\n");
        else
            dprintfx(D_ALWAYS, "ACCT_UPDATE: %s cannot receive usage from Startd for %s.\n", stepId.c_str(),
                     peer->name().c_str());
        e->UnLock(tag);
    }
    if (!decoded) result = 0;
    e->rel_stepRef(tag);
}

void HierarchicalAcctUpdateInboundTransaction::set_thread_control() { zv_lose_control(); }

int HierarchicalAcctUpdateInboundTransaction::readHead() {
    if (!stream->route(stepId)) {
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Error receiving step id from Startd on %s.\n",
                 peer->name().c_str());
        return 0;
    }
    return 1;
}

// The many-machine form of the accounting report. It answers before storing anything, with -1
// rather than 0 for a missing step, and a failed answer is only logged: the usage is still taken.
void HierarchicalAcctUpdateInboundTransaction::do_command() {
    static const char* const tag = "HierarchicalAcctUpdateInboundTx";
    if (!headReady()) return;
    Element* t = &reports_;
    if (!Element::route_decode(*stream, t)) {
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Error receiving step %s accounting from Startd on %s.\n",
                 stepId.c_str(), peer->name().c_str());
        result = 0;
        return;
    }
    ZmDaemon& d = daemonOf(opaque);
    ScheddStep* e = d.findStep(stepId, tag);
    int answer = e && e->step ? 1 : -1;
    if (!e)
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Could not find corresponding ScheddStep for %s .\n",
                 stepId.c_str());
    else if (!e->step)
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Could not find corresponding Step for %s .\n", stepId.c_str());
    else
        dprintfx(D_FULLDEBUG, "H_ACCT_UPDATE: Found corresponding ScheddStep for %s .\n", stepId.c_str());
    stream->encode();
    if (!stream->route(answer) || !stream->endofrecord(TRUE))
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Error sending acknowledgement for step %s.\n", stepId.c_str());
    // A positive answer implies that both e and e->step exist, so neither is tested again.
    if (answer > 0) {
        e->Lock(tag);
        MachineStatusList::cursor_t cur = nullptr;
        while (auto* a = reports_.associations.next(cur)) {
            Status* st = e->step->getStatus(a->object);
            // A machine without a status object is only logged; unlike in the status report, no
            // removal command is sent to it.
            if (!st) {
                dprintfx(D_ALWAYS, "H_ACCT_UPDATE: %s Cannot find status object for machine %s.\n",
                         stepId.c_str(), a->object->name().c_str());
            } else if (!a->attribute) {
                dprintfx(D_ALWAYS, "H_ACCT_UPDATE:%s Null Status is received for machine %s .\n",
                         stepId.c_str(), a->object->name().c_str());
            } else {
                takeUsage(e, st, *a->attribute, a->object->name(),
                          "H_ACCT_UPDATE: Step %s received usage from Startd for %s.\n");
            }
        }
        e->UnLock(tag);
    }
    if (e) e->rel_stepRef(tag);
}

// ---- MachineFailure (2)

int MachineFailureInboundTransaction::updateStatusObjects(ScheddStep* e) {
    // Runs in two passes under the caller's write lock. The first checks every name and notes the
    // old states, the second changes them, so an unknown machine ends the call with no state
    // changed.
    ZmDaemon& d = daemonOf(opaque);
    for (const string& name : failed_) {
        ZvMachine* m = dynamic_cast<ZvMachine*>(Machine::find_machine(name.c_str()));
        Status* st = m ? e->step->getStatus(m) : nullptr;
        if (!st) {
            dprintfx(D_ALWAYS, "MACH_FAILURE: Machine %s, is not allocated to job step %s.\n", name.c_str(),
                     e->stepId.c_str());
            for (auto& [s, old] : changed_) s->state(old);
            changed_.clear();
            return -1;
        }
        // Machines that have already ended or have not started have nothing to fail and are left
        // out of the change.
        if (st->isTerminated() || st->state() == Status::IDLE || st->state() == Status::NONE) continue;
        // The old state is kept for the undo in do_command. A machine listed twice while RUNNING
        // gives two entries that both hold RUNNING, because no state changes during this pass, so
        // the undo still restores it.
        changed_.emplace_back(st, st->state());
        last_ = m;
    }
    // All the machines named belong to the step, but none was in a state to be changed; nothing is
    // stored.
    if (changed_.empty()) return -2;
    for (auto& [st, old] : changed_) st->state(Status::TERMINATED);
    string text("The following machines failed while attempting to run the job step:\n");
    for (const string& name : failed_) text += string("\t") + name + "\n";
    // last_ is set whenever changed_ gets an entry, so it is valid here. The text names all the
    // reported machines, including those left unchanged, and is attached to this one status only.
    Status* lastSt = e->step->getStatus(last_);
    lastSt->setMessage(text, Status::MSG_ERROR);
    // Stored before the central manager is answered, so a positive answer is given only after the
    // change was passed on for storing.
    d.storeStep(e);
    return 1;
}

// Reads the step id and the machine list, changes the step, and answers. The consequences of the
// failure are set going only when the answer was sent; otherwise the change is taken back.
void MachineFailureInboundTransaction::do_command() {
    static const char* const tag = "MachineFailureInboundTx";
    string id;
    // Starting from null makes route_decode create the element, which this body then owns and must
    // deallocate, also when decoding fails halfway.
    Element* idElem = nullptr;
    if (!Element::route_decode(*stream, idElem) || !idElem) {
        if (idElem) idElem->deallocate();
        dprintfx(D_ALWAYS, "MACH_FAILURE: Error receiving step id from Central Manager on %s.\n",
                 peer->name().c_str());
        result = 0;
        return;
    }
    id = idElem->to_string();
    idElem->deallocate();
    dprintfx(D_JOB, "MACH_FAILURE: Received step id %s from Central Manager on %s.\n", id.c_str(),
             peer->name().c_str());
    Element* list = nullptr;
    if (!Element::route_decode(*stream, list) || !list) {
        if (list) list->deallocate();
        dprintfx(D_ALWAYS, "MACH_FAILURE: Error receiving machine list from Central Manager on %s.\n",
                 peer->name().c_str());
        result = 0;
        return;
    }
    // The names are copied into failed_, so the element can be freed right away.
    for (const string& n : zv::toStrings(list)) failed_.push_back(n);
    list->deallocate();
    {
        string names;
        for (const string& n : failed_) names += string(" ") + n;
        dprintfx(D_JOB | D_ERROR, "MACH_FAILURE: Received %d failed machines:%s\n",
                 static_cast<int>(failed_.size()), names.c_str());
    }
    ZmDaemon& d = daemonOf(opaque);
    ScheddStep* e = d.findStep(id, tag);
    int answer = -1;
    if (!e) {
        dprintfx(D_ALWAYS, "MACH_FAILURE: Could not find corresponding ScheddStep for %s.\n", id.c_str());
    } else {
        dprintfx(D_FULLDEBUG, "MACH_FAILURE: Found corresponding ScheddStep for %s.\n", id.c_str());
        // The write lock is held until after the answer, unlike in the status reports: if sending
        // fails, the change must be undone before anyone else can see or build on it.
        e->Lock(tag);
        if (e->step) {
            dprintfx(D_FULLDEBUG, "MACH_FAILURE: Found corresponding step for %s.\n", id.c_str());
            answer = updateStatusObjects(e);
        } else
            dprintfx(D_ALWAYS, "MACH_FAILURE: Could not find corresponding step for %s.\n", id.c_str());
    }
    stream->encode();
    bool sent = stream->route(answer) && stream->endofrecord(TRUE);
    if (!sent) dprintfx(D_ALWAYS, "MACH_FAILURE: Error sending acknowledgement for step %s.\n", id.c_str());
    if (e) {
        if (answer > 0) {
            if (!sent) {
                // The CM does not know of the change: it is undone.
                for (auto& [st, old] : changed_) {
                    st->state(old);
                    st->clearMessages();
                    st->msg_level_ = 0;
                }
                // The step was already stored with the failed states, so the restored ones have to
                // be stored over them.
                d.storeStep(e);
            } else {
                // Called once for the whole list, with the last changed machine standing for all
                // of them; every status is already TERMINATED by then.
                d.jobStatusCommand(last_, e);
            }
        }
        e->UnLock(tag);
        e->rel_stepRef(tag);
    }
}
