// Job commands that reach the node down the tree of a step's node daemons (the
// HierJobCmd payload of a HierarchicalCommunique): each node prepares the step's
// status collection for the answer the command will cause (the expected-state
// table), applies the command to its own part of the step through the node's job
// control (StepControl.h) and gives the tree transport its delivery status.
#pragma once

#include "base/zvstring.h"

class HierJobCmd;

// The status file of a step id: in the execute directory, or once the step ended
// in the terminated directory; "" when there is none.
string stepStatusFile(const string& stepId);

namespace zv {
// The factory of job command payloads on the node.
HierJobCmd* allocStartdJobCmd();
}  // namespace zv
