// Cost of connection set-up with the MUNGE handshake against a plain loopback connect,
// and of the credential and datagram calls alone. Starts its own private munged.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <munge.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "net/Auth.h"

namespace {

// A munged with its own key in a temporary directory, for the life of the program.
class PrivateMunged {
public:
    // Creates the directory and key, forks the daemon, then polls for up to 10 seconds until it
    // encodes a credential. ok_ becomes true only through that last step, so a daemon that is
    // missing, exits or stays silent leaves it false, and the benchmarks that need it are skipped.
    PrivateMunged() {
        char tmpl[] = "/tmp/zvbench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir_ = tmpl;
        std::string key = dir_ + "/munge.key";
        std::vector<char> bytes(1024);
        int r = ::open("/dev/urandom", O_RDONLY);
        int k = ::open(key.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0400);
        // The key counts as made only if all 1024 bytes were both read and written.
        if (r < 0 || k < 0 || ::read(r, bytes.data(), bytes.size()) != 1024 ||
            ::write(k, bytes.data(), bytes.size()) != 1024) {
            std::fprintf(stderr, "cannot create the munge key\n");
        }
        if (r >= 0) ::close(r);
        if (k >= 0) ::close(k);
        socket_ = dir_ + "/munge.sock";
        // -F keeps munged in the foreground, so the forked pid remains the daemon's own and can be
        // waited for and signalled.
        std::vector<std::string> args = {"munged",
                                         "-F",
                                         "--force",
                                         "--socket=" + socket_,
                                         "--key-file=" + key,
                                         "--log-file=" + dir_ + "/munged.log",
                                         "--pid-file=" + dir_ + "/munged.pid",
                                         "--seed-file=" + dir_ + "/munged.seed"};
        std::vector<char*> argv;
        // The pointers refer to the strings in args, which must stay unchanged until the exec. The
        // array is built before the fork, so the child allocates nothing for it.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string log = dir_ + "/munged.log";
        std::string exe = ::access("/usr/sbin/munged", X_OK) == 0 ? "/usr/sbin/munged" : "munged";
        pid_ = ::fork();
        // The child asks for SIGTERM on its parent's death, so the daemon does not outlive a
        // benchmark that ends without running destructors. If the exec fails it leaves with 127,
        // which the polling loop below notices.
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execvp(exe.c_str(), argv.data());
            ::_exit(127);
        }
        // Points this process's handshake and credential calls at the private daemon's socket.
        zv::auth::setMungeSocket(socket_.c_str());
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            struct stat st {};
            // The child has already ended and is now reaped. Setting pid_ to -1 keeps the
            // destructor from signalling a number that may by then belong to another process.
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            // The socket file can appear before the daemon answers, so a real encode decides. The
            // cheap file checks come first and spare pointless attempts.
            if (::stat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && encodes()) {
                ok_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // The daemon is stopped and reaped before its directory goes, so it cannot write there during
    // the removal. The error_code form keeps remove_all from throwing out of a destructor.
    ~PrivateMunged() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    bool ok() const { return ok_; }

private:
    // Uses a context of its own for the private socket. cred starts as null, so the free is
    // harmless when the encode produced nothing.
    bool encodes() const {
        munge_ctx_t ctx = munge_ctx_create();
        munge_ctx_set(ctx, MUNGE_OPT_SOCKET, socket_.c_str());
        char* cred = nullptr;
        bool good = munge_encode(&cred, ctx, nullptr, 0) == EMUNGE_SUCCESS;
        std::free(cred);
        munge_ctx_destroy(ctx);
        return good;
    }

    std::string dir_, socket_;
    pid_t pid_ = -1;
    bool ok_ = false;
};

PrivateMunged& munged() {
    // Started by the first benchmark that asks and shared by the later ones; BM_PlainConnect never
    // calls this.
    static PrivateMunged m;
    return m;
}

// A loopback server thread: accepts, runs the server side, closes.
class LoopbackServer {
public:
    // addr_ starts zeroed, so bind gets port 0 and the kernel picks a free one; getsockname then
    // writes the real port back for addr(). The thread starts last, when the socket is already
    // listening, so an early client simply waits in the backlog.
    explicit LoopbackServer(bool authenticate) : auth_(authenticate) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        addr_.sin_family = AF_INET;
        addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_);
        socklen_t len = sizeof addr_;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len);
        ::listen(fd_, 128);
        thread_ = std::thread([this] { run(); });
    }
    // The descriptor is closed only after the join, because the thread still polls it until it
    // sees the flag. That can take up to one 50 ms poll.
    ~LoopbackServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    const sockaddr_in& addr() const { return addr_; }

