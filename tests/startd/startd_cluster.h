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

class StartdCluster : public TestCluster {
protected:
    const std::string build = ZV_BUILD_DIR;

    // The hosts, and the directories below the test's own ("m..." ones private).
    void setUpHosts(std::initializer_list<const char*> names, std::initializer_list<const char*> dirs) {
        ZV_REQUIRE(::geteuid() == 0, "the node daemons run starters as root");
        ZV_REQUIRE(munge.ok(), munge.error());
        ZV_REQUIRE(hosts.ok(), hosts.error());
        addHosts({names.begin(), names.end()});
        if (HasFatalFailure()) return;
        ::chmod(dir.path().c_str(), 0711);
        makeDirs({dirs.begin(), dirs.end()});
    }
    // Every daemon's environment (the scheduler takes jobs of root: the fake starter
    // runs them).
    std::vector<std::string> env() override {
        std::vector<std::string> e = TestCluster::env();
        e.push_back("ZV_ROOT_JOBS=1");
        return e;
    }
    // The configuration: the cluster's administrator, log directory and ports, then
    // the test's own settings and stanzas.
    void writeConfig(const std::string& body) {
        Settings s = commonSettings();
        s.set("RELEASEDIR", dir.path()).set("POLLING_FREQUENCY", 1).merge(body);
        loadConfiguration(s.text());
    }
    std::unique_ptr<Child> in(const std::string& h, const std::vector<std::string>& argv,
                              const std::string& out, const std::vector<std::string>& e) {
        return spawn(h, argv, out, e);
    }
    std::unique_ptr<Child> in(const std::string& h, const std::vector<std::string>& argv,
                              const std::string& out) {
        return spawn(h, argv, out);
    }
    // The resource manager and central manager stand-ins on host h (their records
    // <h>/rm.rec and cmRec), once both are ready.
    void startManagers(const std::string& h, const std::string& cmRec) {
        rm = startFakeResMgr(h, rmPort, dir.file(h + "/rm.rec"), h + "/rm.out");
        cm = startNegotiator(h, dir.file(h), dir.file(cmRec), h + "/out");
        for (const std::string& f : {h + "/out", h + "/rm.out"}) ASSERT_TRUE(ready(f)) << f;
    }
    // The real scheduler on host h, once it listens.
    void startScheduler(const std::string& h) {
        schedd = startDaemon(h, "schedd/Zorv_schedd", dir.file(h), h + "/out");
        ASSERT_TRUE(has("log/SchedLog", "ready: stream port")) << "scheduler not ready";
    }
    // A node daemon on host h with its communication directory, once it listens.
    std::unique_ptr<Child> startNode(const std::string& h, const std::string& comm, const std::string& log,
                                     const std::vector<std::string>& e) {
        auto d = startDaemon(h, "startd/Zorv_startd", dir.file(comm), h + "/out", {}, &e);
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
    void checkLogs(const std::vector<std::string>& files) { checkOutput(files); }

    VirtualHosts& hosts = virtualHosts();
    std::unique_ptr<Child> rm, cm, schedd;
};

}  // namespace zvtest
