// TLS between clusters' schedulers, each figure beside a raw reference of the same run:
// a new mutually authenticated connection through the frame's connection gate (TLS
// hand-shake, the certificate check, one record each way) against a bare OpenSSL
// server and client with the same certificates and cipher; and 100 MB of file sent as
// CopyOutputFiles sends it (NetFile on a TLS record stream) against bare SSL_write of
// the same bytes, with `openssl speed` of the cipher printed beside.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TransAction.h"
#include "command/ClusterAuth.h"
#include "frame/ConnectionGate.h"
#include "frame/ListenInfo.h"
#include "net/NetFile.h"
#include "net/SslSecurity.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace {

using Clock = std::chrono::steady_clock;
// Both sides are held to this one suite: SslSecurity gets it through initializeSsl, the bare
// contexts through bareContext. With different ciphers the ratio would compare ciphers rather than
// the layers above them.
constexpr const char* kCipher = "TLS_AES_128_GCM_SHA256";
// 104,857,600 bytes. Neither receiver is told the length in the benchmark's own messages; both
// check against this constant, so the sender must deliver exactly this many.
constexpr long long kFileBytes = 100LL << 20;
// The request kind: the transaction word in the header sent to the gate, and the plain first byte
// sent to the bare server.
constexpr int kEcho = 1, kFile = 2;

double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The port stays 0 in the zeroed address, so the kernel picks a free one and getsockname reads it
// back into port. Returns -1 and leaves port alone if bind or listen fails.
int listenLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0) return -1;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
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
    // With Nagle's algorithm on, a small record could wait for the peer's acknowledgement, and the
    // echo time would measure that delay instead of TLS. BareServer sets the same on accepted
    // sockets.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// A bare OpenSSL context with the key directory's certificate and key, trusting the
// certificate of peerDir, the same cipher.
SSL_CTX* bareContext(bool server, const std::string& dir, const std::string& peerDir) {
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    // SSL_CTX_set_ciphersuites governs TLS 1.3 suites only, so without this floor an older version
    // could be negotiated with some other cipher.
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx, kCipher);
    SSL_CTX_use_certificate_file(ctx, (dir + "/cluster_cert.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, (dir + "/cluster_key.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(ctx, (peerDir + "/cluster_cert.pem").c_str(), nullptr);
    // Lets the chain end at the peer's own certificate, loaded just above as trusted, without
    // requiring a self-signed root.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
    // On the server the first flag requests a client certificate and the second fails the
    // handshake if none comes, which makes the authentication mutual. A client ignores the second
    // flag.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // No session is kept for resumption, so each connection pays for a full handshake.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // A TLS 1.3 server otherwise sends session tickets after the handshake, extra records that
    // would count in the measured time.
    SSL_CTX_set_num_tickets(ctx, 0);
    return ctx;
}

struct Stats {
    double p50, p10, p90;
};
// Takes a copy because it sorts. The rank is truncated, not interpolated: with 400 samples p50 is
// index 199 (0.5 * 399 = 199.5), p10 is 39 and p90 is 359. Needs at least one sample.
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))]; };
    // The order follows the fields of Stats: median first, then p10, then p90.
    return {at(0.5), at(0.1), at(0.9)};
}

