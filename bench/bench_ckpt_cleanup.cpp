// One pass of the scheduler's checkpoint clean-up over a file list of 100,000
// checkpoint names: the list moved to a temporary name, the clean-up program run as
// the administrator (/bin/true: it leaves every name, so all of them go back) and the
// leftovers appended to the list again. Target: under 1 s. Reference: a raw copy of
// the same list (read and write, 64 KB at a time). Run as root.
// Usage: bench_ckpt_cleanup [rounds] [names]   (default 10, 100000). Prints median
// (min..max) in ms of each.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "CheckpointUpdates.h"
#include "bench_scheduler.h"
#include "config/ZvConfig.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string summary(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char out[96];
    std::snprintf(out, sizeof out, "%.2f (%.2f..%.2f)", v[v.size() / 2], v.front(), v.back());
    return out;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool rawCopy(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    std::vector<char> buf(65536);
    for (ssize_t n; ok && (n = ::read(in, buf.data(), buf.size())) != 0;)
        ok = n > 0 && ::write(out, buf.data(), static_cast<size_t>(n)) == n;
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    int names = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100000;
    char t[] = "/tmp/zvbench_cleanup.XXXXXX";
    if (!::mkdtemp(t)) return 1;
    std::string dir = t, spool = dir + "/spool";
    ::mkdir(spool.c_str(), 0755);
    std::ofstream(dir + "/Zorv.cfg") << "ZorvUserid = root\nZorvGroupid = root\n";

    ZmDaemon* d = zvbench::quietScheduler();
    auto cfg = std::make_unique<ZvConfig>();
    std::string text = "SPOOL = " + spool +
                       "\nCKPT_CLEANUP_INTERVAL = 1\nCKPT_CLEANUP_PROGRAM = /bin/true\n[machine alpha]\n";
    cfg->parseText(text.c_str(), (dir + "/Zorv_config").c_str());
    cfg->refineConfigObjects();
    cfg->loadMasterConfig((dir + "/Zorv.cfg").c_str());
    d->setConfiguration(std::move(cfg));

    std::string list = d->checkpoints().listPath().c_str();
    std::string lines;
    for (int i = 0; i < names; ++i)
        lines +=
            "/home/owner" + std::to_string(i % 100) + "/jobs/ckpt/west." + std::to_string(i) + ".0.ckpt\n";

    std::vector<double> pass, copy;
    int failed = 0;
    for (int round = 0; round < rounds; ++round) {
        std::ofstream(list, std::ios::binary | std::ios::trunc) << lines;
        auto t0 = Clock::now();
        d->checkpoints().cleanupPass();
        pass.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (slurp(list) != lines) {
            std::fprintf(stderr, "round %d: the list did not come back whole\n", round);
            ++failed;
        }
        t0 = Clock::now();
        if (!rawCopy(list, dir + "/copy")) ++failed;
        copy.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::printf("clean-up pass, %d names (%zu bytes)  %s ms\n", names, lines.size(), summary(pass).c_str());
    std::printf("raw copy of the list                  %s ms\n", summary(copy).c_str());
    std::system(("rm -rf " + dir).c_str());
    return failed ? 1 : 0;
}
