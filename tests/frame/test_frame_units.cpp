// Frame parts in one process: the configuration lock, the effective-user switch, the
// single-threaded dispatcher, the command table and the sender rules.
// ZV_TEST_LABEL_CONCURRENCY
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "TransAction.h"
#include "base/dprintf.h"
#include "base/printer.h"
#include "cmds/FrameCmds.h"
#include "cmds/JobCmds.h"
#include "cmds/StepCmds.h"
#include "config/ZvConfig.h"
#include "frame/NetProcess.h"
#include "frame/SemaphoreConfig.h"
#include "frame/SingleThread.h"
#include "net/Auth.h"
#include "net/Machine.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"
#include "sync/Thread.h"
#include "testsupport.h"

namespace {

TEST(ConfigLock, WaitingWriterKeepsNewReadersOutAndWaitsForRunningOnes) {
    SemaphoreConfig lock;
    std::atomic<int> phase{0};
    lock.pr();  // a running body
    std::thread writer([&] {
        lock.p();
        phase = 1;
        lock.v();
    });
    ASSERT_TRUE(zvtest::waitFor([&] { return lock.waitingWriters() == 1; }));
    std::atomic<bool> late_reader_in{false};
    std::thread reader([&] {
        lock.pr();
        late_reader_in = true;
        EXPECT_EQ(phase.load(), 1) << "a new reader overtook the waiting writer";
        lock.v();
    });
    // The body that already runs may take a nested hold without waiting for the writer.
    lock.pr();
    lock.v();
    EXPECT_EQ(phase.load(), 0);
    EXPECT_FALSE(late_reader_in.load());
    lock.v();
    writer.join();
    reader.join();
    EXPECT_TRUE(late_reader_in.load());
    EXPECT_STREQ(lock.state(), "Unlocked");
}

TEST(ConfigLock, ReleaseWithoutHoldDoesNothingAndOwnReadTurnsIntoWrite) {
    SemaphoreConfig lock;
    lock.v();  // a path that holds nothing gives nothing up
    EXPECT_STREQ(lock.state(), "Unlocked");
    std::thread other([&] { lock.pr(); });
    other.join();  // another thread's hold stays
    EXPECT_EQ(lock.sharedLocks(), 1);
    lock.v();
    EXPECT_EQ(lock.sharedLocks(), 1);

    SemaphoreConfig l2;
    l2.pr();
    l2.p();  // the thread's own shared hold does not block its write request
    EXPECT_TRUE(l2.writeHeldByThisThread());
    EXPECT_STREQ(l2.state(), "Locked Exclusive");
    l2.v();
    EXPECT_EQ(l2.readHoldsOfThisThread(), 1);
    EXPECT_STREQ(l2.state(), "Shared Lock");
    l2.v();
    EXPECT_STREQ(l2.state(), "Unlocked");
}

// The thread control (one process-wide mutex of transaction bodies) ranks below the
// configuration lock: a thread that holds the control gives it up while it waits for
// the lock. Otherwise a body holding a read hold and waiting to take the control back
// meets a controller waiting for the lock, either as the writer itself or as a reader
// held back by a waiting writer. Threads are detached: on a deadlock the test fails
// instead of hanging.
TEST(ConfigLock, WaitingForItGivesUpTheThreadControl) {
    struct Case {
        const char* name;
        bool controllerWrites;  // the controller is the writer; else a third thread writes
    } cases[] = {{"controller writes", true}, {"controller reads behind a waiting writer", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Shared {
            SemaphoreConfig lock;
            std::atomic<int> bodyIn{0}, controllerIn{0}, go{0}, bodyDone{0}, controllerDone{0}, writerDone{0};
        };
        auto* s = new Shared;  // left behind if a thread stays stuck
        // A body that holds its read hold and gave up the control around a commit.
        std::thread([s] {
            s->lock.pr();
            s->bodyIn = 1;
            while (!s->go) std::this_thread::yield();
            Thread::gainControl();
            Thread::loseControl();
            s->lock.v();
            s->bodyDone = 1;
        }).detach();
        ASSERT_TRUE(zvtest::waitFor([&] { return s->bodyIn.load() == 1; }));
        bool writes = c.controllerWrites;
        std::thread([s, writes] {
            Thread::gainControl();
            s->controllerIn = 1;
            if (writes) {
                s->lock.p();
            } else {
                while (s->lock.waitingWriters() == 0) std::this_thread::yield();
                s->lock.pr();
            }
            EXPECT_EQ(Thread::holdsControl(), 1) << "the control is taken back with the lock";
            s->lock.v();
            Thread::loseControl();
            s->controllerDone = 1;
        }).detach();
        ASSERT_TRUE(zvtest::waitFor([&] { return s->controllerIn.load() == 1; }));
        if (!writes)
            std::thread([s] {
                s->lock.p();
                s->lock.v();
                s->writerDone = 1;
            }).detach();
        ASSERT_TRUE(zvtest::waitFor([&] { return s->lock.waitingWriters() == 1; }));
        s->go = 1;
        EXPECT_TRUE(zvtest::waitFor(
            [&] {
                return s->bodyDone.load() && s->controllerDone.load() && (writes || s->writerDone.load());
            },
            std::chrono::seconds(5)))
            << "deadlock: body " << s->bodyDone << ", controller " << s->controllerDone << ", writer "
            << s->writerDone;
        if (HasFailure()) return;
        EXPECT_STREQ(s->lock.state(), "Unlocked");
        delete s;
    }
}

// A bounded write request gives up after its time and lets the readers it held back in.
TEST(ConfigLock, BoundedWriteRequestGivesUpAndLetsHeldBackReadersIn) {
    SemaphoreConfig lock;
    lock.pr();  // a stuck body
    std::atomic<int> writer{-1}, reader{0};
    std::thread w([&] { writer = lock.pFor(300) ? 1 : 0; });
    ASSERT_TRUE(zvtest::waitFor([&] { return lock.waitingWriters() == 1; }));
    std::thread r([&] {
        lock.pr();
        reader = 1;
        lock.v();
    });
    w.join();
    EXPECT_EQ(writer.load(), 0);
    r.join();
    EXPECT_EQ(reader.load(), 1);
    EXPECT_FALSE(lock.writeHeldByThisThread());
    lock.v();
    EXPECT_TRUE(lock.pFor(300));  // free: granted at once
    EXPECT_STREQ(lock.state(), "Locked Exclusive");
    lock.v();
}

TEST(EffectiveUser, SwitchIsPerThreadAndNests) {
    ZV_REQUIRE(::geteuid() == 0, "needs root");
    const uid_t nobody = 65534;
    // A thread that runs already (threads started later inherit their creator's ids).
    std::atomic<int> go{0};
    uid_t seen_elsewhere = 1;
    std::thread t([&] {
        while (!go.load()) std::this_thread::yield();
        seen_elsewhere = ::geteuid();
    });
    ASSERT_EQ(NetProcess::setEuid(nobody), 0);
    EXPECT_EQ(::geteuid(), nobody);
    go = 1;
    t.join();
    EXPECT_EQ(seen_elsewhere, 0u) << "the switch leaked to another thread";
    ASSERT_EQ(NetProcess::setEuid(0), 0);  // nested: root again
    EXPECT_EQ(::geteuid(), 0u);
    EXPECT_EQ(NetProcess::unsetEuid(), 0);
    EXPECT_EQ(::geteuid(), nobody);
    EXPECT_EQ(NetProcess::unsetEuid(), 0);
    EXPECT_EQ(::geteuid(), 0u);
    EXPECT_EQ(NetProcess::unsetEuid(), 0);  // unmatched: nothing to restore
}

TEST(EffectiveUser, RefusedSwitchLeavesTheIdentity) {
    auto refused = [] {
        uid_t me = ::geteuid();
        EXPECT_EQ(NetProcess::setEuid(0), -1);
        EXPECT_EQ(::geteuid(), me);
        EXPECT_EQ(NetProcess::unsetEuid(), 0);  // the refused switch left nothing to undo
        EXPECT_EQ(::geteuid(), me);
    };
    if (::geteuid() != 0) {
        refused();
        return;
    }
    // As root: a thread that gave up root for good (all three ids) cannot switch back.
    std::thread t([&] {
        ASSERT_EQ(::syscall(SYS_setresuid, 65534, 65534, 65534), 0);
        refused();
    });
    t.join();
    EXPECT_EQ(::geteuid(), 0u);
}

// A single-threaded program object without a start-up, for the dispatcher.
class Single : public ZvSingleNetProcess {
public:
    Single() : ZvSingleNetProcess(2) {}
};

struct Seen {
    Single* p;
    int calls = 0;
    int readHolds = -1;
    int fd = -1;
};

void onReadable(void* a) {
    Seen* s = static_cast<Seen*>(a);
    ++s->calls;
    s->readHolds = s->p->configLock().readHoldsOfThisThread();
    char b[16];
    (void)!::read(s->fd, b, sizeof b);
}

void onTimer(void* a) {
    Seen* s = static_cast<Seen*>(a);
    ++s->calls;
    SingleThread::stop();
}

TEST(Dispatcher, RunsOneShotHandlersUnderTheReadHoldAndStops) {
    Single p;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Seen r{&p, 0, -1, fds[0]}, t{&p};
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    SingleThread::register_fd(fds[0], &onReadable, &r);
    SingleThread::add_timer(50, &onTimer, &t);
    int cancelled = SingleThread::add_timer(10, &onTimer, &t);
    SingleThread::cancel_timer(cancelled);
    SingleThread::dispatcher();
    EXPECT_EQ(r.calls, 1);  // one-shot: the pipe being readable again does not rerun it
    EXPECT_EQ(r.readHolds, 1);
    EXPECT_EQ(t.calls, 1);
    EXPECT_EQ(p.configLock().sharedLocks(), 0);
    SingleThread::unregister_fd(fds[0]);
    ::close(fds[0]);
    ::close(fds[1]);
}

// A kept connection: the peer sends one transaction and holds the connection open
// before its next one (as a send queue does for its idle time). The program must not
// wait for it: the call returns after the first transaction, the dispatcher goes on
// (its timers run) and serves the second one when it comes.
constexpr int kPlusOne = 0x7ff001;
std::atomic<int> g_plusOneRuns{0};

int plusOneRun(ZvStream& s, Machine*, void*) {
    int v = 0;
    if (!s.route(v)) return 0;
    s.encode();
    int a = v + 1;
    ++g_plusOneRuns;
    return s.route(a) && s.endofrecord(TRUE);
}

struct KeptPeer {
    std::atomic<bool> returned{false};
    std::atomic<bool> done{false};
    int answers[2] = {0, 0};
    int timerRuns = 0;
};

void whileConnectionKept(void* a) {
    KeptPeer* k = static_cast<KeptPeer*>(a);
    ++k->timerRuns;
    if ((k->done && g_plusOneRuns == 2) || k->timerRuns > 500) {
        SingleThread::stop();
        return;
    }
    SingleThread::add_timer(10, &whileConnectionKept, k);
}

TEST(Dispatcher, KeptConnectionWaitsForItsNextTransactionInTheDispatcher) {
    Single p;
    p.initCommandTable();
    p.registerCommand(CommandRow{kPlusOne, &plusOneRun, SenderRule::Anyone});
    g_plusOneRuns = 0;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    KeptPeer k;
    std::thread peer([&] {
        NetRecordStream c(new FileDesc(fds[1], FileDesc::UNIX_STREAM), true);
        c.setReadTimeout(10000);
        for (int i = 0; i < 2; ++i) {
            if (i == 1)  // the second only once the first call has returned (or after 2 s)
                for (int w = 0; w < 200 && !k.returned; ++w) ::usleep(10000);
            c.encode();
            int v = 41 + i;
            if (!zv::writeTransactionHeader(c, zv_route_word(3, 2, kPlusOne)) || !c.route(v) ||
                !c.endofrecord(TRUE))
                break;
            c.decode();
            if (!c.skiprecord() || !c.route(k.answers[i])) break;
        }
        EOTCmd eot(ZV_STREAM_SOCKET);
        eot.get_ref("test");
        eot.executeCommand(&c);
        // Done once the program has closed its end.
        char b;
        while (::read(fds[1], &b, 1) > 0) {
        }
        k.done = true;
    });
    zv::PeerIdentity who;
    who.uid = 0;
    who.gid = 0;
    who.authenticated = true;
    auto t0 = std::chrono::steady_clock::now();
    p.serveAuthenticated(new NetRecordStream(new FileDesc(fds[0], FileDesc::UNIX_STREAM), true), who,
                         nullptr);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    int runsAtReturn = g_plusOneRuns;
    k.returned = true;
    SingleThread::add_timer(10, &whileConnectionKept, &k);
    SingleThread::dispatcher();
    peer.join();
    EXPECT_EQ(runsAtReturn, 1) << "the call waited for the peer's next transaction";
    EXPECT_LT(ms, 1500.0);
    EXPECT_EQ(g_plusOneRuns, 2);
    EXPECT_EQ(k.answers[0], 42);
    EXPECT_EQ(k.answers[1], 43);
    EXPECT_GT(k.timerRuns, 0);
    EXPECT_EQ(p.configLock().sharedLocks(), 0);
}

TEST(CommandTable, RowsByNumberWithRefusedNumbers) {
    Single p;
    auto run = [](ZvStream&, Machine*, void*) { return 1; };
    auto other = [](ZvStream&, Machine*, void*) { return 0; };
    static const CommandRow rows[] = {
        {CMD_JobStatus, run, SenderRule::StepMachine},    {CMD_Purge, run, SenderRule::Anyone},
        {CMD_Purge, other, SenderRule::Administrator},  // the later registration wins
        {CMD_EndOfTransmission, run, SenderRule::Anyone}, {0x1000000, run, SenderRule::Anyone},
    };
    p.initCommandTable();
    p.registerCommands(rows);
    ASSERT_NE(p.command(63), nullptr);
    // The name comes from the command table.
    EXPECT_STREQ(p.command(63)->name.c_str(), "JobStatus");
    EXPECT_EQ(p.command(63)->sender, SenderRule::StepMachine);
    ASSERT_NE(p.command(71), nullptr);
    EXPECT_STREQ(p.command(71)->name.c_str(), "Purge");
    EXPECT_EQ(p.command(71)->run, +other);
    EXPECT_EQ(p.command(71)->sender, SenderRule::Administrator);
    EXPECT_EQ(p.command(0), nullptr);
    EXPECT_EQ(p.command(64), nullptr);
    EXPECT_EQ(p.command(0x1000000), nullptr);
    EXPECT_EQ(p.command(-1), nullptr);
    p.initCommandTable();
    EXPECT_EQ(p.command(63), nullptr);
}

// A daemon whose configuration names two machines and one administrator.
class Configured : public ZvNetProcess {
public:
    Configured() : ZvNetProcess(1) {}
    bool isClusterMachine(Machine* m) override {
        return Machine::nameCompare(m, "node1.example") == 0 || Machine::nameCompare(m, "cm.example") == 0;
    }
    bool isOtherClusterCentralManager(Machine* m) override {
        return Machine::nameCompare(m, "cm.remote") == 0;
    }
    std::vector<string> administrators() override { return {string("nobody")}; }
    long daemonUserId() override { return 1; }
};

TEST(SenderRules, EachRuleAgainstTheAuthenticatedUidAndMachine) {
    Configured p;
    p.cmChange(string("cm.example"));
    Machine* self = p.ownMachine();
    Machine* node = Machine::get_machine("node1.example");
    Machine* cm = Machine::get_machine("cm.example");
    Machine* stranger = Machine::get_machine("stranger.example");
    Machine* remoteCm = Machine::get_machine("cm.remote");
    const unsigned me = static_cast<unsigned>(::geteuid()), nobody = 65534, daemon = 1;
    using R = SenderRule;
    struct Case {
        R rule;
        Machine* peer;
        unsigned uid;
        bool authenticated;
        bool allowed;
    } cases[] = {
        {R::Anyone, stranger, nobody, true, true},
        {R::Anyone, stranger, 0, false, false},
        {R::ClusterDaemon, node, 0, true, true},
        {R::ClusterDaemon, node, nobody, true, false},
        {R::ClusterDaemon, stranger, 0, true, false},
        {R::StepMachine, node, 0, true, true},
        {R::StepMachine, stranger, 0, true, false},
        {R::StepMachine, node, daemon, true, false},
        {R::StepStarter, node, 0, true, true},
        {R::StepStarter, node, daemon, true, true},  // a starter, as the administrator account
        {R::StepStarter, node, nobody, true, false},
        {R::StepStarter, stranger, daemon, true, false},
        {R::CentralManager, cm, 0, true, true},
        {R::CentralManager, cm, nobody, true, false},  // a user on the manager's host
        {R::CentralManager, node, 0, true, false},
        {R::CentralManager, remoteCm, 0, true, false},
        {R::AnyCentralManager, remoteCm, 0, true, true},
        {R::AnyCentralManager, cm, 0, true, true},
        {R::AnyCentralManager, remoteCm, nobody, true, false},
        {R::Administrator, stranger, nobody, true, true},
        {R::Administrator, stranger, 0, true, true},
        {R::Administrator, stranger, daemon, true, false},
        {R::Administrator, stranger, nobody, false, false},
        {R::LocalMaster, self, 0, true, true},
        {R::LocalMaster, self, nobody, true, false},
        {R::LocalMaster, node, 0, true, false},
        {R::Self, self, me, true, true},
        {R::Self, self, me == 0 ? nobody : 0, true, false},
        {R::Self, node, me, true, false},
        {R::LocalStarter, self, 0, true, true},
        {R::LocalStarter, self, daemon, true, true},  // the administrator account
        {R::LocalStarter, self, nobody, true, false},
        {R::LocalStarter, node, daemon, true, false},
        {R::LocalStarter, node, 0, true, false},
    };
    for (const Case& c : cases) {
        MemoryRecordStream s;
        s.peer_authenticated = c.authenticated;
        s.peer_uid = c.uid;
        string why;
        bool got = p.senderAllowed(c.rule, s, c.peer, &why);
        EXPECT_EQ(got, c.allowed) << senderRuleText(c.rule) << " from " << c.peer->name().c_str() << " uid "
                                  << c.uid;
        if (!got) {
            EXPECT_GT(why.length(), 0) << senderRuleText(c.rule);
        }
    }
    // Without a known central manager nobody is it.
    p.cmChange(string(""));
    MemoryRecordStream s;
    s.peer_authenticated = true;
    s.peer_uid = 0;
    EXPECT_FALSE(p.senderAllowed(R::CentralManager, s, cm));
}

}  // namespace

// The listening socket is never reachable with a looser mode than its own, whatever
// the umask: a watcher that stats every socket in the directory while the socket is
// made (under its temporary name too) sees 0700 only.
TEST(UnixListener, SocketAppearsWithItsFinalModeOnly) {
    zvtest::TempDir dir;
    std::string path = dir.file("d.sock");
    mode_t old = ::umask(0);
    std::atomic<bool> stop{false};
    std::atomic<int> loose{0}, seen{0}, temporary{0};
    std::thread watcher([&] {
        struct stat st;
        while (!stop.load()) {
            DIR* d = ::opendir(dir.path().c_str());
            if (!d) continue;
            while (dirent* e = ::readdir(d)) {
                std::string p = dir.path() + "/" + e->d_name;
                if (::lstat(p.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
                ++seen;
                if (p != path) ++temporary;
                if ((st.st_mode & 0777) != 0700) ++loose;
            }
            ::closedir(d);
        }
    });
    Configured p;
    for (int i = 0; i < 200; ++i) {
        UnixListenInfo info(path.c_str());
        ASSERT_EQ(p.openUnixSocket(&info), 0);
        info.close();
        ::unlink(path.c_str());
    }
    stop = true;
    watcher.join();
    ::umask(old);
    EXPECT_GT(seen.load(), 0);
    EXPECT_EQ(loose.load(), 0) << temporary.load() << " sightings under a temporary name";
    // Nothing is left beside the socket, and a file that is not a socket stays.
    zvtest::writeFile(path, "keep");
    UnixListenInfo info(path.c_str());
    EXPECT_LT(p.openUnixSocket(&info), 0);
    EXPECT_EQ(zvtest::readFile(path), "keep");
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
        entries += e.path().filename() != "d.sock";
    EXPECT_EQ(entries, 0);
}
namespace {

// A daemon of the scaffolding: keywords only, everything else from the frame.
class Keyed : public ZvNetProcess {
public:
    Keyed() : ZvNetProcess(MULTI_THREADED) {}
    const DaemonKeywords* daemonKeywords() override {
        static const DaemonKeywords k = {
            "KEYED_LOG",         "KeyedLog", "KEYED_DEBUG", "MAX_KEYED_LOG", "TRUNC_KEYED_LOG_ON_OPEN",
            "KEYED_STREAM_PORT", 9700};
        return &k;
    }
};

// A configuration of the given global lines; one machine stanza unless text has one.
std::unique_ptr<ZvConfig> configOf(std::string text) {
    if (text.find("[machine ") == std::string::npos) text += "[machine alpha]\n";
    auto c = std::make_unique<ZvConfig>();
    c->parseText(text.c_str(), "/cfg/Zorv_config");
    c->refineConfigObjects();
    return c;
}

TEST(DaemonSettings, TypedSettingsTakeTheWholeTextOrTheFallback) {
    Keyed p;
    p.setConfiguration(
        configOf("TEN = 010\nHEX = 0x10\nNEG = -3\nJUNK = 12abc\nHUGE = 99999999999\n"
                 "YES = On\nNO = off\nMAYBE = perhaps\nLIST = a, b c\n"
                 "[machine alpha]\nCENTRAL_MANAGER = true\n[machine beta]\nRESOURCE_MANAGER = true\n"));
    struct Case {
        const char* key;
        int want;
    } ints[] = {{"TEN", 10}, {"HEX", 16}, {"NEG", -3}, {"JUNK", 7}, {"HUGE", 7}, {"UNSET", 7}};
    for (const Case& c : ints) EXPECT_EQ(p.configInt(c.key, 7), c.want) << c.key;
    EXPECT_EQ(p.configInt64("HUGE", 0), 99999999999LL);
    EXPECT_TRUE(p.configBool("YES"));
    EXPECT_FALSE(p.configBool("NO", true));
    EXPECT_TRUE(p.configBool("MAYBE", true)) << "not a boolean: the fallback";
    EXPECT_STREQ(p.configString("UNSET", "dflt").c_str(), "dflt");
    ASSERT_EQ(p.configList("LIST").size(), 3u);
    // Manager hosts come from the machine stanzas.
    EXPECT_STREQ(p.centralManagerName().c_str(), "alpha");
    EXPECT_STREQ(p.resourceManagerName().c_str(), "beta");
    EXPECT_TRUE(p.isClusterMachine(Machine::get_machine("alpha")));
    EXPECT_FALSE(p.isClusterMachine(Machine::get_machine("gamma.invalid")));
    // The stream port by the keyword, its default when unset.
    EXPECT_EQ(p.netprocessStreamPort(), 9700);
}

TEST(DaemonSettings, LogByTheKeywordsReopenedOnlyWhenItsNameChanges) {
    zvtest::TempDir dir;
    Keyed p;
    p.setConfiguration(
        configOf("LOG = " + dir.path() + "/logs\nKEYED_DEBUG = 0x20000\nMAX_KEYED_LOG = 5000000000\n"));
    string name;
    p.form_logfilename(name);
    EXPECT_EQ(std::string(name.c_str()), dir.path() + "/logs/KeyedLog");
    EXPECT_EQ(p.get_debugflags(), static_cast<uint64_t>(0x20000) | D_ALWAYS);
    EXPECT_EQ(p.get_max_log_size(), 5000000000LL);
    EXPECT_EQ(p.get_trunc_on_open(), 0);
    p.openLog(false);
    Printer* first = Printer::getDefPrinter();
    ASSERT_NE(first, nullptr);
    dprintfx(D_ALWAYS, "first line\n");
    EXPECT_NE(zvtest::readFile(dir.path() + "/logs/KeyedLog").find("first line"), std::string::npos);
    // Same name at a reconfiguration: the open printer takes the new flags.
    p.setConfiguration(configOf("LOG = " + dir.path() + "/logs\nKEYED_DEBUG = 0x40000\n"));
    p.openLog(true);
    EXPECT_EQ(Printer::getDefPrinter(), first);
    EXPECT_TRUE(dprintf_flag_is_set(0x40000));
    // A new name: a new log.
    p.setConfiguration(configOf("KEYED_LOG = " + dir.path() + "/other.log\n"));
    p.openLog(true);
    EXPECT_NE(Printer::getDefPrinter(), first);
    dprintfx(D_ALWAYS, "second line\n");
    EXPECT_NE(zvtest::readFile(dir.path() + "/other.log").find("second line"), std::string::npos);
}

}  // namespace

namespace {

// The log buffer by the daemon's two buffer keywords: the lines of its flags that the
// log does not print wait in memory until a dump; a reconfiguration that keeps both
// keywords keeps what waits, and without them there is no buffer.
TEST(DaemonSettings, LogBufferByTheKeywordsKeepsTheLinesTheLogDoesNotPrint) {
    zvtest::TempDir dir;
    Keyed p;
    const std::string base =
        "LOG = " + dir.path() + "\nKEYED_BUFFER = 0x80000\nMAX_KEYED_LOG_BUFFER = 4096\n";
    p.setConfiguration(configOf(base));
    EXPECT_EQ(p.get_max_logbuffer_size(), 4096);
    p.openLog(false);
    Printer* log = Printer::getDefPrinter();
    ASSERT_NE(log, nullptr);
    dprintfx(0x80000, "kept for a dump\n");
    const std::string file = dir.path() + "/KeyedLog";
    EXPECT_EQ(zvtest::readFile(file).find("kept for a dump"), std::string::npos);
    p.setConfiguration(configOf(base + "KEYED_DEBUG = 0x40000\n"));
    p.openLog(true);
    ASSERT_EQ(Printer::getDefPrinter(), log);
    EXPECT_EQ(log->dumpLogsToFile(), 0);
    std::string text = zvtest::readFile(file);
    size_t begin = text.find("BEGIN OF LOG BUFFER"), line = text.find("kept for a dump"),
           end = text.find("END OF LOG BUFFER");
    ASSERT_NE(line, std::string::npos) << text;
    EXPECT_LT(begin, line);
    EXPECT_LT(line, end);
    EXPECT_EQ(log->dumpLogsToFile(), -4) << "emptied by the dump";
    p.setConfiguration(configOf("LOG = " + dir.path() + "\n"));
    EXPECT_EQ(p.get_max_logbuffer_size(), 0);
    p.openLog(true);
    EXPECT_EQ(log->dumpLogsToFile(), -3) << "no buffer";
    Printer::setDefPrinter(nullptr);
}

}  // namespace
