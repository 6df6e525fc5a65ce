// The step's resource limits as the child set-up applies them.
#pragma once

#include <vector>

#include "process/Process.h"

class StepVars;

// One resource limit of a step: the values setrlimit takes and the limit's name in
// the failure message.
struct StepLimit : ChildLimit {
    const char* name;
};

// The limits a step asked for, one entry per limited resource, in the order they
// are applied: FSIZE, CPU, DATA, STACK, CORE, RSS, NPROC, NOFILE, MEMLOCK, AS,
// LOCKS (seconds for CPU, counts for NPROC, NOFILE and LOCKS, bytes for the
// others). A limit of -1 is not set: with neither set the resource is left out (the
// limit the task would have anyway stays); an unset hard limit is unlimited; an
// unset soft limit, or one above the hard limit, is the hard limit.
std::vector<StepLimit> stepLimits(const StepVars& vars);
