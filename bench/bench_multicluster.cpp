// Remote submission between two clusters over TLS: home (scheduler on scha) and east
// (schb), each on a namespace host with its own key directory, joined by pinned
// certificates (MULTICLUSTER_SECURITY = SSL). 4 submitters in scha submit jobs with a
// 4 KB executable for east through the submit library; each job carries the
// submitter's port, and a submission counts as done when east's final return data
// ("has been submitted to cluster", relayed by home's scheduler) came back to it. The
// connection from scha to schb's SSL port is kept between jobs. Reported: jobs a
// second and the p50/p99 of one remote submission. The reference of the same run: the
// same 4 submitters in schb submitting the same job to east's own scheduler (local
// jobs, done at the second answer), and the remote submission without TLS (clusters
// sharing a MUNGE key). Then a query of every job of east (10,000 stored) from home
// over TLS, beside the same query inside east. Root only (namespace hosts, test users, the user
// proxy); without it the benchmarks are skipped with the reason.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/config/shmguard.h"
#include "CmdParms.h"
#include "RouteWord.h"
#include "Submit.h"
#include "TransAction.h"
#include "bench_spool_fill.h"
#include "child.h"
#include "cluster_keys.h"
#include "cmds/ClusterCmds.h"
#include "cmds/QueryCmds.h"
#include "frame/NetProcess.h"
#include "frame/SingleThread.h"
#include "model/Job.h"
#include "model/JobCommandFile.h"
#include "model/RemoteCmd.h"
#include "model/ReturnData.h"
#include "munge_fixture.h"
#include "net/Auth.h"
#include "net/PeerAddress.h"
#include "route/Element.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"
#include "test_users.h"
#include "testsupport.h"
#include "virtual_hosts.h"

namespace {

const std::string kBuild = ZV_BUILD_DIR;
constexpr int kSubmitters = 4;

// ---- the submitters (run inside a namespace host as the test owner) --------------

// The final return data on the listening socket (jobs: the jobs they carried, when
// asked); false after the limit.
bool awaitFinal(int lfd, int limitMs, size_t* jobs = nullptr) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < until) {
        zv::PeerIdentity who;
        int fd = zv::acceptAuthenticated(lfd, 200, who);
        if (fd < 0) continue;
        NetRecordStream s(new FileDesc(fd, FileDesc::TCP), true);
        s.setReadTimeout(10000);
        s.decode();
        int version = 0;
        uint32_t word = 0;
        if (!s.skiprecord() || !zv::readTransactionHeader(s, version, word)) continue;
        ReturnDataPtr d = ReturnData::decode(s);
        s.encode();
        int one = d ? 1 : 0;
        s.route(one);
        s.endofrecord(TRUE);
        if (d && jobs) *jobs += d->jobs.size();
        if (d && d->flags == 1) return d->rc >= 0;
    }
    return false;
}

// --submitters <out> <host> <port> <jcf> <jobs each> <remote 0|1>: writes "secs <s>",
// then one "lat <ms>" line per job and "failed <n>".
int submitters(char** argv) {
    std::string out = argv[2], host = argv[3], jcf = argv[5];
    int port = std::atoi(argv[4]), each = std::atoi(argv[6]);
    bool remote = std::atoi(argv[7]) != 0;
    zvsubmit::JobSpec spec;
    std::string error;
    if (!zvsubmit::parseFile(jcf, spec, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    std::vector<std::vector<double>> lat(kSubmitters);
    std::vector<int> failed(kSubmitters, 0);
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < kSubmitters; ++t)
        ts.emplace_back([&, t] {
            int lfd = -1;
            zvsubmit::SubmitOptions o;
            o.host = host;
            o.port = port;
            o.jcfPath = jcf;
            if (remote) {
                lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                socklen_t len = sizeof a;
                if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                    ::listen(lfd, 64) != 0 ||
                    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
                    failed[t] = each;
                    return;
                }
                o.returnPort = ntohs(a.sin_port);
            }
            for (int i = 0; i < each; ++i) {
                auto a = std::chrono::steady_clock::now();
                bool ok = zvsubmit::submit(spec, o).ok && (!remote || awaitFinal(lfd, 30000));
                if (!ok) ++failed[t];
                lat[t].push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
            }
            if (lfd >= 0) ::close(lfd);
        });
    for (auto& t : ts) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::ofstream f(out);
    f << "secs " << secs << "\n";
    int bad = 0;
    for (int t = 0; t < kSubmitters; ++t) {
        for (double l : lat[t]) f << "lat " << l << "\n";
        bad += failed[t];
    }
    f << "failed " << bad << "\n";
    return 0;
}

