// Master benchmarks on one machine, with the master tests' test daemon in every slot
// (it starts at once and honours SIGTERM):
//   start-up   Zorv_master -f to every configured daemon ready (raw: the four test
//              daemons started directly, to all ready)
//   restart    SIGSEGV to the scheduler's test daemon to its successor ready (raw: one
//              test daemon started directly, to ready)
//   fan-out    a Control drain order to its receipt by the node daemon (raw: the same
//              client's Control round trip with a code that forwards nothing)
//   shutdown   SIGTERM to the master to every daemon gone and the master exited
//              (raw: SIGTERM to the four test daemons directly, to all gone)
// Usage: bench_master [rounds]   (default 15). Run as root. Prints median, min and max
// in milliseconds for each figure and its raw reference.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/config/shmguard.h"
#include "child.h"
#include "frame/NetProcess.h"
#include "munge_fixture.h"
#include "testsupport.h"

using namespace zvtest;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kBuild = ZV_BENCH_BUILD_DIR;
const std::string kDaemon = kBuild + "/tests/master/zv_mtestdaemon";
// The order is shared with kPrefixes, and with portKeys and ports in Bench: index i must mean the
// same daemon in all four arrays.
const char* const kNames[] = {"Zorv_negotiator", "Zorv_schedd", "Zorv_startd", "Zorv_resource_mgr"};
const char* const kPrefixes[] = {"NEGOTIATOR", "SCHEDD", "STARTD", "RESOURCE_MGR"};

double ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Spins (with short sleeps) until cond holds; false after 10 s.
template <class F>
bool until(F cond) {
    auto end = Clock::now() + std::chrono::seconds(10);
    // The condition is tested before the deadline, so one that already holds returns without a
    // sleep. A figure ended by this loop can be late by one sleep plus the time the condition
    // takes to read its logs.
    while (!cond()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// A terminated child stays a zombie until it is reaped, and kill(pid, 0) still succeeds on a
// zombie, so waitpid has to come first. For a process that is not a child, or was reaped earlier,
// waitpid fails and the kill probe decides.
bool gone(pid_t pid) {
    int st;
    if (::waitpid(pid, &st, WNOHANG) == pid) return true;
    return ::kill(pid, 0) != 0;
}

struct Stats {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    // Sorts the samples in place, so their round order is lost. The median is the element at n/2:
    // with 15 samples that is index 7, the eighth smallest, and with an even count the upper of
    // the two middle ones.
    std::string text() {
        if (v.empty()) return "no samples";
        std::sort(v.begin(), v.end());
        char buf[128];
        std::snprintf(buf, sizeof buf, "median %.2f ms (min %.2f, max %.2f, n=%zu)", v[v.size() / 2],
                      v.front(), v.back(), v.size());
        return buf;
    }
};

struct Bench {
    MungeDaemon munge{false};
    TempDir dir;
    KeyRange keys;
    std::string host = ZvNetProcess::localHostName().c_str();
    // The ports are picked once and written into the configuration, so all rounds use the same
    // ones. Daemons of one phase must therefore have exited before the next phase starts its own.
    int masterPort = freePort(), ports[4] = {freePort(), freePort(), freePort(), freePort()};

    std::vector<std::string> env() {
        return {munge.envEntry(), "ZORV_CONFIG=" + dir.file("Zorv.cfg"), "ZORV_MAIL_DIR=" + dir.file("mail"),
                "ZV_MTD_DIR=" + dir.file("mtd")};
    }
    std::string log(const char* name) { return readFile(dir.file(std::string("mtd/") + name + ".log")); }
    // Readiness is judged by counting "ready" lines in the logs, so this must run before each
    // start. A line left from an earlier phase would end the wait at once and give a figure near
    // zero.
    void clear() {
        for (const char* n : kNames) ::unlink(dir.file(std::string("mtd/") + n + ".log").c_str());
    }
    bool setUp() {
        if (!munge.ok()) return false;
        ::chmod(dir.path().c_str(), 0711);
        // mkdir's mode is cut by the umask, which is why comm gets its exact mode, sticky and
        // writable by everyone, from a separate chmod afterwards.
        for (const char* d : {"comm", "mtd", "log", "mail"}) ::mkdir(dir.file(d).c_str(), 0755);
        ::chmod(dir.file("comm").c_str(), 01777);
        char base[32];
        std::snprintf(base, sizeof base, "0x%08x", keys.base);
        writeFile(dir.file("Zorv.cfg"),
                  std::string("ZorvUserid = root\nZorvConfig = Zorv_config\nZorvConfigShmKeyBase = ") + base +
                      "\n");
        std::string c =
            "ADMINISTRATORS = root\nBIN = " + kBuild + "/master\nLOG = " + dir.file("log") +
            "\nCOMM = " + dir.file("comm") + "\nMASTER_STREAM_PORT = " + std::to_string(masterPort) +
            "\nMASTER_DGRAM_PORT = " + std::to_string(freePort()) + "\nSTARTER_PROGRAM = " + kDaemon + "\n";
        const char* portKeys[] = {"CENTRAL_MANAGER_PORT", "SCHEDD_STREAM_PORT", "STARTD_STREAM_PORT",
                                  "RESOURCE_MGR_PORT"};
        // Each pass ties one daemon's program, log, port and cue file together. For i = 1 it
        // writes SCHEDD_PROGRAM, SCHEDD_LOG pointing at mtd/Zorv_schedd.log, SCHEDD_STREAM_PORT =
        // ports[1], and the same port into mtd/Zorv_schedd.cue. The log path must stay the one
        // that log() reads.
        for (int i = 0; i < 4; ++i) {
            c += std::string(kPrefixes[i]) + "_PROGRAM = " + kDaemon + "\n";
            c += std::string(kPrefixes[i]) + "_LOG = " + dir.file(std::string("mtd/") + kNames[i] + ".log") +
                 "\n";
            c += std::string(portKeys[i]) + " = " + std::to_string(ports[i]) + "\n";
            writeFile(dir.file(std::string("mtd/") + kNames[i] + ".cue"),
                      "mode run\nport " + std::to_string(ports[i]) + "\n");
        }
        c += "SCHEDD_STATUS_PORT = " + std::to_string(freePort()) +
             "\nCOLLECTOR_PORT = " + std::to_string(freePort()) +
             "\nSTARTD_DGRAM_PORT = " + std::to_string(freePort()) + "\n";
        c += "[machine " + host +
             "]\nCENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSCHEDD_HOST = true\nSTARTD = true\n";
        writeFile(dir.file("Zorv_config"), c);
        // The configurator finds its input through ZORV_CONFIG in env(), so both configuration
        // files must be written before it runs. Its exit code decides whether the set-up
        // succeeded.
        Child cfg({kBuild + "/configurator/Zorv_configurator"}, env(), dir.file("configurator.out"));
        return cfg.exitCode() == 0;
    }
    bool allReady(size_t times = 1) {
        for (const char* n : kNames)
            if (count(log(n), "ready") < times) return false;
        return true;
    }
    // Returns the pids in log order, so back() is the latest start. The prefix "start pid=" is 10
    // characters long, hence the offset: "start pid=4711" yields 4711.
    std::vector<pid_t> pids(const char* name) {
        std::vector<pid_t> out;
        std::istringstream in(log(name));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("start pid=", 0) == 0) out.push_back(std::atoi(line.c_str() + 10));
        return out;
    }
    // Blocks until the client process has exited, so a timing around this call includes starting
    // that process as well as its round trip. A null user runs the client under the benchmark's
    // own identity; otherwise runuser switches to the named one.
    int control(int code, const char* user) {
        std::vector<std::string> a;
        if (user) a = {"/usr/sbin/runuser", "-u", user, "--"};
        a.insert(a.end(), {kBuild + "/tests/master/zv_mctlclient", "-p", std::to_string(masterPort), "-c",
                           std::to_string(code)});
        Child c(a, env(), dir.file("ctl.out"));
        return c.exitCode();
    }
};

}  // namespace

