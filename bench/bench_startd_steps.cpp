// Node daemon step benchmarks, with the scriptable fake starter (which ends its step
// at once) and the scheduler stand-in of the node daemon tests:
//   start latency  JobStart 3 sent (after the job is built) until the starter has the
//                  step: a fresh starter
//                  (SendJobStep 88 answered) or a prestarted one (JobStep 128
//                  received); raw reference: fork and exec of the starter binary to
//                  its exit (it refuses a bad -p at once)
//   throughput     steps from JobStart to their Completed report at the scheduler,
//                  the orders sent one after the other, then from 8 connections
//   recovery       a restart of the node daemon with that many ended steps in its
//                  terminated directory until every one is reported again; raw
//                  reference: the same restart with none (start-up to ready); and
//                  a kill -9 and restart with that many running steps in its
//                  execute directory until each is reported running again
// Usage: bench_startd_steps [starts] [steps] [ended] [running]
//        (defaults 100, 2000, 500 and 500).
// Run as root.
// Prints p50 and p99 in milliseconds, and steps per second.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/config/shmguard.h"
#include "TransAction.h"
#include "base/UserDb.h"
#include "child.h"
#include "model/Job.h"
#include "model/Model.h"
#include "model/Node.h"
#include "munge_fixture.h"
#include "net/Framing.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"
#include "testsupport.h"

using namespace zvtest;
using Clock = std::chrono::steady_clock;

