// The region manager's bookkeeping with a clock of the test's own: missed-heartbeat
// arithmetic, subnet counts (also across a reset), heartbeat maps and records of
// command 120, the machine states, the own-interface mails, and the status sent.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "HeartbeatTracker.h"
#include "base/dprintf.h"
#include "log_capture.h"
#include "net/AdapterHeartbeat.h"

namespace {

using LogCapture = zvtest::LogCaptureOut;

ZvAdapter ifc(const char* name, const char* addr, const char* mask = "255.255.255.0") {
    ZvAdapter a;
    a.name = name;
    a.address = addr;
    a.netmask = mask;
    return a;
}

class Tracker : public ::testing::Test {
protected:
    void SetUp() override {
        Machine::_allocFcn = &RegMgrMachine::allocRegMgrMachine;
        t.clock = [this] { return now; };
        t.interval = 10;
        t.retries = 3;
        t.port = 9682;
        t.setLocalAdapters("rm", {ifc("eth0", "10.1.0.1"), ifc("eth1", "10.2.0.1")});
        t.mailSubnetDown = [this](const string& s) { subnetMails.push_back(s.c_str()); };
        t.mailAdapterDown = [this](const string& i, const string&, const string&) {
            adapterMails.push_back(i.c_str());
        };
    }
    // A node of the region with these interfaces, sent as command 120.
    RegMgrMachine* node(const std::string& name, const std::vector<ZvAdapter>& ads, int* rc = nullptr) {
        RegMgrMachine* m = dynamic_cast<RegMgrMachine*>(Machine::get_machine(name.c_str()));
        EXPECT_NE(m, nullptr);
        m->lock("test");
        m->adapters = ads;
        int r = 0;
        ZvAdapterHeartbeat* map = t.rebuildMachine(m, r);
        m->unlock("test");
        lastPairs = map->getPairs();
        map->rel_ref("test");
        if (rc) *rc = r;
        return m;
    }
    int state(const std::string& addr) {
        int s = -1, missed = 0;
        int64_t last = 0;
        return t.record(addr.c_str(), s, missed, last) ? s : -1;
    }
    int missed(const std::string& addr) {
        int s = -1, m = -1;
        int64_t last = 0;
        t.record(addr.c_str(), s, m, last);
        return m;
    }
    HeartbeatTracker::SubnetTracker counts(const char* subnet) {
        HeartbeatTracker::SubnetTracker c;
        EXPECT_TRUE(t.subnet(subnet, c)) << subnet;
        return c;
    }
    void beat(const std::string& addr) { t.heartbeatsReceived({{string(addr.c_str()), now}}); }

