// Central manager failover between real masters on three namespace hosts: cm1,
// cm2 and cm3 are the candidates in that order, each runs Zorv_master as root with
// the central manager stand-in as its negotiator and a node daemon. Killing the
// first host (every process the test started there, by pid, and its link) makes
// cm2 take over within seconds and the node daemons report to it; cm1 coming back
// takes the manager back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../config/shmguard.h"
#include "child.h"
#include "frame/NetProcess.h"
#include "munge_fixture.h"
#include "testsupport.h"
#include "virtual_hosts.h"

namespace zvtest {
namespace {

const std::string kBuild = ZV_BUILD_DIR;
const std::vector<std::string> kHosts = {"cm1", "cm2", "cm3"};

size_t countIn(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class FailoverHosts : public ::testing::Test {
protected:
    void SetUp() override {
        ZV_REQUIRE(::geteuid() == 0, "the failover tests run masters as root");
        ZV_REQUIRE(munge.ok(), munge.error());
        ZV_REQUIRE(hosts.ok(), hosts.error());
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        ::chmod(dir.path().c_str(), 0711);
        ::mkdir(dir.file("local").c_str(), 0755);
        ::mkdir(dir.file("mail").c_str(), 0755);
        writeFile(dir.file("starter"), "#!/bin/sh\nexit 0\n");
        ::chmod(dir.file("starter").c_str(), 0755);
        // The stand-in records what it receives in its host's own directory.
        writeFile(dir.file("negotiator"), "#!/bin/sh\nexec " + kBuild +
                                              "/platform/negotiator/Zorv_negotiator \"$@\" -o " +
                                              dir.file("local/cm.rec") + "\n");
        ::chmod(dir.file("negotiator").c_str(), 0755);
        for (const std::string& h : kHosts) {
            ASSERT_FALSE(hosts.add(h).empty()) << hosts.error();
            for (const char* d : {"", "/log", "/comm", "/spool", "/execute", "/mtd"})
                ::mkdir(dir.file(h + d).c_str(), 0755);
            // The resource manager's slot runs the master tests' daemon.
            writeFile(dir.file(h + "/mtd/Zorv_resource_mgr.cue"),
                      "mode run\nport " + std::to_string(rmPort) + "\n");
            ::chmod(dir.file(h + "/comm").c_str(), 01777);
            ASSERT_TRUE(hosts.privateDirectory(h, dir.file(h), dir.file("local"))) << hosts.error();
        }
    }
    void TearDown() override {
        for (const std::string& h : kHosts) stopHost(h);
        // The stand-ins' records, without the node daemons' periodic reports.
        if (HasFailure())
            for (const std::string& h : kHosts) {
                std::cerr << "---- " << h << "/cm.rec (no 20, 120)\n";
                std::istringstream in(cmRecord(h));
                for (std::string line; std::getline(in, line);)
                    if (line.rfind("20 ", 0) != 0 && line.rfind("120 ", 0) != 0) std::cerr << line << "\n";
            }
        for (const std::string& h : kHosts)
            for (const char* f : {"/master.out", "/log/MasterLog", "/log/SchedLog"}) {
                std::string t = readFile(dir.file(h + f));
                EXPECT_EQ(t.find("Sanitizer"), std::string::npos) << h << f;
                if (HasFailure()) std::cerr << "---- " << h << f << "\n" << t << "----\n";
            }
    }

    void writeConfig(const std::string& extra = "", const std::string& eachHost = "") {
        writeMasterFile(dir.file("Zorv.cfg"), keys.base);
        auto p = [](int v) { return std::to_string(v); };
        std::string local = dir.file("local");
        std::string c =
            "ADMINISTRATORS = root\nBIN = " + kBuild + "/master\nLOG = " + local + "/log\nCOMM = " + local +
            "/comm\nSPOOL = " + local + "/spool\nEXECUTE = " + local + "/execute\n" +
            "MASTER_STREAM_PORT = " + p(masterPort) + "\nMASTER_DGRAM_PORT = " + p(masterDgram) +
            "\nCENTRAL_MANAGER_PORT = " + p(cmPort) + "\nCOLLECTOR_PORT = " + p(cmPort) +
            "\nRESOURCE_MGR_PORT = " + p(rmPort) + "\nREGION_MGR_PORT = " + p(regPort) +
            "\nSTARTD_STREAM_PORT = " + p(startdPort) + "\nSTARTD_DGRAM_PORT = " + p(startdDgram) +
            "\nSCHEDD_STREAM_PORT = " + p(scheddPort) + "\nSCHEDD_STATUS_PORT = " + p(statusPort) +
            "\nNEGOTIATOR_PROGRAM = " + dir.file("negotiator") + "\nSCHEDD_PROGRAM = " + kBuild +
            "/schedd/Zorv_schedd\nSCHEDD_LOG = " + local + "/log/SchedLog" + "\nNEGOTIATOR_LOG = " + local +
            "/log/NegotiatorLog\nSTARTD_PROGRAM = " + kBuild + "/startd/Zorv_startd\nSTARTD_LOG = " + local +
            "/log/StartLog\nRESOURCE_MGR_PROGRAM = " + kBuild +
            "/tests/master/zv_mtestdaemon\nRESOURCE_MGR_LOG = " + local +
            "/log/ResLog\nSTARTER_PROGRAM = " + dir.file("starter") + "\nSTARTER_LOG = " + local +
            "/log/StarterLog\n" +
            "MASTER_DEBUG = 0x20000\nSCHEDD_DEBUG = 0x120040\nFAILOVER_HEARTBEAT_INTERVAL = "
            "1\nFAILOVER_HEARTBEAT_RETRIES = 2\n" +
            "POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\n" + extra;
        c += hosts.stanza("cm1",
                          "CENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSTARTD = true\n" + eachHost);
        c += hosts.stanza(
            "cm2", "CENTRAL_MANAGER = alternate\nRESOURCE_MANAGER = alternate\nSTARTD = true\n" + eachHost);
        c += hosts.stanza("cm3",
                          "CENTRAL_MANAGER = alternate\nSTARTD = true\nSCHEDD_HOST = true\n" + eachHost);
        writeFile(dir.file("Zorv_config"), c);
        Child cfg({kBuild + "/configurator/Zorv_configurator"}, env(), dir.file("configurator.out"));
        ASSERT_EQ(cfg.exitCode(), 0) << readFile(dir.file("configurator.out"));
    }
    std::vector<std::string> env() {
        return {munge.envEntry(), "ZORV_CONFIG=" + dir.file("Zorv.cfg"), "ZORV_MAIL_DIR=" + dir.file("mail"),
                "ZV_MTD_DIR=" + dir.file("local/mtd"), "TSAN_OPTIONS=report_thread_leaks=0 halt_on_error=1"};
    }
    void startMaster(const std::string& h) {
        ::unlink(dir.file(h + "/log/MasterLog").c_str());
        masters[h] = std::make_unique<Child>(hosts.inHost(h, {kBuild + "/master/Zorv_master", "-f"}), env(),
                                             dir.file(h + "/master.out"));
    }
    std::string masterLog(const std::string& h) { return readFile(dir.file(h + "/log/MasterLog")); }
    bool logHas(const std::string& h, const std::string& s, size_t times = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return waitFor([&] { return countIn(masterLog(h), s) >= times; }, limit);
    }
    // Process ids the master of h logged for its daemons ("<name> started, pid = N").
    std::vector<pid_t> daemonPids(const std::string& h) {
        std::vector<pid_t> out;
        std::string log = masterLog(h);
        for (size_t p = log.find(" started, pid = "); p != std::string::npos;
             p = log.find(" started, pid = ", p + 1))
            out.push_back(static_cast<pid_t>(std::atoi(log.c_str() + p + 16)));
        size_t p = log.rfind("Zorv_master: process id ");
        if (p != std::string::npos) out.push_back(static_cast<pid_t>(std::atoi(log.c_str() + p + 24)));
        return out;
    }
    // kill -9 of every process the test started in h.
    void killHost(const std::string& h) {
        for (pid_t p : daemonPids(h))
            if (p > 0) ::kill(p, SIGKILL);
        if (masters[h]) masters[h]->signal(SIGKILL);
    }
    void stopHost(const std::string& h) {
        if (!masters[h]) return;
        masters[h]->signal(SIGTERM);
        if (masters[h]->exitCode(std::chrono::seconds(10)) == -1) masters[h]->signal(SIGKILL);
        for (pid_t p : daemonPids(h))
            if (p > 0) ::kill(p, SIGKILL);
        masters[h].reset();
    }
    // The machines that reported to the central manager stand-in of h.
    std::string cmMachines(const std::string& h) {
        return controlSocket(dir.file(h + "/comm/negotiator.ctl"), "machine");
    }
    bool reportsTo(const std::string& cm, const std::vector<std::string>& nodes,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return waitFor(
            [&] {
                std::string t = cmMachines(cm);
                for (const std::string& n : nodes)
                    if (t.find("machine " + n + " context") == std::string::npos) return false;
                return true;
            },
            limit);
    }
    std::string cmRecord(const std::string& h) { return readFile(dir.file(h + "/cm.rec")); }
    bool recorded(const std::string& h, const std::string& s,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return waitFor([&] { return cmRecord(h).find(s) != std::string::npos; }, limit);
    }
    size_t mailsWith(const std::string& s) {
        size_t n = 0;
        std::string out = dir.file("mails.txt");
        Child c({"/bin/sh", "-c", "cat " + dir.file("mail") + "/* 2>/dev/null"}, {}, out);
        c.exitCode();
        std::string all = readFile(out);
        n = countIn(all, s);
        return n;
    }

    MungeDaemon munge{false};
    VirtualHosts hosts;
    TempDir dir;
    KeyRange keys;
    std::map<std::string, std::unique_ptr<Child>> masters;
    int masterPort = freePort(), masterDgram = freePort(), cmPort = freePort(), rmPort = freePort(),
        regPort = freePort(), startdPort = freePort(), startdDgram = freePort(), scheddPort = freePort(),
        statusPort = freePort();
};

const char* const kTakeOver = "Alternate central manager cm2 will become an active central manager";
const char* const kAnnounced =
    "Notification received from local CM. Forwarding notifications to the cluster.";

TEST_F(FailoverHosts, AlternateTakesOverWhenThePrimaryHostDiesAndHandsBackOnItsReturn) {
    writeConfig();
    for (const std::string& h : kHosts) startMaster(h);
    ASSERT_TRUE(logHas("cm1", kAnnounced)) << "the primary's negotiator announced itself";
    ASSERT_TRUE(reportsTo("cm1", kHosts)) << cmMachines("cm1");
    ASSERT_TRUE(recorded("cm1", "67 CMnotify to master"));
    // Stand-by: the alternates run no negotiator and hear the primary.
    EXPECT_TRUE(logHas("cm2", "Received heartbeat from machine = cm1"));
    EXPECT_EQ(countIn(masterLog("cm2"), "Zorv_negotiator started"), 0u);
    EXPECT_EQ(countIn(masterLog("cm3"), "Zorv_negotiator started"), 0u);
    EXPECT_TRUE(waitFor([&] { return readFile(dir.file("cm2/spool/managers/central_manager")) == "cm1\n"; }));

    auto fault = std::chrono::steady_clock::now();
    killHost("cm1");
    ASSERT_TRUE(hosts.setLink("cm1", "eth0", false)) << hosts.error();
    ASSERT_TRUE(logHas("cm2", kTakeOver, 1, std::chrono::seconds(15)));
    ASSERT_TRUE(logHas("cm2", kAnnounced, 1, std::chrono::seconds(15)));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - fault).count();
    std::cout << "takeover after the fault: " << took << " s\n";
    EXPECT_LT(took, 8.0);
    EXPECT_TRUE(logHas("cm2", "NOT receiving heartbeat from central manager cm1"));
    // The resource manager's failover runs beside it: cm2 is its only alternate.
    EXPECT_TRUE(logHas("cm2", "Alternate resource manager cm2 will become an active resource manager"));
    EXPECT_TRUE(logHas("cm2", "Zorv_resource_mgr started, pid = "));
    EXPECT_EQ(readFile(dir.file("cm2/spool/managers/resource_manager")), "cm2\n");
    EXPECT_EQ(readFile(dir.file("cm2/spool/managers/central_manager")), "cm2\n");
    EXPECT_TRUE(waitFor([&] { return mailsWith("Central manager recovery took place") >= 1; }));
    // The third stays in stand-by and follows the second; both node daemons report there.
    EXPECT_TRUE(logHas("cm3", "Switching central manager to cm2"));
    EXPECT_TRUE(reportsTo("cm2", {"cm2", "cm3"})) << cmMachines("cm2");
    // The scheduler on cm3 reports to the new central manager too.
    EXPECT_TRUE(recorded("cm2", "19 ScheddInfo from cm3")) << cmRecord("cm2");
    EXPECT_EQ(countIn(masterLog("cm3"), "will become an active central manager"), 0u);
    EXPECT_EQ(readFile(dir.file("cm3/spool/managers/central_manager")), "cm2\n");

    // The primary returns: active at once; the second hands back and stops its negotiator.
    ASSERT_TRUE(hosts.setLink("cm1", "eth0", true)) << hosts.error();
    startMaster("cm1");
    ASSERT_TRUE(logHas("cm2", "Alternate central manager cm2 will return to stand-by state", 1,
                       std::chrono::seconds(15)));
    EXPECT_TRUE(logHas("cm1", "CMretiring"));
    EXPECT_TRUE(logHas("cm3", "Switching central manager to cm1"));
    EXPECT_TRUE(reportsTo("cm1", {"cm1", "cm3"}, std::chrono::seconds(30))) << cmMachines("cm1");
    EXPECT_TRUE(
        waitFor([&] { return mailsWith("Alternate central manager returned to stand-by state") >= 1; }));
    EXPECT_TRUE(waitFor([&] { return readFile(dir.file("cm2/spool/managers/central_manager")) == "cm1\n"; }));
    // The third never served: the primary's return reached it before it found anyone silent.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(countIn(masterLog("cm3"), "will become an active central manager"), 0u);
}

// The region manager: the region's list is cm1, cm2; the real region manager runs on
// the active one and its announcement reaches the masters of the region.
TEST_F(FailoverHosts, RegionManagerMovesToTheNextListedHost) {
    std::string local = dir.file("local");
    writeConfig("REGION_MGR_PROGRAM = " + kBuild + "/regmgr/Zorv_region_mgr\nREGION_MGR_LOG = " + local +
                    "/log/RegionMgrLog\n[region west]\nREGION_MGR_LIST = cm1 cm2\nHEARTBEAT_PORT = " +
                    std::to_string(freePort()) + "\n",
                "REGION = west\n");
    for (const std::string& h : kHosts) startMaster(h);
    ASSERT_TRUE(logHas("cm1", "REGMGR_NOTIFY: Notification received from local RegMgr."));
    EXPECT_TRUE(logHas("cm1",
                       "REGION: region=west,active_region_manager=cm1,region_manager_list=[cm1,cm2],"
                       "machine_list=[cm1,cm2,cm3]"));
    EXPECT_TRUE(logHas("cm3", "Switching region manager to cm1"));
    killHost("cm1");
    ASSERT_TRUE(hosts.setLink("cm1", "eth0", false)) << hosts.error();
    ASSERT_TRUE(logHas("cm2", "Alternate region manager cm2 will become an active region manager", 1,
                       std::chrono::seconds(15)));
    EXPECT_TRUE(logHas("cm2", "Zorv_region_mgr started, pid = "));
    EXPECT_TRUE(logHas("cm2", "REGMGR_NOTIFY: Notification received from local RegMgr."));
    EXPECT_TRUE(logHas("cm3", "Switching region manager to cm2"));
    EXPECT_TRUE(waitFor([&] { return readFile(dir.file("cm3/spool/managers/region_manager")) == "cm2\n"; }));
}

// A configured machine whose address is each host's own (here a loopback address) gets
// the masters' fan-outs, which so come back to the master that sent them: a named
// notification from this host is no local announcement, and nothing is fanned out again.
TEST_F(FailoverHosts, AFanOutComingBackToItsOwnHostIsNotAnnouncedAgain) {
    std::string local = dir.file("local");
    writeConfig("REGION_MGR_PROGRAM = " + kBuild + "/regmgr/Zorv_region_mgr\nREGION_MGR_LOG = " + local +
                    "/log/RegionMgrLog\n[region west]\nREGION_MGR_LIST = cm1 cm2\nHEARTBEAT_PORT = " +
                    std::to_string(freePort()) + "\n[machine alias]\nADDRESS = 127.0.0.2\nREGION = west\n",
                "REGION = west\n");
    for (const std::string& h : kHosts) startMaster(h);
    ASSERT_TRUE(logHas("cm1", "REGMGR_NOTIFY: Notification received from local RegMgr."));
    ASSERT_TRUE(logHas("cm1", kAnnounced));
    EXPECT_TRUE(logHas("cm1", "Notifying alias, that region manager is cm1")) << masterLog("cm1");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::string log = masterLog("cm1");
    // The local daemons announce themselves once each (a restart would add one).
    EXPECT_LE(countIn(log, "REGMGR_NOTIFY: Notification received from local RegMgr."), 2u);
    EXPECT_LE(countIn(log, kAnnounced), 2u);
    EXPECT_LE(countIn(log, "Notifying alias, that region manager is cm1"), 2u);
    EXPECT_TRUE(logHas("cm3", "Switching region manager to cm1"));
}

TEST_F(FailoverHosts, PartitionedPrimaryIsReplacedAndWinsBackOnceHealed) {
    writeConfig();
    for (const std::string& h : kHosts) startMaster(h);
    ASSERT_TRUE(logHas("cm1", kAnnounced));
    ASSERT_TRUE(logHas("cm2", "Received heartbeat from machine = cm1"));
    // Everything but loopback dropped in cm1's namespace.
    writeFile(
        dir.file("cut.nft"),
        "table inet zvcut {\n chain in { type filter hook input priority 0; policy drop; iif lo accept; }\n"
        " chain out { type filter hook output priority 0; policy drop; oif lo accept; }\n}\n");
    Child cut(hosts.inHost("cm1", {"nft", "-f", dir.file("cut.nft")}), {}, dir.file("nft.out"));
    ZV_REQUIRE(cut.exitCode() == 0,
               "nft (nftables) in the host's namespace: " + readFile(dir.file("nft.out")));
    auto fault = std::chrono::steady_clock::now();
    ASSERT_TRUE(logHas("cm2", kAnnounced, 1, std::chrono::seconds(15)));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - fault).count();
    std::cout << "takeover after the partition: " << took << " s\n";
    EXPECT_LT(took, 8.0);
    EXPECT_TRUE(logHas("cm3", "Switching central manager to cm2"));
    // The cut-off primary stays active on its side.
    EXPECT_EQ(countIn(masterLog("cm1"), "will return to stand-by state"), 0u);

