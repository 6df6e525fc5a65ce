// The heartbeat path end to end on real daemons in a region of virtual hosts (the
// fixture of tests/support/region_cluster.h): the resource manager, the central
// manager stand-in and the region manager on "rmhost", the node daemon on "nodea"
// with a second interface. Each round takes that interface down (`ip link set ...
// down`) until the resource manager shows its adapter down, then up again. From the
// daemons' millisecond log stamps: the interface's last heartbeat at the region
// manager to the resource manager's applying the SendHeartbeatStatus 206 (target:
// within (retries + 1) x interval + 0.2 s), and, as the raw reference of the same
// round, the region manager's marking the interface down to that 206 applied.
// Needs root (namespaces). Run: bench_heartbeat_latency [--gtest_repeat=N].
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "region_cluster.h"

using namespace zvtest;

namespace {
constexpr int kRounds = 5, kInterval = 1, kRetries = 3;

// Milliseconds since midnight of a log line's stamp ("YYYY-MM-DD HH:MM:SS.mmm "), -1
// when the line has none.
long long stampMs(const std::string& line) {
    int h, m, s, ms;
    if (line.size() < 23 || std::sscanf(line.c_str() + 11, "%d:%d:%d.%d", &h, &m, &s, &ms) != 4) return -1;
    return ((h * 60LL + m) * 60 + s) * 1000 + ms;
}

// The stamps of the lines holding what, in order.
std::vector<long long> stamps(const std::string& log, const std::string& what) {
    std::vector<long long> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find(what) != std::string::npos) out.push_back(stampMs(line));
    return out;
}

// The last stamp not after t, or the first after it.
long long lastUpTo(const std::vector<long long>& v, long long t) {
    long long r = -1;
    for (long long x : v)
        if (x <= t) r = x;
    return r;
}
long long firstAfter(const std::vector<long long>& v, long long t) {
    for (long long x : v)
        if (x >= t) return x;
    return -1;
}

std::string figures(std::vector<long long> v) {
    if (v.empty()) return "none";
    std::sort(v.begin(), v.end());
    return "median " + std::to_string(v[v.size() / 2]) + " ms (" + std::to_string(v.front()) + "-" +
           std::to_string(v.back()) + ", " + std::to_string(v.size()) + " rounds)";
}

class HeartbeatLatency : public RegionCluster {
protected:
    void SetUp() override {
        extraEnv.push_back("ZV_LOG_MSEC=1");
        shown.push_back("log/ResourceMgrLog");
        bringUpWest(
            "MACHINE_UPDATE_INTERVAL = 30\nRESOURCE_MGR_DEBUG = 0x20000\nREGION_MGR_DEBUG = 0x120000\n",
            "CENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSTARTD = false\n");
    }
    std::string machines() {
        std::string out;
        run("rmhost",
            {build + "/platform/outsched/zv_outsched", "-h", hosts.address("rmhost"), "-p",
             std::to_string(rmPort), "query", "machines", "-f", "1"},
            &out);
        return out;
    }
    bool rmShows(const std::string& address, int heartbeat) {
        return waitFor([&] { return adapterHeartbeat(machines(), "nodea", address) == heartbeat; },
                       std::chrono::seconds(30));
    }
};
}  // namespace

TEST_F(HeartbeatLatency, InterfaceDownTo206AppliedAtTheResourceManager) {
    ZV_REQUIRE(::geteuid() == 0, "root, for the virtual hosts");
    start("rmhost", "resmgr", daemon("resmgr/Zorv_resource_mgr", "rmhost"));
    ASSERT_TRUE(logHas("ResourceMgrLog", "ready: stream port"));
    startCm("rmhost");
    startRegMgr("rmhost");
    startStartd("nodea");
    ASSERT_TRUE(rmShows(a1, 1)) << machines();
    std::vector<long long> fromLast, fromMarked;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(hosts.setLink("nodea", "eth1", false));
        ASSERT_TRUE(rmShows(a1, 2)) << machines();
        std::string reg = log("RegionMgrLog"), rm = log("ResourceMgrLog");
        // The latest marking of the interface down is this round's.
        std::vector<long long> marked = stamps(reg, "machine=nodea ipaddr=" + a1);
        marked.erase(std::remove_if(marked.begin(), marked.end(), [](long long t) { return t < 0; }),
                     marked.end());
        ASSERT_FALSE(marked.empty());
        long long down = marked.back();
        long long last = lastUpTo(stamps(reg, "HB: Updated " + a1 + ":"), down);
        long long applied = firstAfter(stamps(rm, "Routed machine context for nodea"), down);
        ASSERT_GE(last, 0);
        ASSERT_GE(applied, 0);
        fromLast.push_back(applied - last);
        fromMarked.push_back(applied - down);
        ASSERT_TRUE(hosts.setLink("nodea", "eth1", true));
        ASSERT_TRUE(rmShows(a1, 1)) << machines();
    }
    std::printf("last heartbeat to 206 applied at the resource manager: %s; target %d ms\n",
                figures(fromLast).c_str(), (kRetries + 1) * kInterval * 1000 + 200);
    std::printf("raw reference, marked down at the region manager to 206 applied: %s\n",
                figures(fromMarked).c_str());
}