namespace {

// ZV_BENCH_PROGRAMS names another build tree whose programs run (old against new).
const std::string kBuild =
    std::getenv("ZV_BENCH_PROGRAMS") ? std::getenv("ZV_BENCH_PROGRAMS") : ZV_BENCH_BUILD_DIR;

std::string host() {
    char h[256] = {0};
    ::gethostname(h, sizeof h - 1);
    return h;
}

long long nowMicros() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

std::string percentiles(std::vector<double> v) {
    if (v.empty()) return "no samples";
    std::sort(v.begin(), v.end());
    char buf[160];
    std::snprintf(buf, sizeof buf, "p50 %.2f ms, p99 %.2f ms (min %.2f, max %.2f, n=%zu)", v[v.size() / 2],
                  v[std::min(v.size() - 1, v.size() * 99 / 100)], v.front(), v.back(), v.size());
    return buf;
}

class JobStartOut : public OutboundTransAction {
public:
    explicit JobStartOut(Job* j) : OutboundTransAction(3, ZV_STREAM_SOCKET), job(j) {
        senderType = ZV_ROUTE_SCHEDD;
        receiverType = ZV_ROUTE_STARTD;
    }
    void do_command() override {
        result = Element::route_encode(*stream, job) && stream->endofrecord(TRUE);
        if (!result) return;
        stream->decode();
        result = stream->skiprecord() && stream->route(answer);
    }
    Job* job;
    int answer = -100;
};

class Node {
public:
    Node(bool prestarted, int maxStarters, const std::string& script = "status 11;exit 0") : script(script) {
        if (!munge.ok()) {
            std::fprintf(stderr, "munged: %s\n", munge.error().c_str());
            std::exit(1);
        }
        ::chmod(dir.path().c_str(), 0711);
        // This process sends JobStart itself, with the private munged's credentials.
        ::setenv("ZORV_MUNGE_SOCKET", munge.socketPath().c_str(), 1);
        zvtest::writeMasterFile(dir.file("Zorv.cfg"), keys.base);
        std::string cfg =
            "ADMINISTRATORS = root\nLOG = " + dir.file("log") + "\nEXECUTE = " + dir.file("execute") +
            "\nSTARTER_PROGRAM = " + kBuild + "/tests/startd/zv_fakestarter\nRELEASEDIR = " + dir.path() +
            "\nSTARTD_STREAM_PORT = " + std::to_string(port) +
            "\nSTARTD_DGRAM_PORT = " + std::to_string(freePort()) +
            "\nCENTRAL_MANAGER_PORT = " + std::to_string(freePort()) +
            "\nSCHEDD_STATUS_PORT = " + std::to_string(scheddPort) +
            "\nPOLLING_FREQUENCY = 60\nSTARTD_DEBUG = 0x1\n[machine " + host() +
            "]\nCENTRAL_MANAGER = true\nSCHEDD_HOST = true\nMAX_STARTERS = " + std::to_string(maxStarters) +
            "\nPRESTARTED_STARTERS = " + (prestarted ? "4" : "0") + "\n";
        writeFile(dir.file("Zorv_config"), cfg);
        Child c({kBuild + "/configurator/Zorv_configurator"}, env(), dir.file("configurator.out"));
        if (c.exitCode() != 0) {
            std::fprintf(stderr, "configurator failed\n");
            std::exit(1);
        }
        schedd =
            std::make_unique<Child>(std::vector<std::string>{kBuild + "/tests/startd/zv_fakeschedd", "serve",
                                                             "-f", "-o", dir.file("schedd.rec")},
                                    env(), dir.file("schedd.out"));
        waitFor([&] { return readFile(dir.file("schedd.out")).find("ready") != std::string::npos; });
        startd = std::make_unique<Child>(
            std::vector<std::string>{kBuild + "/startd/Zorv_startd", "-f", "-c", dir.path()}, env(),
            dir.file("startd.out"));
        waitFor([&] {
            return readFile(dir.file("log/StartLog")).find("ready: stream port") != std::string::npos;
        });
        if (prestarted)
            waitFor([&] { return count(readFile(dir.file("fakestarter.log")), "129 sent") >= 4; });
    }
    ~Node() {
        startd.reset();
        schedd.reset();
        std::stringstream ss(readFile(dir.file("fakestarter.log")));
        std::string line;
        while (std::getline(ss, line)) {
            int pid = std::atoi(line.c_str());
            if (pid > 1) ::kill(pid, SIGKILL);
        }
    }
    // The node daemon started again; seconds until pred holds (-1: it did not).
    double restart(const std::function<bool()>& pred) {
        startd.reset();
        size_t ready = count(readFile(dir.file("log/StartLog")), "ready: stream port");
        auto a = Clock::now();
        startd = std::make_unique<Child>(
            std::vector<std::string>{kBuild + "/startd/Zorv_startd", "-f", "-c", dir.path()}, env(),
            dir.file("startd.out"));
        bool ok = waitFor(
            [&] { return count(readFile(dir.file("log/StartLog")), "ready: stream port") > ready && pred(); },
            std::chrono::seconds(60));
        return ok ? std::chrono::duration<double>(Clock::now() - a).count() : -1;
    }
    std::vector<std::string> env() {
        return {munge.envEntry(), "ZORV_CONFIG=" + dir.file("Zorv.cfg"), "FAKE_STARTER_STAMP=1",
                "FAKE_STARTER_SCRIPT=" + script};
    }
    // One JobStart on the connection (opened when there is none); its answer.
    // sentAt: when the order went on the connection (the job built before).
    int jobStart(const std::string& id, long long* sentAt = nullptr) { return jobStart(id, conn, sentAt); }
    int jobStart(const std::string& id, std::unique_ptr<NetRecordStream>& conn, long long* sentAt = nullptr) {
        Job* j = Job::createNew();
        j->get_ref("bench");
        j->id_ = id.substr(0, id.rfind('.')).c_str();
        j->schedd_host_ = host().c_str();
        auto* c = new Credential();
        c->user_name = "root";
        c->uid = 0;
        j->credential(*c);
        Step* s = Step::allocate();
        s->id(string(id.c_str()));
        s->dispatch_time_ = 1700000000;
        auto* n = new ::Node();
        n->min = n->max = 1;
        s->addNode(n);
        auto* sv = new StepVars();
        sv->checkpoint = 2;
        s->stepVars(sv);
        s->addMachine(dynamic_cast<ZvMachine*>(Machine::get_machine(host().c_str())));
        j->addStep(s);
        if (!conn) conn.reset(zv::openStreamConnection(host().c_str(), port, 10000));
        JobStartOut t(j);
        if (sentAt) *sentAt = nowMicros();
        int ok = conn && t.executeCommand(conn.get());
        t.stream = nullptr;
        j->rel_ref("bench");
        if (!ok) conn.reset();
        return ok ? t.answer : -100;
    }
    // The starter's time stamp of its first line holding what.
    long long stampOf(const std::string& what) {
        std::stringstream ss(readFile(dir.file("fakestarter.log")));
        std::string line;
        while (std::getline(ss, line)) {
            size_t p = line.find(what);
            if (p == std::string::npos) continue;
            size_t at = line.find(" at=");
            if (at != std::string::npos) return std::atoll(line.c_str() + at + 4);
        }
        return 0;
    }

