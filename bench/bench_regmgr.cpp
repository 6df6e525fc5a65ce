// Region manager: 10,000 interfaces (5,000 machines with two each) beating once a
// second. Heartbeat batches applied, one missed-heartbeat pass over all records,
// the 206 of 1,000 machines encoded and decoded, and loopback datagrams received
// by a listener of the region manager's kind (poll, recvfrom of 64 bytes, queue).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "HeartbeatTracker.h"
#include "base/printer.h"
#include "net/HeartbeatStatus.h"

namespace {

constexpr int kMachines = 5000;

std::string name(int i) { return "10.99." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

struct Region {
    HeartbeatTracker t;
    // Simulated clock, advanced by hand in the benchmarks, so lateness does not depend on how long
    // a run takes.
    int64_t now = 1000000;
    std::vector<HeartbeatTracker::Heartbeat> beats;
    Region() {
        // Must precede the get_machine calls below, whose results are cast to RegMgrMachine and
        // used at once.
        Machine::_allocFcn = &RegMgrMachine::allocRegMgrMachine;
        // Captures this, so a Region must stay where it was built; get() keeps the one instance in
        // a static.
        t.clock = [this] { return now; };
        t.interval = 1;
        t.retries = 3;
        auto ifc = [](const std::string& n, const std::string& a) {
            ZvAdapter x;
            x.name = n.c_str();
            x.address = a.c_str();
            x.netmask = "255.255.0.0";
            return x;
        };
        // Both share a /16 with the machines' eth0 or eth1. The loop's third octet stops at 19, so
        // 255.254 cannot collide.
        t.setLocalAdapters("rm", {ifc("eth0", "10.1.255.254"), ifc("eth1", "10.2.255.254")});
        for (int i = 0; i < kMachines; ++i) {
            std::string tail = std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
            // Numeric names: the registry resolves each name, and these need no resolver.
            auto* m = dynamic_cast<RegMgrMachine*>(Machine::get_machine(name(i).c_str()));
            // Held across both the adapter change and the rebuild that reads it.
            m->lock("bench");
            m->adapters = {ifc("eth0", "10.1." + tail), ifc("eth1", "10.2." + tail)};
            int rc = 0;
            t.rebuildMachine(m, rc)->rel_ref("bench");
            m->unlock("bench");
            // Beats are keyed by interface address, not machine name, hence two entries per
            // machine.
            beats.emplace_back(string(("10.1." + tail).c_str()), now);
            beats.emplace_back(string(("10.2." + tail).c_str()), now);
        }
    }
    // Built on first use, before the caller's timed loop, then shared: clock and stamps carry over
    // from one benchmark to the next.
    static Region& get() {
        static Region r;
        return r;
    }
};

void quiet() {
    // Static because its address becomes the default printer and must outlive this call.
    static Printer p(new PrinterToFile(nullptr, nullptr, 0), 0);
    Printer::setDefPrinter(&p);
}

// One second's heartbeats of the whole region, as the updater applies them.
void BM_HeartbeatBatch(benchmark::State& st) {
    quiet();
    Region& r = Region::get();
    for (auto _ : st) {
        // The clock moves before the stamping, so every batch carries the current second.
        ++r.now;
        for (auto& b : r.beats) b.second = r.now;
        r.t.heartbeatsReceived(r.beats);
        r.t.takeStatusChanges();
    }
    st.counters["heartbeats/s"] = benchmark::Counter(static_cast<double>(r.beats.size()) * st.iterations(),
                                                     benchmark::Counter::kIsRate);
}

// Raw reference: the same 10,000 addresses looked up and stamped in a plain map.
void BM_RawMapStamp(benchmark::State& st) {
    quiet();
    Region& r = Region::get();
    std::map<std::string, int64_t> plain;
    // Every key is inserted here, so the timed find always hits and its result can be dereferenced
    // unchecked.
    for (auto& b : r.beats) plain[b.first.c_str()] = 0;
    for (auto _ : st) {
        ++r.now;
        for (auto& b : r.beats) plain.find(b.first.c_str())->second = r.now;
        benchmark::DoNotOptimize(plain.size());
    }
}

// One missed-heartbeat pass over 10,000 records, none of them late.
void BM_MissPass(benchmark::State& st) {
    quiet();
    Region& r = Region::get();
    // Applies the stamps the beats already hold. The clock stands still during the loop, so no
    // record ages between passes.
    r.t.heartbeatsReceived(r.beats);
    for (auto _ : st) r.t.missPass();
}

// The 206 of 1,000 machines: built and decoded.
void BM_HeartbeatStatus1000(benchmark::State& st) {
    quiet();
    Region& r = Region::get();
    std::vector<HeartbeatTracker::StatusChange> changes;
    for (int i = 0; i < 1000; ++i) changes.emplace_back(string(name(i).c_str()), string(""));
    for (auto _ : st) {
        std::vector<ZvHeartbeatMachine> ms = r.t.heartbeatMachines(changes);
        bool ok = false;
        std::vector<char> b = zv::encodeHeartbeatStatus(ms, ZV_ROUTE_RESMGR, ok);
        std::vector<ZvHeartbeatMachine> back;
        zv::decodeHeartbeatStatus(b.data(), b.size(), back);
        benchmark::DoNotOptimize(back.size());
    }
}

// 50,000 datagrams sent within a second to a listener on loopback: received share.
void BM_Datagrams50k(benchmark::State& st) {
    quiet();
    for (auto _ : st) {
        int rx = ::socket(AF_INET, SOCK_DGRAM, 0), tx = ::socket(AF_INET, SOCK_DGRAM, 0);
        int size = 4 << 20;
        ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        // The port stays zero, so bind picks a free one; getsockname then writes it into a, which
        // sendto uses as the destination.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
        std::atomic<bool> done{false};
        std::mutex m;
        std::vector<HeartbeatTracker::Heartbeat> queue;
        // Plain long: only the listener writes it, and it is read after join.
        long got = 0;
        std::thread listener([&] {
            char buf[64];
            for (;;) {
                pollfd p{rx, POLLIN, 0};
                if (::poll(&p, 1, 200) <= 0) {
                    // Checked only when poll finds nothing for 200 ms, so datagrams still buffered
                    // are drained before the thread ends.
                    if (done.load()) return;
                    continue;
                }
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                ssize_t n = ::recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
                // Six is the length of the "ZV_HB\n" payload; other sizes are not counted.
                if (n == 6) {
                    char text[INET_ADDRSTRLEN];
                    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
                    std::lock_guard<std::mutex> g(m);
                    queue.emplace_back(string(text), 0);
                    ++got;
                }
            }
        });
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 50000; ++i) {
            ::sendto(tx, "ZV_HB\n", 6, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
            // Paces bursts of 500 against absolute deadlines: i = 499 waits until 10 ms, i = 49999
            // until 1 s. A late burst does not shift later ones.
            if (i % 500 == 499)
                std::this_thread::sleep_until(start + std::chrono::microseconds(20 * (i + 1)));
        }
        done.store(true);
        listener.join();
        ::close(rx);
        ::close(tx);
        // Assigned, not summed, so the last iteration's share is the one reported.
        st.counters["received_%"] = 100.0 * static_cast<double>(got) / 50000.0;
    }
}

}  // namespace

BENCHMARK(BM_RawMapStamp)->Unit(benchmark::kMillisecond);
// Runs after BM_RawMapStamp, which advances the clock without telling the tracker, and restamps
// the beats that BM_MissPass applies next.
BENCHMARK(BM_HeartbeatBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MissPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeartbeatStatus1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Datagrams50k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
