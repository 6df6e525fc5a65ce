// A hundred machines: scripts/cluster.sh up --hosts 100 (namespace hosts on one
// bridge, a region manager per 25 hosts) over the programs of a Release build, and
// 10,000 /bin/true jobs from 8 submitters spread over the hosts: every job Completed
// once, nothing left in the scheduler's, the central manager's or the resource
// manager's queues, one history record per step, nothing left running, and "down"
// leaves no process in the hosts' namespaces and no directory. The script refuses a
// host count that does not fit before it makes anything, and an interrupted "up"
// takes down what it made. ZV_SCALE_HOSTS and ZV_SCALE_JOBS make it smaller while
// developing; the figures are bench/cluster_scale.sh's. The test loads the whole
// machine, so it runs alone (ZV_TEST_RUN_SERIAL).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "test_users.h"
#include "testsupport.h"

namespace zvtest {
namespace {

const std::string kScript = std::string(ZV_SOURCE_DIR) + "/scripts/cluster.sh";
const std::string kSubmitter = std::string(ZV_BUILD_DIR) + "/tests/scale/zv_submit_many";

int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

// The Release build whose programs the hosts run: ZV_SCALE_BUILD, else the
// checkout's build/release.
std::string scaleBuild() {
    const char* b = std::getenv("ZV_SCALE_BUILD");
    return b && *b ? b : std::string(ZV_SOURCE_DIR) + "/build/release";
}
bool hasPrograms(const std::string& build) {
    for (const char* p :
         {"master/Zorv_master", "schedd/Zorv_schedd", "startd/Zorv_startd", "starter/Zorv_starter",
          "resmgr/Zorv_resource_mgr", "regmgr/Zorv_region_mgr", "platform/negotiator/Zorv_negotiator",
          "configurator/Zorv_configurator", "platform/outsched/zv_outsched"})
        if (::access((build + "/" + p).c_str(), X_OK) != 0) return false;
    return true;
}

// The net namespaces named in a hosts.ns file ("net:[<inode>] <holder pid>" lines).
std::set<std::string> namespaces(const std::string& file) {
    std::set<std::string> out;
    std::istringstream in(readFile(file));
    std::string l;
    while (std::getline(in, l))
        if (!l.empty()) out.insert(l.substr(0, l.find(' ')));
    return out;
}
// A process's start time (clock ticks after boot), "" when it is gone.
std::string started(int pid) {
    std::string st = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t p = st.rfind(')');
    if (p == std::string::npos) return std::string();
    std::istringstream in(st.substr(p + 2));
    std::string f;
    for (int i = 3; i <= 22 && in >> f; ++i) {
    }
    return f;
}
// The processes in those namespaces: pid and command name. A namespace id names the
// cluster's namespace only while the cluster holds it: once it is gone the kernel may
// give the id to another, so after "down" the test looks for the processes it saw by
// pid and start time, and for the cluster's directory on command lines.
std::map<int, std::string> processesIn(const std::set<std::string>& ns) {
    std::map<int, std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code lec;
        std::string link = std::filesystem::read_symlink(e.path() / "ns/net", lec).string();
        if (lec || !ns.count(link)) continue;
        std::string comm = readFile(e.path().string() + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        out[std::atoi(name.c_str())] = comm;
    }
    return out;
}
// pid -> start time of the processes.
std::map<int, std::string> startTimes(const std::map<int, std::string>& procs) {
    std::map<int, std::string> out;
    for (const auto& [pid, comm] : procs) out[pid] = started(pid);
    return out;
}
// Those of the processes that still run (same pid, same start time).
std::map<int, std::string> survivors(const std::map<int, std::string>& seen,
                                     const std::map<int, std::string>& times) {
    std::map<int, std::string> out;
    for (const auto& [pid, t] : times)
        if (!t.empty() && started(pid) == t) out[pid] = seen.count(pid) ? seen.at(pid) : "?";
    return out;
}
// The processes with the directory on their command line.
std::map<int, std::string> naming(const std::string& dir) {
    std::map<int, std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmd = readFile(e.path().string() + "/cmdline");
        if (cmd.find(dir + "/") != std::string::npos) {
            std::replace(cmd.begin(), cmd.end(), '\0', ' ');
            out[std::atoi(name.c_str())] = cmd.substr(0, 120);
        }
    }
    return out;
}
std::string describe(const std::map<int, std::string>& procs) {
    std::string s;
    for (const auto& [pid, comm] : procs) s += " " + std::to_string(pid) + ":" + comm;
    return s;
}

// Polls cond every interval until it holds or limit passes: the queries a poll runs
// are processes in the hosts, too many for waitFor's pace.
bool poll(const std::function<bool()>& cond, std::chrono::seconds limit,
          std::chrono::milliseconds interval = std::chrono::milliseconds(2000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() + interval > end) return false;
        std::this_thread::sleep_for(interval);
    }
}

