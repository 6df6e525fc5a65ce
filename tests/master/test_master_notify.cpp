// The local managers' announcements at Zorv_master: the resource manager's empty
// RESDnotify (193) reaches the local node daemon, scheduler and region manager with
// the resource manager's name; the region manager's empty RegMgrNotify (189) reaches
// the local node daemon. Only root on this machine is heard. The real region manager
// under the master.
#include "master_cluster.h"

namespace zvtest {
namespace {

class MasterNotify : public MasterCluster {
protected:
    void startAll() {
        writeConfig(
            "", std::string(kAllDaemons) + "REGION = west\n[region west]\nREGION_MGR_LIST = " + host + "\n");
        startMaster({"-f"});
        for (const char* d : {"Zorv_schedd", "Zorv_startd", "Zorv_region_mgr", "Zorv_resource_mgr"})
            ASSERT_TRUE(daemonReady(d)) << d;
    }
    // Sends an empty command to the master, as root or as another user.
    int notify(int command, const std::string& asUser = "") {
        std::vector<std::string> a;
        if (!asUser.empty()) a = {"/usr/sbin/runuser", "-u", asUser, "--"};
        for (const std::string& s :
             {kBuild + "/tests/startd/zv_node_client", std::string("-h"), std::string("localhost"),
              std::string("-p"), std::to_string(masterPort), std::to_string(command)})
            a.push_back(s);
        Child c(a, env(), dir.file("notify.out"));
        return c.exitCode();
    }
};

TEST_F(MasterNotify, LocalManagersAnnouncementsReachTheLocalDaemons) {
    startAll();
    const std::string resd = "got 193 uid=0 host=" + host;
    EXPECT_EQ(notify(193), 0);
    for (const char* d : {"Zorv_startd", "Zorv_schedd", "Zorv_region_mgr"})
        EXPECT_TRUE(daemonLogHas(d, resd)) << d << "\n" << daemonLog(d);
    EXPECT_EQ(notify(189), 0);
    EXPECT_TRUE(daemonLogHas("Zorv_startd", "got 189 uid=0 host=" + host)) << daemonLog("Zorv_startd");
    // The region manager's news goes to the node daemon alone.
    EXPECT_TRUE(masterLogHas("REGMGR_NOTIFY: Notification received from local RegMgr."));
    EXPECT_EQ(countOf(daemonLog("Zorv_schedd"), "got 189"), 0u);
    EXPECT_EQ(countOf(daemonLog("Zorv_region_mgr"), "got 189"), 0u);

    // Another user of this machine is not its resource manager.
    notify(193, "nobody");
    EXPECT_TRUE(masterLogHas("Command 193"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(countOf(daemonLog("Zorv_startd"), "got 193"), 1u);
}

TEST_F(MasterNotify, RegionManagerNoticeFromAHostOutsideTheRegionListIsIgnored) {
    // This host is in the region but not among its region managers.
    writeConfig("", std::string(kAllDaemons) +
                        "REGION = west\n[region west]\nREGION_MGR_LIST = elsewhere\n"
                        "[machine elsewhere]\n");
    startMaster({"-f"});
    ASSERT_TRUE(daemonReady("Zorv_startd"));
    EXPECT_EQ(notify(189), 0);
    EXPECT_TRUE(masterLogHas("BAD_REGMGR_NOTIFY: Received a bad region manager notify from local RegMgr."));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(countOf(daemonLog("Zorv_startd"), "got 189"), 0u);
}

TEST_F(MasterNotify, RunsTheRealRegionManager) {
    // The master of the region's first region manager host starts it (slot 4); its
    // announcement reaches the local node daemon through the master.
    writeConfig("REGION_MGR_PROGRAM = " + kBuild +
                    "/regmgr/Zorv_region_mgr\nREGION_MGR_LOG = " + dir.file("log/RegionMgrLog") + "\n",
                std::string(kAllDaemons) + "REGION = west\n[region west]\nREGION_MGR_LIST = " + host +
                    "\nHEARTBEAT_PORT = " + std::to_string(freePort()) + "\n");
    Child& m = startMaster({"-f"});
    auto regLog = [&] { return readFile(dir.file("log/RegionMgrLog")); };
    ASSERT_TRUE(waitFor([&] {
        return regLog().find("***       ZORV_REGION_MANAGER_DAEMON STARTING UP        ***") !=
               std::string::npos;
    })) << regLog();
    EXPECT_TRUE(masterLogHas("Zorv_region_mgr started, pid = "));
    EXPECT_TRUE(masterLogHas("REGMGR_NOTIFY: Notification received from local RegMgr."));
    EXPECT_TRUE(daemonLogHas("Zorv_startd", "got 189 uid=0 host=" + host)) << daemonLog("Zorv_startd");
    // Its reports reach the resource manager's slot.
    EXPECT_TRUE(daemonLogHas("Zorv_resource_mgr", "got 189")) << daemonLog("Zorv_resource_mgr");
    EXPECT_TRUE(daemonLogHas("Zorv_resource_mgr", "got 208")) << daemonLog("Zorv_resource_mgr");
    m.signal(SIGTERM);
    EXPECT_EQ(m.exitCode(), 0);
    EXPECT_TRUE(waitFor([&] { return regLog().find("Killed by SIGTERM") != std::string::npos; })) << regLog();
}

// DisableSavelog (121) from a daemon of this machine mails the administrators once
// per reconfiguration; another user's is refused.
TEST_F(MasterNotify, SavelogProblemIsMailedOncePerReconfiguration) {
    startAll();
    const std::string text = "2512-434 There is an error attempting to write to the SAVELOG directory.";
    notify(121, "nobody");
    EXPECT_TRUE(masterLogHas("Command 121"));
    EXPECT_EQ(mailsWith(text), 0u);
    EXPECT_EQ(notify(121), 0);
    EXPECT_TRUE(waitFor([&] { return mailsWith(text) == 1; })) << masterLog();
    EXPECT_EQ(notify(121), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(mailsWith(text), 1u);
    EXPECT_EQ(control(3), "answer 0");
    EXPECT_TRUE(masterLogHas("reconfiguration 1 done."));
    EXPECT_EQ(notify(121), 0);
    EXPECT_TRUE(waitFor([&] { return mailsWith(text) == 2; })) << masterLog();
}

}  // namespace
}  // namespace zvtest
