// Checkpoints through the stand-in library: a forked task with a region of 1 MB or
// 256 MB serves requests at its safe points (every 1 ms); each round asks it for one
// checkpoint as zvckptstarter does and waits for the answer (snapshot written,
// fsynced and renamed, the older file removed). The raw reference of the same round
// writes the same bytes to a file, fsyncs and renames it. Rounds alternate which of
// the two goes first, so a disk shared with other work weighs on both alike.
// Usage: bench_ckpt [rounds]   (default 10). Prints median (min..max) in ms of each,
// and of the per-round ratio snapshot / raw.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CkptProtocol.h"
#include "zvckpt.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string tempDir() {
    char t[] = "/tmp/zvbench_ckpt.XXXXXX";
    return ::mkdtemp(t) ? std::string(t) : std::string("/tmp");
}

double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string summary(std::vector<double> v, int digits = 1) {
    std::sort(v.begin(), v.end());
    char out[96];
    std::snprintf(out, sizeof out, "%.*f (%.*f..%.*f)", digits, v[v.size() / 2], digits, v.front(), digits,
                  v.back());
    return out;
}

// A task with a region of size bytes under base, serving checkpoint requests.
pid_t startTask(const std::string& base, size_t size) {
    ::setenv("ZORV_CKPT_FILE", base.c_str(), 1);
    ::setenv("MP_CHECKPOINT", "yes", 1);
    ::unsetenv("CHECKPOINT");
    // The task flushes stdio at each checkpoint: it must not print what is buffered here.
    std::fflush(nullptr);
    pid_t task = ::fork();
    if (task == 0) {
        std::vector<unsigned char> region(size, 0x5a);
        zv_ckpt_init(region.data(), region.size());
        for (;;) {
            zv_ckpt_point();
            ::usleep(1000);
        }
    }
    std::string sock = zvckpt::socketPath(base);
    while (::access(sock.c_str(), F_OK) != 0) ::usleep(1000);
    return task;
}

bool rawWrite(const std::string& dir, const std::vector<char>& bytes) {
    std::string tmp = dir + "/f.tmp", file = dir + "/f";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    bool ok = at == bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    return ok && ::rename(tmp.c_str(), file.c_str()) == 0;
}

int measure(size_t megabytes, int rounds) {
    size_t size = megabytes << 20;
    std::string dir = tempDir(), base = dir + "/ck", raw = dir + "/raw";
    ::mkdir(raw.c_str(), 0700);
    pid_t task = startTask(base, size);
    std::vector<char> bytes(size, 0x5a);
    std::vector<double> snap, plain, ratio;
    int index = 0, failed = 0;
    for (int round = 0; round < rounds; ++round) {
        double s = 0, r = 0;
        for (int leg = 0; leg < 2; ++leg) {
            bool snapshotLeg = (leg == 0) == (round % 2 == 0);
            auto t0 = Clock::now();
            if (snapshotLeg) {
                std::string file = base + "/ckpt_" + std::to_string(index),
                            old = base + "/ckpt_" + std::to_string(1 - index);
                zvckpt::Result res = zvckpt::askTask(file, old, "continue", nullptr);
                s = msSince(t0);
                if (res.rc != 0) {
                    std::fprintf(stderr, "checkpoint failed: %s\n", res.message.c_str());
                    ++failed;
                }
                index = 1 - index;
            } else {
                if (!rawWrite(raw, bytes)) ++failed;
                r = msSince(t0);
            }
        }
        snap.push_back(s);
        plain.push_back(r);
        ratio.push_back(s / r);
    }
    ::kill(task, SIGKILL);
    ::waitpid(task, nullptr, 0);
    std::system(("rm -rf " + dir).c_str());
    std::printf("%zu MB snapshot            %s ms\n", megabytes, summary(snap).c_str());
    std::printf("%zu MB write+fsync+rename  %s ms\n", megabytes, summary(plain).c_str());
    std::printf("%zu MB ratio per round     %s\n", megabytes, summary(ratio, 2).c_str());
    std::fflush(stdout);
    return failed;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    int failed = measure(1, rounds * 5) + measure(256, rounds);
    return failed ? 1 : 0;
}
