// The process frame served as a real daemon (zv_testdaemon) on loopback: start-up
// order, -v, signals, the configuration write lock, the three transports, the filter,
// unknown commands and unauthenticated peers.
// ZV_TEST_LABEL_CONCURRENCY
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "child.h"
#include "munge_fixture.h"
#include "testsupport.h"

extern char** environ;

namespace {

const std::string kBin = std::string(ZV_BUILD_DIR) + "/platform/testdaemon/";

using Child = zvtest::Child;

// Overlapping matches count too, as the search goes on one character after each hit: "aa" is found
// twice in "aaa".
size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Gives each test its own directory for the daemon's log, its socket and the clients' output. Most
// tests start a daemon, send it commands or signals and then judge the result from the log, which
// is the main view into the daemon process.
class Daemon : public ::testing::Test {
protected:
    std::string log() { return zvtest::readFile(dir.file("daemon.log")); }
    // Polls, because the daemon writes its log on its own time. The log is read afresh on every
    // try.
    bool logHas(const std::string& s, std::chrono::milliseconds t = std::chrono::seconds(15)) {
        return zvtest::waitFor([&] { return log().find(s) != std::string::npos; }, t);
    }
    // Returns after the ready line has been logged, so callers may connect or send signals at
    // once. A failed ASSERT in here leaves only this helper; the calling test still goes on.
    void start(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
        std::vector<std::string> args = {kBin + "zv_testdaemon", "-f", "-c", dir.path()};
        for (auto& a : extra) args.push_back(a);
        env.push_back("ZV_TESTDAEMON_DEBUG=0x120001");
        daemon = std::make_unique<Child>(args, env, dir.file("daemon.out"), dir.file("daemon.log"));
        ASSERT_GT(daemon->pid(), 0);
        ASSERT_TRUE(logHas("zv_testdaemon ready")) << log();
    }
    // Runs zv_testclient to the end; answers its stdout, exit code in rc.
    std::string client(const std::vector<std::string>& args, int& rc, std::vector<std::string> env = {}) {
        std::vector<std::string> a = {kBin + "zv_testclient"};
        for (auto& x : args) a.push_back(x);
        // The running number keeps the output of several clients in one test apart.
        std::string out = dir.file("client" + std::to_string(++clients) + ".out");
        Child c(a, env, out, out + ".err");
        int st = c.wait();
        // A client that was killed by a signal or could not be waited for gives -1, so a check for
        // 0 fails on it as well.
        rc = (st >= 0 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
        return zvtest::readFile(out);
    }
    std::string sock() { return dir.file("testdaemon.sock"); }
    void TearDown() override {
        // A sanitizer report inside the daemon fails the test too.
        EXPECT_EQ(log().find("Sanitizer"), std::string::npos);
        // The log has to be printed here, while the temporary directory that holds it still
        // exists.
        if (HasFailure()) std::cerr << "---- daemon log\n" << log() << "----\n";
    }

    // Declared before daemon, so the Child is destroyed first and the directory outlasts it.
    zvtest::TempDir dir;
    std::unique_ptr<Child> daemon;
    int clients = 0;
};

TEST_F(Daemon, StartUpRunsTheVirtualOperationsInOrder) {
    start({"-t"});
    std::string l = log();
    std::vector<std::string> order = {"CALL initialize",   "CALL config",        "CALL init_params",
                                      "CALL init_printer", "CALL set_sigs",      "CALL startThreads",
                                      "CALL listen",       "zv_testdaemon ready"};
    // Each search begins behind the previous match, so an operation that was logged only before
    // its predecessor is reported as missing.
    size_t at = 0;
    for (const std::string& s : order) {
        size_t p = l.find(s, at);
        ASSERT_NE(p, std::string::npos) << s << " missing or out of order";
        at = p + s.size();
    }
    // The ordered search above would not notice a second call, so the count is checked on its own.
    EXPECT_EQ(countOf(l, "CALL init_params"), 1u);
}

TEST_F(Daemon, VersionOptionPrintsTheVersionLineAndExitsZero) {
    // Started directly instead of through start(), which would wait for a ready line, while this
    // run is expected to print and exit.
    Child c({kBin + "zv_testdaemon", "-v"}, {}, dir.file("v.out"), dir.file("v.err"));
    int st = c.wait();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(zvtest::readFile(dir.file("v.out")),
              "zv_testdaemon    4.1.1.12  zv41112  2012/08/29  RHEL  5.0  212\n");
}

TEST_F(Daemon, BadOptionGivesUsageAndFails) {
    // The option -c stands last without its value, which is what makes the command line bad.
    Child c({kBin + "zv_testdaemon", "-f", "-c"}, {}, dir.file("u.out"), dir.file("u.err"));
    int st = c.wait();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_NE(zvtest::readFile(dir.file("u.err")).find("Usage: zv_testdaemon"), std::string::npos);
}

TEST_F(Daemon, SigtermReachesItsHandlerAndTheDaemonExitsZero) {
    start();
    ASSERT_EQ(::kill(daemon->pid(), SIGTERM), 0);
    int st = daemon->wait();
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // Counted, not just searched for, so a handler that ran twice for one signal fails the test.
    EXPECT_EQ(countOf(log(), "handleSigterm"), 1u);
    EXPECT_NE(log().find("SIGTERM occurred, exiting."), std::string::npos);
}

// A SIGTERM that arrives while set_sigs is still registering waits for the whole set
// and reaches its handler, instead of meeting the default action.
TEST_F(Daemon, SigtermDuringSignalRegistrationReachesItsHandler) {
    std::vector<std::string> args = {kBin + "zv_testdaemon", "-f", "-c", dir.path()};
    // start() is not used because the daemon may end before it ever logs that it is ready. The
    // test sends no signal itself; the second environment entry has to bring it about inside the
    // daemon.
    daemon = std::make_unique<Child>(
        args, std::vector<std::string>{"ZV_TESTDAEMON_DEBUG=0x120001", "ZV_TESTDAEMON_SIGNAL_IN_SET_SIGS=1"},
        dir.file("daemon.out"), dir.file("daemon.log"));
    ASSERT_GT(daemon->pid(), 0);
    int st = daemon->wait();
    // The default action of SIGTERM would end the process by signal, which WIFEXITED tells apart
    // from a handler that exits with 0.
    ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_NE(log().find("SIGTERM occurred, exiting."), std::string::npos);
}

TEST_F(Daemon, SighupReconfiguresUnderTheWriteLockAfterRunningBodiesEnd) {
    start();
    // A body that holds the configuration read hold for a while.
    std::string out = dir.file("slow.out");
    // Runs beside the test as a Child of its own, because client() would return only after the
    // slow command had ended.
    Child slow({kBin + "zv_testclient", "-s", sock(), "slow:700"}, {}, out, out + ".err");
    // The signal may be sent only once the body is running; earlier, there might be no read hold
    // for the reconfiguration to wait for.
    ASSERT_TRUE(logHas("slow begin 700"));
    ASSERT_EQ(::kill(daemon->pid(), SIGHUP), 0);
    ASSERT_TRUE(logHas("reconfig 1:"));
    // One snapshot, taken after the reconfiguration was logged. If the end of the slow body is not
    // in it, the write lock was granted too early.
    std::string l = log();
    size_t hup = l.find("handleSighup"), end = l.find("slow end 700"), re = l.find("reconfig 1:");
    ASSERT_NE(hup, std::string::npos);
    ASSERT_NE(end, std::string::npos) << "reconfigured while a body still ran";
    EXPECT_LT(hup, end) << "the signal was handled only after the body ended; the test proves nothing";
    EXPECT_LT(end, re);
    EXPECT_NE(l.find("reconfig 1: write hold 1, shared holds 0"), std::string::npos);
    // The waiting SIGHUP must not disturb the running transaction: its client still gets the full
    // answer.
    ASSERT_GE(slow.wait(), 0);
    EXPECT_EQ(zvtest::readFile(out), "slow:700 -> 700\n");
}

TEST_F(Daemon, TwoTransactionsAndEndOfTransmissionOnOneUnixConnection) {
    start();
    int rc = 0;
    EXPECT_EQ(client({"-s", sock(), "echo:5", "echo:7"}, rc), "echo:5 -> 5\necho:7 -> 7\n");
    EXPECT_EQ(rc, 0);
    ASSERT_TRUE(logHas("closed after 2 transactions (end of transmission)"));
    std::string l = log();
    EXPECT_LT(l.find("echo 5 from"), l.find("echo 7 from"));
    // A single accept line shows that both transactions shared one connection.
    EXPECT_EQ(countOf(l, "accepted."), 1u);
}

TEST_F(Daemon, SynchronousQueueSendsOnTheCallingThread) {
    start();
    int rc = 0;
    EXPECT_EQ(client({"-i", "-s", sock(), "echo:3", "echo:4"}, rc), "echo:3 -> 3\necho:4 -> 4\n");
    EXPECT_EQ(rc, 0);
    // One connection per transaction, each ended by the end-of-transmission command.
    ASSERT_TRUE(logHas("closed after 1 transactions (end of transmission)"));
    // The check above is already met by the first connection, so this one waits until the second
    // has been closed as well.
    EXPECT_TRUE(zvtest::waitFor([&] { return countOf(log(), "(end of transmission)") == 2; }));
}

TEST_F(Daemon, FilterDecidesWhoMaySendCentralManagerCommands) {
    char host[256] = {0};
    ::gethostname(host, sizeof host - 1);
    // Each case names the central manager given to the daemon and says whether the cm command may
    // run when it is sent from this host.
    struct Case {
        std::string cm;
        bool runs;
    } cases[] = {{"cm-elsewhere.invalid", false}, {host, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cm);
        // The old daemon must be gone first. The assignment in start() creates the new Child
        // before it destroys the old one, so two daemons would share the same socket and log for a
        // while.
        daemon.reset();
        start({"-m", c.cm});
        int rc = 0;
        client({"-s", sock(), "cm:3", "echo:8"}, rc);
        EXPECT_EQ(rc, 0);
        // The connection goes on after a refusal: the echo behind it is served.
        ASSERT_TRUE(logHas("echo 8 from"));
        // Both commands travel on one connection in order, so once the echo is logged the fate of
        // the cm command is settled and the counts are final.
        std::string l = log();
        EXPECT_EQ(countOf(l, "Filter prevented transaction from executing."), c.runs ? 0u : 1u);
        EXPECT_EQ(countOf(l, "cm-only 3 ran"), c.runs ? 1u : 0u);
    }
}

// Each sender rule over a real connection: the client authenticates with MUNGE over
// TCP as root or as nobody; the daemon's options say which machines form the cluster,
// who the central manager and the administrators are and which machines the pretend
// step has. The allowed sender runs the body; the refused one is logged, does not run,
// and the connection goes on (the echo behind it is served).
TEST_F(Daemon, SenderRulesAdmitOneSenderAndRefuseAnother) {
    zvtest::MungeDaemon munge;
    ZV_REQUIRE(munge.ok(), munge.error());
    ZV_REQUIRE(::geteuid() == 0, "needs root to send as another user");
    char host[256] = {0};
    ::gethostname(host, sizeof host - 1);
    const std::string me = host, nobody = "65534";
    struct Case {
        const char* word;  // client command
        const char* name;  // its table name
        std::vector<std::string> options;
        std::string uid;  // sender ("" root)
        bool runs;
        // Left out in most rows, which then use the stream connection.
        bool datagram = false;
    } cases[] = {
        {"anyone", "TestAnyone", {}, nobody, true},
        {"cluster", "TestClusterDaemon", {"-M", me}, "", true},
        {"cluster", "TestClusterDaemon", {"-M", me}, nobody, false},
        {"cluster", "TestClusterDaemon", {"-M", "other.invalid"}, "", false},
        {"manager", "TestCentralManager", {"-m", me}, "", true},
        {"manager", "TestCentralManager", {"-m", me}, nobody, false},  // a user on the manager's host
        {"manager", "TestCentralManager", {"-m", "cm-elsewhere.invalid"}, "", false},
        {"admin", "TestAdministrator", {"-A", "nobody"}, nobody, true},
        {"admin", "TestAdministrator", {"-A", "daemon"}, nobody, false},
        {"master", "TestLocalMaster", {}, "", true},
        {"master", "TestLocalMaster", {}, nobody, false},
        {"step", "TestStepMachine", {"-S", me}, "", true},
        {"step", "TestStepMachine", {"-S", "node9.invalid"}, "", false},
        {"step", "TestStepMachine", {"-S", me}, nobody, false},
        {"self", "TestSelf", {}, "", true},
        {"self", "TestSelf", {}, nobody, false},
        // Datagrams are held to the same rules.
        {"cluster", "TestClusterDaemon", {"-M", me}, "", true, true},
        {"cluster", "TestClusterDaemon", {"-M", me}, nobody, false, true},
    };
    int value = 100;
    for (const Case& c : cases) {
        // Every case has its own number, starting at 101, so the log lines searched for belong to
        // this case alone.
        ++value;
        std::string label = std::string(c.word) + (c.uid.empty() ? " as root" : " as nobody") +
                            (c.options.empty() ? "" : " " + c.options[0] + " " + c.options[1]) +
                            (c.datagram ? " by datagram" : "");
        SCOPED_TRACE(label);
        daemon.reset();
        // TCP and UDP ports are separate spaces, so one number serves both and the client
        // arguments are the same for streams and datagrams.
        int tcp = zvtest::freePort();
        std::vector<std::string> opts = {"-p", std::to_string(tcp), "-u", std::to_string(tcp)};
        opts.insert(opts.end(), c.options.begin(), c.options.end());
        start(opts, {munge.envEntry()});
        std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(tcp)};
        if (c.datagram) args.insert(args.begin(), "-u");
        // Without -U the client sends as the user running the test, which is root as required
        // above.
        if (!c.uid.empty()) args.insert(args.end(), {"-U", c.uid});
        args.push_back(std::string(c.word) + ":" + std::to_string(value));
        args.push_back("echo:" + std::to_string(value));
        int rc = 0;
        client(args, rc, {munge.envEntry()});
        EXPECT_EQ(rc, 0);
        ASSERT_TRUE(logHas("echo " + std::to_string(value) + " from")) << label;
        std::string ran = std::string(c.name) + " " + std::to_string(value) + " ran";
        // The datagram workers may serve the echo before the command sent ahead of it.
        if (c.datagram) logHas(c.runs ? ran : "Filter prevented transaction from executing.");
        std::string l = log();
        EXPECT_EQ(countOf(l, ran), c.runs ? 1u : 0u) << label;
        EXPECT_EQ(countOf(l, "Filter prevented transaction from executing."), c.runs ? 0u : 1u) << label;
        if (!c.runs && std::string(c.word) != "step") {
            EXPECT_NE(l.find(std::string("(") + c.name + ") from"), std::string::npos)
                << "the refusal names the command";
        }
    }
}

// Writes one record (header: version, route word) on a raw connection.
void writeHeaderRecord(int fd, int version, uint32_t word) {
    // The 8 in the first word is the byte count of the two words that follow. All three are sent
    // in network byte order.
    uint32_t rec[3] = {htonl(0x80000008u), htonl(static_cast<uint32_t>(version)), htonl(word)};
    ASSERT_EQ(::write(fd, rec, sizeof rec), static_cast<ssize_t>(sizeof rec));
}

// 1 when the peer closes the connection within the time limit (a refusal byte may
// come first).
bool closedByPeer(int fd) {
    // Reads away whatever arrives before the close. It gives up with false after ten seconds of
    // silence or after 16 reads that still brought data. A read error, such as a reset connection,
    // counts as closed just like an orderly end.
    for (int i = 0; i < 16; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return false;
        char b[64];
        if (::read(fd, b, sizeof b) <= 0) return true;
    }
    return false;
}

TEST_F(Daemon, UnknownCommandsAndBadHeadersCloseTheConnection) {
    start();
    struct Case {
        int version;
        uint32_t word;
        const char* logged;
    } cases[] = {{212, 0x84004242u, "Unknown command 16962"},
                 {0, 0x84002329u, "closed after 0 transactions (no further transaction)"},
                 {212, 0x84000000u, "(end of transmission)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        // The structure starts zeroed and the copy stops one byte short, so the path stays
        // terminated even if it had to be cut.
        std::strncpy(sun.sun_path, sock().c_str(), sizeof sun.sun_path - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
        writeHeaderRecord(fd, c.version, c.word);
        // Checked while the test's own end is still open, so the close can only come from the
        // daemon.
        EXPECT_TRUE(closedByPeer(fd));
        ::close(fd);
        EXPECT_TRUE(logHas(c.logged));
    }
}

TEST_F(Daemon, TcpPeerWithoutCredentialIsRefused) {
    int port = zvtest::freePort();
    start({"-p", std::to_string(port)});
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    // A transaction straight away, with no credential frame before it.
    writeHeaderRecord(fd, 212, 0x84002329u);
    EXPECT_TRUE(closedByPeer(fd));
    ::close(fd);
    ASSERT_TRUE(logHas("refused: authentication failed"));
    // The refusal alone is not enough: no echo body may have run for the transaction that was
    // sent.
    EXPECT_EQ(countOf(log(), "echo "), 0u);
}

TEST_F(Daemon, ServedOverTcpUdpAndUnix) {
    zvtest::MungeDaemon munge;
    ZV_REQUIRE(munge.ok(), munge.error());
    // Two different ports, so the tcp and udp cases each reach only their own transport.
    int tcp = zvtest::freePort(), udp = zvtest::freePort();
    start({"-p", std::to_string(tcp), "-u", std::to_string(udp)}, {munge.envEntry()});
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // The udp case expects -1 in place of the echoed values, so only the daemon's log can show
        // that its commands were served.
        std::string out;
    } cases[] = {
        {"tcp",
         {"-h", "127.0.0.1", "-p", std::to_string(tcp), "echo:21", "echo:22"},
         "echo:21 -> 21\necho:22 -> 22\n"},
        {"unix", {"-s", sock(), "echo:31", "echo:32"}, "echo:31 -> 31\necho:32 -> 32\n"},
        {"udp",
         {"-u", "-h", "127.0.0.1", "-p", std::to_string(udp), "echo:41", "echo:42"},
         "echo:41 -> -1\necho:42 -> -1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int rc = 0;
        EXPECT_EQ(client(c.args, rc, {munge.envEntry()}), c.out);
        EXPECT_EQ(rc, 0);
        // Built from the case's last two arguments: "echo:21" loses its first five characters and
        // becomes "echo 21 from".
        std::string first = "echo " + c.args[c.args.size() - 2].substr(5) + " from";
        std::string second = "echo " + c.args.back().substr(5) + " from";
        // Both lines are awaited, since with datagrams the second may be logged before the first.
        ASSERT_TRUE(logHas(second));
        ASSERT_TRUE(logHas(first));
        // Datagrams carry no order: only the streams must keep theirs.
        std::string l = log();
        if (std::string(c.name) != "udp") {
            EXPECT_LT(l.find(first), l.find(second));
        }
    }
    // The authenticated identity reached the bodies.
    std::string l = log();
    size_t at = l.find("echo 21 from ");
    ASSERT_NE(at, std::string::npos);
    // Cuts out just the log line of echo 21, so a uid logged for another transport cannot satisfy
    // the check.
    std::string line = l.substr(at, l.find('\n', at) - at);
    EXPECT_NE(line.find(" uid " + std::to_string(::getuid())), std::string::npos) << line;
}

}  // namespace
