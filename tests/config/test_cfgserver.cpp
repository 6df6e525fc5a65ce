// The configurator against answers that no master gives, from the test-only
// configuration server zv_cfgserver over loopback with MUNGE authentication: a buffer
// count other than 8, -2 for the raw configuration, no server at all. The roads a
// master serves (the segment built from it, -r, -d, a dead first server, -1 from a
// file-held master) run against Zorv_master in tests/master/test_master_config_service.cpp.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "config/ZvConfig.h"
#include "config/ZvConfigReader.h"
#include "munge_fixture.h"
#include "shmguard.h"
#include "testsupport.h"

namespace {

// The server exits with 1 if this does not parse. Its settings are not compared with anything
// here, because the runs in these tests are expected to fail before a segment exists.
const char* kConfig = R"(ADMINISTRATORS = root
SPOOL = /var/tmp/zvtest/spool
LOG = $(SPOOL)/log
[machine default]
MAX_STARTERS = 2
[machine node1]
CENTRAL_MANAGER = true
MACHINE_GROUP = fast
[machine_group fast]
[class default]
PRIORITY = 10
[class short]
WALL_CLOCK_LIMIT_HARD = 600
[user bob]
MAXJOBS = 3
[multicluster home]
LOCAL = true
)";

struct Result {
    int status = -1;
    std::string out, err;
};

// Runs argv[0] with the whole vector as its arguments and waits for it, so argv must not be empty.
// The output goes to files rather than pipes, which lets the parent wait first and read
// afterwards, however much the child prints.
Result runProgram(const std::vector<std::string>& argv) {
    zvtest::TempDir io;
    pid_t pid = fork();
    if (pid == 0) {
        freopen(io.file("out").c_str(), "w", stdout);
        freopen(io.file("err").c_str(), "w", stderr);
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        // _exit() skips the exit handlers inherited from the test, among them the one that removes
        // its registered key ranges. 127 marks a program that could not be started.
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    Result r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = zvtest::readFile(io.file("out"));
    r.err = zvtest::readFile(io.file("err"));
    return r;
}

// Connects and closes at once without sending a command. No handler runs for such a probe, so it
// adds no line to the registry that a test counts.
bool portAccepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    close(fd);
    return ok;
}

// One zv_cfgserver child, stopped by pid.
class Server {
public:
    Server(const std::string& dir, const std::string& cfgFile, const std::vector<std::string>& extra)
        : port_(zvtest::freePort()),
          log_(dir + "/cfgserver." + std::to_string(port_) + ".log"),
          registry_(dir + "/registry." + std::to_string(port_)) {
        std::vector<std::string> args{ZV_CFGSERVER, "-f",    "-p", std::to_string(port_),
                                      "-k",         cfgFile, "-r", registry_};
        // The extra options come after the fixed ones, so a case only has to name what differs,
        // such as "-b" and "7".
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = fork();
        if (pid_ == 0) {
            freopen(log_.c_str(), "w", stderr);
            std::vector<char*> a;
            for (const auto& s : args) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
        // Stays false if the port never opens, for example because the child left with 127. The
        // tests assert ready() and print the log to show why.
        ready_ = zvtest::waitFor([&] { return portAccepts(port_); });
    }
    ~Server() {
        // After a failed fork pid_ is -1, and kill(-1, ...) would signal every process the test
        // may signal. The wait that follows reaps the child, so it is gone before the fixture
        // removes the directory with its log.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st;
            waitpid(pid_, &st, 0);
        }
    }
    int port() const { return port_; }
    bool ready() const { return ready_; }
    std::string log() const { return zvtest::readFile(log_); }
    std::string registry() const { return zvtest::readFile(registry_); }

private:
    // Must stay declared before log_ and registry_: members are initialised in this order, and
    // both file names contain the port. That also keeps servers sharing a directory apart.
    int port_;
    std::string log_, registry_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

class CfgServerTest : public ::testing::Test {
protected:
    // One munge daemon serves the whole suite, while each test gets its own directory and key
    // range.
    static void SetUpTestSuite() { munge_ = std::make_unique<zvtest::MungeDaemon>(); }
    static void TearDownTestSuite() { munge_.reset(); }

