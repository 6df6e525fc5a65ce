// A parallel step's network tables on the node daemon beside a raw reference of the
// same run:
//   local_tables: 64 tasks x 4 instances: windows allocated, tables built, records
//     31 and 110 saved in a status file (synced); reference: a raw write and fsync of
//     the same bytes.
//   table_routing: one 64-entry table encoded and decoded as NetworkTable 212 carries
//     it; reference: memcpy of the same bytes.
//   kept_connection: NetworkTable 212 with a 64-entry table on one kept loopback TCP
//     connection, the node daemon's halves of the wire on both ends, the receiver a
//     node below the sender in the step's tree (each table relayed down, added to the
//     final table, loaded); reference: a raw round trip of the same request bytes and
//     the same answer bytes on such a connection (write, read, no decoding).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CommandDriver.h"
#include "NetworkTables.h"
#include "RouteWord.h"
#include "TransAction.h"
#include "bench_support.h"
#include "cmds/StepCmds.h"
#include "process/StatusFile.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace {

std::string benchDir() {
    static std::string d = [] {
        char tmpl[] = "/tmp/zvbench.nt.XXXXXX";
        const char* p = ::mkdtemp(tmpl);
        return std::string(p ? p : "/tmp");
    }();
    return d;
}

std::vector<ZvAdapter> adapters() {
    ZvAdapter sw{"sn0", "10.1.0.5", "255.255.0.0", 0, 0, {}};
    sw.adapter_type = ZvAdapter::TYPE_SWITCH;
    sw.network_id = 7;
    for (int w = 1; w <= 256; ++w) sw.window_ids.push_back(w);
    ZvAdapter agg{"agg0", "0.0.0.0", "0.0.0.0", 0, ZvAdapter::AGGREGATE, {sw}};
    agg.adapter_type = ZvAdapter::TYPE_AGGREGATE;
    agg.network_id = 7;
    return {agg};
}

void BM_local_tables(benchmark::State& st) {
    StartdNetworkManager nm;
    nm.configure(adapters());
    ZvNetworkUsage u;
    u.network_id = 7;
    u.instances = 4;
    std::vector<StartdNetworkManager::NodeTask> tasks;
    for (int t = 0; t < 64; ++t) tasks.push_back({t, false});
    StatusFile file(benchDir(), "bench.1.0");
    file.remove();
    file.create();
    for (auto _ : st) {
        std::vector<ZvSwitchTable*> tables;
        for (int i = 0; i < 4; ++i) {
            auto* t = new ZvSwitchTable();
            t->get_ref("bench");
            t->table_index = i;
            t->network_id = 7;
            tables.push_back(t);
        }
        if (!nm.buildLocalPartialNetworkTables(u, tasks, tables)) st.SkipWithError("no windows");
        int records = 0;
        std::string block = zv::encodeLocalTables(tables, records);
        if (st.range(0))
            file.saveAll(
                {StatusFile::record(31, static_cast<int32_t>(records)), StatusFile::record(110, block)});
        for (ZvSwitchTable* t : tables) {
            nm.releaseTable(t);
            t->rel_ref("bench");
        }
    }
    file.remove();
}
// Argument 0: built only; 1: built and saved.
BENCHMARK(BM_local_tables)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_local_tables_raw(benchmark::State& st) {
    std::string block(static_cast<size_t>(4 * 65) * zv::kNetworkRecordSize, 'x');
    std::string path = benchDir() + "/raw";
    for (auto _ : st) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int32_t n = 4 * 65;
        if (::write(fd, &n, sizeof n) != sizeof n ||
            ::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
            st.SkipWithError("write");
        ::fsync(fd);
        ::close(fd);
    }
    ::unlink(path.c_str());
}
BENCHMARK(BM_local_tables_raw)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

ZvSwitchTable* table64() {
    auto* t = new ZvSwitchTable();
    t->get_ref("bench");
    t->step_id = "bench.1.0";
    t->protocol = "MPI";
    for (int k = 0; k < 64; ++k) {
        ZvAdapterUsage u;
        u.window = k + 1;
        u.text = "sn0";
        u.interface_address = "10.1.0.5";
        t->appendTask(k, u);
    }
    return t;
}

void BM_table_routing(benchmark::State& st) {
    ZvSwitchTable* t = table64();
    for (auto _ : st) {
        MemoryRecordStream s;
        s.encode();
        t->route(s);
        s.endofrecord(TRUE);
        const std::vector<char>& b = s.bytes();
        MemoryRecordStream in(b.data(), b.size());
        in.decode();
        auto* back = new ZvSwitchTable();
        back->get_ref("bench");
        in.skiprecord();
        if (!back->route(in)) st.SkipWithError("decode");
        back->rel_ref("bench");
    }
    t->rel_ref("bench");
}
BENCHMARK(BM_table_routing)->Unit(benchmark::kMicrosecond);

void BM_table_routing_raw(benchmark::State& st) {
    ZvSwitchTable* t = table64();
    MemoryRecordStream s;
    s.encode();
    t->route(s);
    s.endofrecord(TRUE);
    std::vector<char> src = s.bytes(), dst(src.size());
    for (auto _ : st) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
    }
    t->rel_ref("bench");
}
BENCHMARK(BM_table_routing_raw)->Unit(benchmark::kMicrosecond);

