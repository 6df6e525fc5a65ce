// Region manager reports at the real resource manager, sent from this host as a
// region manager of its region: the announcement 189, the report-in 208, heartbeat
// states 206 (golden bytes), and the liveness monitor giving up a silent region
// manager and a silent machine.
#include "cmds/ResMgrCmds.h"
#include "frame/SingleThread.h"
#include "model/Model.h"
#include "net/Auth.h"
#include "net/HeartbeatStatus.h"
#include "net/Region.h"
#include "resmgr_cluster.h"
#include "route/Element.h"
#include "stream/ZvStream.h"

using namespace zvtest;

namespace {
// The body of 206 through the foundation's encoder (the region manager's).
std::vector<char> heartbeatBody(
    const std::string& name, int machineState,
    std::vector<std::tuple<std::string, std::string, std::string, int>> adapters) {
    ZvHeartbeatMachine m;
    m.name = name.c_str();
    m.heartbeat = machineState;
    for (auto& a : adapters) {
        ZvAdapter z;
        z.name = std::get<0>(a).c_str();
        z.address = std::get<1>(a).c_str();
        z.netmask = std::get<2>(a).c_str();
        z.heartbeat = std::get<3>(a);
        m.adapters.push_back(z);
    }
    ZvHeartbeatMachine unknown;
    unknown.name = "no-such-node";
    bool ok = false;
    return zv::encodeHeartbeatStatus({unknown, m}, ZV_ROUTE_RESMGR, ok);
}

class Send : public BodyOut {
public:
    Send(int command, std::vector<char> body, bool bytes, bool answered)
        : BodyOut(command, answered), body_(std::move(body)), bytes_(bytes) {}
    bool body() override {
        if (bytes_) return stream->routeBytes(body_);
        return body_.empty() || xdr_opaque(stream->xdr(), body_.data(), static_cast<u_int>(body_.size()));
    }

private:
    std::vector<char> body_;
    bool bytes_;
};

// The region object of 189, as the region manager routes it.
std::vector<char> regionBody(const std::string& name, int interval, int retries) {
    ZvRegion r(name.c_str());
    r.set_adapterHeartbeatInterval(interval);
    r.set_adapterHeartbeatRetries(retries);
    XdrMemStream s(1024);
    s.encode();
    Element::route_encode(s, &r);
    return std::vector<char>(s.buffer(), s.buffer() + s.position());
}

class ResMgrRegions : public ResMgrCluster {
protected:
    void SetUp() override {
        ZV_REQUIRE(munge.ok(), "a private munged: " + munge.error());
        ::chmod(dir.path().c_str(), 0711);
        writeConfig("MACHINE_UPDATE_INTERVAL = 3\n",
                    "REGION = r1\nADAPTERS = en7/10.77.0.1/255.255.255.0\n[region r1]\nREGION_MGR_LIST = " +
                        thisHost() + "\n");
        zv::auth::setMungeSocket(munge.socketPath().c_str());
        zv::registerModelTypes();
    }
    void TearDown() override {
        ResMgrCluster::TearDown();
        zv::auth::setMungeSocket(nullptr);
    }
    int send(int command, std::vector<char> body, bool bytes = false, bool answered = false) {
        return sendDirect(new Send(command, std::move(body), bytes, answered));
    }
};
}  // namespace

