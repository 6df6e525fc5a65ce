// Spool move rate on virtual hosts: the spool of a fenced scheduler "old" (idle
// one-step jobs with a 4 KB executable each) is handed by the real zvrmovespool to the
// real scheduler on "sch", beside the central manager stand-in. Measured: the
// command's run, from its start to its exit, with every job reported transferred.
// Raw references of the same run: the same jobs stored as arrivals in a job queue of
// their own ("raw store": what the target's store does per job, without the network),
// and the same bytes (request, job record, executable, flag) sent on one connection to
// a reader that answers nothing ("one connection").
// Usage: bench_spool_move [runs [jobs]]   (defaults 3 and 1000). Run as root.
// ZV_BENCH_MOVESPOOL names another build's zvrmovespool to compare.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "dispatch_cluster.h"
#include "net/NetFile.h"
#include "route/Element.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace {

using Clock = std::chrono::steady_clock;
int gRuns = 3, gJobs = 1000;

double ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

void print(const char* what, std::vector<double> v, const char* unit) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    std::printf("%-40s median %9.1f %s  (min %.1f, max %.1f, n=%zu)\n", what, v[v.size() / 2], unit,
                v.front(), v.back(), v.size());
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// One idle one-step job of the scheduler "old".
ZmJob* makeJob(int key) {
    auto* job = static_cast<ZmJob*>(ZmJob::createZmJob());
    job->get_ref("bench");
    job->queue_key_ = job->number_ = key;
    job->id_ = ("old." + std::to_string(key)).c_str();
    job->submit_host_ = job->schedd_host_ = "old";
    job->scheduler_id_ = "_Zorvaen_scheduler_ID_";
    job->num_executables_ = 1;
    auto* c = new Credential();
    c->user_name = "root";
    c->uid = 0;
    job->credential(*c);
    auto* s = static_cast<ZmStep*>(ZmStep::createZmStep());
    s->id_ = (std::string(job->id_.c_str()) + ".0").c_str();
    s->number_ = 0;
    auto* n = new Node();
    n->addTask(new Task());
    s->addNode(n);
    job->addStep(s);
    return job;
}

std::string executableName(int key) {
    char name[64];
    std::snprintf(name, sizeof name, "/job%06d.ickpt.0", key);
    return name;
}

class SpoolMoveBench : public zvtest::DispatchCluster {
protected:
    void fill(const std::string& spool, int first, int n) {
        JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660, [](void*, const char*) {}, nullptr,
                   2);
        std::vector<Context*> jobs;
        for (int k = first; k < first + n; ++k) {
            ZmJob* job = makeJob(k);
            zvtest::writeFile(spool + executableName(k), exe);
            jobs.push_back(job);
        }
        ASSERT_EQ(q.storeAll(jobs), 0);
        for (Context* j : jobs) static_cast<ZmJob*>(j)->rel_ref("bench");
    }
    // The same jobs as arrivals with their executable, one durable store each.
    double rawStore(int first, int n) {
        std::string d = dir.file("rawq" + std::to_string(first));
        ::mkdir(d.c_str(), 0700);
        JobQueue q((d + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660, [](void*, const char*) {}, nullptr, 2);
        std::vector<ZmJob*> jobs;
        for (int k = first; k < first + n; ++k) jobs.push_back(makeJob(k));
        auto t0 = Clock::now();
        for (ZmJob* job : jobs) {
            JobQueue::KeptFile f{(d + executableName(job->queue_key_)).c_str(),
                                 std::vector<char>(exe.begin(), exe.end())};
            if (q.storeArrival(*job, {f}, false) != 0) return -1;
        }
        q.flushKeptFiles();
        double took = ms(t0, Clock::now());
        for (ZmJob* job : jobs) job->rel_ref("bench");
        return took;
    }
    // The bytes of the moves on one loopback connection: per job the request, the job
    // record, the executable as NetFile sends it and the flag, each its own record.
    double oneConnection(const std::string& spool, int first, int n) {
        int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0 ||
            ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return -1;
        std::thread sink([&] {
            int fd = ::accept(lfd, nullptr, nullptr);
            std::vector<char> buf(65536);
            while (fd >= 0 && ::read(fd, buf.data(), buf.size()) > 0) {
            }
            if (fd >= 0) ::close(fd);
        });
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        std::vector<ZmJob*> jobs;
        for (int k = first; k < first + n; ++k) jobs.push_back(makeJob(k));
        auto t0 = Clock::now();
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            NetRecordStream s(new FileDesc(fd, FileDesc::TCP), true);
            for (ZmJob* job : jobs) {
                s.encode();
                int last = 0, port = 1;
                string host = "old";
                s.route(last) && s.route(port) && s.route(host) && s.endofrecord(TRUE);
                s.encode();
                Element::route_encode(s, job) && s.endofrecord(TRUE);
                FileDesc f(::open((spool + executableName(job->queue_key_)).c_str(), O_RDONLY),
                           FileDesc::PLAIN_FILE);
                NetFile nf("exe", &f, s);
                nf.send();
                s.encode();
                int flag = 0;
                s.route(flag) && s.endofrecord(TRUE);
            }
        } else {
            ::close(fd);
        }
        double took = ms(t0, Clock::now());
        sink.join();
        ::close(lfd);
        for (ZmJob* job : jobs) job->rel_ref("bench");
        return took;
    }

    std::string exe = std::string(4096, 'x');
};