    std::string script;
    MungeDaemon munge{false};
    TempDir dir;
    KeyRange keys;
    int port = freePort(), scheddPort = freePort();
    std::unique_ptr<Child> schedd, startd;
    std::unique_ptr<NetRecordStream> conn;
};

double rawExec() {
    auto a = Clock::now();
    pid_t p = ::fork();
    if (p == 0) {
        std::string path = kBuild + "/tests/startd/zv_fakestarter";
        ::execl(path.c_str(), "Zorv_starter", "-p", "0", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int st;
    ::waitpid(p, &st, 0);
    return std::chrono::duration<double, std::milli>(Clock::now() - a).count();
}

void latency(bool prestarted, int rounds) {
    Node node(prestarted, 8);
    std::vector<double> v, started;
    for (int i = 0; i < rounds; ++i) {
        std::string id = host() + "." + std::to_string(100 + i) + ".0";
        long long sent = 0;
        if (node.jobStart(id, &sent) != 1) {
            std::fprintf(stderr, "JobStart %s not taken\n", id.c_str());
            continue;
        }
        std::string mark = prestarted ? "128 job " + id : "88 answer=1 job " + id;
        long long got = 0;
        waitFor([&] { return (got = node.stampOf(mark)) != 0; }, std::chrono::seconds(10));
        if (got) v.push_back((got - sent) / 1000.0);
        // Of a fresh start: until the starter runs (the node's part and the exec).
        long long ran = prestarted ? 0 : node.stampOf("-s " + id + " ");
        if (ran) started.push_back((ran - sent) / 1000.0);
        // The pool refills between starts.
        if (prestarted)
            waitFor(
                [&] {
                    return count(readFile(node.dir.file("fakestarter.log")), "129 sent") >= size_t(4 + i + 1);
                },
                std::chrono::seconds(10));
    }
    std::printf("start latency, %s starter: %s\n", prestarted ? "prestarted" : "fresh",
                percentiles(v).c_str());
    if (!prestarted) std::printf("  of it, until the starter runs: %s\n", percentiles(started).c_str());
}

// senders: connections that send start orders side by side, as a scheduler's
// dispatch threads do (1: one order after the other's answer).
void throughput(int steps, int senders) {
    Node node(false, 64);
    auto a = Clock::now();
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < senders; ++k)
        threads.emplace_back([&, k] {
            std::unique_ptr<NetRecordStream> conn;
            for (int i = k; i < steps; i += senders)
                if (node.jobStart(host() + "." + std::to_string(10000 + i) + ".0", conn) == 1) ++taken;
        });
    for (auto& t : threads) t.join();
    bool done = waitFor(
        [&] { return count(readFile(node.dir.file("schedd.rec")), " Completed disp=") >= size_t(taken); },
        std::chrono::seconds(120));
    double s = std::chrono::duration<double>(Clock::now() - a).count();
    std::printf("throughput, %d sender%s: %d steps (%d taken) in %.2f s: %.0f steps/s%s\n", senders,
                senders == 1 ? "" : "s", steps, taken.load(), s, taken / s,
                done ? "" : " (not all reported)");
}

void recovery(int ended) {
    Node node(false, 64);
    auto reported = [&] { return count(readFile(node.dir.file("schedd.rec")), " Completed disp="); };
    std::vector<double> raw;
    for (int i = 0; i < 3; ++i) raw.push_back(node.restart([] { return true; }) * 1000);
    int taken = 0;
    for (int i = 0; i < ended; ++i)
        if (node.jobStart(host() + "." + std::to_string(50000 + i) + ".0") == 1) ++taken;
    node.conn.reset();
    waitFor([&] { return reported() >= size_t(taken); }, std::chrono::seconds(120));
    std::vector<double> v;
    for (int round = 1; round <= 3; ++round) {
        size_t want = size_t(taken) * (round + 1);
        double s = node.restart([&] { return reported() >= want; });
        if (s >= 0) v.push_back(s * 1000);
    }
    std::printf("restart, empty terminated directory (raw reference): %s\n", percentiles(raw).c_str());
    std::printf("restart until %d ended steps are reported again: %s\n", taken, percentiles(v).c_str());
}

// A restart (kill -9) of the node daemon with that many running steps in its
// execute directory, their starters alive, until every step is reported running
// again (the scan, a Ping to each starter, the report).
void recoveryRunning(int steps) {
    Node node(false, steps + 8, "status 2;status 4;hang");
    auto running = [&] { return count(readFile(node.dir.file("schedd.rec")), " Running"); };
    int taken = 0;
    for (int i = 0; i < steps; ++i)
        if (node.jobStart(host() + "." + std::to_string(70000 + i) + ".0") == 1) ++taken;
    node.conn.reset();
    if (!waitFor([&] { return running() >= size_t(taken); }, std::chrono::seconds(120))) {
        std::printf("restart with %d running steps: not all running before the restart\n", taken);
        return;
    }
    double s = node.restart([&] { return running() >= size_t(2 * taken); });
    std::printf("restart until %d running steps are reported again: %.0f ms%s\n", taken, s * 1000,
                s < 0 ? " (not all)" : "");
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
    int steps = argc > 2 ? std::atoi(argv[2]) : 2000;
    Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
    zv::registerModelTypes();
    std::vector<double> raw;
    for (int i = 0; i < 50; ++i) raw.push_back(rawExec());
    std::printf("raw fork+exec of the starter binary: %s\n", percentiles(raw).c_str());
    latency(false, rounds);
    latency(true, rounds);
    throughput(steps, 1);
    throughput(steps, 8);
    recovery(argc > 3 ? std::atoi(argv[3]) : 500);
    recoveryRunning(argc > 4 ? std::atoi(argv[4]) : 500);
    return 0;
}
