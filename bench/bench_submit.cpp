// Submission throughput of Zorv_schedd: GetJobid plus JobArrived with a 4 KB
// executable and a job command file, through the submit library, from 1, 8 and 32
// client threads (private munged, own configuration segment and ports). Reports jobs
// a second, the p50/p99 latency of one submission, the scheduler's CPU time per job
// (steady under load, unlike the rates) and the load average. Every acknowledged job is in
// the job queue and its files are on disk before the second answer. The raw
// references are the machine's rate of one 4 KB write plus fdatasync in the spool
// directory, which caps a store per job, and a bare authenticated connect. BM_KillAfterBurst checks
// durability: a 10,000-job burst, SIGKILL right after the last acknowledgement, a restart, and every
// acknowledged job (with its executable, written once the scheduler is idle) counted back.
// BM_SubmitWithNotices submits a 1,000-job burst from 10 clients while resource manager notices (193, which
// take the configuration lock for writing) arrive in a loop; a scheduler that stops answering for 120 s is
// killed and counted as hung. ZV_BENCH_SCHEDD names another Zorv_schedd to run (old and new alternately).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/config/shmguard.h"
#include "Submit.h"
#include "TransAction.h"
#include "child.h"
#include "cmds/ResMgrCmds.h"
#include "munge_fixture.h"
#include "net/Auth.h"
#include "net/Framing.h"
#include "stream/ZvStream.h"
#include "testsupport.h"

namespace {

const std::string kBuild = ZV_BUILD_DIR;

std::string schedulerProgram() {
    const char* other = std::getenv("ZV_BENCH_SCHEDD");
    return other && *other ? other : kBuild + "/schedd/Zorv_schedd";
}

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
        // The benchmark submits as root.
        return {munge.envEntry(), "ZORV_CONFIG=" + dir.file("Zorv.cfg"), "ZORV_MAIL_DIR=" + dir.file("mail"),
                "ZV_ROOT_JOBS=1"};
    }
    Scheduler() {
        if (!munge.ok()) return;
        zvtest::writeMasterFile(dir.file("Zorv.cfg"), keys.base);
        zvtest::writeFile(
            dir.file("Zorv_config"),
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
            std::vector<std::string>{schedulerProgram(), "-f", "-c", dir.path()}, env(),
            dir.file("schedd.out"));
        if (!zvtest::waitFor(
                [&] {
                    return zvtest::readFile(dir.file("log/SchedLog")).find("ready: stream port") !=
                           std::string::npos;
                },
                std::chrono::seconds(20)))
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

// total submissions from that many clients drawing from one count; took sees every
// answer, stop ends the burst early.
void burst(Scheduler& s, int threads, int total, const std::function<bool()>& stop,
           const std::function<void(const zvsubmit::SubmitResult&)>& took) {
    std::atomic<int> next{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&] {
            zvsubmit::SubmitOptions o;
            o.host = "localhost";
            o.port = s.port;
            o.jcfPath = s.jcf;
            while (!stop() && next.fetch_add(1) < total) took(zvsubmit::submit(s.spec, o));
        });
    for (auto& t : ts) t.join();
}

// CPU time (user and system) the scheduler has used so far, in ms.
double schedulerCpuMs(Scheduler& s) {
    std::string stat = zvtest::readFile("/proc/" + std::to_string(s.schedd->pid()) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) stime = std::atoll(field.c_str());
    }
    return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// False (the benchmark skipped) when the scheduler did not start.
bool started(benchmark::State& st) {
    if (scheduler().ok) return true;
    st.SkipWithError("the scheduler did not start");
    return false;
}

void BM_Submit(benchmark::State& st) {
    if (!started(st)) return;
    Scheduler& s = scheduler();
    const int threads = static_cast<int>(st.range(0));
    const int perThread = threads == 1 ? 400 : 2000 / threads + 50;
    std::vector<double> lat;
    double jobs = 0, secs = 0;
    int failed = 0;
    double cpu = 0;
    for (auto _ : st) {
        std::vector<std::vector<double>> per(threads);
        std::atomic<int> bad{0};
        double cpu0 = schedulerCpuMs(s);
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
                    per[t].push_back(
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a)
                            .count());
                }
            });
        for (auto& t : ts) t.join();
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu = schedulerCpuMs(s) - cpu0;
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
    st.counters["schedd_cpu_ms_per_job"] = jobs > 0 ? cpu / jobs : 0;
    double load[1] = {0};
    st.counters["load"] = ::getloadavg(load, 1) == 1 ? load[0] : -1;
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
    st.counters["syncs_per_s"] =
        benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawFdatasync)->MinTime(1.0)->UseRealTime();

