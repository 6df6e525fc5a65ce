// The region manager's bookkeeping under its threads at once: heartbeat batches,
// missed-heartbeat passes with a moving clock, the status sender taking its queue,
// resets and nodes sending their adapters again. Afterwards every subnet's counts
// are those of the records in the path.
// ZV_TEST_LABEL_CONCURRENCY
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "HeartbeatTracker.h"

namespace {

ZvAdapter ifc(const std::string& name, const std::string& addr) {
    ZvAdapter a;
    a.name = name.c_str();
    a.address = addr.c_str();
    a.netmask = "255.255.255.0";
    return a;
}

TEST(TrackerThreads, CountsFollowTheRecords) {
    Machine::_allocFcn = &RegMgrMachine::allocRegMgrMachine;
    HeartbeatTracker t;
    std::atomic<int64_t> now{1000};
    t.clock = [&] { return now.load(); };
    t.interval = 1;
    t.retries = 1;
    t.setLocalAdapters("rm", {ifc("eth0", "10.31.0.1"), ifc("eth1", "10.32.0.1")});
    constexpr int kNodes = 20;
    std::vector<RegMgrMachine*> nodes;
    std::vector<HeartbeatTracker::Heartbeat> beats;
    auto send120 = [&](RegMgrMachine* m, int i) {
        m->lock("test");
        m->adapters = {ifc("eth0", "10.31.0." + std::to_string(10 + i)),
                       ifc("eth1", "10.32.0." + std::to_string(10 + i))};
        int rc = 0;
        t.rebuildMachine(m, rc)->rel_ref("test");
        m->unlock("test");
    };
    for (int i = 0; i < kNodes; ++i) {
        // Numeric names need no resolver.
        std::string name = "10.33.0." + std::to_string(10 + i);
        nodes.push_back(dynamic_cast<RegMgrMachine*>(Machine::get_machine(name.c_str())));
        ASSERT_NE(nodes.back(), nullptr);
        send120(nodes.back(), i);
        // Only the even nodes beat; the odd ones go down and come back with each 120.
        if (i % 2 == 0)
            for (const char* net : {"10.31.0.", "10.32.0."})
                beats.emplace_back(string((net + std::to_string(10 + i)).c_str()), 0);
    }
    std::atomic<bool> stop{false};
    std::array<std::thread, 4> th;
    th[0] = std::thread([&] {  // the updater
        while (!stop) {
            std::vector<HeartbeatTracker::Heartbeat> b = beats;
            for (auto& x : b) x.second = now.load();
            t.heartbeatsReceived(b);
        }
    });
    th[1] = std::thread([&] {  // the status management timer
        while (!stop) {
            now += 1;
            t.missPass();
        }
    });
    th[2] = std::thread([&] {  // the status sender
        while (!stop) t.heartbeatMachines(t.takeStatusChanges());
    });
    th[3] = std::thread([&] {  // resets and nodes sending again
        for (int n = 0; !stop; ++n) {
            if (n % 7 == 0) t.resetAllAdaptersHeartbeatStatus();
            send120(nodes[static_cast<size_t>(n % kNodes)], n % kNodes);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    stop = true;
    for (auto& x : th) x.join();

    std::map<std::string, HeartbeatTracker::SubnetTracker> want;
    {
        SemaphoreGuard g(t.path().lock(), SemaphoreGuard::READ);
        t.path().forEach([&](RegMgrAdapter* r) {
            string subnet;
            ZvAdapterHeartbeat::getSubnet(r->adapter.address, r->adapter.netmask, subnet);
            HeartbeatTracker::SubnetTracker& c = want[subnet.c_str()];
            ++c.total;
            if (r->adapter.heartbeat == HB_UP) ++c.up;
            if (r->adapter.heartbeat == HB_DOWN) ++c.down;
            if (r->adapter.heartbeat == HB_UNKNOWN) ++c.unknown;
        });
    }
    ASSERT_EQ(want.size(), 2u);
    for (const auto& w : want) {
        HeartbeatTracker::SubnetTracker got;
        ASSERT_TRUE(t.subnet(w.first.c_str(), got)) << w.first;
        EXPECT_EQ(got.total, kNodes) << w.first;
        EXPECT_EQ(got.total, w.second.total) << w.first;
        EXPECT_EQ(got.up, w.second.up) << w.first;
        EXPECT_EQ(got.down, w.second.down) << w.first;
        EXPECT_EQ(got.unknown, w.second.unknown) << w.first;
    }
}

}  // namespace