// ---- 212 on one kept connection

// A connected loopback TCP pair (client, server), as node daemons talk; false with
// the benchmark skipped when there is none.
bool tcpPair(benchmark::State& st, int& client, int& server) {
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (l >= 0) ::close(l);
        st.SkipWithError("loopback");
        return false;
    }
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    server = ok ? ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::close(l);
    if (server < 0) {
        st.SkipWithError("loopback");
        return false;
    }
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

// The receiving node's step: below n1 in the tree, no children, 64 tasks.
StepNetworks& receivingStep() {
    static StepNetworks* nets = [] {
        auto* n = new StepNetworks();
        n->setTree(string("n2"), string("n1"), 1, {});
        n->setTotalTasks(64);
        StepNetworks::Hooks h;
        h.send = [](const string&, ZvSwitchTable*) { return true; };
        h.load = [n](ZvSwitchTable* f) {
            n->local.writeLock();
            n->local.markLoaded(f);
            n->local.unlock();
        };
        h.ready = [] {};
        n->setHooks(h);
        return n;
    }();
    return *nets;
}

// NetworkTableCmd 212 of t between two node daemons: answered 1.
auto tableOut(ZvSwitchTable* t) {
    return zvbench::OutboundBody(CMD_NetworkTableCmd, ZV_ROUTE_STARTD, ZV_ROUTE_STARTD, [t](ZvStream& s) {
        int ack = 0;
        return zv::sendNetworkTable(s, t, ack) == zv::TableSent::Answered && ack == 1;
    });
}

class TableIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override {
        auto* t = new ZvSwitchTable();
        t->get_ref("bench");
        int ack =
            zv::receiveNetworkTable(*stream, t) ? receivingStep().receivedFromPeer(string("n1"), t) : -1;
        t->rel_ref("bench");
        result = zv::answerNetworkTable(*stream, ack);
    }
};

constexpr int kPerConnection = 2000;

void BM_kept_connection(benchmark::State& st) {
    ZvSwitchTable* t = table64();
    long done = 0;
    for (auto _ : st) {
        int c = -1, sv = -1;
        if (!tcpPair(st, c, sv)) break;
        std::thread server([sv] {
            NetRecordStream s(new FileDesc(sv, FileDesc::TCP), true);
            zvbench::serveKeptConnection(s, nullptr, nullptr,
                                         {{CMD_NetworkTableCmd, &CommandDriver<TableIn>::run}});
        });
        int failed = 0;
        {
            NetRecordStream s(new FileDesc(c, FileDesc::TCP), true);
            for (int i = 0; i < kPerConnection; ++i) {
                auto out = tableOut(t);
                if (!out.executeCommand(&s)) ++failed;
                out.stream = nullptr;
            }
        }
        server.join();
        if (failed) st.SkipWithError("a table was not answered 1");
        done += kPerConnection;
    }
    st.counters["per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
    t->rel_ref("bench");
}
BENCHMARK(BM_kept_connection)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// All n bytes through io (::read or ::write) on fd; false on an error or an end.
template <class Io, class Byte>
bool allBytes(Io io, int fd, Byte* p, size_t n) {
    while (n) {
        ssize_t k = io(fd, p, n);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

void BM_kept_connection_raw(benchmark::State& st) {
    // The request and answer bytes of one 212 as the wire carries them.
    ZvSwitchTable* t = table64();
    MemoryRecordStream req;
    req.encode();
    zv::writeTransactionHeader(req, zv_route_word(ZV_ROUTE_STARTD, ZV_ROUTE_STARTD, CMD_NetworkTableCmd));
    req.setRouteFlag(zv::kNetworkTableRoute);
    t->route(req);
    req.endofrecord(TRUE);
    MemoryRecordStream ans;
    ans.encode();
    int one = 1;
    ans.route(one);
    ans.endofrecord(TRUE);
    t->rel_ref("bench");
    const std::vector<char> rq = req.bytes(), an = ans.bytes();
    st.counters["request_bytes"] = static_cast<double>(rq.size());
    long done = 0;
    for (auto _ : st) {
        int c = -1, sv = -1;
        if (!tcpPair(st, c, sv)) break;
        std::thread server([sv, &rq, &an] {
            std::vector<char> in(rq.size());
            for (int i = 0; i < kPerConnection; ++i)
                if (!allBytes(::read, sv, in.data(), in.size()) ||
                    !allBytes(::write, sv, an.data(), an.size()))
                    break;
            ::close(sv);
        });
        std::vector<char> back(an.size());
        int failed = 0;
        for (int i = 0; i < kPerConnection; ++i)
            if (!allBytes(::write, c, rq.data(), rq.size()) || !allBytes(::read, c, back.data(), back.size()))
                ++failed;
        ::close(c);
        server.join();
        if (failed) st.SkipWithError("raw round trip");
        done += kPerConnection;
    }
    st.counters["per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_kept_connection_raw)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
