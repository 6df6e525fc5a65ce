// zvr_move_spool: the requester's side of the spool move (MoveSpool.h).
#include "command/MoveSpool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "RouteWord.h"
#include "TransAction.h"
#include "base/dprintf.h"
#include "cmds/AdminCmds.h"
#include "command/QueryApi.h"
#include "config/ZvConfig.h"
#include "config/ZvStanza.h"
#include "frame/SingleThread.h"
#include "model/Job.h"
#include "model/SpoolHooks.h"
#include "net/Auth.h"
#include "net/NetFile.h"
#include "net/PeerAddress.h"
#include "route/Element.h"
#include "store/JobQueue.h"
#include "store/SpoolLock.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace {

const SpoolModel kModel = {zv::spoolJobKey,    zv::spoolStepCount,   zv::spoolStepAt,       zv::spoolStepJob,
                           zv::spoolStepIndex, zv::spoolReplaceStep, zv::spoolReservationId};

void setError(ZvError** error, ZvError* e) {
    if (!error) {
        delete e;
        return;
    }
    delete *error;
    *error = e;
}

string fmt(const char* f, int key, int index = -1) {
    char b[64];
    if (index < 0)
        std::snprintf(b, sizeof b, f, key);
    else
        std::snprintf(b, sizeof b, f, key, index);
    return string(b);
}

