// Node daemon costs beside a raw reference of the same run:
//   context report: build and encode one machine context (20), and send it over a
//     socket pair; reference: memcpy of the same bytes.
//   walk_tree: a process snapshot over fixture trees of 1,000 and 10,000 processes
//     and over the real /proc; reference: reading the same stat files raw.
//   evaluate_bool: a five-term expression parsed once; reference: the same test in C++.
//   tracking: register, suspend and resume a 100-process tree in a cgroup2 group.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ContextReport.h"
#include "ProcessTable.h"
#include "StartdMachine.h"
#include "base/BoolExpr.h"
#include "net/MachineGroup.h"
#include "process/ProcessTracking.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace {

StartdMachine* node() {
    static StartdMachine* m = [] {
        StartdMachine* n = new StartdMachine("benchnode");
        n->readers.read_proc_fs();
        n->set_architecture("x86_64");
        n->set_opsys("Linux");
        n->set_startd_state("Idle");
        std::vector<int> cpus;
        for (int i = 0; i < 16; ++i) cpus.push_back(i);
        n->set_cpu_inventory(cpus, cpus);
        std::vector<CpuCore> cores;
        for (int i = 0; i < 8; ++i) cores.push_back({i, {i, i + 8}});
        n->set_core_list(cores);
        n->set_adapters({{"eth0", "10.0.0.5", "255.255.255.0", 0, 0, {}}});
        return n;
    }();
    return m;
}

ZvMachineGroupInstance* group() {
    static ZvMachineGroupInstance* g = [] {
        auto* x = new ZvMachineGroupInstance();
        x->get_ref("bench");
        x->name = "default.0";
        x->group = "default";
        x->level = "1.0";
        return x;
    }();
    return g;
}

void BM_ContextReportBuild(benchmark::State& st) {
    Machine peer("peer");
    peer.setVersion(212);
    bool ok = true;
    for (auto _ : st)
        benchmark::DoNotOptimize(zv_encode_machine_context(node(), group(), ZV_ROUTE_CM, &peer, ok));
}
BENCHMARK(BM_ContextReportBuild);

void BM_ContextReportBuildAndSend(benchmark::State& st) {
    Machine peer("peer");
    peer.setVersion(212);
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    FileDesc* fd = new FileDesc(sv[0], FileDesc::UNIX_STREAM);
    NetRecordStream out(fd, true);
    std::vector<char> sink(1 << 20);
    bool ok = true;
    for (auto _ : st) {
        std::vector<char> b = zv_encode_machine_context(node(), group(), ZV_ROUTE_CM, &peer, ok);
        out.encode();
        out.routeBytes(b);
        out.endofrecord(TRUE);
        ssize_t n = ::read(sv[1], sink.data(), sink.size());
        benchmark::DoNotOptimize(n);
    }
    ::close(sv[1]);
}
BENCHMARK(BM_ContextReportBuildAndSend);

