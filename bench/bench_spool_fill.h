// Fills a spool job queue with one-step jobs, as the scheduler stores them, for the
// benchmarks that start Zorv_schedd on many queued jobs. Jobs go in batches of 1000
// per transaction. Links the scheduler's model (zvschedd).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ZmModel.h"
#include "base/zverror.h"
#include "model/Job.h"
#include "model/SpoolHooks.h"
#include "store/JobQueue.h"

namespace zvbench {

// The scheduler's spool model for JobQueue (set once before a queue is opened).
inline void useSchedulerSpoolModel() {
    static const SpoolModel model = {zv::spoolJobKey,       zv::spoolStepCount, zv::spoolStepAt,
                                     zv::spoolStepJob,      zv::spoolStepIndex, zv::spoolReplaceStep,
                                     zv::spoolReservationId};
    JobQueue::setModel(&model);
}

// Stores jobs 1..n, each "<host>.<key>" with the step "<host>.<key>.0", owned by root.
inline int storeJobs(JobQueue& q, int n, const std::string& host) {
    std::vector<Context*> batch;
    for (int key = 1; key <= n; ++key) {
        auto* job = static_cast<ZmJob*>(ZmJob::createZmJob());
        job->get_ref("bench");
        job->queue_key_ = job->number_ = key;
        job->id_ = (host + "." + std::to_string(key)).c_str();
        job->name_ = "bench";
        job->submit_host_ = job->schedd_host_ = host.c_str();
        job->scheduler_id_ = "_Zorvaen_scheduler_ID_";
        auto* c = new Credential();
        c->user_name = "root";
        c->uid = 0;
        job->credential(*c);
        auto* s = static_cast<ZmStep*>(ZmStep::createZmStep());
        s->id_ = (std::string(job->id_.c_str()) + ".0").c_str();
        job->addStep(s);
        batch.push_back(job);
        if (batch.size() == 1000 || key == n) {
            int rc = q.storeAll(batch);
            for (Context* j : batch) static_cast<Job*>(j)->rel_ref("bench");
            batch.clear();
            if (rc < 0) {
                std::fprintf(stderr, "store failed at job %d\n", key);
                return -1;
            }
        }
    }
    // Job numbers drawn later (GetJobid) come after the keys stored here.
    return q.getClusters(n) < 0 ? -1 : 0;
}

// The same in <spool>/job_queue (the directory made when missing). 0, or -1 with a message.
inline int fillJobQueue(const std::string& spool, int n, const std::string& host) {
    ::mkdir(spool.c_str(), 0755);
    auto onError = [](void*, const char* fn) { std::fprintf(stderr, "spool error in %s\n", fn); };
    try {
        JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660, onError, nullptr, 2);
        return storeJobs(q, n, host);
    } catch (ZvError&) {
        std::fprintf(stderr, "cannot open %s/job_queue\n", spool.c_str());
        return -1;
    }
}

}  // namespace zvbench