bool exists(const string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// One job's exchange: the request, the job, its files; the answers.
class MoveSpoolOut : public OutboundTransAction {
public:
    MoveSpoolOut(Job* job, const string& dir, int lastJob, int apiPort, int waitSeconds)
        : OutboundTransAction(CMD_MoveSpoolJobsCmd, ZV_STREAM_SOCKET),
          job_(job),
          dir_(dir),
          last_(lastJob),
          port_(apiPort),
          wait_(waitSeconds) {
        senderType = ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_SCHEDD;
    }
    int reInit(int) override { return 0; }

    void do_command() override {
        result = 0;
        ZvStream& s = *stream;
        // A target that stops answering or taking bytes gives the job up after the
        // wait limit.
        if (auto* ns = dynamic_cast<NetRecordStream*>(stream)) {
            ns->setReadTimeout(wait_ * 1000);
            timeval tv{wait_, 0};
            ::setsockopt(ns->get_fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        }
        s.encode();
        string host = job_->schedd_host_;
        if (!(s.route(last_) && s.route(port_) && s.route(host) && s.endofrecord(TRUE)))
            return fail("cannot send");
        if (!read(s, answer) || answer != 1) return fail("request refused");
        s.encode();
        if (!(Element::route_encode(s, job_) && s.endofrecord(TRUE))) return fail("cannot send the job");
        if (!read(s, answer) || answer != 1) return fail("job refused");
        if (job_->isInteractive()) {
            if (!read(s, answer) || answer != 1) return fail("job not stored");
            result = 1;
            return;
        }
        int key = job_->queue_key_;
        for (int n = 0; n < job_->num_executables_; ++n)
            if (!sendFile(s, dir_ + fmt("/job%06d.ickpt.%d", key, n)))
                return fail("cannot send an executable");
        if (!read(s, answer) || answer != 1) return fail("executables refused");
        string jcf = dir_ + fmt("/job%06d.jcf", key);
        int flag = exists(jcf) ? 1 : 0;
        s.encode();
        if (!(s.route(flag) && s.endofrecord(TRUE))) return fail("cannot send");
        if (flag && !sendFile(s, jcf)) return fail("cannot send the job command file");
        if (!read(s, answer) || answer != 1) return fail("job not stored");
        result = 1;
    }

    int answer = -99;
    string why;

private:
    static bool read(ZvStream& s, int& v) {
        s.decode();
        v = -99;
        return s.skiprecord() && s.route(v);
    }
    bool sendFile(ZvStream& s, const string& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return false;
        FileDesc f(fd, FileDesc::PLAIN_FILE);
        NetFile nf(path.c_str(), &f, s);
        return nf.send() >= 0;
    }
    void fail(const char* what) {
        why = what;
        result = 0;
    }
    Job* job_;
    string dir_;
    int last_, port_, wait_;
};

// The addresses of host (its configured ADDRESS, else its name's), for the sender
// check of the reports.
bool sameHost(const sockaddr_storage& from, const string& host, ZvConfig* cfg) {
    string name = host;
    if (cfg) {
        const ZvStanza* st = cfg->find_stanza(host, ZV_MachineType);
        if (st && cfg->value(st, "ADDRESS").length() > 0) name = cfg->value(st, "ADDRESS");
    }
    return zv::isAddressOf(from, name.c_str());
}

struct Report {
    string jobId;
    int type = 0, code = 0, flag = 0;
    string text;
};

// The next report for jobId from root on the target host, until the deadline.
bool awaitReport(int lfd, const string& target, ZvConfig* cfg, const string& jobId, time_t until, Report& r) {
    while (::time(nullptr) < until) {
        zv::PeerIdentity who;
        int fd = zv::acceptAuthenticated(lfd, 500, who);
        if (fd < 0) continue;
        if (who.uid != 0 || !sameHost(who.addr, target, cfg)) {
            dprintfx(
                D_ALWAYS,
                "zvrmovespool: a report from %s (uid %d) is ignored: only the target scheduler reports.\n",
                who.addrText().c_str(), static_cast<int>(who.uid));
            ::close(fd);
            continue;
        }
        NetRecordStream s(new FileDesc(fd, FileDesc::TCP), true);
        s.setReadTimeout(10000);
        s.decode();
        int version = 0;
        uint32_t word = 0;
        Report got;
        if (!s.skiprecord() || !zv::readTransactionHeader(s, version, word) ||
            static_cast<int>(word & 0xffffff) != CMD_MoveSpoolJobsCmd || !s.route(got.jobId) ||
            !s.route(got.type) || !s.route(got.code) || !s.route(got.text) || !s.route(got.flag))
            continue;
        if (!(got.jobId == jobId)) continue;  // a late report of another job
        r = got;
        return true;
    }
    return false;
}

// The moved jobs' records and files leave the source spool. Each removal is committed
// at once but not waited for: one thread makes them durable, many at a time, while
// the next job's exchange runs; the command waits for the last one before it ends.
class SourceRemover {
public:
    SourceRemover(JobQueue& q, const string& dir) : q_(q), dir_(dir), t_([this] { run(); }) {}
    ~SourceRemover() { finish(); }
    SourceRemover(const SourceRemover&) = delete;
    SourceRemover& operator=(const SourceRemover&) = delete;

    void remove(Job* job) {
        int key = job->queue_key_;
        for (int n = 0; n < job->num_executables_; ++n)
            ::unlink((dir_ + fmt("/job%06d.ickpt.%d", key, n)).c_str());
        ::unlink((dir_ + fmt("/job%06d.jcf", key)).c_str());
        if (q_.terminateDeferred(*job) != 0)
            dprintfx(D_ALWAYS, "zvrmovespool: cannot remove job %s from %s.\n", job->id().c_str(),
                     dir_.c_str());
        {
            std::lock_guard<std::mutex> g(m_);
            ++pending_;
        }
        cv_.notify_one();
    }
    // Every removal durable; the thread ended.
    void finish() {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_one();
        if (t_.joinable()) t_.join();
    }

private:
    void run() {
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            cv_.wait(l, [&] { return pending_ > 0 || stop_; });
            if (pending_ == 0) break;
            pending_ = 0;
            l.unlock();
            if (q_.sync() != 0)
                dprintfx(D_ALWAYS,
                         "zvrmovespool: cannot sync the job queue of %s: the moved jobs may be listed "
                         "there again.\n",
                         dir_.c_str());
            l.lock();
        }
    }
    JobQueue& q_;
    string dir_;
    std::mutex m_;
    std::condition_variable cv_;
    int pending_ = 0;
    bool stop_ = false;
    std::thread t_;
};

void tell(ZvMoveSpoolCallback cb, const string& jobId, int failed, const string& text) {
    if (!cb) return;
    ZvError* e = new ZvError(0x83, failed ? 1 : 0, nullptr, "%s", text.c_str());
    cb(jobId.c_str(), failed, &e);
    delete e;
}

}  // namespace