    HeartbeatTracker t;
    int64_t now = 1000000;
    std::vector<ZvAdapterHeartbeat::Pair> lastPairs;
    std::vector<std::string> subnetMails, adapterMails;
};

// Interval 10; the last heartbeat at T. next = (missed + 1) x interval + last must be
// strictly before the pass's time to count a miss; the interface goes down at the
// pass whose count reaches the retries.
TEST_F(Tracker, MissArithmetic) {
    struct Pass {
        int at;  // seconds after T
        int missed;
        int state;
    };
    struct Case {
        int retries;
        std::vector<Pass> passes;
    } cases[] = {
        {3,
         {{10, 0, HB_UP},
          {11, 1, HB_UP},
          {20, 1, HB_UP},
          {21, 2, HB_UP},
          {31, 3, HB_DOWN},
          {100, 3, HB_DOWN}}},
        {0, {{10, 0, HB_UP}, {11, 1, HB_DOWN}}},
        {1, {{5, 0, HB_UP}, {11, 1, HB_DOWN}}},
        // Passes that come late count one miss each, not one per elapsed interval.
        {3, {{45, 1, HB_UP}, {46, 2, HB_UP}, {47, 3, HB_DOWN}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string name = "miss" + std::to_string(n++);
        std::string addr = "10.1.0." + std::to_string(100 + n);
        t.retries = c.retries;
        node(name, {ifc("eth0", addr.c_str())});
        const int64_t T = now;
        beat(addr);
        for (const Pass& p : c.passes) {
            now = T + p.at;
            t.missPass();
            EXPECT_EQ(missed(addr), p.missed) << "retries " << c.retries << " at T+" << p.at;
            EXPECT_EQ(state(addr), p.state) << "retries " << c.retries << " at T+" << p.at;
        }
        now = T;
    }
}

TEST_F(Tracker, AHeartbeatResetsTheCountAndBringsADownInterfaceBack) {
    RegMgrMachine* m = node("back", {ifc("eth0", "10.1.0.20")});
    const int64_t T = now;
    beat("10.1.0.20");
    EXPECT_EQ(m->machineHeartbeatStatusValue(), HB_UP);
    now = T + 11;
    t.missPass();
    EXPECT_EQ(missed("10.1.0.20"), 1);
    beat("10.1.0.20");
    EXPECT_EQ(missed("10.1.0.20"), 0);
    // Counted again from the new heartbeat: T + 21 is not past it.
    now = T + 21;
    t.missPass();
    EXPECT_EQ(missed("10.1.0.20"), 0);
    for (now = T + 40; state("10.1.0.20") != HB_DOWN && now < T + 200; now += 11) t.missPass();
    EXPECT_EQ(state("10.1.0.20"), HB_DOWN);
    EXPECT_EQ(m->machineHeartbeatStatusValue(), HB_DOWN);
    // The machine's own adapter list follows the record.
    EXPECT_EQ(m->heartbeatRecord().adapters.at(0).heartbeat, HB_DOWN);
    beat("10.1.0.20");
    EXPECT_EQ(state("10.1.0.20"), HB_UP);
    EXPECT_EQ(m->machineHeartbeatStatusValue(), HB_UP);
}

TEST_F(Tracker, MachineStaysUpWhileOneInterfaceIsUp) {
    auto* log = new LogCapture();
    Printer printer(log, D_ALWAYS | D_JOB | D_FULLDEBUG);
    Printer::setDefPrinter(&printer);
    t.retries = 0;
    RegMgrMachine* m = node("half", {ifc("eth0", "10.1.0.30"), ifc("eth1", "10.2.0.30")});
    EXPECT_EQ(m->machineHeartbeatStatusValue(), HB_UNKNOWN);
    const int64_t T = now;
    beat("10.1.0.30");
    beat("10.2.0.30");
    now = T + 11;
    beat("10.1.0.30");  // eth1 falls silent
    t.missPass();
    EXPECT_EQ(state("10.2.0.30"), HB_DOWN);
    EXPECT_EQ(state("10.1.0.30"), HB_UP);
    EXPECT_EQ(m->machineHeartbeatStatusValue(), HB_UP);
    // A machine that never beat stays unknown while its interfaces go down.
    RegMgrMachine* quiet = node("quiet", {ifc("eth0", "10.1.0.31")});
    now += 11;
    t.missPass();
    EXPECT_EQ(state("10.1.0.31"), HB_DOWN);
    EXPECT_EQ(quiet->machineHeartbeatStatusValue(), HB_UNKNOWN);
    // The heartbeats and the status change pass, as the log tells them.
    std::string text = log->text();
    Printer::setDefPrinter(nullptr);
    for (const char* line :
         {"HB: Locating adapter 10.1.0.30 in status tree",
          "HB: void RegMgrDaemon::adapterStatusUpdate():: Updating 10.2.0.30, hb time 1000000, "
          "queue size 1",
          "HB:virtual void RegMgrDaemon::StatusManagementTimer::IntervalAction():: Filtering status "
          "change queue; machine = half ipaddr = 10.2.0.30",
          "HB: checking status of eth0", "HB: Machine (half) is HB_UP since Interface(eth0) is HB_UP"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// One subnet of two interfaces through heartbeats, misses and a reset.
TEST_F(Tracker, SubnetCounts) {
    t.retries = 0;
    node("sa", {ifc("eth0", "10.5.0.1")});
    node("sb", {ifc("eth0", "10.5.0.2")});
    const int64_t T = now;
    struct Step {
        const char* what;  // "hb <addr>", "pass <offset>", "reset"
        int unknown, up, down, total, subnetUp;
        size_t mails;  // subnet-down mails so far
    } steps[] = {
        {"start", 2, 0, 0, 2, 1, 0},
        {"hb 10.5.0.1", 1, 1, 0, 2, 1, 0},
        // 10.5.0.2 (never heard) and 10.5.0.1 go down together; all down: the subnet is down.
        {"pass 11", 0, 0, 2, 2, 0, 1},
        // A subnet that stays down is mailed at every pass.
        {"pass 12", 0, 0, 2, 2, 0, 2},
        {"hb 10.5.0.2", 0, 1, 1, 2, 1, 2},
        {"pass 13", 0, 1, 1, 2, 1, 2},
        // Every record to unknown: the counts follow, and the subnet is not down.
        {"reset", 2, 0, 0, 2, 1, 2},
    };
    for (const Step& s : steps) {
        std::string w = s.what;
        if (w.rfind("hb ", 0) == 0) beat(w.substr(3));
        if (w.rfind("pass ", 0) == 0) {
            now = T + std::stoi(w.substr(5));
            t.missPass();
        }
        if (w == "reset") t.resetAllAdaptersHeartbeatStatus();
        HeartbeatTracker::SubnetTracker c = counts("10.5.0.0");
        EXPECT_EQ(c.unknown, s.unknown) << w;
        EXPECT_EQ(c.up, s.up) << w;
        EXPECT_EQ(c.down, s.down) << w;
        EXPECT_EQ(c.total, s.total) << w;
        EXPECT_EQ(c.subnet_up, s.subnetUp) << w;
        EXPECT_EQ(subnetMails.size(), s.mails) << w;
    }
    EXPECT_EQ(state("10.5.0.1"), HB_UNKNOWN);
}

TEST_F(Tracker, RemovingTheLastInterfaceLeavesTheSubnetFlag) {
    t.retries = 0;
    node("gone", {ifc("eth0", "10.6.0.1")});
    now += 11;
    t.missPass();
    EXPECT_EQ(counts("10.6.0.0").subnet_up, 0);
    t.removeAllAdaptersOfMachine("gone");
    HeartbeatTracker::SubnetTracker c = counts("10.6.0.0");
    EXPECT_EQ(c.total, 0);
    EXPECT_EQ(c.down, 0);
    EXPECT_EQ(c.subnet_up, 0);
    EXPECT_EQ(state("10.6.0.1"), -1);
}

TEST_F(Tracker, HeartbeatMapPairsAndRecords) {
    ZvAdapter agg = ifc("ml0", "10.2.0.99");
    agg.kind = ZvAdapter::AGGREGATE;
    agg.members = {ifc("sn0", "10.2.0.7"), ifc("sn1", "10.2.0.8")};
    std::vector<ZvAdapter> ads = {ifc("eth0", "10.1.0.5"),
                                  ifc("eth1", "10.1.0.6"),
                                  ifc("eth2", "0.0.0.0"),
                                  ifc("eth4", "10.1.0.9", "0.0.0.0"),
                                  agg,
                                  ifc("eth3", "10.9.0.5")};
    int rc = -5;
    node("n1", ads, &rc);
    EXPECT_EQ(rc, 0);
    std::vector<ZvAdapterHeartbeat::Pair> want = {{"10.1.0.5", "10.1.0.1"},
                                                  {"10.1.0.6", "10.1.0.1"},
                                                  {"10.2.0.7", "10.2.0.1"},
                                                  {"10.2.0.8", "10.2.0.1"}};
    EXPECT_EQ(lastPairs, want);
    for (const char* a : {"10.1.0.5", "10.1.0.6", "10.2.0.7", "10.2.0.8", "10.9.0.5"})
        EXPECT_EQ(state(a), HB_UNKNOWN) << a;
    for (const char* a : {"0.0.0.0", "10.1.0.9", "10.2.0.99"}) EXPECT_EQ(state(a), -1) << a;
    // Sent again: still one record per interface and the same counts.
    node("n1", ads);
    EXPECT_EQ(lastPairs, want);
    EXPECT_EQ(counts("10.1.0.0").total, 2);
    EXPECT_EQ(counts("10.2.0.0").total, 2);
    EXPECT_EQ(t.path().count(), 5);
    // A node on no shared subnet gets a map without pairs, and is still a region machine.
    node("far", {ifc("eth0", "10.9.0.6")});
    EXPECT_TRUE(lastPairs.empty());
    std::vector<string> machines = t.regionMachines();
    EXPECT_EQ(machines.size(), 2u);
    // Another machine claiming a watched address is not entered; the counts stay.
    node("thief", {ifc("eth0", "10.1.0.5")});
    EXPECT_EQ(counts("10.1.0.0").total, 2);
    EXPECT_EQ(t.path().count(), 6);
}

TEST_F(Tracker, StatusChangesSendEachMachineOnce) {
    node("twice", {ifc("eth0", "10.1.0.40"), ifc("eth1", "10.2.0.40")});
    beat("10.1.0.40");
    beat("10.2.0.40");
    beat("10.2.0.40");  // already up: queues nothing
    EXPECT_TRUE(t.statusChangeEvent().posted());
    std::vector<HeartbeatTracker::StatusChange> changes = t.takeStatusChanges();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_FALSE(t.statusChangeEvent().posted());
    std::vector<ZvHeartbeatMachine> ms = t.heartbeatMachines(changes);
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_EQ(ms[0].heartbeat, HB_UP);
    EXPECT_EQ(zv::heartbeatStatusText(ms[0]), string("twice=HB_UP 10.1.0.40=HB_UP 10.2.0.40=HB_UP"));
    // Unknown addresses and unknown machines are dropped.
    beat("10.77.0.1");
    EXPECT_EQ(t.statusChangeCount(), 0u);
    EXPECT_TRUE(t.heartbeatMachines({{"nobody-here", "10.1.0.1"}}).empty());
}

TEST_F(Tracker, OwnInterfaceDownIsMailedOnceUntilSeenUp) {
    std::vector<ZvAdapterConfig::DownInterface> down;
    t.downInterfaces = [&](std::vector<ZvAdapterConfig::DownInterface>& out) {
        out = down;
        return static_cast<int>(out.size());
    };
    down = {{"eth1", {"10.2.0.1", "255.255.255.0"}}};
    t.checkOwnInterfaces();
    EXPECT_EQ(adapterMails, std::vector<std::string>{"eth1"});
    now += 5;  // within the interval: not checked
    down.clear();
    t.checkOwnInterfaces();
    EXPECT_EQ(t.ownDownInterfaces().size(), 1u);
    now += 10;
    down = {{"eth1", {"10.2.0.1", "255.255.255.0"}}};
    t.checkOwnInterfaces();  // still down: no second mail
    EXPECT_EQ(adapterMails.size(), 1u);
    now += 10;
    down.clear();
    t.checkOwnInterfaces();
    EXPECT_TRUE(t.ownDownInterfaces().empty());
    now += 10;
    down = {{"eth1", {"10.2.0.1", "255.255.255.0"}}};
    t.checkOwnInterfaces();
    EXPECT_EQ(adapterMails.size(), 2u);
}

TEST(Subnet, GetSubnetAndMatch) {
    struct Case {
        const char* address;
        const char* mask;
        int rc;
        const char* subnet;
    } cases[] = {
        {"10.1.2.3", "255.255.255.0", 1, "10.1.2.0"},
        {"10.1.2.3", "255.255.0.0", 1, "10.1.0.0"},
        {"192.168.7.200", "255.255.255.128", 1, "192.168.7.128"},
        {"0.0.0.0", "255.255.255.0", 0, ""},
        {"10.1.2.3", "", 0, ""},
        {"10.1.2", "255.255.255.0", -1, ""},
        {"10.1.2.3", "bogus", -1, ""},
    };
    for (const Case& c : cases) {
        string s;
        EXPECT_EQ(ZvAdapterHeartbeat::getSubnet(c.address, c.mask, s), c.rc) << c.address << "/" << c.mask;
        EXPECT_EQ(s, string(c.subnet)) << c.address << "/" << c.mask;
    }
    EXPECT_EQ(ZvAdapterHeartbeat::matchSubnet("10.1.0.0", "10.1.0.0"), 1);
    EXPECT_EQ(ZvAdapterHeartbeat::matchSubnet("10.1.0.0", "10.2.0.0"), 0);
    EXPECT_EQ(ZvAdapterHeartbeat::matchSubnet("", ""), 0);
}

}  // namespace
