// Queries and job control against Zorv_schedd with many queued one-step jobs (the
// spool filled directly, as the scheduler stores them): Query 31 for all jobs (p50
// and the spread of 11 runs); submissions from 8 clients (the submit library, a 4 KB
// executable and a job command file) alone and while four clients query all jobs in
// a loop, in turns; then JobPrio, JobFlags (hold, release) and JobRemove
// one at a time, operations per second, sent two ways:
//  - kept: queued on the send queue for the scheduler, as the central manager sends
//    them: one authenticated connection kept open, the orders in turn, each waiting
//    for its answer;
//  - per connection: a new authenticated connection for every order.
// The central manager stand-in runs beside the scheduler and takes its reports.
// Raw references of the same run: fdatasync of a 4 KB append in the spool's file
// system, and a bare connect, handshake and end of transmission to the scheduler.
// Also the scheduler's resident memory with the jobs queued, and the time from a
// SIGKILL of the scheduler to the first listing of every job by its restart (every
// field, then zvq).
// Runs as root (the central manager's commands come from root on its host):
//   bench_jobcontrol [jobs...]   (default 10000 100000)
// ZV_BENCH_SCHEDD names another Zorv_schedd to run (old and new alternately),
// ZV_BENCH_ZVQ another zvq;
// ZV_BENCH_HOLD=<file> keeps the scheduler up with the jobs queued until the file is
// removed (the port, pid and environment are printed), before the listings;
// ZV_BENCH_LISTING_ONLY stops after the listings (Query 31 whole and with zvq's
// fields, zvq end to end), the memory and the restart.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/config/shmguard.h"
#include "CmdParms.h"
#include "Submit.h"
#include "TransAction.h"
#include "bench_spool_fill.h"
#include "child.h"
#include "cmds/JobCmds.h"
#include "cmds/QueryCmds.h"
#include "frame/SingleThread.h"
#include "munge_fixture.h"
#include "net/Framing.h"
#include "net/Machine.h"
#include "route/Element.h"
#include "route/SpecNumbers.h"
#include "stream/ZvStream.h"
#include "testsupport.h"

namespace {

const std::string kBuild = ZV_BUILD_DIR;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

class QueryAll : public OutboundTransAction {
public:
    QueryAll() : OutboundTransAction(CMD_Query, ZV_STREAM_SOCKET) {
        senderType = ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_SCHEDD;
        parms.flags = QueryParms::QUERY_ALL;
        parms.user_id = 0;
        parms.user_name = "root";
    }
    void do_command() override {
        if (!parms.route(*stream) || !stream->endofrecord(TRUE)) return;
        stream->decode();
        if (!stream->skiprecord()) return;
        for (;;) {
            Element* e = nullptr;
            if (!Element::route_decode(*stream, e) || !e) return;
            bool end = e->sub_type() == ZV_INT;
            if (!end) ++jobs;
            e->deallocate();
            if (end) return;
        }
    }
    int reInit(int) override { return 0; }
    QueryParms parms;
    int jobs = 0;
};

// Orders that have ended (answered or given up) and those answered 1.
struct Tally {
    std::mutex m;
    std::condition_variable cv;
    int ended = 0, ok = 0;
    bool waitFor(int n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(120), [&] { return ended >= n; });
    }
};

using Items = std::vector<std::pair<bool, std::string>>;

// A central manager order on one step: the items, one int answer. Counted in the
// tally when the queue lets it go.
class CmOrder : public OutboundTransAction {
public:
    CmOrder(int command, Items items, Tally& tally)
        : OutboundTransAction(command, ZV_STREAM_SOCKET), items_(std::move(items)), tally_(tally) {
        senderType = ZV_ROUTE_CM;
        receiverType = ZV_ROUTE_SCHEDD;
    }
    ~CmOrder() override {
        std::lock_guard<std::mutex> g(tally_.m);
        ++tally_.ended;
        if (answer == 1) ++tally_.ok;
        tally_.cv.notify_all();
    }
    void do_command() override {
        for (auto& [isInt, v] : items_) {
            if (isInt) {
                int x = std::atoi(v.c_str());
                if (!stream->route(x)) return;
            } else {
                string x(v.c_str());
                if (!stream->route(x)) return;
            }
        }
        if (!stream->endofrecord(TRUE)) return;
        stream->decode();
        stream->skiprecord() && stream->route(answer);
    }
    int reInit(int) override { return 0; }
    int answer = -99;

private:
    Items items_;
    Tally& tally_;
};

