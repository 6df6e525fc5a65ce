// The orders the master sends to the daemons it runs on this machine, and the
// small outbound transactions that carry them.
#include "ControlFanout.h"

#include "DaemonSupervision.h"
#include "Master.h"
#include "MasterCommands.h"
#include "MasterFailover.h"
#include "base/dprintf.h"
#include "base/printer.h"
#include "net/Machine.h"
#include "route/Element.h"
#include "stream/ZvStream.h"

namespace {

using S = DaemonSlot;

// Hands back the same pointer with its own type, so an order can be created, stamped and queued in
// one expression. The stamp has to come first, because the order belongs to the queue once it is
// handed over.
template <class T>
T* routed(T* t, int receiver) {
    t->senderType = ZV_ROUTE_MASTER;
    t->receiverType = receiver;
    return t;
}

}  // namespace

// ---- transactions

void SimpleControlOrder::do_command() { result = stream->endofrecord(TRUE) ? 1 : 0; }

// The order is sent some time after the fan-out method has returned and released its own
// reference, so it keeps one on the parameters from construction to destruction.
CtlParmsOrder::CtlParmsOrder(int command, CtlParms* p)
    : OutboundTransAction(command, ZV_STREAM_SOCKET), parms_(p) {
    parms_->get_ref("CtlParmsOrder");
}

CtlParmsOrder::~CtlParmsOrder() { parms_->rel_ref("CtlParmsOrder"); }

void CtlParmsOrder::do_command() {
    // The record is closed only when the parameters went out whole; otherwise the result stays 0.
    result = parms_->route(*stream);
    if (result) result = stream->endofrecord(TRUE) ? 1 : 0;
}

// Only the value 1 is sent as on; any other value, 2 for instance, goes out as 0. Unlike
// SimpleControlOrder, this transaction also expects an answer.
void BinaryControlCommand::do_command() {
    dprintfx(D_FULLDEBUG, "Turning %s %s.\n", transaction_name(command), value == 1 ? "on" : "off");
    Element* e = Element::allocate_int(value == 1 ? 1 : 0);
    if (!Element::route_encode(*stream, e))
        dprintfx(D_ALWAYS, "Error sending control value for %s command\n", transaction_name(command));
    result = stream->endofrecord(TRUE) ? 1 : 0;
    if (!result) dprintfx(D_ALWAYS, "Unable to send endofrecord for %s command\n", transaction_name(command));
    if (result) {
        // The stream is turned round to read the receiver's acknowledgement. Its value is not
        // examined: success means that an integer arrived and the rest of its record could be
        // skipped.
        stream->decode();
        int ack = 0;
        result = stream->route(ack);
        if (result) result = stream->skiprecord() ? 1 : 0;
    }
    e->deallocate();
}

// Two integers go out in a fixed order, node daemon first and scheduler second. The receiver can
// tell them apart by position only, so the order is part of the protocol.
void SendCMDaemonsRunsHereOutboundTransaction::do_command() {
    stream->encode();
    int startd = startd_runs_here, schedd = schedd_runs_here;
    if (!stream->route(startd)) {
        dprintfx(D_ALWAYS, "Cannot send startd_runs_here to Negotiator\n");
        result = 0;
        return;
    }
    if (!stream->route(schedd)) {
        dprintfx(D_ALWAYS, "Cannot send schedd_runs_here to Negotiator\n");
        result = 0;
        return;
    }
    result = stream->endofrecord(TRUE) ? 1 : 0;
}

ControlFanout::ControlFanout(Master& master, DaemonSupervision& daemons, MasterFailovers& failovers)
    : master_(master), daemons_(daemons), failovers_(failovers) {}

// ---- queues

int ControlFanout::queueLocalSchedd(OutboundTransAction* t) {
    // The port is looked up for each order. The return value of 1 means queued, not delivered.
    master_.ownMachine()->queueTransaction(master_.configInt("SCHEDD_STREAM_PORT"),
                                           routed(t, ZV_ROUTE_SCHEDD));
    return 1;
}

int ControlFanout::queueLocalStartd(OutboundTransAction* t) {
    master_.ownMachine()->queueTransaction(master_.configInt("STARTD_STREAM_PORT"),
                                           routed(t, ZV_ROUTE_STARTD));
    return 1;
}

int ControlFanout::queueRegionalManager(OutboundTransAction* t) {
    routed(t, ZV_ROUTE_REGMGR);
    // The manager that the failover state names comes first; the first configured host is used
    // only when that name is empty.
    string host = failovers_.regionManager();
    if (host.length() == 0) host = master_.firstRegionManagerHost();
    if (host.length() == 0) {
        dprintfx(D_ALWAYS, "%s: No region manager is configured; transaction %s not sent.\n",
                 master_.myName(), transaction_name(t->command));
        // With no host there is no queue to take the order, so it is finished here as if it had
        // left one. The reference keeps it alive through dequeued(), and releasing it lets go of
        // the order. The caller must not touch the pointer after a return of 0, just as after a
        // return of 1.
        t->get_ref("Master::queueRegionalManager");
        t->dequeued();
        t->rel_ref("Master::queueRegionalManager");
        return 0;
    }
    Machine::get_machine(host.c_str())->queueTransaction(master_.configInt("REGION_MGR_PORT"), t);
    return 1;
}

