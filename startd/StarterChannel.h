// The node daemon's channel to a step's starter: the base of the transactions sent
// to one step's starter (it holds a reference on the step's job), JobStep (128) to
// a prestarted starter, and the identity checks of what starters and a step's
// processes send on the node daemon's Unix socket.
#pragma once

#include <sys/types.h>

#include "TransAction.h"
#include "base/zvstring.h"

class StartdStep;
class ZvStream;

class StartdOutboundTransaction : public OutboundTransAction {
public:
    StartdOutboundTransaction(int command, StartdStep* step);
    ~StartdOutboundTransaction() override;
    StartdStep* step;
};

// JobStep (128): the step's Job to its prestarted starter; at most limit resends.
class JobStepOutboundTransaction : public StartdOutboundTransaction {
public:
    JobStepOutboundTransaction(StartdStep* step, int limit);
    void do_command() override;
    int reInit(int attempts) override;
    int retry_count = 0;
    int retry_limit;
};

// Routes the step's Job (caller holds the step lock; the node's machine record is
// read under its lock).
int routeJobLocked(ZvStream& s, StartdStep* step);

namespace zv {
// The pid of the peer of a Unix-domain stream (SO_PEERCRED), or -1.
pid_t unixPeerPid(ZvStream& s);
}  // namespace zv

// Dispatch times as the log lines print them ("UNKNOWN" for 0).
string dispatchTimeText(long long t);
