// The keyboard watcher at POLLING_FREQENCY 1 against a real X server (Xvfb and the
// watcher in network and mount namespaces of their own, as in the watcher's tests):
//   cpu idle     Zorv_kbdd's CPU over a quiet display, percent of one core
//   cpu used     the same while a key is pressed every 0.5 s (one datagram a poll)
//   raw cpu      a bare poller beside it: XScreenSaverQueryInfo once a second and
//                nothing else (this program with --bare-poller)
//   latency      from just before xdotool presses a key to the XEvent datagram's
//                arrival at the node daemon's socket (bound here); bound: one
//                interval plus 20 ms
//   raw xdotool  xdotool's own run for the key press
// Usage: bench_kbdd [seconds] [presses]   (default 60 and 20). Run as root.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/commands/admin_fixture.h"
#include "munge_fixture.h"
#include "net/Auth.h"

namespace {

using namespace zvtest;

const std::string kKbdd = kAdminBuild + "/helpers/kbdd/Zorv_kbdd";
const std::string kSelf = kAdminBuild + "/bench/bench_kbdd";
int gSeconds = 60, gPresses = 20;

long long nowNs() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// CPU time of every thread of pid, in nanoseconds (schedstat's run time).
long long cpuNs(pid_t pid) {
    long long sum = 0;
    std::string d = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(d.c_str());
    if (!dir) return -1;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(d + "/" + e->d_name + "/schedstat");
        long long run = 0;
        if (f >> run) sum += run;
    }
    ::closedir(dir);
    return sum;
}

std::string summary(std::vector<double> v, const char* unit) {
    if (v.empty()) return "none";
    std::sort(v.begin(), v.end());
    char b[160];
    auto at = [&](double q) { return v[static_cast<size_t>(q * (v.size() - 1) + 0.5)]; };
    std::snprintf(b, sizeof b, "median %.3f %s (p10 %.3f, p90 %.3f, min %.3f, max %.3f; %zu samples)",
                  at(0.5), unit, at(0.1), at(0.9), v.front(), v.back(), v.size());
    return b;
}

class KbddBench : public AdminConfig {
protected:
    void SetUp() override {
        ZV_REQUIRE(::geteuid() == 0, "namespaces need root");
        ASSERT_TRUE(munge.ok()) << munge.error();
        comm = dir.file("comm");
        ::mkdir(comm.c_str(), 0755);
        sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (comm + "/startd_dgram").c_str());
        ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        reader = std::thread([this] { receive(); });
    }
    void TearDown() override {
        if (child) {
            writeFile(dir.file("stop"), "");
            child->wait(std::chrono::seconds(15));
        }
        quit = true;
        if (reader.joinable()) reader.join();
        if (sock >= 0) ::close(sock);
        if (HasFailure())
            std::cerr << readFile(dir.file("log/KbdLog")) << "\n" << readFile(dir.file("ns.out")) << "\n";
    }
    std::vector<std::string> env() override {
        return {"ZORV_CONFIG=" + dir.file("Zorv.cfg"), munge.envEntry()};
    }
    void receive() {
        char buf[65536];
        while (!quit) {
            pollfd p{sock, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            ssize_t n = ::recv(sock, buf, sizeof buf, 0);
            long long t = nowNs();
            if (n <= 0) continue;
            zv::PeerIdentity who;
            string body;
            if (zv::auth::unwrapDatagram(buf, static_cast<int>(n), who, body) == 0 && who.uid == 0) {
                std::lock_guard<std::mutex> g(lock);
                arrivals.push_back(t);
            }
        }
    }
    size_t arrivalsSince(long long t) {
        std::lock_guard<std::mutex> g(lock);
        return static_cast<size_t>(
            std::count_if(arrivals.begin(), arrivals.end(), [&](long long a) { return a >= t; }));
    }
    long long firstArrivalAfter(long long t) {
        std::lock_guard<std::mutex> g(lock);
        for (long long a : arrivals)
            if (a >= t) return a;
        return -1;
    }
    void start() {
        std::string d = dir.path();
        std::string script =
            "set -u\nmkdir -p /tmp/.X11-unix; mount -t tmpfs tmpfs /tmp/.X11-unix\n"
            "Xvfb :0 -nolock -nolisten tcp >" +
            d +
            "/xvfb.out 2>&1 &\nX=$!\n"
            "for i in $(seq 600); do DISPLAY=:0 xdotool getmouselocation >/dev/null 2>&1 && break; sleep "
            "0.05; "
            "done\n" +
            kSelf + " --bare-poller &\nB=$!\necho $B > " + d + "/bare.pid\n" + kKbdd + " -f -c " + comm +
            " &\nK=$!\necho $K > " + d +
            "/kbdd.pid\n"
            "while [ ! -e " +
            d + "/stop ]; do\n  if [ -e " + d + "/press ]; then rm -f " + d + "/press; date +%s%N > " + d +
            "/t; DISPLAY=:0 xdotool key a; date +%s%N >> " + d + "/t; mv " + d + "/t " + d +
            "/pressed; fi\n  sleep 0.005\ndone\n"
            "kill -TERM $K $B; wait $K; kill $X; wait\n";
        writeFile(dir.file("ns.sh"), script);
        child = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/unshare", "--net", "--mount", "--propagation", "private",
                                     "/bin/sh", dir.file("ns.sh")},
            env(), dir.file("ns.out"));
        ASSERT_TRUE(waitFor(
            [&] { return contains(readFile(dir.file("log/KbdLog")), "Connection completed on ':0'"); },
            std::chrono::seconds(60)))
            << readFile(dir.file("ns.out"));
        kbdd = std::atoi(readFile(dir.file("kbdd.pid")).c_str());
        bare = std::atoi(readFile(dir.file("bare.pid")).c_str());
        ASSERT_GT(kbdd, 0);
        ASSERT_GT(bare, 0);
    }
    // Presses a key; the times just before xdotool started and after it ended.
    std::pair<long long, long long> press() {
        ::unlink(dir.file("pressed").c_str());
        writeFile(dir.file("press"), "");
        waitFor([&] { return ::access(dir.file("pressed").c_str(), F_OK) == 0; }, std::chrono::seconds(10));
        std::istringstream in(readFile(dir.file("pressed")));
        long long a = 0, b = 0;
        in >> a >> b;
        return {a, b};
    }
    // Both processes' CPU over secs seconds, percent of a core; with a key pressed
    // every 0.5 s when used.
    std::pair<double, double> cpu(int secs, bool used) {
        long long k0 = cpuNs(kbdd), b0 = cpuNs(bare);
        auto t0 = std::chrono::steady_clock::now();
        auto end = t0 + std::chrono::seconds(secs);
        while (std::chrono::steady_clock::now() < end) {
            if (used) press();
            std::this_thread::sleep_for(std::chrono::milliseconds(used ? 500 : 200));
        }
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 1e9;
        return {100.0 * static_cast<double>(cpuNs(kbdd) - k0) / wall,
                100.0 * static_cast<double>(cpuNs(bare) - b0) / wall};
    }

    MungeDaemon munge;
    std::string comm;
    int sock = -1;
    std::thread reader;
    std::atomic<bool> quit{false};
    std::mutex lock;
    std::vector<long long> arrivals;
    std::unique_ptr<Child> child;
    pid_t kbdd = 0, bare = 0;
};