// The frame's side: a connection gate on a TLS listener serving echo and file records.
class GateServer {
public:
    explicit GateServer(SslSecurity& tls) {
        listener_.listenType = ListenInfo::SSL_LISTENER;
        gate_ = std::make_unique<zv::ConnectionGate>(
            [](int fd, const zv::PeerIdentity& who, ListenInfo*) {
                NetRecordStream s(new SslFileDesc(fd, who.session, who.cluster), true);
                // Received bytes go to /dev/null so that disk writes stay out of the copy rate, as
                // the bare server simply drops what it reads.
                FileDesc sink(::open("/dev/null", O_WRONLY | O_CLOEXEC), FileDesc::PLAIN_FILE);
                for (;;) {
                    // The direction is switched for each half of the exchange: the same route(v)
                    // reads the value after decode() and writes it after encode().
                    s.decode();
                    int version = 0, v = 0;
                    uint32_t word = 0;
                    // The normal way out: once the client has gone there is no further record, the
                    // loop ends and the handler returns.
                    if (!s.skiprecord() || !zv::readTransactionHeader(s, version, word)) break;
                    if (word == kFile) {
                        NetFile f("bench", &sink, s);
                        // The file follows on the same stream. The reply is 1 only if the whole
                        // kFileBytes arrived, and oursCopy rejects anything else.
                        v = f.receive() == kFileBytes ? 1 : 0;
                    } else if (!s.route(v)) {
                        break;
                    }
                    s.encode();
                    if (!s.route(v) || !s.endofrecord(TRUE)) break;
                }
            },
            ::geteuid());
        // TLS and limits are set before the accept thread starts, so the first submitted
        // connection already meets them.
        gate_->setTls(&tls);
        zv::ConnectionLimits l;
        l.maxUserConnections = 1000;
        gate_->setLimits(l);
        fd_ = listenLoopback(port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                // The destructor's shutdown of the listening socket makes accept4 fail, which is
                // what ends this thread.
                if (c < 0) return;
                gate_->submit(c, &listener_);
            }
        });
    }
    ~GateServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // Joined first so that no new connection can be submitted; then served() is polled down to
        // zero before the gate is stopped.
        thread_.join();
        while (gate_->served() > 0) usleep(10000);
        gate_->stop();
    }
    int port = 0;

private:
    // Declared before gate_ and so destroyed after it: each submit hands the gate this object's
    // address.
    InetListenInfo listener_;
    std::unique_ptr<zv::ConnectionGate> gate_;
    int fd_ = -1;
    std::thread thread_;
};

// The bare reference: one thread per connection, blocking SSL_accept, then 4-byte
// echoes or a byte sink of kFileBytes answered by one byte.
class BareServer {
public:
    explicit BareServer(SSL_CTX* ctx) : ctx_(ctx) {
        fd_ = listenLoopback(port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                int one = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                std::thread([this, c] { serve(c); }).detach();
            }
        });
    }
    ~BareServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        while (running_.load() > 0) usleep(10000);
    }
    int port = 0;

private:
    void serve(int c) {
        ++running_;
        SSL* s = SSL_new(ctx_);
        SSL_set_fd(s, c);
        if (SSL_accept(s) == 1) {
            char kind;
            while (SSL_read(s, &kind, 1) == 1) {
                if (kind == kEcho) {
                    char b[4];
                    // The client writes kind and payload in one SSL_write of 5 bytes. The kind
                    // read takes the first, and these 4 are left over from the same decrypted
                    // record.
                    if (SSL_read(s, b, 4) != 4 || SSL_write(s, b, 4) != 4) break;
                } else {
                    std::vector<char> buf(NetFile::kChunk);
                    long long got = 0;
                    while (got < kFileBytes) {
                        // SSL_read returns at most one record, 16 KB of data, however large the
                        // buffer, so the bytes are counted over many passes.
                        int n = SSL_read(s, buf.data(), static_cast<int>(buf.size()));
                        if (n <= 0) break;
                        got += n;
                    }
                    char ok = 1;
                    SSL_write(s, &ok, 1);
                }
            }
        }
        SSL_free(s);
        ::close(c);
        // Must stay the last use of a member: at zero the destructor may finish and the object be
        // gone.
        --running_;
    }
    SSL_CTX* ctx_;
    int fd_ = -1;
    std::thread thread_;
    std::atomic<int> running_{0};
};

