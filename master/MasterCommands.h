// The master's inbound transactions: Control (71) from the daemon control program
// and ProtocolReset (36); and the small outbound orders the master fans out to the
// daemons it runs on this machine.
#pragma once

#include "CmdParms.h"
#include "TransAction.h"
#include "net/ProtocolReset.h"

class Master;

// Control (71): one routed CtlParms in; one int back (0 accepted, -1 refused), sent
// before the order is carried out. Only an administrator, by the connection's
// authenticated uid (root or a user of the administrator list), is accepted.
class ControlCommand : public InboundTransAction {
public:
    ControlCommand(ZvStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    void do_command() override;
};

// ProtocolReset (36), relayed to the local daemons. Accepted only from an
// administrator or a master (root) of a machine of the configuration.
class MasterProtocolResetCommand : public InProtocolResetCommand {
public:
    MasterProtocolResetCommand(ZvStream& s, Machine* peer) : InProtocolResetCommand(s, peer) {}
    int commandFilter() override;
    void do_command() override;
};

// True when the authenticated peer of the stream is root or a configured administrator.
bool peerIsAdministrator(ZvStream& s, Master* m);

// A body-less order: nothing but the end of the record.
class SimpleControlOrder : public OutboundTransAction {
public:
    SimpleControlOrder(int command, bool resend)
        : OutboundTransAction(command, ZV_STREAM_SOCKET), resend_(resend) {
        senderType = 9;
    }
    void do_command() override;
    int reInit(int) override { return resend_ ? 1 : 0; }

private:
    bool resend_;
};

// An order that carries the control parameters (61, 85, 86); holds a reference on them.
class CtlParmsOrder : public OutboundTransAction {
public:
    CtlParmsOrder(int command, CtlParms* p);
    ~CtlParmsOrder() override;
    void do_command() override;

private:
    CtlParms* parms_;
};

// The on/off switches (111, 112, 113, 145): one integer element (1 on, 0 off), then
// the receiver's acknowledgement; tried at most four times.
class BinaryControlCommand : public OutboundTransAction {
public:
    BinaryControlCommand(int command, int value)
        : OutboundTransAction(command, ZV_STREAM_SOCKET), value(value) {
        senderType = 9;
    }
    void do_command() override;
    int reInit(int) override {
        if (retries_left <= 0) return 0;
        --retries_left;
        return 1;
    }
    int value;
    int retries_left = 3;
};

// SendCMDaemonsRunsHere (169): tells the central manager that this machine runs
// neither a node daemon nor a scheduler (the two run-here flags, node daemon first).
class SendCMDaemonsRunsHereOutboundTransaction : public OutboundTransAction {
public:
    SendCMDaemonsRunsHereOutboundTransaction(int startd, int schedd)
        : OutboundTransAction(169, ZV_STREAM_SOCKET), startd_runs_here(startd), schedd_runs_here(schedd) {
        senderType = 9;
        receiverType = 3;
    }
    void do_command() override;
    int startd_runs_here;
    int schedd_runs_here;
};

// Registers the master's inbound commands on the frame.
void registerMasterCommands(Master* m);
