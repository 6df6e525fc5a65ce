// Fills a spool job queue with one-step jobs, as the scheduler stores them, for
// the start-up benchmark (bench/schedd_startup.sh):
//   bench_schedd_startup <spool directory> <jobs>
// Jobs go in batches of 1000 per transaction; prints the fill rate.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_spool_fill.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <spool directory> <jobs>\n", argv[0]);
        return 2;
    }
    int n = std::atoi(argv[2]);
    installZmFactories();
    zvbench::useSchedulerSpoolModel();
    auto t0 = std::chrono::steady_clock::now();
    if (zvbench::fillJobQueue(argv[1], n, "localhost") < 0) return 1;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("stored %d jobs in %.2f s (%.0f jobs/s)\n", n, s, n / s);
    return 0;
}