class Scale : public ::testing::Test {
protected:
    void SetUp() override {
        ZV_REQUIRE(::geteuid() == 0, "namespace hosts and the master need root");
        ZV_REQUIRE(hasPrograms(build), "the scale test runs the programs of a Release build in " + build +
                                           " (ZV_SCALE_BUILD; .ci/run builds it: cmake --build build/release "
                                           "--target $(scripts/cluster.sh --targets build/release))");
        ::chmod(tmp.path().c_str(), 0711);
        cdir = tmp.file("c");
    }
    void TearDown() override {
        // The cluster's logs go with "down": what a failure shows is read before it.
        if (up_ && HasFailure()) {
            for (const char* f :
                 {"c/hosts/h1/log/SchedLog", "c/hosts/h1/log/ResourceMgrLog", "c/hosts/h2/log/StartLog",
                  "c/hosts/h1/log/MasterLog", "c/hosts/h2/log/MasterLog", "c/hosts/h2/log/SchedLog",
                  "c/hosts/h2/log/ResourceMgrLog"}) {
                std::string t = readFile(tmp.file(f));
                if (!t.empty())
                    std::cerr << "---- " << f << " (end)\n"
                              << t.substr(t.size() > 6000 ? t.size() - 6000 : 0) << "----\n";
            }
            // ZV_SCALE_KEEP=DIR: the cluster's logs and records are copied there.
            if (const char* keep = std::getenv("ZV_SCALE_KEEP")) {
                int rc =
                    std::system(("cd '" + cdir + "' && find . -type f -size -200M -exec cp --parents -t '" +
                                 std::string(keep) + "' {} + 2>/dev/null")
                                    .c_str());
                if (rc != 0)
                    std::cerr << "copying the cluster's files to " << keep << " failed: " << rc << "\n";
            }
        }
        if (up_) down();
        if (HasFailure()) {
            for (const char* f : {"up.out", "down.out"}) {
                std::string t = readFile(tmp.file(f));
                if (!t.empty())
                    std::cerr << "---- " << f << " (end)\n"
                              << t.substr(t.size() > 6000 ? t.size() - 6000 : 0) << "----\n";
            }
        }
    }

    struct Run {
        int status;
        std::string out;
    };
    Run run(const std::vector<std::string>& args, std::chrono::seconds limit = std::chrono::seconds(120),
            const std::vector<std::string>& env = {}) {
        std::string out = tmp.file("run" + std::to_string(++runs_) + ".out");
        Child c(args, env, out);
        int st = c.exitCode(limit);
        return {st, readFile(out)};
    }
    std::vector<std::string> script(const std::string& action, std::vector<std::string> more = {}) {
        std::vector<std::string> a = {"/bin/bash", kScript, action, "--dir", cdir};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    // cluster.sh up --hosts n: ready (nodes machines at the managers, n unless given),
    // and the time it said it took.
    void up(int n, std::vector<std::string> more = {}, int nodes = 0) {
        more.insert(more.begin(), {"--hosts", std::to_string(n), "--build", build});
        // Generous under load: the script's own wait is bounded by 60 s + 1 s a host.
        Run r = run(script("up", more), std::chrono::seconds(300));
        writeFile(tmp.file("up.out"), r.out);
        up_ = r.status == 0 || ::access((cdir + "/cluster.vars").c_str(), F_OK) == 0;
        ASSERT_EQ(r.status, 0) << r.out;
        std::smatch m;
        ASSERT_TRUE(
            std::regex_search(r.out, m,
                              std::regex("ready in ([0-9.]+) s: " + std::to_string(nodes ? nodes : n) +
                                         " machines at the central manager, up at the resource manager")))
            << r.out;
        readySeconds = std::atof(m[1].str().c_str());
        ns = namespaces(cdir + "/hosts.ns");
        ASSERT_EQ(ns.size(), static_cast<size_t>(n + 1)) << readFile(cdir + "/hosts.ns");
    }
    // cluster.sh down: it succeeds, nothing is left in the hosts' namespaces (the
    // namespaces and the bridge in the hub go with their last process), and the
    // directory is gone.
    void down() {
        up_ = false;
        std::map<int, std::string> seen = processesIn(ns), times = startTimes(seen);
        Run r = run(script("down"), std::chrono::seconds(300));
        writeFile(tmp.file("down.out"), r.out);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find("did not end"), std::string::npos) << r.out;
        std::map<int, std::string> left;
        EXPECT_TRUE(
            waitFor([&] { return (left = survivors(seen, times)).empty(); }, std::chrono::seconds(10)))
            << "left in the hosts:" << describe(left);
        EXPECT_TRUE(naming(cdir).empty()) << "left with the cluster's directory:" << describe(naming(cdir));
        struct stat st;
        EXPECT_NE(::stat(cdir.c_str(), &st), 0) << "the cluster directory is left";
    }
    // A command run in host h (as root, or as the user) through cluster.sh run.
    Run inHost(const std::string& h, std::vector<std::string> args, const TestUser* as = nullptr,
               std::chrono::seconds limit = std::chrono::seconds(120)) {
        std::vector<std::string> more = {"--host", h, "--user", as ? as->name : std::string("root"), "--"};
        more.insert(more.end(), args.begin(), args.end());
        return run(script("run", more), limit);
    }
    std::string zvq() { return inHost(schedHost, {cdir + "/bin/zvq"}).out; }
    std::string cmDump() { return controlSocket(cdir + "/hosts/" + cmHost + "/comm/negotiator.ctl", "dump"); }
    std::string rmQuery(const std::string& what) {
        return inHost(schedHost, {cdir + "/bin/zv_outsched", "-h", rmAddr, "-p", "9618", "query", what}).out;
    }

