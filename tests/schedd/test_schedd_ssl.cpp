// The real scheduler's TLS between clusters: which machines make the TLS set and open
// the SSL port, a set-up that fails (logged, administrators mailed, the scheduler runs
// on without multicluster), keys read again at a hang-up, and what the SSL port
// refuses: plain clients, unknown certificates, commands that are not between clusters;
// in process, the TLS form of the JoinedClusterScheduler rule and the queue hook.
// Its flood of a thousand connections is timed against latency bounds, so the
// program runs alone (ZV_TEST_RUN_SERIAL).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "Multicluster.h"
#include "SenderRule.h"
#include "TransAction.h"
#include "ZmDaemon.h"
#include "ZmModel.h"
#include "cluster_keys.h"
#include "cmds/JobCmds.h"
#include "cmds/StepCmds.h"
#include "config/ZvConfig.h"
#include "model/Cluster.h"
#include "net/Auth.h"
#include "net/Framing.h"
#include "net/Machine.h"
#include "net/MachineQueue.h"
#include "net/SslSecurity.h"
#include "schedd_cluster.h"
#include "stream/ZvStream.h"

namespace {

using zvtest::readFile;
using zvtest::waitFor;

// Joins the contents of the files in dir whose names do not begin with a dot. A directory that
// cannot be opened gives "", the same as no mail, and readdir promises no order, so callers may
// only search the result for text.
std::string mails(const std::string& dir) {
    std::string all;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') all += readFile(dir + "/" + e->d_name);
        ::closedir(d);
    }
    return all;
}

// GetJobid on a new plain connection: the scheduler's host name, "" on failure.
std::string plainGetJobid(int port) {
    std::unique_ptr<NetRecordStream> s(zv::openStreamConnection("127.0.0.1", port, 5000));
    if (!s) return "";
    // The stream works in one direction at a time: encode() comes before the request is written,
    // decode() before the answer is read.
    s->encode();
    if (!zv::writeTransactionHeader(*s, CMD_GetJobid) || !s->endofrecord(TRUE)) return "";
    s->decode();
    string host;
    int number = 0;
    // The number is read although it is not returned, so an answer cut short after the host name
    // still counts as a failure.
    if (!s->skiprecord() || !s->route(host) || !s->route(number)) return "";
    return host.c_str();
}

// Reads the "Threads:" line of /proc/<pid>/status; the label is 8 characters and stoi skips the
// blank after it. Gives -1 when the process has gone, which cannot raise a maximum that starts at
// 0.
int threadsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// Opens a loopback connection and sends nothing on it. The caller owns the descriptor; -1 means
// failure.
int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This also catches a failed socket(): connect on descriptor -1 fails, and closing -1 does
    // nothing.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Fixture for the tests against the real scheduler, which stands in cluster east while the test
