// A one-machine cluster around the real resource manager: a private munged and
// configuration segment, Zorv_resource_mgr, and on demand the real scheduler, the
// real node daemon, the central manager stand-in and the outside scheduler stand-in
// (zv_outsched), all in one temporary directory with ports of their own. Children
// are killed by pid when the fixture ends; every log is printed when a test failed.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "../config/shmguard.h"
#include "TransAction.h"
#include "child.h"
#include "frame/SingleThread.h"
#include "munge_fixture.h"
#include "stream/ZvStream.h"
#include "testsupport.h"

namespace zvtest {

inline std::string thisHost() {
    char b[256] = {};
    ::gethostname(b, sizeof b - 1);
    return b;
}

// A command sent straight from the test: the body written by body(), the end of the
// record, then (when answered) one int answer; two attempts.
class BodyOut : public OutboundTransAction {
public:
    BodyOut(int command, bool answered)
        : OutboundTransAction(command, ZV_STREAM_SOCKET), answered_(answered) {}
    virtual bool body() = 0;
    void do_command() override {
        stream->encode();
        if (!body()) result = 0;
        if (!stream->endofrecord(TRUE)) result = 0;
        if (!answered_ || !result) return;
        stream->decode();
        if (!stream->skiprecord() || !stream->route(answer)) result = 0;
    }
    int reInit(int a) override { return a < 2 ? 1 : 0; }
    int answer = -1;

private:
    bool answered_;
};

class ResMgrCluster : public ::testing::Test {
protected:
    const std::string build = ZV_BUILD_DIR;

    void SetUp() override {
        ZV_REQUIRE(munge.ok(), "a private munged: " + munge.error());
        ::chmod(dir.path().c_str(), 0711);
        writeConfig();
    }
    void TearDown() override {
        for (const char* f : {"log/ResourceMgrLog", "resmgr.out", "schedd.out", "log/SchedLog", "startd.out",
                              "log/StartLog", "cm.out", "listen.out", "client.out", "configurator.out"}) {
            std::string t = readFile(dir.file(f));
            EXPECT_EQ(t.find("Sanitizer"), std::string::npos) << f;
            if (HasFailure()) std::cerr << "---- " << f << "\n" << t << "----\n";
        }
    }