// ---- fan-outs

void ControlFanout::sendDrainCommand(int type) {
    // A master without daemons has nobody to drain. Type 4 reaches the node daemon, 1 the
    // scheduler and 5 both; any other type takes the lock and sends nothing.
    if (master_.no_daemons) return;
    // The shared lock spans both the slot tests and the queueing, so a slot cannot change hands
    // between the two.
    daemons_.listLock().pr();
    if ((type == 4 || type == 5) && daemons_.filled(S::STARTD))
        queueLocalStartd(new SimpleControlOrder(45, true));
    if ((type == 1 || type == 5) && daemons_.filled(S::SCHEDD))
        queueLocalSchedd(new SimpleControlOrder(45, true));
    daemons_.listLock().v();
}

// The counterpart of sendDrainCommand, with the same types and receivers; command 46 takes the
// place of 45.
void ControlFanout::sendResumeCommand(int type) {
    if (master_.no_daemons) return;
    daemons_.listLock().pr();
    if ((type == 4 || type == 5) && daemons_.filled(S::STARTD))
        queueLocalStartd(new SimpleControlOrder(46, true));
    if ((type == 1 || type == 5) && daemons_.filled(S::SCHEDD))
        queueLocalSchedd(new SimpleControlOrder(46, true));
    daemons_.listLock().v();
}

void ControlFanout::sendSuspendCommand() {
    daemons_.listLock().pr();
    // Suspend concerns the node daemon alone; the scheduler gets no order.
    if (daemons_.filled(S::STARTD)) queueLocalStartd(new SimpleControlOrder(48, true));
    daemons_.listLock().v();
}

void ControlFanout::sendFlushCommand() {
    daemons_.listLock().pr();
    // The CM slot is not consulted here, unlike in sendDumplogsCommand: the order goes to the
    // negotiator's queue whatever this machine runs.
    master_.queueNegotiator(routed(new SimpleControlOrder(47, true), ZV_ROUTE_CM));
    daemons_.listLock().v();
}

void ControlFanout::sendDrainClassCommand(int destination, CtlParms* parms) {
    parms->get_ref("Master::sendDrainClassCommand");
    // The test for an empty vector has to stand first, since it guards the access to element 0.
    // Only the first name is looked at: a list whose first entry is blank is dropped even if later
    // entries are not.
    if (parms->class_names.empty() || parms->class_names[0].length() == 0) {
        dprintfx(D_ALWAYS,
                 "Class list for DrainClassCommand is empty, not sending DrainClassCommand to StartD\n");
    } else {
        daemons_.listLock().pr();
        // Destination 4, the node daemon, is the only one served. Any other value is logged at
        // debug level and nothing is queued.
        if (destination != 4)
            dprintfx(D_FULLDEBUG, "Unknown destination for the DRAINCLASS command \n");
        else if (daemons_.filled(S::STARTD))
            queueLocalStartd(new CtlParmsOrder(85, parms));
        daemons_.listLock().v();
    }
    // Safe to release while the order still waits in its queue, because CtlParmsOrder took a
    // reference of its own.
    parms->rel_ref("Master::sendDrainClassCommand");
}

// Follows sendDrainClassCommand step by step, with the same rule for the class list, but sends
// command 86 instead of 85. A change to one usually belongs in the other.
void ControlFanout::sendResumeClassCommand(int destination, CtlParms* parms) {
    parms->get_ref("Master::sendResumeClassCommand");
    if (parms->class_names.empty() || parms->class_names[0].length() == 0) {
        dprintfx(D_ALWAYS,
                 "Class list for ResumeClassCommand is empty, not sending ResumeClassCommand to StartD\n");
    } else {
        daemons_.listLock().pr();
        if (destination != 4)
            dprintfx(D_FULLDEBUG, "Unknown destination for the RESUMECLASS command \n");
        else if (daemons_.filled(S::STARTD))
            queueLocalStartd(new CtlParmsOrder(86, parms));
        daemons_.listLock().v();
    }
    parms->rel_ref("Master::sendResumeClassCommand");
}

void ControlFanout::sendAcctEventCommand(CtlParms* parms) {
    parms->get_ref("Master::sendAcctEventCommand");
    daemons_.listLock().pr();
    // No class list is required here; the parameters are passed on unread.
    if (daemons_.filled(S::STARTD)) queueLocalStartd(new CtlParmsOrder(61, parms));
    daemons_.listLock().v();
    parms->rel_ref("Master::sendAcctEventCommand");
}

