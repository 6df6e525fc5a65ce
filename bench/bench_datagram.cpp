// Datagram drop rate of a daemon under a stream of well-framed datagrams: 5,000 and
// 20,000 a second for two seconds to zv_testdaemon (private munged). "replayed": one
// credential over and over, each copy to be refused; "distinct": a fresh credential in
// every datagram, so that each needs its own MUNGE decode (its body is no command).
// "looked_at" counts those the daemon checked; the rest were lost; "checked_per_s" is
// their rate until the last was checked and "munged_cpu" the CPUs munged used meanwhile.
// Raw references: a bare socket drained by one thread at the same rate, and the private
// munged's decode rate (the bound of the distinct case) by its thread count, for 16
// client threads side by side and for one.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "munge_fixture.h"
#include "net/Auth.h"
#include "testsupport.h"

namespace {

constexpr int kSeconds = 2;

// A real datagram (its first copy is taken; every later one is a replay).
std::string junk() {
    string out;
    char body[16] = {};
    zv::auth::wrapDatagram(out, body, sizeof body);
    return std::string(out.data(), out.size());
}

// n datagrams, each with a credential of its own (made by 16 threads).
std::vector<std::string> distinct(int n) {
    std::vector<std::string> v(static_cast<size_t>(n));
    std::vector<std::thread> t;
    for (int k = 0; k < 16; ++k)
        t.emplace_back([&, k] {
            for (int i = k; i < n; i += 16) v[static_cast<size_t>(i)] = junk();
        });
    for (auto& x : t) x.join();
    return v;
}

// Sends rate datagrams a second for kSeconds, the i-th being d[i % d.size()];
// answers the count sent.
int sendAt(int port, const std::vector<std::string>& d, int rate) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto t0 = std::chrono::steady_clock::now();
    int sent = 0;
    for (int i = 0; i < rate * kSeconds; ++i) {
        auto due = t0 + std::chrono::microseconds(static_cast<long long>(i) * 1000000 / rate);
        std::this_thread::sleep_until(due);
        const std::string& one = d[static_cast<size_t>(i) % d.size()];
        if (::sendto(fd, one.data(), one.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) > 0) ++sent;
    }
    ::close(fd);
    return sent;
}

// Datagrams the daemon's queue turned away, from its summary lines (at most one a second,
// so the last second's may be missing); the rest of the loss is in the socket buffer.
double queueDrops(const std::string& text) {
    double n = 0;
    const std::string tail = " datagrams dropped:";
    for (size_t p = text.find(tail); p != std::string::npos; p = text.find(tail, p + 1)) {
        // The count opens its line.
        size_t b = text.rfind('\n', p);
        b = b == std::string::npos ? 0 : b + 1;
        n += std::atof(text.substr(b, p - b).c_str());
    }
    return n;
}