int zvr_move_spool(ZvrHandle* handle, ZvMoveSpoolRequest* request, ZvMoveSpoolCallback callback,
                   ZvError** error) {
    if (!handle || !handle->process || !request || !request->directory || !request->hosts ||
        !request->hosts[0]) {
        setError(error,
                 new ZvError(0x83, 1, nullptr, "zvrmovespool: no directory or target host was given.\n"));
        return -1;
    }
    const string dir(request->directory), target(request->hosts[0]);
    ZvConfig* cfg = handle->process->config();
    string why;
    // A spool that a running scheduler holds is not touched.
    int lock = zv_spool_lock(dir, why);
    if (lock < 0) {
        setError(error, new ZvError(0x83, 1, nullptr, "zvrmovespool: %s\n", why.c_str()));
        return -1;
    }
    JobQueue::setModel(&kModel);
    string path = dir + "/job_queue";
    if (!exists(path) && !exists(path + ".pag") && !exists(path + ".dir")) {
        ::close(lock);
        setError(error,
                 new ZvError(0x83, 1, nullptr, "zvrmovespool: There is no job queue in %s.\n", dir.c_str()));
        return -1;
    }
    JobQueue q(
        path.c_str(), O_RDWR, 0660, [](void*, const char*) {}, nullptr, 2);
    if (q.error()) {
        ::close(lock);
        setError(error, new ZvError(0x83, 1, nullptr, "zvrmovespool: Cannot open the job queue %s.\n",
                                    path.c_str()));
        return -1;
    }
    q.restoreFiles();
    std::vector<Job*> jobs;
    q.scan([&](Context* c) {
        if (Job* j = dynamic_cast<Job*>(c))
            jobs.push_back(j);
        else if (c)
            c->deallocate();
        return 0;
    });
    int failures = 0;
    // A damaged record is not transferred; the scan moved it aside, where it stays.
    for (const std::string& aside : q.setAside()) {
        ++failures;
        tell(callback, string(aside.c_str()), 1,
             string("zvrmovespool: The job record ") + aside.c_str() +
                 " is damaged and was not transferred.\n");
    }

    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 16) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (lfd >= 0) ::close(lfd);
        ::close(lock);
        for (Job* j : jobs) j->deallocate();
        setError(error, new ZvError(0x83, 1, nullptr, "zvrmovespool: cannot listen for the reports: %s\n",
                                    std::strerror(errno)));
        return -1;
    }
    int apiPort = ntohs(a.sin_port);
    int port = cfg ? cfg->intValue(cfg->cluster(), "SCHEDD_STREAM_PORT") : 0;
    if (port <= 0) port = 9605;
    int wait = cfg ? cfg->intValue(cfg->cluster(), "SPOOL_MOVE_REPORT_WAIT", 120) : 120;
    if (wait <= 0) wait = 120;

    SourceRemover remover(q, dir);
    for (size_t i = 0; i < jobs.size(); ++i) {
        Job* job = jobs[i];
        string id = job->id();
        auto* t = new MoveSpoolOut(job, dir, i + 1 == jobs.size() ? 1 : 0, apiPort, wait);
        t->get_ref("zvr_move_spool");
        SynchronousQueue sq(target.c_str(), port, ZV_STREAM_SOCKET);
        int sent = sq.send(t);
        int answer = t->answer;
        string tWhy = t->why;
        t->rel_ref("zvr_move_spool");
        if (!sent) {
            ++failures;
            string text = "zvrmovespool: The scheduler on " + target + " did not take job " + id + " (" +
                          (tWhy.length() ? tWhy : sq.failure()) + ", answer " +
                          string(std::to_string(answer).c_str()) + ").\n";
            // A refusal the scheduler reports says why.
            Report r;
            if (answer >= 2 && awaitReport(lfd, target, cfg, id, ::time(nullptr) + 5, r)) text = r.text;
            tell(callback, id, 1, text);
            continue;
        }
        Report r;
        if (!awaitReport(lfd, target, cfg, id, ::time(nullptr) + wait, r)) {
            ++failures;
            tell(callback, id, 1,
                 "zvrmovespool: No report for job " + id + " came from " + target + " within " +
                     string(std::to_string(wait).c_str()) + " seconds; it stays in " + dir + ".\n");
            continue;
        }
        if (r.code == 0 && r.flag == 1) {
            remover.remove(job);
            tell(callback, id, 0, r.text);
        } else {
            ++failures;
            tell(callback, id, 1, r.text);
        }
    }
    remover.finish();
    ::close(lfd);
    for (Job* j : jobs) j->deallocate();
    ::close(lock);
    return failures == 0 ? 0 : -1;
}