// ---- the queries (run inside a namespace host as root) ----------------------------

// RemoteCmd (135) as the command process sends it: its answer, 0 taken.
class RemoteCmdOut : public OutboundTransAction {
public:
    explicit RemoteCmdOut(RemoteCommand& c) : OutboundTransAction(CMD_RemoteCmd, ZV_STREAM_SOCKET), c_(c) {
        senderType = ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_SCHEDD;
    }
    int reInit(int) override { return 0; }
    void do_command() override {
        result = 0;
        stream->encode();
        if (!c_.route(*stream) || !stream->endofrecord(TRUE)) return;
        stream->decode();
        if (!stream->skiprecord() || !stream->route(ack)) return;
        result = 1;
    }
    int ack = -1;

private:
    RemoteCommand& c_;
};

// Query (31) of every job, as zvq sends it: the jobs counted.
class QueryOut : public OutboundTransAction {
public:
    QueryOut() : OutboundTransAction(CMD_Query, ZV_STREAM_SOCKET) {
        senderType = ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_SCHEDD;
        parms.flags = QueryParms::QUERY_ALL;
        parms.user_name = "root";
        parms.user_id = 0;
    }
    int reInit(int) override { return 0; }
    void do_command() override {
        jobs = 0;
        stream->encode();
        if (!parms.route(*stream) || !stream->endofrecord(TRUE)) return;
        stream->decode();
        if (!stream->skiprecord()) return;
        for (;;) {
            Element* e = nullptr;
            if (!Element::route_decode(*stream, e) || !e) return;
            bool end = e->sub_type() == ZV_INT;
            if (dynamic_cast<Job*>(e)) ++jobs;
            e->deallocate();
            if (end) {
                result = 1;
                return;
            }
        }
    }
    QueryParms parms;
    size_t jobs = 0;
};

// --queries <out> <host> <port> <times> <remote 0|1>: "lat <ms> <jobs>" per query.
int queries(char** argv) {
    std::string out = argv[2], host = argv[3];
    int port = std::atoi(argv[4]), times = std::atoi(argv[5]);
    bool remote = std::atoi(argv[6]) != 0;
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 16) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 1;
    std::ofstream f(out);
    for (int i = 0; i < times; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        size_t jobs = 0;
        bool ok = false;
        if (remote) {
            RemoteCommand c(RemoteCommand::QUERY);
            c.user_name = "root";
            c.user_id = 0;
            c.query.user_name = c.user_name;
            c.query.user_id = 0;
            c.query.flags = QueryParms::QUERY_ALL;
            c.command = CMD_RemoteCmd;
            c.remote.orig_cmd = CMD_Query;
            c.remote.orig_cluster = "home";
            c.remote.remote_cluster = "east";
            // East's scheduler answers (QueryRemoteJob), as the local query is answered.
            c.remote.target_schedd_host = "schb";
            c.remote.orig_hostname = ZvNetProcess::localHostName();
            c.remote.socket_port = ntohs(a.sin_port);
            c.enCryptData();
            auto* t = new RemoteCmdOut(c);
            t->get_ref("bench");
            SynchronousQueue q(host.c_str(), port, ZV_STREAM_SOCKET);
            q.send(t);
            ok = t->ack == 0 && awaitFinal(lfd, 60000, &jobs);
            t->rel_ref("bench");
        } else {
            auto* t = new QueryOut();
            t->get_ref("bench");
            SynchronousQueue q(host.c_str(), port, ZV_STREAM_SOCKET);
            q.send(t);
            ok = t->result == 1;
            jobs = t->jobs;
            t->rel_ref("bench");
        }
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        f << "lat " << (ok ? ms : -1) << " " << jobs << "\n";
    }
    ::close(lfd);
    return 0;
}

