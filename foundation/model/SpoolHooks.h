// What the spool stores need of jobs, steps and reservations, as plain functions
// of Context pointers (the shape of the stores' SpoolModel table), so the
// program that opens the stores can install them:
//   static const SpoolModel m = {zv::spoolJobKey, zv::spoolStepCount, zv::spoolStepAt,
//       zv::spoolStepJob, zv::spoolStepIndex, zv::spoolReplaceStep, zv::spoolReservationId};
//   JobQueue::setModel(&m);
// Steps are counted in the job's step order (getFirstStep / getNextStep).
#pragma once

#include "base/zvstring.h"
#include "route/Context.h"

namespace zv {
// The job's queue key; 0 for a non-job.
int spoolJobKey(Context* job);
int spoolStepCount(Context* job);
// The step at position i, or null.
Context* spoolStepAt(Context* job, int i);
// The step's job, or null.
Context* spoolStepJob(Context* step);
// Position of the step in its job, from 0; -1 when it is in none.
int spoolStepIndex(Context* step);
// Puts step at position i in place of the step there (which the job releases);
// the job holds the new step. 0 success, -1 no such position or not a step.
int spoolReplaceStep(Context* job, int i, Context* step);
// The reservation's identifier; empty for a non-reservation.
string spoolReservationId(Context* reservation);
}  // namespace zv
