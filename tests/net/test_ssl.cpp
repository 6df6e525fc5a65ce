// TLS between clusters' schedulers: a connection gate on a TLS listener with the keys
// of cluster east, and clients of other clusters with their own key directories. Who
// gets in, who is refused and why, keys read again, the per-cluster connection limit,
// the closure alert of the end of transmission and a send queue over TLS.
// ZV_TEST_LABEL_CONCURRENCY
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TransAction.h"
#include "base/printer.h"
#include "cluster_keys.h"
#include "command/ClusterAuth.h"
#include "frame/ConnectionGate.h"
#include "frame/ListenInfo.h"
#include "net/Auth.h"
#include "net/MachineQueue.h"
#include "net/SslSecurity.h"
#include "stream/ZvStream.h"
#include "testsupport.h"

namespace {

class Capture : public PrinterObj {
public:
    int open(const char*) override { return 0; }
    int write(const char* text, size_t n) override {
        std::lock_guard<std::mutex> g(m_);
        text_.append(text, n);
        return static_cast<int>(n);
    }
    const char* getName() override { return "capture"; }
    std::string text() {
        std::lock_guard<std::mutex> g(m_);
        return text_;
    }

private:
    std::mutex m_;
    std::string text_;
};

constexpr int kEcho = 9001;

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

// One echo on s: the value back, or -1.
int echoOn(NetRecordStream& s, int value) {
    s.encode();
    int v = value, back = -1;
    if (!zv::writeTransactionHeader(s, kEcho) || !s.route(v) || !s.endofrecord(TRUE)) return -1;
    s.decode();
    if (!s.skiprecord() || !s.route(back)) return -1;
    return back;
}

class Tls : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        printer_ = new Printer(log_, D_ALWAYS);
        Printer::setDefPrinter(printer_);
        string why;
        // east and west as the cluster key command makes them; the others by hand.
        ASSERT_EQ(zv_create_cluster_keys(dir.file("east").c_str(), "east", nullptr, why), 0) << why.c_str();
        ASSERT_EQ(zv_create_cluster_keys(dir.file("west").c_str(), "west", nullptr, why), 0) << why.c_str();
        ASSERT_EQ(zvtest::makeClusterKeys(dir.file("rogue"), "rogue"), "");
        ASSERT_EQ(zvtest::makeClusterKeys(dir.file("old"), "old", -30, -1), "");
        zvtest::authorizeCluster(dir.file("east"), dir.file("west"), "west.pem");
        zvtest::authorizeCluster(dir.file("east"), dir.file("old"), "old.pem");
        zvtest::writeFile(dir.file("east/authorized_keys/garbage.pem"),
                          "-----BEGIN CERTIFICATE-----\nnot one\n");
        for (const char* c : {"west", "rogue", "old"})
            zvtest::authorizeCluster(dir.file(c), dir.file("east"), "east.pem");
        ASSERT_EQ(server.initializeSsl(dir.file("east").c_str(), ""), 0) << log_->text();
        listener.listenType = ListenInfo::SSL_LISTENER;
        listener.identityText = "port ssl";
        gate = std::make_unique<zv::ConnectionGate>(
            [this](int fd, const zv::PeerIdentity& who, ListenInfo*) { serve(fd, who); }, ::geteuid());
        gate->setTls(&server);
        lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        ASSERT_EQ(::listen(lfd_, 4096), 0);
        acceptor_ = std::thread([this] {
            for (;;) {
                int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                gate->submit(fd, &listener);
            }
        });
    }
    void TearDown() override {
        ::shutdown(lfd_, SHUT_RDWR);
        ::close(lfd_);
        acceptor_.join();
        EXPECT_TRUE(zvtest::waitFor([&] { return gate->served() == 0; }));
        gate->stop();
        if (HasFailure()) std::cerr << "---- log\n" << log_->text();
        Printer::setDefPrinter(nullptr);
        delete printer_;
    }
    // Echoes records until the peer ends; notes how the connection ended.
    void serve(int fd, const zv::PeerIdentity& who) {
        auto* d = new SslFileDesc(fd, who.session, who.cluster);
        NetRecordStream s(d, true);
        s.setReadTimeout(5000);
        for (;;) {
            s.decode();
            int version = 0, v = 0;
            uint32_t word = 0;
            if (!s.skiprecord() || !zv::readTransactionHeader(s, version, word)) break;
            if (!s.route(v)) break;
            s.encode();
            if (!s.route(v) || !s.endofrecord(TRUE)) break;
        }
        char b;
        lastEnd = d->read(&b, 1, 1000);
    }
    std::unique_ptr<SslSecurity> client(const char* cluster) {
        auto c = std::make_unique<SslSecurity>();
        EXPECT_EQ(c->initializeSsl(dir.file(cluster).c_str(), ""), 0);
        return c;
    }
    // An echo from a client that presents the certificate of keyDir ("" none) as it
    // stands, checking nothing of the server: what a peer that is not one of ours may do.
    int rawEcho(const std::string& keyDir, int value) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        if (!keyDir.empty()) {
            SSL_CTX_use_certificate_file(ctx, (keyDir + "/cluster_cert.pem").c_str(), SSL_FILETYPE_PEM);
            SSL_CTX_use_PrivateKey_file(ctx, (keyDir + "/cluster_key.pem").c_str(), SSL_FILETYPE_PEM);
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        int fd = connectTo(port);
        SSL* ssl = SSL_new(ctx);
        SSL_CTX_free(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) {
            SSL_free(ssl);
            ::close(fd);
            return -1;
        }
        NetRecordStream s(new SslFileDesc(fd, ssl, ""), true);
        s.setReadTimeout(3000);
        return echoOn(s, value);
    }
    // A whole echo as cluster, expecting the peer to be expect; -1 when refused.
    int echoAs(SslSecurity& c, const char* expect, int value) {
        std::unique_ptr<NetRecordStream> s(c.connect("127.0.0.1", port, expect, 3000, 3000));
        if (!s) return -1;
        return echoOn(*s, value);
    }

    zvtest::TempDir dir;
    Capture* log_ = new Capture;  // owned by the printer
    Printer* printer_ = nullptr;
    SslSecurity server;
    InetListenInfo listener;
    std::unique_ptr<zv::ConnectionGate> gate;
    int port = 0;
    std::atomic<int> lastEnd{99};