    // The configuration: this host runs every daemon; extra global lines and extra
    // lines of the machine stanza.
    void writeConfig(const std::string& extra = "", const std::string& machineExtra = "") {
        zvtest::writeMasterFile(dir.file("Zorv.cfg"), keys.base);
        std::string cfg = "ADMINISTRATORS = " + administrators + "\nSPOOL = " + dir.file("spool") +
                          "\nLOG = " + dir.file("log") + "\nEXECUTE = " + dir.file("execute") +
                          "\nRELEASEDIR = " + dir.path() + "\nSTARTER_PROGRAM = " + dir.file("starter") +
                          "\nSCHEDD_STREAM_PORT = " + std::to_string(scheddPort) +
                          "\nSCHEDD_STATUS_PORT = " + std::to_string(statusPort) +
                          "\nSTARTD_STREAM_PORT = " + std::to_string(startdPort) +
                          "\nSTARTD_DGRAM_PORT = " + std::to_string(startdDgram) +
                          "\nCENTRAL_MANAGER_PORT = " + std::to_string(cmPort) +
                          "\nCOLLECTOR_PORT = " + std::to_string(cmPort) +
                          "\nRESOURCE_MGR_PORT = " + std::to_string(rmPort) +
                          "\nMASTER_STREAM_PORT = " + std::to_string(masterPort) +
                          "\nRESOURCE_MGR_DEBUG = 0x20000020020\nSCHEDD_DEBUG = 0x100000\nSCHEDD_INTERVAL = "
                          "1\nPOLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 2\n" +
                          extra + "[machine " + thisHost() +
                          "]\nCENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSCHEDD_HOST = " +
                          (scheddHost ? "true" : "false") + "\nSTARTD = " + (startdHost ? "true" : "false") +
                          "\n" + machineExtra;
        writeFile(dir.file("Zorv_config"), cfg);
        writeFile(dir.file("starter"), "#!/bin/sh\nexit 0\n");
        ::chmod(dir.file("starter").c_str(), 0755);
        Child c({build + "/configurator/Zorv_configurator"}, env(), dir.file("configurator.out"));
        ASSERT_EQ(c.exitCode(), 0) << readFile(dir.file("configurator.out"));
    }
    std::vector<std::string> env() {
        return {munge.envEntry(), "ZORV_CONFIG=" + dir.file("Zorv.cfg"), "ZORV_MAIL_DIR=" + dir.file("mail"),
                "TSAN_OPTIONS=report_thread_leaks=0 halt_on_error=1"};
    }
    void startResMgr() {
        rm = std::make_unique<Child>(
            std::vector<std::string>{build + "/resmgr/Zorv_resource_mgr", "-f", "-c", dir.path()}, env(),
            dir.file("resmgr.out"));
        ASSERT_TRUE(rmLogHas("ready: stream port")) << "resource manager not ready";
    }
    void startCm() {
        cm = std::make_unique<Child>(
            std::vector<std::string>{build + "/platform/negotiator/Zorv_negotiator", "-f", "-c", dir.path(),
                                     "-o", dir.file("cm.rec")},
            env(), dir.file("cm.out"));
        ASSERT_TRUE(waitFor([&] { return readFile(dir.file("cm.out")).find("ready") != std::string::npos; }));
    }
    void startSchedd() {
        schedd = std::make_unique<Child>(
            std::vector<std::string>{build + "/schedd/Zorv_schedd", "-f", "-c", dir.path()}, env(),
            dir.file("schedd.out"));
        ASSERT_GT(schedd->pid(), 0);
    }
    void startStartd() {
        startd = std::make_unique<Child>(
            std::vector<std::string>{build + "/startd/Zorv_startd", "-f", "-c", dir.path()}, env(),
            dir.file("startd.out"));
        ASSERT_GT(startd->pid(), 0);
    }
    // zv_outsched listening on listenPort.
    void startListener() {
        listener =
            std::make_unique<Child>(std::vector<std::string>{build + "/platform/outsched/zv_outsched", "-p",
                                                             std::to_string(listenPort), "listen"},
                                    env(), dir.file("listen.out"));
        ASSERT_TRUE(waitFor([&] { return listened().find("listening") != std::string::npos; }));
    }
    // Runs zv_outsched against the resource manager; its output.
    std::string outsched(std::vector<std::string> args, int* status = nullptr) {
        std::vector<std::string> a{build + "/platform/outsched/zv_outsched", "-h", thisHost(), "-p",
                                   std::to_string(rmPort)};
        a.insert(a.end(), args.begin(), args.end());
        // Each run its own output file (a child's output file is appended to).
        std::string out = dir.file("client." + std::to_string(++runs) + ".out");
        Child c(a, env(), out);
        int rc = c.exitCode();
        if (status) *status = rc;
        std::string text = readFile(out);
        writeFile(dir.file("client.out"), text);
        return text;
    }
    // Sends t to the resource manager on this host; its answer (-1 without one).
    int sendDirect(BodyOut* t) {
        t->get_ref(nullptr);
        SynchronousQueue q(thisHost().c_str(), rmPort, ZV_STREAM_SOCKET);
        q.send(t);
        int a = t->answer;
        t->rel_ref(nullptr);
        return a;
    }
    std::string rmLog() { return readFile(dir.file("log/ResourceMgrLog")); }
    std::string scheddLog() { return readFile(dir.file("log/SchedLog")); }
    std::string listened() { return readFile(dir.file("listen.out")); }
    bool rmLogHas(const std::string& s, size_t times = 1,
                  std::chrono::milliseconds t = std::chrono::seconds(20)) {
        return waitFor([&] { return occurrences(rmLog(), s) >= times; }, t);
    }
    bool listenedHas(const std::string& s, size_t times = 1) {
        return waitFor([&] { return occurrences(listened(), s) >= times; }, std::chrono::seconds(20));
    }

    std::string administrators = "root";
    // What this host runs, by its machine stanza.
    bool scheddHost = true, startdHost = true;
    int runs = 0;
    MungeDaemon munge{false};
    TempDir dir;
    KeyRange keys;
    int scheddPort = freePort(), statusPort = freePort(), startdPort = freePort(), startdDgram = freePort(),
        cmPort = freePort(), rmPort = freePort(), masterPort = freePort(), listenPort = freePort();
    std::unique_ptr<Child> rm, cm, schedd, startd, listener;
};

}  // namespace zvtest