// ---- the two clusters ---------------------------------------------------------------

struct Clusters {
    zvtest::MungeDaemon munge{false};
    zvtest::VirtualHosts hosts;
    zvtest::TempDir dir;
    zvtest::TestUsers users;
    struct One {
        std::string name, cm, schedd;
        std::unique_ptr<zvtest::KeyRange> keys;
        std::unique_ptr<zvtest::Child> rm, cm_, sched;
    };
    std::map<std::string, One> c;
    int scheddPort = zvtest::freePort(), statusPort = zvtest::freePort(), cmPort = zvtest::freePort(),
        rmPort = zvtest::freePort(), sslPort = zvtest::freePort();
    std::string why;  // empty when both run
    bool ssl;
    int jobs;

    std::string file(const std::string& n, const std::string& f) { return dir.file(n + "/" + f); }
    std::vector<std::string> env(const std::string& n) {
        // The stored jobs of the query benchmark are root's.
        return {munge.envEntry(), "ZORV_CONFIG=" + file(n, "Zorv.cfg"), "ZORV_MAIL_DIR=" + file(n, "mail"),
                "ZV_ROOT_JOBS=1"};
    }
    std::string stanzas(const std::string& local) {
        std::string t;
        for (auto& [n, o] : c) {
            t += "[multicluster " + n + "]\n" + (n == local ? "LOCAL = true\n" : "") +
                 "INBOUND_SCHEDD_HOSTS = " + o.schedd + "\nOUTBOUND_SCHEDD_HOSTS = " + o.schedd + "\n" +
                 (ssl ? "SSL_PORT = " + std::to_string(sslPort) + "\n" : std::string());
            if (n == local && ssl)
                t += "MULTICLUSTER_SECURITY = SSL\nSSL_KEY_DIR = " + file(n, "keys") + "\n";
            else if (n != local)
                t += "HOST_ADDRESSES = " + o.schedd + "=" + hosts.address(o.schedd) + "\n";
        }
        return t;
    }
    // The schedulers' debug flags: 0, or ZV_BENCH_SCHEDD_DEBUG to see where the time goes
    // (with ZV_LOG_MSEC and ZV_KEEP_TEST_DIRS).
    static std::string scheddDebug() {
        const char* d = std::getenv("ZV_BENCH_SCHEDD_DEBUG");
        return d && *d ? d : "0";
    }
    bool ready(const std::string& path) {
        return zvtest::waitFor([&] { return zvtest::readFile(path).find("ready") != std::string::npos; },
                               std::chrono::seconds(20));
    }
    // eastJobs: jobs stored in east's spool before its scheduler starts.
    explicit Clusters(bool tls, int eastJobs = 0) : ssl(tls), jobs(eastJobs) {
        if (::geteuid() != 0) {
            why = "needs root (namespace hosts, test users, the user proxy)";
            return;
        }
        if (!munge.ok() || !hosts.ok() || !users.ok()) {
            why = munge.ok() ? hosts.ok() ? users.why() : hosts.error() : munge.error();
            return;
        }
        ::chmod(dir.path().c_str(), 0755);
        c["home"] = {"home", "cma", "scha", std::make_unique<zvtest::KeyRange>(), {}, {}, {}};
        c["east"] = {"east", "cmb", "schb", std::make_unique<zvtest::KeyRange>(), {}, {}, {}};
        for (auto& [n, o] : c) {
            for (const std::string& h : {o.cm, o.schedd})
                if (hosts.add(h).empty()) {
                    why = hosts.error();
                    return;
                }
            ::mkdir(dir.file(n).c_str(), 0755);
            for (const char* d : {"spool", "log", "cm", "mail", "sch"})
                ::mkdir(file(n, d).c_str(), d[0] == 'm' ? 0700 : 0755);
            std::string e = zvtest::makeClusterKeys(file(n, "keys"), n);
            if (!e.empty()) {
                why = e;
                return;
            }
        }
        zvtest::authorizeCluster(file("home", "keys"), file("east", "keys"), "east.pem");
        zvtest::authorizeCluster(file("east", "keys"), file("home", "keys"), "home.pem");
        for (auto& [n, o] : c) {
            zvtest::writeMasterFile(file(n, "Zorv.cfg"), o.keys->base);
            zvtest::writeFile(
                file(n, "Zorv_config"),
                "ADMINISTRATORS = root\nSPOOL = " + file(n, "spool") + "\nLOG = " + file(n, "log") +
                    "\nBIN = " + kBuild + "/helpers/zvuserproxy\nSCHEDD_DEBUG = " + scheddDebug() +
                    "\nSCHEDD_STREAM_PORT = " + std::to_string(scheddPort) + "\nSCHEDD_STATUS_PORT = " +
                    std::to_string(statusPort) + "\nCENTRAL_MANAGER_PORT = " + std::to_string(cmPort) +
                    "\nRESOURCE_MGR_PORT = " + std::to_string(rmPort) +
                    "\nMAX_CONNECTIONS = 512\nMAX_USER_CONNECTIONS = 512\n[class small]\n" +
                    hosts.stanza(o.cm, "CENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSTARTD = false\n") +
                    hosts.stanza(o.schedd, "SCHEDD_HOST = true\nSTARTD = false\n") + stanzas(n));
            zvtest::Child conf({kBuild + "/configurator/Zorv_configurator"}, env(n),
                               file(n, "configurator.out"));
            if (conf.exitCode() != 0) {
                why = "configurator: " + zvtest::readFile(file(n, "configurator.out"));
                return;
            }
        }
        if (jobs > 0) {
            installZmFactories();
            zvbench::useSchedulerSpoolModel();
            JobQueue q(
                file("east", "spool/job_queue").c_str(), O_RDWR | O_CREAT, 0660, [](void*, const char*) {},
                nullptr, 2);
            if (zvbench::storeJobs(q, jobs, "schb") != 0) {
                why = "east's spool could not be filled";
                return;
            }
        }
        for (const char* n : {"east", "home"}) {
            One& o = c[n];
            o.rm = std::make_unique<zvtest::Child>(
                hosts.inHost(o.cm, {kBuild + "/platform/fakeresmgr/zv_fakeresmgr", "-f", "-p",
                                    std::to_string(rmPort), "-o", file(n, "cm/rm.rec")}),
                env(n), file(n, "cm/rm.out"));
            o.cm_ = std::make_unique<zvtest::Child>(
                hosts.inHost(o.cm, {kBuild + "/platform/negotiator/Zorv_negotiator", "-f", "-c",
                                    file(n, "cm"), "-o", file(n, "cm/rec")}),
                env(n), file(n, "cm/out"));
            if (!ready(file(n, "cm/out")) || !ready(file(n, "cm/rm.out"))) {
                why = std::string(n) + ": the managers did not start";
                return;
            }
            o.sched = std::make_unique<zvtest::Child>(
                hosts.inHost(o.schedd, {kBuild + "/schedd/Zorv_schedd", "-f", "-c", file(n, "sch")}), env(n),
                file(n, "sch/out"));
            if (!zvtest::waitFor(
                    [&] {
                        std::string l = zvtest::readFile(file(n, "log/SchedLog"));
                        return l.find("ready: stream port") != std::string::npos &&
                               (!ssl || l.find("SSL port") != std::string::npos);
                    },
                    std::chrono::seconds(20))) {
                why = std::string(n) + ": the scheduler did not open its SSL port: " +
                      zvtest::readFile(file(n, "log/SchedLog"));
                return;
            }
        }
        zvtest::writeFile(dir.file("prog"), "#!/bin/sh\n" + std::string(4086, '#') + "\n");
        ::chmod(dir.file("prog").c_str(), 0755);
        for (const char* k : {"remote", "local"}) {
            std::string jcf = dir.file(std::string(k) + ".cmd");
            zvtest::writeFile(jcf, std::string("[job]\nname = bench\nnotification = never\n") +
                                       (k[0] == 'r' ? "clusters = east\n" : "") +
                                       "[step one]\nexecutable = " + dir.file("prog") +
                                       "\nclass = small\ninitial directory = " + dir.path() + "\n");
            ::chmod(jcf.c_str(), 0644);
        }
    }