// Ours: SslSecurity's client, a record each way.
double oursConnect(SslSecurity& tls, int port) {
    // The clock covers the TCP connection, the handshake with its certificate check and one record
    // each way. -1 means failure, and main leaves it out of the samples.
    auto t0 = Clock::now();
    std::unique_ptr<NetRecordStream> s(tls.connect("127.0.0.1", port, "east", 5000, 5000));
    if (!s) return -1;
    int v = 7, back = 0;
    s->encode();
    if (!zv::writeTransactionHeader(*s, kEcho) || !s->route(v) || !s->endofrecord(TRUE)) return -1;
    s->decode();
    if (!s->skiprecord() || !s->route(back) || back != 7) return -1;
    // Taken before the closing EOTCmd, so that ending the connection isn't counted; bareConnect
    // likewise stops its clock before SSL_shutdown.
    double ms = msSince(t0);
    EOTCmd eot(ZV_STREAM_SOCKET);
    eot.executeCommand(s.get());
    return ms;
}

double bareConnect(SSL_CTX* ctx, int port) {
    auto t0 = Clock::now();
    int fd = connectTo(port);
    SSL* s = SSL_new(ctx);
    SSL_set_fd(s, fd);
    double ms = -1;
    // One kind byte and four of payload; only the payload comes back, hence 5 out and 4 in.
    char msg[5] = {kEcho, 1, 2, 3, 4}, back[4];
    if (SSL_connect(s) == 1 && SSL_write(s, msg, 5) == 5 && SSL_read(s, back, 4) == 4) ms = msSince(t0);
    SSL_shutdown(s);
    SSL_free(s);
    ::close(fd);
    return ms;
}

// MB/s of one 100 MB copy.
double oursCopy(SslSecurity& tls, int port, const std::string& file) {
    std::unique_ptr<NetRecordStream> s(tls.connect("127.0.0.1", port, "east", 5000, 60000));
    if (!s) return -1;
    FileDesc in(::open(file.c_str(), O_RDONLY | O_CLOEXEC), FileDesc::PLAIN_FILE);
    // Started once the connection is up, so the handshake is not in the rate; bareCopy does the
    // same.
    auto t0 = Clock::now();
    s->encode();
    if (!zv::writeTransactionHeader(*s, kFile)) return -1;
    NetFile f(file.c_str(), &in, *s);
    if (f.send() != kFileBytes) return -1;
    int ok = 0;
    s->decode();
    // Waiting for the answer keeps the clock running until the receiver has taken the whole file,
    // not just until the last bytes reached a socket buffer.
    if (!s->skiprecord() || !s->route(ok) || ok != 1) return -1;
    // MB here is 2^20 bytes: 100 of them in 250 ms give 400 MB/s.
    return static_cast<double>(kFileBytes) / (1 << 20) / (msSince(t0) / 1000.0);
}

