// Connection and datagram authentication against private munged daemons.
// ZV_TEST_LABEL_CONCURRENCY
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "munge_fixture.h"
#include "net/Auth.h"
#include "testsupport.h"

using namespace zv;

namespace {

// Runs both ends of the authentication handshake over real loopback and Unix sockets, and wraps
// and unwraps datagrams, with a munged daemon shared by the whole suite. Small helpers build raw
// frames by hand so that a test can play a broken client against the real server side. Refusals
// are checked three ways: the return code, the text captured from stderr and, for streams, the
// bytes the client gets back. The munged socket setting is shared by the process, so a test that
// changes it has to restore it before the next one runs.
constexpr uid_t kNobody = 65534;

// Packs v with the most significant byte first, whatever the host order: 4097 becomes the bytes 00
// 00 10 01.
std::string be32(uint32_t v) {
    char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                 static_cast<char>(v)};
    return std::string(b, 4);
}

// Builds the frame a client sends: four bytes of magic, four of length, then the credential, so
// the header takes 8 bytes.
std::string streamFrame(const std::string& cred) {
    return "ZVA1" + be32(static_cast<uint32_t>(cred.size())) + cred;
}

// Loops because send may take only part of the data. A failed ASSERT leaves just this helper, and
// the calling test runs on with the failure recorded.
void sendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // whole test process.
        ssize_t w = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        ASSERT_GT(w, 0);
        off += static_cast<size_t>(w);
    }
}

// Everything the peer sends until EOF (or 5 s of silence).
std::string readToEof(int fd) {
    std::string out;
    char buf[256];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The marker makes a connection left open compare unequal to the expected bytes, so a
        // missing EOF cannot pass unnoticed.
        if (::poll(&p, 1, 5000) <= 0) return out + "<timeout>";
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return out;
        out.append(buf, static_cast<size_t>(r));
    }
}

// Owns one descriptor and closes it on destruction or reset. Copying is deleted because two owners
// would close the same number twice, possibly after the kernel had reused it. A negative value
// means nothing is held.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// A listening socket: TCP on 127.0.0.1 (ephemeral port) or AF_UNIX at a path.
class Listener {
public:
    Listener() {
        fd_.reset(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        // The bind above left the port at 0, so the kernel chose a free one; reading the address
        // back is how connect() learns it.
        socklen_t len = sizeof a;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_.get(), 16);
    }
    explicit Listener(const std::string& path) : path_(path) {
        fd_.reset(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::chmod(path.c_str(), 0777);
        ::listen(fd_.get(), 16);
    }

    // Client side: a connected socket, or -1.
    int connect() const {
        // An empty path marks a listener made by the TCP constructor; the Unix one stores its
        // path.
        if (path_.empty()) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port_));
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(fd);
                return -1;
            }
            return fd;
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Server side: the next connection, or -1 after 10 s.
    int accept() const {
        // Waiting in poll first bounds the accept, so a client that never connects fails the test
        // instead of hanging it.
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return -1;
        return ::accept(fd_.get(), nullptr, nullptr);
    }

private:
    Fd fd_;
    int port_ = 0;
    std::string path_;
};

// Runs fn in a child that has dropped to nobody; returns fn's exit status.
int runAsNobody(const std::function<int()>& fn) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // Groups and gid must go before the uid, since a process that has given up root may no
        // longer change them. Exit status 99 sets a failed switch apart from the results of fn.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
        ::_exit(fn());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 98 stands for a child that did not exit normally, for instance one killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

// Shares one daemon among the tests of the suite, started before the first and stopped after the
// last. SetUp requires it to be running for each test, and TearDown prints its log only when the
// test failed.
class AuthTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { munge_ = std::make_unique<zvtest::MungeDaemon>(); }
    static void TearDownTestSuite() { munge_.reset(); }
    void SetUp() override { ZV_REQUIRE(munge_->ok(), munge_->error()); }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "munged log:\n%s\n", munge_->log().c_str());
    }

    static std::unique_ptr<zvtest::MungeDaemon> munge_;
};
std::unique_ptr<zvtest::MungeDaemon> AuthTest::munge_;

