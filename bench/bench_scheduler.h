// The scheduler in process for the benchmarks that run its transactions directly: a
// ZmDaemon with the model's factories and types installed and a default printer that
// writes nothing, and one-step jobs in its tree. Links the scheduler's code (zvschedd).
#pragma once

#include "ZmDaemon.h"
#include "base/printer.h"
#include "model/Job.h"

namespace zvbench {

// A new scheduler object (the set-up runs once per process).
inline ZmDaemon* quietScheduler() {
    static const bool ready = [] {
        static Printer quiet(new PrinterToFile(nullptr, nullptr, 0), 0);
        Printer::setDefPrinter(&quiet);
        installZmFactories();
        zv::registerModelTypes();
        return true;
    }();
    (void)ready;
    return new ZmDaemon();
}

// Job jobId with the one step "<jobId>.0" of one node with one task, in d's tree;
// machines > 0 fixes the node's machine count. The step.
inline ZmStep* insertOneStepJob(ZmDaemon& d, const char* jobId, int machines = 0) {
    auto* job = static_cast<ZmJob*>(ZmJob::createZmJob());
    job->id_ = jobId;
    job->scheduler_id_ = "_Zorvaen_scheduler_ID_";
    auto* s = static_cast<ZmStep*>(ZmStep::createZmStep());
    s->id_ = string(jobId) + ".0";
    auto* n = new Node();
    if (machines > 0) n->min = n->max = machines;
    n->addTask(new Task());
    s->addNode(n);
    job->addStep(s);
    d.insertJob(job, 0);
    return s;
}

}  // namespace zvbench