// fdatasync of a 4 KB append in dir: syncs per second over about half a second.
double fdatasyncRate(const std::string& dir) {
    std::string f = dir + "/sync.probe";
    int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    std::vector<char> page(4096, 'x');
    int n = 0;
    auto a = Clock::now();
    while (secondsSince(a) < 0.5) {
        if (::write(fd, page.data(), page.size()) != static_cast<ssize_t>(page.size()) ||
            ::fdatasync(fd) != 0)
            break;
        ++n;
    }
    double rate = n / secondsSince(a);
    ::close(fd);
    ::unlink(f.c_str());
    return rate;
}

// A bare connection to the scheduler: connect, handshake, end of transmission, close;
// round trips per second over count of them.
double connectRate(int port, int count) {
    auto a = Clock::now();
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<NetRecordStream> s(zv::openStreamConnection("localhost", port, 20000));
        if (!s) return 0;
        EOTCmd eot(ZV_STREAM_SOCKET);
        eot.executeCommand(s.get());
        eot.stream = nullptr;
    }
    return count / secondsSince(a);
}

std::string configText(const zvtest::TempDir& dir, int port) {
    return "ADMINISTRATORS = root\nSPOOL = " + dir.file("spool") + "\nLOG = " + dir.file("log") +
           "\nSCHEDD_STREAM_PORT = " + std::to_string(port) +
           "\nSCHEDD_STATUS_PORT = " + std::to_string(zvtest::freePort()) +
           "\nCENTRAL_MANAGER_PORT = " + std::to_string(zvtest::freePort()) +
           "\nRESOURCE_MGR_PORT = " + std::to_string(zvtest::freePort()) +
           "\n[machine localhost]\nCENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\n"
           "SCHEDD_HOST = true\nSTARTD = false\n";
}

// One Query 31 for all jobs: its time in ms, the jobs it answered in jobs. With
// fields, the request names only those.
double queryAll(int port, int* jobs = nullptr, const std::vector<int>& fields = {}) {
    auto* t = new QueryAll();
    t->parms.numbers = fields;
    t->get_ref("bench");
    SynchronousQueue q("localhost", port, ZV_STREAM_SOCKET);
    auto a = Clock::now();
    q.send(t);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
    if (jobs) *jobs = t->jobs;
    t->rel_ref("bench");
    return ms;
}

// Resident memory of a process in MB (VmRSS), or -1.
double residentMb(pid_t pid) {
    std::string st = zvtest::readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = st.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atof(st.c_str() + at + 6) / 1024.0;
}