int main(int argc, char** argv) {
    // An argument that is not a number becomes 0, which runs no round and prints "no samples" for
    // each figure.
    int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_master runs as root\n");
        return 2;
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    Bench b;
    if (!b.setUp()) {
        std::fprintf(stderr, "set-up failed: %s\n", b.munge.error().c_str());
        return 1;
    }
    Stats start, startRaw, restart, restartRaw, fan, fanRaw, stop, stopRaw;
    for (int r = 0; r < rounds; ++r) {
        // Raw references: the daemons started and stopped directly.
        b.clear();
        auto t0 = Clock::now();
        std::vector<std::unique_ptr<Child>> raw;
        // The same binary is started through a link named after each slot. The links outlive
        // clear(), so from the second round on symlink fails because the name exists, and the
        // ignored error leaves the earlier link in use.
        for (const char* n : kNames) {
            std::string link = b.dir.file(std::string("mtd/") + n);
            ::symlink(kDaemon.c_str(), link.c_str());
            raw.push_back(
                std::make_unique<Child>(std::vector<std::string>{link, "-f", "-c", b.dir.file("comm")},
                                        b.env(), b.dir.file("raw.out")));
        }
        if (!until([&] { return b.allReady(); })) return 1;
        startRaw.add(ms(t0, Clock::now()));
        t0 = Clock::now();
        // All four are signalled before the first wait, so they shut down side by side and the
        // figure follows the slowest one, not the sum.
        for (auto& c : raw) c->signal(SIGTERM);
        for (auto& c : raw) c->wait();
        stopRaw.add(ms(t0, Clock::now()));
        raw.clear();
        b.clear();
        t0 = Clock::now();
        {
            std::string link = b.dir.file("mtd/Zorv_schedd");
            Child one({link, "-f", "-c", b.dir.file("comm")}, b.env(), b.dir.file("raw.out"));
            // Just one daemon runs here, so allReady() could not become true; its own log is
            // checked instead. The link it starts through was made by the loop above.
            if (!until([&] { return b.log("Zorv_schedd").find("ready") != std::string::npos; })) return 1;
            restartRaw.add(ms(t0, Clock::now()));
            one.signal(SIGTERM);
            one.wait();
        }

        // The master.
        b.clear();
        t0 = Clock::now();
        Child m({kBuild + "/master/Zorv_master", "-f"}, b.env(), b.dir.file("master.out"));
        if (!until([&] { return b.allReady(); })) return 1;
        start.add(ms(t0, Clock::now()));

        // The pid must be read before the signal, while the last start line still belongs to the
        // running scheduler daemon.
        pid_t victim = b.pids("Zorv_schedd").back();
        t0 = Clock::now();
        ::kill(victim, SIGSEGV);
        // The log is not cleared after the kill: the first "ready" came from the killed daemon, so
        // the second one marks its successor.
        if (!until([&] { return count(b.log("Zorv_schedd"), "ready") >= 2; })) return 1;
        restart.add(ms(t0, Clock::now()));

        t0 = Clock::now();
        // Both timings include one full client run, so the difference between fan and fanRaw is
        // what forwarding the order adds.
        b.control(9, nullptr);
        fanRaw.add(ms(t0, Clock::now()));
        t0 = Clock::now();
        b.control(4, nullptr);
        // The log was cleared before the master started, so this line can only stem from the
        // current round.
        if (!until([&] { return b.log("Zorv_startd").find("got 45") != std::string::npos; })) return 1;
        fan.add(ms(t0, Clock::now()));

        // Collected before the shutdown from every start line, so the scheduler daemon killed
        // earlier is listed too; gone() reports it as soon as it has been reaped.
        std::vector<pid_t> all;
        for (const char* n : kNames)
            for (pid_t p : b.pids(n)) all.push_back(p);
        t0 = Clock::now();
        m.signal(SIGTERM);
        // Daemons that outlive the master are handed to this process, because it was made a
        // subreaper at the start. That lets gone() reap them in the wait below.
        m.wait();
        if (!until([&] {
                for (pid_t p : all)
                    if (!gone(p)) return false;
                return true;
            }))
            return 1;
        stop.add(ms(t0, Clock::now()));
        // The shell is needed to expand the asterisk, and -f keeps an empty directory from being
        // an error.
        std::system(("rm -f " + b.dir.file("mail") + "/*").c_str());
    }
    std::printf("start-up  %s   raw (daemons alone) %s\n", start.text().c_str(), startRaw.text().c_str());
    std::printf("restart   %s   raw (one daemon start) %s\n", restart.text().c_str(),
                restartRaw.text().c_str());
    std::printf("fan-out   %s   raw (round trip, nothing forwarded) %s\n", fan.text().c_str(),
                fanRaw.text().c_str());
    std::printf("shutdown  %s   raw (daemons alone) %s\n", stop.text().c_str(), stopRaw.text().c_str());
    return 0;
}
