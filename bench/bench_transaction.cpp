// Round trip of an empty transaction through a send queue on a kept Unix-domain
// connection, queued (two thread hand-offs) and sent directly by the caller, against
// raw round trips on a Unix-domain socket (and TCP), and fan-out of a tree message to
// 32 receivers. Unix-domain sockets carry the queue and the tree so that no credential
// service is needed. The sockets live in a private directory removed at exit.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CommandDriver.h"
#include "bench_support.h"
#include "cmds/FrameCmds.h"
#include "cmds/TreeCmds.h"
#include "net/Auth.h"
#include "net/Framing.h"
#include "net/Hierarchical.h"
#include "net/Machine.h"
#include "net/MachineQueue.h"
#include "stream/FileDesc.h"
#include "sync/Event.h"

namespace {

using zvbench::tmpDir;
using zvbench::UnixServer;

using zvbench::PingIn;

// Outbound: empty body, waits for the answer, then signals.
class PingOut : public OutboundTransAction {
public:
    // The Event is borrowed: it has to outlive the transaction's dequeued(), which is why callers
    // wait on it before it leaves scope.
    explicit PingOut(Event* e) : OutboundTransAction(CMD_Ping, ZV_STREAM_SOCKET), e_(e) {}
    void do_command() override {
        int a = 0;
        // The request record has to go out before decode() turns the stream to reading. The &&
        // chain stops at the first failure, so a failed send does not wait for an answer. The 1
        // sent by PingIn lands in a and is not compared.
        result = stream->endofrecord(TRUE) && (stream->decode(), stream->skiprecord()) && stream->route(a);
    }
    void dequeued() override {
        OutboundTransAction::dequeued();
        // Posted last, since this wakes the thread whose stack holds the Event. The waiter takes
        // any value but 1 as a failure.
        e_->post(result);
    }

private:
    Event* e_;
};

void queueRoundTrip(benchmark::State& st, bool direct) {
    std::string path = tmpDir() + (direct ? "/direct.sock" : "/ping.sock");
    // Listening once constructed, so the first connect finds it.
    UnixServer server(path, {{CMD_Ping, CommandDriver<PingIn>::run}});
    MachineQueue* q = new MachineQueue(path.c_str(), ZV_STREAM_SOCKET);
    q->setIdleTime(10000);
    {
        // Opens the connection that the measured round trips keep.
        Event e;
        // Queued even when direct is set, so connecting and the handshake stay outside the timed
        // loop.
        q->enQueue(new PingOut(&e));
        if (e.wait() != 1) st.SkipWithError("send failed");
    }
    for (auto _ : st) {
        // One Event per round trip: wait() holds the iteration until dequeued() posts, so a single
        // transaction is in flight.
        Event e;
        if (direct)
            q->enQueueDirect(new PingOut(&e));
        else
            q->enQueue(new PingOut(&e));
        if (e.wait() != 1) st.SkipWithError("send failed");
    }
    st.counters["connections"] = q->connectionCount();
    st.counters["direct"] = q->directCount();
    // Given up before server is destroyed, whose destructor joins the threads still serving
    // connections.
    q->rel_ref("bench");
}
void BM_QueueEmptyTransactionRoundTrip(benchmark::State& st) { queueRoundTrip(st, false); }
void BM_QueueDirectTransactionRoundTrip(benchmark::State& st) { queueRoundTrip(st, true); }
// Timed by the wall clock, because the caller mostly sleeps in wait() while other threads do the
// work.
BENCHMARK(BM_QueueEmptyTransactionRoundTrip)->UseRealTime();
BENCHMARK(BM_QueueDirectTransactionRoundTrip)->UseRealTime();

void rawRoundTrip(benchmark::State& st, int family) {
    int lfd = ::socket(family, SOCK_STREAM, 0);
    std::string path = tmpDir() + "/raw.sock";
    if (family == AF_UNIX) {
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        // A longer path is cut to fit and still terminated. The unlink below clears a leftover
        // socket file, on which bind would fail.
        std::snprintf(un.sun_path, sizeof un.sun_path, "%s", path.c_str());
        ::unlink(path.c_str());
        ::bind(lfd, reinterpret_cast<sockaddr*>(&un), sizeof un);
    } else {
        // sin_port stays 0, so the kernel picks a free port; getsockname below learns which.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ::listen(lfd, 1);
    // Large enough for either family; getsockname sets len to the real address length that connect
    // needs.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&ss), &len);
    int c = ::socket(family, SOCK_STREAM, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&ss), len);
    // One thread can connect and then accept, because the listen backlog completes the connection
    // first.
    int s = ::accept(lfd, nullptr, nullptr);
    int one = 1;
    if (family == AF_INET) {
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // Answers each 12 bytes with the first 8 of them, until a read comes up short.
    std::thread echo([s] {
        char b[16];
        while (::read(s, b, 12) == 12)
            if (::write(s, b, 8) != 8) break;
    });
    char buf[16] = {};
    for (auto _ : st) {
        if (::write(c, buf, 12) != 12 || ::read(c, buf, 8) != 8) st.SkipWithError("io");
    }
    ::close(c);
    // Returns only because c is closed first: the echo thread then reads 0 bytes and leaves its
    // loop. It uses s until then, so s is closed afterwards.
    echo.join();
    ::close(s);
    ::close(lfd);
    if (family == AF_UNIX) ::unlink(path.c_str());
}
void BM_RawTcpRoundTrip(benchmark::State& st) { rawRoundTrip(st, AF_INET); }
void BM_RawUnixRoundTrip(benchmark::State& st) { rawRoundTrip(st, AF_UNIX); }
BENCHMARK(BM_RawTcpRoundTrip)->UseRealTime();
BENCHMARK(BM_RawUnixRoundTrip)->UseRealTime();

class BenchPayload : public HierarchicalData {
public:
    int type() const override { return ZV_CONTEXT; }
    // Must equal the number registered with ContextFactory below, by which a receiver creates the
    // object to decode into.
    int sub_type() const override { return 9102; }
    int route(ZvStream& s) override { return s.route(v); }
    int v = 7;
};

void BM_HierarchicalFanout32(benchmark::State& st) {
    ContextFactory::add_context_allocator(9102, []() -> Context* { return new BenchPayload; });
    HierarchicalCommunique::setAddressResolver(zvbench::resolveInTmpDir);
    std::vector<std::unique_ptr<UnixServer>> nodes;
    // Names must agree with the resolver: destination "n7" becomes <tmpDir>/n7.sock, where server
    // 7 listens.
    for (int i = 0; i < 32; ++i)
        nodes.push_back(std::make_unique<UnixServer>(
            tmpDir() + "/n" + std::to_string(i) + ".sock",
            std::map<int, CommandRunFcn>{
                {CMD_HierarchicalMessageCmd, CommandDriver<HierarchicalMessageIn>::run}}));
    for (auto _ : st) {
        HierarchicalCommunique c(ZV_ROUTE_SCHEDD, ZV_ROUTE_STARTD, 0);
        // With 4, two levels hold at most 4 + 16 = 20 receivers, so 32 need a third.
        c.fanout(static_cast<int>(st.range(0)));
        c.originator("origin");
        for (int i = 0; i < 32; ++i) c.addDestination(string("n") + string(std::to_string(i).c_str()));
        c.data(new BenchPayload);
        if (c.rootSend() != 0) st.SkipWithError("failures");
    }
}
// Fan-out 32: the root reaches all receivers at once; fan-out 4: a tree of depth 3.
BENCHMARK(BM_HierarchicalFanout32)->Arg(32)->Arg(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return zvbench::runBenchmarks(argc, argv); }
