// Preemption and resume of steps: JobPreempt (95) and JobResume (96) from the central
// manager, the orders to the step's node daemons (one per machine below protocol
// 140, else one hierarchical job command), the record on the step, and the
// completion of a resume (resumeStep, called by the state machine). Job control's
// requests (JobControlPreempt 222, JobControlResumeCmd 221, ApiJobCommands.h) use
// the same pieces.
#pragma once

#include "TransAction.h"

class ScheddStep;
class ZmDaemon;

class JobPreemptInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class JobResumeInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

namespace preemption {

// Idle, Complete Pending, Remove Pending, Vacate Pending, Completed, Removed: a step
// in one of them is neither preempted nor resumed.
bool inactive(int state);

// The order (95 preempt with the adapter value, 96 resume) to every machine of the
// step; false when the hierarchical command could not be made.
bool dispatchOrder(ZmDaemon& d, ScheddStep* e, int command, int adapterPreemptable);

// The step's record after the order: preempting step id and start time for a
// preemption, an empty preempting id for a resume; then the step is stored.
void recordPreempt(ZmDaemon& d, ScheddStep* e, const string& preemptingId);
void recordResume(ZmDaemon& d, ScheddStep* e);

// The lowest protocol version among the step's machines (a large value for none).
int lowestVersion(ScheddStep* e);

// Seconds preempted from start to now, in 64 bits; 0 when not positive.
long long preemptedSeconds(long long start, long long now);

}  // namespace preemption
