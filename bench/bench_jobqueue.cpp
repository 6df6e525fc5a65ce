// Job queue throughput: one-step jobs stored one per durable transaction and in
// batches of 100, step rewrites, and the time to scan 100,000 jobs back.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "../tests/store/fake_model.h"
#include "store/JobQueue.h"

namespace {
std::string tempDir() {
    char t[] = "/tmp/zvbench.XXXXXX";
    return mkdtemp(t);
}

fake::Job* oneStepJob(int key) {
    fake::Job* j = fake::makeJob(key, 1, std::string(400, 'n').c_str());
    return j;
}

void BM_JobStoreSingle(benchmark::State& st) {
    fake::install();
    std::string d = tempDir();
    JobQueue q((d + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr, 2);
    int k = 0;
    for (auto _ : st) {
        std::unique_ptr<fake::Job> j(oneStepJob(++k));
        q.store(*j, 1);
    }
    st.SetItemsProcessed(st.iterations());
    std::system(("rm -rf " + d).c_str());
}
BENCHMARK(BM_JobStoreSingle)->UseRealTime();

void BM_JobStoreBatch100(benchmark::State& st) {
    fake::install();
    std::string d = tempDir();
    JobQueue q((d + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr, 2);
    int k = 0;
    for (auto _ : st) {
        std::vector<Context*> jobs;
        for (int i = 0; i < 100; ++i) jobs.push_back(oneStepJob(++k));
        q.storeAll(jobs);
        for (Context* j : jobs) delete j;
    }
    st.SetItemsProcessed(st.iterations() * 100);
    std::system(("rm -rf " + d).c_str());
}
BENCHMARK(BM_JobStoreBatch100)->UseRealTime();

void BM_StepUpdate(benchmark::State& st) {
    fake::install();
    std::string d = tempDir();
    JobQueue q((d + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr, 2);
    std::unique_ptr<fake::Job> j(oneStepJob(1));
    q.store(*j);
    for (auto _ : st) q.update(*j->steps[0]);
    st.SetItemsProcessed(st.iterations());
    std::system(("rm -rf " + d).c_str());
}
BENCHMARK(BM_StepUpdate)->UseRealTime();

void BM_Fdatasync(benchmark::State& st) {
    std::string d = tempDir();
    int fd = ::open((d + "/f").c_str(), O_RDWR | O_CREAT, 0600);
    char buf[600] = {};
    for (auto _ : st) {
        if (::write(fd, buf, sizeof buf) != sizeof buf) break;
        ::fdatasync(fd);
    }
    ::close(fd);
    st.SetItemsProcessed(st.iterations());
    std::system(("rm -rf " + d).c_str());
}
BENCHMARK(BM_Fdatasync)->UseRealTime();

// Scan of 100,000 one-step jobs (the start-up read), jobs decoded and released.
void BM_Scan100k(benchmark::State& st) {
    fake::install();
    std::string d = tempDir();
    JobQueue q((d + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr, 2);
    for (int b = 0; b < 1000; ++b) {
        std::vector<Context*> jobs;
        for (int i = 0; i < 100; ++i) jobs.push_back(oneStepJob(b * 100 + i + 1));
        q.storeAll(jobs);
        for (Context* j : jobs) delete j;
    }
    for (auto _ : st) {
        int n = q.scan([](Context* j) {
            j->deallocate();
            return 0;
        });
        if (n != 100000) st.SkipWithError("scan count");
    }
    st.SetItemsProcessed(st.iterations() * 100000);
    std::system(("rm -rf " + d).c_str());
}
BENCHMARK(BM_Scan100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
}  // namespace

BENCHMARK_MAIN();
