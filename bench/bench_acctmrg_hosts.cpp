// History collection from four real Zorv_schedd on virtual hosts s1..s4 (private
// munged, one configuration; each scheduler's spool and log mounted over the shared
// paths in its host), each with a 200 MB history file: zvracctmrg on a fifth host
// "adm" collects all four into one global file. Raw reference of the same run, also
// on adm (this program, --raw): GetHistory 49 from each scheduler in turn, received by
// NetFile into a file plus one fsync per host, acknowledged 0 so the schedulers keep
// their files. The histories are refilled before each collection.
// Usage: bench_acctmrg_hosts [runs]   (default 3). Run as root.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../tests/config/shmguard.h"
#include "child.h"
#include "frame/SingleThread.h"
#include "history_raw.h"
#include "munge_fixture.h"
#include "testsupport.h"
#include "virtual_hosts.h"

using namespace zvtest;
using Clock = std::chrono::steady_clock;

namespace {

// The main process builds the virtual hosts, writes one configuration for all of them, starts the
// schedulers and then alternates a raw run with a command run, each inside "adm". For the raw run
// it starts its own executable again with --raw, and that child hands its time back as text in an
// output file. Each pair of times goes into two vectors of equal length, from which medians and
// per-run ratios are printed at the end. A failed step ends the program with 1, so the summary is
// printed only when all runs were complete.
const std::string kBuild = ZV_BUILD_DIR;
// Signed, to compare directly with st_size and the transfer's byte count: 209,715,200 bytes for
// each host.
constexpr long long kSize = 200LL << 20;
const std::vector<std::string> kScheds = {"s1", "s2", "s3", "s4"};

double ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Takes the values by copy, so sorting leaves the caller's run order intact; the ratios depend on
// that order. The median is the element at size / 2: index 1 of 3 values, and for 4 values index
// 2, the upper of the middle two.
void print(const char* what, std::vector<double> v, const char* unit) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    std::printf("%-44s median %9.1f %s  (min %.1f, max %.1f, n=%zu)\n", what, v[v.size() / 2], unit,
                v.front(), v.back(), v.size());
}

using zvbench::HistoryRaw;

// --raw OUT PORT HOST...: each host's history into OUT in turn; prints the ms taken,
// or -1 when a transfer came short.
int raw(int argc, char** argv) {
    std::string out = argv[2];
    int port = std::atoi(argv[3]);
    // The clock starts inside the re-executed program, so entering the host and loading the
    // program are not part of the raw time.
    auto t0 = Clock::now();
    for (int i = 4; i < argc; ++i) {
        auto* t = new HistoryRaw(out);
        t->get_ref("bench");
        SynchronousQueue q(argv[i], port, ZV_STREAM_SOCKET);
        q.send(t);
        // Equality is required here, which works because fill() produces files of exactly kSize.
        bool whole = t->bytes == kSize;
        if (!whole) {
            // Goes to standard output, which the parent has directed to raw.out and prints when
            // this exit code is not 0.
            std::printf("-1 (%s: %lld bytes; %s)\n", argv[i], t->bytes, q.failure().c_str());
            return 1;
        }
        t->rel_ref("bench");
    }
    std::printf("%.1f\n", ms(t0, Clock::now()));
    return 0;
}

