// A local user tries to exhaust zv_testdaemon: idle authenticated connections and a
// burst of hand-shakes that never finish, from `nobody`. Meanwhile root's transactions
// are served at once and the daemon's threads stay within its limits; kept connections
// that go idle are closed. Figures are printed for the closing notes.
// ZV_TEST_LABEL_CONCURRENCY
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "munge_fixture.h"
#include "net/Auth.h"
#include "net/Framing.h"
#include "stream/ZvStream.h"
#include "testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kBuild = ZV_BUILD_DIR;
// The thread sanitizer slows every step several times over.
#if defined(__SANITIZE_THREAD__)
constexpr double kScale = 5.0;
#else
constexpr double kScale = 1.0;
#endif

int threadsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One echo transaction on a new connection as this process; its time in ms, -1 on failure.
double rootEcho(int port, int value) {
    auto t0 = Clock::now();
    std::unique_ptr<NetRecordStream> s(zv::openStreamConnection("127.0.0.1", port, 5000));
    if (!s) return -1;
    s->encode();
    int v = value, back = 0;
    if (!zv::writeTransactionHeader(*s, 9001) || !s->route(v) || !s->endofrecord(TRUE)) return -1;
    s->decode();
    if (!s->skiprecord() || !s->route(back) || back != value) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

class FrameLimits : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(munge.ok()) << munge.error();
        ::chmod(dir.path().c_str(), 0711);
        rlimit rl{};
        getrlimit(RLIMIT_NOFILE, &rl);
        // The user's client holds thousands of sockets; the daemon inherits the limit.
        rl.rlim_cur = rl.rlim_max = std::max<rlim_t>(rl.rlim_max, 16384);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0) << "cannot raise RLIMIT_NOFILE";
    }
    void TearDown() override {
        std::string l = zvtest::readFile(dir.file("daemon.out"));
        EXPECT_EQ(l.find("Sanitizer"), std::string::npos);
        if (HasFailure())
            std::cerr << "---- daemon.out (end)\n" << l.substr(l.size() > 6000 ? l.size() - 6000 : 0);
    }
    void start(std::vector<std::string> env) {
        env.push_back(munge.envEntry());
        env.push_back("ZV_TESTDAEMON_PORT=" + std::to_string(port));
        env.push_back("TSAN_OPTIONS=report_thread_leaks=0 halt_on_error=1");
        daemon = std::make_unique<zvtest::Child>(
            std::vector<std::string>{kBuild + "/platform/testdaemon/zv_testdaemon", "-f"}, env,
            dir.file("daemon.out"));
        ASSERT_TRUE(zvtest::waitFor([&] {
            return zvtest::readFile(dir.file("daemon.out")).find("zv_testdaemon ready") != std::string::npos;
        }));
    }

    zvtest::MungeDaemon munge{true};
    zvtest::TempDir dir;
    int port = zvtest::freePort();
    std::unique_ptr<zvtest::Child> daemon;
};

TEST_F(FrameLimits, AUserCannotShutOutRootWithIdleConnectionsAndHandshakeBursts) {
    start({"ZV_TESTDAEMON_MAX_USER_CONNECTIONS=32", "ZV_TESTDAEMON_MAX_CONNECTIONS=128",
           "ZV_TESTDAEMON_MAX_HANDSHAKES=256"});
    passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t user = fork();
    if (user == 0) {
        // The user: 1,000 authenticated connections that then say nothing, then 5,000
        // connections that never send their credential; all held open.
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(90);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        std::vector<int> held;
        int accepted = 0;
        for (int i = 0; i < 1000; ++i) {
            int fd = connectTo(port);
            if (fd < 0) continue;
            if (zv::auth::clientHandshake(fd, 5000) == 0) ++accepted;
            held.push_back(fd);
        }
        char c = 'g';
        (void)!write(go[1], &c, 1);
        for (int i = 0; i < 5000; ++i) {
            int fd = connectTo(port);
            if (fd >= 0) held.push_back(fd);
        }
        (void)!write(done[1], &accepted, sizeof accepted);
        pause();
        _exit(0);
    }
    close(go[1]);
    close(done[1]);
    char c;
    ASSERT_EQ(read(go[0], &c, 1), 1);
    // Root's transactions during the burst and a little after it.
    std::vector<double> ms;
    int maxThreads = 0;
    auto until = Clock::now() + std::chrono::seconds(3);
    int failed = 0;
    for (int i = 0; Clock::now() < until; ++i) {
        double t = rootEcho(port, i);
        if (t < 0)
            ++failed;
        else
            ms.push_back(t);
        maxThreads = std::max(maxThreads, threadsOf(daemon->pid()));
        usleep(10000);
    }
    int accepted = -1;
    ASSERT_EQ(read(done[0], &accepted, sizeof accepted), static_cast<ssize_t>(sizeof accepted));
    maxThreads = std::max(maxThreads, threadsOf(daemon->pid()));
    kill(user, SIGKILL);
    waitpid(user, nullptr, 0);
    std::sort(ms.begin(), ms.end());
    ASSERT_FALSE(ms.empty());
    double median = ms[ms.size() / 2], p95 = ms[ms.size() * 95 / 100], worst = ms.back();
    std::printf(
        "user connections accepted %d of 1000; root transactions %zu (failed %d), median %.1f ms, "
        "95th percentile %.1f ms, worst %.1f ms; daemon threads at most %d\n",
        accepted, ms.size(), failed, median, p95, worst, maxThreads);
    EXPECT_EQ(failed, 0);
    // A shut-out root waits out the handshake timeout (seconds); served ones take milliseconds,
    // a few tens more in a sanitizer build on a loaded machine.
    EXPECT_LT(p95, 300.0 * kScale);
    EXPECT_LT(worst, 1000.0 * kScale);
    EXPECT_EQ(accepted, 32);     // MAX_USER_CONNECTIONS
    EXPECT_LT(maxThreads, 128);  // MAX_CONNECTIONS, with the frame's own threads
    std::string l = zvtest::readFile(dir.file("daemon.out"));
    EXPECT_NE(l.find("holds 32 connections already (MAX_USER_CONNECTIONS)"), std::string::npos);
    EXPECT_NE(l.find("dropped in hand-shake"), std::string::npos);
}

