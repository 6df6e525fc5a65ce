// Datagram drop rate of a daemon under a stream of well-framed junk: 5,000 (and
// 20,000) datagrams a second for two seconds to zv_testdaemon (private munged), all one replayed
// credential, so that each needs a full MUNGE decode to be refused. "looked_at" counts those the daemon
// checked; the rest were lost. The raw reference is a bare socket drained by one thread at the same rate.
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
#include <string>
#include <thread>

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

// Sends rate datagrams a second for kSeconds; answers the count sent.
int sendAt(int port, const std::string& d, int rate) {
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
        if (::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) > 0) ++sent;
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
        size_t b = text.rfind(' ', p - 1);
        n += std::atof(text.substr(b + 1, p - b - 1).c_str());
    }
    return n;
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
    const std::string line = "refused: authentication failed.";
    double looked = 0, sent = 0, queued_out = 0;
    for (auto _ : st) {
        size_t before = count(zvtest::readFile(dir.file("daemon.out")), line);
        double queueBefore = queueDrops(zvtest::readFile(dir.file("daemon.out")));
        sent = sendAt(port, junk(), static_cast<int>(st.range(0)));
        // Whatever still waits in the socket buffer or the queue is checked too.
        size_t last = 0, now = 0;
        do {
            last = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            now = count(zvtest::readFile(dir.file("daemon.out")), line);
        } while (now != last);
        looked = static_cast<double>(now - before) + 1;  // the first copy is accepted
        queued_out = queueDrops(zvtest::readFile(dir.file("daemon.out"))) - queueBefore;
    }
    st.counters["queue_dropped"] = queued_out;
    st.counters["sent"] = sent;
    st.counters["looked_at"] = looked;
    st.counters["drop_pct"] = sent > 0 ? 100.0 * (sent - looked) / sent : 0;
}
BENCHMARK(BM_DaemonDatagramDrops)
    ->Arg(5000)
    ->Arg(20000)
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
        sent = sendAt(port, std::string(200, 'x'), static_cast<int>(st.range(0)));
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

}  // namespace

BENCHMARK_MAIN();