void BM_ContextReportRawCopy(benchmark::State& st) {
    Machine peer("peer");
    bool ok = true;
    std::vector<char> b = zv_encode_machine_context(node(), group(), ZV_ROUTE_CM, &peer, ok);
    std::vector<char> dst(b.size());
    for (auto _ : st) {
        std::memcpy(dst.data(), b.data(), b.size());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ContextReportRawCopy);

std::string fixture(int procs) {
    static std::string dirs[2];
    std::string& d = dirs[procs > 1000 ? 1 : 0];
    if (!d.empty()) return d;
    char tmpl[] = "/tmp/zvbench.XXXXXX";
    d = ::mkdtemp(tmpl);
    ::mkdir((d + "/proc").c_str(), 0755);
    std::string tail;
    for (int f = 4; f < 45; ++f) tail += " 7";
    for (int p = 1; p <= procs; ++p) {
        std::string dir = d + "/proc/" + std::to_string(p);
        ::mkdir(dir.c_str(), 0755);
        std::string line =
            std::to_string(p) + " (proc " + std::to_string(p) + ") S " + std::to_string(p / 2) + tail + "\n";
        int fd = ::open((dir + "/stat").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    }
    return d;
}

void BM_WalkTreeFixture(benchmark::State& st) {
    ProcessTable t;
    t.setRoot(string(fixture(static_cast<int>(st.range(0))).c_str()));
    for (auto _ : st) benchmark::DoNotOptimize(t.walk_tree());
    st.counters["procs"] = t.numProcs();
}
BENCHMARK(BM_WalkTreeFixture)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_WalkTreeRealProc(benchmark::State& st) {
    ProcessTable t;
    for (auto _ : st) benchmark::DoNotOptimize(t.walk_tree());
    st.counters["procs"] = t.numProcs();
}
BENCHMARK(BM_WalkTreeRealProc)->Unit(benchmark::kMillisecond);

// Raw reference: open and read every stat file of the fixture once.
void BM_StatFilesRaw(benchmark::State& st) {
    std::string d = fixture(static_cast<int>(st.range(0)));
    char buf[1024];
    for (auto _ : st)
        for (int p = 1; p <= st.range(0); ++p) {
            int fd = ::open((d + "/proc/" + std::to_string(p) + "/stat").c_str(), O_RDONLY);
            benchmark::DoNotOptimize(::read(fd, buf, sizeof buf));
            ::close(fd);
        }
}
BENCHMARK(BM_StatFilesRaw)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_EvaluateBool(benchmark::State& st) {
    auto e = BoolExpr::parse(
        string("KeyboardIdle > 900 && LoadAvg < 0.5 && Memory >= 1024 && Arch == \"x86_64\" || Cpus > 64"));
    ExprValues m;
    m.set("KeyboardIdle", 1000);
    m.set("LoadAvg", 0.25);
    m.set("Memory", 2048);
    m.set("Arch", string("x86_64"));
    m.set("Cpus", 16);
    int r = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(e->evaluate(&r, &m, nullptr));
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_EvaluateBool);

void BM_EvaluateRawCxx(benchmark::State& st) {
    volatile double idle = 1000, load = 0.25, mem = 2048, cpus = 16;
    std::string arch = "x86_64";
    for (auto _ : st) {
        bool r = (idle > 900 && load < 0.5 && mem >= 1024 && arch == "x86_64") || cpus > 64;
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_EvaluateRawCxx);

// Tracking: a starter with 99 children in one group; register, suspend, resume.
void BM_TrackingCgroup(benchmark::State& st) {
    std::string nodeName = "bench" + std::to_string(::getpid());
    CgroupTrackingBackend b{string(nodeName.c_str())};
    string why;
    if (!b.loaded(why)) {
        st.SkipWithError(why.c_str());
        return;
    }
    double reg = 0, sus = 0, res = 0;
    int rounds = 0;
    for (auto _ : st) {
        int go[2];
        (void)!::pipe(go);
        pid_t starter = ::fork();
        if (starter == 0) {
            char c;
            (void)!::read(go[0], &c, 1);  // in its group: the children are born inside
            for (int i = 0; i < 99; ++i)
                if (::fork() == 0)
                    for (;;) ::pause();
            for (;;) ::pause();
        }
        char cmd[64];
        auto t0 = std::chrono::steady_clock::now();
        std::snprintf(cmd, sizeof cmd, "2,%d", starter);
        b.command(string(cmd));
        auto t1 = std::chrono::steady_clock::now();
        reg += std::chrono::duration<double, std::milli>(t1 - t0).count();
        st.PauseTiming();
        (void)!::write(go[1], "x", 1);
        while (b.jobProcesses(starter).size() < 100) ::usleep(1000);
        ::close(go[0]);
        ::close(go[1]);
        st.ResumeTiming();
        t1 = std::chrono::steady_clock::now();
        std::snprintf(cmd, sizeof cmd, "4,%d,0", starter);
        b.command(string(cmd));
        auto t2 = std::chrono::steady_clock::now();
        std::snprintf(cmd, sizeof cmd, "5,%d,0", starter);
        b.command(string(cmd));
        auto t3 = std::chrono::steady_clock::now();
        sus += std::chrono::duration<double, std::milli>(t2 - t1).count();
        res += std::chrono::duration<double, std::milli>(t3 - t2).count();
        ++rounds;
        st.PauseTiming();
        b.killJob(starter);
        ::waitpid(starter, nullptr, 0);
        while (!b.jobProcesses(starter).empty()) ::usleep(1000);
        b.endJob(starter);
        st.ResumeTiming();
    }
    st.counters["register_ms"] = reg / rounds;
    st.counters["suspend_ms"] = sus / rounds;
    st.counters["resume_ms"] = res / rounds;
    ::rmdir(b.base().c_str());
}
BENCHMARK(BM_TrackingCgroup)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
