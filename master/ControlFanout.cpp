// The orders the master sends to the daemons it runs on this machine: each
// operation takes the daemon list lock shared and queues one transaction to every
// receiver whose slot is filled, in the receivers' fixed order. The send queues own
// the transactions; nothing waits for delivery.
#include "DaemonProcess.h"
#include "Master.h"
#include "MasterCommands.h"
#include "MasterFailover.h"
#include "base/dprintf.h"
#include "base/printer.h"
#include "net/Machine.h"
#include "route/Element.h"
#include "stream/ZvStream.h"

namespace {

bool filled(Master* m, int slot) {
    std::lock_guard<std::mutex> g(m->slots_lock);
    return m->daemons[slot] != nullptr;
}

template <class T>
T* routed(T* t, int receiver) {
    t->senderType = ZV_ROUTE_MASTER;
    t->receiverType = receiver;
    return t;
}

}  // namespace

// ---- transactions

void SimpleControlOrder::do_command() { result = stream->endofrecord(TRUE) ? 1 : 0; }

CtlParmsOrder::CtlParmsOrder(int command, CtlParms* p)
    : OutboundTransAction(command, ZV_STREAM_SOCKET), parms_(p) {
    parms_->get_ref("CtlParmsOrder");
}

CtlParmsOrder::~CtlParmsOrder() { parms_->rel_ref("CtlParmsOrder"); }

void CtlParmsOrder::do_command() {
    result = parms_->route(*stream);
    if (result) result = stream->endofrecord(TRUE) ? 1 : 0;
}

void BinaryControlCommand::do_command() {
    dprintfx(D_FULLDEBUG, "Turning %s %s.\n", transaction_name(command), value == 1 ? "on" : "off");
    Element* e = Element::allocate_int(value == 1 ? 1 : 0);
    if (!Element::route_encode(*stream, e))
        dprintfx(D_ALWAYS, "Error sending control value for %s command\n", transaction_name(command));
    result = stream->endofrecord(TRUE) ? 1 : 0;
    if (!result) dprintfx(D_ALWAYS, "Unable to send endofrecord for %s command\n", transaction_name(command));
    if (result) {
        stream->decode();
        int ack = 0;
        result = stream->route(ack);
        if (result) result = stream->skiprecord() ? 1 : 0;
    }
    e->deallocate();
}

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

// ---- queues

int Master::queueLocalSchedd(OutboundTransAction* t) {
    ownMachine()->queueTransaction(configInt("SCHEDD_STREAM_PORT"), routed(t, ZV_ROUTE_SCHEDD));
    return 1;
}

int Master::queueLocalStartd(OutboundTransAction* t) {
    ownMachine()->queueTransaction(configInt("STARTD_STREAM_PORT"), routed(t, ZV_ROUTE_STARTD));
    return 1;
}

int Master::queueRegionalManager(OutboundTransAction* t) {
    routed(t, ZV_ROUTE_REGMGR);
    string host = failovers_->regionManager();
    if (host.length() == 0) host = firstRegionManagerHost();
    if (host.length() == 0) {
        dprintfx(D_ALWAYS, "%s: No region manager is configured; transaction %s not sent.\n", myName(),
                 transaction_name(t->command));
        t->get_ref("Master::queueRegionalManager");
        t->dequeued();
        t->rel_ref("Master::queueRegionalManager");
        return 0;
    }
    Machine::get_machine(host.c_str())->queueTransaction(configInt("REGION_MGR_PORT"), t);
    return 1;
}

// ---- fan-outs

void Master::sendDrainCommand(int type) {
    if (no_daemons) return;
    daemon_list_lock.pr();
    if ((type == 4 || type == 5) && filled(this, STARTD)) queueLocalStartd(new SimpleControlOrder(45, true));
    if ((type == 1 || type == 5) && filled(this, SCHEDD)) queueLocalSchedd(new SimpleControlOrder(45, true));
    daemon_list_lock.v();
}

void Master::sendResumeCommand(int type) {
    if (no_daemons) return;
    daemon_list_lock.pr();
    if ((type == 4 || type == 5) && filled(this, STARTD)) queueLocalStartd(new SimpleControlOrder(46, true));
    if ((type == 1 || type == 5) && filled(this, SCHEDD)) queueLocalSchedd(new SimpleControlOrder(46, true));
    daemon_list_lock.v();
}

void Master::sendSuspendCommand() {
    daemon_list_lock.pr();
    if (filled(this, STARTD)) queueLocalStartd(new SimpleControlOrder(48, true));
    daemon_list_lock.v();
}

void Master::sendFlushCommand() {
    daemon_list_lock.pr();
    queueNegotiator(routed(new SimpleControlOrder(47, true), ZV_ROUTE_CM));
    daemon_list_lock.v();
}

void Master::sendDrainClassCommand(int destination, CtlParms* parms) {
    parms->get_ref("Master::sendDrainClassCommand");
    if (parms->class_names.empty() || parms->class_names[0].length() == 0) {
        dprintfx(D_ALWAYS,
                 "Class list for DrainClassCommand is empty, not sending DrainClassCommand to StartD\n");
    } else {
        daemon_list_lock.pr();
        if (destination != 4)
            dprintfx(D_FULLDEBUG, "Unknown destination for the DRAINCLASS command \n");
        else if (filled(this, STARTD))
            queueLocalStartd(new CtlParmsOrder(85, parms));
        daemon_list_lock.v();
    }
    parms->rel_ref("Master::sendDrainClassCommand");
}

