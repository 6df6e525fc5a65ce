// Spool store throughput: one record per durable transaction, batches of 100,
// and the machine's raw fdatasync rate for comparison.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "store/SpoolDb.h"

namespace {
// mkdtemp overwrites the X's in place, so the template has to be a writable local array; the
// returned string is a copy that outlives it.
std::string tempDir() {
    char t[] = "/tmp/zvbench.XXXXXX";
    return mkdtemp(t);
}

void BM_StoreOnePerTransaction(benchmark::State& st) {
    std::string d = tempDir();
    zv::SpoolDb db((d + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660);
    std::string rec(600, 'j');
    long long k = 0;
    // The key rises before each put, so records go in under 1, 2, 3 and so on, and none replaces
    // an earlier one.
    for (auto _ : st) db.put({1, ++k, 0}, rec.data(), rec.size());
    st.SetItemsProcessed(st.iterations());
    std::system(("rm -rf " + d).c_str());
}
// Waiting for the disk uses little CPU time, so the rate is taken from wall-clock time.
BENCHMARK(BM_StoreOnePerTransaction)->UseRealTime();

void BM_StoreBatch100(benchmark::State& st) {
    std::string d = tempDir();
    zv::SpoolDb db((d + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660);
    std::vector<char> rec(600, 'j');
    long long k = 0;
    for (auto _ : st) {
        std::vector<zv::SpoolDb::Op> ops;
        // k runs on across batches: the first holds keys 1 to 100, the second 101 to 200.
        for (int i = 0; i < 100; ++i) ops.push_back({{1, ++k, 0}, rec, false});
        db.apply(ops);
    }
    st.SetItemsProcessed(st.iterations() * 100);
    std::system(("rm -rf " + d).c_str());
}
BENCHMARK(BM_StoreBatch100)->UseRealTime();

void BM_RawFdatasync(benchmark::State& st) {
    std::string d = tempDir();
    int fd = ::open((d + "/f").c_str(), O_WRONLY | O_CREAT, 0600);
    char b[600] = {};
    for (auto _ : st) {
        // Each write extends the file, so fdatasync must also flush the new size.
        if (::write(fd, b, sizeof b) < 0) break;
        ::fdatasync(fd);
    }
    ::close(fd);
    st.SetItemsProcessed(st.iterations());
    std::system(("rm -rf " + d).c_str());
}
BENCHMARK(BM_RawFdatasync)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
