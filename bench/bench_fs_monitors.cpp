// One pass of the master's file-system monitors over six directories (log, saved
// logs, spool, execute, history, reservation history), each with its three
// thresholds set, beside the raw reference: six statfs calls on the same
// directories.
//   Pass1fs   the six directories on one file system (one size and one inode monitor)
//   Pass3fs   on three file systems (/, /dev/shm, /dev: up to six monitors)
//   RawStatfs six statfs calls
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FileSystemMonitors.h"

namespace {

using namespace fsmon;

class NoActions : public Actions {
public:
    void mail(const std::string&, const std::string&) override {}
    void drain(int) override {}
    void resume(int) override {}
    int enableLogs(int) override { return 1; }
    void enableSavelogs(int) override {}
    void enableAccounting(int) override {}
    void enableReservationAccounting(int) override {}
    void shutdown(int) override {}
};

std::vector<std::string> oneFs() {
    static std::vector<std::string> d = [] {
        char t[] = "/tmp/zvbench_fsmon.XXXXXX";
        std::string base = ::mkdtemp(t);
        std::vector<std::string> v;
        for (const char* n : {"log", "savelogs", "spool", "execute", "history", "reshistory"}) {
            v.push_back(base + "/" + n);
            ::mkdir(v.back().c_str(), 0755);
        }
        return v;
    }();
    return d;
}

std::vector<std::string> threeFs() { return {"/", "/var", "/dev/shm", "/dev", "/tmp", "/dev/shm/."}; }

Settings settingsFor(const std::vector<std::string>& dirs) {
    Settings s;
    s.intervalSeconds = 3600;  // the timer stays out of the measure
    for (Limits* l : {s.size, s.inodes})
        for (int i = 0; i < 3; ++i) l[i] = {1, 2};  // far below anything free: nothing fires
    const int roles[] = {Logs, Savelogs, Schedd, Startd, History, ReservationHistory};
    const char* tables[] = {"log files",        "saved logs",        "spool",
                            "executable files", "history directory", "reservation history directory"};
    for (size_t i = 0; i < dirs.size(); ++i) s.dirs.push_back({dirs[i], roles[i], tables[i]});
    return s;
}

void pass(benchmark::State& st, const std::vector<std::string>& dirs) {
    NoActions a;
    Monitors m(a);
    m.start(settingsFor(dirs));
    for (auto _ : st) m.checkAll();
    st.counters["monitors"] = static_cast<double>(m.monitors().size());
    m.stop();
}

void BM_Pass1fs(benchmark::State& st) { pass(st, oneFs()); }
void BM_Pass3fs(benchmark::State& st) { pass(st, threeFs()); }

void BM_RawStatfs(benchmark::State& st) {
    std::vector<std::string> dirs = oneFs();
    struct statfs s {};
    for (auto _ : st)
        for (const std::string& d : dirs) benchmark::DoNotOptimize(::statfs(d.c_str(), &s));
}

BENCHMARK(BM_Pass1fs)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Pass3fs)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawStatfs)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