// Raw reference: a bare authenticated connect (the credential made, sent, checked by
// a loopback server thread that accepts and answers inline) against the scheduler's
// munged, in the same run.
void BM_RawAuthenticatedConnect(benchmark::State& st) {
    if (!started(st)) return;
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 128) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(lfd);
        st.SkipWithError("no loopback listener");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread server([&] {
        while (!stop) {
            pollfd p{lfd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept(lfd, nullptr, nullptr);
            if (c < 0) continue;
            zv::PeerIdentity who;
            zv::auth::serverHandshake(c, who, 5000);
            ::close(c);
        }
    });
    for (auto _ : st) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        linger lg{1, 0};  // no TIME_WAIT pile-up
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            zv::auth::clientHandshake(fd, 5000) != 0)
            st.SkipWithError("handshake failed");
        ::close(fd);
    }
    stop = true;
    server.join();
    ::close(lfd);
    st.counters["connects_per_s"] =
        benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawAuthenticatedConnect)->MinTime(1.0)->UseRealTime();

// One resource manager notice (193) naming this host, as the local master sends it.
bool sendNotice(int port) {
    class NoticeOut : public OutboundTransAction {
    public:
        NoticeOut() : OutboundTransAction(CMD_RESD_Notify, ZV_STREAM_SOCKET) {
            senderType = ZV_ROUTE_MASTER;
            receiverType = ZV_ROUTE_SCHEDD;
        }
        void do_command() override {
            string host("localhost");
            result = stream->route(host) && stream->endofrecord(TRUE) ? 1 : 0;
        }
    } t;
    std::unique_ptr<NetRecordStream> s(zv::openStreamConnection("127.0.0.1", port, 5000));
    if (!s || !t.executeCommand(s.get())) return false;
    EOTCmd eot(ZV_STREAM_SOCKET);
    eot.executeCommand(s.get());
    t.stream = nullptr;
    return true;
}