// CPU time (user and system) of a process so far, in ms.
double cpuMs(pid_t pid) {
    std::string st = zvtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = st.rfind(')');
    if (close == std::string::npos) return 0;
    // After the name: state is field 3, utime and stime fields 14 and 15.
    std::vector<std::string> f;
    size_t at = close + 2;
    while (at < st.size() && f.size() < 13) {
        size_t sp = st.find(' ', at);
        f.push_back(st.substr(at, sp - at));
        at = sp == std::string::npos ? st.size() : sp + 1;
    }
    if (f.size() < 13) return 0;
    return (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) * 1000.0 /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU time of the waited-for children so far, in ms.
double childrenCpuMs() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Submissions from 8 clients, 50 jobs each, while `queriers` clients query all jobs
// in a loop: jobs per second and the p50 of a submission; the queries' p50 in qms.
double submitRate(int port, const zvsubmit::JobSpec& spec, const std::string& jcf, int queriers, double& p50,
                  double& qms, int& failed) {
    std::atomic<bool> done{false};
    std::vector<std::vector<double>> qlat(queriers);
    std::vector<std::thread> qs;
    for (int i = 0; i < queriers; ++i)
        qs.emplace_back([&, i] {
            while (!done) qlat[i].push_back(queryAll(port));
        });
    constexpr int kClients = 8, kEach = 50;
    std::vector<std::vector<double>> lat(kClients);
    std::atomic<int> bad{0};
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int c = 0; c < kClients; ++c)
        ts.emplace_back([&, c] {
            zvsubmit::SubmitOptions o;
            o.host = "localhost";
            o.port = port;
            o.jcfPath = jcf;
            for (int i = 0; i < kEach; ++i) {
                auto a = Clock::now();
                if (!zvsubmit::submit(spec, o).ok) ++bad;
                lat[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
            }
        });
    for (auto& t : ts) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    done = true;
    for (auto& t : qs) t.join();
    std::vector<double> all, qall;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    for (auto& v : qlat) qall.insert(qall.end(), v.begin(), v.end());
    p50 = median(all);
    qms = median(qall);
    failed = bad.load();
    return kClients * kEach / secs;
}

void run(int n) {
    zvtest::MungeDaemon munge{true};
    zvtest::TempDir dir;
    zvtest::KeyRange keys;
    if (!munge.ok()) {
        std::printf("no munged: %s\n", munge.error().c_str());
        return;
    }
    int port = zvtest::freePort();
    // The benchmark submits as root.
    std::vector<std::string> env = {munge.envEntry(), "ZORV_CONFIG=" + dir.file("Zorv.cfg"),
                                    "ZORV_MAIL_DIR=" + dir.file("mail"), "ZV_ROOT_JOBS=1"};
    for (const std::string& e : env) ::putenv(::strdup(e.c_str()));
    zvtest::writeMasterFile(dir.file("Zorv.cfg"), keys.base);
    zvtest::writeFile(dir.file("Zorv_config"), configText(dir, port));
    zvtest::Child c({kBuild + "/configurator/Zorv_configurator"}, env, dir.file("configurator.out"));
    std::string host = ZvNetProcess::localHostName().c_str();
    if (c.exitCode() != 0 || zvbench::fillJobQueue(dir.file("spool"), n, host) < 0) {
        std::printf("set-up failed\n");
        return;
    }
    // The central manager stand-in takes the scheduler's reports (Removed and the job
    // lists) as the central manager would; the orders come from this process.
    zvtest::Child cm(
        {kBuild + "/platform/negotiator/Zorv_negotiator", "-f", "-c", dir.path(), "-o", dir.file("cm.rec")},
        env, dir.file("cm.out"));
    if (!zvtest::waitFor(
            [&] { return zvtest::readFile(dir.file("cm.out")).find("ready") != std::string::npos; })) {
        std::printf("the central manager stand-in did not start\n");
        return;
    }
    const char* other = std::getenv("ZV_BENCH_SCHEDD");
    std::string schedd = other && *other ? other : kBuild + "/schedd/Zorv_schedd";
    auto daemon = std::make_unique<zvtest::Child>(std::vector<std::string>{schedd, "-f", "-c", dir.path()},
                                                  env, dir.file("schedd.out"));
    if (!zvtest::waitFor(
            [&] {
                return zvtest::readFile(dir.file("log/SchedLog")).find("ready: stream port") !=
                       std::string::npos;
            },
            std::chrono::seconds(300))) {
        std::printf("the scheduler did not start\n");
        return;
    }
    std::printf("jobs=%d scheduler %s, load %.2f\n", n, schedd.c_str(), [] {
        double l[1] = {0};
        return ::getloadavg(l, 1) == 1 ? l[0] : -1.0;
    }());
    // ZV_BENCH_HOLD=<file>: the scheduler stays up (for a profile) until the file is gone.
    if (const char* hold = std::getenv("ZV_BENCH_HOLD")) {
        zvtest::writeFile(hold, "");
        std::printf("holding: port %d, scheduler pid %d; env:", port, static_cast<int>(daemon->pid()));
        for (const std::string& e : env) std::printf(" %s", e.c_str());
        std::printf("\n");
        std::fflush(stdout);
        while (::access(hold, F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::vector<double> ms;
    int got = 0;
    double cpu = cpuMs(daemon->pid());
    for (int i = 0; i < 11; ++i) ms.push_back(queryAll(port, &got));
    std::sort(ms.begin(), ms.end());
    std::printf(
        "jobs=%d Query31 all: jobs answered %d, p50 %.1f ms (min %.1f, max %.1f), scheduler CPU %.1f ms "
        "each\n",
        n, got, ms[5], ms[0], ms.back(), (cpuMs(daemon->pid()) - cpu) / 11);
    // What zvq asks for, and zvq itself from its start to its exit (output to /dev/null).
    const std::vector<int> zvqFields = {SPEC_JOB_ID,          SPEC_JOB_CREDENTIAL, SPEC_CRED_USER_NAME,
                                        SPEC_JOB_STEPS,       SPEC_STEP_ID,        SPEC_STEP_STATE,
                                        SPEC_STEP_HOLD_FLAGS, SPEC_STEP_MESSAGES};
    ms.clear();
    cpu = cpuMs(daemon->pid());
    for (int i = 0; i < 11; ++i) ms.push_back(queryAll(port, &got, zvqFields));
    std::sort(ms.begin(), ms.end());
    std::printf(
        "jobs=%d Query31 zvq's fields: jobs answered %d, p50 %.1f ms (min %.1f, max %.1f), scheduler CPU "
        "%.1f ms "
        "each\n",
        n, got, ms[5], ms[0], ms.back(), (cpuMs(daemon->pid()) - cpu) / 11);
    // zvq, and as its raw reference zvq asking for a job that is not there (start,
    // connection, handshake, request and an answer of only the ending integer), in turns.
    const char* zvqEnv = std::getenv("ZV_BENCH_ZVQ");
    const std::string zvqBin = zvqEnv && *zvqEnv ? zvqEnv : kBuild + "/platform/zvq/zvq";
    std::vector<double> none, zcpu;
    double scpu = 0;
    ms.clear();
    for (int i = 0; i < 11; ++i)
        for (bool empty : {false, true}) {
            std::vector<std::string> args = {zvqBin, "-h", "localhost", "-p", std::to_string(port)};
            if (empty) args.insert(args.end(), {"-s", "nosuch.1"});
            double c0 = childrenCpuMs(), s0 = cpuMs(daemon->pid());
            auto a = Clock::now();
            int rc;
            {
                zvtest::Child z(args, env, "/dev/null");
                rc = z.exitCode(std::chrono::seconds(120));
            }
            double t = rc == 0 ? std::chrono::duration<double, std::milli>(Clock::now() - a).count() : -1;
            (empty ? none : ms).push_back(t);
            if (!empty) {
                zcpu.push_back(childrenCpuMs() - c0);
                scpu += cpuMs(daemon->pid()) - s0;
            }
        }
    std::sort(ms.begin(), ms.end());
    std::sort(none.begin(), none.end());
    std::printf(
        "jobs=%d zvq end to end: p50 %.1f ms (min %.1f, max %.1f); zvq CPU p50 %.1f ms, scheduler CPU %.1f "
        "ms "
        "each; raw: zvq of no job p50 %.1f ms (min %.1f, max %.1f)\n",
        n, ms[5], ms[0], ms.back(), median(zcpu), scpu / 11, none[5], none[0], none.back());
    std::printf("jobs=%d scheduler memory after the listings: %.1f MB resident\n", n,
                residentMb(daemon->pid()));
    std::fflush(stdout);
    // Restart: killed with SIGKILL, started again on the same spool, timed from the
    // kill to the first listing that answers every job, twice: a listing of every
    // field (Query 31 without fields), then zvq (its lines counted). Beside each the
    // time of that first listing itself, and of the same listing again at once.
    const std::string zvqPath = [] {
        const char* zvq = std::getenv("ZV_BENCH_ZVQ");
        return std::string(zvq && *zvq ? zvq : kBuild + "/platform/zvq/zvq");
    }();
    auto zvqListing = [&](int& lines) {
        auto a = Clock::now();
        zvtest::Child z({zvqPath, "-h", "localhost", "-p", std::to_string(port)}, env, dir.file("zvq.out"),
                        dir.file("zvq.err"));
        int rc = z.exitCode(std::chrono::seconds(120));
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
        std::string text = zvtest::readFile(dir.file("zvq.out"));
        lines = rc == 0 ? static_cast<int>(std::count(text.begin(), text.end(), '\n')) : -1;
        return ms;
    };
    for (bool byZvq : {false, true}) {
        auto k = Clock::now();
        ::kill(daemon->pid(), SIGKILL);
        daemon.reset();
        daemon = std::make_unique<zvtest::Child>(std::vector<std::string>{schedd, "-f", "-c", dir.path()},
                                                 env, dir.file(byZvq ? "schedd3.out" : "schedd2.out"));
        int listed = 0;
        double first = 0;
        while (secondsSince(k) < 300) {
            std::unique_ptr<NetRecordStream> probe(zv::openStreamConnection("localhost", port, 1000));
            if (probe) {
                probe.reset();
                first = byZvq ? zvqListing(listed) : queryAll(port, &listed);
                if (listed == n) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        double total = secondsSince(k);
        int again = 0;
        double next = byZvq ? zvqListing(again) : queryAll(port, &again);
        std::printf(
            "jobs=%d kill -9 to the first complete listing%s: %.3f s (%d jobs listed); that listing %.1f ms, "
            "the next %.1f ms\n",
            n, byZvq ? " by zvq" : " (every field)", total, listed, first, next);
        std::fflush(stdout);
    }
    // ZV_BENCH_LISTING_ONLY: the listings, memory and restart only.
    if (std::getenv("ZV_BENCH_LISTING_ONLY")) return;
    zvtest::writeFile(dir.file("prog"), std::string(4096, 'x'));
    std::string jcf = dir.file("job.cmd");
    zvtest::writeFile(jcf, "[job]\nname = bench\n[step one]\nexecutable = " + dir.file("prog") + "\n");
    zvsubmit::JobSpec spec;
    std::string error;
    if (!zvsubmit::parseFile(jcf, spec, error)) {
        std::printf("job command file: %s\n", error.c_str());
        return;
    }
    for (int round = 0; round < 2; ++round)
        for (int queriers : {0, 4}) {
            double p50 = 0, qms = 0;
            int failed = 0;
            double rate = submitRate(port, spec, jcf, queriers, p50, qms, failed);
            std::printf("jobs=%d submit 8 clients, %d querying: %.0f jobs/s, p50 %.1f ms, %d failed", n,
                        queriers, rate, p50, failed);
            if (queriers) std::printf(", query p50 %.1f ms", qms);
            std::printf("\n");
            std::fflush(stdout);
        }
    std::printf("jobs=%d raw: fdatasync %.0f/s, connect+handshake %.0f/s\n", n,
                fdatasyncRate(dir.file("spool")), connectRate(port, 500));
    // Each mode works on its own steps: kept 1..count, per connection count+1..2*count.
    const int count = std::min(2000, n / 2);
    auto ops = [&](const char* what, int command, bool kept, auto items) {
        Tally tally;
        const int first = kept ? 1 : count + 1;
        Machine* scheduler = Machine::get_machine("localhost");
        auto a = Clock::now();
        for (int i = first; i < first + count; ++i) {
            auto* t = new CmOrder(command, items(host + "." + std::to_string(i) + ".0", i), tally);
            if (kept) {
                scheduler->queueTransaction(port, t);
            } else {
                t->get_ref("bench");
                SynchronousQueue q("localhost", port, ZV_STREAM_SOCKET);
                q.send(t);
                t->rel_ref("bench");
            }
        }
        bool ended = tally.waitFor(count);
        double s = secondsSince(a);
        std::printf("jobs=%d %-13s %-14s: %d of %d answered 1%s, %.0f ops/s\n", n, what,
                    kept ? "kept" : "per connection", tally.ok, count, ended ? "" : " (not all ended)",
                    count / s);
    };
    for (bool kept : {true, false}) {
        ops("Prio", CMD_JobPrio, kept, [](const std::string& id, int i) {
            return Items{{false, id}, {true, std::to_string(i % 100)}};
        });
        ops("Flags hold", CMD_JobFlags, kept, [](const std::string& id, int) {
            return Items{{false, id}, {true, "16"}, {true, "0"}, {true, "0"}, {true, "0"}};
        });
        ops("Flags release", CMD_JobFlags, kept, [](const std::string& id, int) {
            return Items{{false, id}, {true, "0"}, {true, "0"}, {true, "0"}, {true, "0"}};
        });
        ops("Remove", CMD_JobRemove, kept, [](const std::string& id, int) {
            return Items{{false, id}, {false, "root"}};
        });
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    installZmFactories();
    zvbench::useSchedulerSpoolModel();
    Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {10000, 100000};
    for (int n : sizes) run(n);
    return 0;
}
