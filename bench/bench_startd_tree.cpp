// Tree start of one step on N node daemons (default 32), each on a virtual host of
// its own with the fake starter: from the scheduler's communique (the start order)
// until every machine's READY has reached the scheduler stand-in through the
// fan-in (HierarchicalStatusCmd 158). Raw reference of the same run: a communique
// with a job command that does nothing (260) to the same nodes, until the tree
// transport has every delivery status back.
// With "network" a third argument, each node has a switch adapter stand-in (64
// windows) and every run starts two parallel steps of 2 tasks a node: one with one
// network statement of 2 instances (one root; the tables cross the tree before
// READY) and the same step without it.
// Usage: bench_startd_tree [nodes] [runs] [network]   (defaults 32 and 5). Run as root.
// Prints the median with min and max in milliseconds, and of the start the latest
// time over the nodes of its stages before the fan-in (starter started, step handed
// over, READY taken by the node), from the fake starter's time stamps.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/config/shmguard.h"
#include "child.h"
#include "munge_fixture.h"
#include "testsupport.h"
#include "virtual_hosts.h"

using namespace zvtest;

namespace {

// ZV_BENCH_PROGRAMS names another build tree whose programs run (old against new).
const std::string kBuild =
    std::getenv("ZV_BENCH_PROGRAMS") ? std::getenv("ZV_BENCH_PROGRAMS") : ZV_BENCH_BUILD_DIR;

std::string summary(std::vector<double> v) {
    if (v.empty()) return "no samples";
    std::sort(v.begin(), v.end());
    char buf[160];
    std::snprintf(buf, sizeof buf, "median %.1f ms (min %.1f, max %.1f, n=%zu)", v[v.size() / 2], v.front(),
                  v.back(), v.size());
    return buf;
}

long long field(const std::string& text, const std::string& key) {
    size_t p = text.find(key);
    return p == std::string::npos ? -1 : std::atoll(text.c_str() + p + key.size());
}

class Cluster {
public:
    Cluster(int nodes, bool network) : n_(nodes), network_(network) {
        if (!munge.ok() || !hosts.ok()) {
            std::fprintf(stderr, "needs root and munged: %s %s\n", munge.error().c_str(),
                         hosts.error().c_str());
            std::exit(1);
        }
        ::chmod(dir.path().c_str(), 0711);
        for (const char* d : {"log", "execute", "comm", "sch"}) ::mkdir(dir.file(d).c_str(), 0755);
        hosts.add("sch");
        std::string stanzas =
            hosts.stanza("sch", "SCHEDD_HOST = true\nCENTRAL_MANAGER = true\nSTARTD = false\n");
        for (int i = 1; i <= n_; ++i) {
            std::string h = "n" + std::to_string(i);
            names.push_back(h);
            hosts.add(h);
            ::mkdir(dir.file(h).c_str(), 0755);
            for (const char* d : {"execute", "comm", "log"}) {
                std::string own = dir.file(h + "/" + d);
                ::mkdir(own.c_str(), 0755);
                hosts.privateDirectory(h, own, dir.file(d));
            }
            ::mkdir(dir.file(h + "/switch").c_str(), 0755);
            ::mkdir(dir.file(h + "/switch/sn0").c_str(), 0755);
            stanzas += hosts.stanza(h, std::string("MAX_STARTERS = 16\nPRESTARTED_STARTERS = 0\n") +
                                           (network_ ? "ADAPTERS = sn0/10.1.0.5/255.255.0.0/switch/7/0/1-64 "
                                                       "agg0/0.0.0.0/0.0.0.0/aggregate/7/sn0\n"
                                                     : ""));
            addresses += (addresses.empty() ? "" : ",") + h + "=" + hosts.address(h);
        }
        zvtest::writeMasterFile(dir.file("Zorv.cfg"), keys.base);
        writeFile(dir.file("Zorv_config"),
                  "ADMINISTRATORS = root\nLOG = " + dir.file("log") + "\nEXECUTE = " + dir.file("execute") +
                      "\nCOMM = " + dir.file("comm") + "\nRELEASEDIR = " + dir.path() +
                      "\nSTARTER_PROGRAM = " + kBuild + "/tests/startd/zv_fakestarter" +
                      "\nSTARTD_STREAM_PORT = " + std::to_string(startdPort) + "\nSTARTD_DGRAM_PORT = " +
                      std::to_string(freePort()) + "\nCENTRAL_MANAGER_PORT = " + std::to_string(freePort()) +
                      "\nSCHEDD_STATUS_PORT = " + std::to_string(scheddPort) +
                      "\nPOLLING_FREQUENCY = 60\nSTARTD_DEBUG = 0x1\n" + stanzas);
        Child c({kBuild + "/configurator/Zorv_configurator"}, env(), dir.file("configurator.out"));
        if (c.exitCode() != 0) {
            std::fprintf(stderr, "configurator failed: %s\n", readFile(dir.file("configurator.out")).c_str());
            std::exit(1);
        }
        schedd = std::make_unique<Child>(hosts.inHost("sch", {kBuild + "/tests/startd/zv_fakeschedd", "serve",
                                                              "-f", "-o", dir.file("sch/rec")}),
                                         env(), dir.file("sch/out"));
        waitFor([&] { return readFile(dir.file("sch/out")).find("ready") != std::string::npos; });
        for (const std::string& h : names) {
            std::vector<std::string> e = env();
            e.push_back("ZV_SWITCH_ROOT=" + dir.file(h + "/switch"));
            startds.push_back(std::make_unique<Child>(
                hosts.inHost(h, {kBuild + "/startd/Zorv_startd", "-f", "-c", dir.file("comm")}), e,
                dir.file(h + "/out")));
        }
        for (const std::string& h : names)
            if (!waitFor(
                    [&] {
                        return readFile(dir.file(h + "/log/StartLog")).find("ready: stream port") !=
                               std::string::npos;
                    },
                    std::chrono::seconds(60)))
                std::fprintf(stderr, "%s not ready\n", h.c_str());
    }
    ~Cluster() {
        for (auto& s : startds) s.reset();
        schedd.reset();
        for (const std::string& h : names) {
            std::stringstream ss(readFile(dir.file(h + "/comm/fakestarter.log")));
            std::string line;
            while (std::getline(ss, line)) {
                int pid = std::atoi(line.c_str());
                if (pid > 1) ::kill(pid, SIGKILL);
            }
        }
    }
    std::vector<std::string> env() {
        return {munge.envEntry(), "ZORV_CONFIG=" + dir.file("Zorv.cfg"), "FAKE_STARTER_SCRIPT=status 2;hang",
                "FAKE_STARTER_STAMP=1"};
    }
    // One communique from the scheduler's host: the start order, or the job command
    // code; the client's output ("sent at=<us> ... done at=<us>").
    std::string tree(const std::string& step, int code, const std::vector<std::string>& more = {}) {
        std::string all;
        for (const std::string& h : names) all += (all.empty() ? "" : ",") + h;
        std::vector<std::string> a{kBuild + "/tests/startd/zv_fakeschedd",
                                   "tree",
                                   "-o",
                                   "sch",
                                   "-p",
                                   std::to_string(startdPort),
                                   "-s",
                                   step,
                                   "-t",
                                   std::to_string(::time(nullptr)),
                                   "-m",
                                   all,
                                   "-a",
                                   addresses};
        if (code) {
            a.push_back("-c");
            a.push_back(std::to_string(code));
        }
        a.insert(a.end(), more.begin(), more.end());
        std::string out = dir.file("sch/tree" + std::to_string(++sends_) + ".out");
        Child c(hosts.inHost("sch", a), env(), out);
        c.exitCode(std::chrono::seconds(60));
        return readFile(out);
    }
    // The time at which every node's READY of the step had reached the scheduler
    // (-1 when not within the time-out).
    long long gathered(const std::string& step) {
        long long at = -1;
        waitFor(
            [&] {
                std::set<std::string> ready;
                std::stringstream ss(readFile(dir.file("sch/rec")));
                std::string line;
                while (std::getline(ss, line)) {
                    if (line.rfind("158 " + step + " ", 0) != 0) continue;
                    std::stringstream ws(line.substr(5 + step.size()));
                    std::string w;
                    while (ws >> w)
                        if (w.size() > 6 && w.compare(w.size() - 6, 6, "=Ready") == 0)
                            ready.insert(w.substr(0, w.size() - 6));
                    if (static_cast<int>(ready.size()) == n_) {
                        at = field(line, "at=");
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(60));
        return at;
    }

    // The latest time over the nodes at which each node's starter of the step had
    // started, had its step (88 answered) and had its READY taken by its node (63
    // answered): the stages of the start before the fan-in (-1 when missing).
    std::vector<long long> stages(const std::string& step) {
        std::vector<long long> last(3, -1);
        for (const std::string& h : names) {
            std::stringstream ss(readFile(dir.file(h + "/comm/fakestarter.log")));
            std::string line, pid;
            long long at[3] = {-1, -1, -1};
            while (std::getline(ss, line)) {
                std::string who = line.substr(0, line.find(' '));
                if (pid.empty() && line.find(" -s " + step + " ") != std::string::npos) {
                    pid = who;
                    at[0] = field(line, " at=");
                } else if (!pid.empty() && who == pid) {
                    if (line.find(" 88 answer=1") != std::string::npos) at[1] = field(line, " at=");
                    if (line.find(" 63 2 reply=") != std::string::npos && at[2] < 0)
                        at[2] = field(line, " at=");
                }
            }
            for (int i = 0; i < 3; ++i) {
                if (at[i] < 0) return {-1, -1, -1};
                last[static_cast<size_t>(i)] = std::max(last[static_cast<size_t>(i)], at[i]);
            }
        }
        return last;
    }

    int n_;
    bool network_;
    MungeDaemon munge{false};
    VirtualHosts hosts;
    TempDir dir;
    KeyRange keys;
    int startdPort = freePort(), scheddPort = freePort();
    std::vector<std::string> names;
    std::string addresses;
    std::unique_ptr<Child> schedd;
    std::vector<std::unique_ptr<Child>> startds;
    int sends_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    int nodes = argc > 1 ? std::atoi(argv[1]) : 32;
    int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    bool network = argc > 3 && std::string(argv[3]) == "network";
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_startd_tree: run as root\n");
        return 1;
    }
    Cluster c(nodes, network);
    std::vector<double> start, raw, plain, stage[3];
    // The parallel step of the network mode: 2 tasks a node, with or without its
    // network statement (one root either way, as the exchange needs).
    const std::vector<std::string> withTables = {"-T", "2", "-W", "MPI,7,US,2", "-O", "1"};
    const std::vector<std::string> withoutTables = {"-T", "2", "-O", "1"};
    auto timed = [&](const std::string& step, const std::vector<std::string>& more, bool stages) -> double {
        std::string out = c.tree(step, 0, more);
        long long sent = field(out, "sent at="), got = c.gathered(step);
        if (sent < 0 || got < 0) {
            std::fprintf(stderr, "step %s: no gathered READY (%s)\n", step.c_str(), out.c_str());
            return -1;
        }
        std::vector<long long> st = c.stages(step);
        if (stages)
            for (size_t i = 0; i < 3; ++i)
                if (st[i] > 0) stage[i].push_back((st[i] - sent) / 1000.0);
        return (got - sent) / 1000.0;
    };
    for (int r = 1; r <= runs; ++r) {
        std::string step = "sch." + std::to_string(r) + ".0";
        double t = timed(step, network ? withTables : std::vector<std::string>(), true);
        if (t >= 0) start.push_back(t);
        if (network) {
            double p = timed("sch." + std::to_string(r) + ".1", withoutTables, false);
            if (p >= 0) plain.push_back(p);
        }
        std::string ref = c.tree(step, 260);
        long long rs = field(ref, "sent at="), rd = field(ref, "done at=");
        if (rs > 0 && rd > 0) raw.push_back((rd - rs) / 1000.0);
    }
    std::printf("tree of %d node daemons: communique to every READY at the scheduler%s: %s\n", nodes,
                network ? " (parallel step, one network statement x 2 instances, tables exchanged)" : "",
                summary(start).c_str());
    const char* names[3] = {"every starter started", "every starter had its step",
                            "every READY taken by its node"};
    for (int i = 0; i < 3; ++i) std::printf("  of it, until %s: %s\n", names[i], summary(stage[i]).c_str());
    if (network)
        std::printf("reference: the same parallel step without network statement: %s\n",
                    summary(plain).c_str());
    std::printf("raw reference: no-op job command down the same tree, all delivery statuses back: %s\n",
                summary(raw).c_str());
    return start.empty() ? 1 : 0;
}
