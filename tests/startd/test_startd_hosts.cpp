// Node daemons on machines of their own (network and UTS namespaces): each reports
// its own machine to the central manager stand-in, which shows both records; when
// the central manager goes silent, each node tells its own local master (66).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "startd_node.h"
#include "virtual_hosts.h"

namespace zvtest {
namespace {

const std::string kBuild = ZV_BUILD_DIR;

class StartdHosts : public ::testing::Test {
protected:
    const std::vector<std::string> nodes{"n1", "n2"};

    void SetUp() override {
        ZV_REQUIRE(munge.ok(), munge.error());
        ZV_REQUIRE(hosts.ok(), hosts.error());
        for (const char* h : {"cmh", "n1", "n2"}) ASSERT_FALSE(hosts.add(h).empty()) << hosts.error();
        ::chmod(dir.path().c_str(), 0711);
        for (const char* d : {"mail", "cmh", "n1", "n2"})
            ::mkdir(dir.file(d).c_str(), d[0] == 'm' ? 0700 : 0755);
        zvtest::writeFile(dir.file("starter"), "#!/bin/sh\nexit 0\n");
        ::chmod(dir.file("starter").c_str(), 0755);
    }
    void TearDown() override {
        std::vector<std::string> files{"cmh/out", "cmh/rm.out"};
        for (auto& n : nodes)
            for (const char* f : {"/out", "/log/StartLog", "/master.out"}) files.push_back(n + f);
        zvtest::checkLogs(dir, files);
    }
    // One configuration per machine (own segment, log and execute directory); the
    // central manager stand-in reads the first node's.
    void writeConfig(const std::string& node, const KeyRange& k) {
        writeClusterFile(dir.file(node + "/Zorv.cfg"), k);
        writeFile(
            dir.file(node + "/Zorv_config"),
            "ADMINISTRATORS = root\nLOG = " + dir.file(node + "/log") +
                "\nEXECUTE = " + dir.file(node + "/execute") + "\nSTARTER_PROGRAM = " + dir.file("starter") +
                "\nRELEASEDIR = " + dir.path() + "\nCENTRAL_MANAGER_PORT = " + std::to_string(cmPort) +
                "\nCOLLECTOR_PORT = " + std::to_string(cmPort) + "\nRESOURCE_MGR_PORT = " +
                std::to_string(rmPort) + "\nSTARTD_STREAM_PORT = " + std::to_string(startdPort) +
                "\nSTARTD_DGRAM_PORT = " + std::to_string(dgramPort) +
                "\nMASTER_STREAM_PORT = " + std::to_string(masterPort) +
                "\nPOLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\nCENTRAL_MANAGER_TIMEOUT = 2\n"
                "STARTD_DEBUG = 0x20000120000\n" +
                hosts.stanza("cmh", "CENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSTARTD = false\n") +
                hosts.stanza("n1") + hosts.stanza("n2"));
        ASSERT_TRUE(configured(env(node), dir.file(node + "/configurator.out")));
    }
    std::vector<std::string> env(const std::string& node) {
        return {munge.envEntry(), "ZORV_CONFIG=" + dir.file(node + "/Zorv.cfg"),
                "ZORV_MAIL_DIR=" + dir.file("mail"), "TSAN_OPTIONS=report_thread_leaks=0 halt_on_error=1"};
    }
    std::unique_ptr<Child> in(const std::string& host, const std::string& cfgOf,
                              std::vector<std::string> argv, const std::string& out) {
        return std::make_unique<Child>(hosts.inHost(host, argv), env(cfgOf), dir.file(out));
    }
    // The manager stand-ins on cmh (with n1's configuration).
    void startManagers() {
        rm = in("cmh", "n1",
                {kBuild + "/platform/fakeresmgr/zv_fakeresmgr", "-f", "-p", std::to_string(rmPort), "-o",
                 dir.file("cmh/rm.rec")},
                "cmh/rm.out");
        cm = in("cmh", "n1",
                {kBuild + "/platform/negotiator/Zorv_negotiator", "-f", "-c", dir.file("cmh"), "-o",
                 dir.file("cm.rec")},
                "cmh/out");
        ASSERT_TRUE(has("cmh/out", "ready"));
        ASSERT_TRUE(has("cmh/rm.out", "ready"));
    }
    // Node n's local master (a recorder on the master port of its machine) and its
    // node daemon.
    void startNode(const std::string& n) {
        masters.push_back(in(n, n,
                             {kBuild + "/platform/fakeresmgr/zv_fakeresmgr", "-f", "-p",
                              std::to_string(masterPort), "-o", dir.file(n + "/master.rec")},
                             n + "/master.out"));
        ASSERT_TRUE(has(n + "/master.out", "ready")) << n;
        startds.push_back(in(n, n, {kBuild + "/startd/Zorv_startd", "-f", "-c", dir.file(n)}, n + "/out"));
    }
    bool has(const std::string& file, const std::string& what, size_t times = 1) {
        return waitFor([&] { return countOf(readFile(dir.file(file)), what) >= times; },
                       std::chrono::seconds(20));
    }

