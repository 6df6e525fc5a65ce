// Step usage and accounting on step objects whose starters are real process trees:
// the one-step and all-steps passes, named events with and without accounting, the
// final usage and event, the accounting update on the wire and the queue it goes to;
// the limit scaling and the limit messages to the starter and the central manager.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>

#include "Accounting.h"
#include "CmdParms.h"
#include "NodeFrame.h"
#include "NodeLimits.h"
#include "Startd.h"
#include "StepUsage.h"
#include "config/ZvConfig.h"
#include "model/Status.h"
#include "net/Machine.h"
#include "net/MachineQueue.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"
#include "testsupport.h"

namespace zvtest {
namespace {

// Appends a machine stanza only when the text has none. It goes last, so the settings passed in
// stay ahead of the stanza and remain global. The text is taken by value because it is extended
// here.
std::unique_ptr<ZvConfig> configOf(std::string text) {
    if (text.find("[machine ") == std::string::npos) text += "[machine alpha]\n";
    auto c = std::make_unique<ZvConfig>();
    c->parseText(text.c_str(), "/cfg/Zorv_config");
    c->refineConfigObjects();
    return c;
}

// Measures the CPU time of the calling process, not wall time, so a busy machine makes the loop
// last longer but does not reduce the usage that the tests later compare. The first reading makes
// the amount relative to whatever the process had used before.
void spin(double seconds) {
    timespec start{}, now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
    do {
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    } while ((now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9 < seconds);
}

// A starter that burns starterCpu, with a child that burns jobCpu; both then wait.
// The destructor ends them.
struct StarterTree {
    // Stays -1 when the pipe cannot be made. The tests therefore assert that it is positive before
    // they use the tree, and the destructor tests it too.
    pid_t pid = -1;
    StarterTree(double starterCpu, double jobCpu) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            // Forked after the starter has made its own process group, so the job child inherits
            // that group and the destructor's group kill reaches it as well.
            if (::fork() == 0) {
                spin(jobCpu);
                (void)!::write(ready[1], "j", 1);
                ::pause();
                ::_exit(0);
            }
            spin(starterCpu);
            (void)!::write(ready[1], "s", 1);
            ::pause();
            ::_exit(0);
        }
        // Each process writes one byte once its burn is done. Waiting for both means the
        // constructor returns only when the CPU times are complete and the processes sit idle. One
        // read may deliver one byte or two, hence the loop over the remaining count.
        char b[2];
        size_t got = 0;
        while (got < 2) {
            ssize_t n = ::read(ready[0], b, 2 - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~StarterTree() {
        // Without this guard a pid of -1 would turn the calls below into signals to process 1 and
        // to every process that may be signalled.
        if (pid <= 0) return;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

// User plus system time, so a test need not care how the kernel split the time burnt between the
// two.
double seconds(const rusage64& r) {
    return r.utime_sec + r.utime_usec / 1e6 + r.stime_sec + r.stime_usec / 1e6;
}

// A step held in memory for the accounting code to work on. Its hooks count calls or return plain
// public fields, so a test sets the state, flags or scheduler host directly and afterwards reads
// what the accounting did.
class FakeStep : public AccountedStep {
public:
    FakeStep(const char* id, int starter) : id_(id), starter_(starter) {}
    void acctRef(const char*) override { ++refs; }
    void acctRelease(const char*) override { --refs; }
    // Ignores the requested lock mode and takes a plain mutex, which is not recursive: accounting
    // code that locked the same step twice on one thread would hang here. The counter is raised
    // while the mutex is held.
    void acctLock(bool, const char*) override {
        lock_.lock();
        ++locks;
    }
    void acctUnlock(const char*) override { lock_.unlock(); }
    string acctStepId() override { return string(id_.c_str()); }
    int acctStarterPid() override { return starter_; }
    // Handed out by reference because the flags are shared both ways: a test sets the ending mark
    // in them, and the all-steps pass sets and clears its own mark there.
    int& acctFlags() override { return flags; }
    StepAccounting& accounting() override { return acct; }
    int acctState() override { return state; }
    void acctWriteUsageFile() override { ++usage_files; }
    string acctScheddHost() override { return string(schedd.c_str()); }
    bool acctByTree() override { return by_tree; }
    void acctToTree() override { ++to_tree; }
    Status* acctOwnStatus() override { return own.get(); }

    int refs = 0, locks = 0, flags = 0, state = Status::RUNNING, usage_files = 0, to_tree = 0;
    bool by_tree = false;
    std::string schedd;
    std::unique_ptr<Status> own;
    StepAccounting acct;

private:
    std::string id_;
    int starter_;
    std::mutex lock_;
};

class StartdAccounting : public ::testing::Test {
protected:
    // Replaces the daemon's whole configuration. An empty argument leaves the ACCT setting without
    // a value, which the named-event test uses as the case without accounting.
    void configure(const std::string& acct) { daemon.setConfiguration(configOf("ACCT = " + acct + "\n")); }
    // Must be declared before the reference below, which is bound to an object obtained from this
    // daemon when the fixture is built.
    Startd daemon{1};
    // The node's usage and accounting.
    UsageAccounting& d = daemon.usageAccounting();
};

TEST_F(StartdAccounting, OneStepPassRecordsTheTreesUsageScaledAndNamed) {
    configure("A_ON");
    d.machine_factor = 2.0f;
    StarterTree tree(0.1, 0.3);
    ASSERT_GT(tree.pid, 0);
    FakeStep s("node.1.0", tree.pid);
    ASSERT_EQ(d.calc_job_usage(&s, 1, "preempt_start"), 0);
    // A reference into the step, not a copy, so the checks after the later calls see what those
    // calls changed.
    const StepDispatchUsage& u = s.acct.current;
    // Twice the CPU time burnt: the machine factor applies to every record.
    EXPECT_NEAR(seconds(u.starter), 0.2, 0.12);
    // This is the check that proves the scaling: 0.3 s burnt times 2 gives 0.6, while an unscaled
    // 0.3 would miss by 0.3, more than the tolerance of 0.2. It also shows that the child's time
    // is booked as job usage, apart from the starter's own.
    EXPECT_NEAR(seconds(u.job), 0.6, 0.2);
    ASSERT_EQ(u.events.size(), 1u);
    EXPECT_EQ(std::string(u.events[0].name.c_str()), "preempt_start");
    EXPECT_TRUE(u.events[0].with_usage);
    EXPECT_EQ(u.events[0].code, 1);
    // A refresh (code 0) updates the usage and records no event.
    ASSERT_EQ(d.calc_job_usage(&s, 0, nullptr), 0);
    EXPECT_EQ(u.events.size(), 1u);
    // The ending mark: nothing more is recorded.
    s.flags |= AccountedStep::ENDING;
    ASSERT_EQ(d.calc_job_usage(&s, 1, "checkpoint_start"), 0);
    EXPECT_EQ(u.events.size(), 1u);
    // A starter missing from the snapshot keeps the step's usage as it was.
    FakeStep gone("node.2.0", 0x3ffffff0);
    // The pid given to this step is far above the largest one Linux assigns (4194304), so no
    // process can have it. The call still returns 0: a missing starter is not an error.
    ASSERT_EQ(d.calc_job_usage(&gone, 1, "started"), 0);
    EXPECT_TRUE(gone.acct.current.events.empty());
}

TEST_F(StartdAccounting, NamedEventsWithAndWithoutAccounting) {
    StarterTree tree(0.05, 0.1);
    ASSERT_GT(tree.pid, 0);
    struct {
        const char* acct;
        bool withUsage;
    } cases[] = {{"", false}, {"A_ON", true}};
    // The process tree is shared but the step is new in each round, so the event count starts from
    // zero. The event must be recorded in both rounds; only the usage depends on the setting.
    for (auto& c : cases) {
        configure(c.acct);
        FakeStep s("node.1.0", tree.pid);
        d.recordAcctingEvent(&s, "preempt_end");
        ASSERT_EQ(s.acct.current.events.size(), 1u) << c.acct;
        EXPECT_EQ(std::string(s.acct.current.events[0].name.c_str()), "preempt_end");
        EXPECT_EQ(s.acct.current.events[0].with_usage, c.withUsage) << c.acct;
        // The job child burnt about 0.1 s, so the total passes 0.05 only if usage was really
        // taken. Comparing the result with the flag checks both directions in one line.
        EXPECT_EQ(seconds(s.acct.current.job) > 0.05, c.withUsage) << c.acct;
    }
}

TEST_F(StartdAccounting, AllStepsPassTakesEachStarterOnceAndClearsTheMarks) {
    configure("A_ON");
    StarterTree a(0.05, 0.2);
    ASSERT_GT(a.pid, 0);
    // A starter that has just ended: its step records nothing.
    pid_t ended = ::fork();
    // Leaves with _exit so that the child does not run the test program's exit handlers or flush
    // its copied output buffers. The wait after it reaps the child; otherwise a zombie would still
    // be listed under that pid.
    if (ended == 0) ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    FakeStep live("node.1.0", a.pid), dead("node.2.0", ended), none("node.3.0", 0);
    // Two steps claiming the same starter: only the first takes it.
    FakeStep twin("node.4.0", a.pid);
    // The order matters: live comes before twin, so live is the one that gets the shared starter.
    // With dead in front, the test also shows that a step without a process does not stop the
    // pass.
    std::vector<AccountedStep*> steps{&dead, &live, &none, &twin};
    ASSERT_EQ(d.calc_job_usage(steps, 2, "checkpoint"), 0);
    ASSERT_EQ(live.acct.current.events.size(), 1u);
    EXPECT_EQ(live.acct.current.events[0].code, 2);
    EXPECT_NEAR(seconds(live.acct.current.job), 0.2, 0.1);
    EXPECT_TRUE(dead.acct.current.events.empty());
    EXPECT_TRUE(none.acct.current.events.empty());
    EXPECT_TRUE(twin.acct.current.events.empty());
    for (FakeStep* s : {&live, &dead, &none, &twin})
        EXPECT_EQ(s->flags & AccountedStep::USAGE_FOUND, 0) << s->acctStepId().c_str();
}

TEST(StartdStepUsage, FinalUsageIsTheLargestJobUserTime) {
    // The third argument goes into the system time and serves only as a label: 1 for the current
    // usage, 2 for the saved, 3 for the file's. The choice is made on user time, so the label
    // tells which record won.
    auto usage = [](int64_t sec, int64_t usec, int64_t starterSec) {
        rusage64 r;
        r.utime_sec = sec;
        r.utime_usec = usec;
        r.stime_sec = starterSec;
        return r;
    };
    struct {
        const char* what;
        rusage64 current, saved, file;
        bool haveSaved;
        int64_t wantSec, wantUsec, wantStarter;
    } cases[] = {
        {"saved wins over current and file", usage(10, 500000, 1), usage(12, 0, 2), usage(11, 0, 3), true, 12,
         0, 2},
        {"status file wins by a microsecond", usage(10, 500000, 1), usage(12, 0, 2), usage(12, 1, 3), true,
         12, 1, 3},
        {"equal times keep the current", usage(12, 0, 1), usage(12, 0, 2), usage(12, 0, 3), true, 12, 0, 1},
        {"no saved usage: the file's", usage(1, 0, 1), usage(0, 0, 0), usage(2, 0, 3), false, 2, 0, 3},
    };
    for (auto& c : cases) {
        StepAccounting a;
        a.current.job = c.current;
        a.current.starter = c.current;
        // save_usage works on the current usage, so the saved values are put there first, saved,
        // and then the case's own current usage is put back. Without that last step the current
        // and saved usage would be equal and the comparison would prove nothing.
        if (c.haveSaved) {
            StepDispatchUsage keep = a.current;
            a.current.job = c.saved;
            a.current.starter = c.saved;
            a.current.update_event(1, string("started"), 5);
            EXPECT_EQ(a.save_usage(), 0);
            EXPECT_TRUE(a.saved->events.empty()) << "the saved usage keeps no events";
            a.current = keep;
        }
        // In the second case the user times are 10.5 s current, 12.000000 s saved and 12.000001 s
        // in the file, so the file's record is taken with label 3. In the third all are 12 s, and
        // since only a larger time replaces the current one, label 1 stays.
        a.setFileUsage(c.file, c.file);
        a.set_best_usage();
        EXPECT_EQ(a.current.job.utime_sec, c.wantSec) << c.what;
        EXPECT_EQ(a.current.job.utime_usec, c.wantUsec) << c.what;
        EXPECT_EQ(a.current.starter.stime_sec, c.wantStarter) << c.what << ": the starter usage goes with it";
    }
}

TEST(StartdStepUsage, FinalEventNamesAndTheWireRecord) {
    struct {
        int state;
        const char* name;
    } names[] = {{11, "completed"}, {12, "rejected"}, {13, "removed"}, {15, "vacated"}, {14, "14"}, {0, "0"}};
    // States 14 and 0 have no event name, so the number itself becomes the name.
    for (auto& n : names)
        EXPECT_EQ(std::string(StepAccounting::finalEventName(n.state).c_str()), n.name) << n.state;
    StepAccounting a;
    rusage64 job, starter;
    job.utime_sec = 3;
    job.utime_usec = 250000;
    job.stime_sec = 1;
    job.maxrss = 900;
    starter.utime_usec = 40000;
    starter.maxrss = 1200;
    // Code 1 without usage records an event and sets the start time to 1000. The next call has
    // code 0 and brings the usage, starter before job, but adds no event. Together with the final
    // event this makes the two events expected below.
    a.current.update_usage(1, string("started"), nullptr, nullptr, 1000);
    a.current.update_usage(0, string(""), &starter, &job, 1005);
    a.last_acct_event(string("node.1.0"), 77, 11, 1010);
    DispatchUsage* u = a.current.toDispatchUsage();
    // Times are sent in microseconds: 3 s and 250000 us become 3250000. The memory peak is 1200,
    // the larger of 900 and 1200 and not their sum.
    EXPECT_EQ(u->step_utime, 3250000);
    EXPECT_EQ(u->step_stime, 1000000);
    EXPECT_EQ(u->starter_utime, 40000);
    EXPECT_EQ(u->maxrss, 1200);
    EXPECT_EQ(u->start_time, 1000);
    ASSERT_EQ(u->event_names.size(), 2u);
    EXPECT_EQ(std::string(u->event_names[1].c_str()), "completed");
    EXPECT_EQ(u->event_times[1], 1010);
    // The record was newly allocated for the caller, who has to delete it.
    delete u;
    // Into a step status's record: its dispatch number and start time stay.
    DispatchUsage kept;
    kept.dispatch_number = 4;
    kept.start_time = 900;
    kept.event_names.push_back(string("old"));
    kept.event_times.push_back(1);
    // Events are replaced, not appended: the old entry would otherwise make three. The start time
    // stays at 900 although the accounting holds 1000.
    a.current.fill(kept);
    EXPECT_EQ(kept.dispatch_number, 4);
    EXPECT_EQ(kept.start_time, 900);
    EXPECT_EQ(kept.step_utime, 3250000);
    EXPECT_EQ(kept.event_names.size(), 2u);
    // Being terminal does not follow from the size of the number: 18 is not terminal, while 6 and
    // 11 are.
    EXPECT_EQ(acctStateIsTerminal(4), 0);
    EXPECT_EQ(acctStateIsTerminal(18), 0);
    EXPECT_EQ(acctStateIsTerminal(11), 1);
    EXPECT_EQ(acctStateIsTerminal(6), 1);
}

// The scheduler's side of one accounting update: the step id and the Status from one
// record, then the answer (none when answer is -100: the connection closes).
struct ScheddEnd {
    int sv[2] = {-1, -1};
    std::unique_ptr<NetRecordStream> node, schedd;
    std::string gotId;
    int gotState = -1;
    long long gotUtime = -1;
    ScheddEnd() {
        // On failure both streams stay null, which the tests assert before they use them.
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
        node = std::make_unique<NetRecordStream>(new FileDesc(sv[0], FileDesc::UNIX_STREAM), true);
        schedd = std::make_unique<NetRecordStream>(new FileDesc(sv[1], FileDesc::UNIX_STREAM), true);
        node->setReadTimeout(5000);
        schedd->setReadTimeout(5000);
    }
    void serve(int answer) {
        schedd->decode();
        string id;
        Status st;
        st.get_ref("ScheddEnd");
        Element* e = &st;
        // The reads follow the order on the wire: the record is entered first, then the step id,
        // then the status, decoded into the local object. If one fails, the fields keep their
        // initial values and the caller's checks fail.
        if (!schedd->skiprecord() || !schedd->route(id) || !Element::route_decode(*schedd, e)) return;
        gotId = id.c_str();
        gotState = st.state();
        if (st.dispatchUsage()) gotUtime = st.dispatchUsage()->step_utime;
        // Dropping the stream closes this end, so the node's wait for an answer ends with an error
        // at once instead of running into its read timeout.
        if (answer == -100) {
            schedd.reset();
            return;
        }
        schedd->encode();
        schedd->route(answer);
        schedd->endofrecord(TRUE);
    }
};

Status* statusWithUsage(int state, long long utime) {
    auto* st = new Status();
    st->state(state);
    auto* u = new DispatchUsage();
    u->step_utime = utime;
    st->dispatchUsage(u);
    return st;
}

TEST(StartdAcctUpdate, WireRecordAcknowledgementsAndRetries) {
    struct {
        int answer;
        int state;
        int wantResult;
        int wantRetry;
    } cases[] = {
        {1, Status::RUNNING, 1, 0},       // known step
        {0, Status::RUNNING, 1, 0},       // unknown step: still a finished send
        {-1, Status::COMPLETED, 1, 1},    // negative acknowledgement: logged, ends well
        {-100, Status::COMPLETED, 0, 1},  // no reply: failure; a final update is retried
        {-100, Status::RUNNING, 0, 0},    // an interim one is dropped
    };
    for (auto& c : cases) {
        ScheddEnd end;
        ASSERT_TRUE(end.node && end.schedd);
        AcctUpdateCommand t(string("node.7.0"), statusWithUsage(c.state, 4500000));
        t.stream = end.node.get();
        end.node->encode();
        // The scheduler's side needs a thread of its own because do_command waits for the answer.
        // The join comes before the checks, so the received fields are not read while the thread
        // may still write them.
        std::thread peer([&] { end.serve(c.answer); });
        t.do_command();
        peer.join();
        EXPECT_EQ(end.gotId, "node.7.0");
        EXPECT_EQ(end.gotState, c.state);
        EXPECT_EQ(end.gotUtime, 4500000);
        EXPECT_EQ(t.result, c.wantResult) << c.answer;
        if (c.answer != -100) {
            EXPECT_EQ(t.ack(), c.answer);
        }
        // The retry follows the step's state, not the outcome: in the table both completed cases
        // give 1, even the one whose send ended well, and the running ones give 0.
        EXPECT_EQ(t.reInit(1), c.wantRetry) << c.answer << " state " << c.state;
    }
    // Without a status nothing is written.
    ScheddEnd end;
    AcctUpdateCommand empty(string("node.8.0"), nullptr);
    empty.stream = end.node.get();
    end.node->encode();
    // No peer thread runs here, so this call must return without waiting for an answer.
    empty.do_command();
    EXPECT_EQ(empty.result, 1);
    EXPECT_EQ(empty.reInit(1), 0);
}

TEST_F(StartdAccounting, TotalsGoToTheStatusPortAboveVersionTwoOrTheTree) {
    daemon.setConfiguration(
        configOf("ACCT = A_ON\nSCHEDD_STREAM_PORT = 41005\nSCHEDD_STATUS_PORT = 41006\n"));
    // The pid makes the name differ between test processes, and names under .invalid are reserved
    // never to resolve, so no real host can be reached.
    std::string host = "schedd-" + std::to_string(::getpid()) + ".invalid";
    Machine* m = Machine::get_machine(host.c_str());
    MachineQueue* streamQ = m->queueFor(41005, ZV_STREAM_SOCKET);
    // A step's reports go on its own lane of the status port.
    MachineQueue* statusQ =
        m->queueFor(41006, ZV_STREAM_SOCKET, NodeFrame::scheddStatusLane(string("node.9.0")));
    // Holding both queues keeps the updates in them, so they can be counted instead of being sent
    // to a host that does not exist.
    streamQ->hold();
    statusQ->hold();
    FakeStep s("node.9.0", 4242);
    s.schedd = host;
    s.own.reset(statusWithUsage(Status::RUNNING, 0));
    s.own->get_ref("test");
    struct {
        int version;
        int wantStream, wantStatus;
    } cases[] = {{2, 1, 0}, {3, 1, 1}};
    // The counts add up over the rounds. Version 2 puts one update on the stream port; version 3
    // puts the next on the status port while the stream queue still holds its first, which makes
    // the total of 2 checked further down.
    for (auto& c : cases) {
        m->setVersion(c.version);
        d.send_acct_totals(&s);
        EXPECT_EQ(streamQ->queuedCount(), c.wantStream) << c.version;
        EXPECT_EQ(statusQ->queuedCount(), c.wantStatus) << c.version;
    }
    EXPECT_EQ(s.usage_files, 2);
    // A terminal step sends nothing; a step of several nodes goes into the tree.
    s.state = Status::COMPLETED;
    d.send_acct_totals(&s);
    s.state = Status::RUNNING;
    s.by_tree = true;
    d.send_acct_totals(&s);
    EXPECT_EQ(s.to_tree, 1);
    EXPECT_EQ(streamQ->queuedCount() + statusQ->queuedCount(), 2);
    // An unknown scheduler host: nothing is queued.
    s.by_tree = false;
    s.schedd = "nowhere-" + std::to_string(::getpid()) + ".invalid";
    EXPECT_EQ(d.sendAcctUpdate(&s), 0);
    // Purged while still held: releasing first would let the queues try to send what they contain.
    streamQ->purge();
    statusQ->purge();
    streamQ->release();
    statusQ->release();
    // The status is reference counted, so the smart pointer gives it up and the reference taken
    // above is dropped instead. Leaving it in the pointer would delete it a second way.
    s.own.release()->rel_ref("test");
}

TEST(StartdLimits, TaskCountScaling) {
    const long long kMax = 9223372036854775807LL;
    struct {
        long long limit;
        int tasks;
        long long want;
    } cases[] = {{100, 1, 100}, {-1, 4, -1}, {kMax, 4, kMax}, {100, 4, 400}, {kMax / 2, 3, kMax}, {7, 0, 7}};
    // The largest 64-bit value means unlimited and is kept, as is -1. A product that would
    // overflow, such as half the maximum times 3, is capped at the maximum. A task count of 0
    // leaves the limit 7 as it is instead of making it 0.
    for (auto& c : cases) EXPECT_EQ(zv_limitsFactor(c.limit, c.tasks), c.want) << c.limit << " x " << c.tasks;
    EXPECT_EQ(zv_limitSet(0), 0);
    EXPECT_EQ(zv_limitSet(1), 1);
    EXPECT_EQ(zv_limitSet(kMax), 0) << "unlimited";
    EXPECT_EQ(zv_limitSet(kMax - 1), 1);
}

// The limit messages as their receivers read them: JobLimit (78) to the starter (type,
// resource, soft, hard) and StepLimit (90) to the central manager (step id, type, then
// its acknowledgement).
TEST(StartdLimits, JobLimitAndStepLimitOnTheWire) {
    // The job limit has no acknowledgement, and its small record fits in the socket's buffer, so
    // one thread can write it and then read it back. The step limit further down waits for an
    // answer and therefore needs a second thread.
    ScheddEnd end;
    ASSERT_TRUE(end.node && end.schedd);
    StepLimit l;
    l.resource = 18;
    l.soft = 60;
    l.hard = 120;
    JobLimitOutboundTransaction jl(nullptr, 2, l);
    jl.stream = end.node.get();
    jl.result = 1;  // as the queue's executeCommand leaves it after the header
    jl.do_command();
    EXPECT_EQ(jl.result, 1);
    end.schedd->decode();
    int type = -1, resource = -1;
    long long soft = 0, hard = 0;
    ASSERT_TRUE(end.schedd->skiprecord());
    ASSERT_TRUE(end.schedd->route(type) && end.schedd->route(resource) && end.schedd->route(soft) &&
                end.schedd->route(hard));
    EXPECT_EQ(type, 2);
    EXPECT_EQ(resource, 18);
    EXPECT_EQ(soft, 60);
    EXPECT_EQ(hard, 120);
    // Three resends, then the limit is given up.
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(jl.reInit(i), 1) << i;
    EXPECT_EQ(jl.reInit(4), 0);

    StepLimitOutboundTransaction sl(3, string("node.5.0"));
    sl.stream = end.node.get();
    sl.result = 1;
    std::thread cm([&] {
        end.schedd->decode();
        string id;
        int t = 0;
        if (!end.schedd->skiprecord() || !end.schedd->route(id) || !end.schedd->route(t)) return;
        end.gotId = id.c_str();
        // The state field is borrowed here to carry the limit type back to the test.
        end.gotState = t;
        end.schedd->encode();
        int ack = 1;
        end.schedd->route(ack);
        end.schedd->endofrecord(TRUE);
    });
    sl.do_command();
    cm.join();
    EXPECT_EQ(sl.result, 1);
    EXPECT_EQ(end.gotId, "node.5.0");
    EXPECT_EQ(end.gotState, 3);
}

}  // namespace
}  // namespace zvtest