TEST_F(AuthTest, ValidClientIsAcceptedWithItsIdentityOnBlockingAndNonBlockingSockets) {
    for (bool nonblocking : {false, true}) {
        SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
        Listener l;
        int clientRc = 1;
        Fd client(l.connect());
        ASSERT_GE(client.get(), 0);
        // The client needs its own thread because each side of the handshake depends on the other.
        // The connection itself is already made: the listen backlog completes it before accept is
        // called.
        std::thread t([&] {
            if (nonblocking) ::fcntl(client.get(), F_SETFL, O_NONBLOCK);
            clientRc = auth::clientHandshake(client.get(), 5000);
        });
        Fd server(l.accept());
        ASSERT_GE(server.get(), 0);
        if (nonblocking) ::fcntl(server.get(), F_SETFL, O_NONBLOCK);
        PeerIdentity who;
        int rc = auth::serverHandshake(server.get(), who, 5000);
        // Joining first makes clientRc safe to read, and an ASSERT that returned with the thread
        // still joinable would terminate the program.
        t.join();
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(clientRc, 0);
        EXPECT_TRUE(who.authenticated);
        EXPECT_EQ(who.uid, ::getuid());
        EXPECT_EQ(who.gid, ::getgid());

        sockaddr_in local{};
        socklen_t len = sizeof local;
        ::getsockname(client.get(), reinterpret_cast<sockaddr*>(&local), &len);
        // The server's view of the peer must be the client's own local address, including its
        // ephemeral port.
        EXPECT_EQ(std::string(who.addrText().c_str()), "127.0.0.1:" + std::to_string(ntohs(local.sin_port)));

        // The handshake consumed exactly its frame: the first record follows intact.
        ::fcntl(client.get(), F_SETFL, 0);
        // Both sockets are put back into blocking mode around this send, so the plain reads and
        // writes work the same in either round. Closing the sending side afterwards gives
        // readToEof its end.
        sendAll(client.get(), "record");
        ::shutdown(client.get(), SHUT_WR);
        ::fcntl(server.get(), F_SETFL, 0);
        EXPECT_EQ(readToEof(server.get()), "record");
    }
}

// Each case sends fixed bytes and expects a return code and a log fragment. Half-closing tells two
// failures apart: the same truncated frame is a timeout while the client stays connected and
// silent, but an I/O error once it has closed its sending side.
TEST_F(AuthTest, HostileOrBrokenClientsAreRefusedWithinTheTimeout) {
    struct Case {
        const char* name;
        std::string bytes;
        bool halfClose;  // client shuts its sending side after the bytes
        int rc;
        const char* logged;
    };
    // Lengths 0 and 4097 lie just outside the accepted range 1..4096. The huge one must be logged
    // as 4294967295, which shows it is handled as unsigned and not as -1. The NUL case passes an
    // explicit size of 4, since a plain literal would stop at "ab".
    const Case cases[] = {
        {"garbage", "GET / HTTP/1.0\r\n\r\n", false, auth::AUTH_ERR_PROTOCOL, "not an authentication frame"},
        {"zero length", "ZVA1" + be32(0), false, auth::AUTH_ERR_PROTOCOL, "outside 1..4096"},
        {"just over the bound", "ZVA1" + be32(4097), false, auth::AUTH_ERR_PROTOCOL, "length 4097"},
        {"huge length", "ZVA1" + be32(0xffffffffu), false, auth::AUTH_ERR_PROTOCOL, "length 4294967295"},
        {"truncated then silent", "ZVA1" + be32(100) + "MUNGE:abc", false, auth::AUTH_ERR_TIMEOUT, "timeout"},
        {"truncated then closed", "ZVA1" + be32(100) + "MUNGE:abc", true, auth::AUTH_ERR_IO, "closed"},
        {"half a header then closed", "ZV", true, auth::AUTH_ERR_IO, "closed"},
        {"silent", "", false, auth::AUTH_ERR_TIMEOUT, "timeout"},
        {"closed at once", "", true, auth::AUTH_ERR_IO, "closed"},
        {"NUL in the credential", "ZVA1" + be32(4) + std::string("ab\0c", 4), false, auth::AUTH_ERR_PROTOCOL,
         "NUL"},
        {"forged credential", streamFrame("MUNGE:AwQFAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA:"), false,
         auth::AUTH_ERR_REFUSED, "Authentication refused for 127.0.0.1:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener l;
        Fd client(l.connect());
        ASSERT_GE(client.get(), 0);
        // These bytes go out before the server accepts; the kernel holds them until the handshake
        // reads.
        if (!c.bytes.empty()) sendAll(client.get(), c.bytes);
        if (c.halfClose) ::shutdown(client.get(), SHUT_WR);
        Fd server(l.accept());
        ASSERT_GE(server.get(), 0);

        PeerIdentity who;
        auto start = std::chrono::steady_clock::now();
        testing::internal::CaptureStderr();
        // The timeout of 300 is kept short because the silent cases use all of it; the 5 s limit
        // below leaves ample room for a slow machine.
        int rc = auth::serverHandshake(server.get(), who, 300);
        std::string log = testing::internal::GetCapturedStderr();
        auto took = std::chrono::steady_clock::now() - start;

        EXPECT_EQ(rc, c.rc);
        EXPECT_FALSE(who.authenticated);
        EXPECT_LT(took, std::chrono::seconds(5));
        EXPECT_NE(log.find("refused"), std::string::npos) << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("127.0.0.1:"), std::string::npos) << log;
        // The client hears the refusal and then the end of the connection.
        EXPECT_EQ(readToEof(client.get()), std::string(1, '\0'));
    }
}

