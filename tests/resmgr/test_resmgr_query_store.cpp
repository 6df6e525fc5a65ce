// QueryJobs 31 answered in process while the job store changes under it: every
// answer stays whole (each job once, with its steps, then the ending integer), and
// a client that stops reading its answer holds no change of the store off.
// ZV_TEST_LABEL_CONCURRENCY
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AnswerCache.h"
#include "CmdParms.h"
#include "ResMgrDaemon.h"
#include "Transactions.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "model/Model.h"
#include "model/Step.h"
#include "net/Machine.h"
#include "route/Element.h"
#include "route/SpecNumbers.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"
#include "testsupport.h"

using namespace zvtest;

namespace {
constexpr int kIdle = 0, kRunning = 3;

ResMgrDaemon* daemon() {
    static ResMgrDaemon* d = [] {
        zv::registerModelTypes();
        return ResMgrDaemon::theResMgr ? ResMgrDaemon::theResMgr : new ResMgrDaemon();
    }();
    return d;
}

Job* makeJob(const std::string& id, int steps) {
    Job* j = new Job();
    j->id_ = id.c_str();
    j->schedd_host_ = "sched.example.org";
    j->job_manager_name_ = "sched.example.org";
    Credential* c = new Credential();
    c->user_name = "owner";
    j->credential(*c);
    for (int i = 0; i < steps; ++i) {
        Step* s = Step::allocate();
        s->id((id + "." + std::to_string(i)).c_str());
        j->addStep(s);
    }
    return j;
}

void writeAll(int fd, const std::vector<char>& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
}

// A QueryJobs transaction on the daemon's end of a socket pair, run on a thread of
// its own; the test holds the client's end.
class Query {
public:
    explicit Query(unsigned flags, std::vector<std::string> users = {}, std::vector<int> fields = {}) {
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_);
        QueryParms q(0);
        q.flags = flags;
        for (const std::string& u : users) q.lists[0].push_back(u.c_str());
        q.numbers = fields;
        MemoryRecordStream req;
        req.encode();
        q.route(req);
        req.endofrecord(TRUE);
        writeAll(fds_[1], req.bytes());
        thread_ = std::thread([this] {
            NetRecordStream* s = new NetRecordStream(new FileDesc(fds_[0], FileDesc::UNIX_STREAM), true,
                                                     daemon()->inboundSendBuffer());
            s->decode();
            s->skiprecord();
            {
                QueryJobs t(*s, Machine::get_machine("127.0.0.1"));
                t.opaque = static_cast<ZvNetProcess*>(daemon());
                t.do_command();
            }
            delete s;  // closes the daemon's end: the client reads to its end
            done_.store(true);
        });
    }
    ~Query() {
        if (thread_.joinable()) answer();
        ::close(fds_[1]);
    }
    int clientFd() const { return fds_[1]; }
    bool done() const { return done_.load(); }
    // Reads the whole answer and waits for the transaction's end.
    std::vector<char> answer() {
        std::vector<char> all, b(1 << 16);
        ssize_t n;
        while ((n = ::read(fds_[1], b.data(), b.size())) > 0) all.insert(all.end(), b.data(), b.data() + n);
        thread_.join();
        return all;
    }

private:
    int fds_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> done_{false};
};

// A decoded answer: the jobs in order with their step counts, and whether the
// ending integer came after them.
struct Answer {
    std::vector<std::pair<std::string, int>> jobs;
    bool ended = false;
};

// One decode at a time: the XDR library reads a text's padding into a scratch buffer
// of its own, which two decoding threads would share.
std::mutex decodeLock;

Answer decode(const std::vector<char>& bytes) {
    std::lock_guard<std::mutex> g(decodeLock);
    Answer a;
    MemoryRecordStream in(bytes.data(), bytes.size());
    in.decode();
    in.skiprecord();
    for (;;) {
        int type = 0, sub = 0;
        if (!in.route(type)) return a;
        if (type == ZV_INT) {
            int v = -1;
            a.ended = in.route(v) != 0;
            return a;
        }
        if (type != ZV_CONTEXT || !in.route(sub) || sub != ZV_JOB) return a;
        Job* j = Job::createNew();
        j->get_ref(nullptr);
        if (!j->route(in)) {
            j->rel_ref(nullptr);
            return a;
        }
        int steps = 0;
        for (Step* s = j->getFirstStep(); s; s = j->getNextStep(s)) ++steps;
        a.jobs.emplace_back(j->id().c_str(), steps);
        j->rel_ref(nullptr);
    }
}

std::string stableId(int i) { return "qs.example.org." + std::to_string(i); }
std::string churnId(int i) { return "qc.example.org." + std::to_string(i); }
std::string otherId(int i) { return "qr.example.org." + std::to_string(i); }
}  // namespace

