// Node daemon costs beside a raw reference of the same run:
//   context report: build and encode one machine context (20), and send it over a
//     socket pair; reference: memcpy of the same bytes.
//   walk_tree: a process snapshot over fixture trees of 1,000 and 10,000 processes
//     and over the real /proc; reference: reading the same stat files raw.
//   evaluate_bool: a five-term expression parsed once; reference: the same test in C++.
//   tracking: register, suspend and resume a 100-process tree in a cgroup2 group,
//     its starter moved by the registration or the tree born in a group kept for it;
//     a step's group made and its starter with 99 children started in it (the
//     starter born in the group, as the node daemon spawns one), beside the same
//     program moved into its group after the spawn and beside a raw clone3 into an
//     existing group. The "starter" is bench_tree_starter: it forks 99 children
//     that pause, then writes one byte on the descriptor it is given.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ContextReport.h"
#include "ProcessTable.h"
#include "StartdMachine.h"
#include "base/BoolExpr.h"
#include "net/MachineGroup.h"
#include "process/Process.h"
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

class TreeStarter : public Process {};

// Killed processes leave their tracking group a moment after they end, and until
// then the kernel answers "busy" to the group's removal: retried for up to 2 s, as
// the node daemon does. 0 once removed, else -1 with errno set.
template <class Remove>
int removeGroup(Remove remove) {
    int rc = remove();
    for (int waited = 0; rc != 0 && errno == EBUSY && waited < 2000; waited += 10) {
        ::usleep(10000);
        rc = remove();
    }
    return rc;
}

// Reads the starter's byte (the whole tree is up); false after 10 s.
bool treeUp(int fd) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, 10000) == 1 && ::read(fd, &c, 1) == 1;
}

// Tracking: a starter with 99 children in one group; register, suspend, resume.
// mode 0: the starter is moved into its group by the registration while it is one
// process (its children are born inside); mode 1: the starter is born in a group
// kept for it (as a prestarted starter is), its 99 children too, and the whole
// 100-process tree is registered afterwards.
void BM_TrackingCgroup(benchmark::State& st) {
    const int mode = static_cast<int>(st.range(0));
    std::string nodeName = "bench" + std::to_string(::getpid()) + "." + std::to_string(mode);
    CgroupTrackingBackend b{string(nodeName.c_str())};
    string why;
    if (!b.loaded(why)) {
        st.SkipWithError(why.c_str());
        return;
    }
    std::vector<double> reg;
    double sus = 0, res = 0;
    int rounds = 0;
    std::string error;
    for (auto _ : st) {
        int go[2];
        pid_t starter = -1;
        TreeStarter* p = nullptr;
        if (mode == 0) {
            (void)!::pipe(go);
            starter = ::fork();
            if (starter == 0) {
                char c;
                (void)!::read(go[0], &c, 1);  // in its group: the children are born inside
                for (int i = 0; i < 99; ++i)
                    if (::fork() == 0)
                        for (;;) ::pause();
                for (;;) ::pause();
            }
        } else {
            st.PauseTiming();
            (void)!::pipe2(go, O_CLOEXEC);
            p = new TreeStarter();
            string group;
            int fd = b.openSpawnGroup(group);
            p->spawnIntoCgroup(fd);
            int dup = ::fcntl(go[1], F_DUPFD_CLOEXEC, 3);
            int fds[4] = {0, 1, 2, dup};
            std::string self = ZV_BENCH_TREE_STARTER;
            char three[] = "3";
            char* argv[] = {const_cast<char*>(self.c_str()), three, nullptr};
            char* envp[] = {nullptr};
            starter = p->spawnve(nullptr, 4, fds, argv[0], argv, envp);
            ::close(dup);
            b.parkSpawnGroup(fd, group, starter, Process::lastSpawnBornInCgroup());
            ::close(go[1]);
            go[1] = -1;
            if (!treeUp(go[0]) && error.empty()) error = "the tree did not start";
            st.ResumeTiming();
        }
        char cmd[64];
        auto t0 = std::chrono::steady_clock::now();
        std::snprintf(cmd, sizeof cmd, "2,%d", starter);
        b.command(string(cmd));
        auto t1 = std::chrono::steady_clock::now();
        reg.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        st.PauseTiming();
        if (mode == 0) (void)!::write(go[1], "x", 1);
        for (int waited = 0; b.jobProcesses(starter).size() < 100 && waited < 10000; ++waited) ::usleep(1000);
        if (b.jobProcesses(starter).size() != 100 && error.empty())
            error = "tree not whole in its group: " + std::to_string(b.jobProcesses(starter).size());
        ::close(go[0]);
        if (go[1] >= 0) ::close(go[1]);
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
        if (p) {
            p->wait();
            delete p;
        } else {
            ::waitpid(starter, nullptr, 0);
        }
        while (!b.jobProcesses(starter).empty()) ::usleep(1000);
        b.endJob(starter);
        st.ResumeTiming();
    }
    std::sort(reg.begin(), reg.end());
    st.counters["register_p50_ms"] = reg[reg.size() / 2];
    st.counters["register_min_ms"] = reg.front();
    st.counters["register_max_ms"] = reg.back();
    st.counters["suspend_ms"] = sus / rounds;
    st.counters["resume_ms"] = res / rounds;
    ::rmdir(b.base().c_str());
    if (!error.empty()) st.SkipWithError(error.c_str());
}
BENCHMARK(BM_TrackingCgroup)->Arg(0)->Arg(1)->Iterations(11)->Unit(benchmark::kMillisecond);