    MungeDaemon munge{false};
    VirtualHosts hosts;
    TempDir dir;
    KeyRange keys1, keys2;
    int cmPort = freePort(), rmPort = freePort(), startdPort = freePort(), dgramPort = freePort(),
        masterPort = freePort();
    std::unique_ptr<Child> cm, rm;
    std::vector<std::unique_ptr<Child>> startds, masters;
};

TEST_F(StartdHosts, EachNodeReportsItsOwnMachineAndTellsItsMasterOfASilentManager) {
    writeConfig("n1", keys1);
    writeConfig("n2", keys2);
    startManagers();
    if (HasFatalFailure()) return;
    for (const std::string& n : nodes) {
        startNode(n);
        if (HasFatalFailure()) return;
    }
    for (const std::string& n : nodes) {
        EXPECT_TRUE(has("cm.rec", "20 StartdInfo from " + n)) << n;
        EXPECT_TRUE(has("cm.rec", "120 SendAllAdapters from " + n)) << n;
    }
    std::string shown = zvtest::controlSocket(dir.file("cmh/negotiator.ctl"), "machine");
    for (const char* want : {"machine n1 context", "machine n2 context", "machine n1 adapters 25001=n1 ",
                             "machine n2 adapters 25001=n2 "})
        EXPECT_NE(shown.find(want), std::string::npos) << want << "\n" << shown;
    // The central manager goes away: after its recovery time each node tells its master.
    cm.reset();
    for (const std::string& n : nodes) {
        // The recorder names its peer by address; it listens in the node's own machine.
        EXPECT_TRUE(has(n + "/master.rec", "66 CMtimeout from " + hosts.address(n) + " host=cmh")) << n;
        EXPECT_TRUE(has(n + "/log/StartLog", "cmRecovery: CM \"cmh\" timed out after")) << n;
    }
    // Once for each silence.
    ::usleep(1500 * 1000);
    for (const std::string& n : nodes)
        EXPECT_EQ(countOf(readFile(dir.file(n + "/master.rec")), "66 CMtimeout"), 1u) << n;
}

// The managers' host is cut off the wire (every frame to and from it dropped) while
// the node daemon reports to it every second: its reports wait in queues whose
// connections never get an answer, and told to stop it still ends, within a few
// seconds rather than after the queues give those reports up.
TEST_F(StartdHosts, ANodeWhoseManagersAreCutOffStopsWithinItsBound) {
    writeConfig("n1", keys1);
    startManagers();
    if (HasFatalFailure()) return;
    startNode("n1");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(has("cm.rec", "20 StartdInfo from n1"));
    ASSERT_TRUE(has("cmh/rm.rec", "20 StartdInfo from"));
    ZV_REQUIRE(hosts.loss("cmh", 100), hosts.error());
    std::this_thread::sleep_for(std::chrono::seconds(4));
    auto t0 = std::chrono::steady_clock::now();
    startds[0]->signal(SIGTERM);
    int st = startds[0]->wait(std::chrono::seconds(120));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    // Its notices to both managers are given up after 5 s each.
    std::cout << "stopped " << took << " s after SIGTERM with its managers cut off\n";
    EXPECT_LT(took, 15);
    EXPECT_NE(readFile(dir.file("n1/log/StartLog")).find("Shutdown completed. Exiting now."),
              std::string::npos);
    EXPECT_GT(hosts.dropped("cmh"), 0);
    // Back on the wire, the host is reached again: a new node daemon reports to it.
    ASSERT_TRUE(hosts.loss("cmh", 0)) << hosts.error();
    EXPECT_EQ(hosts.dropped("cmh"), 0);
    size_t before = countOf(readFile(dir.file("cm.rec")), "20 StartdInfo from n1");
    startds[0] = in("n1", "n1", {kBuild + "/startd/Zorv_startd", "-f", "-c", dir.file("n1")}, "n1/out");
    EXPECT_TRUE(has("cm.rec", "20 StartdInfo from n1", before + 1));
}

}  // namespace
}  // namespace zvtest
