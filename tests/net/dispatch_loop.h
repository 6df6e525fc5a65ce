// A tiny serving loop for tests: accepts on 127.0.0.1:port, authenticates, and runs
// the command driver function registered for each arriving command number until the
// end-of-transmission command, a failed run or an unknown command.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "CommandDriver.h"
#include "net/Auth.h"
#include "net/Framing.h"
#include "net/Machine.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace zvtest {

class DispatchServer {
public:
    // port 0 picks a free one.
    DispatchServer(int port, std::map<int, CommandRunFcn> table) : table_(std::move(table)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~DispatchServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    bool ok() const { return ok_; }
    int port() const { return port_; }
    int served() const { return served_; }

private:
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c >= 0) serve(c);
        }
    }
    void serve(int c) {
        zv::PeerIdentity who;
        if (zv::auth::serverHandshake(c, who, 5000) != 0) {
            ::close(c);
            return;
        }
        Machine* m = Machine::get_machine_for_peer(reinterpret_cast<sockaddr*>(&who.addr), sizeof who.addr);
        NetRecordStream s(new FileDesc(c, FileDesc::TCP), true);
        s.setReadTimeout(10000);
        s.peer_authenticated = who.authenticated;
        s.peer_uid = who.uid;
        s.peer_gid = who.gid;
        zv_set_current_peer(m);
        for (;;) {
            s.decode();
            int version = 0;
            uint32_t word = 0;
            if (!s.skiprecord() || !zv::readTransactionHeader(s, version, word)) break;
            int cmd = zv_route_command(word);
            auto it = table_.find(cmd);
            if (cmd == 0 || it == table_.end() || !m) break;
            ++served_;
            if (!it->second(s, m, nullptr)) break;
        }
        zv_set_current_peer(nullptr);
    }

    std::map<int, CommandRunFcn> table_;
    int fd_ = -1;
    int port_ = 0;
    bool ok_ = false;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
};

}  // namespace zvtest
