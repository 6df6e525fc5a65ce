// A tiny serving loop for tests: accepts on 127.0.0.1:port, authenticates, and runs
// the command driver function registered for each arriving command number until the
// end-of-transmission command, a failed run or an unknown command.
#pragma once

#include <atomic>
#include <map>

#include "CommandDriver.h"
#include "net/Machine.h"
#include "test_server.h"

namespace zvtest {

class DispatchServer {
public:
    // port 0 picks a free one.
    DispatchServer(int port, std::map<int, CommandRunFcn> table)
        : table_(std::move(table)), server_(options(port), [this](Incoming& in) { return serve(in); }) {
        server_.onOpen([this](NetRecordStream& s, const zv::PeerIdentity& who) {
            peer_ =
                Machine::get_machine_for_peer(reinterpret_cast<const sockaddr*>(&who.addr), sizeof who.addr);
            s.peer_authenticated = who.authenticated;
            s.peer_uid = who.uid;
            s.peer_gid = who.gid;
            zv_set_current_peer(peer_);
            return true;
        });
        server_.onClose([](bool) { zv_set_current_peer(nullptr); });
        server_.start();
    }
    bool ok() const { return server_.ok(); }
    int port() const { return server_.port(); }
    int served() const { return served_; }

private:
    static TestServer::Options options(int port) {
        TestServer::Options o;
        o.port = port;
        o.backlog = 64;
        o.readTimeoutMs = 10000;
        return o;
    }
    bool serve(Incoming& in) {
        auto it = table_.find(in.command);
        if (it == table_.end() || !peer_) return false;
        ++served_;
        return it->second(in.stream, peer_, nullptr) != 0;
    }

    std::map<int, CommandRunFcn> table_;
    Machine* peer_ = nullptr;  // the connection's, on the serving thread
    std::atomic<int> served_{0};
    TestServer server_;
};

}  // namespace zvtest