    Child heal(hosts.inHost("cm1", {"nft", "delete", "table", "inet", "zvcut"}), {}, dir.file("nft.out"));
    ASSERT_EQ(heal.exitCode(), 0) << readFile(dir.file("nft.out"));
    auto healed = std::chrono::steady_clock::now();
    ASSERT_TRUE(logHas("cm2", "Alternate central manager cm2 will return to stand-by state", 1,
                       std::chrono::seconds(10)));
    double back = std::chrono::duration<double>(std::chrono::steady_clock::now() - healed).count();
    std::cout << "one active central manager after healing: " << back << " s\n";
    EXPECT_LT(back, 2 * 1 + 1 + 0.5);
    EXPECT_TRUE(logHas("cm3", "Switching central manager to cm1"));
    EXPECT_TRUE(waitFor([&] { return readFile(dir.file("cm3/spool/managers/central_manager")) == "cm1\n"; }));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(countIn(masterLog("cm3"), "will become an active central manager"), 0u);
    EXPECT_EQ(countIn(masterLog("cm2"), "will become an active central manager"), 1u);
}

// A slow but working link is no failure: with 300 ms of delay (give or take 100 ms)
// each way on the first alternate's link, the heartbeats (H 1 s, T 2 s) still arrive
// and nobody takes over in 30 s.
TEST_F(FailoverHosts, DelayedLinkOfAnAlternateTakesNothingOver) {
    writeConfig();
    for (const std::string& h : kHosts) startMaster(h);
    ASSERT_TRUE(logHas("cm1", kAnnounced));
    ASSERT_TRUE(logHas("cm2", "Received heartbeat from machine = cm1"));
    ZV_REQUIRE(hosts.delay("cm2", 300, 100), hosts.error());
    // The delay is on the wire: one TCP handshake from cm2 to cm1 is a round trip.
    Child probe(hosts.inHost("cm2", {"/bin/bash", "-c",
                                     "s=$(date +%s%N); exec 3<>/dev/tcp/" + hosts.address("cm1") + "/" +
                                         std::to_string(masterPort) +
                                         "; e=$(date +%s%N); echo $(( (e - s) / 1000000 ))"}),
                {}, dir.file("probe.out"));
    ASSERT_EQ(probe.exitCode(), 0) << readFile(dir.file("probe.out"));
    int rtt = std::atoi(readFile(dir.file("probe.out")).c_str());
    std::cout << "round trip across the filter: " << rtt << " ms\n";
    EXPECT_GE(rtt, 380);
    size_t beats = countIn(masterLog("cm2"), "Received heartbeat from machine = cm1");
    std::this_thread::sleep_for(std::chrono::seconds(30));
    for (const char* h : {"cm2", "cm3"}) {
        EXPECT_EQ(countIn(masterLog(h), "will become an active central manager"), 0u) << h;
        EXPECT_EQ(countIn(masterLog(h), "will become an active resource manager"), 0u) << h;
        EXPECT_EQ(countIn(masterLog(h), "NOT receiving heartbeat"), 0u) << h;
    }
    EXPECT_GE(countIn(masterLog("cm2"), "Received heartbeat from machine = cm1"), beats + 20);
    // The node daemons stay with the primary.
    EXPECT_TRUE(reportsTo("cm1", kHosts)) << cmMachines("cm1");
}

// The region's list names its second manager by address: the candidates are
// machines, so cm2 knows itself in the list, takes over, and cm3 follows it.
TEST_F(FailoverHosts, RegionManagerListedByAddressIsTheSameMachine) {
    std::string local = dir.file("local");
    writeConfig("REGION_MGR_PROGRAM = " + kBuild + "/regmgr/Zorv_region_mgr\nREGION_MGR_LOG = " + local +
                    "/log/RegionMgrLog\n[region west]\nREGION_MGR_LIST = cm1 " + hosts.address("cm2") +
                    "\nHEARTBEAT_PORT = " + std::to_string(freePort()) + "\n",
                "REGION = west\n");
    for (const std::string& h : kHosts) startMaster(h);
    ASSERT_TRUE(logHas("cm1", "REGMGR_NOTIFY: Notification received from local RegMgr."));
    ASSERT_TRUE(logHas("cm2", "Received heartbeat from machine = cm1"));
    EXPECT_TRUE(logHas("cm3", "Switching region manager to cm1"));
    killHost("cm1");
    ASSERT_TRUE(hosts.setLink("cm1", "eth0", false)) << hosts.error();
    ASSERT_TRUE(logHas("cm2", "will become an active region manager", 1, std::chrono::seconds(15)));
    EXPECT_TRUE(logHas("cm2", "Zorv_region_mgr started, pid = "));
    EXPECT_TRUE(logHas("cm3", "Switching region manager to cm2"));
    for (const std::string& h : kHosts) EXPECT_EQ(countIn(masterLog(h), "BAD_REGMGR"), 0u) << h;
}

}  // namespace
}  // namespace zvtest
