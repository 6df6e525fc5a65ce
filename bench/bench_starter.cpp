// Starter overhead for a serial /bin/true step of a test user, under the node
// daemon stand-in (zv_fakestartd):
//   plain     the starter's exec to its final status report and exit, no prologs
//   stages    the same with the administrator prolog and epilog, the user
//             environment prolog and the privilege check (/bin/true scripts)
//   parallel  eight steps at a time, each with its own starter and stand-in: step
//             starts per second over the rounds
// Raw reference: fork, the identity switch and the exec of /bin/true as the user.
// Usage: bench_starter [rounds [other starter]]   (default 40). Run as root. Prints
// median, p99, min and max in milliseconds. With another starter program (an
// earlier build), its steps alternate with this build's, round by round, so that
// both see the same load.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/config/shmguard.h"
#include "child.h"
#include "frame/NetProcess.h"
#include "test_users.h"
#include "testsupport.h"

using namespace zvtest;
using Clock = std::chrono::steady_clock;
extern char** environ;

namespace {

const std::string kBuild = ZV_BENCH_BUILD_DIR;
const std::string kStarter = kBuild + "/starter/Zorv_starter";
const std::string kFake = kBuild + "/tests/starter/zv_fakestartd";
const std::string kCheckPrivDir = kBuild + "/helpers/zvcheckpriv";

double ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Stats {
    std::vector<double> v;
    std::string text() {
        if (v.empty()) return "no samples";
        std::sort(v.begin(), v.end());
        size_t p99 = std::min(v.size() - 1, static_cast<size_t>(v.size() * 0.99));
        char buf[160];
        std::snprintf(buf, sizeof buf, "median %.2f ms, p99 %.2f (min %.2f, max %.2f, n=%zu)",
                      v[v.size() / 2], v[p99], v.front(), v.back(), v.size());
        return buf;
    }
};

void chownTo(const std::string& p, const TestUser& u) {
    if (::chown(p.c_str(), u.uid, u.gid) != 0) std::perror(p.c_str());
}

// One machine: configuration, directories and one stand-in per slot.
struct Node {
    TempDir dir;
    KeyRange keys;
    TestUsers& users;
    std::vector<std::unique_ptr<Child>> fakes;

    explicit Node(TestUsers& u) : users(u) {
        for (const char* d : {"comm", "log", "execute", "scripts"}) ::mkdir(dir.file(d).c_str(), 0755);
        ::chmod(dir.path().c_str(), 0755);
        chownTo(dir.file("comm"), users.admin);
        chownTo(dir.file("execute"), users.admin);
    }
    std::vector<std::string> env() {
        return {"ZORV_CONFIG=" + dir.file("Zorv.cfg"), "ZORV_MAIL_DIR=" + dir.path()};
    }
    std::string script(const std::string& name) {
        std::string p = dir.file("scripts/" + name);
        writeFile(p, "#!/bin/sh\nexit 0\n");
        ::chmod(p.c_str(), 0755);
        return p;
    }
    bool configure(bool stages) {
        char base[32];
        std::snprintf(base, sizeof base, "0x%08x", keys.base);
        writeFile(dir.file("Zorv.cfg"),
                  "ZorvUserid = " + users.admin.name + "\nZorvGroupid = " + users.admin.name +
                      "\nZorvConfig = Zorv_config\nZorvConfigShmKeyBase = " + base + "\n");
        std::string c = "ADMINISTRATORS = root\nCOMM = " + dir.file("comm") + "\nLOG = " + dir.file("log") +
                        "\nSTARTER_LOG = " + dir.file("log/StarterLog") +
                        "\nEXECUTE = " + dir.file("execute") + "\nSTARTER_PROGRAM = " + kCheckPrivDir +
                        "/Zorv_starter\nSTARTD_STREAM_PORT = " + std::to_string(freePort()) + "\n";
        if (stages)
            c += "JOB_PROLOG = " + script("prolog") + "\nJOB_EPILOG = " + script("epilog") +
                 "\nJOB_USER_PROLOG = " + script("ueprolog") + "\n";
        c += "[machine " + ZvNetProcess::localHostName() + "]\nSTARTD = true\n";
        writeFile(dir.file("Zorv_config"), c);
        Child cfg({kBuild + "/configurator/Zorv_configurator"}, env(), dir.file("configurator.out"));
        return cfg.exitCode() == 0;
    }
    // The node daemon stand-in on COMM/startd_stream, the administrator's.
    bool startFake(const std::string& comm, const std::string& job, const std::string& step) {
        std::string sock = comm + "/startd_stream";
        std::remove(sock.c_str());
        fakes.push_back(
            std::make_unique<Child>(std::vector<std::string>{kFake, "-f", "-c", comm, "-s", sock, "-e",
                                                             dir.file("events"), "-J", job, "-k", step},
                                    env(), dir.file("fake.out")));
        if (!waitFor([&] { return ::access(sock.c_str(), F_OK) == 0; })) return false;
        chownTo(sock, users.admin);
        return true;
    }
    std::string job(bool stages) {
        std::string p = dir.file(stages ? "stages.job" : "plain.job");
        writeFile(
            p, "user=" + users.owner.name + "\niwd=/tmp\nexe=/bin/true\n" + (stages ? "flags=16384\n" : ""));
        return p;
    }
    // CPU time of the last step's starter and the children it waited for (ms).
    double lastCpu = 0;
    // One step: the starter's exec to its exit (which follows the final report),
    // waited for as the raw reference is (a blocking waitpid, no polling).
    double runStep(const std::string& step, const std::string& program = kStarter) {
        std::vector<std::string> args = {program, "-p", "213", "-s", step, "-c", dir.file("comm")};
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "ZORV_", 5) != 0) envs.push_back(*e);
        for (const std::string& e : env()) envs.push_back(e);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        std::string out = dir.file("starter.out");
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        auto t0 = Clock::now();
        pid_t pid = -1;
        int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return -1;
        int st = 0;
        struct rusage ru {};
        while (::wait4(pid, &st, 0, &ru) < 0 && errno == EINTR) {
        }
        auto t1 = Clock::now();
        lastCpu = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
                  (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
        return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? ms(t0, t1) : -1;
    }
};

