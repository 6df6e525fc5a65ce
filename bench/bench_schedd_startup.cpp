// Fills a spool job queue with one-step jobs, as the scheduler stores them, for
// the start-up benchmark (bench/schedd_startup.sh):
//   bench_schedd_startup <spool directory> <jobs>
// Jobs go in batches of 1000 per transaction; prints the fill rate.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZmModel.h"
#include "model/Job.h"
#include "model/SpoolHooks.h"
#include "base/zverror.h"
#include "store/JobQueue.h"

namespace {
const SpoolModel kModel = {zv::spoolJobKey,   zv::spoolStepCount,   zv::spoolStepAt,      zv::spoolStepJob,
                           zv::spoolStepIndex, zv::spoolReplaceStep, zv::spoolReservationId};
void onError(void*, const char* fn) { std::fprintf(stderr, "spool error in %s\n", fn); }
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <spool directory> <jobs>\n", argv[0]);
        return 2;
    }
    int n = std::atoi(argv[2]);
    installZmFactories();
    JobQueue::setModel(&kModel);
    ::mkdir(argv[1], 0755);
    std::string path = std::string(argv[1]) + "/job_queue";
    auto t0 = std::chrono::steady_clock::now();
    try {
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, onError, nullptr, 2);
        std::vector<Context*> batch;
        for (int key = 1; key <= n; ++key) {
            auto* job = static_cast<ZmJob*>(ZmJob::createZmJob());
            job->get_ref("bench");
            job->queue_key_ = key;
            job->number_ = key;
            job->id_ = ("localhost." + std::to_string(key)).c_str();
            job->name_ = "bench";
            job->submit_host_ = "localhost";
            auto* s = static_cast<ZmStep*>(ZmStep::createZmStep());
            s->id_ = (std::string(job->id_.c_str()) + ".0").c_str();
            job->addStep(s);
            batch.push_back(job);
            if (batch.size() == 1000 || key == n) {
                if (q.storeAll(batch) < 0) {
                    std::fprintf(stderr, "store failed at job %d\n", key);
                    return 1;
                }
                for (Context* j : batch) static_cast<Job*>(j)->rel_ref("bench");
                batch.clear();
            }
        }
    } catch (ZvError* e) {
        delete e;
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return 1;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("stored %d jobs in %.2f s (%.0f jobs/s)\n", n, s, n / s);
    return 0;
}