TEST_F(ResMgrRegions, AnnouncementHeartbeatsAndLoss) {
    std::string me = thisHost();
    startResMgr();
    startCm();
    startListener();
    outsched({"-i", "ext", "-l", std::to_string(listenPort), "register"});
    startStartd();
    ASSERT_TRUE(rmLogHas("Marking startd available in machine object for " + me));
    // The announcement: settings below 1 take their defaults.
    send(CMD_RegMgrNotifyStartd, regionBody("r1", 0, -1));
    ASSERT_TRUE(rmLogHas("REGION_MGR_NOTIFY: Received new region manager " + me + " for region r1."));
    std::string regions = outsched({"query", "regions", "-f", "1"});
    EXPECT_NE(regions.find("140001=r1 140002=" + me + " 17120=30 17122=2"), std::string::npos) << regions;
    // A region whose list does not name this host is refused.
    send(CMD_RegMgrNotifyStartd, regionBody("r2", 5, 5));
    EXPECT_TRUE(rmLogHas("refused: the region's REGION_MGR_LIST does not name the sender"));
    send(CMD_RegionMgrInfo, {});
    EXPECT_TRUE(rmLogHas("REGION_MGR_UPDATE: update timestamp for region manager machine " + me));
    // Heartbeat states: an unknown machine is skipped, the rest applied.
    // The region manager's golden 206 (tests/regmgr/golden) decodes here: its two
    // machines are not in this configuration, so both are skipped.
    std::vector<char> golden = zvtest::fromHex(
        readFile(std::string(ZV_SOURCE_DIR) + "/tests/regmgr/golden/heartbeat_status_206.hex"));
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(send(CMD_HeartbeatStatus, golden, true, true), 1);
    EXPECT_TRUE(rmLogHas("Routed machine count(2) from regional manager"));
    EXPECT_TRUE(rmLogHas("machine nodeb is not known; entry 1 skipped"));
    // Buffers that say two machines and end after the first one's record, or in the
    // second one's record: the failing entry is named by what failed.
    {
        ZvHeartbeatMachine one;
        one.name = "cut-a";
        bool ok = false;
        std::vector<char> first = zv::encodeHeartbeatStatus({one}, ZV_ROUTE_RESMGR, ok);
        ASSERT_TRUE(ok && first.size() > 4);
        std::vector<char> noName = {0, 0, 0, 2};
        noName.insert(noName.end(), first.begin() + 4, first.end());
        std::vector<char> noRecord = noName;
        for (char c : std::string("\0\0\0\5cut-b\0\0\0", 12)) noRecord.push_back(c);
        struct Case {
            std::vector<char> body;
            std::string logged;
        } cases[] = {
            {noName, "HeartbeatStatusLocalTransaction: Failed to extract machine name(1) from buffer."},
            {noRecord,
             "HeartbeatStatusLocalTransaction: Failed to buffer machine context 1 from regional manager "},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.logged);
            EXPECT_EQ(send(CMD_HeartbeatStatus, c.body, true, true), 1);
            EXPECT_TRUE(rmLogHas(c.logged)) << rmLog();
        }
        EXPECT_TRUE(rmLogHas("machine cut-a is not known; entry 0 skipped", 2));
    }
    EXPECT_EQ(send(CMD_HeartbeatStatus, heartbeatBody(me, 2, {{"en7", "10.77.0.1", "255.255.255.0", 2}}),
                   true, true),
              1);
    EXPECT_TRUE(rmLogHas("machine no-such-node is not known; entry 0 skipped"));
    ASSERT_TRUE(listenedHas("14 206 " + me));
    std::string machines = outsched({"query", "machines", "-f", "1"});
    EXPECT_NE(machines.find("[en7,10.77.0.1,255.255.255.0,0,[],2]"), std::string::npos) << machines;
    // Silence over two intervals: the region manager is lost, the region's adapters
    // are region-down.
    ASSERT_TRUE(waitFor(
        [&] {
            return outsched({"query", "regions", "-f", "1"}).find("140002=None") != std::string::npos;
        },
        std::chrono::seconds(20)));
    ASSERT_TRUE(waitFor(
        [&] {
            return outsched({"query", "machines", "-f", "1"}).find("[en7,10.77.0.1,255.255.255.0,0,[],3]") !=
                   std::string::npos;
        },
        std::chrono::seconds(10)));
    send(CMD_RegionMgrInfo, {});
    EXPECT_TRUE(rmLogHas("REGION_MGR_UPDATE: bad state! the machine " + me + " is in REGMGR_DOWN now."));
}

TEST_F(ResMgrRegions, SilentMachineIsTakenDown) {
    std::string me = thisHost();
    startResMgr();
    startCm();
    startListener();
    outsched({"-i", "ext", "-l", std::to_string(listenPort), "register"});
    startSchedd();
    startStartd();
    ASSERT_TRUE(rmLogHas("Marking startd available in machine object for " + me));
    ASSERT_TRUE(rmLogHas("Schedd on machine " + me + " is up"));
    startd->signal(SIGKILL);
    schedd->signal(SIGKILL);
    ASSERT_TRUE(rmLogHas("resd_machine " + me + " down", 1, std::chrono::seconds(15)));
    EXPECT_TRUE(listenedHas("5 192 " + me));
    EXPECT_TRUE(listenedHas("9 196 " + me));
}