// Fork, identity switch and exec of /bin/true as the user.
double rawSpawn(const TestUser& u) {
    auto t0 = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        gid_t g = u.gid;
        if (::setgroups(1, &g) != 0 || ::setgid(u.gid) != 0 || ::setuid(u.uid) != 0) ::_exit(1);
        ::execl("/bin/true", "true", nullptr);
        ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return ms(t0, Clock::now());
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_starter: run as root\n");
        return 1;
    }
    TestUsers users;
    if (!users.ok()) {
        std::fprintf(stderr, "bench_starter: %s\n", users.why().c_str());
        return 1;
    }
    const std::string other = argc > 2 ? argv[2] : "";
    Stats raw, plain, stages, otherPlain, otherStages, plainCpu, stagesCpu, otherPlainCpu, otherStagesCpu;
    for (bool withStages : {false, true}) {
        Node node(users);
        if (!node.configure(withStages)) return 1;
        if (!node.startFake(node.dir.file("comm"), node.job(withStages), "b.1.0")) return 1;
        Stats& out = withStages ? stages : plain;
        Stats& otherOut = withStages ? otherStages : otherPlain;
        for (int i = 0; i < rounds; ++i) {
            // The raw reference in the same rounds, under the same load.
            if (!withStages) raw.v.push_back(rawSpawn(users.owner));
            double t = node.runStep("b.1.0");
            (withStages ? stagesCpu : plainCpu).v.push_back(node.lastCpu);
            double o = other.empty() ? 0 : node.runStep("b.1.0", other);
            if (!other.empty()) (withStages ? otherStagesCpu : otherPlainCpu).v.push_back(node.lastCpu);
            if (t < 0 || o < 0) {
                std::fprintf(stderr, "bench_starter: a step failed\n");
                return 1;
            }
            out.v.push_back(t);
            if (!other.empty()) otherOut.v.push_back(o);
        }
    }
    // Eight steps at a time: eight machines' worth of configuration and stand-ins on
    // this one, a starter for each at once, round after round.
    double perSecond = 0;
    {
        const int kAtOnce = 8;
        std::vector<std::unique_ptr<Node>> nodes;
        for (int k = 0; k < kAtOnce; ++k) {
            nodes.push_back(std::make_unique<Node>(users));
            if (!nodes.back()->configure(false)) return 1;
            if (!nodes.back()->startFake(nodes.back()->dir.file("comm"), nodes.back()->job(false), "b.1.0"))
                return 1;
        }
        auto t0 = Clock::now();
        int done = 0;
        for (int r = 0; r < std::max(1, rounds / 4); ++r) {
            std::vector<std::thread> ts;
            for (auto& n : nodes) ts.emplace_back([&n] { n->runStep("b.1.0"); });
            for (auto& t : ts) t.join();
            done += kAtOnce;
        }
        perSecond = done / (ms(t0, Clock::now()) / 1000.0);
    }
    std::printf("raw fork+setuid+exec of /bin/true: %s\n", raw.text().c_str());
    std::printf("serial /bin/true step, no prologs: %s\n", plain.text().c_str());
    std::printf("serial /bin/true step, prologs, epilog, check: %s\n", stages.text().c_str());
    std::printf("  CPU of the starter and its children: no prologs %s; with them %s\n",
                plainCpu.text().c_str(), stagesCpu.text().c_str());
    if (!other.empty()) {
        std::printf("other starter, no prologs: %s\n", otherPlain.text().c_str());
        std::printf("other starter, prologs, epilog, check: %s\n", otherStages.text().c_str());
        std::printf("  CPU of the other starter and its children: no prologs %s; with them %s\n",
                    otherPlainCpu.text().c_str(), otherStagesCpu.text().c_str());
    }
    std::printf("eight steps at a time: %.1f step starts per second\n", perSecond);
    return 0;
}
