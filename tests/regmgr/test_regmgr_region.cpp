// A region of real daemons, each host in its own network namespace: the region
// manager on two bridges (subnets), node daemon "nodea" on both and "nodeb" on the
// first, the central manager and resource manager stand-ins beside the region
// manager. Heartbeats travel between real addresses; an interface taken down with
// `ip link set ... down` turns its adapter down at both managers, and back up.
// ZV_TEST_LABEL_CONCURRENCY
#include <dirent.h>
#include <signal.h>

#include <string>

#include "region_cluster.h"

namespace {

using zvtest::occurrences;
using zvtest::readFile;
using zvtest::waitFor;

// Every mail written into the mail directory, one after the other.
std::string mails(const std::string& dir) {
    std::string all;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') all += readFile(dir + "/" + e->d_name) + "\n";
        ::closedir(d);
    }
    return all;
}

class Region : public zvtest::RegionCluster {
protected:
    void SetUp() override {
        shown.push_back("rm.rec");
        bringUpWest(
            "MACHINE_UPDATE_INTERVAL = 2\nREGION_MGR_DEBUG = 0x20000120000\nSTARTD_DEBUG = 0x20002120000\n"
            "REGION_MGR_BUFFER = 0x8000\nMAX_REGION_MGR_LOG_BUFFER = 65536\n",
            "CENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\n");
    }
    void start() {
        startCm("rmhost");
        RegionCluster::start("rmhost", "rm",
                             {build + "/platform/fakeresmgr/zv_fakeresmgr", "-f", "-p",
                              std::to_string(rmPort), "-o", dir.file("rm.rec")});
        ASSERT_TRUE(outputHas("rmhost", "rm", "ready"));
        startRegMgr("rmhost");
        startStartd("nodea");
        startStartd("nodeb");
    }
    std::string log() { return RegionCluster::log("RegionMgrLog"); }
    std::string rmRec() { return readFile(dir.file("rm.rec")); }
    bool logHas(const std::string& s, size_t times = 1) {
        return RegionCluster::logHas("RegionMgrLog", s, times);
    }
    bool cmShows(const std::string& machine, const std::string& line) {
        return RegionCluster::cmShows("rmhost", machine, line);
    }
    std::string cmHeartbeat(const std::string& machine) {
        return RegionCluster::cmHeartbeat("rmhost", machine);
    }
    // The resource manager stand-in recorded what.
    bool rmShows(const std::string& what) {
        return waitFor([&] { return rmRec().find(what) != std::string::npos; }, std::chrono::seconds(20));
    }
    // Sends a command from a host to the region manager (or to another host's node daemon).
    int send(const char* from, int command, std::vector<std::string> args, const char* to = "rmhost") {
        return sendFrom(from, to, std::string(to) == "rmhost" ? regPort : startdPort, command, args);
    }
};

