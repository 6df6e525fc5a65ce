// Node daemons on virtual hosts for multi-process tests: a private munged, each
// machine a network and UTS namespace of its own, the manager stand-ins on their
// host, the real scheduler or its stand-in, ports of their own, and every log
// printed when a test failed. The test names its hosts, adds its settings and
// stanzas to the cluster's configuration and starts what it needs.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "startd_node.h"
#include "virtual_hosts.h"

namespace zvtest {

class StartdCluster : public ::testing::Test {
protected:
    const std::string build = ZV_BUILD_DIR;

    // The hosts, and the directories below the test's own ("m..." ones private).
    void setUpHosts(std::initializer_list<const char*> names, std::initializer_list<const char*> dirs) {
        ZV_REQUIRE(::geteuid() == 0, "the node daemons run starters as root");
        ZV_REQUIRE(munge.ok(), munge.error());
        ZV_REQUIRE(hosts.ok(), hosts.error());
        for (const char* h : names) ASSERT_FALSE(hosts.add(h).empty()) << hosts.error();
        ::chmod(dir.path().c_str(), 0711);
        for (const char* d : dirs) ::mkdir(dir.file(d).c_str(), d[0] == 'm' ? 0700 : 0755);
    }
    // Every daemon's environment (the scheduler takes jobs of root: the fake starter
    // runs them).
    virtual std::vector<std::string> env() {
        return {munge.envEntry(), "ZORV_CONFIG=" + dir.file("Zorv.cfg"), "ZORV_MAIL_DIR=" + dir.file("mail"),
                "TSAN_OPTIONS=report_thread_leaks=0 halt_on_error=1", "ZV_ROOT_JOBS=1"};
    }
    // The configuration: the cluster's administrator, log directory and ports, then
    // the test's own settings and stanzas.
    void writeConfig(const std::string& body) {
        writeClusterFile(dir.file("Zorv.cfg"), keys);
        writeFile(dir.file("Zorv_config"),
                  "ADMINISTRATORS = root\nLOG = " + dir.file("log") + "\nRELEASEDIR = " + dir.path() +
                      "\nSCHEDD_STREAM_PORT = " + std::to_string(scheddPort) + "\nSCHEDD_STATUS_PORT = " +
                      std::to_string(statusPort) + "\nCENTRAL_MANAGER_PORT = " + std::to_string(cmPort) +
                      "\nRESOURCE_MGR_PORT = " + std::to_string(rmPort) + "\nSTARTD_STREAM_PORT = " +
                      std::to_string(startdPort) + "\nSTARTD_DGRAM_PORT = " + std::to_string(startdDgram) +
                      "\nPOLLING_FREQUENCY = 1\n" + body);
        ASSERT_TRUE(configured(env(), dir.file("configurator.out")));
    }
    std::unique_ptr<Child> in(const std::string& h, const std::vector<std::string>& argv,
                              const std::string& out, const std::vector<std::string>& e) {
        return std::make_unique<Child>(hosts.inHost(h, argv), e, dir.file(out));
    }
    std::unique_ptr<Child> in(const std::string& h, const std::vector<std::string>& argv,
                              const std::string& out) {
        return in(h, argv, out, env());
    }
    // The resource manager and central manager stand-ins on host h (their records
    // <h>/rm.rec and cmRec), once both are ready.
    void startManagers(const std::string& h, const std::string& cmRec) {
        rm = in(h,
                {build + "/platform/fakeresmgr/zv_fakeresmgr", "-f", "-p", std::to_string(rmPort), "-o",
                 dir.file(h + "/rm.rec")},
                h + "/rm.out");
        cm = in(
            h,
            {build + "/platform/negotiator/Zorv_negotiator", "-f", "-c", dir.file(h), "-o", dir.file(cmRec)},
            h + "/out");
        for (const std::string& f : {h + "/out", h + "/rm.out"}) ASSERT_TRUE(ready(f)) << f;
    }
    // The real scheduler on host h, once it listens.
    void startScheduler(const std::string& h) {
        schedd = in(h, {build + "/schedd/Zorv_schedd", "-f", "-c", dir.file(h)}, h + "/out");
        ASSERT_TRUE(has("log/SchedLog", "ready: stream port")) << "scheduler not ready";
    }
    // A node daemon on host h with its communication directory, once it listens.
    std::unique_ptr<Child> startNode(const std::string& h, const std::string& comm, const std::string& log,
                                     const std::vector<std::string>& e) {
        auto d = in(h, {build + "/startd/Zorv_startd", "-f", "-c", dir.file(comm)}, h + "/out", e);
        EXPECT_TRUE(has(log, "ready: stream port")) << h << " not ready";
        return d;
    }
    // The job command file submitted on the scheduler's host h, again until the
    // scheduler takes jobs (its start-up exchange with the manager is over); before:
    // what runs zvsubmit (as another user).
    void submit(const std::string& h, const std::string& jobFile,
                const std::vector<std::string>& before = {}) {
        std::vector<std::string> a = before;
        for (const std::string& w : {build + "/platform/submit/zvsubmit", std::string("-h"), hosts.address(h),
                                     std::string("-p"), std::to_string(scheddPort), dir.file(jobFile)})
            a.push_back(w);
        ASSERT_TRUE(waitFor(
            [&] {
                Child sub(hosts.inHost(h, a), env(), dir.file("submit.out"));
                return sub.exitCode() == 0;
            },
            std::chrono::seconds(15)))
            << readFile(dir.file("submit.out"));
    }
    bool ready(const std::string& out) {
        return waitFor([&] { return readFile(dir.file(out)).find("ready") != std::string::npos; });
    }
    bool has(const std::string& file, const std::string& what, size_t times = 1) {
        return waitFor([&] { return countOf(readFile(dir.file(file)), what) >= times; },
                       std::chrono::seconds(20));
    }
    void checkLogs(const std::vector<std::string>& files) { zvtest::checkLogs(dir, files); }

    MungeDaemon munge{false};
    VirtualHosts hosts;
    TempDir dir;
    KeyRange keys;
    int scheddPort = freePort(), statusPort = freePort(), cmPort = freePort(), rmPort = freePort(),
        startdPort = freePort(), startdDgram = freePort();
    std::unique_ptr<Child> rm, cm, schedd;
};

}  // namespace zvtest
