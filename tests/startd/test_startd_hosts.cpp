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

namespace zvtest {
namespace {

const std::string kBuild = ZV_BUILD_DIR;

class StartdHosts : public TestCluster {
protected:
    const std::vector<std::string> nodes{"n1", "n2"};

    void SetUp() override {
        ZV_REQUIRE(munge.ok(), munge.error());
        ZV_REQUIRE(hosts.ok(), hosts.error());
        addHosts({"cmh", "n1", "n2"});
        if (HasFatalFailure()) return;
        ::chmod(dir.path().c_str(), 0711);
        makeDirs({"mail", "cmh", "n1", "n2"});
        fakeStarter(dir.file("starter"));
    }
    void TearDown() override {
        std::vector<std::string> files{"cmh/out", "cmh/rm.out"};
        for (auto& n : nodes)
            for (const char* f : {"/out", "/log/StartLog", "/master.out"}) files.push_back(n + f);
        checkOutput(files);
    }
    // One configuration per machine (own segment, log and execute directory); the
    // central manager stand-in reads the first node's.
    void writeConfig(const std::string& node, const KeyRange& k) {
        Settings s = commonSettings("root", dir.file(node + "/log"));
        s.set("EXECUTE", dir.file(node + "/execute"))
            .set("STARTER_PROGRAM", dir.file("starter"))
            .set("RELEASEDIR", dir.path())
            .set("POLLING_FREQUENCY", 1)
            .set("POLLS_PER_UPDATE", 1)
            .set("CENTRAL_MANAGER_TIMEOUT", 2)
            .set("STARTD_DEBUG", "0x20000120000");
        loadConfigurationAt(
            dir.file(node), k.base,
            s.text() +
                hosts.stanza("cmh", "CENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSTARTD = false\n") +
                hosts.stanza("n1") + hosts.stanza("n2"),
            env(node));
    }
    std::vector<std::string> env(const std::string& node) {
        return envOf(dir.file(node + "/Zorv.cfg"), dir.file("mail"));
    }
    std::unique_ptr<Child> in(const std::string& host, const std::string& cfgOf,
                              std::vector<std::string> argv, const std::string& out) {
        return spawn(host, argv, out, env(cfgOf));
    }
    // The manager stand-ins on cmh (with n1's configuration).
    void startManagers() {
        std::vector<std::string> e = env("n1");
        rm = startFakeResMgr("cmh", rmPort, dir.file("cmh/rm.rec"), "cmh/rm.out", &e);
        cm = startNegotiator("cmh", dir.file("cmh"), dir.file("cm.rec"), "cmh/out", {}, &e);
        ASSERT_TRUE(has("cmh/out", "ready"));
        ASSERT_TRUE(has("cmh/rm.out", "ready"));
    }
    // Node n's local master (a recorder on the master port of its machine) and its
    // node daemon.
    void startNode(const std::string& n) {
        std::vector<std::string> e = env(n);
        masters.push_back(startFakeResMgr(n, masterPort, dir.file(n + "/master.rec"), n + "/master.out", &e));
        ASSERT_TRUE(has(n + "/master.out", "ready")) << n;
        startds.push_back(startDaemon(n, "startd/Zorv_startd", dir.file(n), n + "/out", {}, &e));
    }

    VirtualHosts& hosts = virtualHosts();
    KeyRange keys1, keys2;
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
