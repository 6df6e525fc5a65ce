// A tiny receiving end for send-queue tests: accepts on loopback TCP or a Unix path
// (or receives datagrams), runs the server handshake, then reads transactions (header,
// one int) and answers each with an int ack. Records what arrived, per connection.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "test_server.h"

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
    explicit LoopServer(Kind kind, const std::string& path = std::string())
        : server_(options(kind, path), [this](Incoming& in) { return serve(in); }) {
        server_.onRefused([this] {
            ++refused_;
            ++closed_;
        });
        server_.onOpen([this](NetRecordStream&, const zv::PeerIdentity&) {
            ++connections_;
            served_ = 0;
            return true;
        });
        server_.onClose([this](bool eot) {
            if (eot) ++eots_;
            ++closed_;
        });
        server_.onDatagram([this](int fd) { datagram(fd); });
        server_.start();
    }

    int port() const { return server_.port(); }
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
    static TestServer::Options options(Kind kind, const std::string& path) {
        TestServer::Options o;
        o.kind = kind == UNIX ? TestServer::UNIX : kind == UDP ? TestServer::UDP : TestServer::TCP;
        o.path = path;
        return o;
    }

    void datagram(int fd) {
        char buf[70000];
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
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

    // One transaction: its int, answered with an int ack.
    bool serve(Incoming& in) {
        NetRecordStream& s = in.stream;
        int v = 0;
        if (!s.route(v)) return false;
        if (drop_after_ && served_ >= drop_after_) return false;
        {
            std::lock_guard<std::mutex> g(m_);
            arrivals_.push_back({in.connection, in.command, v});
        }
        s.encode();
        int ack = 1;
        if (!s.route(ack) || !s.endofrecord(TRUE)) return false;
        ++served_;
        return !(close_after_ && served_ >= close_after_);
    }

    std::atomic<int> close_after_{0};
    std::atomic<int> drop_after_{0};
    std::atomic<int> eots_{0};
    std::atomic<int> connections_{0};
    std::atomic<int> closed_{0};
    std::atomic<int> refused_{0};
    int served_ = 0;  // answered transactions of the connection being served
    std::mutex m_;
    std::vector<Arrival> arrivals_;
    TestServer server_;
};

}  // namespace zvtest