    // A job directory the user owns with a job command file of one step running the
    // executable (/bin/true by default).
    std::string jobFile(const TestUser& u, const std::string& executable = "/bin/true") {
        std::string d = tmp.file("job");
        ::mkdir(d.c_str(), 0755);
        ::chown(d.c_str(), u.uid, u.gid);
        std::string f = d + "/job" + std::to_string(++jobFiles_) + ".cmd";
        writeFile(f, "[job]\nname = scale\nnotification = never\n[step one]\nexecutable = " + executable +
                         "\ninitial directory = " + d + "\n");
        ::chmod(f.c_str(), 0644);
        return f;
    }
    // Submits jobs jobs of jcf from submitters submitters on hosts spread over the
    // cluster; the ids the scheduler took.
    std::vector<std::string> submitAll(const TestUser& u, const std::string& jcf, int hosts, int submitters,
                                       int jobs) {
        std::vector<std::unique_ptr<Child>> subs;
        std::vector<std::string> outs;
        for (int s = 0; s < submitters; ++s) {
            std::string h = "h" + std::to_string(firstSubmitter +
                                                 s * std::max(1, (hosts - firstSubmitter + 1) / submitters));
            int n = jobs / submitters + (s < jobs % submitters ? 1 : 0);
            outs.push_back(tmp.file("submit" + std::to_string(++submitRuns_) + ".out"));
            subs.push_back(std::make_unique<Child>(
                script("run", {"--host", h, "--user", u.name, "--", kSubmitter, "-h", schedAddr, "-p", "9605",
                               "-n", std::to_string(n), jcf}),
                std::vector<std::string>{}, outs.back()));
        }
        std::vector<std::string> ids;
        for (size_t s = 0; s < subs.size(); ++s) {
            int rc = subs[s]->exitCode(std::chrono::seconds(900));
            std::string text = readFile(outs[s]);
            EXPECT_EQ(rc, 0) << "submitter " << s << ":\n" << text.substr(0, 2000);
            std::istringstream in(text);
            std::string l;
            while (std::getline(in, l))
                if (!l.empty() && l.find(' ') == std::string::npos) ids.push_back(l);
        }
        return ids;
    }
    // The history records ("<step> <user> <state> ...") by step id.
    std::map<std::string, std::vector<std::string>> history() {
        std::map<std::string, std::vector<std::string>> out;
        std::istringstream in(
            inHost(schedHost, {cdir + "/bin/zvhist"}, nullptr, std::chrono::seconds(300)).out);
        std::string l;
        while (std::getline(in, l))
            if (!l.empty() && l[0] != ' ') out[l.substr(0, l.find(' '))].push_back(l);
        return out;
    }
    // Waits until the queue is empty and the history holds a record for every step,
    // then checks: each step Completed once with exit 0 and nothing else in the
    // history, no step at the central manager and every starter free, no job at the
    // resource manager and every node daemon up there, no step's process left.
    void expectEveryJobCompletedOnce(const std::vector<std::string>& ids, std::chrono::seconds limit) {
        std::map<std::string, std::vector<std::string>> h;
        std::string q;
        bool done = poll(
            [&] {
                q = zvq();
                if (!q.empty()) return false;
                h = history();
                return h.size() >= ids.size();
            },
            limit);
        ASSERT_TRUE(done) << "after " << limit.count() << " s: " << occurrences(q, "\n")
                          << " lines in zvq (first: " << q.substr(0, 400) << "), " << h.size() << " of "
                          << ids.size() << " steps in the history";
        std::set<std::string> want;
        for (const std::string& id : ids) want.insert(id + ".0");
        EXPECT_EQ(want.size(), ids.size()) << "a job id was given twice";
        size_t bad = 0;
        for (const auto& [step, records] : h) {
            bool ok = want.count(step) && records.size() == 1 &&
                      records[0].find(" Completed exit 0 ") != std::string::npos;
            if (!ok && ++bad <= 5)
                ADD_FAILURE() << step << ":\n" << records[0] << (records.size() > 1 ? "\n(and more)" : "");
        }
        for (const std::string& s : want)
            if (!h.count(s) && ++bad <= 10) ADD_FAILURE() << s << " is not in the history";
        EXPECT_EQ(bad, 0u);
        // The central manager stand-in keeps the steps it saw with their last state.
        std::string busy;
        EXPECT_TRUE(poll(
            [&] {
                busy.clear();
                std::istringstream in(cmDump());
                std::string l;
                while (std::getline(in, l))
                    if ((l.rfind("step ", 0) == 0 && l.find(" state=Completed ") == std::string::npos) ||
                        (l.rfind("machine ", 0) == 0 && l.find(" starters=0/") == std::string::npos))
                        busy += l + "\n";
                return busy.empty();
            },
            std::chrono::seconds(60)))
            << "busy at the central manager:\n"
            << busy.substr(0, 2000);
        std::string jobs = rmQuery("jobs");
        EXPECT_EQ(jobs.find("job "), std::string::npos) << jobs.substr(0, 2000);
        std::string machines = rmQuery("machines"), down;
        {
            std::istringstream in(machines);
            for (std::string l; std::getline(in, l);)
                if (l.find(" startd=Down ") != std::string::npos &&
                    !deadHosts.count(l.substr(8, l.find(' ', 8) - 8)))
                    down += l + "\n";
        }
        EXPECT_EQ(down, "") << machines.substr(0, 4000);
        // Beside the daemons each node keeps one prestarted starter (PRESTARTED_STARTERS).
        std::map<int, std::string> running;
        std::set<std::string> daemons = {"sleep",           "Zorv_master",     "Zorv_startd",
                                         "Zorv_schedd",     "Zorv_negotiator", "Zorv_resource_m",
                                         "Zorv_region_mgr", "vde_switch",      "wirefilter"};
        EXPECT_TRUE(poll(
            [&] {
                running.clear();
                std::map<std::string, int> starters;
                for (const std::string& n : ns)
                    for (auto& [pid, comm] : processesIn({n}))
                        if (!daemons.count(comm) && (comm != "Zorv_starter" || ++starters[n] > 1))
                            running[pid] = comm;
                return running.empty();
            },
            std::chrono::seconds(30)))
            << "still running in the hosts:" << describe(running);
    }

