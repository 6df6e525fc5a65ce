// The daemon object in process: switch table indexes from many threads, the daemon
// states of drain, flush and resume, and the step tree dump's file handling.
// ZV_TEST_LABEL_CONCURRENCY
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "ChildProcesses.h"
#include "FairShare.h"
#include "ManagerTransactions.h"
#include "NeighbourDefaults.h"
#include "TreeDispatch.h"
#include "ZmDaemon.h"
#include "ZmModel.h"
#include "base/UserDb.h"
#include "base/printer.h"
#include "child.h"
#include "cmds/ManagerCmds.h"
#include "model/HistoryFileTransaction.h"
#include "model/Job.h"
#include "model/Usage.h"
#include "net/Hierarchical.h"
#include "net/Machine.h"
#include "net/MachineQueue.h"
#include "stream/ZvStream.h"
#include "sync/Thread.h"
#include "testsupport.h"

namespace {

TEST(ZmDaemonUnits, ConstructionStateAndSwitchTableIndexesAreEachHandedOutOnce) {
    ZmDaemon d;
    EXPECT_EQ(ScheddDispatch::forRecords(), &d.dispatch());
    EXPECT_EQ(d.numberOfNetworks(), -1);
    EXPECT_EQ(d.state(), ZmDaemon::SCHEDD_NORMAL);
    // No configuration: the default ports and no central manager port.
    EXPECT_EQ(d.netprocessStreamPort(), 9605);
    EXPECT_EQ(d.statusPort(), 9606);
    EXPECT_EQ(d.negotiatorPort(), 0);
    EXPECT_EQ(d.switchTableIndex(), 0);
    EXPECT_EQ(d.switchTableIndex(), 1);

    std::vector<std::vector<int>> got(8);
    std::vector<std::thread> ts;
    for (auto& g : got)
        ts.emplace_back([&d, &g] {
            for (int i = 0; i < 500; ++i) g.push_back(d.switchTableIndex());
        });
    for (auto& t : ts) t.join();
    std::set<int> all;
    for (auto& g : got) all.insert(g.begin(), g.end());
    EXPECT_EQ(all.size(), 4000u);
    EXPECT_EQ(*all.begin(), 2);
    EXPECT_EQ(*all.rbegin(), 4001);
}

TEST(ZmDaemonUnits, DrainFlushAndResumeFollowTheIdleTest) {
    struct Case {
        int counter;  // a step counter set to 1 before the command, -1 for none
        const char* command;
        bool fromSpool;
        int state;
        bool drainedBeforeSpoolError;
    } cases[] = {
        {-1, "drain", false, ZmDaemon::SCHEDD_DRAINED, true},
        {-1, "drain", true, ZmDaemon::SCHEDD_DRAINED, false},
        {SC_RUNNING, "drain", false, ZmDaemon::SCHEDD_DRAINING, true},
        {SC_REMOVE_PENDING, "drain", false, ZmDaemon::SCHEDD_DRAINING, true},
        {SC_IDLE, "drain", false, ZmDaemon::SCHEDD_DRAINED, true},
        {-1, "flush", false, ZmDaemon::SCHEDD_FLUSHED, false},
        {SC_PENDING, "flush", false, ZmDaemon::SCHEDD_FLUSHING, false},
        {SC_STARTING, "resume", false, ZmDaemon::SCHEDD_NORMAL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " counter " + std::to_string(c.counter));
        ZmDaemon d;
        if (c.counter >= 0) d.setStepCounter(c.counter, 1);
        d.setDaemonState(ZmDaemon::SCHEDD_DRAINED);
        if (std::string(c.command) == "drain") d.drainCommand(c.fromSpool);
        if (std::string(c.command) == "flush") d.flushCommand();
        if (std::string(c.command) == "resume") d.resumeCommand();
        EXPECT_EQ(d.state(), c.state);
        EXPECT_EQ(d.drainedBeforeSpoolError(), c.drainedBeforeSpoolError);
    }
}

TEST(ZmDaemonUnits, StepDumpIsOffWithoutItsDebugFlag) {
    zvtest::TempDir dir;
    ZmDaemon d;
    std::string path = dir.file("SCHEDD.ZvStep");
    zvtest::writeFile(path, "previous");
    EXPECT_EQ(d.print_Step(path.c_str()), 0);
    EXPECT_EQ(d.print_Reservation(path.c_str()), 0);
    EXPECT_EQ(zvtest::readFile(path), "previous");
}

// A daemon with one Idle step in its tree and a log that takes the step dump flag.
struct DumpFixture {
    explicit DumpFixture(const std::string& logFile, uint64_t flags = D_ALWAYS | D_SCHEDD_DUMP)
        : printer(new PrinterToFile(nullptr, logFile.c_str(), 0), flags) {
        installZmFactories();
        Printer::setDefPrinter(&printer);
        job = static_cast<ZmJob*>(ZmJob::createZmJob());
        job->get_ref("test");
        job->id_ = "dump.1";
        auto* s = static_cast<ZmStep*>(ZmStep::createZmStep());
        s->id_ = "dump.1.0";
        job->addStep(s);
        EXPECT_EQ(d.insertJob(job, 1), 0);
    }
    ~DumpFixture() {
        d.releaseTrees("test");
        Printer::setDefPrinter(nullptr);
        job->rel_ref("test");
    }
    Printer printer;
    ZmDaemon d;
    ZmJob* job = nullptr;
};

TEST(ZmDaemonUnits, StepDumpNeverWritesThroughALinkAndCreatesItsOwnFile) {
    zvtest::TempDir dir;
    DumpFixture f(dir.file("log"));
    std::string path = dir.file("SCHEDD.ZvStep"), target = dir.file("target");
    struct Case {
        const char* name;
        std::function<void()> prepare;
        int written;
    } cases[] = {
        {"symbolic link", [&] { ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); }, 0},
        {"hard link to another file", [&] { ASSERT_EQ(::link(target.c_str(), path.c_str()), 0); }, 1},
        {"previous dump", [&] { zvtest::writeFile(path, "previous"); }, 1},
        {"no file", [] {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(path.c_str());
        zvtest::writeFile(target, "keep me");
        c.prepare();
        EXPECT_EQ(f.d.print_Step(path.c_str()), c.written);
        EXPECT_EQ(zvtest::readFile(target), "keep me") << "written through the link";
        struct stat st;
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        if (!c.written) {
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            continue;
        }
        // A file of its own, made by the dump: one link, owner-only, holding the step.
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_NE(zvtest::readFile(path).find("dump.1.0"), std::string::npos);
    }
}

namespace {
// Records the vacate orders of a purge.
class VacateRecorder : public DefaultJobControl {
public:
    void queueVacateOrder(ScheddStep* e) override { ordered.push_back(e->stepId.c_str()); }
    std::vector<std::string> ordered;
};

// A transaction that only notes that it was cancelled.
class Cancellable : public OutboundTransAction {
public:
    Cancellable() : OutboundTransAction(CMD_ScheddShutdown, ZV_STREAM_SOCKET) {}
    void do_command() override {}
    int reInit(int) override { return 0; }
    void cancel() override { cancelled = true; }
    std::atomic<bool> cancelled{false};
};
}  // namespace

TEST(ZmDaemonUnits, PurgeCancelsTheMachinesTransactionsAndVacatesItsSteps) {
    zvtest::TempDir dir;
    {
        DumpFixture f(dir.file("log"));
        VacateRecorder rec;
        f.d.setJobControl(&rec);
        ScheddStep* e = f.d.findStep(string("dump.1.0"), "test");
        ASSERT_NE(e, nullptr);
        auto* m = dynamic_cast<ScheddMachine*>(Machine::get_machine("purge-node.example"));
        ASSERT_NE(m, nullptr);
        m->enqueueStep(e);
        MachineQueue* q = m->queueFor(zvtest::freePort(), ZV_STREAM_SOCKET);
        q->hold();
        auto* t = new Cancellable;
        t->get_ref("test");
        q->enQueue(t);

        f.d.purgeCommand("unknown.example");
        EXPECT_TRUE(rec.ordered.empty());
        EXPECT_FALSE(t->cancelled.load());
        f.d.purgeCommand("purge-node.example");
        EXPECT_EQ(rec.ordered, std::vector<std::string>{"dump.1.0"});
        EXPECT_TRUE(t->cancelled.load());
        f.printer.flushPrint();
        std::string l = zvtest::readFile(dir.file("log"));
        EXPECT_NE(l.find("PURGE: Machine unknown.example not known. Purge complete.\n"), std::string::npos)
            << l;
        EXPECT_NE(l.find("PURGE: All transactions to machine purge-node.example are purged.\n"),
                  std::string::npos)
            << l;

        q->release();
        q->drain();
        t->rel_ref("test");
        m->dequeueStep(e);
        e->rel_stepRef("test");
        f.d.setJobControl(nullptr);
    }
    // The machine and its queue (with its sender thread) go with the registry.
    Machine::clear_registry();
}

// Run by the test below in a process of its own (shutdown ends the process): a reader
// holds the tree lock while shutdown begins.
TEST(ZmDaemonShutdown, DISABLED_WalksTheTreesUnderTheTreeLock) {
    const char* logFile = std::getenv("ZV_SHUTDOWN_LOG");
    ASSERT_TRUE(logFile);
    DumpFixture f(logFile, D_ALWAYS);
    std::atomic<bool> held{false};
    std::thread reader([&] {
        auto tree = f.d.holdTree(__PRETTY_FUNCTION__, zv::NamedLockGuard::READ);
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        dprintfx(D_ALWAYS, "reader: releasing the tree lock\n");
        tree.release();
    });
    reader.detach();
    while (!held) std::this_thread::yield();
    f.d.shutdown();
}

TEST(ZmDaemonShutdown, TreeWalkWaitsForTheTreeLock) {
    zvtest::TempDir dir;
    std::string logFile = dir.file("log");
    zvtest::Child c({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                     "--gtest_filter=ZmDaemonShutdown.DISABLED_WalksTheTreesUnderTheTreeLock"},
                    {"ZV_SHUTDOWN_LOG=" + logFile, "TSAN_OPTIONS=report_thread_leaks=0 halt_on_error=1"},
                    dir.file("out"));
    EXPECT_EQ(c.exitCode(), 0) << zvtest::readFile(dir.file("out"));
    std::string l = zvtest::readFile(logFile);
    size_t released = l.find("reader: releasing the tree lock\n");
    size_t walk = l.find("schedd shutting down with 1 jobs on the queue.\n");
    ASSERT_NE(released, std::string::npos) << l;
    ASSERT_NE(walk, std::string::npos) << l;
    EXPECT_LT(released, walk) << "the trees were walked while a reader held the tree lock\n" << l;
}

TEST(HistoryFileTransactionUnits, RoutesEveryElementButTheOtherSteps) {
    installZmFactories();
    Job* job = Job::createNew();
    job->get_ref("test");
    Step* mine = Step::allocate();
    Step* other = Step::allocate();
    mine->id_ = "h.1.0";
    other->id_ = "h.1.1";
    job->addStep(mine);
    job->addStep(other);
    Element* number = Element::allocate_int(7);
    HistoryFileTransaction t(string("h.1.0"));
    struct Case {
        const char* what;
        Element* e;
        int want;
    } cases[] = {{"null", nullptr, 0},
                 {"its step", mine, 1},
                 {"another step", other, 0},
                 {"the job", job, 1},
                 {"a number", number, 1}};
    for (const Case& c : cases) EXPECT_EQ(t.enableRoute(c.e), c.want) << c.what;
    EXPECT_EQ(t.remoteVersion(), 212);
    EXPECT_EQ(t.routeFlag(), 0u);
    EXPECT_EQ(t.result, 0);
    number->deallocate();
    job->rel_ref("test");
}

}  // namespace

namespace {

// A vacate that completes at once (the step's one machine is done) adds what the
// step used to the fair-share table only for a Quillward step that ran, and only
// while fair share is on; the table's lock is traced under the vacate's name. It
// releases the checkpoint virtual addresses of a parallel step checkpointed through
// the checkpoint component, unless the step is an MPICH step.
// The vacate's file removal order to the nodes is dropped, not sent on a thread.
int dropCommunique(void (*)(void*), void* c) {
    delete static_cast<HierarchicalCommunique*>(c);
    return 0;
}

TEST(ZmDaemonUnits, VacateCountsAQuillwardStepsUsageAndReleasesCheckpointAddresses) {
    const int ckpt = StepVars::SV_KAVREL_CKPT, mpich = StepVars::SV_MPICH;
    struct Case {
        const char* what;
        int jobType;
        long long started;
        bool fairShare;
        bool counted;
        int flags = 0;
        bool released = false;
    } cases[] = {
        {"Quillward step that ran", 4, 1000, true, true},
        {"serial step", 0, 1000, true, false},
        {"never started", 4, 0, true, false},
        {"fair share off", 4, 1000, false, false},
        {"checkpointed parallel step", 1, 1000, false, false, ckpt, true},
        {"checkpointed MPICH step", 1, 1000, false, false, ckpt | mpich, false},
        {"checkpointed serial step", 0, 1000, false, false, ckpt, false},
        {"parallel MPICH step", 1, 1000, false, false, mpich, false},
    };
    zvtest::TempDir dir;
    auto* send = ScheddDispatch::startThread;
    ScheddDispatch::startThread = dropCommunique;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        std::string logFile = dir.file("log" + std::to_string(i));
        {
            Printer printer(new PrinterToFile(nullptr, logFile.c_str(), 0), D_ALWAYS | D_LOCK | D_FULLDEBUG);
            installZmFactories();
            Printer::setDefPrinter(&printer);
            ZmDaemon d;
            ASSERT_NE(d.fairShare().table(), nullptr);
            FairShare::isOn = c.fairShare;
            auto* job = static_cast<ZmJob*>(ZmJob::createZmJob());
            job->get_ref("test");
            job->id_ = ("fs." + std::to_string(i)).c_str();
            auto* cred = new Credential();
            cred->user_name = "ann";
            cred->group_name = "staff";
            job->credential(*cred);
            auto* s = static_cast<ZmStep*>(ZmStep::createZmStep());
            s->id_ = (std::string(job->id_.c_str()) + ".0").c_str();
            s->job_type_ = c.jobType;
            s->stepVars()->flags = c.flags;
            job->addStep(s);
            ASSERT_EQ(d.insertJob(job, 1), 0);
            ScheddStep* e = d.findStep(s->id_, "test");
            ASSERT_NE(e, nullptr);
            e->Lock("test");
            // A step enters the tree Idle, never started: it ran on one machine, which is done.
            s->start_time_ = c.started;
            auto* u = new DispatchUsage();
            u->step_utime = 3000000;
            u->step_stime = 1000000;
            Status* st = s->addMachine(static_cast<ZvMachine*>(Machine::get_machine("fs-node.example")));
            ASSERT_NE(st, nullptr);
            st->dispatchUsage(u);
            e->rebuildMachines();
            d.jobControlNeighbour().vacateStep(e, nullptr);
            EXPECT_EQ(s->state(), Step::IDLE);
            e->UnLock("test");
            e->rel_stepRef("test");
            d.fairShare().table()->lockTable("test");
            FairShareData* ann =
                d.fairShare().table()->find(FairShareData("ann", FairShareData::USER, 0, 0, 0).key());
            FairShareData* staff =
                d.fairShare().table()->find(FairShareData("staff", FairShareData::GROUP, 0, 0, 0).key());
            EXPECT_EQ(ann != nullptr, c.counted);
            EXPECT_EQ(staff != nullptr, c.counted);
            if (ann) {
                EXPECT_DOUBLE_EQ(ann->fs_cpu, 4.0);
            }
            d.fairShare().table()->unlockTable("test");
            d.releaseTrees("test");
            Printer::setDefPrinter(nullptr);
            job->rel_ref("test");
        }
        std::string l = zvtest::readFile(logFile);
        EXPECT_EQ(
            l.find(
                "FAIRSHARE: vacateStep: Attempting to lock FairShareHashtable globalScheddFairShareHashtable "
                "for write") != std::string::npos,
            c.counted)
            << l;
        EXPECT_EQ(
            l.find("releaseVirtualAddresses: step fs." + std::to_string(i) + ".0 ") != std::string::npos,
            c.released)
            << l;
    }
    FairShare::isOn = false;
    ScheddDispatch::startThread = send;
    Machine::clear_registry();
}

}  // namespace

