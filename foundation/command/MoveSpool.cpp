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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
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

// Jobs in flight: exchanges at once, jobs exchanged and not yet settled, and the
// threads that read the target's reports.
constexpr int kSenders = 8;
constexpr size_t kWindow = 32;
constexpr int kReportThreads = 2;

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

// What the threads of one move share: the exchanges' outcomes and the reports, which
// the command's own thread matches and settles job by job.
struct MoveState {
    struct Outcome {
        size_t index = 0;
        bool sent = false;
        int answer = -99;
        string why;
    };
    std::mutex m;
    std::condition_variable cv;
    std::deque<Outcome> outcomes;
    // Reports not claimed yet, by job id (the first for a job counts).
    std::map<std::string, Report> reports;
    // Exchanges begun whose job is not settled yet.
    size_t inFlight = 0;
    size_t reportCount = 0;
    // The report connections being read (cut short when the move ends).
    std::vector<int> reading;
    bool stop = false;
};

// Reports from root on the target host go into the shared map until the move ends.
// The target's send queue keeps its connection for the reports that follow, so each
// connection is read up to its end of transmission (command 0).
void collectReports(int lfd, const string& target, ZvConfig* cfg, MoveState& st) {
    for (;;) {
        {
            std::lock_guard<std::mutex> g(st.m);
            if (st.stop) return;
        }
        zv::PeerIdentity who;
        int fd = zv::acceptAuthenticated(lfd, 200, who);
        if (fd < 0) continue;
        if (who.uid != 0 || !sameHost(who.addr, target, cfg)) {
            dprintfx(
                D_ALWAYS,
                "zvrmovespool: a report from %s (uid %d) is ignored: only the target scheduler reports.\n",
                who.addrText().c_str(), static_cast<int>(who.uid));
            ::close(fd);
            continue;
        }
        {
            std::lock_guard<std::mutex> g(st.m);
            if (st.stop) {
                ::close(fd);
                return;
            }
            st.reading.push_back(fd);
        }
        NetRecordStream s(new FileDesc(fd, FileDesc::TCP), true);
        s.setReadTimeout(10000);
        for (;;) {
            s.decode();
            int version = 0;
            uint32_t word = 0;
            Report got;
            if (!s.skiprecord() || !zv::readTransactionHeader(s, version, word) ||
                static_cast<int>(word & 0xffffff) != CMD_MoveSpoolJobsCmd || !s.route(got.jobId) ||
                !s.route(got.type) || !s.route(got.code) || !s.route(got.text) || !s.route(got.flag))
                break;
            std::lock_guard<std::mutex> g(st.m);
            st.reports.emplace(std::string(got.jobId.c_str()), got);
            ++st.reportCount;
            st.cv.notify_all();
        }
        std::lock_guard<std::mutex> g(st.m);
        st.reading.erase(std::find(st.reading.begin(), st.reading.end(), fd));
    }
}