    // jobs /bin/true jobs from 8 submitters on hosts h1, h13, h25, ... (all on h1's
    // side of a delayed wire): every one Completed once.
    void runJobs(const TestUser& u, int hosts, int jobs) {
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::string> ids = submitAll(u, jobFile(u), hosts, 8, jobs);
        EXPECT_EQ(ids.size(), static_cast<size_t>(jobs));
        expectEveryJobCompletedOnce(ids, std::chrono::seconds(600));
        std::cout << jobs << " jobs in "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() << " s\n";
    }
    // The hub's holder (the wire's namespace).
    std::string hubPid() {
        std::smatch m;
        std::string vars = readFile(cdir + "/cluster.vars");
        return std::regex_search(vars, m, std::regex("hub_pid=([0-9]+)")) ? m[1].str() : std::string();
    }
    // The adapter heartbeat state (1 up, 2 down) the resource manager shows for each
    // host named: host -> state, -1 when not shown.
    std::map<std::string, int> rmHeartbeats(const std::vector<std::string>& names) {
        std::string machines = rmQuery("machines");
        std::map<std::string, int> out;
        for (const std::string& h : names) {
            size_t at = machines.find("machine " + h + " ");
            std::string l =
                at == std::string::npos ? std::string() : machines.substr(at, machines.find('\n', at) - at);
            std::string addr = "10.213.0." + h.substr(1);
            size_t a = l.find("," + addr + ",");
            size_t mark = a == std::string::npos ? a : l.find("[],", a);
            out[h] = mark == std::string::npos ? -1 : std::atoi(l.c_str() + mark + 3);
        }
        return out;
    }

    TempDir tmp;
    // Where the scheduler runs and where the managers are (h1 but for the failover).
    std::string schedHost = "h1", schedAddr = "10.213.0.1", cmHost = "h1", rmAddr = "10.213.0.1";
    int firstSubmitter = 1;
    // Hosts that died on purpose: the resource manager may show them down.
    std::set<std::string> deadHosts;
    std::string build = scaleBuild();
    std::string cdir;
    std::set<std::string> ns;
    double readySeconds = 0;
    bool up_ = false;
    int runs_ = 0;
    int jobFiles_ = 0;
    int submitRuns_ = 0;
};

// Host counts that cannot fit are refused with the limit and its value before
// anything is made; so is a second "up" in the same directory.
TEST_F(Scale, HostCountsThatDoNotFitAreRefusedBeforeAnythingIsMade) {
    struct Case {
        std::string hosts, prefix, said;
    } cases[] = {
        {"255", "", "--hosts 255 does not fit: the hosts' addresses are those of 10.213.0.0/24, 254 of them"},
        {"100000000000", "",
         "--hosts 100000000000 does not fit: the hosts' addresses are those of 10.213.0.0/24, 254 of them"},
        {"100", "ulimit -n 600; ",
         "--hosts 100 does not fit: the managers need 928 file descriptors each, and the hard limit of open "
         "files "
         "(ulimit -Hn) is 600"},
        {"0", "", "--hosts needs at least one host"},
        {"ten", "", "--hosts needs a whole number of hosts, not 'ten'"},
    };
    for (const Case& c : cases) {
        Run r = run({"/bin/sh", "-c",
                     c.prefix + "exec /bin/bash " + kScript + " up --hosts " + c.hosts + " --dir " + cdir +
                         " --build " + build});
        EXPECT_EQ(r.status, 1) << c.hosts << ": " << r.out;
        EXPECT_NE(r.out.find("cluster.sh: " + c.said + "\n"), std::string::npos) << r.out;
        struct stat st;
        EXPECT_NE(::stat(cdir.c_str(), &st), 0) << c.hosts << ": the directory was made";
    }
}

