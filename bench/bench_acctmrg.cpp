// History collection from a real Zorv_schedd (private munged, own segment and port):
// zvracctmrg collecting a 200 MB history file, beside the raw reference of the same
// run: GetHistory 49 received by NetFile into a file plus one fsync (acknowledged 0,
// so the file stays for the command). The file is refilled before each collection.
// Run as root from the build directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../tests/config/shmguard.h"
#include "child.h"
#include "frame/SingleThread.h"
#include "history_raw.h"
#include "munge_fixture.h"
#include "testsupport.h"

namespace {

// Both benchmarks share one lazily started scheduler and pass through the same steps in each
// iteration: top up the spool's history file with the timer paused, then time one whole transfer
// of it. The raw side sends a HistoryRaw transaction through a queue to the scheduler's stream
// port; the other starts the command as a child with the fixture's environment and waits for it to
// exit. When the fixture did not come up, each benchmark is skipped before its loop.
const std::string kBuild = ZV_BUILD_DIR;
constexpr size_t kSize = 200u << 20;

struct Scheduler {
    zvtest::MungeDaemon munge{true};
    zvtest::TempDir dir;
    zvtest::KeyRange keys;
    int port = zvtest::freePort();
    // Declared after munge and dir, so the scheduler child is destroyed before the directory it
    // writes to and the munged it uses.
    std::unique_ptr<zvtest::Child> schedd;
    bool ok = false;
    std::vector<std::string> env() { return {munge.envEntry(), "ZORV_CONFIG=" + dir.file("Zorv.cfg")}; }
    // Each early return leaves ok false, which sched() turns into a skipped benchmark. The order
    // matters: the scheduler is started only after the configurator has exited with 0 on the files
    // written here.
    Scheduler() {
        if (!munge.ok()) return;
        zvtest::writeMasterFile(dir.file("Zorv.cfg"), keys.base);
        zvtest::writeFile(
            dir.file("Zorv_config"),
            "ADMINISTRATORS = root\nSPOOL = " + dir.file("spool") + "\nLOG = " + dir.file("log") +
                "\nSCHEDD_STREAM_PORT = " + std::to_string(port) +
                "\nSCHEDD_STATUS_PORT = " + std::to_string(zvtest::freePort()) +
                "\nCENTRAL_MANAGER_PORT = " + std::to_string(zvtest::freePort()) +
                "\nRESOURCE_MGR_PORT = " + std::to_string(zvtest::freePort()) +
                "\n[machine localhost]\nCENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSCHEDD_HOST = "
                "true\n");
        zvtest::Child c({kBuild + "/configurator/Zorv_configurator"}, env(), dir.file("configurator.out"));
        if (c.exitCode() != 0) return;
        schedd = std::make_unique<zvtest::Child>(
            std::vector<std::string>{kBuild + "/schedd/Zorv_schedd", "-f", "-c", dir.path()}, env(),
            dir.file("schedd.out"));
        // Starting the child does not mean that it listens yet, so its log is polled for the ready
        // line for up to 20 seconds. Without this wait the first transfer could connect too early.
        ok = zvtest::waitFor(
            [&] {
                return zvtest::readFile(dir.file("log/SchedLog")).find("ready: stream port") !=
                       std::string::npos;
            },
            std::chrono::seconds(20));
        ::mkdir(dir.file("out").c_str(), 0755);
    }
    // A file that still has kSize bytes is kept. Otherwise 200 blocks of 1 MiB are appended to
    // whatever is there, so a 50 MiB remainder would grow to 250 MiB; the transfer check therefore
    // asks for at least kSize, not for equality.
    void refill() {
        std::string h = dir.file("spool/history");
        struct stat st;
        if (::stat(h.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) >= kSize) return;
        int fd = ::open(h.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0660);
        std::vector<char> b(1 << 20, 'h');
        for (size_t done = 0; done < kSize; done += b.size()) (void)!::write(fd, b.data(), b.size());
        ::close(fd);
    }
};

// The scheduler, or null with the benchmark skipped.
Scheduler* sched(benchmark::State& st) {
    // Built on the first call and reused by the later benchmark and repetitions; a failed start is
    // not tried again.
    static Scheduler s;
    if (!s.ok) st.SkipWithError("no scheduler");
    return s.ok ? &s : nullptr;
}

using zvbench::HistoryRaw;

void BM_RawGetHistory(benchmark::State& st) {
    Scheduler* s = sched(st);
    if (!s) return;
    for (auto _ : st) {
        st.PauseTiming();
        s->refill();
        st.ResumeTiming();
        auto* t = new HistoryRaw(s->dir.file("raw"));
        // This reference is held across the send so that bytes can still be read afterwards;
        // rel_ref gives it up.
        t->get_ref("bench");
        SynchronousQueue q("localhost", s->port, ZV_STREAM_SOCKET);
        q.send(t);
        if (t->bytes < static_cast<long long>(kSize)) st.SkipWithError("short transfer");
        t->rel_ref("bench");
    }
    // Counts the nominal size: two iterations give 2 x 209,715,200 = 419,430,400 bytes.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kSize));
}
BENCHMARK(BM_RawGetHistory)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3);

void BM_Zvracctmrg(benchmark::State& st) {
    Scheduler* s = sched(st);
    if (!s) return;
    for (auto _ : st) {
        st.PauseTiming();
        s->refill();
        std::string out = s->dir.file("out");
        // Removes the previous run's result while the timer is stopped, so each collection starts
        // without a global file.
        std::system(("rm -f " + out + "/globalhist.*").c_str());
        st.ResumeTiming();
        zvtest::Child c({kBuild + "/commands/zvracctmrg/zvracctmrg", "-d", out, "-h", "localhost"}, s->env(),
                        s->dir.file("acct.out"));
        // The wait lies inside the timed part, so the figure covers the command from process start
        // to exit.
        if (c.exitCode(std::chrono::seconds(120)) != 0) st.SkipWithError("zvracctmrg failed");
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kSize));
}
BENCHMARK(BM_Zvracctmrg)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
