// The query commands against a running resource manager (as root, with a private
// munged): the store is filled through RmApiEvent 203 AddJob with one-step jobs as
// the scheduler sends them (on one kept connection), then each command runs 20 times
// after one warm-up with its output to /dev/null; the p50 and the spread (min, max)
// from process start to exit, and the peak memory. Beside them, the raw references of
// the same run: a client that sends zvrq's request and reads the answer to its end
// without decoding it, and a program that writes the same output in one write. With
// ZV_QUERY_TIMES zvrq reports its phases: start-up (to the API opened), answer (the
// request sent, the answer received and decoded), listing (the records made as the jobs
// arrive, sort, format, write, and the process's exit).
//   bench_query_commands [job counts...]      (default 0 10000 50000 100000)
//   ZV_BENCH_RUN=command: instead of the timings, that shell command runs once against
//   each filled store or machine set (for a profile: valgrind --tool=callgrind .../zvrq).
//   bench_query_commands --machines [counts...] (default 1000 10000)
// The machine form configures that many machines (numeric names 127.20.x.y, loopback
// addresses of their own) and sends each one's node daemon report (StartdInfo 20,
// four MCMs and one adapter) from its own address, then times zvrstatus, zvrstatus -l
// and zvrstatus -M beside the same raw references (the QueryMachines answer read
// undecoded, the output in one write).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../tests/config/shmguard.h"
#include "CmdParms.h"
#include "JobRecords.h"
#include "RouteWord.h"
#include "TransAction.h"
#include "child.h"
#include "cmds/ManagerCmds.h"
#include "cmds/QueryCmds.h"
#include "cmds/ResMgrCmds.h"
#include "frame/SingleThread.h"
#include "machine_fields.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "model/Model.h"
#include "model/Node.h"
#include "model/RmEvent.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Topology.h"
#include "munge_fixture.h"
#include "net/Adapter.h"
#include "net/MachineQueue.h"
#include "route/Element.h"
#include "route/SpecNumbers.h"
#include "stream/ZvStream.h"
#include "testsupport.h"

#ifndef ZV_BENCH_BUILD_DIR
#define ZV_BENCH_BUILD_DIR "."
#endif

// The source address of this thread's next connections (family 0: the system's
// choice): a machine's report leaves from the machine's own address.
thread_local sockaddr_in t_source{};

extern "C" int connect(int fd, const struct sockaddr* to, socklen_t len) {
    using Fn = int (*)(int, const struct sockaddr*, socklen_t);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "connect"));
    if (t_source.sin_family == AF_INET && to && to->sa_family == AF_INET) {
        // The port is chosen by connect, for the whole address pair: a port chosen by
        // bind would have to be free on every address, and those run out.
        int one = 1;
        (void)::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&t_source), sizeof t_source) != 0) return -1;
    }
    return real(fd, to, len);
}