// An "up" interrupted while it makes the hosts takes down all it made: the
// namespaces made so far hold no process afterwards and the directory is gone.
TEST_F(Scale, AnInterruptedUpTakesDownWhatItMade) {
    for (int sig : {SIGTERM, SIGINT}) {
        Child c(script("up", {"--hosts", "40", "--build", build}), {}, tmp.file("interrupted.out"));
        std::set<std::string> made;
        ASSERT_TRUE(waitFor([&] { return (made = namespaces(cdir + "/hosts.ns")).size() >= 5; },
                            std::chrono::seconds(60)))
            << readFile(tmp.file("interrupted.out"));
        std::map<int, std::string> seen = processesIn(made), times = startTimes(seen);
        c.signal(sig);
        int st = c.wait(std::chrono::seconds(120));
        std::string out = readFile(tmp.file("interrupted.out"));
        ASSERT_TRUE(WIFEXITED(st)) << st << "\n" << out;
        EXPECT_EQ(WEXITSTATUS(st), 130) << out;
        EXPECT_NE(out.find("cluster.sh: up interrupted\ncluster.sh: up failed; taking down what it made\n"),
                  std::string::npos)
            << out;
        std::map<int, std::string> left;
        EXPECT_TRUE(
            waitFor([&] { return (left = survivors(seen, times)).empty(); }, std::chrono::seconds(10)))
            << "left:" << describe(left);
        EXPECT_TRUE(naming(cdir).empty()) << "left with the cluster's directory:" << describe(naming(cdir));
        struct stat sb;
        EXPECT_NE(::stat(cdir.c_str(), &sb), 0) << "the cluster directory is left";
    }
}

// "down" ends the cluster's processes and no other: a process outside the cluster
// whose pid a host's master log names (the pid given to it since) with a command
// line like a daemon's of a sibling directory, a holder line of hosts.ns naming this
// machine's own namespace (a holder that never got its namespaces), and a bystander
// in that namespace all survive, and "down" does not wait for them.
TEST_F(Scale, DownEndsOnlyTheClustersProcesses) {
    up(3);
    if (HasFatalFailure()) return;
    Child bystander({"/bin/sleep", "600"}, {}, tmp.file("bystander.out"));
    Child decoy({"/bin/bash", "-c",
                 "exec -a Zorv_startd /bin/bash -c 'sleep 600; :' bash -f -c " + cdir + "x/hosts/h2/comm"},
                {}, tmp.file("decoy.out"));
    Child rootHolder({"/bin/bash", "-c", "exec -a " + cdir + "/holder /bin/sleep 600"}, {},
                     tmp.file("holder.out"));
    std::string own = std::filesystem::read_symlink("/proc/self/ns/net").string();
    ASSERT_TRUE(waitFor(
        [&] {
            return readFile("/proc/" + std::to_string(rootHolder.pid()) + "/cmdline").rfind(cdir, 0) == 0 &&
                   readFile("/proc/" + std::to_string(decoy.pid()) + "/cmdline").rfind("Zorv_startd", 0) == 0;
        },
        std::chrono::seconds(10)));
    std::string log = readFile(cdir + "/hosts/h2/log/MasterLog");
    writeFile(cdir + "/hosts/h2/log/MasterLog",
              log + "12/27 19:50:00 Zorv_startd started, pid = " + std::to_string(decoy.pid()) + "\n");
    writeFile(cdir + "/hosts.ns",
              readFile(cdir + "/hosts.ns") + own + " " + std::to_string(rootHolder.pid()) + "\n");
    std::map<int, std::string> outside = {{bystander.pid(), "sleep"},
                                          {decoy.pid(), "decoy"},
                                          {::getpid(), "test"}},
                               times = startTimes(outside);
    auto start = std::chrono::steady_clock::now();
    down();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30))
        << "down waited for a process not its own";
    EXPECT_EQ(survivors(outside, times).size(), outside.size())
        << "ended outside the cluster: only" << describe(survivors(outside, times)) << " of"
        << describe(outside) << " left";
}

TEST_F(Scale, AHundredHostsRunTenThousandJobs) {
    TestUsers users;
    ZV_REQUIRE(users.ok(), users.why());
    const int hosts = envInt("ZV_SCALE_HOSTS", 100), jobs = envInt("ZV_SCALE_JOBS", 10000);
    up(hosts);
    if (HasFatalFailure()) return;
    std::cout << "ready in " << readySeconds << " s for " << hosts << " hosts\n";
    Run again = run(script("up", {"--hosts", "3", "--build", build}));
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.out.find("cluster.sh: a cluster is already in " + cdir), std::string::npos) << again.out;
    // Every region has its region manager at the resource manager.
    std::string regions = rmQuery("regions");
    for (int r = 1; r <= (hosts + 24) / 25; ++r)
        EXPECT_NE(regions.find("140001=r" + std::to_string(r) + " 140002=h" +
                               std::to_string((r - 1) * 25 + 1) + " "),
                  std::string::npos)
            << regions;

    runJobs(users.owner, hosts, jobs);
}

// The same over a wire that delays every frame between odd and even hosts by 20 ms
// and drops 1 % of every host's frames: a connection across it takes a round trip of
// 40 ms more than one on the same side, frames are dropped, and every job still
// completes once.
TEST_F(Scale, TheSameWithDelayAndLossBetweenHosts) {
    TestUsers users;
    ZV_REQUIRE(users.ok(), users.why());
    const int hosts = envInt("ZV_SCALE_HOSTS", 100), jobs = envInt("ZV_SCALE_JOBS", 10000);
    up(hosts, {"--delay", "20", "--loss", "1"});
    if (HasFatalFailure()) return;
    std::cout << "ready in " << readySeconds << " s for " << hosts << " hosts, 20 ms and 1 % apart\n";
    // The fastest of five connections from h1 to h2 (across) and to h3 (same side),
    // in milliseconds: a dropped SYN costs a second, the fastest does not.
    Run rtt =
        inHost("h1", {"/bin/bash", "-c",
                      "best() { local b=999999 t0 t; for _ in 1 2 3 4 5; do t0=$(date +%s%N); "
                      "{ exec 3<>/dev/tcp/$1/9611; } 2>/dev/null || continue; t=$(( ($(date +%s%N) - t0) / "
                      "1000000 )); exec 3>&-; "
                      "[ $t -lt $b ] && b=$t; done; echo $b; }; echo $(best 10.213.0.2) $(best 10.213.0.3)"});
    int across = 0, near = 0;
    std::istringstream(rtt.out) >> across >> near;
    EXPECT_GE(across, 38) << rtt.out;
    EXPECT_LT(near, across - 25) << rtt.out;
    runJobs(users.owner, hosts, jobs);
    Run st = run(script("status"));
    std::smatch m;
    EXPECT_TRUE(std::regex_search(
        st.out, m,
        std::regex("wire: delay 20 ms between odd and even hosts, loss 1 % \\(([0-9]+) frames dropped\\)")))
        << st.out;
    if (!m.empty()) {
        EXPECT_GT(std::atol(m[1].str().c_str()), 0) << st.out;
    }
}

