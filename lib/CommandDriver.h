// The run function of every inbound command table entry: creates the transaction on
// the accepted stream, lets its filter decide, runs it to completion, counts it on the
// peer and tells the frame whether the connection can carry the next command. The
// frame has checked the row's sender rule before; a StepMachine row's transaction
// answers for its step here (stepSenderFilter).
#pragma once

#include "TransAction.h"
#include "base/dprintf.h"
#include "stream/ZvStream.h"

typedef int (*CommandRunFcn)(ZvStream&, Machine*, void*);

namespace zv {
// 1 when the stream still holds its connection descriptor.
int streamConnected(ZvStream& s);
// The "Filter prevented transaction from executing." message of a refused command.
void traceFilterRefusal();
}  // namespace zv

template <class CMD>
class CommandDriver {
public:
    // Answers 1 when the transaction ended with a nonzero result and the stream still
    // holds its connection, 0 otherwise. peer is never null.
    static int run(ZvStream& s, Machine* peer, void* opaque);
};

template <class CMD>
int CommandDriver<CMD>::run(ZvStream& s, Machine* peer, void* opaque) {
    CMD* t = new CMD(s, peer);
    t->get_ref(nullptr);
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", __PRETTY_FUNCTION__,
             static_cast<void*>(t), t->display_ref());
    t->opaque = opaque;
    zv::countTransaction(peer, 2);
    int refused = t->commandFilter();
    if (refused == 0 && (zv::currentSenderRule() == SenderRule::StepMachine ||
                         zv::currentSenderRule() == SenderRule::StepStarter))
        refused = t->stepSenderFilter();
    if (refused == 0) {
        while (t->reExecute() == 0) {
        }
        zv_lose_control();
    } else {
        zv::traceFilterRefusal();
    }
    if (t->result == 0) zv::countTransaction(peer, 3);
    int answer = (t->result != 0 && zv::streamConnected(s)) ? 1 : 0;
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", __PRETTY_FUNCTION__,
             static_cast<void*>(t), t->display_ref() - 1);
    t->rel_ref(nullptr);
    return answer;
}
