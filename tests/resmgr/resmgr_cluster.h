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

#include "TransAction.h"
#include "frame/SingleThread.h"
#include "stream/ZvStream.h"
#include "test_cluster.h"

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

class ResMgrCluster : public TestCluster {
protected:
    const std::string build = ZV_BUILD_DIR;

    void SetUp() override {
        ZV_REQUIRE(munge.ok(), "a private munged: " + munge.error());
        ::chmod(dir.path().c_str(), 0711);
        writeConfig();
    }
    void TearDown() override {
        checkOutput({"log/ResourceMgrLog", "resmgr.out", "schedd.out", "log/SchedLog", "startd.out",
                     "log/StartLog", "cm.out", "listen.out", "client.out", "configurator.out"});
    }

    // The configuration: this host runs every daemon; extra global lines and extra
    // lines of the machine stanza.
    void writeConfig(const std::string& extra = "", const std::string& machineExtra = "") {
        Settings s = commonSettings(administrators);
        s.set("SPOOL", dir.file("spool"))
            .set("EXECUTE", dir.file("execute"))
            .set("RELEASEDIR", dir.path())
            .set("STARTER_PROGRAM", fakeStarter(dir.file("starter")))
            .set("RESOURCE_MGR_DEBUG", "0x20000020020")
            .set("SCHEDD_DEBUG", "0x100000")
            .set("SCHEDD_INTERVAL", 1)
            .set("POLLING_FREQUENCY", 1)
            .set("POLLS_PER_UPDATE", 2)
            .merge(extra);
        loadConfiguration(s.text() + "[machine " + thisHost() +
                          "]\nCENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSCHEDD_HOST = " +
                          (scheddHost ? "true" : "false") + "\nSTARTD = " + (startdHost ? "true" : "false") +
                          "\n" + machineExtra);
    }
    void startResMgr() {
        rm = startDaemon("", "resmgr/Zorv_resource_mgr", dir.path(), "resmgr.out");
        ASSERT_TRUE(rmLogHas("ready: stream port")) << "resource manager not ready";
    }
    void startCm() {
        cm = startNegotiator("", dir.path(), dir.file("cm.rec"), "cm.out");
        ASSERT_TRUE(ready("cm.out"));
    }
    void startSchedd() {
        schedd = startDaemon("", "schedd/Zorv_schedd", dir.path(), "schedd.out");
        ASSERT_GT(schedd->pid(), 0);
    }
    // The resource manager, the central manager stand-in and the scheduler, once the
    // scheduler has its job key range.
    void startWithScheduler() {
        startResMgr();
        startCm();
        startSchedd();
        ASSERT_TRUE(waitFor(
            [&] { return scheddLog().find("Setting job key range to 00010000") != std::string::npos; }));
    }
    void startStartd() {
        startd = startDaemon("", "startd/Zorv_startd", dir.path(), "startd.out");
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
    int listenPort = freePort();
    std::unique_ptr<Child> rm, cm, schedd, startd, listener;
};

}  // namespace zvtest
