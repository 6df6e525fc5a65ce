// Inbound transactions of the node daemon's core. Who may send each command is its
// row's sender rule (Control.cpp), checked by the frame; the base's filter refuses
// every command once shutdown has begun.
#pragma once

#include "TransAction.h"
#include "base/zvstring.h"

class Startd;

class InboundStartd : public InboundTransAction {
public:
    InboundStartd(ZvStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    int commandFilter() override;

protected:
    Startd* daemon() const;
};