// One region's node hosts (r4 but h76, its region manager's host) cut off the wire
// while jobs run: the region manager's heartbeats take them down at the resource
// manager and the central manager, they come back up when the cut heals after twice
// the heartbeat time-out, and every job ran exactly once (each step writes its own
// file) and Completed once.
TEST_F(Scale, ARegionCutOffIsMarkedDownAndBackUp) {
    TestUsers users;
    ZV_REQUIRE(users.ok(), users.why());
    const int hosts = envInt("ZV_SCALE_HOSTS", 100), jobs = envInt("ZV_SCALE_CUT_JOBS", 2000);
    ASSERT_GE(hosts, 27) << "the cut needs a second region";
    const int region = (hosts + 24) / 25, first = (region - 1) * 25 + 1;
    up(hosts);
    if (HasFatalFailure()) return;
    const std::chrono::seconds timeout(1 * 3);  // HEARTBEAT_INTERVAL x HEARTBEAT_MISSED
    std::vector<std::string> cut;
    for (int i = first + 1; i <= hosts; ++i) cut.push_back("h" + std::to_string(i));
    // The job: its step's own file under ran/, one line each time it runs.
    std::string ran = tmp.file("ran");
    ::mkdir(ran.c_str(), 0755);
    ::chown(ran.c_str(), users.owner.uid, users.owner.gid);
    std::string task = tmp.file("mark.sh");
    writeFile(task, "#!/bin/sh\necho \"$(hostname)\" >>" + ran + "/\"$ZORV_STEP_ID\"\n");
    ::chmod(task.c_str(), 0755);
    std::string jcf = jobFile(users.owner, task);

    std::vector<std::string> ids;
    std::thread submitters([&] { ids = submitAll(users.owner, jcf, hosts, 8, jobs); });
    struct Joiner {
        std::thread& t;
        ~Joiner() {
            if (t.joinable()) t.join();
        }
    } joiner{submitters};
    // Cut while the jobs flow in.
    ASSERT_TRUE(poll([&] { return std::filesystem::exists(ran) && !std::filesystem::is_empty(ran); },
                     std::chrono::seconds(120), std::chrono::milliseconds(200)));
    std::vector<std::string> cutArgs = cut;
    Run c = run(script("cut", cutArgs));
    auto cutAt = std::chrono::steady_clock::now();
    EXPECT_EQ(c.status, 0) << c.out;
    std::map<std::string, int> hb;
    auto all = [&](int state) {
        hb = rmHeartbeats(cut);
        for (auto& [h, s] : hb)
            if (s != state) return false;
        return true;
    };
    auto show = [&] {
        std::string t;
        for (auto& [h, s] : hb) t += " " + h + "=" + std::to_string(s);
        return t;
    };
    EXPECT_TRUE(poll([&] { return all(2); }, std::chrono::seconds(90), std::chrono::milliseconds(500)))
        << "not down at the resource manager:" << show();
    double detected = std::chrono::duration<double>(std::chrono::steady_clock::now() - cutAt).count();
    std::string cm = controlSocket(cdir + "/hosts/h1/comm/negotiator.ctl", "heartbeat " + cut.back());
    EXPECT_NE(cm.find(cut.back() + "=HB_DOWN"), std::string::npos) << cm;
    // The rest of the cluster beats on.
    EXPECT_EQ(rmHeartbeats({"h2", "h" + std::to_string(first)})["h2"], 1);
    std::this_thread::sleep_until(cutAt + 2 * timeout);
    Run h = run(script("heal"));
    EXPECT_EQ(h.status, 0) << h.out;
    auto healAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(poll([&] { return all(1); }, std::chrono::seconds(90), std::chrono::milliseconds(500)))
        << "not up again at the resource manager:" << show();
    std::cout << "a cut region of " << cut.size() << " hosts down in " << detected << " s, up "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - healAt).count()
              << " s after the heal\n";
    submitters.join();
    EXPECT_EQ(ids.size(), static_cast<size_t>(jobs));
    expectEveryJobCompletedOnce(ids, std::chrono::seconds(600));
    size_t twice = 0, never = 0;
    for (const std::string& id : ids) {
        std::string marks = readFile(ran + "/" + id + ".0");
        size_t n = occurrences(marks, "\n");
        if (n == 0 && ++never <= 5) ADD_FAILURE() << id << ".0 did not run";
        if (n > 1 && ++twice <= 5) ADD_FAILURE() << id << ".0 ran " << n << " times:\n" << marks;
    }
    EXPECT_EQ(twice + never, 0u);
}