namespace {

// Installation exits run through the shell as the administrator: each argument
// reaches the exit as one unchanged word, whatever it holds; an identity that cannot
// be looked up runs nothing (it never falls back to the scheduler's own).
// Removing a step whose first machine reports it removed takes that machine's exit
// status as the step's completion code, and the job's data-staging steps take it
// too; the job's other steps keep theirs. A removal without that report changes no
// code.
TEST(ZmDaemonUnits, RemovalPassesTheFirstMachinesCodeToTheDataStagingSteps) {
    struct Case {
        const char* what;
        int machineCode;
        int want;  // the removed step's and the staging steps' code afterwards
    } cases[] = {
        {"reported removed", Status::REMOVED, 7},
        {"still running", Status::RUNNING, 0},
    };
    auto* send = ScheddDispatch::startThread;
    ScheddDispatch::startThread = dropCommunique;
    zvtest::TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Printer printer(new PrinterToFile(nullptr, dir.file("log" + std::to_string(++n)).c_str(), 0),
                        D_ALWAYS);
        installZmFactories();
        Printer::setDefPrinter(&printer);
        ZmDaemon d;
        auto* job = static_cast<ZmJob*>(ZmJob::createZmJob());
        job->get_ref("test");
        job->id_ = ("rm." + std::to_string(n)).c_str();
        const int kinds[] = {0, StepVars::SV_DSTG_IN, StepVars::SV_DSTG_OUT, 0};  // step 0 is removed
        std::vector<ZmStep*> steps;
        for (int k = 0; k < 4; ++k) {
            auto* s = static_cast<ZmStep*>(ZmStep::createZmStep());
            s->id_ = (std::string(job->id_.c_str()) + "." + std::to_string(k)).c_str();
            s->stepVars()->flags = kinds[k];
            job->addStep(s);
            steps.push_back(s);
        }
        ASSERT_EQ(d.insertJob(job, 1), 0);
        ScheddStep* e = d.findStep(steps[0]->id_, "test");
        ASSERT_NE(e, nullptr);
        e->Lock("test");
        steps[0]->state_ = Step::RUNNING;
        Status* st = steps[0]->addMachine(static_cast<ZvMachine*>(Machine::get_machine("rm-node.example")));
        ASSERT_NE(st, nullptr);
        st->state(c.machineCode);
        st->exitStatus(7);
        e->rebuildMachines();
        d.jobControlNeighbour().removeStep(e, nullptr);
        // The step waits in Remove Pending on its machine: off the machine's queue.
        for (size_t i = 0; i < e->machines.size(); ++i) e->dequeueStep(static_cast<int>(i));
        e->UnLock("test");
        e->rel_stepRef("test");
        EXPECT_EQ(steps[0]->completion_code_, c.want);
        EXPECT_EQ(steps[1]->completion_code_, c.want) << "inbound staging";
        EXPECT_EQ(steps[2]->completion_code_, c.want) << "outbound staging";
        EXPECT_EQ(steps[3]->completion_code_, 0) << "not a staging step";
        d.releaseTrees("test");
        Printer::setDefPrinter(nullptr);
        job->rel_ref("test");
    }
    ScheddDispatch::startThread = send;
    Machine::clear_registry();
}

