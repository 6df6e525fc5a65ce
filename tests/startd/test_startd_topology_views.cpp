// The machine record's topology views (CPU inventory, MCMs, cores) filled from fixture
// trees: the change bits follow real changes only, MCMs are numbered by position with
// the memory node as physical id, gone cores and MCMs leave, and the commands decode
// the fields with the same foundation classes. The node reads the CPU and memory node
// files once per configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "Smt.h"
#include "StartdMachine.h"
#include "Topology.h"
#include "TopologyManagers.h"
#include "model/Topology.h"
#include "route/Element.h"
#include "testsupport.h"

namespace zvtest {
namespace {

void mkdirs(const std::string& p) {
    std::string cur;
    for (size_t i = 0; i < p.size(); ++i) {
        cur += p[i];
        if (p[i] == '/' || i + 1 == p.size()) ::mkdir(cur.c_str(), 0755);
    }
}

// 8 CPUs in two memory nodes (node0: 0-3, node2: 4-7), offline ones given.
void tree(const TempDir& d, const std::vector<int>& offline, bool secondHasMemory = true) {
    for (int c = 0; c < 8; ++c) {
        std::string dir = d.file("sys/devices/system/cpu/cpu" + std::to_string(c));
        mkdirs(dir);
        if (c > 0)
            writeFile(dir + "/online",
                      std::find(offline.begin(), offline.end(), c) != offline.end() ? "0\n" : "1\n");
        std::string node = c < 4 ? "node0" : "node2";
        mkdirs(d.file("sys/devices/system/node/" + node + "/cpu" + std::to_string(c)));
    }
    writeFile(d.file("sys/devices/system/node/node0/meminfo"), "Node 0 MemTotal:       4096 kB\n");
    writeFile(d.file("sys/devices/system/node/node2/meminfo"),
              secondHasMemory ? "Node 2 MemTotal:       8192 kB\n" : "Node 2 MemFree: 0 kB\n");
}

TopologyReading readOf(const TempDir& d) {
    Topology t(string(d.path().c_str()));
    TopologyReading r;
    std::vector<int> memoryless;
    r.nodes = t.numaNodes(&memoryless);
    r.online = t.onlineCpus();
    for (int c : r.online)
        if (std::find(memoryless.begin(), memoryless.end(), c) == memoryless.end()) r.available.push_back(c);
    for (int n = 0; n < 4; ++n) r.cores.push_back(CpuCore{n, {2 * n, 2 * n + 1}});
    return r;
}

class TopologyViews : public ::testing::Test {
protected:
    void SetUp() override { registerStartdTopology(); }
    void evaluate(StartdMachine& m, const TopologyReading& r) {
        m.clearChanged();
        m.evaluateCPU(r);
        m.evaluateMCM(r);
        m.evaluatePCore(r);
    }
};

TEST_F(TopologyViews, ChangeBitsFollowRealChangesOnly) {
    TempDir d;
    tree(d, {});
    StartdMachine m("node1");
    ASSERT_NE(dynamic_cast<StartdLinuxCpuManager*>(&m.cpuManager()), nullptr);
    ASSERT_NE(dynamic_cast<StartdLinuxMcmManager*>(&m.mcmManager()), nullptr);
    ASSERT_NE(dynamic_cast<StartdLinuxPCoreManager*>(&m.pcoreManager()), nullptr);
    TopologyReading r = readOf(d);
    evaluate(m, r);
    EXPECT_TRUE(m.isChanged(25155) && m.isChanged(25156) && m.isChanged(25164));
    // MCM numbers are positions; the memory node is the physical id.
    size_t cursor = 0;
    ZvMcm* first = m.mcmManager().getFirstMCM(cursor);
    ZvMcm* second = m.mcmManager().getNextMCM(cursor);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->mcmId(), 0);
    EXPECT_EQ(second->mcmId(), 1);
    EXPECT_EQ(second->getPhysicalId(), 2);
    EXPECT_EQ(second->cpus(), (std::vector<int>{4, 5, 6, 7}));
    EXPECT_EQ(m.mcmManager().getMcmIds({1, 6}), (std::vector<int>{0, 1}));
    // The same reading again: nothing changed.
    evaluate(m, readOf(d));
    EXPECT_FALSE(m.isChanged(25155) || m.isChanged(25156) || m.isChanged(25164));
    // CPU 5 offline: the inventory, its MCM and its core change.
    TempDir d2;
    tree(d2, {5});
    evaluate(m, readOf(d2));
    EXPECT_TRUE(m.isChanged(25155) && m.isChanged(25156) && m.isChanged(25164));
    EXPECT_EQ(second->cpus(), (std::vector<int>{4, 6, 7}));
    EXPECT_EQ(m.pcoreManager().cores()[2]->cpus(), (std::vector<int>{4}));
    // The second node without memory: its MCM goes away and its CPUs are not available.
    TempDir d3;
    tree(d3, {}, false);
    TopologyReading r3 = readOf(d3);
    r3.cores.resize(2);
    evaluate(m, r3);
    EXPECT_EQ(m.mcmManager().mcms().size(), 1u);
    EXPECT_EQ(m.availableCpus(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(m.pcoreManager().cores().size(), 2u);
    EXPECT_TRUE(m.isChanged(25156) && m.isChanged(25164));
}

TEST_F(TopologyViews, FieldsDecodeWithTheFoundationClasses) {
    TempDir d;
    tree(d, {3});
    StartdMachine m("node1");
    evaluate(m, readOf(d));
    Element* cpus = m.fetch(25155);
    Element* mcms = m.fetch(25156);
    Element* cores = m.fetch(25164);
    ASSERT_TRUE(cpus && mcms && cores);
    CpuManager c;
    McmManager mm;
    PCoreManager pc;
    EXPECT_TRUE(c.fromElement(cpus));
    EXPECT_TRUE(mm.fromElement(mcms));
    EXPECT_TRUE(pc.fromElement(cores));
    EXPECT_EQ(c.onlineCpus(), (std::vector<int>{0, 1, 2, 4, 5, 6, 7}));
    EXPECT_EQ(c.to_string(), "<0-2,4-7>");
    ASSERT_EQ(mm.mcms().size(), 2u);
    EXPECT_EQ(mm.mcms()[1]->mcmId(), 1);
    EXPECT_EQ(mm.mcms()[0]->to_string(1), "MCM0\nAvailable Cpus: <0-2> (3)\nFree Memory: 4096 kb");
    EXPECT_EQ(pc.cores().size(), 4u);
    cpus->deallocate();
    mcms->deallocate();
    cores->deallocate();
}

TEST_F(TopologyViews, SmtChangesOutsideTheDaemonAreNoticedUnlessUnmanaged) {
    StartdMachine m("node1");
    m.set_smt_state(StartdMachine::SMT_ON);
    m.clearChanged();
    m.evaluateSMT(StartdMachine::SMT_OFF);
    EXPECT_EQ(m.smt_state, StartdMachine::SMT_OFF);
    EXPECT_TRUE(m.isChanged(25163));
    m.clearChanged();
    m.evaluateSMT(-1);
    m.evaluateSMT(StartdMachine::SMT_OFF);
    EXPECT_FALSE(m.isChanged(25163));
    m.set_smt_state(StartdMachine::SMT_NONE);
    m.clearChanged();
    m.evaluateSMT(StartdMachine::SMT_ON);
    EXPECT_EQ(m.smt_state, StartdMachine::SMT_NONE);
    EXPECT_FALSE(m.isChanged(25163));
}

}  // namespace
}  // namespace zvtest