// Queriers (all jobs, and by user) beside a writer that changes step states and job
// managers, replaces steps of the stable jobs, and deletes, adds and replaces whole
// other jobs. Every answer holds each stable job once with both its steps, no job
// twice, and ends with the ending integer.
TEST(QueryJobsWhileTheStoreChanges, AnswersStayWhole) {
    ResMgrDaemon* d = daemon();
    const int stable = 60, churn = 60;
    for (int i = 0; i < stable; ++i) ASSERT_EQ(d->addJob(makeJob(stableId(i), 2)), 0);
    for (int i = 0; i < churn; ++i) ASSERT_EQ(d->addJob(makeJob(churnId(i), 1)), 0);
    std::atomic<int> running{2};
    std::atomic<long> changes{0};
    std::thread writer([&] {
        for (int k = 0; running.load() > 0 || k < 50; ++k) {
            int i = k % stable;
            std::string s0 = stableId(i) + ".0";
            d->changeStepState(k % 2 ? kRunning : kIdle, s0.c_str(), {}, k, 0);
            d->changeJobMgr(stableId(i).c_str(),
                            k % 2 ? "a-manager-name-long-enough-to-need-its-own-buffer.example.org" : "m");
            Step* fresh = Step::allocate();
            fresh->id((stableId(i) + ".1").c_str());
            EXPECT_EQ(d->updateStep(fresh), 0);
            int c = k % churn;
            d->deleteJob(churnId(c).c_str());
            EXPECT_EQ(d->addJob(makeJob(churnId(c), 1)), 0);
            EXPECT_EQ(d->updateJob(makeJob(churnId((c + 7) % churn), 1)), 0);
            changes.fetch_add(1);
        }
    });
    std::vector<std::thread> queriers;
    std::vector<std::string> faults[2];
    for (int q = 0; q < 2; ++q)
        queriers.emplace_back([&, q] {
            for (int n = 0; n < 25; ++n) {
                bool byUser = n % 2 == 1;
                Query query(byUser ? 0x8 : 0x1,
                            byUser ? std::vector<std::string>{"owner"} : std::vector<std::string>{});
                Answer a = decode(query.answer());
                std::map<std::string, int> seen;
                for (auto& [id, steps] : a.jobs) {
                    if (++seen[id] > 1) faults[q].push_back("twice: " + id);
                    if (id.rfind("qs.", 0) == 0 && !byUser && steps != 2)
                        faults[q].push_back(id + " with " + std::to_string(steps) + " steps");
                }
                for (int i = 0; i < stable; ++i)
                    if (seen[stableId(i)] != 1) faults[q].push_back("missing: " + stableId(i));
                if (!a.ended) faults[q].push_back("no ending integer");
            }
            running.fetch_sub(1);
        });
    for (auto& t : queriers) t.join();
    writer.join();
    for (auto& f : faults) EXPECT_TRUE(f.empty()) << f.size() << " faults, first: " << f.front();
    EXPECT_GT(changes.load(), 0);
    for (int i = 0; i < stable; ++i) {
        d->changeStepState(kIdle, (stableId(i) + ".0").c_str(), {}, 0, 0);
        EXPECT_EQ(d->deleteJob(stableId(i).c_str()), 0);
    }
    for (int i = 0; i < churn; ++i) EXPECT_EQ(d->deleteJob(churnId(i).c_str()), 0);
}

// A client that stops reading: its answer fills the connection and the transaction
// waits in its write. Changing every stored step and job meanwhile still goes through,
// and the answer, once read, is whole.
TEST(QueryJobsWhileTheStoreChanges, AReaderThatStopsHoldsNoChangeOff) {
    ResMgrDaemon* d = daemon();
    const int n = 4000;
    for (int i = 0; i < n; ++i) ASSERT_EQ(d->addJob(makeJob(otherId(i), 1)), 0);
    Query query(0x1);
    // The answer is well beyond what the connection holds: wait until it is full.
    int pending = 0;
    ASSERT_TRUE(
        waitFor([&] { return ::ioctl(query.clientFd(), FIONREAD, &pending) == 0 && pending > 100000; },
                std::chrono::seconds(20)));
    EXPECT_FALSE(query.done());
    std::atomic<bool> changed{false};
    std::thread writer([&] {
        for (int i = 0; i < n; ++i) {
            d->changeStepState(kRunning, (otherId(i) + ".0").c_str(), {}, 0, 0);
            d->changeJobMgr(otherId(i).c_str(), "elsewhere.example.org");
        }
        changed.store(true);
    });
    bool through = waitFor([&] { return changed.load(); }, std::chrono::seconds(10));
    Answer a = decode(query.answer());
    writer.join();
    EXPECT_TRUE(through) << "a change of the store waited for the reader";
    EXPECT_EQ(a.jobs.size(), static_cast<size_t>(n));
    EXPECT_TRUE(a.ended);
    for (int i = 0; i < n; ++i) {
        d->changeStepState(kIdle, (otherId(i) + ".0").c_str(), {}, 0, 0);
        EXPECT_EQ(d->deleteJob(otherId(i).c_str()), 0);
    }
}