namespace {

std::string host() {
    char b[256] = {};
    ::gethostname(b, sizeof b - 1);
    return b;
}

long long monoNs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// A job as the scheduler's AddJob carries it: owner credential, one step with its
// variables and one node of one task.
Job* oneStepJob(int n) {
    Job* j = Job::createNew();
    j->number_ = n;
    j->id_ = string::format("%s.%d", host().c_str(), n);
    j->name_ = string::format("job-%d", n);
    j->schedd_host_ = host().c_str();
    j->job_manager_name_ = host().c_str();
    j->submit_host_ = host().c_str();
    j->queue_date_ = 1773480360LL + n;
    Credential* c = new Credential();
    c->user_name = string::format("user%d", n % 50);
    c->group_name = "staff";
    j->credential(*c);
    Step* s = Step::allocate();
    s->id(string::format("%s.0", j->id_.c_str()));
    s->number_ = 0;
    s->state_ = n % 10 == 0 ? Step::RUNNING : Step::IDLE;
    StepVars* v = s->stepVars();
    v->class_name = "batch";
    v->setRareText(&StepVarsRare::group, "physics");
    v->iwd = string::format("/home/user%d/run", n % 50);
    Node* node = new Node();
    Task* t = new Task();
    t->taskVars()->executable = "/home/user/bin/simulate";
    t->taskVars()->arguments = "--steps 1000 --seed 42";
    node->addTask(t);
    s->addNode(node);
    j->addStep(s);
    return j;
}

class AddJobOut : public OutboundTransAction {
public:
    explicit AddJobOut(int n) : OutboundTransAction(CMD_RmApiEvent, ZV_STREAM_SOCKET), n_(n) {
        senderType = ZV_ROUTE_SCHEDD;
        receiverType = ZV_ROUTE_RESMGR;
    }
    void do_command() override {
        RmJobsEvent* e = static_cast<RmJobsEvent*>(RmEvent::allocate(RM_EVENT_ADD_JOB));
        e->addJob(oneStepJob(n_));
        stream->encode();
        int ok = zv::encodeRmEvent(*stream, e) && stream->endofrecord(TRUE);
        e->rel_ref(nullptr);
        int answer = -1;
        stream->decode();
        if (!ok || !stream->skiprecord() || !stream->route(answer)) result = 0;
    }
    int reInit(int a) override { return a < 3 ? 1 : 0; }

private:
    int n_;
};

// zvrq's request; the answer read to the end of its record, not decoded.
class RawQuery : public OutboundTransAction {
public:
    RawQuery() : OutboundTransAction(CMD_Query, ZV_STREAM_SOCKET) {
        senderType = ZV_ROUTE_QUERY_ASKER;
        receiverType = ZV_ROUTE_RESMGR;
    }
    void do_command() override {
        QueryParms p;
        p.flags = 0x1;
        p.numbers = ListingFields(ZVQ_STANDARD);
        stream->encode();
        if (!p.route(*stream) || !stream->endofrecord(TRUE)) return;
        stream->decode();
        if (!stream->skiprecord() || !stream->skiprecord()) result = 0;
    }
    int reInit(int) override { return 0; }
};

std::string machineName(int i) {
    return "127.20." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

using zvbench::field;

// A node daemon's report of machine i: its machine group instance, then the machine.
std::vector<char> machineReport(int i) {
    XdrMemStream s(1 << 16);
    s.encode();
    s.setRouteFlag(zv_route_word(ZV_ROUTE_STARTD, ZV_ROUTE_RESMGR, CMD_StartdInfo));
    string name(machineName(i).c_str());
    int type = ZV_CONTEXT, sub = ZV_MACHINE_GROUP_INSTANCE, end = 0;
    s.route(type);
    s.route(sub);
    field(s, SPEC_MGI_NAME, Element::allocate_string(name));
    s.route(end);
    sub = ZV_MACHINE;
    s.route(type);
    s.route(sub);
    zvbench::machineFields(s, i, name, name);
    s.route(end);
    return std::vector<char>(s.buffer(), s.buffer() + s.position());
}

class MachineReportOut : public OutboundTransAction {
public:
    explicit MachineReportOut(std::vector<char> b)
        : OutboundTransAction(CMD_StartdInfo, ZV_STREAM_SOCKET), bytes_(std::move(b)) {
        senderType = ZV_ROUTE_STARTD;
        receiverType = ZV_ROUTE_RESMGR;
    }
    void do_command() override {
        stream->encode();
        result = stream->routeBytes(bytes_) && stream->endofrecord(TRUE) ? 1 : 0;
    }
    int reInit(int) override { return 0; }

private:
    std::vector<char> bytes_;
};

// zvrstatus's request; the answer read to the end of its record, not decoded.
class RawMachineQuery : public OutboundTransAction {
public:
    RawMachineQuery() : OutboundTransAction(CMD_QueryMachines, ZV_STREAM_SOCKET) {
        senderType = ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_RESMGR;
    }
    void do_command() override {
        QueryParms p;
        p.flags = 0x1;
        stream->encode();
        if (!p.route(*stream) || !stream->endofrecord(TRUE)) return;
        stream->decode();
        if (!stream->skiprecord() || !stream->skiprecord()) result = 0;
    }
    int reInit(int) override { return 0; }
};

struct Runs {
    std::vector<double> ms, cpu;
    long maxrssKb = 0;
    std::vector<double> startup, answer, listing;
    double p50() const { return pct(ms, 50); }
    static double pct(std::vector<double> v, int p) {
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        return v[(v.size() - 1) * static_cast<size_t>(p) / 100];
    }
};

std::vector<std::string> g_env;

// Runs the program 1 + 20 times, output to /dev/null; the last 20 counted.
Runs runProgram(const std::vector<std::string>& args, bool times = false) {
    Runs r;
    for (int i = 0; i < 21; ++i) {
        int errPipe[2];
        if (::pipe(errPipe) != 0) break;
        long long t0 = monoNs();
        pid_t pid = ::fork();
        if (pid == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(errPipe[1], 2);
            std::vector<char*> av, ev;
            for (const std::string& a : args) av.push_back(const_cast<char*>(a.c_str()));
            av.push_back(nullptr);
            for (const std::string& e : g_env) ev.push_back(const_cast<char*>(e.c_str()));
            ev.push_back(nullptr);
            ::execve(av[0], av.data(), ev.data());
            _exit(127);
        }
        ::close(errPipe[1]);
        std::string err;
        char b[4096];
        for (ssize_t n; (n = ::read(errPipe[0], b, sizeof b)) > 0;) err.append(b, static_cast<size_t>(n));
        ::close(errPipe[0]);
        int status = 0;
        struct rusage ru;
        ::wait4(pid, &status, 0, &ru);
        long long t1 = monoNs();
        if (i == 0) continue;
        r.ms.push_back(static_cast<double>(t1 - t0) / 1e6);
        r.cpu.push_back(static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
                        static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3);
        r.maxrssKb = std::max(r.maxrssKb, ru.ru_maxrss);
        long long m = 0, in = 0, an = 0, li = 0, inl = 0;
        if (times &&
            std::sscanf(err.c_str(), "times main=%lld init=%lld answer=%lld listed=%lld inlisting=%lld", &m,
                        &in, &an, &li, &inl) == 5) {
            r.startup.push_back(static_cast<double>(in - t0) / 1e6);
            r.answer.push_back(static_cast<double>(an - in - inl) / 1e6);
            r.listing.push_back(static_cast<double>(t1 - an + inl) / 1e6);
        }
    }
    return r;
}

void report(const char* what, int n, const Runs& r) {
    std::printf("%-34s %7d  p50 %8.2f ms  (min %7.2f, max %7.2f)  cpu %7.2f ms  peak %6ld KB", what, n,
                r.p50(), Runs::pct(r.ms, 0), Runs::pct(r.ms, 100), Runs::pct(r.cpu, 50), r.maxrssKb);
    if (!r.startup.empty())
        std::printf("  split: start-up %.2f, answer %.2f, listing %.2f", Runs::pct(r.startup, 50),
                    Runs::pct(r.answer, 50), Runs::pct(r.listing, 50));
    std::printf("\n");
}

// The machine form: reports sent from each machine's address (8 senders), then the
// listings timed at each count.
int machines(const std::vector<int>& counts, int rmPort, const std::string& build, zvtest::TempDir& dir,
             const char* self) {
    const std::string zvrstatus = build + "/commands/zvrstatus/zvrstatus";
    int reported = 0;
    for (int n : counts) {
        long long f0 = monoNs();
        std::atomic<int> next{reported}, failed{0};
        std::vector<std::thread> senders;
        for (int t = 0; t < 8; ++t)
            senders.emplace_back([&] {
                for (int i; (i = next.fetch_add(1)) < n;) {
                    t_source = {};
                    t_source.sin_family = AF_INET;
                    ::inet_pton(AF_INET, machineName(i).c_str(), &t_source.sin_addr);
                    // A report is sent without an answer: when the resource manager
                    // falls behind, its connections fill up (MAX_CONNECTIONS) and the
                    // sender waits before it tries again.
                    bool sent = false;
                    for (int attempt = 0; attempt < 8 && !sent; ++attempt) {
                        if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(100 << attempt));
                        MachineReportOut* r = new MachineReportOut(machineReport(i));
                        r->get_ref(nullptr);
                        SynchronousQueue sq("127.0.0.1", rmPort, ZV_STREAM_SOCKET);
                        sq.send(r);
                        sent = r->result != 0;
                        r->rel_ref(nullptr);
                    }
                    if (!sent) failed.fetch_add(1);
                }
            });
        for (auto& t : senders) t.join();
        reported = n;
        std::printf("-- %d machines reported (in %.0f ms, %d failed)\n", n,
                    static_cast<double>(monoNs() - f0) / 1e6, failed.load());
        if (failed.load()) {
            // What the resource manager said of the refused ones.
            std::string log = zvtest::readFile(dir.file("log/ResourceMgrLog"));
            int shown = 0;
            for (size_t at = 0; shown < 4 && (at = log.find("refus", at)) != std::string::npos; ++at) {
                size_t b = log.rfind('\n', at), e = log.find('\n', at);
                std::printf("   %s\n", log.substr(b == std::string::npos ? 0 : b + 1, e - b - 1).c_str());
                at = e;
                ++shown;
            }
        }
        if (const char* run = std::getenv("ZV_BENCH_RUN")) {
            std::fflush(stdout);
            if (std::system(run) != 0) std::fprintf(stderr, "ZV_BENCH_RUN failed\n");
            continue;
        }
        struct Form {
            const char* what;
            std::vector<std::string> args;
        } forms[] = {{"zvrstatus", {zvrstatus}},
                     {"zvrstatus -l", {zvrstatus, "-l"}},
                     {"zvrstatus -M", {zvrstatus, "-M"}}};
        for (const Form& f : forms) {
            report(f.what, n, runProgram(f.args));
            std::string out = dir.file("zvrstatus.out");
            std::string cmd;
            for (const std::string& a : f.args) cmd += "'" + a + "' ";
            cmd += "> '" + out + "' 2>/dev/null";
            if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "%s for the raw writer failed\n", f.what);
            std::printf("%-34s %7d  %zu lines\n", "  output", n, [&] {
                std::string t = zvtest::readFile(out);
                return static_cast<size_t>(std::count(t.begin(), t.end(), '\n'));
            }());
            report("raw: the same output in one write", n, runProgram({self, "--write", out}));
        }
        std::vector<double> raw;
        for (int i = 0; i < 21; ++i) {
            RawMachineQuery* t = new RawMachineQuery();
            t->get_ref(nullptr);
            long long a = monoNs();
            SynchronousQueue sq(host().c_str(), rmPort, ZV_STREAM_SOCKET);
            sq.send(t);
            if (i) raw.push_back(static_cast<double>(monoNs() - a) / 1e6);
            t->rel_ref(nullptr);
        }
        std::printf("%-34s %7d  p50 %8.2f ms  (min %7.2f, max %7.2f)\n", "raw: answer read, not decoded", n,
                    Runs::pct(raw, 50), Runs::pct(raw, 0), Runs::pct(raw, 100));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The raw writer: the file's bytes in one write to standard output.
    if (argc == 3 && std::strcmp(argv[1], "--write") == 0) {
        std::string t = zvtest::readFile(argv[2]);
        return ::write(1, t.data(), t.size()) == static_cast<ssize_t>(t.size()) ? 0 : 1;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_query_commands: run as root (the resource manager and munged)\n");
        return 1;
    }
    const bool machinesForm = argc > 1 && std::strcmp(argv[1], "--machines") == 0;
    std::vector<int> counts =
        machinesForm ? std::vector<int>{1000, 10000} : std::vector<int>{0, 10000, 50000, 100000};
    if (argc > (machinesForm ? 2 : 1)) {
        counts.clear();
        for (int i = machinesForm ? 2 : 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    }
    std::string machineStanzas;
    if (machinesForm)
        for (int i = 0; i < *std::max_element(counts.begin(), counts.end()); ++i)
            machineStanzas += "[machine " + machineName(i) + "]\nSTARTD = true\nRSET_SUPPORT = affinity\n";
    const std::string build = ZV_BENCH_BUILD_DIR;
    zv::registerModelTypes();
    zvtest::MungeDaemon munge(true);
    if (!munge.ok()) {
        std::fprintf(stderr, "munged: %s\n", munge.error().c_str());
        return 1;
    }
    zvtest::TempDir dir;
    ::chmod(dir.path().c_str(), 0711);
    zvtest::KeyRange keys;
    int rmPort = zvtest::freePort();
    zvtest::writeMasterFile(dir.file("Zorv.cfg"), keys.base);
    zvtest::writeFile(dir.file("Zorv_config"),
                      "ADMINISTRATORS = root\nSPOOL = " + dir.file("spool") + "\nLOG = " + dir.file("log") +
                          "\nRESOURCE_MGR_PORT = " + std::to_string(rmPort) +
                          "\nRESOURCE_MGR_DEBUG = 0\nMACHINE_UPDATE_INTERVAL = 0\n[machine " + host() +
                          "]\nCENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSCHEDD_HOST = true\n" +
                          machineStanzas);
    g_env = {munge.envEntry(), "ZORV_CONFIG=" + dir.file("Zorv.cfg"), "PATH=/usr/bin:/bin", "TZ=UTC",
             "ZV_QUERY_TIMES=1"};
    for (const std::string& e : g_env) ::putenv(const_cast<char*>(e.c_str()));
    {
        zvtest::Child c({build + "/configurator/Zorv_configurator"}, g_env, dir.file("configurator.out"));
        if (c.exitCode() != 0) {
            std::fprintf(stderr, "configurator: %s\n",
                         zvtest::readFile(dir.file("configurator.out")).c_str());
            return 1;
        }
    }
    zvtest::Child rm({build + "/resmgr/Zorv_resource_mgr", "-f", "-c", dir.path()}, g_env,
                     dir.file("resmgr.out"));
    if (!zvtest::waitFor(
            [&] {
                return zvtest::readFile(dir.file("log/ResourceMgrLog")).find("ready: stream port") !=
                       std::string::npos;
            },
            std::chrono::seconds(30))) {
        std::fprintf(stderr, "the resource manager did not start\n");
        return 1;
    }
    double load[3] = {};
    ::getloadavg(load, 3);
    std::printf("load average %.1f %.1f %.1f on %ld CPUs\n", load[0], load[1], load[2],
                sysconf(_SC_NPROCESSORS_ONLN));
    if (machinesForm) return machines(counts, rmPort, build, dir, argv[0]);
    MachineQueue* q = new MachineQueue(host().c_str(), rmPort, ZV_STREAM_SOCKET);
    int stored = 0;
    const std::string zvrq = build + "/commands/zvrq/zvrq";
    for (int n : counts) {
        long long f0 = monoNs();
        for (; stored < n; ++stored) {
            AddJobOut* t = new AddJobOut(stored + 1);
            q->enQueue(t);
        }
        q->drain();
        double fillMs = static_cast<double>(monoNs() - f0) / 1e6;
        std::printf("-- %d jobs stored (filled in %.0f ms)\n", n, fillMs);
        if (const char* run = std::getenv("ZV_BENCH_RUN")) {
            // A command of one's own against the filled store (a profiler's run, say),
            // with the environment the listings get; then the next count.
            std::fflush(stdout);
            if (std::system(run) != 0) std::fprintf(stderr, "ZV_BENCH_RUN failed\n");
            continue;
        }
        Runs std = runProgram({zvrq}, true);
        report("zvrq", n, std);
        if (n > 0)
            std::printf("%-34s %7d  %.2f KB per listed job\n", "zvrq peak memory", n,
                        static_cast<double>(std.maxrssKb) / n);
        report("zvrq -f %id %o %st", n, runProgram({zvrq, "-f", "%id", "%o", "%st"}, true));
        // Raw references: the answer undecoded, in process; the output in one write.
        std::vector<double> raw;
        for (int i = 0; i < 21; ++i) {
            RawQuery* t = new RawQuery();
            t->get_ref(nullptr);
            long long a = monoNs();
            SynchronousQueue sq(host().c_str(), rmPort, ZV_STREAM_SOCKET);
            sq.send(t);
            if (i) raw.push_back(static_cast<double>(monoNs() - a) / 1e6);
            t->rel_ref(nullptr);
        }
        std::printf("%-34s %7d  p50 %8.2f ms  (min %7.2f, max %7.2f)\n", "raw: answer read, not decoded", n,
                    Runs::pct(raw, 50), Runs::pct(raw, 0), Runs::pct(raw, 100));
        {
            std::string out = dir.file("zvrq.out");
            std::string cmd = "'" + zvrq + "' > '" + out + "' 2>/dev/null";
            if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "zvrq for the raw writer failed\n");
            report("raw: the same output in one write", n, runProgram({argv[0], "--write", out}));
        }
    }
    q->drain();
    q->rel_ref(nullptr);
    return 0;
}