// CPU seconds a process (all its threads) has used so far.
double cpuSeconds(pid_t pid) {
    std::string stat = zvtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    if (p == std::string::npos) return 0;
    // After the name: state, then fields 4..13; utime and stime are fields 14 and 15.
    std::istringstream in(stat.substr(p + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) in >> skip;
    double utime = 0, stime = 0;
    in >> utime >> stime;
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

void BM_DaemonDatagramDrops(benchmark::State& st) {
    zvtest::MungeDaemon munge(true);
    if (!munge.ok()) {
        st.SkipWithError(munge.error().c_str());
        return;
    }
    zvtest::TempDir dir;
    int port = zvtest::freePort();
    zvtest::Child daemon({std::string(ZV_BUILD_DIR) + "/platform/testdaemon/zv_testdaemon", "-f"},
                         {munge.envEntry(), "ZV_TESTDAEMON_UDP=" + std::to_string(port)},
                         dir.file("daemon.out"));
    zvtest::waitFor(
        [&] { return zvtest::readFile(dir.file("daemon.out")).find("ready") != std::string::npos; });
    const int rate = static_cast<int>(st.range(0));
    const bool fresh = st.range(1) != 0;
    // A replayed copy is refused; a fresh credential is taken, and its body is no command.
    const std::string line = fresh ? "Malformed datagram from" : "refused: authentication failed.";
    double looked = 0, sent = 0, queued_out = 0, checkedRate = 0, mungedCpu = 0;
    for (auto _ : st) {
        st.PauseTiming();
        std::vector<std::string> d = fresh ? distinct(rate * kSeconds) : std::vector<std::string>{junk()};
        st.ResumeTiming();
        size_t before = count(zvtest::readFile(dir.file("daemon.out")), line);
        double queueBefore = queueDrops(zvtest::readFile(dir.file("daemon.out")));
        double cpuBefore = cpuSeconds(munge.pid());
        auto t0 = std::chrono::steady_clock::now();
        sent = sendAt(port, d, rate);
        // Whatever still waits in the socket buffer or the queue is checked too.
        size_t last = 0, now = 0;
        auto grew = std::chrono::steady_clock::now();
        do {
            last = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            now = count(zvtest::readFile(dir.file("daemon.out")), line);
            if (now != last) grew = std::chrono::steady_clock::now();
        } while (now != last);
        double busy = std::chrono::duration<double>(grew - t0).count();
        looked = static_cast<double>(now - before) + (fresh ? 0 : 1);  // the first copy is accepted
        queued_out = queueDrops(zvtest::readFile(dir.file("daemon.out"))) - queueBefore;
        // Checked a second, from the first send to the last poll that saw the count grow.
        checkedRate = busy > 0 ? static_cast<double>(now - before) / busy : 0;
        mungedCpu = busy > 0 ? (cpuSeconds(munge.pid()) - cpuBefore) / busy : 0;
    }
    st.counters["queue_dropped"] = queued_out;
    st.counters["sent"] = sent;
    st.counters["looked_at"] = looked;
    st.counters["drop_pct"] = sent > 0 ? 100.0 * (sent - looked) / sent : 0;
    st.counters["checked_per_s"] = checkedRate;
    st.counters["munged_cpu"] = mungedCpu;
}
BENCHMARK(BM_DaemonDatagramDrops)
    ->ArgNames({"rate", "distinct"})
    ->ArgsProduct({{5000, 20000}, {0, 1}})
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RawSocketDrops(benchmark::State& st) {
    int port = zvtest::freePort();
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{0, 300000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    double got = 0, sent = 0;
    for (auto _ : st) {
        std::atomic<long> n{0};
        std::thread reader([&] {
            char buf[65536];
            while (::recv(fd, buf, sizeof buf, 0) > 0) ++n;
        });
        sent = sendAt(port, {std::string(200, 'x')}, static_cast<int>(st.range(0)));
        reader.join();
        got = static_cast<double>(n.load());
    }
    ::close(fd);
    st.counters["sent"] = sent;
    st.counters["looked_at"] = got;
    st.counters["drop_pct"] = sent > 0 ? 100.0 * (sent - got) / sent : 0;
}
BENCHMARK(BM_RawSocketDrops)
    ->Arg(5000)
    ->Arg(20000)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The private munged's decode rate with its own thread count, for clients threads
// decoding fresh credentials side by side (16 as the daemon's workers, or 1).
void BM_MungeDecodeRate(benchmark::State& st) {
    zvtest::MungeDaemon munge(true, static_cast<int>(st.range(0)));
    const int clients = static_cast<int>(st.range(1));
    if (!munge.ok()) {
        st.SkipWithError(munge.error().c_str());
        return;
    }
    double rate = 0, mungedCpu = 0;
    for (auto _ : st) {
        st.PauseTiming();
        std::vector<std::string> creds(20000);
        for (auto& c : creds) {
            string one;
            zv::auth::makeCredential(one, "x", 1);
            c = one.c_str();
        }
        st.ResumeTiming();
        std::atomic<size_t> next{0};
        double cpuBefore = cpuSeconds(munge.pid());
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> t;
        for (int k = 0; k < clients; ++k)
            t.emplace_back([&] {
                for (size_t i = next++; i < creds.size(); i = next++) {
                    zv::PeerIdentity who;
                    string body;
                    zv::auth::verifyCredential(creds[i].c_str(), who, &body);
                }
            });
        for (auto& x : t) x.join();
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        rate = static_cast<double>(creds.size()) / took;
        mungedCpu = (cpuSeconds(munge.pid()) - cpuBefore) / took;
    }
    st.counters["decodes_per_s"] = rate;
    st.counters["munged_cpu"] = mungedCpu;
}
BENCHMARK(BM_MungeDecodeRate)
    ->ArgNames({"munged_threads", "clients"})
    ->ArgsProduct({{2, 4, 8, 16}, {1, 16}})
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