// A real MPICH job as wide as the issue asks: 64 nodes of 2 ranks on the 100-host
// cluster. mpiexec is the master task on the step's first machine and starts each
// host's proxy through zvspawn.stdio, that host's node daemon and its starter; the 128
// ranks meet over TCP across the hosts (the sum of every rank shows they did). The
// step Completed with exit 0, each of 64 hosts ran 2 ranks, no host file is left and
// nothing of the owner runs afterwards.
TEST_F(Scale, AnMpichJobOf64HostsTimesTwoRanks) {
    TestUsers users;
    ZV_REQUIRE(users.ok(), users.why());
    ZV_REQUIRE(::access("/usr/bin/mpicc", X_OK) == 0 && ::access("/usr/bin/mpiexec", X_OK) == 0,
               "MPICH (packages mpich and libmpich-dev) for the job");
    const int hosts = envInt("ZV_SCALE_HOSTS", 100), nodes = std::min(64, hosts), perNode = 2,
              ranks = nodes * perNode;
    std::string d = tmp.file("mpi");
    ::mkdir(d.c_str(), 0755);
    ::chown(d.c_str(), users.owner.uid, users.owner.gid);
    writeFile(d + "/hello.c",
              "#include <mpi.h>\n#include <stdio.h>\nint main(int argc, char** argv) {\n"
              "    int rank = 0, size = 0, len = 0, sum = 0;\n    char host[MPI_MAX_PROCESSOR_NAME];\n"
              "    MPI_Init(&argc, &argv);\n    MPI_Comm_rank(MPI_COMM_WORLD, &rank);\n"
              "    MPI_Comm_size(MPI_COMM_WORLD, &size);\n    MPI_Get_processor_name(host, &len);\n"
              "    MPI_Allreduce(&rank, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);\n"
              "    printf(\"rank %d of %d on %s sum %d\\n\", rank, size, host, sum);\n"
              "    MPI_Finalize();\n    return 0;\n}\n");
    Run cc = run({"/usr/bin/mpicc", "-o", d + "/hello", d + "/hello.c"});
    ASSERT_EQ(cc.status, 0) << cc.out;
    writeFile(d + "/mpi.sh",
              "#!/bin/sh\nexec mpiexec -launcher rsh -launcher-exec " + cdir +
                  "/bin/zvspawn.stdio -iface eth0 -f \"$ZORV_HOSTFILE\" -n \"$ZORV_TOTAL_TASKS\" ./hello\n");
    for (const char* f : {"/hello", "/mpi.sh"}) {
        ::chmod((d + f).c_str(), 0755);
        ::chown((d + f).c_str(), users.owner.uid, users.owner.gid);
    }
    std::string jcf = d + "/mpi.cmd";
    writeFile(jcf, "[job]\nname = wide\nnotification = never\n[step one]\nexecutable = " + d +
                       "/mpi.sh\ninitial directory = " + d +
                       "\noutput = wide.out\nerror = wide.err\njob type = mpich\nnodes = " +
                       std::to_string(nodes) + "\ntasks per node = " + std::to_string(perNode) +
                       "\nenvironment = ZORV_CONFIG; ZORV_MUNGE_SOCKET\n");
    ::chmod(jcf.c_str(), 0644);
    up(hosts);
    if (HasFatalFailure()) return;

    auto t0 = std::chrono::steady_clock::now();
    Run sub = inHost("h1", {cdir + "/bin/zvsubmit", jcf}, &users.owner);
    ASSERT_EQ(sub.status, 0) << sub.out;
    size_t q = sub.out.find('"');
    ASSERT_NE(q, std::string::npos) << sub.out;
    std::string step = sub.out.substr(q + 1, sub.out.find('"', q + 1) - q - 1) + ".0";
    std::map<std::string, std::vector<std::string>> h;
    ASSERT_TRUE(poll([&] { return (h = history()).count(step) > 0; }, std::chrono::seconds(300),
                     std::chrono::milliseconds(1000)))
        << zvq() << readFile(d + "/wide.out").substr(0, 2000) << readFile(d + "/wide.err").substr(0, 4000);
    std::cout << "an MPICH step of " << nodes << " x " << perNode << " ranks ran in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() << " s\n";
    ASSERT_EQ(h[step].size(), 1u);
    EXPECT_NE(h[step][0].find(" Completed exit 0 "), std::string::npos) << h[step][0];
    std::string out = readFile(d + "/wide.out");
    std::regex rank("rank ([0-9]+) of " + std::to_string(ranks) + " on (h[0-9]+) sum " +
                    std::to_string(ranks * (ranks - 1) / 2) + "\n");
    std::set<std::string> seen;
    std::map<std::string, int> perHost;
    for (std::sregex_iterator i(out.begin(), out.end(), rank), e; i != e; ++i) {
        seen.insert((*i)[1].str());
        ++perHost[(*i)[2].str()];
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(ranks))
        << out.substr(0, 2000) << readFile(d + "/wide.err").substr(0, 2000);
    EXPECT_EQ(perHost.size(), static_cast<size_t>(nodes)) << out.substr(0, 2000);
    for (const auto& [host, n] : perHost) EXPECT_EQ(n, perNode) << host;
    for (int i = 1; i <= hosts; ++i)
        EXPECT_NE(
            ::access((cdir + "/hosts/h" + std::to_string(i) + "/execute/" + step + ".machinefile").c_str(),
                     F_OK),
            0)
            << "h" << i;
    std::string left;
    EXPECT_TRUE(poll(
        [&] {
            left =
                run({"/bin/sh", "-c", "ps -o pid=,args= -u " + std::to_string(users.owner.uid) + " || true"})
                    .out;
            return left.find_first_not_of(" \n") == std::string::npos;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(500)))
        << left;
}

// The managers' host dies under load (--failover: h1 holds the central manager, the
// resource manager and r1's region manager and runs no jobs; h2, the alternate of
// all three, runs the scheduler): every process of h1 killed and its link cut while
// jobs flow in, and h1 stays so. h2 takes the three managers over within seconds, the
// node daemons and the scheduler follow it, jobs submitted after the takeover run,
// every job ran exactly once (each step writes its own file) and Completed once, and
// "down" ends every daemon in time though their queues to h1 get no answer.
TEST_F(Scale, TheManagersHostDiesAndTheAlternateTakesOver) {
    TestUsers users;
    ZV_REQUIRE(users.ok(), users.why());
    const int hosts = envInt("ZV_SCALE_HOSTS", 100), jobs = envInt("ZV_SCALE_FAILOVER_JOBS", 2000);
    up(hosts, {"--failover"}, hosts - 1);
    if (HasFatalFailure()) return;
    schedHost = "h2";
    schedAddr = "10.213.0.2";
    firstSubmitter = 3;
    std::string ran = tmp.file("ran");
    ::mkdir(ran.c_str(), 0755);
    ::chown(ran.c_str(), users.owner.uid, users.owner.gid);
    std::string task = tmp.file("mark.sh");
    writeFile(task, "#!/bin/sh\necho \"$(hostname)\" >>" + ran + "/\"$ZORV_STEP_ID\"\n");
    ::chmod(task.c_str(), 0755);
    std::string jcf = jobFile(users.owner, task);

    std::vector<std::string> before, after;
    std::thread first([&] { before = submitAll(users.owner, jcf, hosts, 8, jobs / 2); });
    struct Joiner {
        std::thread& t;
        ~Joiner() {
            if (t.joinable()) t.join();
        }
    } joiner{first};
    ASSERT_TRUE(poll([&] { return std::filesystem::exists(ran) && !std::filesystem::is_empty(ran); },
                     std::chrono::seconds(120), std::chrono::milliseconds(200)));
    // h1 dies: every process in its namespace but the holder, and its link.
    std::set<std::string> h1;
    {
        std::istringstream in(readFile(cdir + "/hosts.list"));
        std::string name, pid;
        while (in >> name >> pid) {
            std::string addr;
            in >> addr;
            if (name == "h1") h1.insert(std::filesystem::read_symlink("/proc/" + pid + "/ns/net").string());
        }
    }
    ASSERT_EQ(h1.size(), 1u);
    auto fault = std::chrono::steady_clock::now();
    Run c = run(script("cut", {"h1"}));
    EXPECT_EQ(c.status, 0) << c.out;
    std::map<int, std::string> killed;
    for (auto& [pid, comm] : processesIn(h1))
        if (comm != "sleep") {
            ::kill(pid, SIGKILL);
            killed[pid] = comm;
        }
    EXPECT_TRUE(killed.size() >= 4) << describe(killed);
    auto h2Log = [&] { return readFile(cdir + "/hosts/h2/log/MasterLog"); };
    for (const char* m : {"central", "resource", "region"}) {
        std::string line =
            std::string("Alternate ") + m + " manager h2 will become an active " + m + " manager";
        EXPECT_TRUE(poll([&] { return h2Log().find(line) != std::string::npos; }, std::chrono::seconds(60),
                         std::chrono::milliseconds(100)))
            << line;
        if (std::string(m) == "central")
            std::cout << "central manager taken over "
                      << std::chrono::duration<double>(std::chrono::steady_clock::now() - fault).count()
                      << " s after the fault\n";
    }
    cmHost = "h2";
    rmAddr = "10.213.0.2";
    deadHosts.insert("h1");
    first.join();
    EXPECT_EQ(before.size(), static_cast<size_t>(jobs / 2));
    // Submitted after the takeover.
    after = submitAll(users.owner, jcf, hosts, 8, jobs - jobs / 2);
    EXPECT_EQ(after.size(), static_cast<size_t>(jobs - jobs / 2));
    std::vector<std::string> ids = before;
    ids.insert(ids.end(), after.begin(), after.end());
    expectEveryJobCompletedOnce(ids, std::chrono::seconds(600));
    size_t twice = 0, never = 0;
    for (const std::string& id : ids) {
        std::string marks = readFile(ran + "/" + id + ".0");
        size_t n = occurrences(marks, "\n");
        if (n == 0 && ++never <= 5) ADD_FAILURE() << id << ".0 did not run";
        if (n > 1 && ++twice <= 5) ADD_FAILURE() << id << ".0 ran " << n << " times:\n" << marks;
    }
    EXPECT_EQ(twice + never, 0u);
}

}  // namespace
}  // namespace zvtest