void ControlFanout::sendDumplogsCommand() {
    static const char* const kFn = "void ControlFanout::sendDumplogsCommand()";
    if (master_.no_daemons) return;
    // The master writes out its own buffer first, before any daemon is told to. A failed dump is
    // logged and does not keep the orders below from being sent.
    if (Printer* p = Printer::defPrinter()) {
        int rc = p->dumpLogsToFile();
        if (rc == -3)
            dprintfx(D_ALWAYS, "%s: The logging buffer is disabled.\n", kFn);
        else if (rc == -4)
            dprintfx(D_ALWAYS, "%s: The logging buffer is empty.\n", kFn);
        else if (rc != 0)
            dprintfx(D_ALWAYS, "%s: Failed to dump logs in buffer to file.\n", kFn);
    }
    // Each receiver gets a newly created order, because a queue owns what it is given and one
    // object cannot sit in two queues.
    daemons_.listLock().pr();
    if (daemons_.filled(S::CM))
        master_.queueNegotiator(routed(new SimpleControlOrder(170, false), ZV_ROUTE_CM));
    if (daemons_.filled(S::SCHEDD)) queueLocalSchedd(new SimpleControlOrder(170, false));
    if (daemons_.filled(S::STARTD)) queueLocalStartd(new SimpleControlOrder(170, false));
    if (daemons_.filled(S::REGMGR)) queueRegionalManager(new SimpleControlOrder(170, false));
    if (daemons_.filled(S::RESMGR))
        master_.queueResourceManager(routed(new SimpleControlOrder(170, false), ZV_ROUTE_RESMGR));
    daemons_.listLock().v();
}

// The four switches go to the same receivers in the same order.
void ControlFanout::sendSwitch(int command, int on, bool startd, bool cm, bool regmgr) {
    // The scheduler is told of every switch; the flags add the node daemon, the negotiator and the
    // region manager. Commands 113 and 145 clear all three flags and so reach the scheduler alone.
    daemons_.listLock().pr();
    if (startd && daemons_.filled(S::STARTD)) queueLocalStartd(new BinaryControlCommand(command, on));
    if (daemons_.filled(S::SCHEDD)) queueLocalSchedd(new BinaryControlCommand(command, on));
    if (cm && daemons_.filled(S::CM))
        master_.queueNegotiator(routed(new BinaryControlCommand(command, on), ZV_ROUTE_CM));
    if (regmgr && daemons_.filled(S::REGMGR)) queueRegionalManager(new BinaryControlCommand(command, on));
    daemons_.listLock().v();
}

int ControlFanout::enableLogs(int on) {
    // The daemons are told even when the master's own log is already in the requested state.
    sendSwitch(111, on, true, true, true);
    Printer* p = Printer::getDefPrinter();
    // Without a printer the log counts as having been on.
    if (!p) return 1;
    int was = p->printEnabled();
    // Each message is written while printing is enabled: before it is switched off, and after it
    // is switched on again. Swapping the two calls in either branch would lose the message.
    if (was && !on) {
        dprintfx(D_ALWAYS, "Logs being turned off\n\n--------------------\n\n");
        p->enablePrint(0);
    } else if (!was && on) {
        p->enablePrint(on);
        dprintfx(D_ALWAYS, "++++++++++++++++++++\n\nResuming logs\n");
    }
    return was;
}

void ControlFanout::enableSavelogs(int on) {
    sendSwitch(112, on, true, true, true);
    // The switch has already gone to the daemons; without a configuration the master's own flag
    // stays as it was.
    if (master_.configuration()) {
        dprintfx(D_ALWAYS,
                 on ? "Request received to resume save logs\n" : "Request received to disable save logs\n");
        save_logs_ = on ? 1 : 0;
    }
}

void ControlFanout::enableAccounting(int on) { sendSwitch(113, on, false, false, false); }

void ControlFanout::enableReservationAccounting(int on) { sendSwitch(145, on, false, false, false); }

void ControlFanout::reset_protocol(const string& machine, int version) {
    // Five receivers at most, each with its own copy of the command, and only those whose slot is
    // filled.
    daemons_.listLock().pr();
    if (daemons_.filled(S::CM))
        master_.queueNegotiator(routed(new OutProtocolResetCommand(machine, version), ZV_ROUTE_CM));
    if (daemons_.filled(S::STARTD)) queueLocalStartd(new OutProtocolResetCommand(machine, version));
    if (daemons_.filled(S::SCHEDD)) queueLocalSchedd(new OutProtocolResetCommand(machine, version));
    if (daemons_.filled(S::RESMGR))
        master_.queueResourceManager(routed(new OutProtocolResetCommand(machine, version), ZV_ROUTE_RESMGR));
    if (daemons_.filled(S::REGMGR)) queueRegionalManager(new OutProtocolResetCommand(machine, version));
    daemons_.listLock().v();
}

void ControlFanout::notifyLocal(const std::function<OutboundTransAction*()>& notice, bool schedd,
                                bool regmgr) {
    daemons_.listLock().pr();
    // The factory is called once for each filled slot, so that each queue owns a separate
    // transaction. It runs with the list lock held shared and must not try to take that lock
    // exclusively.
    if (daemons_.filled(S::STARTD)) queueLocalStartd(notice());
    if (schedd && daemons_.filled(S::SCHEDD)) queueLocalSchedd(notice());
    if (regmgr && daemons_.filled(S::REGMGR)) queueRegionalManager(notice());
    daemons_.listLock().v();
}
