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

#include "../config/shmguard.h"
#include "child.h"
#include "munge_fixture.h"
#include "testsupport.h"

namespace zvtest {

inline size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

inline std::string hostName() {
    char h[256] = {0};
    ::gethostname(h, sizeof h - 1);
    return h;
}

// The cluster file that points the daemons at the configuration of a test's own
// segment range.
inline void writeClusterFile(const std::string& path, const KeyRange& keys) {
    zvtest::writeMasterFile(path, keys.base);
}

// The configurator run on the written configuration: its output when it failed.
inline ::testing::AssertionResult configured(const std::vector<std::string>& env, const std::string& out) {
    Child c({std::string(ZV_BUILD_DIR) + "/configurator/Zorv_configurator"}, env, out);
    if (c.exitCode() == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "configurator failed: " << readFile(out);
}

// No sanitizer report in the files; every one printed when the test failed.
inline void checkLogs(const TempDir& dir, const std::vector<std::string>& files) {
    for (const std::string& f : files) {
        std::string t = readFile(dir.file(f));
        EXPECT_EQ(t.find("Sanitizer"), std::string::npos) << f;
        if (::testing::Test::HasFailure()) std::cerr << "---- " << f << "\n" << t << "----\n";
    }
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

class StartdNode : public ::testing::Test {
protected:
    const std::string build = ZV_BUILD_DIR;

    void SetUp() override {
        ASSERT_TRUE(munge.ok()) << munge.error();
        ::chmod(dir.path().c_str(), 0711);
        ::mkdir(dir.file("mail").c_str(), 0755);
        writeFile(dir.file("starter"), "#!/bin/sh\nexit 0\n");
        ::chmod(dir.file("starter").c_str(), 0755);
    }
    void TearDown() override {
        std::vector<std::string> files{"startd.out", "log/StartLog", "cm.out", "resmgr.out",
                                       "configurator.out"};
        for (auto& r : recorder_names) files.push_back(r + ".out");
        checkLogs(dir, files);
    }

    // global: settings before the machine stanza ("KEY = value" lines; a key given
    // here replaces the fixture's own); machine: settings of this host's stanza.
    void writeConfig(const std::string& global = "", const std::string& machine = "",
                     bool withStanza = true) {
        writeClusterFile(dir.file("Zorv.cfg"), keys);
        std::vector<std::pair<std::string, std::string>> kv = {
            {"ADMINISTRATORS", "root"},
            {"LOG", dir.file("log")},
            {"EXECUTE", dir.file("execute")},
            {"STARTER_PROGRAM", dir.file("starter")},
            {"RELEASEDIR", dir.path()},
            {"STARTD_STREAM_PORT", std::to_string(streamPort)},
            {"STARTD_DGRAM_PORT", std::to_string(dgramPort)},
            {"CENTRAL_MANAGER_PORT", std::to_string(cmPort)},
            {"RESOURCE_MGR_PORT", std::to_string(rmPort)},
            {"COLLECTOR_PORT", std::to_string(cmPort)},
            {"POLLING_FREQUENCY", "1"},
            // Arrival traces, job and detail lines.
            {"STARTD_DEBUG", "0x20000120000"}};
        std::string extra;
        size_t pos = 0;
        while (pos < global.size()) {
            size_t nl = global.find('\n', pos);
            std::string line = global.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? global.size() : nl + 1;
            size_t eq = line.find('=');
            std::string key =
                line.substr(0, eq == std::string::npos ? 0 : line.find_last_not_of(' ', eq - 1) + 1);
            bool replaced = false;
            for (auto& p : kv)
                if (p.first == key) {
                    p.second = line.substr(line.find_first_not_of(' ', eq + 1) == std::string::npos
                                               ? line.size()
                                               : line.find_first_not_of(' ', eq + 1));
                    replaced = true;
                }
            if (!replaced && !line.empty()) extra += line + "\n";
        }
        std::string cfg;
        for (auto& p : kv) cfg += p.first + " = " + p.second + "\n";
        cfg += extra;
        if (withStanza)
            cfg +=
                "[machine " + hostName() + "]\nCENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\n" + machine;
        else
            cfg += "[machine elsewhere]\nCENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\n";
        writeFile(dir.file("Zorv_config"), cfg);
        ASSERT_TRUE(configured(env(), dir.file("configurator.out")));
    }
    virtual std::vector<std::string> env() {
        return {munge.envEntry(), "ZORV_CONFIG=" + dir.file("Zorv.cfg"), "ZORV_MAIL_DIR=" + dir.file("mail"),
                "TSAN_OPTIONS=report_thread_leaks=0 halt_on_error=1"};
    }
    void startPeers(bool withCm = true) {
        if (withCm) {
            // The central manager stand-in, which decodes and records the machine reports.
            cm = std::make_unique<Child>(
                std::vector<std::string>{build + "/platform/negotiator/Zorv_negotiator", "-f", "-c",
                                         dir.path(), "-o", dir.file("cm.rec")},
                env(), dir.file("cm.out"));
            ASSERT_TRUE(
                waitFor([&] { return readFile(dir.file("cm.out")).find("ready") != std::string::npos; }));
        }
        rm = std::make_unique<Child>(
            std::vector<std::string>{build + "/platform/fakeresmgr/zv_fakeresmgr", "-f", "-p",
                                     std::to_string(rmPort), "-o", dir.file("resmgr.rec")},
            env(), dir.file("resmgr.out"));
        ASSERT_TRUE(
            waitFor([&] { return readFile(dir.file("resmgr.out")).find("ready") != std::string::npos; }));
    }
    // The stand-in peer on port of this host in another daemon's place (the local
    // master, a region manager): it records what it receives in <name>.rec.
    void startRecorder(const std::string& name, int port) {
        recorder_names.push_back(name);
        recorders.push_back(std::make_unique<Child>(
            std::vector<std::string>{build + "/platform/fakeresmgr/zv_fakeresmgr", "-f", "-p",
                                     std::to_string(port), "-o", dir.file(name + ".rec")},
            env(), dir.file(name + ".out")));
        ASSERT_TRUE(
            waitFor([&] { return readFile(dir.file(name + ".out")).find("ready") != std::string::npos; }));
    }
    void startStartd(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{build + "/startd/Zorv_startd", "-f", "-c", dir.path()};
        for (auto& e : extra) args.push_back(e);
        startd = std::make_unique<Child>(args, env(), dir.file("startd.out"));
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
        return waitFor([&] { return countOf(log(), s) >= times; }, t);
    }
    bool fileHas(const std::string& f, const std::string& s, size_t times = 1) {
        return waitFor([&] { return countOf(readFile(dir.file(f)), s) >= times; }, std::chrono::seconds(20));
    }
    // The last "20 StartdInfo" line of a record file.
    std::string lastContext(const std::string& rec) {
        std::string t = readFile(dir.file(rec));
        size_t p = t.rfind("20 StartdInfo");
        if (p == std::string::npos) return "";
        return t.substr(p, t.find('\n', p) - p);
    }

    MungeDaemon munge{false};
    TempDir dir;
    KeyRange keys;
    int streamPort = freePort(), dgramPort = freePort(), cmPort = freePort(), rmPort = freePort();
    std::unique_ptr<Child> cm, rm, startd;
    std::vector<std::unique_ptr<Child>> recorders;
    std::vector<std::string> recorder_names;
};

}  // namespace zvtest
