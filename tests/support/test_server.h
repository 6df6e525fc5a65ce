// The receiving end of the tests' stand-in peers: a listening socket (127.0.0.1 on a
// given or free port, a Unix path, or a loopback datagram socket), an accept loop on a
// thread of its own, the server handshake, and the read of each transaction's header.
// A stand-in gives what it does with each transaction; the loop ends a connection at
// the end-of-transmission command, a failed read or a transaction it refuses.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/Auth.h"
#include "net/Framing.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace zvtest {

// One transaction as it arrives: the stream stands after its header.
struct Incoming {
    NetRecordStream& stream;
    const zv::PeerIdentity& peer;
    int connection;  // 1 for the first connection served, 2 for the next, ...
    int command;
    int version;
    uint32_t word;  // the header's route word
};

// Reads transactions on s until the end-of-transmission command (true), a failed read
// or serve refusing one (false), or stop.
template <class Serve>
bool readTransactions(NetRecordStream& s, Serve&& serve, const std::atomic<bool>* stop = nullptr) {
    while (!(stop && stop->load())) {
        s.decode();
        if (!s.skiprecord()) return false;
        int version = 0;
        uint32_t word = 0;
        if (!zv::readTransactionHeader(s, version, word)) return false;
        int cmd = static_cast<int>(word & 0xffffff);
        if (cmd == 0) return true;
        if (!serve(cmd, version, word)) return false;
    }
    return false;
}

class TestServer {
public:
    enum Kind { TCP, UNIX, UDP };
    struct Options {
        Kind kind = TCP;
        int port = 0;      // TCP and UDP: 0 picks a free one
        std::string path;  // UNIX
        int backlog = 16;
        bool handshake = true;     // the server handshake before the first transaction
        int readTimeoutMs = 5000;  // 0: reads wait as long as it takes
        // Each connection on a thread of its own (a starter serves its node daemon so);
        // else one at a time on the accepting thread.
        bool threadPerConnection = false;
    };
    // A transaction's service: false ends the connection.
    using Serve = std::function<bool(Incoming&)>;
    // A connection made, before its first transaction; false closes it.
    using Open = std::function<bool(NetRecordStream&, const zv::PeerIdentity&)>;
    // A connection ended: whether the peer ended it with end-of-transmission.
    using Close = std::function<void(bool eot)>;
    // The datagram socket is readable (UDP).
    using Datagram = std::function<void(int fd)>;

    TestServer(Options o, Serve serve) : o_(std::move(o)), serve_(std::move(serve)) {}
    ~TestServer() { stop(); }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    void onOpen(Open f) { open_ = std::move(f); }
    void onClose(Close f) { close_ = std::move(f); }
    void onDatagram(Datagram f) { datagram_ = std::move(f); }
    // A connection whose handshake failed (closed unserved).
    void onRefused(std::function<void()> f) { refused_ = std::move(f); }

    // Binds, listens and starts the accept loop; false when the socket cannot be made.
    bool start() {
        if (o_.kind == UNIX) {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un un{};
            un.sun_family = AF_UNIX;
            std::snprintf(un.sun_path, sizeof un.sun_path, "%s", o_.path.c_str());
            ::unlink(o_.path.c_str());
            ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&un), sizeof un) == 0;
        } else {
            fd_ = ::socket(AF_INET, (o_.kind == UDP ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
            int one = 1;
            ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(o_.port));
            ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            socklen_t len = sizeof a;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin_port);
        }
        if (ok_ && o_.kind != UDP) ok_ = ::listen(fd_, o_.backlog) == 0;
        thread_ = std::thread([this] { loop(); });
        return ok_;
    }
    // Ends the accept loop and waits for the connections being served.
    void stop() {
        if (!thread_.joinable()) return;
        stop_ = true;
        thread_.join();
        std::vector<std::thread> served;
        {
            std::lock_guard<std::mutex> g(m_);
            served.swap(served_);
        }
        for (auto& t : served) t.join();
        ::close(fd_);
        if (o_.kind == UNIX) ::unlink(o_.path.c_str());
    }

    bool ok() const { return ok_; }
    int port() const { return port_; }
    // The listening socket (shut down, it ends the accept loop).
    int fd() const { return fd_; }
    bool stopping() const { return stop_; }

private:
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            if (o_.kind == UDP) {
                if (datagram_) datagram_(fd_);
                continue;
            }
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
                return;  // the listening socket was shut down
            }
            if (!o_.threadPerConnection) {
                serve(c);
                continue;
            }
            std::lock_guard<std::mutex> g(m_);
            served_.emplace_back([this, c] { serve(c); });
        }
    }

    void serve(int c) {
        zv::PeerIdentity who;
        if (o_.handshake && zv::auth::serverHandshake(c, who, 5000) != 0) {
            if (refused_) refused_();
            ::close(c);
            return;
        }
        int conn = ++connections_;
        bool eot = false;
        {
            NetRecordStream s(new FileDesc(c, o_.kind == UNIX ? FileDesc::UNIX_STREAM : FileDesc::TCP), true);
            if (o_.readTimeoutMs > 0) s.setReadTimeout(o_.readTimeoutMs);
            if (open_ && !open_(s, who)) return;
            eot = readTransactions(
                s,
                [&](int cmd, int version, uint32_t word) {
                    Incoming in{s, who, conn, cmd, version, word};
                    return serve_(in);
                },
                &stop_);
        }
        // After the connection is closed.
        if (close_) close_(eot);
    }

    Options o_;
    Serve serve_;
    Open open_;
    Close close_;
    Datagram datagram_;
    std::function<void()> refused_;
    int fd_ = -1;
    int port_ = 0;
    bool ok_ = false;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex m_;
    std::vector<std::thread> served_;
};

}  // namespace zvtest