private:
    void run() {
        while (!stop_) {
            // The time limit lets the loop check stop_ even when no client comes; a blocking
            // accept would hang the destructor's join.
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            if (auth_) {
                zv::PeerIdentity who;
                zv::auth::serverHandshake(c, who, 5000);
            } else {
                // The single byte tells the client that its connection was really accepted.
                // MSG_NOSIGNAL turns a client that is already gone into an error instead of a
                // SIGPIPE.
                char ok = 1;
                (void)::send(c, &ok, 1, MSG_NOSIGNAL);
            }
            ::close(c);
        }
    }

    bool auth_;
    int fd_ = -1;
    sockaddr_in addr_{};
    // Atomic because the destructor sets it in one thread while run() reads it in another.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
// Lingering switched on with a time of 0 makes close reset the connection.
int connectTo(const sockaddr_in& a) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    linger lg{1, 0};  // no TIME_WAIT pile-up across thousands of connections
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void BM_PlainConnect(benchmark::State& state) {
    LoopbackServer server(false);
    for (auto _ : state) {
        int fd = connectTo(server.addr());
        char b = 0;
        // connect already succeeds once the kernel has queued the connection. Waiting for the byte
        // brings the server thread's accept and reply into the measured time, as the handshake
        // does in the authenticated case.
        if (fd < 0 || ::recv(fd, &b, 1, 0) != 1) state.SkipWithError("plain connect failed");
        ::close(fd);
    }
}
BENCHMARK(BM_PlainConnect)->UseRealTime();

void BM_AuthenticatedConnect(benchmark::State& state) {
    if (!munged().ok()) {
        state.SkipWithError("munged did not start");
        return;
    }
    // Created after the munged check, so no server thread is started for a skipped benchmark.
    LoopbackServer server(true);
    for (auto _ : state) {
        int fd = connectTo(server.addr());
        if (fd < 0 || zv::auth::clientHandshake(fd, 5000) != 0) state.SkipWithError("handshake failed");
        ::close(fd);
    }
}
BENCHMARK(BM_AuthenticatedConnect)->UseRealTime();

void BM_MakeAndVerifyCredential(benchmark::State& state) {
    if (!munged().ok()) {
        state.SkipWithError("munged did not start");
        return;
    }
    // Both halves run in this process without a LoopbackServer, so the time holds no TCP
    // connection set-up.
    for (auto _ : state) {
        string cred;
        zv::PeerIdentity who;
        if (zv::auth::makeCredential(cred, nullptr, 0) != 0 ||
            zv::auth::verifyCredential(cred, who, nullptr) != 0)
            state.SkipWithError("credential failed");
    }
}
BENCHMARK(BM_MakeAndVerifyCredential)->UseRealTime();

void BM_DatagramWrapUnwrap(benchmark::State& state) {
    if (!munged().ok()) {
        state.SkipWithError("munged did not start");
        return;
    }
    // Built once outside the loop; the argument gives its size, 64, 4096 or 32768 bytes. The
    // strings for the wrapped and unwrapped forms are new in each iteration.
    std::string body(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        string wire, out;
        zv::PeerIdentity who;
        if (zv::auth::wrapDatagram(wire, body.data(), static_cast<int>(body.size())) != 0 ||
            zv::auth::unwrapDatagram(wire.data(), wire.length(), who, out) != 0)
            state.SkipWithError("datagram failed");
    }
    // Counts each body once for a wrap and unwrap together: 1000 iterations at 4096 give 4,096,000
    // bytes.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DatagramWrapUnwrap)->Arg(64)->Arg(4096)->Arg(32768)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