TEST(ChildProcesses, ShellExitGetsEachArgumentUnchangedUnderTheGivenIdentity) {
    ZV_REQUIRE(::geteuid() == 0, "changing a child's identity needs root");
    ZvPasswd nobody;
    ZV_REQUIRE(getpwnam_zv("nobody", nobody) == 0, "the user nobody is needed");
    zvtest::TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    const std::string script = dir.file("exit.sh"), out = dir.file("out");
    zvtest::writeFile(
        script, "#!/bin/sh\nfor a; do printf '<%s>' \"$a\"; done > " + out + "\nid -u >> " + out + "\n");
    ::chmod(script.c_str(), 0755);
    const std::vector<string> args = {"a b",
                                      "it's",
                                      "x;touch " + string(dir.file("pwned").c_str()),
                                      "$(touch " + string(dir.file("pwned").c_str()) + ")",
                                      "\"q\" `id`",
                                      ""};
    ViduruZorvProcess p("nobody");
    ASSERT_TRUE(p.known());
    ASSERT_GT(p.spawnShell(nullptr, -1, nullptr, script.c_str(), args), 0);
    EXPECT_EQ(p.wait(), 0);
    std::string want;
    for (const string& a : args) want += "<" + std::string(a.c_str()) + ">";
    EXPECT_EQ(zvtest::readFile(out), want + std::to_string(nobody.uid) + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("pwned")));

    ::unlink(out.c_str());
    ViduruZorvProcess unknownAdmin("zv-no-such-admin");
    EXPECT_FALSE(unknownAdmin.known());
    EXPECT_LT(unknownAdmin.spawnShell(nullptr, -1, nullptr, script.c_str(), args), 0);
    TrackerProcess unknownOwner("zv-no-such-owner");
    EXPECT_FALSE(unknownOwner.known());
    char* argv[] = {const_cast<char*>(script.c_str()), nullptr};
    EXPECT_LT(unknownOwner.spawnv(nullptr, -1, nullptr, script.c_str(), argv), 0);
    EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace

