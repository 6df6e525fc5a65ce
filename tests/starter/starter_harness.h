// One machine for starter tests: a private configuration segment (own key range),
// a communication, log and mail directory in a temporary directory, and
// zv_fakestartd playing the node daemon on its Unix socket. The starter is started
// with the node daemon's argument vectors; its log is "<log>/StarterLog.<pid>".
// Everything started is killed by pid at the end; logs are printed on failure.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "frame/NetProcess.h"
#include "test_cluster.h"

namespace zvtest {

const std::string kStarter = std::string(ZV_BUILD_DIR) + "/starter/Zorv_starter";
const std::string kFakeStartd = std::string(ZV_BUILD_DIR) + "/tests/starter/zv_fakestartd";
// The privilege check lies beside the configured starter program.
const std::string kCheckPrivDir = std::string(ZV_BUILD_DIR) + "/helpers/zvcheckpriv";

inline int countIn(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Open descriptors of a process.
inline int openFds(pid_t pid) {
    std::string cmd = "ls /proc/" + std::to_string(pid) + "/fd 2>/dev/null | wc -l";
    FILE* p = ::popen(cmd.c_str(), "r");
    int n = -1;
    if (p && std::fscanf(p, "%d", &n) != 1) n = -1;
    if (p) ::pclose(p);
    return n;
}

class StarterHarness : public TestCluster {
protected:
    // Programs get the configuration, the mail directory and extraEnv (a test adds
    // its own munged).
    StarterHarness() { authenticated = quietThreadLeaks = false; }

    void SetUp() override {
        ZV_REQUIRE(::geteuid() == 0, "the starter tests run as root (the starter is started as root)");
        makeDirs({"comm", "log", "mail", "core", "execute"});
        host = ZvNetProcess::localHostName();
    }
    void TearDown() override {
        for (auto& c : children) c.reset();
        if (HasFailure()) {
            for (const std::string& f :
                 {std::string("fake.out"), std::string("starter.out"), std::string("events")})
                std::cerr << "---- " << f << "\n" << readFile(dir.file(f)) << "----\n";
            for (pid_t p : starterPids)
                std::cerr << "---- StarterLog." << p << "\n" << starterLog(p) << "----\n";
        }
    }

    std::string comm() const { return dir.file("comm"); }

    // Writes the master file (the cluster's user and group: admin) and the
    // configuration and loads the segment.
    void writeConfig(const std::string& extra = "", const std::string& admin = "root") {
        masterUser = masterGroup = admin;
        Settings s;
        s.set("ADMINISTRATORS", "root")
            .set("COMM", comm())
            .set("LOG", dir.file("log"))
            .set("STARTER_LOG", dir.file("log/StarterLog"))
            .set("STARTD_STREAM_PORT", startdPort)
            .set("EXECUTE", dir.file("execute"))
            .set("STARTER_PROGRAM", starterProgram)
            .merge(extra);
        loadConfiguration(s.text() + "[machine " + host + "]\nSTARTD = true\n");
    }

    // The node daemon stand-in on its Unix socket; waits until it listens.
    void startFake(const std::vector<std::string>& opts = {}) {
        std::vector<std::string> args = {
            kFakeStartd, "-f", "-c", comm(), "-s", comm() + "/startd_stream", "-e", dir.file("events")};
        args.insert(args.end(), opts.begin(), opts.end());
        children.push_back(std::make_unique<Child>(args, env(), dir.file("fake.out")));
        ASSERT_TRUE(waitFor([&] { return ::access((comm() + "/startd_stream").c_str(), F_OK) == 0; }))
            << readFile(dir.file("fake.out"));
    }

    // The starter as the node daemon starts it: name, then opts.
    Child& startStarter(const std::vector<std::string>& opts) {
        std::vector<std::string> args = {kStarter};
        args.insert(args.end(), opts.begin(), opts.end());
        children.push_back(std::make_unique<Child>(args, env(), dir.file("starter.out")));
        starterPids.push_back(children.back()->pid());
        return *children.back();
    }
    // -p 213 -c <comm> with the step id, or prestarted without.
    std::vector<std::string> stepArgs(const std::string& step) {
        std::vector<std::string> a = {"-p", "213"};
        if (!step.empty()) a.insert(a.end(), {"-s", step});
        a.insert(a.end(), {"-c", comm()});
        return a;
    }

    // A job file for the node daemon stand-in: user's step whose task sleeps, its
    // files /dev/null (the step stays running until an order ends it).
    std::string sleepingJob(const std::string& user) {
        std::string p = dir.file("sleeping.job");
        writeFile(p, "user=" + user + "\niwd=/tmp\nexe=/bin/sleep\nargs=60\n");
        return p;
    }

    std::string starterLog(pid_t pid) { return readFile(dir.file("log/StarterLog." + std::to_string(pid))); }
    std::string events() { return readFile(dir.file("events")); }
    bool logHas(pid_t pid, const std::string& s, std::chrono::milliseconds t = std::chrono::seconds(10)) {
        return waitFor([&] { return starterLog(pid).find(s) != std::string::npos; }, t);
    }
    bool eventsHave(const std::string& s, std::chrono::milliseconds t = std::chrono::seconds(10)) {
        return waitFor([&] { return events().find(s) != std::string::npos; }, t);
    }

    // The configured starter program: its directory holds the privilege check.
    std::string starterProgram = kCheckPrivDir + "/Zorv_starter";
    std::string host;
    std::vector<std::unique_ptr<Child>> children;
    std::vector<pid_t> starterPids;
};

}  // namespace zvtest
