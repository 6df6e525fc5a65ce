// One node for multi-process node daemon tests: a private munged, a private
// configuration segment, the manager stand-ins (which record what they receive)
// and Zorv_startd, all in one temporary directory with their own ports. Children
// are killed by pid when the fixture ends; every log is printed when a test failed.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_cluster.h"

namespace zvtest {

inline std::string hostName() {
    char h[256] = {0};
    ::gethostname(h, sizeof h - 1);
    return h;
}

// True when pid runs a fake starter of the comm directory (or its forked task, which
// has the starter's arguments): a pid in a log can belong to another program by now.
inline bool isFakeStarterOf(int pid, const std::string& comm) {
    std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    for (size_t p = 0; p < cmdline.size();) {
        size_t end = cmdline.find('\0', p);
        if (end == std::string::npos) end = cmdline.size();
        args.push_back(cmdline.substr(p, end - p));
        p = end + 1;
    }
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-c" && args[i + 1] == comm) return true;
    return false;
}

// The fake starters named in a starter log that are still there, and their tasks.
// Pids are checked first: they are reused soon on a busy machine.
inline std::vector<int> liveFakeStarters(const std::string& starterLog) {
    std::vector<int> live;
    std::stringstream ss(readFile(starterLog));
    std::string line;
    const std::string comm = starterLog.substr(0, starterLog.rfind('/'));
    auto check = [&](int pid) {
        if (pid > 1 && ::kill(pid, 0) == 0 && isFakeStarterOf(pid, comm)) live.push_back(pid);
    };
    while (std::getline(ss, line)) {
        check(std::atoi(line.c_str()));
        // "<starter> task <pid>": the step's task, which outlives a starter that ended.
        size_t t = line.find(" task ");
        if (t != std::string::npos) check(std::atoi(line.c_str() + t + 6));
    }
    return live;
}

// The fake starters named in a starter log that are still there, killed; true when
// there was one.
inline bool killFakeStarters(const std::string& starterLog) {
    std::vector<int> live = liveFakeStarters(starterLog);
    for (int pid : live) ::kill(pid, SIGKILL);
    return !live.empty();
}

class StartdNode : public TestCluster {
protected:
    const std::string build = ZV_BUILD_DIR;

    void SetUp() override {
        ASSERT_TRUE(munge.ok()) << munge.error();
        ::chmod(dir.path().c_str(), 0711);
        ::mkdir(dir.file("mail").c_str(), 0755);
        fakeStarter(dir.file("starter"));
    }
    void TearDown() override {
        std::vector<std::string> files{"startd.out", "log/StartLog", "cm.out", "resmgr.out",
                                       "configurator.out"};
        for (auto& r : recorder_names) files.push_back(r + ".out");
        checkOutput(files);
    }

    // global: settings before the machine stanza ("KEY = value" lines; a key given
    // here replaces the fixture's own); machine: settings of this host's stanza.
    void writeConfig(const std::string& global = "", const std::string& machine = "",
                     bool withStanza = true) {
        Settings s = commonSettings();
        s.set("EXECUTE", dir.file("execute"))
            .set("STARTER_PROGRAM", dir.file("starter"))
            .set("RELEASEDIR", dir.path())
            .set("POLLING_FREQUENCY", 1)
            // Arrival traces, job and detail lines.
            .set("STARTD_DEBUG", "0x20000120000")
            .merge(global);
        loadConfiguration(
            s.text() +
            (withStanza
                 ? "[machine " + hostName() + "]\nCENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\n" + machine
                 : "[machine elsewhere]\nCENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\n"));
    }
    void startPeers(bool withCm = true) {
        if (withCm) {
            // The central manager stand-in, which decodes and records the machine reports.
            cm = startNegotiator("", dir.path(), dir.file("cm.rec"), "cm.out");
            ASSERT_TRUE(ready("cm.out"));
        }
        rm = startFakeResMgr("", rmPort, dir.file("resmgr.rec"), "resmgr.out");
        ASSERT_TRUE(ready("resmgr.out"));
    }
    // The stand-in peer on port of this host in another daemon's place (the local
    // master, a region manager): it records what it receives in <name>.rec.
    void startRecorder(const std::string& name, int port) {
        recorder_names.push_back(name);
        recorders.push_back(startFakeResMgr("", port, dir.file(name + ".rec"), name + ".out"));
        ASSERT_TRUE(ready(name + ".out"));
    }
    void startStartd(std::vector<std::string> extra = {}) {
        startd = startDaemon("", "startd/Zorv_startd", dir.path(), "startd.out", extra);
        ASSERT_GT(startd->pid(), 0);
    }
    void startReady(std::vector<std::string> extra = {}) {
        startStartd(extra);
        ASSERT_TRUE(logHas("ready: stream port")) << "not ready";
    }
    // Sends one command as the local master (uid -1: as root).
    int send(int command, std::vector<std::string> args = {}, int uid = -1, bool reply = false) {
        std::vector<std::string> a{build + "/tests/startd/zv_node_client", "-h", hostName(), "-p",
                                   std::to_string(streamPort)};
        if (reply) a.push_back("-r");
        if (uid >= 0) {
            a.push_back("-u");
            a.push_back(std::to_string(uid));
        }
        a.push_back(std::to_string(command));
        for (auto& s : args) a.push_back(s);
        Child c(a, env(), dir.file("client.out"));
        return c.exitCode();
    }
    std::string log() { return readFile(dir.file("log/StartLog")); }
    std::string out() { return readFile(dir.file("startd.out")); }
    std::string cmRec() { return readFile(dir.file("cm.rec")); }
    std::string rmRec() { return readFile(dir.file("resmgr.rec")); }
    bool logHas(const std::string& s, size_t times = 1,
                std::chrono::milliseconds t = std::chrono::seconds(20)) {
        return has("log/StartLog", s, times, t);
    }
    bool fileHas(const std::string& f, const std::string& s, size_t times = 1) { return has(f, s, times); }
    // The last "20 StartdInfo" line of a record file.
    std::string lastContext(const std::string& rec) {
        std::string t = readFile(dir.file(rec));
        size_t p = t.rfind("20 StartdInfo");
        if (p == std::string::npos) return "";
        return t.substr(p, t.find('\n', p) - p);
    }

    // The node daemon's stream and datagram ports.
    int &streamPort = startdPort, &dgramPort = startdDgram;
    std::unique_ptr<Child> cm, rm, startd;
    std::vector<std::unique_ptr<Child>> recorders;
    std::vector<std::string> recorder_names;
};

}  // namespace zvtest
