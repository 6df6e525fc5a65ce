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

#include "test_cluster.h"

extern char** environ;

namespace zvtest {

const std::string kBuild = ZV_BUILD_DIR;

using Child = zvtest::Child;

class ScheddCluster : public TestCluster {
protected:
    void SetUp() override {
        ASSERT_TRUE(munge.ok()) << munge.error();
        ::chmod(dir.path().c_str(), 0711);
        writeConfig("");
    }
    void TearDown() override {
        checkOutput({"schedd.out", "log/SchedLog", "cm.out", "resmgr.out", "configurator.out"});
    }

    // Master file and configuration (extra: more global settings), then the segment.
    void writeConfig(const std::string& extra, const std::string& spool = "") {
        Settings s = commonSettings(administrators);
        s.set("SPOOL", spool.empty() ? dir.file("spool") : spool).merge(extra);
        loadConfiguration(
            s.text() +
            "[machine localhost]\nCENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSCHEDD_HOST = true\n" +
            // The class of the test jobs (the scheduler refuses a class it does not know).
            "[class small]\n" + classes);
    }
    void startPeers() {
        cm = startNegotiator("", dir.path(), dir.file("cm.rec"), "cm.out");
        rm = startFakeResMgr("", rmPort, dir.file("resmgr.rec"), "resmgr.out");
        ASSERT_TRUE(ready("cm.out"));
        ASSERT_TRUE(ready("resmgr.out"));
    }
    void startSchedd() {
        schedd = startDaemon("", "schedd/Zorv_schedd", dir.path(), "schedd.out");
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
        return has("log/SchedLog", s, 1, t);
    }
    bool fileHas(const std::string& f, const std::string& s, size_t times = 1) { return has(f, s, times); }

    // More stanzas writeConfig writes after the class "small".
    std::string classes;
    // The ADMINISTRATORS setting writeConfig writes.
    std::string administrators = "root";
    // The scheduler's stream port.
    int& streamPort = scheddPort;
    std::unique_ptr<Child> cm, rm, schedd;
};

}  // namespace zvtest
