// What the transaction benchmarks share: a private directory for their sockets
// (removed by runBenchmarks at exit), a Unix-domain listener that serves every
// connection as the frame serves a kept one, a tree resolver onto sockets in that
// directory, and latency samples reported as percentiles.
#pragma once

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CommandDriver.h"
#include "net/Auth.h"
#include "net/Framing.h"
#include "net/Machine.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace zvbench {

using Clock = std::chrono::steady_clock;

inline std::string tmpDir() {
    static std::string d = [] {
        char t[] = "/tmp/zvbench.XXXXXX";
        const char* made = ::mkdtemp(t);
        return std::string(made ? made : "/tmp");
    }();
    return d;
}

// Tree destinations by name onto "<tmpDir>/<name>.sock".
inline int resolveInTmpDir(const string& name, string& host, int& port) {
    host = string((tmpDir() + "/" + name.c_str() + ".sock").c_str());
    port = -1;
    return 1;
}

// Serves the transactions of one kept connection by their command until the peer
// ends it (end of transmission, EOF, an unknown command) or one fails.
inline void serveKeptConnection(NetRecordStream& s, Machine* peer, void* opaque,
                                const std::map<int, CommandRunFcn>& table) {
    for (;;) {
        s.decode();
        int version = 0;
        uint32_t word = 0;
        if (!s.skiprecord() || !zv::readTransactionHeader(s, version, word)) break;
        auto it = table.find(zv_route_command(word));
        if (zv_route_command(word) == 0 || it == table.end()) break;
        if (!it->second(s, peer, opaque)) break;
    }
}

// Serves commands on a Unix path until destroyed: each connection after the
// credential handshake, as from the machine named peer.
class UnixServer {
public:
    UnixServer(const std::string& path, std::map<int, CommandRunFcn> table, const char* peer = "localhost")
        : path_(path), table_(std::move(table)), peer_(peer) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        std::snprintf(un.sun_path, sizeof un.sun_path, "%s", path.c_str());
        ::unlink(path.c_str());
        (void)!::bind(fd_, reinterpret_cast<sockaddr*>(&un), sizeof un);
        ::listen(fd_, 64);
        thread_ = std::thread([this] { loop(); });
    }
    ~UnixServer() {
        stop_ = true;
        thread_.join();
        for (auto& t : conns_) t.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    UnixServer(const UnixServer&) = delete;
    UnixServer& operator=(const UnixServer&) = delete;

private:
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) conns_.emplace_back([this, c] { serve(c); });
        }
    }
    void serve(int c) {
        zv::PeerIdentity who;
        if (zv::auth::serverHandshake(c, who, 5000) != 0) {
            ::close(c);
            return;
        }
        NetRecordStream s(new FileDesc(c, FileDesc::UNIX_STREAM), true);
        s.setReadTimeout(2000);
        serveKeptConnection(s, Machine::get_machine(peer_), nullptr, table_);
    }
    std::string path_;
    std::map<int, CommandRunFcn> table_;
    const char* peer_;
    int fd_;
    std::thread thread_;
    std::vector<std::thread> conns_;
    std::atomic<bool> stop_{false};
};

// The reference transaction: an empty request answered by the int 1.
class PingIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override {
        int one = 1;
        stream->encode();
        result = stream->route(one) && stream->endofrecord(TRUE);
    }
};

// An outbound transaction of command from sender to receiver over a stream socket:
// its result is body(stream). What body refers to lives as long as the transaction.
template <class Body>
class OutboundBody : public OutboundTransAction {
public:
    OutboundBody(int command, int sender, int receiver, Body body)
        : OutboundTransAction(command, ZV_STREAM_SOCKET), body_(std::move(body)) {
        senderType = sender;
        receiverType = receiver;
    }
    void do_command() override { result = body_(*stream); }

private:
    Body body_;
};

// Latencies of the iterations of one benchmark, in milliseconds.
class Latencies {
public:
    void add(Clock::time_point since) {
        ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - since).count());
    }
    double percentile(double p) const {
        if (ms_.empty()) return 0;
        std::vector<double> v = ms_;
        std::sort(v.begin(), v.end());
        size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
        return v[std::min(i, v.size() - 1)];
    }
    // Counters <prefix>p50_ms and <prefix>p99_ms.
    void report(benchmark::State& state, const std::string& prefix = "") const {
        state.counters[prefix + "p50_ms"] = percentile(0.50);
        state.counters[prefix + "p99_ms"] = percentile(0.99);
    }

private:
    std::vector<double> ms_;
};

// The benchmarks' main: runs them, then removes the private directory.
inline int runBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(tmpDir(), ec);
    return 0;
}

}  // namespace zvbench