// The report threads leave: the connections they read are cut short.
void stopCollecting(MoveState& st, std::vector<std::thread>& threads) {
    {
        std::lock_guard<std::mutex> g(st.m);
        st.stop = true;
        for (int fd : st.reading) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : threads) t.join();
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

    // Not blocking: the report threads poll it together, and the one that loses the
    // race for a connection must not wait in accept.
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 64) != 0 ||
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
    // The ids before any thread reads the jobs (a job builds its id when first asked).
    std::vector<string> ids;
    for (Job* j : jobs) ids.push_back(j->id());
    MoveState st;
    std::vector<std::thread> collectors;
    for (int n = 0; n < kReportThreads; ++n)
        collectors.emplace_back([&] { collectReports(lfd, target, cfg, st); });

    // One job's exchange, on a connection of its own.
    auto exchange = [&](size_t i) {
        MoveState::Outcome o;
        o.index = i;
        auto* t = new MoveSpoolOut(jobs[i], dir, i + 1 == jobs.size() ? 1 : 0, apiPort, wait);
        t->get_ref("zvr_move_spool");
        SynchronousQueue sq(target.c_str(), port, ZV_STREAM_SOCKET);
        o.sent = sq.send(t) != 0;
        o.answer = t->answer;
        o.why = t->why.length() ? t->why : sq.failure();
        t->rel_ref("zvr_move_spool");
        return o;
    };
    using Clock = std::chrono::steady_clock;
    // The jobs [first, last): up to `senders` exchanges at once and at most kWindow
    // jobs unsettled. This thread settles each job by its outcome and its report: the
    // callback, and the job's removal from the source after a success report.
    auto phase = [&](size_t first, size_t last, int senders) {
        size_t next = first;
        std::vector<std::thread> threads;
        for (int n = 0; n < senders; ++n)
            threads.emplace_back([&] {
                for (;;) {
                    size_t i;
                    {
                        std::unique_lock<std::mutex> l(st.m);
                        st.cv.wait(l, [&] { return st.inFlight < kWindow || next >= last; });
                        if (next >= last) return;
                        i = next++;
                        ++st.inFlight;
                    }
                    MoveState::Outcome o = exchange(i);
                    std::lock_guard<std::mutex> g(st.m);
                    st.outcomes.push_back(o);
                    st.cv.notify_all();
                }
            });
        struct Waiting {
            size_t index;
            Clock::time_point until;
            bool refused;
            string text;
        };
        struct Settled {
            size_t index;
            bool ok;
            string text;
        };
        std::map<std::string, Waiting> waiting;  // exchanged, the report not in yet
        size_t settled = 0, seen = 0;
        while (settled < last - first) {
            std::vector<Settled> now;
            {
                std::unique_lock<std::mutex> l(st.m);
                auto until = Clock::now() + std::chrono::seconds(1);
                for (auto& w : waiting) until = std::min(until, w.second.until);
                st.cv.wait_until(l, until, [&] { return !st.outcomes.empty() || st.reportCount != seen; });
                seen = st.reportCount;
                for (const MoveState::Outcome& o : st.outcomes) {
                    const string& id = ids[o.index];
                    if (o.sent) {
                        waiting.emplace(
                            std::string(id.c_str()),
                            Waiting{o.index, Clock::now() + std::chrono::seconds(wait), false, ""});
                        continue;
                    }
                    string text = "zvrmovespool: The scheduler on " + target + " did not take job " + id +
                                  " (" + o.why + ", answer " + string(std::to_string(o.answer).c_str()) +
                                  ").\n";
                    // A refusal the scheduler reports says why.
                    if (o.answer >= 2)
                        waiting.emplace(std::string(id.c_str()),
                                        Waiting{o.index, Clock::now() + std::chrono::seconds(5), true, text});
                    else
                        now.push_back({o.index, false, text});
                }
                st.outcomes.clear();
                auto t = Clock::now();
                for (auto w = waiting.begin(); w != waiting.end();) {
                    auto r = st.reports.find(w->first);
                    if (r != st.reports.end()) {
                        bool ok = !w->second.refused && r->second.code == 0 && r->second.flag == 1;
                        now.push_back({w->second.index, ok, r->second.text});
                        st.reports.erase(r);
                    } else if (t >= w->second.until) {
                        const string& id = ids[w->second.index];
                        now.push_back({w->second.index, false,
                                       w->second.refused
                                           ? w->second.text
                                           : "zvrmovespool: No report for job " + id + " came from " +
                                                 target + " within " + string(std::to_string(wait).c_str()) +
                                                 " seconds; it stays in " + dir + ".\n"});
                    } else {
                        ++w;
                        continue;
                    }
                    w = waiting.erase(w);
                }
                st.inFlight -= now.size();
                if (!now.empty()) st.cv.notify_all();
            }
            for (const Settled& x : now) {
                ++settled;
                if (x.ok)
                    remover.remove(jobs[x.index]);
                else
                    ++failures;
                tell(callback, ids[x.index], x.ok ? 0 : 1, x.text);
            }
        }
        for (std::thread& t : threads) t.join();
    };
    if (!jobs.empty()) {
        // The last job goes alone once every other job is settled: the target resets
        // the managers after it, when a move asks for that.
        phase(0, jobs.size() - 1, kSenders);
        phase(jobs.size() - 1, jobs.size(), 1);
    }
    stopCollecting(st, collectors);
    remover.finish();
    ::close(lfd);
    for (Job* j : jobs) j->deallocate();
    ::close(lock);
    return failures == 0 ? 0 : -1;
}
