// The model objects in one include, and the registration of their context types
// with the ContextFactory (done once per process; Job and Step through their
// _allocFcn hooks, so a program's own job and step classes are made).
#pragma once

#include "model/BTree.h"
#include "model/Cluster.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "model/JobKeys.h"
#include "model/Node.h"
#include "model/Reservation.h"
#include "model/SpoolHooks.h"
#include "model/Status.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Usage.h"

namespace zv {
// Registers Job 30, Step 50, StepList, ZvMachine 6, Status 36, Reservation 100 and
// the parts of jobs and steps. Idempotent and thread-safe.
void registerModelTypes();
}  // namespace zv
