// Submission throughput of Zorv_schedd: GetJobid plus JobArrived with a 4 KB
// executable and a job command file, through the submit library, from 1, 8 and 32
// client threads (private munged, own configuration segment and ports). Reports jobs
// a second and the p50/p99 latency of one submission. Every acknowledged job is in
// the job queue and its files are on disk before the second answer. The raw
// reference is the machine's rate of one 4 KB write plus fdatasync in the spool
// directory, which caps a store per job. BM_KillAfterBurst checks durability: a
// 10,000-job burst, SIGKILL right after the last acknowledgement, a restart, and
// every acknowledged job (with its executable) counted back.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/config/shmguard.h"
#include "Submit.h"
#include "child.h"
#include "munge_fixture.h"
#include "testsupport.h"

namespace {

const std::string kBuild = ZV_BUILD_DIR;

struct Scheduler {
    zvtest::MungeDaemon munge{true};
    zvtest::TempDir dir;
    zvtest::KeyRange keys;
    int port = zvtest::freePort();
    std::unique_ptr<zvtest::Child> schedd;
    std::string jcf;
    zvsubmit::JobSpec spec;
    bool ok = false;

    std::vector<std::string> env() {
        return {munge.envEntry(), "ZORV_CONFIG=" + dir.file("Zorv.cfg"), "ZORV_MAIL_DIR=" + dir.file("mail")};
    }
    Scheduler() {
        if (!munge.ok()) return;
        char base[32];
        std::snprintf(base, sizeof base, "0x%08x", keys.base);
        zvtest::writeFile(dir.file("Zorv.cfg"), std::string("ZorvUserid = root\nZorvConfig = Zorv_config\n"
                                                            "ZorvConfigShmKeyBase = ") + base + "\n");
        zvtest::writeFile(dir.file("Zorv_config"),
                          "ADMINISTRATORS = root\nSPOOL = " + dir.file("spool") + "\nLOG = " + dir.file("log") +
                              "\nSCHEDD_STREAM_PORT = " + std::to_string(port) +
                              "\nSCHEDD_STATUS_PORT = " + std::to_string(zvtest::freePort()) +
                              "\nCENTRAL_MANAGER_PORT = " + std::to_string(zvtest::freePort()) +
                              "\nRESOURCE_MGR_PORT = " + std::to_string(zvtest::freePort()) +
                              "\nMAX_CONNECTIONS = 512\nMAX_USER_CONNECTIONS = 512\n"
                              "[machine localhost]\nCENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSCHEDD_HOST = "
                              "true\n");
        zvtest::Child c({kBuild + "/configurator/Zorv_configurator"}, env(), dir.file("configurator.out"));
        if (c.exitCode() != 0) return;
        schedd = std::make_unique<zvtest::Child>(
            std::vector<std::string>{kBuild + "/schedd/Zorv_schedd", "-f", "-c", dir.path()}, env(),
            dir.file("schedd.out"));
        if (!zvtest::waitFor([&] {
                return zvtest::readFile(dir.file("log/SchedLog")).find("ready: stream port") != std::string::npos;
            }, std::chrono::seconds(20)))
            return;
        zvtest::writeFile(dir.file("prog"), std::string(4096, 'x'));
        jcf = dir.file("job.cmd");
        zvtest::writeFile(jcf, "[job]\nname = bench\n[step one]\nexecutable = " + dir.file("prog") + "\n");
        std::string error;
        ok = zvsubmit::parseFile(jcf, spec, error);
    }
};

Scheduler& scheduler() {
    static Scheduler s;
    return s;
}

void BM_Submit(benchmark::State& st) {
    Scheduler& s = scheduler();
    if (!s.ok) {
        st.SkipWithError("the scheduler did not start");
        return;
    }
    const int threads = static_cast<int>(st.range(0));
    const int perThread = threads == 1 ? 400 : 2000 / threads + 50;
    std::vector<double> lat;
    double jobs = 0, secs = 0;
    int failed = 0;
    for (auto _ : st) {
        std::vector<std::vector<double>> per(threads);
        std::atomic<int> bad{0};
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t)
            ts.emplace_back([&, t] {
                zvsubmit::SubmitOptions o;
                o.host = "localhost";
                o.port = s.port;
                o.jcfPath = s.jcf;
                for (int i = 0; i < perThread; ++i) {
                    auto a = std::chrono::steady_clock::now();
                    if (!zvsubmit::submit(s.spec, o).ok) ++bad;
                    per[t].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a)
                                         .count());
                }
            });
        for (auto& t : ts) t.join();
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        lat.clear();
        for (auto& v : per) lat.insert(lat.end(), v.begin(), v.end());
        jobs = static_cast<double>(lat.size());
        failed = bad.load();
    }
    std::sort(lat.begin(), lat.end());
    st.counters["jobs_per_s"] = jobs / secs;
    st.counters["p50_ms"] = lat.empty() ? 0 : lat[lat.size() / 2];
    st.counters["p99_ms"] = lat.empty() ? 0 : lat[lat.size() * 99 / 100];
    st.counters["failed"] = failed;
}
BENCHMARK(BM_Submit)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Raw reference: one 4 KB write and fdatasync a time in the same file system.
void BM_RawFdatasync(benchmark::State& st) {
    zvtest::TempDir dir;
    int fd = ::open(dir.file("f").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string block(4096, 'x');
    for (auto _ : st) {
        if (::pwrite(fd, block.data(), block.size(), 0) < 0) break;
        ::fdatasync(fd);
    }
    ::close(fd);
    st.counters["syncs_per_s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawFdatasync)->MinTime(1.0)->UseRealTime();


// Durability under load: a burst of submissions from 32 clients, the scheduler killed
// with SIGKILL right after the last acknowledgement, then started again on the same
// spool. Every acknowledged job must be back (its step re-queued from the job queue)
// with its spooled executable; "lost" counts those that are not.
void BM_KillAfterBurst(benchmark::State& st) {
    Scheduler& s = scheduler();
    if (!s.ok) {
        st.SkipWithError("the scheduler did not start");
        return;
    }
    const int total = static_cast<int>(st.range(0)), threads = 32;
    std::vector<std::string> acked;
    std::mutex m;
    double secs = 0;
    for (auto _ : st) {
        std::atomic<int> next{0};
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t)
            ts.emplace_back([&] {
                zvsubmit::SubmitOptions o;
                o.host = "localhost";
                o.port = s.port;
                o.jcfPath = s.jcf;
                while (next.fetch_add(1) < total) {
                    zvsubmit::SubmitResult r = zvsubmit::submit(s.spec, o);
                    if (r.ok) {
                        std::lock_guard<std::mutex> g(m);
                        acked.push_back(r.jobId);
                    }
                }
            });
        for (auto& t : ts) t.join();
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ::kill(s.schedd->pid(), SIGKILL);
        s.schedd.reset();
    }
    // Started again: the queued steps it re-queues are the jobs it kept.
    size_t logBefore = zvtest::readFile(s.dir.file("log/SchedLog")).size();
    s.schedd = std::make_unique<zvtest::Child>(
        std::vector<std::string>{kBuild + "/schedd/Zorv_schedd", "-f", "-c", s.dir.path()}, s.env(),
        s.dir.file("schedd2.out"));
    zvtest::waitFor([&] {
        return zvtest::readFile(s.dir.file("log/SchedLog")).find("ready: stream port", logBefore) != std::string::npos;
    }, std::chrono::seconds(120));
    std::string log = zvtest::readFile(s.dir.file("log/SchedLog")).substr(logBefore);
    int lost = 0, noFile = 0;
    for (const std::string& id : acked) {
        if (log.find("Step " + id + ".0 is marked Idle.") == std::string::npos) ++lost;
        int key = std::atoi(id.substr(id.rfind('.') + 1).c_str());
        char name[64];
        std::snprintf(name, sizeof name, "spool/job%06d.ickpt.0", key);
        if (::access(s.dir.file(name).c_str(), F_OK) != 0) ++noFile;
    }
    st.counters["acknowledged"] = static_cast<double>(acked.size());
    st.counters["jobs_per_s"] = acked.size() / secs;
    st.counters["lost"] = lost;
    st.counters["missing_files"] = noFile;
}
BENCHMARK(BM_KillAfterBurst)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
