// The base of the node daemon's inbound transactions. Who may send each command is
// its row's sender rule (CommandTable.cpp), checked by the frame; the base's filter
// refuses every command once shutdown has begun. The body finds the part that
// serves it (its row's) through served().
#pragma once

#include "NodeFrame.h"
#include "TransAction.h"
#include "base/zvstring.h"

class InboundStartd : public InboundTransAction {
public:
    InboundStartd(ZvStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    int commandFilter() override;

protected:
    // The part of the command's row.
    template <class Part>
    Part& served() const {
        return static_cast<Part&>(*static_cast<NodePart*>(opaque));
    }
    NodeFrame& frame() const { return static_cast<NodePart*>(opaque)->frame(); }
};
