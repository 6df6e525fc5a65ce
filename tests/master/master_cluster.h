// One machine for multi-process master tests: a private munged, a private
// configuration segment and ports, Zorv_master from the build's master directory
// (the configured BIN), and zv_mtestdaemon in every daemon slot unless a test names
// a real program. The test process is a child subreaper, so a master that detached
// from its starter is still reaped here. Everything left is killed by pid at the end;
// the logs are printed when a test failed.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/NetProcess.h"
#include "test_cluster.h"

namespace zvtest {

const std::string kBuild = ZV_BUILD_DIR;
const std::string kTestDaemon = kBuild + "/tests/master/zv_mtestdaemon";

// Polls waitpid for a child of this process (or an orphan it adopted); the wait
// status, or -1 on time-out.
inline int waitPid(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) return st;
        if (r < 0) return -2;
        if (std::chrono::steady_clock::now() > end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// True when pid has ended (reaped here, a zombie, or not there).
inline bool gone(pid_t pid) {
    if (pid <= 0) return true;
    int st;
    if (::waitpid(pid, &st, WNOHANG) == pid) return true;
    if (::kill(pid, 0) != 0) return true;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(f, s);
    size_t p = s.rfind(')');
    return p != std::string::npos && p + 2 < s.size() && s[p + 2] == 'Z';
}

class MasterCluster : public TestCluster {
protected:
    // Daemon names as the master gives them (argv[0]) and their settings prefix.
    struct Slot {
        const char* name;
        const char* prefix;
    };
    static constexpr Slot kSlots[] = {
        {"Zorv_negotiator", "NEGOTIATOR"}, {"Zorv_schedd", "SCHEDD"},
        {"Zorv_startd", "STARTD"},         {"Zorv_kbdd", "KBDD"},
        {"Zorv_region_mgr", "REGION_MGR"}, {"Zorv_resource_mgr", "RESOURCE_MGR"}};

    void SetUp() override {
        ASSERT_TRUE(munge.ok()) << munge.error();
        ASSERT_EQ(::geteuid(), 0u) << "the master tests run as root";
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        ::chmod(dir.path().c_str(), 0711);
        ::mkdir(dir.file("comm").c_str(), 01777);
        ::chmod(dir.file("comm").c_str(), 01777);
        ::mkdir(dir.file("mtd").c_str(), 0755);
        ::mkdir(dir.file("log").c_str(), 0755);
        ::mkdir(dir.file("mail").c_str(), 0755);
        host = ZvNetProcess::localHostName();
        for (const Slot& s : kSlots) cue(s.name, "run");
        cue("Zorv_schedd", "run", scheddPort);
        cue("Zorv_startd", "run", startdPort);
        cue("Zorv_negotiator", "run", cmPort);
        cue("Zorv_resource_mgr", "run", rmPort);
        cue("Zorv_region_mgr", "run", regPort);
    }
    void TearDown() override {
        stopAll();
        std::vector<std::string> files = {"master.out", "log/MasterLog", "configurator.out"};
        for (const Slot& s : kSlots) files.push_back(std::string("mtd/") + s.name + ".log");
        checkOutput(files, false);
    }

    // The cue file of one test daemon.
    void cue(const std::string& name, const std::string& mode, int port = 0) {
        std::string text = "mode " + mode + "\n";
        if (port) text += "port " + std::to_string(port) + "\n";
        if (ports.count(name) && !port) text += "port " + std::to_string(ports[name]) + "\n";
        if (port) ports[name] = port;
        writeFile(dir.file("mtd/" + name + ".cue"), text);
    }

    // machine: settings of this machine's stanza; extra: more global settings, which
    // replace the fixture's own setting of the same keyword.
    std::string configText(const std::string& extra, const std::string& machine) {
        Settings s = commonSettings();
        s.set("BIN", kBuild + "/master").set("COMM", dir.file("comm")).set("STARTER_PROGRAM", kTestDaemon);
        for (const Slot& sl : kSlots) {
            s.set(std::string(sl.prefix) + "_PROGRAM", kTestDaemon);
            s.set(std::string(sl.prefix) + "_LOG", dir.file(std::string("mtd/") + sl.name + ".log"));
        }
        return s.merge(extra).text() + "[machine " + host + "]\n" + machine;
    }

    // Removes the test daemons' logs and the master's output between the cases of a test.
    void clearLogs() {
        for (const Slot& s : kSlots) ::unlink(dir.file(std::string("mtd/") + s.name + ".log").c_str());
        ::unlink(dir.file("master.out").c_str());
        ::unlink(dir.file("log/MasterLog").c_str());
    }

    // Writes the master file and the configuration and loads the segment.
    void writeConfig(const std::string& extra = "", const std::string& machine = kAllDaemons) {
        masterUser = adminUser;
        loadConfiguration(configText(extra, machine));
    }

    std::vector<std::string> env() override {
        std::vector<std::string> e = TestCluster::env();
        e.push_back("ZV_MTD_DIR=" + dir.file("mtd"));
        return e;
    }

    // Starts the master with these options; returns the starter's Child.
    Child& startMaster(const std::vector<std::string>& opts, const std::vector<std::string>& extraEnv = {}) {
        std::vector<std::string> args = {kBuild + "/master/Zorv_master"};
        args.insert(args.end(), opts.begin(), opts.end());
        std::vector<std::string> e = env();
        e.insert(e.end(), extraEnv.begin(), extraEnv.end());
        starters.push_back(std::make_unique<Child>(args, e, dir.file("master.out")));
        return *starters.back();
    }

    std::string masterLog() { return readFile(dir.file("log/MasterLog")); }
    std::string masterOut() { return readFile(dir.file("master.out")); }
    std::string daemonLog(const std::string& name) { return readFile(dir.file("mtd/" + name + ".log")); }
    bool masterLogHas(const std::string& s, size_t times = 1,
                      std::chrono::milliseconds t = std::chrono::seconds(15)) {
        return waitFor([&] { return countOf(masterLog(), s) >= times; }, t);
    }
    bool daemonLogHas(const std::string& name, const std::string& s, size_t times = 1,
                      std::chrono::milliseconds t = std::chrono::seconds(15)) {
        return waitFor([&] { return countOf(daemonLog(name), s) >= times; }, t);
    }

    // The master's process id from its log (the last one written), 0 when none yet.
    pid_t masterPid() {
        std::string log = masterLog();
        size_t p = log.rfind("Zorv_master: process id ");
        if (p == std::string::npos) return 0;
        return static_cast<pid_t>(std::atoi(log.c_str() + p + 24));
    }
    bool waitMasterPid() {
        return waitFor([&] { return masterPid() > 0; });
    }

    // Process ids of a test daemon, in start order.
    std::vector<pid_t> daemonPids(const std::string& name) {
        std::vector<pid_t> out;
        std::istringstream in(daemonLog(name));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("start pid=", 0) == 0)
                out.push_back(static_cast<pid_t>(std::atoi(line.c_str() + 10)));
        return out;
    }
    // The argument vector the daemon was last started with.
    std::string lastArgs(const std::string& name) {
        std::istringstream in(daemonLog(name));
        std::string line, args;
        while (std::getline(in, line)) {
            size_t p = line.find(" args=");
            if (line.rfind("start pid=", 0) == 0 && p != std::string::npos) args = line.substr(p + 6);
        }
        return args;
    }
    // Waits until the daemon logged "ready" times times.
    bool daemonReady(const std::string& name, size_t times = 1) { return daemonLogHas(name, "ready", times); }

    // Files in the mail directory, each one message.
    std::vector<std::string> mails() {
        std::vector<std::string> out;
        std::string cmd = "ls -1 " + dir.file("mail") + " 2>/dev/null";
        FILE* p = ::popen(cmd.c_str(), "r");
        char buf[512];
        while (p && std::fgets(buf, sizeof buf, p)) {
            std::string f(buf);
            while (!f.empty() && (f.back() == '\n')) f.pop_back();
            out.push_back(readFile(dir.file("mail/" + f)));
        }
        if (p) ::pclose(p);
        return out;
    }
    size_t mailsWith(const std::string& s) {
        size_t n = 0;
        for (const std::string& m : mails()) n += m.find(s) != std::string::npos;
        return n;
    }

    // Control 71 to the master; the answer line of the client ("answer 0").
    std::string control(int code, const std::vector<std::string>& more = {}, const std::string& asUser = "") {
        std::vector<std::string> args;
        if (!asUser.empty()) args = {"/usr/sbin/runuser", "-u", asUser, "--"};
        args.push_back(kBuild + "/tests/master/zv_mctlclient");
        for (const std::string& s :
             {std::string("-p"), std::to_string(masterPort), std::string("-c"), std::to_string(code)})
            args.push_back(s);
        args.insert(args.end(), more.begin(), more.end());
        std::string out = dir.file("ctl.out");
        ::unlink(out.c_str());
        Child c(args, env(), out);
        c.exitCode();
        std::string t = readFile(out);
        size_t p = t.find("answer ");
        return p == std::string::npos ? t : t.substr(p, t.find('\n', p) - p);
    }

    // SIGTERM to the master and every daemon still there, SIGKILL after a while.
    void stopAll() {
        pid_t m = masterPid();
        if (m > 0 && !gone(m)) {
            ::kill(m, SIGTERM);
            waitFor([&] { return gone(m); }, std::chrono::seconds(10));
            if (!gone(m)) ::kill(m, SIGKILL);
        }
        for (const Slot& s : kSlots)
            for (pid_t p : daemonPids(s.name))
                if (!gone(p)) {
                    ::kill(p, SIGKILL);
                    waitPid(p, std::chrono::seconds(2));
                }
        starters.clear();
    }

    static constexpr const char* kAllDaemons =
        "CENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSCHEDD_HOST = true\nSTARTD = true\n";

    std::string host;
    std::string adminUser = "root";
    int& scheddStatus = statusPort;
    std::map<std::string, int> ports;
    std::vector<std::unique_ptr<Child>> starters;
};

}  // namespace zvtest
