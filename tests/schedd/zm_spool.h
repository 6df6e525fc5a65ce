// The scheduler's job model for a test that writes or reads a job queue directly:
// its object factories and the spool hooks the job queue stores its jobs by.
#pragma once

#include "ZmModel.h"
#include "model/SpoolHooks.h"
#include "store/JobQueue.h"

namespace zvtest {

inline const SpoolModel kZmSpoolModel = {zv::spoolJobKey,       zv::spoolStepCount, zv::spoolStepAt,
                                         zv::spoolStepJob,      zv::spoolStepIndex, zv::spoolReplaceStep,
                                         zv::spoolReservationId};

inline void useZmSpool() {
    installZmFactories();
    JobQueue::setModel(&kZmSpoolModel);
}

}  // namespace zvtest