// Leaves a file that is already large enough, else rewrites it from the start. Truncating instead
// of appending keeps the size exact, and both the raw check and the command's total depend on
// that.
void fill(const std::string& history) {
    struct stat st {};
    if (::stat(history.c_str(), &st) == 0 && st.st_size >= kSize) return;
    int fd = ::open(history.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660);
    std::vector<char> b(1 << 20, 'h');
    for (long long done = 0; done < kSize; done += static_cast<long long>(b.size()))
        (void)!::write(fd, b.data(), b.size());
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the set-up below: the child started on "adm" only transfers and must not
    // build hosts or schedulers of its own.
    if (argc > 4 && std::string(argv[1]) == "--raw") return raw(argc, argv);
    // A run count that is not a number becomes 0 through atoi and is raised to 1.
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_acctmrg_hosts: run as root\n");
        return 1;
    }
    MungeDaemon munge(true);
    VirtualHosts hosts;
    if (!munge.ok() || !hosts.ok()) {
        std::fprintf(stderr, "bench_acctmrg_hosts: %s%s\n", munge.error().c_str(), hosts.error().c_str());
        return 1;
    }
    TempDir dir;
    KeyRange keys;
    for (const std::string& h : kScheds) hosts.add(h);
    hosts.add("adm");
    // The shared spool, log and comm directories must exist before the loop below mounts each
    // host's own directories over them.
    for (const char* d : {"spool", "log", "comm", "out", "hosts"}) ::mkdir(dir.file(d).c_str(), 0755);
    const int port = freePort();
    std::string stanzas =
        hosts.stanza("adm", "CENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSTARTD = false\n");
    for (const std::string& h : kScheds) {
        // The empty name comes first because it creates the host's own directory, the parent of
        // the other three.
        for (const char* d : {"", "/spool", "/log", "/comm"})
            ::mkdir(dir.file("hosts/" + h + d).c_str(), 0755);
        // Inside a host the configured paths lead to that host's directories, while this process
        // reaches the same files under hosts/<name>. That is how it can fill the histories and
        // read the logs from outside.
        for (const char* d : {"spool", "log", "comm"})
            if (!hosts.privateDirectory(h, dir.file("hosts/" + h + "/" + d), dir.file(d))) {
                std::fprintf(stderr, "bench_acctmrg_hosts: %s\n", hosts.error().c_str());
                return 1;
            }
        stanzas += hosts.stanza(h, "SCHEDD_HOST = true\nSTARTD = false\n");
    }
    std::vector<std::string> env = {munge.envEntry(), "ZORV_CONFIG=" + dir.file("Zorv.cfg")};
    writeMasterFile(dir.file("Zorv.cfg"), keys.base);
    writeFile(dir.file("Zorv_config"),
              "ADMINISTRATORS = root\nSPOOL = " + dir.file("spool") + "\nLOG = " + dir.file("log") +
                  "\nSCHEDD_STREAM_PORT = " + std::to_string(port) + "\nSCHEDD_STATUS_PORT = " +
                  std::to_string(freePort()) + "\nCENTRAL_MANAGER_PORT = " + std::to_string(freePort()) +
                  "\nRESOURCE_MGR_PORT = " + std::to_string(freePort()) + "\n" + stanzas);
    {
        Child c({kBuild + "/configurator/Zorv_configurator"}, env, dir.file("configurator.out"));
        if (c.exitCode() != 0) {
            std::fprintf(stderr, "bench_acctmrg_hosts: %s\n", readFile(dir.file("configurator.out")).c_str());
            return 1;
        }
    }
    // Declared after munge, hosts and dir, so the schedulers are destroyed before the things they
    // run on.
    std::vector<std::unique_ptr<Child>> scheds;
    // All four are started before the first wait, so their start-ups overlap.
    for (const std::string& h : kScheds)
        scheds.push_back(std::make_unique<Child>(
            hosts.inHost(h, {kBuild + "/schedd/Zorv_schedd", "-f", "-c", dir.file("comm")}), env,
            dir.file("hosts/" + h + "/out")));
    for (const std::string& h : kScheds)
        if (!waitFor(
                [&] {
                    return readFile(dir.file("hosts/" + h + "/log/SchedLog")).find("ready: stream port") !=
                           std::string::npos;
                },
                std::chrono::seconds(30))) {
            std::fprintf(stderr, "bench_acctmrg_hosts: %s not ready: %s\n", h.c_str(),
                         readFile(dir.file("hosts/" + h + "/out")).c_str());
            return 1;
        }
    // The sync pushes the freshly written histories to disk before a timed run, so that their
    // write-back does not compete with the fsyncs being measured.
    auto fillAll = [&] {
        for (const std::string& h : kScheds) fill(dir.file("hosts/" + h + "/spool/history"));
        ::sync();
    };
    // readlink adds no terminating zero; the zeroed buffer, read one byte short of its size,
    // supplies it.
    char self[4096] = {};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    std::vector<double> cmd, rawMs;
    for (int r = 0; r < runs; ++r) {
        fillAll();
        std::vector<std::string> rawArgv = {self, "--raw", dir.file("raw"), std::to_string(port)};
        // By address: the raw side has no configuration to find the hosts in.
        for (const std::string& h : kScheds) rawArgv.push_back(hosts.address(h));
        ::unlink(dir.file("raw.out").c_str());
        {
            Child c(hosts.inHost("adm", rawArgv), env, dir.file("raw.out"));
            if (c.exitCode(std::chrono::seconds(300)) != 0) {
                std::fprintf(stderr, "raw run %d: %s\n", r, readFile(dir.file("raw.out")).c_str());
                return 1;
            }
            // Reached only after exit code 0, so the file holds a time and not the -1 line.
            rawMs.push_back(std::atof(readFile(dir.file("raw.out")).c_str()));
        }
        ::unlink(dir.file("raw").c_str());
        // The raw run leaves the histories in place, so normally this finds them full and only
        // syncs. The call at the top of the loop replaces what the previous command collected.
        fillAll();
        std::system(("rm -f " + dir.file("out") + "/globalhist.*").c_str());
        std::vector<std::string> a = {kBuild + "/commands/zvracctmrg/zvracctmrg", "-d", dir.file("out"),
                                      "-h"};
        a.insert(a.end(), kScheds.begin(), kScheds.end());
        // Unlike the raw time, this one includes entering the host and starting the command.
        auto t0 = Clock::now();
        Child c(hosts.inHost("adm", a), env, dir.file("acct.out"));
        int rc = c.exitCode(std::chrono::seconds(300));
        double took = ms(t0, Clock::now());
        // Adds up the files in the output directory, leaving out names that begin with a dot,
        // which covers "." and "..". The directory is not private to any host, so the result
        // written on "adm" is visible here.
        long long total = 0;
        if (DIR* d = ::opendir(dir.file("out").c_str())) {
            while (dirent* e = ::readdir(d)) {
                struct stat st {};
                if (e->d_name[0] != '.' &&
                    ::stat(dir.file(std::string("out/") + e->d_name).c_str(), &st) == 0)
                    total += st.st_size;
            }
            ::closedir(d);
        }
        // An exit code of 0 is not enough: the collected data must come to 4 x 209,715,200 =
        // 838,860,800 bytes.
        if (rc != 0 || total != 4 * kSize) {
            std::fprintf(stderr, "zvracctmrg run %d: rc %d, %lld bytes: %s\n", r, rc, total,
                         readFile(dir.file("acct.out")).c_str());
            return 1;
        }
        cmd.push_back(took);
        std::printf("run %d: zvracctmrg %.0f ms, raw %.0f ms\n", r, took, rawMs.back());
    }
    print("zvracctmrg, 4 schedulers x 200 MB", cmd, "ms");
    print("raw NetFile + fsync per host, 4 x 200 MB", rawMs, "ms");
    std::vector<double> ratio;
    // Paired run by run, not median by median: 900 ms against 600 ms in the same run gives 1.5.
    for (size_t i = 0; i < cmd.size(); ++i) ratio.push_back(cmd[i] / rawMs[i]);
    print("ratio", ratio, "x");
    return 0;
}
