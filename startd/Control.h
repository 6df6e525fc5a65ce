// Inbound transactions of the node daemon's core and the sender rules of its
// command table. Every command is refused once shutdown has begun; on top of that
// a command names who may send it: the local master (root on this machine over an
// authenticated connection), the configured central manager, the keyboard watcher
// (root on this machine) or anyone.
#pragma once

#include "TransAction.h"
#include "base/zvstring.h"

class Startd;

enum StartdSender { SENDER_ANY = 0, SENDER_LOCAL_MASTER, SENDER_CENTRAL_MANAGER, SENDER_LOCAL_ROOT };

class InboundStartd : public InboundTransAction {
public:
    InboundStartd(ZvStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    int commandFilter() override;
    // Who may send the command (SENDER_ANY by default).
    virtual int sender() const { return SENDER_ANY; }

protected:
    Startd* daemon() const;
};

// 1 when the connection's authenticated peer satisfies the rule.
int startd_sender_allowed(int rule, ZvStream* stream, Machine* peer);
