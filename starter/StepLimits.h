// The step's resource limits as the child set-up applies them (Process::setLimits).
#pragma once

#include <vector>

#include "process/Process.h"

class StepVars;

// The limits a step asked for, one entry per limited resource, in the order CPU,
// FSIZE, DATA, STACK, CORE, RSS (seconds for CPU, bytes for the others). A limit of
// -1 is not set: with neither set the resource is left out (the starter's own limit
// stays); an unset hard limit is unlimited; an unset soft limit, or one above the
// hard limit, is the hard limit.
std::vector<ChildLimit> stepLimits(const StepVars& vars);