double bareCopy(SSL_CTX* ctx, int port, const std::string& file) {
    int fd = connectTo(port);
    SSL* s = SSL_new(ctx);
    SSL_set_fd(s, fd);
    double rate = -1;
    if (SSL_connect(s) == 1) {
        int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<char> buf(NetFile::kChunk);
        auto t0 = Clock::now();
        char kind = kFile;
        bool good = SSL_write(s, &kind, 1) == 1;
        ssize_t n;
        while (good && (n = ::read(in, buf.data(), buf.size())) > 0)
            good = SSL_write(s, buf.data(), static_cast<int>(n)) == n;
        char ok = 0;
        if (good && SSL_read(s, &ok, 1) == 1 && ok == 1)
            rate = static_cast<double>(kFileBytes) / (1 << 20) / (msSince(t0) / 1000.0);
        ::close(in);
    }
    SSL_free(s);
    ::close(fd);
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    int connections = argc > 1 ? std::atoi(argv[1]) : 400;
    int copies = argc > 2 ? std::atoi(argv[2]) : 5;
    char tmpl[] = "/tmp/zvbench.XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    string why;
    if (zv_create_cluster_keys((dir + "/east").c_str(), "east", nullptr, why) != 0 ||
        zv_create_cluster_keys((dir + "/west").c_str(), "west", nullptr, why) != 0) {
        std::fprintf(stderr, "cannot make the keys: %s\n", why.c_str());
        return 1;
    }
    // Crosswise, each cluster's certificate goes among the other's authorized keys, since both
    // ends check their peer.
    std::filesystem::copy_file(dir + "/west/cluster_cert.pem", dir + "/east/authorized_keys/west.pem");
    std::filesystem::copy_file(dir + "/east/cluster_cert.pem", dir + "/west/authorized_keys/east.pem");
    SslSecurity east, west;
    if (east.initializeSsl((dir + "/east").c_str(), kCipher) != 0 ||
        west.initializeSsl((dir + "/west").c_str(), kCipher) != 0)
        return 1;
    // The same crossing for the reference: the server is east and trusts west, the client the
    // reverse.
    SSL_CTX* bareServer = bareContext(true, dir + "/east", dir + "/west");
    SSL_CTX* bareClient = bareContext(false, dir + "/west", dir + "/east");
    {
        // Both servers live in this inner block, so they have shut down before the contexts are
        // freed and before openssl speed wants a core to itself.
        GateServer gate(east);
        BareServer bare(bareServer);
        std::vector<double> ours, raw;
        for (int i = 0; i < 20; ++i) {  // warm-up
            oursConnect(west, gate.port);
            bareConnect(bareClient, bare.port);
        }
        for (int i = 0; i < connections; ++i) {
            // The two are measured in turn within each round, so a drift in machine load falls on
            // both alike.
            double a = oursConnect(west, gate.port), b = bareConnect(bareClient, bare.port);
            if (a >= 0) ours.push_back(a);
            if (b >= 0) raw.push_back(b);
        }
        Stats o = stats(ours), r = stats(raw);
        std::printf("new mutually authenticated TLS connection (%s, Ed25519), %zu each:\n", kCipher,
                    ours.size());
        std::printf("  gate + SslSecurity: p50 %.3f ms (p10 %.3f, p90 %.3f)\n", o.p50, o.p10, o.p90);
        std::printf("  bare OpenSSL:       p50 %.3f ms (p10 %.3f, p90 %.3f)\n", r.p50, r.p10, r.p90);
        std::printf("  ratio of medians %.2f\n", o.p50 / r.p50);

        std::string file = dir + "/output.bin";
        {
            std::vector<char> block(1 << 20);
            // The product is taken first, then shifted, and the low byte kept: i = 1 gives 324027,
            // whose low byte is 187. The block is thus not one repeated value.
            for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
            FILE* f = std::fopen(file.c_str(), "w");
            // 100 blocks of 1 MiB make exactly kFileBytes, the count both receivers expect.
            for (long long w = 0; w < kFileBytes; w += static_cast<long long>(block.size()))
                std::fwrite(block.data(), 1, block.size(), f);
            std::fclose(f);
        }
        std::vector<double> oc, rc;
        for (int i = 0; i < copies; ++i) {
            oc.push_back(oursCopy(west, gate.port, file));
            rc.push_back(bareCopy(bareClient, bare.port, file));
        }
        // A failed copy stays in as -1 and sorts to the front, where it shows as the minimum. The
        // median of 5 is index 2.
        std::sort(oc.begin(), oc.end());
        std::sort(rc.begin(), rc.end());
        std::printf("100 MB file over TLS, %d copies each:\n", copies);
        std::printf("  NetFile on a TLS record stream: median %.0f MB/s (min %.0f, max %.0f)\n",
                    oc[oc.size() / 2], oc.front(), oc.back());
        std::printf("  bare SSL_write:                 median %.0f MB/s (min %.0f, max %.0f)\n",
                    rc[rc.size() / 2], rc.front(), rc.back());
    }
    // The child process writes to the same output directly; text still buffered here would
    // otherwise appear after its lines when output is redirected.
    std::fflush(stdout);
    std::printf("openssl speed -evp aes-128-gcm (one core):\n");
    std::fflush(stdout);
    if (std::system("openssl speed -seconds 1 -evp aes-128-gcm 2>/dev/null | tail -2") != 0)
        std::printf("  (not run)\n");
    SSL_CTX_free(bareServer);
    SSL_CTX_free(bareClient);
    std::filesystem::remove_all(dir);
    return 0;
}