// process plays the other clusters. A test calls configure() first, then startPeers() and
// startReady(), because the scheduler has to find its configuration when it starts.
class ScheddSsl : public zvtest::ScheddCluster {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        ScheddCluster::SetUp();
        // The test process is itself a client of the plain port, so its own MUNGE hand-shakes must
        // use the fixture's socket too.
        zv::auth::setMungeSocket(munge.socketPath().c_str());
        ::mkdir(dir.file("mail").c_str(), 0700);
        ASSERT_EQ(zvtest::makeClusterKeys(dir.file("east"), "east"), "");
        ASSERT_EQ(zvtest::makeClusterKeys(dir.file("west"), "west"), "");
        // Trust is set up in one direction only: west knows east's certificate, but east does not
        // know west's. A test that wants west let in must add the other half itself.
        zvtest::authorizeCluster(dir.file("west"), dir.file("east"), "east.pem");
    }
    // The scheduler is in cluster east; gateway: the host named as its inbound and
    // outbound scheduler; keys: its key directory.
    void configure(const std::string& security, std::string gateway, const std::string& keys,
                   const std::string& globals = "", const std::string& moreClusters = "") {
        // An empty gateway stands for this host, which makes the scheduler a gateway; another
        // name, such as "elsewhere", makes it none.
        if (gateway.empty()) gateway = ZvNetProcess::localHostName().c_str();
        std::string mc =
            "[multicluster east]\nLOCAL = true\nINBOUND_SCHEDD_HOSTS = " + gateway +
            "\nOUTBOUND_SCHEDD_HOSTS = " + gateway + "\nMULTICLUSTER_SECURITY = " + security +
            "\nSSL_PORT = " + std::to_string(sslPort) + "\nSSL_KEY_DIR = " + keys +
            "\n[multicluster west]\nINBOUND_SCHEDD_HOSTS = localhost\nOUTBOUND_SCHEDD_HOSTS = localhost\n" +
            moreClusters;
        // The cluster sections travel in the fixture's classes text, so they must be set before
        // writeConfig runs.
        classes = mc;
        writeConfig(globals);
    }
    // Connects with the certificate of c and expects east at the other end. The result may be
    // null, and a stream that is not null does not yet prove that the scheduler accepted the
    // certificate.
    std::unique_ptr<NetRecordStream> tlsAs(SslSecurity& c) {
        return std::unique_ptr<NetRecordStream>(c.connect("127.0.0.1", sslPort, "east", 3000, 3000));
    }
    std::unique_ptr<SslSecurity> west() {
        auto c = std::make_unique<SslSecurity>();
        // EXPECT and not ASSERT, since ASSERT can only be used in functions that return void.
        EXPECT_EQ(c->initializeSsl(dir.file("west").c_str(), ""), 0);
        return c;
    }
    // Chosen once for each test, so the four rows of the first test share it: a row that expects
    // the port closed also shows that no earlier row's scheduler still listens there.
    int sslPort = zvtest::freePort();
};

