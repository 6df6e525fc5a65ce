// A one-machine cluster for multi-process scheduler tests: a private munged, a private
// configuration segment, the central manager stand-in, the fake resource manager and
// Zorv_schedd, all in one temporary directory with their own ports. Children are
// killed by pid when the fixture ends; every log is printed when a test failed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "../config/shmguard.h"
#include "child.h"
#include "munge_fixture.h"
#include "testsupport.h"

extern char** environ;

namespace zvtest {

const std::string kBuild = ZV_BUILD_DIR;

using Child = zvtest::Child;

inline size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class ScheddCluster : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(munge.ok()) << munge.error();
        ::chmod(dir.path().c_str(), 0711);
        writeConfig("");
    }
    void TearDown() override {
        for (const char* f : {"schedd.out", "log/SchedLog", "cm.out", "resmgr.out", "configurator.out"}) {
            std::string t = readFile(dir.file(f));
            EXPECT_EQ(t.find("Sanitizer"), std::string::npos) << f;
            if (HasFailure()) std::cerr << "---- " << f << "\n" << t << "----\n";
        }
    }

    // Master file and configuration (extra: more global settings), then the segment.
    void writeConfig(const std::string& extra, const std::string& spool = "") {
        zvtest::writeMasterFile(dir.file("Zorv.cfg"), keys.base);
        std::string cfg =
            "ADMINISTRATORS = " + administrators +
            "\nSPOOL = " + (spool.empty() ? dir.file("spool") : spool) + "\nLOG = " + dir.file("log") +
            "\nSCHEDD_STREAM_PORT = " + std::to_string(streamPort) +
            "\nSCHEDD_STATUS_PORT = " + std::to_string(statusPort) +
            "\nCENTRAL_MANAGER_PORT = " + std::to_string(cmPort) +
            "\nRESOURCE_MGR_PORT = " + std::to_string(rmPort) + "\n" + extra +
            "[machine localhost]\nCENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSCHEDD_HOST = true\n" +
            // The class of the test jobs (the scheduler refuses a class it does not know).
            "[class small]\n" + classes;
        writeFile(dir.file("Zorv_config"), cfg);
        Child c({kBuild + "/configurator/Zorv_configurator"}, env(), dir.file("configurator.out"));
        ASSERT_EQ(c.exitCode(), 0) << readFile(dir.file("configurator.out"));
    }
    std::vector<std::string> env() {
        // The daemons end with _exit while finished send-queue threads are not joined
        // yet; only that report is turned off, races are still reported.
        std::vector<std::string> e = {munge.envEntry(), "ZORV_CONFIG=" + dir.file("Zorv.cfg"),
                                      "ZORV_MAIL_DIR=" + dir.file("mail"),
                                      "TSAN_OPTIONS=report_thread_leaks=0 halt_on_error=1"};
        e.insert(e.end(), extraEnv.begin(), extraEnv.end());
        return e;
    }
    void startPeers() {
        cm = std::make_unique<Child>(
            std::vector<std::string>{kBuild + "/platform/negotiator/Zorv_negotiator", "-f", "-c", dir.path(),
                                     "-o", dir.file("cm.rec")},
            env(), dir.file("cm.out"));
        rm = std::make_unique<Child>(
            std::vector<std::string>{kBuild + "/platform/fakeresmgr/zv_fakeresmgr", "-f", "-p",
                                     std::to_string(rmPort), "-o", dir.file("resmgr.rec")},
            env(), dir.file("resmgr.out"));
        ASSERT_TRUE(waitFor([&] { return readFile(dir.file("cm.out")).find("ready") != std::string::npos; }));
        ASSERT_TRUE(
            waitFor([&] { return readFile(dir.file("resmgr.out")).find("ready") != std::string::npos; }));
    }
    void startSchedd() {
        schedd = std::make_unique<Child>(
            std::vector<std::string>{kBuild + "/schedd/Zorv_schedd", "-f", "-c", dir.path()}, env(),
            dir.file("schedd.out"));
        ASSERT_GT(schedd->pid(), 0);
    }
    void startReady() {
        startSchedd();
        ASSERT_TRUE(logHas("ready: stream port")) << "not ready";
    }
    std::string log() { return readFile(dir.file("log/SchedLog")); }
    std::string cmRec() { return readFile(dir.file("cm.rec")); }
    std::string rmRec() { return readFile(dir.file("resmgr.rec")); }
    bool logHas(const std::string& s, std::chrono::milliseconds t = std::chrono::seconds(20)) {
        return waitFor([&] { return log().find(s) != std::string::npos; }, t);
    }
    bool fileHas(const std::string& f, const std::string& s, size_t times = 1) {
        return waitFor([&] { return countOf(readFile(dir.file(f)), s) >= times; }, std::chrono::seconds(20));
    }

    // More environment entries for every program started (a test seam of the scheduler).
    std::vector<std::string> extraEnv;
    // More stanzas writeConfig writes after the class "small".
    std::string classes;
    // The ADMINISTRATORS setting writeConfig writes.
    std::string administrators = "root";
    MungeDaemon munge{false};
    TempDir dir;
    KeyRange keys;
    int streamPort = freePort(), statusPort = freePort(), cmPort = freePort(), rmPort = freePort();
    std::unique_ptr<Child> cm, rm, schedd;
};

}  // namespace zvtest
