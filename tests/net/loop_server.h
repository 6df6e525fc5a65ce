// A tiny receiving end for send-queue tests: accepts on loopback TCP or a Unix path
// (or receives datagrams), runs the server handshake, then reads transactions (header,
// one int) and answers each with an int ack. Records what arrived, per connection.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/Auth.h"
#include "net/Framing.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace zvtest {

struct Arrival {
    int connection;
    int command;
    int value;
};

class LoopServer {
public:
    enum Kind { TCP, UNIX, UDP };

    // path is used for UNIX; TCP and UDP bind 127.0.0.1 on a free port.
    explicit LoopServer(Kind kind, const std::string& path = std::string()) : kind_(kind), path_(path) {
        if (kind == UNIX) {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un un{};
            un.sun_family = AF_UNIX;
            std::snprintf(un.sun_path, sizeof un.sun_path, "%s", path.c_str());
            ::unlink(path.c_str());
            ::bind(fd_, reinterpret_cast<sockaddr*>(&un), sizeof un);
        } else {
            fd_ = ::socket(AF_INET, kind == UDP ? SOCK_DGRAM : SOCK_STREAM, 0);
            int one = 1;
            ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t len = sizeof a;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin_port);
        }
        if (kind != UDP) ::listen(fd_, 16);
        thread_ = std::thread([this] { loop(); });
    }
    ~LoopServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        if (kind_ == UNIX) ::unlink(path_.c_str());
    }

    int port() const { return port_; }
    // Close each connection after this many transactions (0 = never).
    void closeAfter(int n) { close_after_ = n; }
    // After this many answered transactions on a connection, read the next request and
    // close without answering it (0 = never); such a request is not recorded.
    void dropAfter(int n) { drop_after_ = n; }
    std::vector<Arrival> arrivals() {
        std::lock_guard<std::mutex> g(m_);
        return arrivals_;
    }
    int eotCount() const { return eots_; }
    int connections() const { return connections_; }
    // Served connections this side has closed.
    int closedCount() const { return closed_; }
    int refused() const { return refused_; }

private:
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            if (kind_ == UDP) {
                datagram();
                continue;
            }
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            serve(c);
        }
    }

    void datagram() {
        char buf[70000];
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n <= 0) return;
        zv::PeerIdentity who;
        who.setAddr(reinterpret_cast<sockaddr*>(&from), flen);
        string body;
        if (zv::auth::unwrapDatagram(buf, static_cast<int>(n), who, body) != 0) {
            ++refused_;
            return;
        }
        int version = 0, off = 0;
        uint32_t word = 0;
        if (!zv::decodeDatagramHeader(body.c_str(), static_cast<int>(body.size()), version, word, off))
            return;
        XdrMemStream s(body.c_str() + off, body.size() - off);
        s.decode();
        int v = 0;
        s.route(v);
        std::lock_guard<std::mutex> g(m_);
        arrivals_.push_back({0, static_cast<int>(word & 0xffffff), v});
    }

    void serve(int c) {
        serveOne(c);
        ++closed_;
    }

    void serveOne(int c) {
        zv::PeerIdentity who;
        if (zv::auth::serverHandshake(c, who, 5000) != 0) {
            ++refused_;
            ::close(c);
            return;
        }
        int conn = ++connections_;
        FileDesc* fd = new FileDesc(c, kind_ == UNIX ? FileDesc::UNIX_STREAM : FileDesc::TCP);
        NetRecordStream s(fd, true);
        s.setReadTimeout(5000);
        int served = 0;
        while (!stop_) {
            s.decode();
            if (!s.skiprecord()) break;
            int version = 0;
            uint32_t word = 0;
            if (!zv::readTransactionHeader(s, version, word)) break;
            int cmd = static_cast<int>(word & 0xffffff);
            if (cmd == 0) {
                ++eots_;
                break;
            }
            int v = 0;
            if (!s.route(v)) break;
            if (drop_after_ && served >= drop_after_) break;
            {
                std::lock_guard<std::mutex> g(m_);
                arrivals_.push_back({conn, cmd, v});
            }
            s.encode();
            int ack = 1;
            if (!s.route(ack) || !s.endofrecord(TRUE)) break;
            ++served;
            if (close_after_ && served >= close_after_) break;
        }
    }

    Kind kind_;
    std::string path_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> close_after_{0};
    std::atomic<int> drop_after_{0};
    std::atomic<int> eots_{0};
    std::atomic<int> connections_{0};
    std::atomic<int> closed_{0};
    std::atomic<int> refused_{0};
    std::mutex m_;
    std::vector<Arrival> arrivals_;
};

}  // namespace zvtest