// Starts the scheduler afresh for each row and compares the port, the log and the mail with the
// row. The row "not a gateway" also lacks its keys yet expects no failure, which shows that the
// keys are not even looked for there.
TEST_F(ScheddSsl, OnlyAGatewayWithSslSecurityMakesTheTlsSetAndAFailedOneRunsOn) {
    struct Case {
        const char* name;
        const char* security;
        const char* gateway;
        bool keys;
        bool sslPortOpen;
        bool failed;
    } cases[] = {
        {"gateway with keys", "SSL", "", true, true, false},
        {"gateway without keys", "ssl", "", false, false, true},
        {"not a gateway", "SSL", "elsewhere", false, false, false},
        {"no security", "NONE", "", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The directory "missing" is never created, so reading keys from it must fail.
        configure(c.security, c.gateway, c.keys ? dir.file("east") : dir.file("missing"));
        ::unlink(dir.file("log/SchedLog").c_str());
        startPeers();
        startReady();
        std::string l = log();
        EXPECT_EQ(zvtest::acceptsOnLoopback(sslPort), c.sslPortOpen);
        EXPECT_EQ(l.find("SSL port " + std::to_string(sslPort)) != std::string::npos, c.sslPortOpen);
        const std::string failure =
            "virtual void ZmDaemon::init_params(): Unable to initialize the SSL security "
            "environment. Multi-cluster processing will be disabled.";
        EXPECT_EQ(l.find(failure) != std::string::npos, c.failed);
        // A line with "SSL: " is expected from a set-up that worked and from one that failed. The
        // last two rows have neither keys nor failure, so there it must be absent.
        EXPECT_EQ(l.find("SSL: ") != std::string::npos, c.keys || c.failed);
        // Read once without waiting: the mail has to be in the directory by now.
        std::string m = mails(dir.file("mail"));
        EXPECT_EQ(m.find("Zorvane is unable to initialize the SSL security environment on machine") !=
                      std::string::npos,
                  c.failed);
        // The plain port is served whatever became of the TLS set.
        EXPECT_NE(plainGetJobid(streamPort), "");
        // The daemons are dropped before the mail directory is emptied, and the next row starts
        // new ones. A mail left over would make a row that expects none fail.
        schedd.reset();
        cm.reset();
        rm.reset();
        for (const char* f : {"mail"}) {
            std::string d = dir.file(f);
            if (DIR* dd = ::opendir(d.c_str())) {
                while (dirent* e = ::readdir(dd))
                    if (e->d_name[0] != '.') ::unlink((d + "/" + e->d_name).c_str());
                ::closedir(dd);
            }
        }
    }
}

// Goes through one change of trust on a running scheduler: west is refused, its certificate is
// added, SIGHUP makes the scheduler read the directory again, and the same client keys then get
// in.
TEST_F(ScheddSsl, AHangUpReadsTheKeysAgain) {
    configure("SSL", "", dir.file("east"));
    startPeers();
    startReady();
    std::unique_ptr<SslSecurity> w = west();
    // Not authorized yet: refused in the hand-shake (TLS 1.3 clients learn it on their
    // first read), and logged.
    {
        std::unique_ptr<NetRecordStream> s = tlsAs(*w);
        // The refusal may show already in the connect, as a null stream, or only at the first
        // read. The results of the writes are therefore ignored and only a readable answer counts
        // as an error.
        if (s) {
            s->encode();
            zv::writeTransactionHeader(*s, CMD_GetJobid);
            s->endofrecord(TRUE);
            s->decode();
            string host;
            EXPECT_FALSE(s->skiprecord() && s->route(host));
        }
    }
    // Waiting for this line before the certificate is added ties the refusal to the old keys.
    EXPECT_TRUE(logHas("refused: the peer's certificate is refused"));
    zvtest::authorizeCluster(dir.file("east"), dir.file("west"), "west.pem");
    ::kill(schedd->pid(), SIGHUP);
    // The signal is handled asynchronously, so the test waits for the line before it connects;
    // otherwise the connection could still meet the old keys. The count is 1 because west.pem is
    // the only certificate authorized in east's directory.
    ASSERT_TRUE(logHas("SSL: keys read again from " + dir.file("east") + ": 1 authorized certificates."));
    // In now: the connection is served, and a command that is not one between clusters'
    // schedulers is refused on it.
    std::unique_ptr<NetRecordStream> s = tlsAs(*w);
    ASSERT_TRUE(s);
    s->encode();
    ASSERT_TRUE(zv::writeTransactionHeader(*s, CMD_GetJobid) && s->endofrecord(TRUE));
    EXPECT_TRUE(logHas("(GetJobid) from cluster west at"));
    EXPECT_TRUE(logHas("only commands between clusters' schedulers are taken on the TLS port"));
}

TEST_F(ScheddSsl, APlainClientOnTheSslPortIsRefused) {
    configure("SSL", "", dir.file("east"));
    startPeers();
    startReady();
    // A client of the plain port: its MUNGE hand-shake gets no answer byte.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(sslPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Any result but 0 is a failed hand-shake. The time limit keeps the client from waiting for
    // ever for a byte that does not come.
    EXPECT_NE(zv::auth::clientHandshake(fd, 3000), 0);
    ::close(fd);
    EXPECT_TRUE(logHas("on port " + std::to_string(sslPort) + " refused: the TLS hand-shake failed"));
    EXPECT_NE(plainGetJobid(streamPort), "");
}

// The thread sanitizer slows every step several times over.
#if defined(__SANITIZE_THREAD__)
constexpr double kScale = 5.0;
#else
// Stretches only the latency bounds of the flood test: 300 ms becomes 1500 ms under the thread
// sanitizer, while the expected counts stay as they are.
constexpr double kScale = 1.0;
#endif

// A child process floods the SSL port as west while this process probes both ports for four
// seconds and collects the times. South makes the TLS probes because west will have used up its
// own connection limit.
TEST_F(ScheddSsl, IdleTlsConnectionsAndUnfinishedHandshakesLeaveBothPortsServed) {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    // The child alone may hold about 6,000 descriptors. Limits are inherited, so this must come
    // before the scheduler and the child are started; raising a lower hard limit needs privilege.
    rl.rlim_cur = rl.rlim_max = std::max<rlim_t>(rl.rlim_max, 16384);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
    // west floods the SSL port; south asks meanwhile.
    ASSERT_EQ(zvtest::makeClusterKeys(dir.file("south"), "south"), "");
    zvtest::authorizeCluster(dir.file("south"), dir.file("east"), "east.pem");
    zvtest::authorizeCluster(dir.file("east"), dir.file("west"), "west.pem");
    zvtest::authorizeCluster(dir.file("east"), dir.file("south"), "south.pem");
    configure("SSL", "", dir.file("east"),
              "MAX_USER_CONNECTIONS = 32\nMAX_CONNECTIONS = 128\nMAX_HANDSHAKES = 256\n",
              "[multicluster south]\nOUTBOUND_SCHEDD_HOSTS = localhost\n");
    startPeers();
    startReady();
    // Pipe on which the child reports that its 1,000 TLS attempts are over, so that the probes
    // start with those in place and overlap the 5,000 raw connections.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t flood = ::fork();
    if (flood == 0) {
        // 1,000 TLS connections of west that then say nothing, then 5,000 connections
        // that never begin their hand-shake; all held open.
        ::close(go[0]);
        SslSecurity w;
        // The child leaves with _exit, which skips the destructors and exit handlers it inherited;
        // they belong to the test process.
        if (w.initializeSsl(dir.file("west").c_str(), "") != 0) _exit(90);
        // The streams and descriptors are kept and not freed, so the connections stay open until
        // the child is killed.
        std::vector<NetRecordStream*> tls;
        std::vector<int> raw;
        for (int i = 0; i < 1000; ++i)
            if (NetRecordStream* s = w.connect("127.0.0.1", sslPort, "east", 5000, 5000)) tls.push_back(s);
        char c = 'g';
        (void)!::write(go[1], &c, 1);
        for (int i = 0; i < 5000; ++i) {
            int fd = connectTo(sslPort);
            if (fd >= 0) raw.push_back(fd);
        }
        ::pause();
        _exit(0);
    }
    ::close(go[1]);
    char c;
    // If the child ends early, its end of the pipe closes and read returns 0, so the test fails
    // here instead of hanging. That works only because the parent has closed its own write end.
    ASSERT_EQ(::read(go[0], &c, 1), 1);
    SslSecurity south;
    ASSERT_EQ(south.initializeSsl(dir.file("south").c_str(), ""), 0);
    // Both ports during the burst: a plain GetJobid as root, and a new TLS connection of
    // south whose command is refused at once with the row's answer.
    std::vector<double> plainMs, tlsMs;
    int failed = 0, plainFailed = 0, maxThreads = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (std::chrono::steady_clock::now() < until) {
        auto t0 = std::chrono::steady_clock::now();
        if (plainGetJobid(streamPort).empty())
            ++failed, ++plainFailed;
        else
            plainMs.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        t0 = std::chrono::steady_clock::now();
        std::unique_ptr<NetRecordStream> s(south.connect("127.0.0.1", sslPort, "east", 5000, 5000));
        // stage records how far a probe came: 0 no connection, 1 connected, 2 request sent, 3
        // answer record arrived. answer starts at -1, so a 0 must have been read from the
        // scheduler.
        int answer = -1, stage = 0;
        bool ok = s && ++stage && (s->encode(), zv::writeTransactionHeader(*s, CMD_JobStart)) &&
                  s->endofrecord(TRUE) && ++stage && (s->decode(), s->skiprecord()) && ++stage &&
                  s->route(answer) && answer == 0;
        if (!ok) {
            ++failed;
            std::printf(
                "TLS probe failed at stage %d after %.1f ms (answer %d, errno %d)\n", stage,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(),
                answer, errno);
        } else
            tlsMs.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        // Sampled once a round, so a short peak between two samples can be missed.
        maxThreads = std::max(maxThreads, threadsOf(schedd->pid()));
        ::usleep(20000);
    }
    ::kill(flood, SIGKILL);
    ::waitpid(flood, nullptr, 0);
    // The percentiles below index into the samples, which would be out of range on an empty
    // vector.
    ASSERT_FALSE(plainMs.empty());
    ASSERT_FALSE(tlsMs.empty());
    std::sort(plainMs.begin(), plainMs.end());
    std::sort(tlsMs.begin(), tlsMs.end());
    // Takes a sorted vector: with 200 samples, q = 95 gives index 190. q = 100 would lie past the
    // end, so the worst value is read with back().
    auto p = [](const std::vector<double>& v, int q) { return v[v.size() * static_cast<size_t>(q) / 100]; };
    std::string l = log();
    size_t refusedAtLimit =
        zvtest::countOf(l, "cluster west holds 32 connections already (MAX_USER_CONNECTIONS)");
    std::printf(
        "plain port: %zu transactions, median %.1f ms, 95th %.1f ms, worst %.1f ms; SSL port: %zu new "
        "connections, median %.1f ms, 95th %.1f ms, worst %.1f ms; failed %d (plain %d); west refused at its "
        "limit %zu "
        "times; scheduler threads at most %d\n",
        plainMs.size(), p(plainMs, 50), p(plainMs, 95), plainMs.back(), tlsMs.size(), p(tlsMs, 50),
        p(tlsMs, 95), tlsMs.back(), failed, plainFailed, refusedAtLimit, maxThreads);
    EXPECT_EQ(failed, 0);
    EXPECT_LT(p(plainMs, 95), 300.0 * kScale);
    EXPECT_LT(p(tlsMs, 95), 300.0 * kScale);
    EXPECT_LT(plainMs.back(), 1000.0 * kScale);
    EXPECT_LT(tlsMs.back(), 1000.0 * kScale);
    // Of west's 1,000 attempts 32 are held and the other 968 refused. The exact count holds only
    // if each attempt reaches the limit check and none of the 32 is given up during the flood.
    EXPECT_EQ(refusedAtLimit, 1000u - 32u);
    EXPECT_LT(maxThreads, 128 + 40);  // MAX_CONNECTIONS, with the scheduler's own threads
    // 5,000 silent connections stand against MAX_HANDSHAKES = 256, so some must be dropped; how
    // many is not checked.
    EXPECT_NE(l.find("dropped in hand-shake"), std::string::npos);
}

// ---- in process: the rule's TLS form and the queue between clusters

class SslRule : public ::testing::Test {
protected:
    void SetUp() override {
        installZmFactories();
        ASSERT_EQ(zvtest::makeClusterKeys(dir.file("home"), "home"), "");
    }
    // The cluster object and the registry are shared by the whole process, so each test must leave
    // them empty. The link to the local multicluster is cut before the registry is cleared. One
    // test also calls this by hand between rows, so it must bear being called more than once.
    void TearDown() override {
        ZvCluster::thisCluster()->setMCluster(nullptr);
        ZvCluster::thisCluster()->multicluster = 0;
        ZvMCluster::clear_registry();
    }
    // home is local with this host as its gateway; east and west are joined.
    void load(ZmDaemon& d, bool tls) {
        auto c = std::make_unique<ZvConfig>();
        std::string text =
            "[multicluster home]\nLOCAL = true\nINBOUND_SCHEDD_HOSTS = " + me +
            "\nOUTBOUND_SCHEDD_HOSTS = " + me +
            "\nMULTICLUSTER_SECURITY = SSL\n"
            "[multicluster east]\nINBOUND_SCHEDD_HOSTS = in.east\nOUTBOUND_SCHEDD_HOSTS = out.east\n"
            "SSL_PORT = 19607\n"
            "[multicluster west]\nOUTBOUND_SCHEDD_HOSTS = out.west\n[machine alpha]\n";
        c->parseText(text.c_str(), "/cfg/Zorv_config");
        c->refineConfigObjects();
        d.setConfiguration(std::move(c));
        d.multiclusterPart().load(*d.configuration());
        // Without tls the daemon gets neither keys nor hook although the text still says SSL, so
        // the rows without TLS turn on the missing key set and not on the configuration.
        if (tls) {
            auto s = std::make_unique<SslSecurity>();
            ASSERT_EQ(s->initializeSsl(dir.file("home").c_str(), ""), 0);
            d.setSslSecurity(std::move(s));
            // The hook is a plain function that gets &d back as its first argument, so the daemon
            // must outlive its use.
            d.multiclusterPart().setQueueHook(&ZmDaemon::queueOverTls, &d);
        }
    }
    zvtest::TempDir dir;
    std::string me = ZvNetProcess::localHostName().c_str();
};

TEST_F(SslRule, ATlsPeerIsTheClusterItsCertificateNamesFromThatClustersSchedulerHosts) {
    struct Case {
        const char* name;
        bool tlsDaemon;       // the scheduler has TLS between clusters
        bool tlsPeer;         // the command came over TLS
        const char* cluster;  // named by the peer's certificate
        const char* host;
        // The TLS rows use an ordinary uid, so only the certificate and the host can admit them.
        // The plain rows use root, which is enough only while the daemon has no TLS.
        unsigned uid;
        bool allowed;
    } cases[] = {
        {"east from its outbound host", true, true, "east", "out.east", 65534, true},
        {"east from its inbound host", true, true, "east", "in.east", 65534, true},
        {"east's certificate from west's host", true, true, "east", "out.west", 65534, false},
        {"a cluster that is not joined", true, true, "north", "out.east", 65534, false},
        {"this cluster's own certificate", true, true, "home", "out.east", 65534, false},
        {"east from a stranger", true, true, "east", "stranger.example", 65534, false},
        {"root over the plain port with TLS on", true, false, "", "out.east", 0, false},
        {"root over the plain port without TLS", false, false, "", "out.east", 0, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ZmDaemon d;
        load(d, k.tlsDaemon);
        MemoryRecordStream s;
        s.peer_authenticated = true;
        s.peer_uid = k.uid;
        s.peer_tls = k.tlsPeer;
        s.peer_cluster = k.cluster;
        string why;
        EXPECT_EQ(d.senderAllowed(SenderRule::JoinedClusterScheduler, s, Machine::get_machine(k.host), &why),
                  k.allowed);
        // A reason must be given exactly when the sender is refused.
        EXPECT_EQ(why.length() > 0, !k.allowed) << why.c_str();
        // Each row loads its own daemon, so the shared cluster state is cleared and the factories
        // are installed again, as SetUp does, before the next one.
        TearDown();
        installZmFactories();
    }
}

// A transaction that is never sent.
class Held : public OutboundTransAction {
public:
    Held() : OutboundTransAction(CMD_GetJobid, ZV_STREAM_SOCKET) {}
    void do_command() override { result = 0; }
    int reInit(int) override { return 0; }
};

// Fetches the queue a transaction should land in, holds it so that nothing is sent, and then
// counts what arrives. No connection is needed.
TEST_F(SslRule, TransactionsForAJoinedClusterGoOverTlsToItsSslPortAndLocalOnesStayPlain) {
    ZmDaemon d;
    load(d, true);
    Machine* east = Machine::get_machine("out.east");
    Machine* local = Machine::get_machine("gw2.home");
    // The same port, keys and cluster name must lead to the same queue object, since the count
    // below is read through this pointer.
    MachineQueue* q = east->tlsQueueFor(19607, d.sslSecurity(), "east");
    q->hold();
    EXPECT_TRUE(d.multiclusterPart().queueRemoteSchedd("out.east", "east", new Held));
    EXPECT_EQ(q->queuedCount(), 1);
    EXPECT_TRUE(q->secure());
    // A job's lane is a TLS connection of its own to the same port.
    const int n = ScheddMulticluster::jobLane();
    EXPECT_NE(ScheddMulticluster::jobLane(), n);
    MachineQueue* lane = east->tlsQueueFor(19607, d.sslSecurity(), "east", n);
    ASSERT_NE(lane, q);
    lane->hold();
    EXPECT_TRUE(d.multiclusterPart().queueRemoteSchedd("out.east", "east", new Held, n));
    EXPECT_EQ(lane->queuedCount(), 1);
    // Still 1: the job's transaction went to its lane and not to the general queue as well.
    EXPECT_EQ(q->queuedCount(), 1);
    EXPECT_TRUE(lane->secure());
    // Purged while still held; released first, the queue would be free to send the transaction to
    // out.east.
    lane->purge();
    lane->release();
    // Not a joined cluster's scheduler: the plain queue, as without TLS.
    auto* plain = new Held;
    // false means that the hook did not take the transaction, so it still belongs to the caller
    // and is deleted here.
    EXPECT_FALSE(ZmDaemon::queueOverTls(&d, local, 9605, plain));
    delete plain;
    q->purge();
    q->release();
}

}  // namespace