TEST_F(Region, HeartbeatsOverRealAddressesAndALinkGoingDown) {
    start();
    const std::string a0 = hosts.address("nodea"), b0 = hosts.address("nodeb");
    EXPECT_TRUE(logHas("***       ZORV_REGION_MANAGER_DAEMON STARTING UP        ***"));
    // Its configuration dump names the log buffer it was given.
    EXPECT_TRUE(logHas("\tmax log buffer size: 65536\n"));
    // The announcements to the resource manager (the stand-in knows its peers by address).
    const std::string rmAddr = hosts.address("rmhost");
    EXPECT_TRUE(rmShows("189 RegMgrNotify from " + rmAddr + " region=west interval=1 retries=3"));
    EXPECT_TRUE(rmShows("208 RegionMgrInfo from " + rmAddr));
    // Each node got its pairs (nodea one per subnet) and beats on both.
    const std::string upA = "nodea=HB_UP " + a0 + "=HB_UP " + a1 + "=HB_UP";
    ASSERT_TRUE(cmShows("nodea", upA)) << cmHeartbeat("nodea");
    ASSERT_TRUE(cmShows("nodeb", "nodeb=HB_UP " + b0 + "=HB_UP")) << cmHeartbeat("nodeb");
    EXPECT_TRUE(rmShows(upA));
    // The region update timer reports again.
    EXPECT_TRUE(waitFor([&] { return occurrences(rmRec(), "208 RegionMgrInfo from " + rmAddr) >= 2; }));

    // nodea's second interface goes down: only that adapter turns down, at both managers.
    ASSERT_TRUE(hosts.setLink("nodea", "eth1", false));
    const std::string halfA = "nodea=HB_UP " + a0 + "=HB_UP " + a1 + "=HB_DOWN";
    EXPECT_TRUE(cmShows("nodea", halfA)) << cmHeartbeat("nodea");
    EXPECT_TRUE(rmShows(halfA));
    // Its subnet has no interface up: the administrators hear of it.
    EXPECT_TRUE(waitFor([&] {
        return mails(dir.file("mail")).find("The subnet 10.214.0.0 is down.") != std::string::npos;
    })) << mails(dir.file("mail"));
    ASSERT_TRUE(hosts.setLink("nodea", "eth1", true));
    EXPECT_TRUE(cmShows("nodea", upA)) << cmHeartbeat("nodea");

    // nodeb loses its only interface: the machine goes down.
    ASSERT_TRUE(hosts.setLink("nodeb", "eth0", false));
    EXPECT_TRUE(cmShows("nodeb", "nodeb=HB_DOWN " + b0 + "=HB_DOWN")) << cmHeartbeat("nodeb");
    ASSERT_TRUE(hosts.setLink("nodeb", "eth0", true));
    EXPECT_TRUE(cmShows("nodeb", "nodeb=HB_UP " + b0 + "=HB_UP")) << cmHeartbeat("nodeb");

    // SIGUSR2 writes the dumps between two banner lines.
    ::kill(child("rmhost", "regmgr")->pid(), SIGUSR2);
    EXPECT_TRUE(logHas("~*~*~*~*~*~*~*~*~*~ SIGUSR2 ~*~*~*~*~*~*~*~*~*~*", 2));
    EXPECT_NE(log().find("HB:dump: ADAPTER STATUS TREE DUMP"), std::string::npos);
}

TEST_F(Region, SenderRules) {
    start();
    ASSERT_TRUE(cmShows("nodeb", "nodeb=HB_UP " + hosts.address("nodeb") + "=HB_UP")) << cmHeartbeat("nodeb");
    const std::string announce = "189 RegMgrNotify from " + hosts.address("rmhost");
    size_t announced = occurrences(rmRec(), announce);
    // RESDnotify only from the local master: refused from a node of the region...
    send("nodeb", 193, {"s:rmhost"});
    EXPECT_TRUE(logHas("Command 193"));
    size_t refusals = occurrences(log(), "refused");
    EXPECT_EQ(log().find("RESDnotifyStartd resmgr"), std::string::npos);
    // ...taken from this machine, which announces again.
    EXPECT_EQ(send("rmhost", 193, {"s:rmhost"}), 0);
    EXPECT_TRUE(logHas("RESDnotifyStartd resmgr rmhost"));
    EXPECT_TRUE(waitFor([&] { return occurrences(rmRec(), announce) > announced; }));
    // RemoveStartdMonitoring from a node of the region drops its records.
    EXPECT_EQ(send("nodeb", 201, {}), 0);
    EXPECT_TRUE(logHas("HB: monitoring of nodeb removed."));
    // A heartbeat map only from the node's own region manager: nodeb is not nodea's.
    send("nodeb", 190, {"i:1", "i:9", "i:0"}, "nodea");
    EXPECT_TRUE(waitFor([&] {
        return readFile(dir.file("log/StartLog")).find("HB: AdapterHeartbeatCmd from nodeb refused") !=
               std::string::npos;
    }));
    // A machine of no region is refused (the region manager host itself is in the
    // region, so the outsider is a host that is not configured at all).
    ASSERT_FALSE(hosts.add("outsider").empty()) << hosts.error();
    send("outsider", 201, {});
    EXPECT_TRUE(logHas("refused", refusals + 1));
    EXPECT_EQ(log().find("HB: monitoring of outsider removed."), std::string::npos);
}

}  // namespace