// Sends one credential over two separate connections. The first is accepted and answered with
// 0x01; the second carries identical bytes and must be refused, so only the earlier use can
// explain the difference.
TEST_F(AuthTest, ReplayedCredentialIsRefused) {
    string cred;
    ASSERT_EQ(auth::makeCredential(cred, nullptr, 0), 0);
    Listener l;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Fd client(l.connect());
        sendAll(client.get(), streamFrame(cred.c_str()));
        Fd server(l.accept());
        PeerIdentity who;
        testing::internal::CaptureStderr();
        int rc = auth::serverHandshake(server.get(), who, 2000);
        std::string log = testing::internal::GetCapturedStderr();
        // Round 0 reads exactly one byte, as an accepted connection stays open and waiting for EOF
        // would run into the timeout.
        if (round == 0) {
            EXPECT_EQ(rc, 0) << log;
            char answer = 0;
            EXPECT_EQ(::recv(client.get(), &answer, 1, 0), 1);
            EXPECT_EQ(answer, 0x01);
        } else {
            EXPECT_EQ(rc, auth::AUTH_ERR_REFUSED);
            EXPECT_NE(log.find("Replayed credential"), std::string::npos) << log;
            EXPECT_EQ(readToEof(client.get()), std::string(1, '\0'));
        }
    }
}

TEST_F(AuthTest, CredentialFromAnotherKeyIsRefused) {
    zvtest::MungeDaemon other(false);
    ASSERT_TRUE(other.ok()) << other.error();
    string cred;
    // The setting points at the second daemon only while the credential is made. It goes back
    // before the result is asserted, so a failure here cannot leave later tests talking to the
    // wrong daemon.
    auth::setMungeSocket(other.socketPath().c_str());
    int made = auth::makeCredential(cred, nullptr, 0);
    auth::setMungeSocket(munge_->socketPath().c_str());
    ASSERT_EQ(made, 0);

    Listener l;
    Fd client(l.connect());
    sendAll(client.get(), streamFrame(cred.c_str()));
    Fd server(l.accept());
    PeerIdentity who;
    testing::internal::CaptureStderr();
    int rc = auth::serverHandshake(server.get(), who, 2000);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, auth::AUTH_ERR_REFUSED);
    // The reason matters as well as the code: a replay gives the same AUTH_ERR_REFUSED, but with
    // another text.
    EXPECT_NE(log.find("Invalid credential"), std::string::npos) << log;
}