    struct Run {
        double secs = 0;
        std::vector<double> lat;
        int failed = 0;
        bool ok = false;
    };
    // The submitters in host h as the test owner, each sending jobs jobs.
    Run submit(const std::string& h, bool remote, int jobs) {
        Run r;
        std::string out = dir.file(std::string("run.") + (remote ? "remote" : "local"));
        ::unlink(out.c_str());
        std::string cluster = remote ? "home" : "east";
        std::vector<std::string> argv{"/usr/bin/setpriv",
                                      "--reuid=" + std::to_string(users.owner.uid),
                                      "--regid=" + std::to_string(users.owner.gid),
                                      "--init-groups",
                                      "--",
                                      kBuild + "/bench/bench_multicluster",
                                      "--submitters",
                                      out,
                                      "localhost",
                                      std::to_string(scheddPort),
                                      dir.file(remote ? "remote.cmd" : "local.cmd"),
                                      std::to_string(jobs),
                                      remote ? "1" : "0"};
        ::chmod(dir.path().c_str(), 0777);
        zvtest::Child ch(hosts.inHost(h, argv), env(cluster), out + ".log");
        if (ch.exitCode(std::chrono::seconds(600)) != 0) return r;
        std::istringstream in(zvtest::readFile(out));
        std::string k;
        double v;
        while (in >> k >> v) {
            if (k == "secs") r.secs = v;
            if (k == "lat") r.lat.push_back(v);
            if (k == "failed") r.failed = static_cast<int>(v);
        }
        std::sort(r.lat.begin(), r.lat.end());
        r.ok = !r.lat.empty();
        return r;
    }
};