    zvtest::TempDir dir;
    zvtest::KeyRange keys;
    std::string master = dir.file("Zorv.cfg");
    std::string cfgFile = dir.file("served_config");

    void SetUp() override {
        ZV_REQUIRE(munge_->ok(), "munged: " + munge_->error());
        // Set in the test process so that both children, the server and the configurator, inherit
        // the same socket and can authenticate each other.
        setenv("ZORV_MUNGE_SOCKET", munge_->socketPath().c_str(), 1);
        zvtest::writeFile(cfgFile, kConfig);
        setenv("ZORV_CONFIG", master.c_str(), 1);
        // A key inherited from the caller's environment would take the run out of this fixture's
        // private key range.
        unsetenv("ZORV_SHM_KEY");
    }
    void TearDown() override { unsetenv("ZORV_CONFIG"); }

    // A master file that names the servers (no configuration file: server source).
    void writeMaster(const std::string& servers, int port) {
        char base[32];
        snprintf(base, sizeof base, "0x%08x", keys.base);
        zvtest::writeFile(master, "ZorvConfigServers = " + servers + "\nZorvConfigServicePort = " +
                                      std::to_string(port) + "\nZorvConfigShmKeyBase = " + base + "\n");
    }
    Result configurator(const std::vector<std::string>& args) {
        std::vector<std::string> a{ZV_CONFIGURATOR};
        a.insert(a.end(), args.begin(), args.end());
        return runProgram(a);
    }

    static std::unique_ptr<zvtest::MungeDaemon> munge_;
};
std::unique_ptr<zvtest::MungeDaemon> CfgServerTest::munge_;

TEST_F(CfgServerTest, UnusableAnswersFailWithTheirMessages) {
    struct Case {
        std::vector<std::string> serverArgs;  // empty name: no server at all
        const char* message;
    };
    const Case cases[] = {
        {{"-b", "7"}, "Failed to read configuration data from raw configuration buffers."},
        {{"-s"},
         "No Zorvane daemon is available on the configuration hosts to provide configuration data for this "
         "node."},
        {{"none"},
         "No Zorvane daemon is available on the configuration hosts to provide configuration data for this "
         "node."},
    };
    for (const auto& c : cases) {
        std::unique_ptr<Server> srv;
        // For the "none" case this port stays without a listener, so connections to it are
        // refused. The other cases replace it with the port of the server they start.
        int port = zvtest::freePort();
        if (c.serverArgs[0] != "none") {
            srv = std::make_unique<Server>(dir.path(), cfgFile, c.serverArgs);
            ASSERT_TRUE(srv->ready()) << srv->log();
            port = srv->port();
        }
        writeMaster("127.0.0.1", port);
        Result r = configurator({});
        EXPECT_EQ(r.status, 8) << c.serverArgs[0] << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.serverArgs[0] << ": " << r.err;
        string why;
        // The cases share one key range, so this also shows that no earlier case left a readable
        // segment behind.
        EXPECT_FALSE(ZvConfigReader::fromSegment(why)) << c.serverArgs[0];
    }
}

TEST_F(CfgServerTest, StrictAttemptsRetryTheOneServer) {
    // -s: five sends; a server that answers -2 is asked five times.
    Server srv(dir.path(), cfgFile, {"-s"});
    ASSERT_TRUE(srv.ready()) << srv.log();
    writeMaster("127.0.0.1", srv.port());
    Result r = configurator({"-s"});
    EXPECT_EQ(r.status, 8) << r.err;
    std::string reg = srv.registry();
    size_t n = 0;
    // Moving one past each match makes the search go on behind it, so every occurrence counts
    // once. The server records the host even when it answers -2, which makes the lines a count of
    // requests.
    for (size_t at = 0; (at = reg.find("register ", at)) != std::string::npos; ++at) ++n;
    EXPECT_EQ(n, 5u) << reg;
    // Without -s the one server is asked once.
    r = configurator({});
    EXPECT_EQ(r.status, 8);
    reg = srv.registry();
    n = 0;
    for (size_t at = 0; (at = reg.find("register ", at)) != std::string::npos; ++at) ++n;
    // The server appends to the same registry for both runs, so the total is 5 from the strict run
    // plus 1 from this one.
    EXPECT_EQ(n, 6u) << reg;
}

}  // namespace