// Forks a client that gives up root before it connects, so the credential is made under the other
// uid. The parent keeps its own identity and must see the child's uid and gid, not its own.
TEST_F(AuthTest, ClientRunByAnotherUserIsSeenWithItsOwnUid) {
    ZV_REQUIRE(::geteuid() == 0, "needs root to switch to nobody");
    Listener l;
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
        int fd = l.connect();
        ::_exit(fd >= 0 && auth::clientHandshake(fd, 5000) == 0 ? 0 : 1);
    }
    Fd server(l.accept());
    ASSERT_GE(server.get(), 0);
    PeerIdentity who;
    int rc = auth::serverHandshake(server.get(), who, 5000);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child has been reaped by now, so returning early here leaves no zombie behind.
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(who.uid, kNobody);
    EXPECT_EQ(who.gid, kNobody);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(AuthTest, UnixDomainPeerIsKnownBySoPeercredWithoutACredential) {
    struct Case {
        const char* name;
        bool asNobody;
    };
    // The same-user case comes first, so it is still checked when the tests run without root.
    for (const Case& c : {Case{"same user", false}, Case{"nobody", true}}) {
        SCOPED_TRACE(c.name);
        if (c.asNobody && ::geteuid() != 0) {
            ZV_REQUIRE(false, "needs root to switch to nobody");
        }
        // Mode 0711 lets other users pass through the directory to the socket without listing it;
        // nobody could not reach the path otherwise.
        zvtest::TempDir dir;
        ::chmod(dir.path().c_str(), 0711);
        Listener l(dir.file("s.sock"));
        // The client sends one byte after its handshake; the server must find that
        // byte first, proving no credential travelled.
        auto client = [&]() -> int {
            int fd = l.connect();
            if (fd < 0 || !auth::isUnixSocket(fd) || auth::clientHandshake(fd, 2000) != 0) return 1;
            return ::send(fd, "x", 1, MSG_NOSIGNAL) == 1 ? 0 : 1;
        };
        int childStatus = 0;
        // Runs beside the accept below. For nobody, the thread forks and waits, so the change of
        // uid stays in the child and the test process keeps its rights.
        std::thread runner([&] { childStatus = c.asNobody ? runAsNobody(client) : client(); });
        Fd server(l.accept());
        ASSERT_GE(server.get(), 0);
        EXPECT_TRUE(auth::isUnixSocket(server.get()));
        PeerIdentity who;
        int rc = auth::serverHandshake(server.get(), who, 2000);
        char first = 0;
        // A credential frame would start with 'Z', so finding 'x' first shows that nothing was
        // left on the stream ahead of it.
        EXPECT_EQ(::recv(server.get(), &first, 1, 0), 1);
        runner.join();
        EXPECT_EQ(childStatus, 0);
        ASSERT_EQ(rc, 0);
        EXPECT_TRUE(who.authenticated);
        EXPECT_EQ(who.uid, c.asNobody ? kNobody : ::getuid());
        EXPECT_EQ(first, 'x');
    }
}

