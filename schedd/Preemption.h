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
class ZvStream;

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

// Reads a preempt request (95 from the CM, 222 from an API process): the step id,
// the preempting step's id and the adapter value. from names the sender in the log.
bool readPreemptRequest(ZvStream& s, const char* from, string& id, string& preempting, int& adapter);

// With the step's write lock: Preempt Pending (the front end told for an interactive
// step), the order, and its record; false when the order could not be made.
bool preemptStep(ZmDaemon& d, ScheddStep* e, const string& preemptingId, int adapterPreemptable);
// With the step's write lock: Resume Pending, the order, and its record; false when
// the order could not be made.
bool resumeStep(ZmDaemon& d, ScheddStep* e);

// The step's record after the order: preempting step id and start time for a
// preemption, an empty preempting id for a resume; then the step is stored.
void recordPreempt(ZmDaemon& d, ScheddStep* e, const string& preemptingId);
void recordResume(ZmDaemon& d, ScheddStep* e);

// The lowest protocol version among the step's machines (a large value for none).
int lowestVersion(ScheddStep* e);

// Seconds preempted from start to now, in 64 bits; 0 when not positive.
long long preemptedSeconds(long long start, long long now);

}  // namespace preemption