// mode 0: born in a group made for it (openSpawnGroup, spawn, adopt, register);
// mode 1: spawned, then registered by moving it (the tree is born after the move);
// mode 2: raw clone3 with CLONE_INTO_CGROUP into a group that already exists.
void BM_TrackingTreeStart(benchmark::State& st) {
    const int mode = static_cast<int>(st.range(0));
    std::string nodeName = "benchtree" + std::to_string(::getpid()) + "." + std::to_string(mode);
    CgroupTrackingBackend b{string(nodeName.c_str())};
    string why;
    if (!b.loaded(why)) {
        st.SkipWithError(why.c_str());
        return;
    }
    std::string self = ZV_BENCH_TREE_STARTER;
    std::vector<double> ms, trackMs, spawnMs;
    int outside = 0;
    std::string error;
    for (auto _ : st) {
        int up[2];
        (void)!::pipe2(up, O_CLOEXEC);
        std::string fdArg = std::to_string(up[1]);
        char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(fdArg.c_str()), nullptr};
        char* envp[] = {nullptr};
        pid_t pid = -1;
        std::string rawDir;
        int rawFd = -1;
        if (mode == 2) {
            st.PauseTiming();
            rawDir = std::string(b.base().c_str()) + "/raw";
            ::mkdir(rawDir.c_str(), 0755);
            rawFd = ::open(rawDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            st.ResumeTiming();
        }
        auto t0 = std::chrono::steady_clock::now();
        TreeStarter* p = nullptr;
        if (mode == 2) {
            struct {
                uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid,
                    set_tid_size, cgroup;
            } ca{};
            ca.flags = 0x200000000ULL;  // CLONE_INTO_CGROUP
            ca.exit_signal = SIGCHLD;
            ca.cgroup = static_cast<uint64_t>(rawFd);
            pid = static_cast<pid_t>(::syscall(SYS_clone3, &ca, sizeof ca));
            if (pid == 0) {
                ::fcntl(up[1], F_SETFD, 0);
                ::execve(argv[0], argv, envp);
                ::_exit(127);
            }
        } else {
            p = new TreeStarter();
            string group;
            auto g0 = std::chrono::steady_clock::now();
            int fd = mode == 0 ? b.openSpawnGroup(group) : -1;
            auto g1 = std::chrono::steady_clock::now();
            p->spawnIntoCgroup(fd);
            int dup = ::fcntl(up[1], F_DUPFD_CLOEXEC, 3);
            int fds[4] = {0, 1, 2, dup};
            fdArg = "3";
            argv[1] = const_cast<char*>(fdArg.c_str());
            pid = p->spawnve(nullptr, 4, fds, argv[0], argv, envp);
            ::close(dup);
            auto g2 = std::chrono::steady_clock::now();
            if (fd >= 0) b.adoptSpawnGroup(fd, group, pid, Process::lastSpawnBornInCgroup());
            char cmd[64];
            std::snprintf(cmd, sizeof cmd, "2,%d", pid);
            b.command(string(cmd));
            auto g3 = std::chrono::steady_clock::now();
            trackMs.push_back(std::chrono::duration<double, std::milli>((g1 - g0) + (g3 - g2)).count());
            spawnMs.push_back(std::chrono::duration<double, std::milli>(g2 - g1).count());
        }
        ::close(up[1]);
        bool ok = treeUp(up[0]);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        st.PauseTiming();
        ::close(up[0]);
        if (mode == 2) {
            int kill = ::open((rawDir + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
            (void)!::write(kill, "1", 1);
            ::close(kill);
            ::waitpid(pid, nullptr, 0);
            ::close(rawFd);
            if (removeGroup([&] { return ::rmdir(rawDir.c_str()); }) != 0 && error.empty())
                error = "cannot remove the group " + rawDir + ": " + std::strerror(errno);
        } else {
            size_t inside = b.jobProcesses(pid).size();
            if ((!ok || (mode == 0 && inside != 100)) && error.empty())
                error = "tree not whole in its group: " + std::to_string(inside) + (ok ? "" : " (no start)");
            outside += 100 - static_cast<int>(inside);
            b.killJob(pid);
            p->wait();
            delete p;
            while (!b.jobProcesses(pid).empty()) ::usleep(1000);
            if (removeGroup([&] { return b.endJob(pid); }) != 0 && error.empty())
                error = std::string("cannot remove the tracking group: ") + std::strerror(errno);
        }
        st.ResumeTiming();
    }
    std::sort(ms.begin(), ms.end());
    st.counters["p50_ms"] = ms[ms.size() / 2];
    st.counters["p10_ms"] = ms[ms.size() / 10];
    st.counters["p90_ms"] = ms[ms.size() * 9 / 10];
    st.counters["born_outside"] = outside;
    for (auto* v : {&trackMs, &spawnMs}) std::sort(v->begin(), v->end());
    if (!trackMs.empty()) {
        st.counters["track_p50_ms"] = trackMs[trackMs.size() / 2];
        st.counters["spawn_p50_ms"] = spawnMs[spawnMs.size() / 2];
    }
    ::rmdir(b.base().c_str());
    if (!error.empty()) st.SkipWithError(error.c_str());
}
BENCHMARK(BM_TrackingTreeStart)->Arg(0)->Arg(1)->Arg(2)->Iterations(21)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
