// Job queue throughput: one-step jobs stored one per durable transaction and in
// batches of 100, step rewrites, and the time to scan 100,000 jobs back. Arrivals
// (a one-step job with a 2 KB name and a kept 4 KB file, stored and synced as the
// scheduler stores an arrival) from 1 and 8 threads into stores of 16 KB and 4 KB
// pages: arrivals a second, transactions per arrival and log pages per arrival.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/store/fake_model.h"
#include "store/JobQueue.h"

namespace {
// mkdtemp replaces the X's in the local array and returns a pointer into it, so the path is copied
// into the returned string before the array goes out of scope.
std::string tempDir() {
    char t[] = "/tmp/zvbench.XXXXXX";
    return mkdtemp(t);
}

// The caller owns the job returned and has to free it.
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
        // The key keeps rising across iterations, so a store never meets a key already used in
        // this run. Building the job falls inside the timed loop and counts towards the result.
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
        // The queue does not take over the jobs passed to storeAll, so each batch is freed here,
        // within the timed loop.
        for (Context* j : jobs) delete j;
    }
    // One iteration stores 100 jobs, so the rate reads as jobs a second and compares directly with
    // the single-store figure.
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
    // The job is stored once before timing starts. Each pass then rewrites that same step, so the
    // number of jobs stays at one.
    for (auto _ : st) q.update(*j->steps[0]);
    st.SetItemsProcessed(st.iterations());
    std::system(("rm -rf " + d).c_str());
}
BENCHMARK(BM_StepUpdate)->UseRealTime();

// Test seam subclass: the engine's counters.
class CountedQueue : public JobQueue {
public:
    using JobQueue::JobQueue;
    // The reference belongs to the queue and is valid only while the queue lives.
    zv::SpoolDb& db() { return *db_; }
};

void BM_ArrivalStore(benchmark::State& st) {
    fake::install();
    const int threads = static_cast<int>(st.range(0));
    // The page size is a static setting, so it has to be in place before the queue is constructed,
    // and it is put back straight afterwards so that later benchmarks get the default.
    zv::SpoolDb::setNewPageSize(static_cast<int>(st.range(1)));
    std::string d = tempDir();
    CountedQueue q((d + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr, 2);
    zv::SpoolDb::setNewPageSize(zv::SpoolDb::NEW_PAGE_SIZE);
    constexpr int kEach = 300;
    std::atomic<int> key{0};
    double secs = 0;
    for (auto _ : st) {
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t)
            ts.emplace_back([&] {
                for (int i = 0; i < kEach; ++i) {
                    // The shared atomic gives each thread distinct keys, and its final value is
                    // the arrival count: 8 threads of 300 make 2400.
                    int k = ++key;
                    std::unique_ptr<fake::Job> j(fake::makeJob(k, 1, std::string(2000, 'n').c_str()));
                    std::vector<JobQueue::KeptFile> files{
                        {(d + "/job" + std::to_string(k) + ".ickpt.0").c_str(),
                         std::vector<char>(4096, 'x')}};
                    if (q.storeArrival(*j, files) != 0) st.SkipWithError("store");
                }
            });
        for (auto& t : ts) t.join();
        // The time covers starting the threads, building the jobs and joining, not just the
        // stores.
        secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    unsigned long long txns = 0, writes = 0;
    q.db().commitCounts(txns, writes);
    double arrivals = static_cast<double>(key.load());
    st.counters["arrivals_per_s"] = arrivals / secs;
    // The divisor is the engine's own write count, with 1 used in its place when that is zero.
    st.counters["txn_per_arrival"] = static_cast<double>(txns) / static_cast<double>(writes ? writes : 1);
    // Pages times page size, in KB: 7200 pages of 4096 bytes over 2400 arrivals give 12.
    st.counters["log_kb_per_arrival"] =
        static_cast<double>(q.db().loggedPages()) * st.range(1) / 1024.0 / arrivals;
    st.counters["checkpoints"] = static_cast<double>(q.db().checkpoints());
    st.counters["writer_checkpoints"] = static_cast<double>(q.db().writerCheckpoints());
    std::system(("rm -rf " + d).c_str());
}
BENCHMARK(BM_ArrivalStore)
    ->Args({1, 16384})
    ->Args({1, 8192})
    ->Args({1, 4096})
    ->Args({8, 16384})
    ->Args({8, 8192})
    ->Args({8, 4096})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A raw reference for the durable stores: each 600-byte write extends the file, so fdatasync must
// also flush the new size.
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
        // Keys run without a gap or repeat from 1 (b 0, i 0) to 100000 (b 999, i 99), the count
        // the scan is checked against.
        for (int i = 0; i < 100; ++i) jobs.push_back(oneStepJob(b * 100 + i + 1));
        q.storeAll(jobs);
        for (Context* j : jobs) delete j;
    }
    for (auto _ : st) {
        // The callback owns each decoded job and must release it, or every pass would leak 100,000
        // of them.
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