void Master::sendResumeClassCommand(int destination, CtlParms* parms) {
    parms->get_ref("Master::sendResumeClassCommand");
    if (parms->class_names.empty() || parms->class_names[0].length() == 0) {
        dprintfx(D_ALWAYS,
                 "Class list for ResumeClassCommand is empty, not sending ResumeClassCommand to StartD\n");
    } else {
        daemon_list_lock.pr();
        if (destination != 4)
            dprintfx(D_FULLDEBUG, "Unknown destination for the RESUMECLASS command \n");
        else if (filled(this, STARTD))
            queueLocalStartd(new CtlParmsOrder(86, parms));
        daemon_list_lock.v();
    }
    parms->rel_ref("Master::sendResumeClassCommand");
}

void Master::sendAcctEventCommand(CtlParms* parms) {
    parms->get_ref("Master::sendAcctEventCommand");
    daemon_list_lock.pr();
    if (filled(this, STARTD)) queueLocalStartd(new CtlParmsOrder(61, parms));
    daemon_list_lock.v();
    parms->rel_ref("Master::sendAcctEventCommand");
}

void Master::sendDumplogsCommand() {
    static const char* const kFn = "void Master::sendDumplogsCommand()";
    if (no_daemons) return;
    if (Printer* p = Printer::defPrinter()) {
        int rc = p->dumpLogsToFile();
        if (rc == -3)
            dprintfx(D_ALWAYS, "%s: The logging buffer is disabled.\n", kFn);
        else if (rc == -4)
            dprintfx(D_ALWAYS, "%s: The logging buffer is empty.\n", kFn);
        else if (rc != 0)
            dprintfx(D_ALWAYS, "%s: Failed to dump logs in buffer to file.\n", kFn);
    }
    daemon_list_lock.pr();
    if (filled(this, CM)) queueNegotiator(routed(new SimpleControlOrder(170, false), ZV_ROUTE_CM));
    if (filled(this, SCHEDD)) queueLocalSchedd(new SimpleControlOrder(170, false));
    if (filled(this, STARTD)) queueLocalStartd(new SimpleControlOrder(170, false));
    if (filled(this, REGMGR)) queueRegionalManager(new SimpleControlOrder(170, false));
    if (filled(this, RESMGR))
        queueResourceManager(routed(new SimpleControlOrder(170, false), ZV_ROUTE_RESMGR));
    daemon_list_lock.v();
}

namespace {
// The four switches go to the same receivers in the same order.
void sendSwitch(Master* m, int command, int on, bool startd, bool cm, bool regmgr) {
    m->daemon_list_lock.pr();
    if (startd && filled(m, Master::STARTD)) m->queueLocalStartd(new BinaryControlCommand(command, on));
    if (filled(m, Master::SCHEDD)) m->queueLocalSchedd(new BinaryControlCommand(command, on));
    if (cm && filled(m, Master::CM))
        m->queueNegotiator(routed(new BinaryControlCommand(command, on), ZV_ROUTE_CM));
    if (regmgr && filled(m, Master::REGMGR)) m->queueRegionalManager(new BinaryControlCommand(command, on));
    m->daemon_list_lock.v();
}
}  // namespace

int Master::enableLogs(int on) {
    sendSwitch(this, 111, on, true, true, true);
    Printer* p = Printer::getDefPrinter();
    if (!p) return 1;
    int was = p->printEnabled();
    if (was && !on) {
        dprintfx(D_ALWAYS, "Logs being turned off\n\n--------------------\n\n");
        p->enablePrint(0);
    } else if (!was && on) {
        p->enablePrint(on);
        dprintfx(D_ALWAYS, "++++++++++++++++++++\n\nResuming logs\n");
    }
    return was;
}

void Master::enableSavelogs(int on) {
    sendSwitch(this, 112, on, true, true, true);
    if (configuration()) {
        dprintfx(D_ALWAYS,
                 on ? "Request received to resume save logs\n" : "Request received to disable save logs\n");
        save_logs = on ? 1 : 0;
    }
}

void Master::enableAccounting(int on) { sendSwitch(this, 113, on, false, false, false); }

void Master::enableReservationAccounting(int on) { sendSwitch(this, 145, on, false, false, false); }

void Master::reset_protocol(const string& machine, int version) {
    daemon_list_lock.pr();
    if (filled(this, CM)) queueNegotiator(routed(new OutProtocolResetCommand(machine, version), ZV_ROUTE_CM));
    if (filled(this, STARTD)) queueLocalStartd(new OutProtocolResetCommand(machine, version));
    if (filled(this, SCHEDD)) queueLocalSchedd(new OutProtocolResetCommand(machine, version));
    if (filled(this, RESMGR))
        queueResourceManager(routed(new OutProtocolResetCommand(machine, version), ZV_ROUTE_RESMGR));
    if (filled(this, REGMGR)) queueRegionalManager(new OutProtocolResetCommand(machine, version));
    daemon_list_lock.v();
}
