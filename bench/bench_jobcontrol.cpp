// Queries and job control against Zorv_schedd with many queued one-step jobs (the
// spool filled directly, as the scheduler stores jobs): Query 31 for all jobs (p50
// and the spread of 11 runs); submissions from 8 clients (the submit library, a 4 KB
// executable and a job command file) alone and while four clients query all jobs in
// a loop, in turns; then JobPrio, JobFlags (hold, release) and JobRemove one at a
// time as the central manager sends them (each on its own connection), operations
// per second. Runs as root (the central manager's commands come from root on its
// host): bench_jobcontrol [jobs...] (default 10000 100000).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/config/shmguard.h"
#include "CmdParms.h"
#include "Submit.h"
#include "TransAction.h"
#include "ZmModel.h"
#include "base/zverror.h"
#include "child.h"
#include "frame/SingleThread.h"
#include "model/Job.h"
#include "model/SpoolHooks.h"
#include "munge_fixture.h"
#include "route/Element.h"
#include "store/JobQueue.h"
#include "stream/ZvStream.h"
#include "testsupport.h"

namespace {

const std::string kBuild = ZV_BUILD_DIR;
const SpoolModel kModel = {zv::spoolJobKey,   zv::spoolStepCount,   zv::spoolStepAt,      zv::spoolStepJob,
                           zv::spoolStepIndex, zv::spoolReplaceStep, zv::spoolReservationId};
void onError(void*, const char* fn) { std::fprintf(stderr, "spool error in %s\n", fn); }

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

// A central manager order on one step: the items, one int answer.
class CmOrder : public OutboundTransAction {
public:
    CmOrder(int command, std::vector<std::pair<bool, std::string>> items)
        : OutboundTransAction(command, ZV_STREAM_SOCKET), items_(std::move(items)) {
        senderType = ZV_ROUTE_CM;
        receiverType = ZV_ROUTE_SCHEDD;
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
    std::vector<std::pair<bool, std::string>> items_;
};

int fill(const std::string& spool, int n) {
    ::mkdir(spool.c_str(), 0755);
    JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660, onError, nullptr, 2);
    std::string host = ZvNetProcess::localHostName().c_str();
    std::vector<Context*> batch;
    for (int key = 1; key <= n; ++key) {
        auto* job = static_cast<ZmJob*>(ZmJob::createZmJob());
        job->get_ref("bench");
        job->queue_key_ = job->number_ = key;
        job->id_ = (host + "." + std::to_string(key)).c_str();
        job->name_ = "bench";
        job->submit_host_ = job->schedd_host_ = host.c_str();
        job->scheduler_id_ = "_Zorvaen_scheduler_ID_";
        auto* c = new Credential();
        c->user_name = "root";
        c->uid = 0;
        job->credential(*c);
        auto* s = static_cast<ZmStep*>(ZmStep::createZmStep());
        s->id_ = (std::string(job->id_.c_str()) + ".0").c_str();
        job->addStep(s);
        batch.push_back(job);
        if (batch.size() == 1000 || key == n) {
            if (q.storeAll(batch) < 0) return -1;
            for (Context* j : batch) static_cast<Job*>(j)->rel_ref("bench");
            batch.clear();
        }
    }
    // Job numbers drawn by submissions come after the keys of the filled jobs.
    return q.getClusters(n) < 0 ? -1 : 0;
}

// One Query 31 for all jobs: its time in ms, the jobs it answered in jobs.
double queryAll(int port, int* jobs = nullptr) {
    auto* t = new QueryAll();
    t->get_ref("bench");
    SynchronousQueue q("localhost", port, ZV_STREAM_SOCKET);
    auto a = std::chrono::steady_clock::now();
    q.send(t);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
    if (jobs) *jobs = t->jobs;
    t->rel_ref("bench");
    return ms;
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
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int c = 0; c < kClients; ++c)
        ts.emplace_back([&, c] {
            zvsubmit::SubmitOptions o;
            o.host = "localhost";
            o.port = port;
            o.jcfPath = jcf;
            for (int i = 0; i < kEach; ++i) {
                auto a = std::chrono::steady_clock::now();
                if (!zvsubmit::submit(spec, o).ok) ++bad;
                lat[c].push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
            }
        });
    for (auto& t : ts) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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
    std::vector<std::string> env = {munge.envEntry(), "ZORV_CONFIG=" + dir.file("Zorv.cfg"),
                                    "ZORV_MAIL_DIR=" + dir.file("mail")};
    for (const std::string& e : env) ::putenv(::strdup(e.c_str()));
    zvtest::writeMasterFile(dir.file("Zorv.cfg"), keys.base);
    zvtest::writeFile(dir.file("Zorv_config"),
                      "ADMINISTRATORS = root\nSPOOL = " + dir.file("spool") + "\nLOG = " + dir.file("log") +
                          "\nSCHEDD_STREAM_PORT = " + std::to_string(port) +
                          "\nSCHEDD_STATUS_PORT = " + std::to_string(zvtest::freePort()) +
                          "\nCENTRAL_MANAGER_PORT = " + std::to_string(zvtest::freePort()) +
                          "\nRESOURCE_MGR_PORT = " + std::to_string(zvtest::freePort()) +
                          "\n[machine localhost]\nCENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\n"
                          "SCHEDD_HOST = true\nSTARTD = false\n");
    zvtest::Child c({kBuild + "/configurator/Zorv_configurator"}, env, dir.file("configurator.out"));
    if (c.exitCode() != 0 || fill(dir.file("spool"), n) < 0) {
        std::printf("set-up failed\n");
        return;
    }
    auto schedd = std::make_unique<zvtest::Child>(
        std::vector<std::string>{kBuild + "/schedd/Zorv_schedd", "-f", "-c", dir.path()}, env, dir.file("schedd.out"));
    if (!zvtest::waitFor([&] {
            return zvtest::readFile(dir.file("log/SchedLog")).find("ready: stream port") != std::string::npos;
        }, std::chrono::seconds(300))) {
        std::printf("the scheduler did not start\n");
        return;
    }
    std::vector<double> ms;
    int got = 0;
    for (int i = 0; i < 11; ++i) ms.push_back(queryAll(port, &got));
    std::sort(ms.begin(), ms.end());
    std::printf("jobs=%d Query31 all: jobs answered %d, p50 %.1f ms (min %.1f, max %.1f)\n", n, got, ms[5], ms[0],
                ms.back());
    std::fflush(stdout);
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
            std::printf("jobs=%d submit 8 clients, %d querying: %.0f jobs/s, p50 %.1f ms, %d failed", n, queriers,
                        rate, p50, failed);
            if (queriers) std::printf(", query p50 %.1f ms", qms);
            std::printf("\n");
            std::fflush(stdout);
        }
    std::string host = ZvNetProcess::localHostName().c_str();
    auto ops = [&](const char* what, int count, auto items) {
        int ok = 0;
        auto a = std::chrono::steady_clock::now();
        for (int i = 1; i <= count; ++i) {
            auto* t = new CmOrder(what[0] == 'P' ? CMD_JobPrio : what[0] == 'R' ? CMD_JobRemove : CMD_JobFlags,
                                  items(host + "." + std::to_string(i) + ".0", i));
            t->get_ref("bench");
            SynchronousQueue q("localhost", port, ZV_STREAM_SOCKET);
            q.send(t);
            if (t->answer == 1) ++ok;
            t->rel_ref("bench");
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
        std::printf("jobs=%d %s: %d of %d answered 1, %.0f ops/s\n", n, what, ok, count, count / s);
    };
    using Items = std::vector<std::pair<bool, std::string>>;
    const int count = std::min(2000, n);
    ops("Prio", count, [](const std::string& id, int i) { return Items{{false, id}, {true, std::to_string(i % 100)}}; });
    ops("Flags hold", count, [](const std::string& id, int) {
        return Items{{false, id}, {true, "16"}, {true, "0"}, {true, "0"}, {true, "0"}};
    });
    ops("Flags release", count, [](const std::string& id, int) {
        return Items{{false, id}, {true, "0"}, {true, "0"}, {true, "0"}, {true, "0"}};
    });
    ops("Remove", count, [](const std::string& id, int) { return Items{{false, id}, {false, "root"}}; });
}

}  // namespace

int main(int argc, char** argv) {
    installZmFactories();
    JobQueue::setModel(&kModel);
    Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {10000, 100000};
    for (int n : sizes) run(n);
    return 0;
}