private:
    int lfd_ = -1;
    std::thread acceptor_;
};

TEST_F(Tls, OnlyAnAuthorizedCertificateOfTheExpectedClusterGetsIn) {
    EXPECT_NE(log_->text().find("garbage.pem holds no certificate; it is not taken"), std::string::npos);
    EXPECT_NE(log_->text().find("certificate of cluster old in"), std::string::npos);
    struct Case {
        const char* name;
        bool raw;             // a client of its own (rawEcho), not one of ours
        const char* cluster;  // the client's key directory
        const char* expect;   // the cluster the client must find at the port
        bool in;
        const char* logged;  // in the server's log ("" when only the client refuses)
    } cases[] = {
        {"authorized", false, "west", "east", true, ""},
        {"any authorized peer", false, "west", "", true, ""},
        {"unknown certificate", false, "rogue", "east", false, "refused: the peer's certificate is refused"},
        {"another cluster than expected", false, "west", "north", false, ""},
        {"expired certificate", true, "old", "", false, "certificate has expired"},
        {"no certificate", true, "", "", false, "refused: the TLS hand-shake failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = log_->text().size();
        int got = c.raw ? rawEcho(*c.cluster ? dir.file(c.cluster) : "", 7)
                        : echoAs(*client(c.cluster), c.expect, 7);
        EXPECT_EQ(got, c.in ? 7 : -1);
        if (*c.logged) {
            EXPECT_TRUE(
                zvtest::waitFor([&] { return log_->text().find(c.logged, before) != std::string::npos; }));
        }
    }
}

TEST_F(Tls, PlainAndSilentClientsAreRefusedWithinTheDeadline) {
    zv::ConnectionLimits l;
    l.handshakeMs = 400;
    gate->setLimits(l);
    // A client of the plain port: its MUNGE frame is no TLS hand-shake.
    int plain = connectTo(port);
    ASSERT_GE(plain, 0);
    const char frame[] = "ZVA1\0\0\0\x05hello";
    ASSERT_EQ(::send(plain, frame, sizeof frame - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof frame - 1));
    EXPECT_TRUE(
        zvtest::waitFor([&] { return log_->text().find("TLS hand-shake failed") != std::string::npos; }));
    // One that never finishes its hand-shake: closed at the deadline.
    int silent = connectTo(port);
    ASSERT_GE(silent, 0);
    auto t0 = std::chrono::steady_clock::now();
    char b;
    struct timeval tv {
        5, 0
    };
    ::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_LE(::recv(silent, &b, 1, 0), 0);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GT(waited, 0.3);
    EXPECT_LT(waited, 3.0);
    EXPECT_NE(log_->text().find("the TLS hand-shake did not finish before the timeout"), std::string::npos);
    // The gate counts the hand-shake out just after it closes the connection.
    EXPECT_TRUE(zvtest::waitFor([&] { return gate->handshaking() == 0; })) << gate->handshaking();
    ::close(plain);
    ::close(silent);
    // The listener serves on.
    std::unique_ptr<SslSecurity> west = client("west");
    EXPECT_EQ(echoAs(*west, "east", 3), 3);
}

TEST_F(Tls, KeysReadAgainTakeEffectForNewConnections) {
    std::unique_ptr<SslSecurity> rogue = client("rogue");
    std::unique_ptr<SslSecurity> west = client("west");
    EXPECT_EQ(echoAs(*rogue, "east", 1), -1);
    // The administrator adds rogue and removes west.
    zvtest::authorizeCluster(dir.file("east"), dir.file("rogue"), "rogue.pem");
    ASSERT_EQ(::unlink(dir.file("east/authorized_keys/west.pem").c_str()), 0);
    EXPECT_EQ(echoAs(*rogue, "east", 1), -1);  // not before the keys are read again
    ASSERT_EQ(server.readKeys(), 0);
    EXPECT_EQ(echoAs(*rogue, "east", 2), 2);
    EXPECT_EQ(echoAs(*west, "east", 2), -1);
    // A key directory that cannot be read keeps the keys there are.
    ASSERT_EQ(::rename(dir.file("east/cluster_key.pem").c_str(), dir.file("east/moved.pem").c_str()), 0);
    EXPECT_EQ(server.readKeys(), -1);
    EXPECT_NE(log_->text().find("the current keys stay"), std::string::npos);
    EXPECT_EQ(echoAs(*rogue, "east", 4), 4);
}

TEST_F(Tls, OneClusterHoldsAtMostItsShareOfConnections) {
    zv::ConnectionLimits l;
    l.maxUserConnections = 2;
    gate->setLimits(l);
    std::unique_ptr<SslSecurity> west = client("west");
    std::vector<std::unique_ptr<NetRecordStream>> kept;
    for (int i = 0; i < 2; ++i) {
        kept.emplace_back(west->connect("127.0.0.1", port, "east", 3000, 3000));
        ASSERT_TRUE(kept.back());
        EXPECT_EQ(echoOn(*kept.back(), i), i);
    }
    EXPECT_EQ(echoAs(*west, "east", 9), -1);
    EXPECT_NE(log_->text().find("cluster west holds 2 connections already (MAX_USER_CONNECTIONS)"),
              std::string::npos);
    kept.clear();
    EXPECT_TRUE(zvtest::waitFor([&] { return gate->served() == 0; }));
    EXPECT_EQ(echoAs(*west, "east", 9), 9);
}

TEST_F(Tls, EndOfTransmissionSendsTheClosureAlert) {
    std::unique_ptr<SslSecurity> west = client("west");
    std::unique_ptr<NetRecordStream> s(west->connect("127.0.0.1", port, "east", 3000, 3000));
    ASSERT_TRUE(s);
    ASSERT_EQ(echoOn(*s, 5), 5);
    EOTCmd eot(ZV_STREAM_SOCKET);
    eot.executeCommand(s.get());
    // The server's next read finds the alert, a clean end (0), not a cut connection (-1).
    EXPECT_TRUE(zvtest::waitFor([&] { return lastEnd.load() != 99; }));
    EXPECT_EQ(lastEnd.load(), 0);
}

// An echo transaction for the send queue.
class EchoOut : public OutboundTransAction {
public:
    EchoOut(int v, std::atomic<int>& back)
        : OutboundTransAction(kEcho, ZV_STREAM_SOCKET), v_(v), back_(back) {}
    void do_command() override {
        int v = v_, b = -1;
        result = stream->route(v) && stream->endofrecord(TRUE) && (stream->decode(), stream->skiprecord()) &&
                 stream->route(b);
        if (result) back_ = b;
    }
    int reInit(int attempts) override { return attempts < 1 ? 1 : 0; }

private:
    int v_;
    std::atomic<int>& back_;
};

TEST_F(Tls, ASendQueueToAnotherClusterRunsOverTls) {
    std::unique_ptr<SslSecurity> west = client("west");
    struct Case {
        const char* expect;
        int back;
    } cases[] = {{"east", 11}, {"north", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expect);
        std::atomic<int> back{-1};
        auto* q = new MachineQueue("127.0.0.1", port, ZV_STREAM_SOCKET);
        q->setSecurity(west.get(), c.expect);
        q->enQueue(new EchoOut(11, back));
        q->drain();
        EXPECT_EQ(back.load(), c.back);
        q->rel_ref("test");
    }
}

}  // namespace