TEST_F(KbddBench, CpuAndKeyToDatagramLatency) {
    writeConfig("POLLING_FREQENCY = 1\n");
    start();
    if (HasFatalFailure()) return;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto [idle, bareIdle] = cpu(gSeconds, false);
    std::printf("cpu idle display:   Zorv_kbdd %.4f %% of a core, bare poller %.4f %% (%d s)\n", idle,
                bareIdle, gSeconds);
    size_t before = arrivalsSince(0);
    auto [used, bareUsed] = cpu(gSeconds / 2, true);
    std::printf(
        "cpu used display:   Zorv_kbdd %.4f %% of a core, bare poller %.4f %% (%d s, %zu datagrams)\n", used,
        bareUsed, gSeconds / 2, arrivalsSince(0) - before);
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> phase(0, 999);
    std::vector<double> latency, fromEnd, xdotool;
    for (int i = 0; i < gPresses; ++i) {
        // Quiet for more than the interval, then a press at a random phase of the poll.
        std::this_thread::sleep_for(std::chrono::milliseconds(1600 + phase(rng)));
        auto [t0, t1] = press();
        if (!waitFor([&] { return firstArrivalAfter(t0) > 0; }, std::chrono::seconds(5))) {
            ADD_FAILURE() << "no datagram for press " << i;
            continue;
        }
        long long a = firstArrivalAfter(t0);
        latency.push_back(static_cast<double>(a - t0) / 1e6);
        fromEnd.push_back(static_cast<double>(a - t1) / 1e6);
        xdotool.push_back(static_cast<double>(t1 - t0) / 1e6);
    }
    std::printf("key to datagram:    %s\n", summary(latency, "ms").c_str());
    std::printf("  from xdotool end: %s\n", summary(fromEnd, "ms").c_str());
    std::printf("raw xdotool run:    %s\n", summary(xdotool, "ms").c_str());
    std::printf("bound: one interval plus 20 ms = 1020 ms; cpu target under 0.2 %%\n");
    EXPECT_FALSE(latency.empty());
}

}  // namespace

// The X headers last: their macros (None, Status, Bool) clash with the test headers.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

// XScreenSaverQueryInfo once a second, and nothing else.
int barePoller() {
    Display* d = nullptr;
    for (int i = 0; i < 200 && !(d = XOpenDisplay(":0")); ++i) ::usleep(50000);
    if (!d) return 1;
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    Window root = XRootWindow(d, XDefaultScreen(d));
    long used = 0;
    for (;;) {
        if (XScreenSaverQueryInfo(d, root, info) && info->idle < 1000) ++used;
        ::sleep(1);
    }
    return static_cast<int>(used);
}

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--bare-poller") return barePoller();
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) gSeconds = std::atoi(argv[1]);
    if (argc > 2) gPresses = std::atoi(argv[2]);
    return RUN_ALL_TESTS();
}