TEST_F(FrameLimits, KeptConnectionsThatGoIdleAreClosed) {
    start({"ZV_TESTDAEMON_IDLE_LIMIT=1"});
    std::unique_ptr<NetRecordStream> s(zv::openStreamConnection("127.0.0.1", port, 5000));
    ASSERT_TRUE(s);
    s->encode();
    int v = 5, back = 0;
    ASSERT_TRUE(zv::writeTransactionHeader(*s, 9001) && s->route(v) && s->endofrecord(TRUE));
    s->decode();
    ASSERT_TRUE(s->skiprecord() && s->route(back));
    EXPECT_EQ(back, 5);
    // Nothing more: the daemon closes its side after the idle limit.
    auto t0 = Clock::now();
    char b;
    ssize_t n = ::recv(s->get_fd(), &b, 1, 0);
    double waited = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_EQ(n, 0);
    EXPECT_GT(waited, 0.5);
    EXPECT_LT(waited, 5.0);
    EXPECT_TRUE(zvtest::waitFor(
        [&] { return zvtest::readFile(dir.file("daemon.out")).find("idle limit") != std::string::npos; }));
}

// Connection threads come from a pool: one after another, connections of root and of
// another user are each served as their own peer, and once a burst of kept
// connections ends, at most a few threads stay waiting for the next.
TEST_F(FrameLimits, PooledConnectionThreadsServeEachPeerAsItselfAndFewStayAfterABurst) {
    start({});
    passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t other = nobody->pw_uid;
    const gid_t otherGid = nobody->pw_gid;
    ASSERT_GE(rootEcho(port, 1), 0);
    const int base = threadsOf(daemon->pid());
    for (int i = 0; i < 20; ++i) {
        const int v = 1000 + i;
        if (i % 2 == 0) {
            ASSERT_GE(rootEcho(port, v), 0) << i;
            continue;
        }
        pid_t c = fork();
        if (c == 0) {
            if (setgid(otherGid) != 0 || setuid(other) != 0) _exit(90);
            _exit(rootEcho(port, v) >= 0 ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(c, &status, 0), c);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << i;
    }
    std::string l = zvtest::readFile(dir.file("daemon.out"));
    for (int i = 0; i < 20; ++i) {
        std::string line = "echo " + std::to_string(1000 + i) + " from ";
        size_t at = l.find(line);
        ASSERT_NE(at, std::string::npos) << i;
        std::string rest = l.substr(at, l.find('\n', at) - at);
        std::string uid = " uid " + std::to_string(i % 2 == 0 ? 0 : static_cast<int>(other));
        EXPECT_EQ(rest.substr(rest.size() - uid.size()), uid) << rest;
    }
    EXPECT_LE(threadsOf(daemon->pid()), base + 8);

    // A burst of 40 kept connections, each served on a thread of its own, then closed.
    std::vector<std::unique_ptr<NetRecordStream>> kept;
    for (int i = 0; i < 40; ++i) {
        std::unique_ptr<NetRecordStream> s(zv::openStreamConnection("127.0.0.1", port, 5000));
        ASSERT_TRUE(s) << i;
        s->encode();
        int v = 2000 + i, back = 0;
        ASSERT_TRUE(zv::writeTransactionHeader(*s, 9001) && s->route(v) && s->endofrecord(TRUE));
        s->decode();
        ASSERT_TRUE(s->skiprecord() && s->route(back));
        ASSERT_EQ(back, v);
        kept.push_back(std::move(s));
    }
    EXPECT_GE(threadsOf(daemon->pid()), 40);
    kept.clear();
    // Eight spares at most, beside the frame's own threads.
    EXPECT_TRUE(zvtest::waitFor([&] { return threadsOf(daemon->pid()) <= base + 8; }))
        << threadsOf(daemon->pid()) << " threads, " << base << " before";
    // And the next connection is served at once.
    EXPECT_GE(rootEcho(port, 3000), 0);
}

}  // namespace