TEST_F(SpoolMoveBench, JobsPerSecond) {
    ZV_REQUIRE(::geteuid() == 0, "the spool move is an administrator's (root here)");
    std::string old = dir.file("oldspool");
    ::mkdir(old.c_str(), 0700);
    ASSERT_NO_FATAL_FAILURE(writeConfig("[machine old]\nSCHEDD_HOST = true\nSCHEDD_FENCED = true\n"));
    ASSERT_NO_FATAL_FAILURE(start({}));
    std::vector<double> rate, raw, wire;
    for (int r = 0; r < gRuns; ++r) {
        int first = 1 + r * gJobs;
        ASSERT_NO_FATAL_FAILURE(fill(old, first, gJobs));
        ::unlink(dir.file("move.out").c_str());
        auto t0 = Clock::now();
        const char* other = std::getenv("ZV_BENCH_MOVESPOOL");
        std::string program = other ? other : kBuild + "/commands/zvrmovespool/zvrmovespool";
        auto c = in("sch", {program, "-d", old, "-h", "sch"}, "move.out");
        int rc = c->exitCode(std::chrono::seconds(600));
        double took = ms(t0, Clock::now());
        std::string out = zvtest::readFile(dir.file("move.out"));
        size_t moved = count(out, "were successfully transferred");
        EXPECT_EQ(rc, 0) << out.substr(0, 2000);
        EXPECT_EQ(moved, static_cast<size_t>(gJobs)) << out.substr(0, 2000);
        rate.push_back(moved * 1000.0 / took);
        std::printf("run %d: %zu jobs moved in %.0f ms\n", r, moved, took);
        // The old spool is empty again; its files made the raw send's bytes.
        ASSERT_NO_FATAL_FAILURE(fill(old, first, gJobs));
        wire.push_back(gJobs * 1000.0 / oneConnection(old, first, gJobs));
        raw.push_back(gJobs * 1000.0 / rawStore(first, gJobs));
        std::system(("rm -rf " + old + "/* " + dir.file("rawq") + "*").c_str());
    }
    print("spool move (zvrmovespool to exit)", rate, "jobs/s");
    print("raw store of the same jobs", raw, "jobs/s");
    print("raw send on one connection", wire, "jobs/s");
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) gRuns = std::max(1, std::atoi(argv[1]));
    if (argc > 2) gJobs = std::max(1, std::atoi(argv[2]));
    return RUN_ALL_TESTS();
}
