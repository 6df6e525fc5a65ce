// Central manager takeover between real masters on three virtual hosts (cm1, cm2,
// cm3 the candidates in order; H 1 s, retries 2, so T 2 s): cm1's processes are
// killed (by pid) and its link taken down; measured from the fault until cm2's
// negotiator (the stand-in) has announced itself to its master ("takeover"), and from
// there until the node daemons of cm2 and cm3 have reported to it ("follow"). Raw
// reference of the same run: the stand-in's own start on cm2, from its start by the
// master to its announcement (from the master's log, 1 s resolution, so also timed
// apart: "stand-in start" runs the stand-in alone in cm2 until it serves).
// Usage: bench_failover [runs]   (default 10). Run as root.
// bench_failover idle [seconds] (default 30): the CPU of an idle master (utime and stime
// over that time, in % of a core) with 100 configured machines (the three hosts and 97
// more on loopback addresses that nothing answers) and H 1 s: cm1 the active manager
// heartbeating cm2 and cm3, cm2 an alternate in stand-by; raw: the same masters with
// cm1 the only candidate of every manager.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/config/shmguard.h"
#include "child.h"
#include "munge_fixture.h"
#include "testsupport.h"
#include "virtual_hosts.h"

using namespace zvtest;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kBuild = ZV_BENCH_BUILD_DIR;
// cm1 is the host that main faults. setUp writes one configuration stanza by name for each of
// these, so a host added here needs a stanza there too.
const std::vector<std::string> kHosts = {"cm1", "cm2", "cm3"};

// Takes its samples by value because it sorts them. The median is the element at size / 2, so for
// ten samples it is the sixth smallest, not a mean of the middle two. The empty case returns
// first, since front() and back() need an element.
std::string summary(std::vector<double> v) {
    if (v.empty()) return "no samples";
    std::sort(v.begin(), v.end());
    char buf[160];
    std::snprintf(buf, sizeof buf, "median %.0f ms (min %.0f, max %.0f, n=%zu)", v[v.size() / 2], v.front(),
                  v.back(), v.size());
    return buf;
}

double ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The 5 ms pause and the time f itself takes set the resolution of whatever is timed with this.
// The deadline is looked at between calls, so a slow f can overrun it. Callers also stamp times
// inside f, so it may have side effects.
bool pollUntil(const std::function<bool()>& f, int limitMs = 20000) {
    auto end = Clock::now() + std::chrono::milliseconds(limitMs);
    while (Clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The cluster under test. Members are destroyed in reverse order, so the masters go before the
// directory, the virtual hosts and the munged they use; keep masters declared after those. The
// usual order of calls is setUp, then start for each host, then kill for each host before the next
// start.
struct Bench {
    MungeDaemon munge{false};
    VirtualHosts hosts;
    TempDir dir;
    KeyRange keys;
    std::map<std::string, std::unique_ptr<Child>> masters;
    // Drawn once per Bench and written into the one configuration that all hosts share, so a
    // second setUp keeps the same ports. The region heartbeat port is the exception: setUp draws
    // it anew.
    int masterPort = freePort(), masterDgram = freePort(), cmPort = freePort(), startdPort = freePort(),
        startdDgram = freePort(), rmPort = freePort();

    // The same for the configurator and for every host. The path below local still leads to a
    // different directory on each host, through the private directories made in setUp.
    std::vector<std::string> env() {
        return {munge.envEntry(), "ZORV_CONFIG=" + dir.file("Zorv.cfg"), "ZORV_MAIL_DIR=" + dir.file("mail"),
                "ZV_MTD_DIR=" + dir.file("local/mtd")};
    }
    // May be called again on the same Bench, as idle does: hosts that already have an address are
    // left alone, while the configuration is rewritten and the configurator run again. With
    // candidates false, cm1 is the sole manager candidate. The masters must be stopped before a
    // second call.
    bool setUp(bool candidates = true, int extraMachines = 0) {
        if (!munge.ok() || !hosts.ok()) {
            std::fprintf(stderr, "needs root, munged and namespaces: %s %s\n", munge.error().c_str(),
                         hosts.error().c_str());
            return false;
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        ::chmod(dir.path().c_str(), 0711);
        // The result is ignored, so directories left by an earlier call do no harm. The empty
        // local directory is the place where each host later sees its own files.
        for (const char* d : {"local", "mail"}) ::mkdir(dir.file(d).c_str(), 0755);
        // A starter that exits at once with success; it merely gives STARTER_PROGRAM an executable
        // to name.
        writeFile(dir.file("starter"), "#!/bin/sh\nexit 0\n");
        ::chmod(dir.file("starter").c_str(), 0755);
        for (const std::string& h : kHosts) {
            if (!hosts.address(h).empty()) continue;  // set up before
            if (hosts.add(h).empty()) return false;
            // The empty string comes first because it makes the host's own directory, which the
            // others need as their parent.
            for (const char* d : {"", "/log", "/comm", "/spool", "/execute", "/mtd"})
                ::mkdir(dir.file(h + d).c_str(), 0755);
            // Lands in the directory that host sees as ZV_MTD_DIR, and carries the same port as
            // RESOURCE_MGR_PORT below.
            writeFile(dir.file(h + "/mtd/Zorv_resource_mgr.cue"),
                      "mode run\nport " + std::to_string(rmPort) + "\n");
            ::chmod(dir.file(h + "/comm").c_str(), 01777);
            // Inside host h the path local shows the directory named after h. One configuration
            // with one set of paths thus serves three hosts, while the bench reads each host's log
            // and control socket from outside under that host's name.
            if (!hosts.privateDirectory(h, dir.file(h), dir.file("local"))) return false;
        }
        writeMasterFile(dir.file("Zorv.cfg"), keys.base);
        auto p = [](int v) { return std::to_string(v); };
        std::string local = dir.file("local");
        // The heartbeat interval of 1 s times 2 retries gives the T of 2 s on which the decision
        // bound printed by main rests; change them together.
        std::string c =
            "ADMINISTRATORS = root\nBIN = " + kBuild + "/master\nLOG = " + local + "/log\nCOMM = " + local +
            "/comm\nSPOOL = " + local + "/spool\nEXECUTE = " + local +
            "/execute\nMASTER_STREAM_PORT = " + p(masterPort) + "\nMASTER_DGRAM_PORT = " + p(masterDgram) +
            "\nCENTRAL_MANAGER_PORT = " + p(cmPort) + "\nRESOURCE_MGR_PORT = " + p(rmPort) +
            "\nSTARTD_STREAM_PORT = " + p(startdPort) + "\nSTARTD_DGRAM_PORT = " + p(startdDgram) +
            "\nNEGOTIATOR_PROGRAM = " + kBuild +
            "/platform/negotiator/Zorv_negotiator\nNEGOTIATOR_LOG = " + local +
            "/log/NegotiatorLog\nSTARTD_PROGRAM = " + kBuild + "/startd/Zorv_startd\nSTARTD_LOG = " + local +
            "/log/StartLog\nSTARTER_PROGRAM = " + dir.file("starter") +
            "\nMASTER_DEBUG = 0x20000\nFAILOVER_HEARTBEAT_INTERVAL = 1\nFAILOVER_HEARTBEAT_RETRIES = 2\n" +
            "POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\n";
        // The resource manager is a test daemon as well. The region list names cm1 and cm2, so cm3
        // never stands for region manager.
        c += "RESOURCE_MGR_PROGRAM = " + kBuild +
             "/tests/master/zv_mtestdaemon\nRESOURCE_MGR_LOG = " + local +
             "/log/ResLog\nREGION_MGR_PROGRAM = " + kBuild +
             "/regmgr/Zorv_region_mgr\nREGION_MGR_LOG = " + local +
             "/log/RegionMgrLog\n[region west]\nREGION_MGR_LIST = " +
             std::string(candidates ? "cm1 cm2" : "cm1") + "\nHEARTBEAT_PORT = " + p(freePort()) + "\n";
        c += hosts.stanza("cm1",
                          "CENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSTARTD = true\nREGION = west\n");
        // cm2 is the alternate for both the central and the resource manager, cm3 for the central
        // manager alone. Without candidates both just run a node daemon.
        c += hosts.stanza("cm2", candidates ? "CENTRAL_MANAGER = alternate\nRESOURCE_MANAGER = "
                                              "alternate\nSTARTD = true\nREGION = west\n"
                                            : "STARTD = true\nREGION = west\n");
        c += hosts.stanza("cm3", candidates ? "CENTRAL_MANAGER = alternate\nSTARTD = true\nREGION = west\n"
                                            : "STARTD = true\nREGION = west\n");
        for (int i = 1; i <= extraMachines; ++i)
            c += "[machine idle" + std::to_string(i) + "]\nADDRESS = 127.0.2." + std::to_string(i) +
                 "\nSTARTD = true\nREGION = west\n";
        writeFile(dir.file("Zorv_config"), c);
        Child cfg({kBuild + "/configurator/Zorv_configurator"}, env(), dir.file("configurator.out"));
        return cfg.exitCode() == 0;
    }
    std::string log(const std::string& h) { return readFile(dir.file(h + "/log/MasterLog")); }
    // Matches anywhere in the log, which is sound because start removes the log of the run before.
    bool has(const std::string& h, const std::string& s) { return log(h).find(s) != std::string::npos; }
    // Collects process ids from the master's log: first every daemon it reports as started,
    // including those that have since ended, then the master's own. The master's comes last, and
    // idle relies on that order. The offsets 16 and 24 are the lengths of the two search texts, so
    // they change with them.
    std::vector<pid_t> pids(const std::string& h) {
        std::vector<pid_t> out;
        std::string l = log(h);
        for (size_t p = l.find(" started, pid = "); p != std::string::npos;
             p = l.find(" started, pid = ", p + 1))
            out.push_back(static_cast<pid_t>(std::atoi(l.c_str() + p + 16)));
        size_t p = l.rfind("Zorv_master: process id ");
        if (p != std::string::npos) out.push_back(static_cast<pid_t>(std::atoi(l.c_str() + p + 24)));
        return out;
    }
    // The old log must go before the new master starts; otherwise has would find last run's
    // announcement and pids would return processes long gone.
    void start(const std::string& h) {
        ::unlink(dir.file(h + "/log/MasterLog").c_str());
        masters[h] = std::make_unique<Child>(hosts.inHost(h, {kBuild + "/master/Zorv_master", "-f"}), env(),
                                             dir.file(h + "/master.out"));
    }
    // Signals the logged daemons and then the master, waits up to 15 s for it and falls back to
    // SIGKILL. The log is then read again, so that daemons the master started in the meantime are
    // killed too. An id that does not parse becomes 0, and kill(0) would hit the bench's own
    // process group, hence the test for p > 0.
    void kill(const std::string& h, int sig) {
        for (pid_t p : pids(h))
            if (p > 0) ::kill(p, sig);
        if (masters[h]) {
            masters[h]->signal(sig);
            if (masters[h]->exitCode(std::chrono::seconds(15)) == -1) masters[h]->signal(SIGKILL);
        }
        for (pid_t p : pids(h))
            if (p > 0) ::kill(p, SIGKILL);
        masters[h].reset();
    }
    // Asks the negotiator on cm through its control socket and holds once its answer lists a
    // context for every given node.
    bool reported(const std::string& cm, const std::vector<std::string>& nodes) {
        std::string t = controlSocket(dir.file(cm + "/comm/negotiator.ctl"), "machine");
        for (const std::string& n : nodes)
            if (t.find("machine " + n + " context") == std::string::npos) return false;
        return true;
    }
};

}  // namespace

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
    // The process name stands in parentheses and may itself contain spaces or parentheses, so
    // parsing starts after the last one. The first word read there is field 3, which makes i the
    // field number: utime is 14 and stime 15. At 100 ticks a second, 250 + 50 ticks give 3.0 s. A
    // missing entry gives -1.
    std::string st = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = st.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(st.substr(close + 2));
    std::string f;
    unsigned long long ut = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> f; ++i) {
        if (i == 14) ut = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return static_cast<double>(ut + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Measures twice on the same Bench: mode 0 with all candidates, mode 1 with cm1 alone as the raw
// reference. Each mode starts and stops its own masters, and both shares are printed side by side.
int idle(int seconds) {
    Bench b;
    const char* announced = "Notification received from local CM. Forwarding notifications to the cluster.";
    std::map<std::string, double> share[2];
    for (int mode = 0; mode < 2; ++mode) {
        if (!b.setUp(mode == 0, 97)) return 1;
        for (const std::string& h : kHosts) b.start(h);
        if (!pollUntil([&] { return b.has("cm1", announced) && b.reported("cm1", kHosts); }, 60000)) {
            std::fprintf(stderr, "the cluster did not come up\n%s\n", b.log("cm1").c_str());
            return 1;
        }
        // Lets the start-up work die down, so that it does not count as idle CPU.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        std::map<std::string, pid_t> pid;
        std::map<std::string, double> before;
        for (const std::string& h : kHosts) {
            std::vector<pid_t> all = b.pids(h);
            // The last id is the master's own; its daemons are not measured.
            pid[h] = all.empty() ? 0 : all.back();
            before[h] = cpuSeconds(pid[h]);
        }
        auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        double wall = ms(t0, Clock::now()) / 1000.0;
        // Divides by the time that really passed, not the time asked for. At 100 ticks a second
        // one tick over 30 s is about 0.033 %, so short runs give coarse figures.
        for (const std::string& h : kHosts) share[mode][h] = 100.0 * (cpuSeconds(pid[h]) - before[h]) / wall;
        for (const std::string& h : kHosts) b.kill(h, SIGTERM);
    }
    std::printf("idle master CPU over %d s, 100 configured machines, H 1 s (%% of a core):\n", seconds);
    std::printf("  cm1 active, heartbeating cm2 and cm3: %.3f %%   raw, cm1 the only candidate: %.3f %%\n",
                share[0]["cm1"], share[1]["cm1"]);
    std::printf("  cm2 alternate in stand-by: %.3f %%   raw, no candidate: %.3f %%\n", share[0]["cm2"],
                share[1]["cm2"]);
    std::printf("  cm3 alternate in stand-by: %.3f %%   raw, no candidate: %.3f %%\n", share[0]["cm3"],
                share[1]["cm3"]);
    std::printf("load: %s", readFile("/proc/loadavg").c_str());
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "idle") return idle(argc > 2 ? std::atoi(argv[2]) : 30);
    // Text that is no number gives 0 runs; both loops are then skipped and the summaries read "no
    // samples".
    int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    Bench b;
    if (!b.setUp()) return 1;
    std::vector<double> takeover, follow, standin, detect, resd, regmgr;
    const char* announced = "Notification received from local CM. Forwarding notifications to the cluster.";
    for (int r = 0; r < runs; ++r) {
        for (const std::string& h : kHosts) b.start(h);
        if (!pollUntil([&] { return b.has("cm1", announced) && b.reported("cm1", kHosts); })) {
            std::fprintf(stderr, "run %d: the cluster did not come up\n%s\n%s\n", r,
                         readFile(b.dir.file("cm1/master.out")).c_str(), b.log("cm1").c_str());
            return 1;
        }
        // Longer than one heartbeat interval, so the cluster runs in its steady state before the
        // fault.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        // Taken before the kill, so the time needed to end cm1's processes and drop its link is
        // part of the takeover.
        auto fault = Clock::now();
        b.kill("cm1", SIGKILL);
        b.hosts.setLink("cm1", "eth0", false);
        // A default time point stands for "not seen yet" and keeps a later poll from overwriting
        // the first sighting.
        Clock::time_point seen{}, ann{};
        bool ok = pollUntil([&] {
            std::string l = b.log("cm2");
            if (seen == Clock::time_point{} &&
                l.find("will become an active central manager") != std::string::npos)
                seen = Clock::now();
            return l.find(announced) != std::string::npos;
        });
        ann = Clock::now();
        // cm1 is dead by now, so just the two surviving nodes are expected.
        if (!ok || !pollUntil([&] { return b.reported("cm2", {"cm2", "cm3"}); })) {
            std::fprintf(stderr, "run %d: no takeover or no follow\n", r);
            return 1;
        }
        auto followed = Clock::now();
        // The resource manager's takeover and the region manager's announcement on cm2.
        Clock::time_point rs{}, rg{};
        // Starts after the follow is complete, so a line written earlier is stamped late and these
        // times are upper bounds. The result is ignored: a line that does not appear within the
        // limit leaves its sample out and the run goes on.
        pollUntil([&] {
            std::string l = b.log("cm2");
            if (rs == Clock::time_point{} &&
                l.find("Alternate resource manager cm2 will become an active resource manager") !=
                    std::string::npos)
                rs = Clock::now();
            // The notification has to stand after the takeover line; an earlier one in the same
            // log does not count.
            if (rg == Clock::time_point{} &&
                l.find("will become an active region manager") != std::string::npos &&
                l.rfind("REGMGR_NOTIFY: Notification received from local RegMgr") >
                    l.find("will become an active region manager"))
                rg = Clock::now();
            return rs != Clock::time_point{} && rg != Clock::time_point{};
        });
        if (rs != Clock::time_point{}) resd.push_back(ms(fault, rs));
        if (rg != Clock::time_point{}) regmgr.push_back(ms(fault, rg));
        // With the fault at 0, the decision at 2600, the announcement at 3100 and both nodes in at
        // 4000 ms, takeover is 3100, decision 2600 and follow 900.
        takeover.push_back(ms(fault, ann));
        detect.push_back(ms(fault, seen));
        follow.push_back(ms(ann, followed));
        std::printf("run %d: takeover %.0f ms (decision %.0f ms), follow %.0f ms\n", r, ms(fault, ann),
                    ms(fault, seen), ms(ann, followed));
        std::fflush(stdout);
        // cm1 was killed as the fault; its link must be back up before the next run starts its
        // master.
        for (const char* h : {"cm2", "cm3"}) b.kill(h, SIGKILL);
        b.hosts.setLink("cm1", "eth0", true);
    }
    // Raw reference: the stand-in alone in cm2, until it serves (its control socket answers).
    for (int r = 0; r < runs; ++r) {
        ::unlink(b.dir.file("cm2/comm/negotiator.ctl").c_str());
        ::unlink(b.dir.file("cm2/standin.out").c_str());
        auto t0 = Clock::now();
        Child n(b.hosts.inHost("cm2", {kBuild + "/platform/negotiator/Zorv_negotiator", "-f", "-c",
                                       b.dir.file("local/comm")}),
                b.env(), b.dir.file("cm2/standin.out"));
        // Looks for the ready line in the output file, which is why that file is removed before
        // each start.
        if (pollUntil([&] {
                return readFile(b.dir.file("cm2/standin.out")).find(" ready on port") != std::string::npos;
            }))
            standin.push_back(ms(t0, Clock::now()));
        n.signal(SIGTERM);
        n.exitCode(std::chrono::seconds(10));
    }
    std::printf("takeover (fault to the new negotiator's announcement): %s\n", summary(takeover).c_str());
    // The bound counts from the last heartbeat but the samples from the fault, which can come up
    // to 1 s later, so a sample somewhat under 2000 ms is no contradiction.
    std::printf(
        "  decision (fault to the takeover line): %s; bound T..2T after the last heartbeat: 2000..4000 ms\n",
        summary(detect).c_str());
    std::printf("follow (announcement to both node daemons reporting): %s\n", summary(follow).c_str());
    std::printf("raw reference, stand-in start alone: %s\n", summary(standin).c_str());
    std::printf(
        "resource manager takeover, at most (fault to the takeover line, seen at the first look after the "
        "follow): %s\n",
        summary(resd).c_str());
    std::printf(
        "region manager takeover, at most (fault to its announcement, seen at the first look after the "
        "follow): %s\n",
        summary(regmgr).c_str());
    return 0;
}