TEST_F(AuthTest, DatagramRoundTripOverUdpCarriesBodyAndSender) {
    // The explicit size of 9 counts the embedded NUL and the 0xff byte. With 2000 more characters
    // the body is 2009 bytes; the second round sends an empty one.
    std::string body("xdr\0body\xff", 9);
    body += std::string(2000, 'q');
    for (const std::string& b : {body, std::string()}) {
        SCOPED_TRACE(b.size());
        string wire;
        ASSERT_EQ(auth::wrapDatagram(wire, b.data(), static_cast<int>(b.size())), 0);

        Fd rx(::socket(AF_INET, SOCK_DGRAM, 0));
        Fd tx(::socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(rx.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t alen = sizeof a;
        ::getsockname(rx.get(), reinterpret_cast<sockaddr*>(&a), &alen);
        // Sending before receiving works in one thread because the kernel queues the datagram on
        // the bound socket.
        ASSERT_EQ(::sendto(tx.get(), wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
                  static_cast<ssize_t>(wire.size()));

        std::string buf(auth::kMaxDatagram, '\0');
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        ssize_t n =
            ::recvfrom(rx.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        ASSERT_EQ(n, static_cast<ssize_t>(wire.size()));
        PeerIdentity who;
        // unwrapDatagram is given no socket, so the sender's address has to be put into the
        // identity by the caller.
        who.setAddr(reinterpret_cast<sockaddr*>(&from), flen);
        string got;
        ASSERT_EQ(auth::unwrapDatagram(buf.data(), static_cast<int>(n), who, got), 0);
        // Compares by size and not as a C string, which would end at the NUL after "xdr".
        EXPECT_EQ(std::string(got.data(), got.size()), b);
        EXPECT_TRUE(who.authenticated);
        EXPECT_EQ(who.uid, ::getuid());
        // rfind with position 0 tests for a prefix; the port after it is ephemeral and not
        // checked.
        EXPECT_EQ(std::string(who.addrText().c_str()).rfind("127.0.0.1:", 0), 0u);
    }
}

TEST_F(AuthTest, TamperedOrReplayedDatagramIsRefused) {
    const std::string body = "a job status update";
    // Each case gets a newly made datagram, because a credential already used would be refused as
    // a replay and hide the effect of the change.
    auto fresh = [&] {
        string w;
        EXPECT_EQ(auth::wrapDatagram(w, body.data(), static_cast<int>(body.size())), 0);
        return std::string(w.data(), w.size());
    };
    struct Case {
        const char* name;
        std::function<std::string(std::string)> mutate;
        int rc;
    };
    // Changes to the framing must give AUTH_ERR_PROTOCOL, and changes to the credential
    // AUTH_ERR_REFUSED. In the last case the declared length 10 matches "MUNGE:xyz:" exactly, so
    // the framing holds and only the credential can fail.
    const Case cases[] = {
        {"flipped credential byte",
         [](std::string w) {
             // Picks the middle of the credential past the 8-byte header: in a datagram of 208
             // bytes, index 8 + 200 / 2 = 108.
             char& c = w[8 + (w.size() - 8) / 2];
             // The replacement always differs from the original, even when that byte is already
             // 'A'.
             c = c == 'A' ? 'B' : 'A';
             return w;
         },
         auth::AUTH_ERR_REFUSED},
        {"one byte short", [](std::string w) { return w.substr(0, w.size() - 1); }, auth::AUTH_ERR_PROTOCOL},
        {"one byte extra", [](std::string w) { return w + "x"; }, auth::AUTH_ERR_PROTOCOL},
        {"wrong magic", [](std::string w) { return w.replace(0, 4, "ZVA1"); }, auth::AUTH_ERR_PROTOCOL},
        {"header only", [](std::string w) { return w.substr(0, 8); }, auth::AUTH_ERR_PROTOCOL},
        {"shorter than a header", [](std::string w) { return w.substr(0, 5); }, auth::AUTH_ERR_PROTOCOL},
        {"not a credential", [](std::string) { return "ZVD1" + be32(10) + "MUNGE:xyz:"; },
         auth::AUTH_ERR_REFUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string w = c.mutate(fresh());
        PeerIdentity who;
        string got;
        testing::internal::CaptureStderr();
        int rc = auth::unwrapDatagram(w.data(), static_cast<int>(w.size()), who, got);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.rc) << log;
        EXPECT_FALSE(who.authenticated);
        EXPECT_TRUE(got.empty());
        EXPECT_NE(log.find("refused"), std::string::npos) << log;
    }

    std::string w = fresh();
    PeerIdentity who;
    string got;
    ASSERT_EQ(auth::unwrapDatagram(w.data(), static_cast<int>(w.size()), who, got), 0);
    testing::internal::CaptureStderr();
    // Reuses the identity and body filled by the accepted call, so the final check shows that a
    // refusal also clears an earlier authenticated state.
    EXPECT_EQ(auth::unwrapDatagram(w.data(), static_cast<int>(w.size()), who, got), auth::AUTH_ERR_REFUSED);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Replayed credential"), std::string::npos) << log;
    EXPECT_FALSE(who.authenticated);
}

// A copy of a datagram munged has already decoded is refused without munged (a
// flood of replays costs no round trips); a credential munged could not be asked
// about is not taken for one it has seen.
TEST_F(AuthTest, ReplayedDatagramIsRefusedWithoutMungedAndAFailedCheckIsNotRemembered) {
    const std::string body = "a heartbeat";
    auto fresh = [&] {
        string w;
        EXPECT_EQ(auth::wrapDatagram(w, body.data(), static_cast<int>(body.size())), 0);
        return std::string(w.data(), w.size());
    };
    // Unwraps with a new identity each time and ties the outputs to the result: success gives an
    // authenticated peer and the body, failure gives neither.
    auto unwrap = [&body](const std::string& w, std::string& log) {
        PeerIdentity who;
        string got;
        testing::internal::CaptureStderr();
        int rc = auth::unwrapDatagram(w.data(), static_cast<int>(w.size()), who, got);
        log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(who.authenticated, rc == 0);
        EXPECT_EQ(std::string(got.c_str()), rc == 0 ? body : std::string());
        return rc;
    };
    std::string log;
    // Both datagrams are made while munged can still answer. One is decoded now, the other is kept
    // for the time when the socket is gone.
    const std::string seen = fresh(), unchecked = fresh();
    ASSERT_EQ(unwrap(seen, log), 0) << log;

    // munged stopped: the copy is still refused, at once and with munged's reason.
    ASSERT_EQ(::kill(munge_->pid(), SIGSTOP), 0);
    auto t0 = std::chrono::steady_clock::now();
    int rc = unwrap(seen, log);
    auto took = std::chrono::steady_clock::now() - t0;
    ::kill(munge_->pid(), SIGCONT);
    EXPECT_EQ(rc, auth::AUTH_ERR_REFUSED);
    EXPECT_NE(log.find("Authentication refused for"), std::string::npos) << log;
    EXPECT_NE(log.find(": Replayed credential"), std::string::npos) << log;
    EXPECT_LT(took, std::chrono::milliseconds(500));

    // munged's socket gone: refused, and not remembered once munged is back.
    const std::string sock = munge_->socketPath(), away = sock + ".away";
    // Renaming hides the path while the daemon goes on listening on the same socket, so renaming
    // it back restores service without a restart.
    ASSERT_EQ(::rename(sock.c_str(), away.c_str()), 0);
    rc = unwrap(unchecked, log);
    ASSERT_EQ(::rename(away.c_str(), sock.c_str()), 0);
    EXPECT_EQ(rc, auth::AUTH_ERR_REFUSED);
    // The code is the same as for a replay, so the log is what shows that the unanswered check was
    // not taken for one.
    EXPECT_EQ(log.find("Replayed credential"), std::string::npos) << log;
    EXPECT_EQ(unwrap(unchecked, log), 0) << log;
    // Now that munged has decoded it once, the same datagram counts as seen.
    EXPECT_EQ(unwrap(unchecked, log), auth::AUTH_ERR_REFUSED);
    EXPECT_NE(log.find("Replayed credential"), std::string::npos) << log;
}

TEST_F(AuthTest, SocketSettingPrefersSetterThenEnvironment) {
    // Saved first, because the steps below overwrite the setting that the other tests rely on.
    const std::string mine = munge_->socketPath();
    ::setenv("ZORV_MUNGE_SOCKET", "/from/env.sock", 1);
    auth::setMungeSocket(nullptr);
    EXPECT_STREQ(auth::mungeSocket().c_str(), "/from/env.sock");
    // The environment variable is still set here, so this result shows that the setter wins over
    // it.
    auth::setMungeSocket("/from/setter.sock");
    EXPECT_STREQ(auth::mungeSocket().c_str(), "/from/setter.sock");
    ::unsetenv("ZORV_MUNGE_SOCKET");
    auth::setMungeSocket("");
    EXPECT_STREQ(auth::mungeSocket().c_str(), "");

    // An unreachable munged is a logged failure, and the client sends nothing.
    zvtest::TempDir dir;
    auth::setMungeSocket(dir.file("absent.sock").c_str());
    Listener l;
    Fd client(l.connect());
    testing::internal::CaptureStderr();
    int rc = auth::clientHandshake(client.get(), 2000);
    std::string log = testing::internal::GetCapturedStderr();
    // Restored before the expectations, right after the one call that needed the missing socket.
    auth::setMungeSocket(mine.c_str());
    EXPECT_EQ(rc, auth::AUTH_ERR_MUNGE);
    EXPECT_NE(log.find("Cannot make an authentication credential"), std::string::npos) << log;
    // The log must name the socket path that was tried, not only report the failure.
    EXPECT_NE(log.find("absent.sock"), std::string::npos) << log;
}

}  // namespace