// Answers are written from the bytes a job keeps until it changes, for a field list
// and for the whole job alike: a state change, a step replaced, a new job manager or
// a new eligibility time show in the next answer of the same form.
TEST(QueryJobsKeptAnswers, FollowEveryChangeOfTheJob) {
    ResMgrDaemon* d = daemon();
    const std::vector<int> listed = {SPEC_JOB_ID,  SPEC_JOB_MANAGER_NAME, SPEC_JOB_STEPS,
                                     SPEC_STEP_ID, SPEC_STEP_STATE,       SPEC_STEP_ELIGIBILITY_TIME};
    for (const std::vector<int>& fields : {listed, std::vector<int>()}) {
        SCOPED_TRACE(fields.empty() ? "whole jobs" : "field list");
        Job* j = Job::createNew();
        j->id_ = "kept.example.org.1";
        j->job_manager_name_ = "sched.example.org";
        Step* s = Step::allocate();
        s->id("kept.example.org.1.0");
        j->addStep(s);
        ASSERT_EQ(d->addJob(j), 0);
        auto look = [&] {
            Query q(0x1, {}, fields);
            std::vector<char> bytes = q.answer();
            std::lock_guard<std::mutex> g(decodeLock);
            MemoryRecordStream in(bytes.data(), bytes.size());
            in.decode();
            in.skiprecord();
            std::string out;
            for (;;) {
                Element* e = nullptr;
                if (!Element::route_decode(in, e) || !e) return out + "undecodable";
                if (e->type() == ZV_INT) {
                    e->deallocate();
                    return out;
                }
                Job* got = dynamic_cast<Job*>(e);
                if (got && got->id() == string("kept.example.org.1")) {
                    Step* gs = got->getFirstStep();
                    out += std::string(got->job_manager_name_.c_str()) + " " + (gs ? gs->stateName() : "-") +
                           " " + std::to_string(gs ? gs->eligibility_time_ : -1);
                }
                e->deallocate();
            }
        };
        EXPECT_EQ(look(), "sched.example.org Idle 0");
        auto* kept = dynamic_cast<RmJob*>(j);
        ASSERT_NE(kept, nullptr);
        EXPECT_GT(kept->keptBytes(), 0u);
        EXPECT_EQ(look(), "sched.example.org Idle 0");  // from the kept bytes
        d->changeStepState(kRunning, "kept.example.org.1.0", {}, 0, 0);
        EXPECT_EQ(look(), "sched.example.org Running 0");
        d->changeJobMgr("kept.example.org.1", "other.example.org");
        EXPECT_EQ(look(), "other.example.org Running 0");
        Step* replacement = Step::allocate();
        replacement->id("kept.example.org.1.0");
        replacement->eligibility_time_ = 77;
        replacement->setState(kIdle);
        ASSERT_EQ(d->updateStep(replacement), 0);
        EXPECT_EQ(look(), "other.example.org Idle 77");
        EXPECT_EQ(d->deleteJob("kept.example.org.1"), 0);
        EXPECT_EQ(look(), "");
    }
}

// A record that leaves the store during a walk stays until every walk that began
// before has ended; then the next retire frees it on the writer's thread, or the end
// of a walk when more than kHeldByWalks wait.
TEST(StoreReclaimer, RecordsLeftDuringAWalkGoWithTheNextRetireOrABacklog) {
    static std::atomic<int> gone{0};
    struct Record : Context {
        ~Record() override { gone.fetch_add(1); }
    };
    auto record = [] {
        Record* r = new Record();
        r->get_ref(nullptr);
        return r;
    };
    StoreReclaimer rc;
    rc.retire(record());  // no walk: freed at once
    EXPECT_EQ(gone.load(), 1);

    uint64_t walk = rc.begin();
    rc.retire(record());
    uint64_t later = rc.begin();  // began after the record left
    rc.end(walk);
    EXPECT_EQ(gone.load(), 1);  // left to the next retire
    rc.retire(record());        // a walk still goes: this one waits, the first goes
    EXPECT_EQ(gone.load(), 2);
    rc.end(later);
    EXPECT_EQ(gone.load(), 2);

    walk = rc.begin();
    for (size_t i = 0; i <= StoreReclaimer::kHeldByWalks; ++i) rc.retire(record());
    EXPECT_EQ(gone.load(), 3);  // the first of these retires freed the waiting one
    rc.end(walk);               // a backlog: the walk's end frees it all
    EXPECT_EQ(gone.load(), 3 + static_cast<int>(StoreReclaimer::kHeldByWalks) + 1);
}