// One pair of clusters at a time (they share the test users' names and the hosts).
Clusters& clusters(bool tls, int eastJobs = 0) {
    static std::unique_ptr<Clusters> c;
    if (!c || c->ssl != tls || c->jobs != eastJobs) {
        c.reset();
        c = std::make_unique<Clusters>(tls, eastJobs);
    }
    return *c;
}

void report(benchmark::State& st, const Clusters::Run& r) {
    st.counters["jobs_per_s"] = r.secs > 0 ? static_cast<double>(r.lat.size()) / r.secs : 0;
    st.counters["p50_ms"] = r.lat.empty() ? 0 : r.lat[r.lat.size() / 2];
    st.counters["p10_ms"] = r.lat.empty() ? 0 : r.lat[r.lat.size() / 10];
    st.counters["p90_ms"] = r.lat.empty() ? 0 : r.lat[r.lat.size() * 9 / 10];
    st.counters["p99_ms"] = r.lat.empty() ? 0 : r.lat[r.lat.size() * 99 / 100];
    st.counters["failed"] = r.failed;
    double load[1] = {0};
    st.counters["load"] = ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// Jobs each of the 4 submitters sends, after a warm-up of 4 (the TLS connection and
// the user proxy's first start).
constexpr int kJobs = 100;

// One timed run of the submitters to scheduler, after one job each as a warm-up.
void submitRun(benchmark::State& st, bool tls, const char* scheduler, bool remote, const char* failure) {
    Clusters& c = clusters(tls);
    if (!c.why.empty()) return st.SkipWithError(c.why.c_str());
    c.submit(scheduler, remote, 1);
    Clusters::Run r;
    for (auto _ : st) r = c.submit(scheduler, remote, kJobs);
    if (!r.ok) return st.SkipWithError(failure);
    report(st, r);
}

void BM_RemoteSubmitOverTls(benchmark::State& st) {
    submitRun(st, true, "scha", true, "the remote submitters failed (see run.remote.log)");
}
BENCHMARK(BM_RemoteSubmitOverTls)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Raw reference of the same run: the same submitters in east submitting to east.
void BM_LocalSubmitInEast(benchmark::State& st) {
    submitRun(st, true, "schb", false, "the local submitters failed (see run.local.log)");
}
BENCHMARK(BM_LocalSubmitInEast)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same remote submission between clusters sharing a MUNGE key, without TLS: what
// the TLS connection adds.
void BM_RemoteSubmitPlain(benchmark::State& st) {
    submitRun(st, false, "scha", true, "the remote submitters failed (see run.remote.log)");
}
BENCHMARK(BM_RemoteSubmitPlain)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A query of every job of east (10,000 stored) from home, over TLS: RemoteCmd (135)
// to home's scheduler, ScheddRemoteCmd (142) to east's, the jobs back as
// RemoteReturnCmd (136) relayed by home's scheduler, east's scheduler answering (the
// query names it); done when the final data came.
// Beside it, the same query issued inside east (Query 31 to its scheduler).
constexpr int kQueries = 10, kStoredJobs = 10000;

Clusters::Run queryRuns(Clusters& c, const std::string& h, bool remote) {
    Clusters::Run r;
    std::string out = c.dir.file(std::string("query.") + (remote ? "remote" : "local"));
    zvtest::Child ch(
        c.hosts.inHost(h, {kBuild + "/bench/bench_multicluster", "--queries", out, "localhost",
                           std::to_string(c.scheddPort), std::to_string(kQueries), remote ? "1" : "0"}),
        c.env(remote ? "home" : "east"), out + ".log");
    if (ch.exitCode(std::chrono::seconds(600)) != 0) return r;
    std::istringstream in(zvtest::readFile(out));
    std::string k;
    double ms, jobs;
    while (in >> k >> ms >> jobs) {
        if (ms < 0 || static_cast<int>(jobs) != kStoredJobs)
            ++r.failed;
        else
            r.lat.push_back(ms);
    }
    std::sort(r.lat.begin(), r.lat.end());
    for (double l : r.lat) r.secs += l / 1000;
    r.ok = !r.lat.empty();
    return r;
}

void BM_RemoteQueryOf10000Jobs(benchmark::State& st) {
    Clusters& c = clusters(true, kStoredJobs);
    if (!c.why.empty()) return st.SkipWithError(c.why.c_str());
    Clusters::Run r;
    for (auto _ : st) r = queryRuns(c, "scha", true);
    if (!r.ok) return st.SkipWithError("the remote queries failed (see query.remote.log)");
    report(st, r);
}
BENCHMARK(BM_RemoteQueryOf10000Jobs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LocalQueryOf10000JobsInEast(benchmark::State& st) {
    Clusters& c = clusters(true, kStoredJobs);
    if (!c.why.empty()) return st.SkipWithError(c.why.c_str());
    Clusters::Run r;
    for (auto _ : st) r = queryRuns(c, "schb", false);
    if (!r.ok) return st.SkipWithError("the local queries failed (see query.local.log)");
    report(st, r);
}
BENCHMARK(BM_LocalQueryOf10000JobsInEast)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 8 && std::strcmp(argv[1], "--submitters") == 0) return submitters(argv);
    if (argc == 7 && std::strcmp(argv[1], "--queries") == 0) {
        Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
        return queries(argv);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
