// Job commands that reach the node down the tree of a step's node daemons (the
// HierJobCmd payload of a HierarchicalCommunique): each node prepares the step's
// status collection for the answer the command will cause, applies the command to
// its own part of the step and gives the tree transport its delivery status.
//
// The step actions themselves (ending, vacating, completing, preempting and
// signalling a step through its starter) belong to the node's job control; it
// installs them in treeStepActions(). Until it does, the defaults below act
// through the starter's signals where one serves and log what they cannot do.
#pragma once

#include <functional>
#include <vector>

#include "base/zvstring.h"

class StartdStep;
class HierJobCmd;

struct TreeStepActions {
    // Ends the step of that id: ok 1 a remove, 0 a kill; signal is the user's
    // signal for the step's processes first (null: none).
    std::function<void(int ok, const string& stepId, const int* signal)> terminate;
    std::function<void(StartdStep* step, const int* signal)> vacate;
    // CompleteJob (89) to the step's starter.
    std::function<void(StartdStep* step)> complete;
    // 0 done, nonzero failed.
    std::function<int(StartdStep* step)> preempt;
    std::function<int(StartdStep* step)> unpreempt;
    // SignalJob (219) to the step's starter: the signal for its processes only.
    std::function<void(StartdStep* step, int signal)> signal;
    // Rebuilds the ended step of a status file in the terminated directory and
    // reports it again (fromTree: into the Hic table, through the tree).
    std::function<void(const string& path, int fromTree)> reconstruct;
};

// The actions in use (the defaults until job control installs its own).
TreeStepActions& treeStepActions();

// The status file of a step id: in the execute directory, or once the step ended
// in the terminated directory; "" when there is none.
string stepStatusFile(const string& stepId);

namespace zv {
// The factory of job command payloads on the node.
HierJobCmd* allocStartdJobCmd();
}  // namespace zv