void BM_SubmitWithNotices(benchmark::State& st) {
    if (!started(st)) return;
    Scheduler& s = scheduler();
    const int total = static_cast<int>(st.range(0)), threads = 10;
    std::atomic<int> acked{0}, notices{0}, hung{0};
    double secs = 0;
    for (auto _ : st) {
        std::atomic<bool> done{false};
        auto t0 = std::chrono::steady_clock::now();
        std::thread noticer([&] {
            while (!done) {
                if (sendNotice(s.port)) ++notices;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        std::thread watchdog([&] {
            auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (!done && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!done) {
                hung = 1;
                ::kill(s.schedd->pid(), SIGKILL);
            }
        });
        burst(
            s, threads, total, [&] { return hung.load() != 0; },
            [&](const zvsubmit::SubmitResult& r) {
                if (r.ok) ++acked;
            });
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        done = true;
        noticer.join();
        watchdog.join();
    }
    st.counters["acknowledged"] = acked.load();
    st.counters["jobs_per_s"] = acked.load() / secs;
    st.counters["notices"] = notices.load();
    st.counters["hung"] = hung.load();
}
BENCHMARK(BM_SubmitWithNotices)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Starts the killed scheduler again on its spool (its output in out); its log from
// logBefore on, once it is ready.
std::string restarted(Scheduler& s, size_t logBefore, const char* out) {
    s.schedd = std::make_unique<zvtest::Child>(
        std::vector<std::string>{schedulerProgram(), "-f", "-c", s.dir.path()}, s.env(), s.dir.file(out));
    zvtest::waitFor(
        [&] {
            return zvtest::readFile(s.dir.file("log/SchedLog")).find("ready: stream port", logBefore) !=
                   std::string::npos;
        },
        std::chrono::seconds(120));
    return zvtest::readFile(s.dir.file("log/SchedLog")).substr(logBefore);
}

// Durability under load: a burst of submissions from 32 clients, the scheduler killed
// with SIGKILL right after the last acknowledgement, then started again on the same
// spool. Every acknowledged job must be back (its step re-queued from the job queue)
// with its spooled executable; "lost" counts those that are not.
void BM_KillAfterBurst(benchmark::State& st) {
    if (!started(st)) return;
    Scheduler& s = scheduler();
    const int total = static_cast<int>(st.range(0)), threads = 32;
    std::vector<std::string> acked;
    std::mutex m;
    double secs = 0;
    for (auto _ : st) {
        auto t0 = std::chrono::steady_clock::now();
        burst(
            s, threads, total, [] { return false; },
            [&](const zvsubmit::SubmitResult& r) {
                if (!r.ok) return;
                std::lock_guard<std::mutex> g(m);
                acked.push_back(r.jobId);
            });
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ::kill(s.schedd->pid(), SIGKILL);
        s.schedd.reset();
    }
    // Started again: the queued steps it re-queues are the jobs it kept.
    std::string log = restarted(s, zvtest::readFile(s.dir.file("log/SchedLog")).size(), "schedd2.out");
    int lost = 0, noFile = 0;
    for (const std::string& id : acked)
        if (log.find("Step " + id + ".0 is marked Idle.") == std::string::npos) ++lost;
    // The executables still only in the job queue are written once the scheduler is idle.
    auto missing = [&] {
        int n = 0;
        for (const std::string& id : acked) {
            int key = std::atoi(id.substr(id.rfind('.') + 1).c_str());
            char name[64];
            std::snprintf(name, sizeof name, "spool/job%06d.ickpt.0", key);
            if (::access(s.dir.file(name).c_str(), F_OK) != 0) ++n;
        }
        return n;
    };
    zvtest::waitFor([&] { return (noFile = missing()) == 0; }, std::chrono::seconds(60));
    st.counters["acknowledged"] = static_cast<double>(acked.size());
    st.counters["jobs_per_s"] = acked.size() / secs;
    st.counters["lost"] = lost;
    st.counters["missing_files"] = noFile;
}
BENCHMARK(BM_KillAfterBurst)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The scheduler killed with SIGKILL in the middle of a burst from 32 clients (at the
// quarter's acknowledgement), then started again on the same spool. Counted by what
// each submitter was told and whether its job is back in the queue:
// "not_submitted_but_queued" are submitters told their job was not submitted although
// it is queued (none may be); "may_be_queued" got no answer after the files and were
// told so, "of_them_queued" of those are queued; "lost" are acknowledged jobs not back.
void BM_KillDuringBurst(benchmark::State& st) {
    if (!started(st)) return;
    Scheduler& s = scheduler();
    const int total = static_cast<int>(st.range(0)), threads = 32;
    std::vector<zvsubmit::SubmitResult> results;
    std::mutex m;
    size_t logBefore = 0;
    for (auto _ : st) {
        std::atomic<int> acked{0};
        burst(
            s, threads, total, [] { return false; },
            [&](const zvsubmit::SubmitResult& r) {
                if (r.ok && ++acked == total / 4) ::kill(s.schedd->pid(), SIGKILL);
                std::lock_guard<std::mutex> g(m);
                results.push_back(r);
            });
        s.schedd.reset();
        // Started again: the queued steps it re-queues are the jobs it kept.
        logBefore = zvtest::readFile(s.dir.file("log/SchedLog")).size();
    }
    std::string log = restarted(s, logBefore, "schedd3.out");
    auto queued = [&](const std::string& id) {
        return !id.empty() && log.find("Step " + id + ".0 is marked Idle.") != std::string::npos;
    };
    int ok = 0, lost = 0, told = 0, toldQueued = 0, wrong = 0, refused = 0;
    for (const zvsubmit::SubmitResult& r : results) {
        if (r.ok) {
            ++ok;
            if (!queued(r.jobId)) ++lost;
        } else if (r.mayBeQueued) {
            ++told;
            if (queued(r.jobId)) ++toldQueued;
        } else if (queued(r.jobId)) {
            ++wrong;
        } else {
            ++refused;
        }
    }
    st.counters["acknowledged"] = ok;
    st.counters["lost"] = lost;
    st.counters["may_be_queued"] = told;
    st.counters["of_them_queued"] = toldQueued;
    st.counters["not_submitted_but_queued"] = wrong;
    st.counters["not_submitted"] = refused;
}
BENCHMARK(BM_KillDuringBurst)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
