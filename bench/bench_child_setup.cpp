// Cost of a child's set-up for a step, beside the raw reference of the same run:
//   raw:       fork, execve("/bin/true"), waitpid, nothing else;
//   plain:     Process::spawnv of /bin/true and wait, as root;
//   as_user:   the same as a test user with its groups, limits, umask, nice and a
//              new session (the task's set-up);
//   zvsetpenv: the identity taken by zvsetpenv with USER, HOME and SHELL filled,
//              over a task environment of 60 entries.
// Needs root (test users are created and removed).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "process/LoginEnv.h"
#include "process/Process.h"
#include "test_users.h"

namespace {

zvtest::TestUsers* users() {
    // Removed again at exit.
    static zvtest::TestUsers u;
    return &u;
}

char* const kArgv[] = {const_cast<char*>("/bin/true"), nullptr};

void BM_raw(benchmark::State& st) {
    for (auto _ : st) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execv(kArgv[0], kArgv);
            _exit(127);
        }
        int s;
        ::waitpid(pid, &s, 0);
    }
}

void BM_plain(benchmark::State& st) {
    for (auto _ : st) {
        Process p;
        if (p.spawnv(nullptr, 0, nullptr, kArgv[0], kArgv) < 0) st.SkipWithError("spawn failed");
        p.wait();
    }
}

void BM_as_user(benchmark::State& st) {
    if (::geteuid() != 0 || !users()->ok()) {
        st.SkipWithError("needs root and test users");
        return;
    }
    for (auto _ : st) {
        Process p;
        p.runAsUser(users()->owner.name.c_str());
        p.setLimits({{RLIMIT_CPU, 100, 100}, {RLIMIT_CORE, 0, 0}, {RLIMIT_FSIZE, 1 << 30, 1 << 30}});
        p.setUmask(022);
        p.setNice(1);
        p.setProcessGroup(Process::Group::Session);
        if (p.spawnv(nullptr, -1, nullptr, kArgv[0], kArgv) < 0) st.SkipWithError("spawn failed");
        p.wait();
    }
}

void BM_zvsetpenv(benchmark::State& st) {
    if (::geteuid() != 0 || !users()->ok()) {
        st.SkipWithError("needs root and test users");
        return;
    }
    static ZvLogin login;
    loginOf(users()->owner.name.c_str(), login);
    std::vector<std::string> store = {"USER=", "HOME=", "PATH=/usr/bin:/bin", "SHELL="};
    for (int i = 0; i < 56; ++i) store.push_back("VAR" + std::to_string(i) + "=value" + std::to_string(i));
    std::vector<char*> env;
    for (std::string& s : store) env.push_back(s.data());
    env.push_back(nullptr);
    struct Penv : Process {
        int execIt() override {
            return zvsetpenv(login.pw.name.c_str(), &login, 9, request().envp, request().argv);
        }
    };
    for (auto _ : st) {
        Penv p;
        p.setProcessGroup(Process::Group::Session);
        if (p.spawnve(nullptr, -1, nullptr, kArgv[0], kArgv, env.data()) < 0)
            st.SkipWithError("spawn failed");
        p.wait();
    }
}

}  // namespace

BENCHMARK(BM_raw)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_plain)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_as_user)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_zvsetpenv)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