namespace {

int g_trackerStart = 0;
int failTrackerStart(const char* name) {
    return std::string(name) == "ZmDaemon::trackerThread" ? g_trackerStart : 0;
}

// A tracker whose thread cannot start keeps no step reference, whether or not the
// thread start reported the failure itself (-99).
TEST(ZmDaemonUnits, TrackerThatCannotStartKeepsNoStepReference) {
    zvtest::TempDir dir;
    for (int rc : {-99, -EAGAIN}) {
        SCOPED_TRACE(rc);
        DumpFixture f(dir.file("log"));
        ScheddStep* e = f.d.findStep(string("dump.1.0"), "test");
        ASSERT_NE(e, nullptr);
        e->step->setRareText(&StepRare::tracker, "/bin/true argument");
        const int before = e->get_stepRef("test");
        e->rel_stepRef("test");
        g_trackerStart = rc;
        Thread::set_start_fault(failTrackerStart);
        e->Lock("test");
        f.d.jobControlNeighbour().invokeTracker(e, Step::REMOVED);
        e->UnLock("test");
        Thread::set_start_fault(nullptr);
        EXPECT_EQ(e->get_stepRef("test"), before);
        e->rel_stepRef("test");
        e->rel_stepRef("test");
    }
}

}  // namespace

// The resource manager's answer to ScheddReset 22, from its golden bytes
// (tests/resmgr/golden/schedd_reset_22.hex): the scheduler takes the range start.
TEST(ZmDaemonUnits, ScheddResetAnswerGoldenBytesSetTheJobKeyRange) {
    ZmDaemon d;
    std::vector<char> golden = zvtest::fromHex(
        zvtest::readFile(std::string(ZV_SOURCE_DIR) + "/tests/resmgr/golden/schedd_reset_22.hex"));
    ASSERT_FALSE(golden.empty());
    // The answer waits in the stream; the request (an empty record) goes after it.
    MemoryRecordStream mem(golden.data(), golden.size());
    mem.encode();
    ResetResMgrOutboundTransaction* t = new ResetResMgrOutboundTransaction(&d);
    t->get_ref(nullptr);
    t->stream = &mem;
    t->result = 1;  // as a send sets it before the body
    t->do_command();
    EXPECT_EQ(t->result, 1);
    EXPECT_EQ(d.jobKeyBase(), 0x20000u);
    t->stream = nullptr;
    t->rel_ref(nullptr);
}
