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

#include "../config/shmguard.h"
#include "child.h"
#include "frame/NetProcess.h"
#include "testsupport.h"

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

class StarterHarness : public ::testing::Test {
protected:
    void SetUp() override {
        ZV_REQUIRE(::geteuid() == 0, "the starter tests run as root (the starter is started as root)");
        ::mkdir(dir.file("comm").c_str(), 0755);
        ::mkdir(dir.file("log").c_str(), 0755);
        ::mkdir(dir.file("mail").c_str(), 0755);
        ::mkdir(dir.file("core").c_str(), 0755);
        ::mkdir(dir.file("execute").c_str(), 0755);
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

    // Writes the master file and the configuration and loads the segment.
    void writeConfig(const std::string& extra = "", const std::string& admin = "root") {
        char base[32];
        std::snprintf(base, sizeof base, "0x%08x", keys.base);
        writeFile(dir.file("Zorv.cfg"), "ZorvUserid = " + admin + "\nZorvGroupid = " + admin +
                                            "\nZorvConfig = Zorv_config\nZorvConfigShmKeyBase = " + base +
                                            "\n");
        std::string c = "ADMINISTRATORS = root\nCOMM = " + comm() + "\nLOG = " + dir.file("log") +
                        "\nSTARTER_LOG = " + dir.file("log/StarterLog") +
                        "\nSTARTD_STREAM_PORT = " + std::to_string(startdPort) + "\nPOLLING_FEQUENCY = 1\n" +
                        "EXECUTE = " + dir.file("execute") + "\nSTARTER_PROGRAM = " + starterProgram + "\n" +
                        extra + "[machine " + host + "]\nSTARTD = true\n";
        writeFile(dir.file("Zorv_config"), c);
        Child cfg({std::string(ZV_BUILD_DIR) + "/configurator/Zorv_configurator"}, env(),
                  dir.file("configurator.out"));
        ASSERT_EQ(cfg.exitCode(), 0) << readFile(dir.file("configurator.out"));
    }

    std::vector<std::string> env() {
        std::vector<std::string> e = {"ZORV_CONFIG=" + dir.file("Zorv.cfg"),
                                      "ZORV_MAIL_DIR=" + dir.file("mail")};
        e.insert(e.end(), extraEnv.begin(), extraEnv.end());
        return e;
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

    TempDir dir;
    // The configured starter program: its directory holds the privilege check.
    std::string starterProgram = kCheckPrivDir + "/Zorv_starter";
    KeyRange keys;
    // More environment for every program started (a private munged's socket).
    std::vector<std::string> extraEnv;
    std::string host;
    int startdPort = freePort();
    std::vector<std::unique_ptr<Child>> children;
    std::vector<pid_t> starterPids;
};

}  // namespace zvtest
