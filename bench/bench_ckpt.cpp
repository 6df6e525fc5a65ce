// Checkpoints through the stand-in library: a forked task with a region of 1 MB or
// 256 MB serves requests at its safe points (every 1 ms); each iteration asks for
// one checkpoint as zvckptstarter does and waits for the answer (snapshot written,
// fsynced and renamed). The raw reference writes the same bytes to a file, fsyncs
// and renames it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CkptProtocol.h"
#include "zvckpt.h"

namespace {

std::string tempBase() {
    char t[] = "/tmp/zvbench_ckpt.XXXXXX";
    return ::mkdtemp(t) ? std::string(t) : std::string("/tmp");
}

void BM_LibraryCheckpoint(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0)) << 20;
    std::string base = tempBase() + "/ck";
    ::setenv("ZORV_CKPT_FILE", base.c_str(), 1);
    ::setenv("MP_CHECKPOINT", "yes", 1);
    ::unsetenv("CHECKPOINT");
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
    int index = 0;
    for (auto _ : state) {
        std::string file = base + "/ckpt_" + std::to_string(index),
                    old = base + "/ckpt_" + std::to_string(1 - index);
        zvckpt::Result r = zvckpt::askTask(file, old, "continue", nullptr);
        if (r.rc != 0) state.SkipWithError(r.message.c_str());
        index = 1 - index;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    ::kill(task, SIGKILL);
    ::waitpid(task, nullptr, 0);
    std::system(("rm -rf " + base.substr(0, base.rfind('/'))).c_str());
}

void BM_RawWriteFsyncRename(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0)) << 20;
    std::vector<char> bytes(size, 0x5a);
    std::string dir = tempBase();
    std::string tmp = dir + "/f.tmp", file = dir + "/f";
    for (auto _ : state) {
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        size_t at = 0;
        while (at < size) {
            ssize_t n = ::write(fd, bytes.data() + at, size - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        ::fsync(fd);
        ::close(fd);
        ::rename(tmp.c_str(), file.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace

BENCHMARK(BM_LibraryCheckpoint)->Arg(1)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawWriteFsyncRename)->Arg(1)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
