// The node's processor topology in the foundation's three views, filled from what the
// topology readers found (Topology.h): the CPU inventory, the MCMs (memory nodes) and
// the cores (StartdLinuxPCoreManager, Smt.h, which also switches SMT); the node daemon registers these
// classes' allocation functions at start-up so that its machine record holds them. Each evaluate answers 1
// when its view changed. The owner's machine lock guards them.
#pragma once

#include <vector>

#include "StartdMachine.h"
#include "model/Topology.h"

struct TopologyReading;

class StartdLinuxCpuManager : public CpuManager {
public:
    static CpuManager* allocCpuMgr() { return new StartdLinuxCpuManager(); }
    // Takes the online and available CPUs of a reading; 1 when the available ones changed.
    int evaluate(const TopologyReading& r);
};

class StartdLinuxMcm : public ZvMcm {
public:
    StartdLinuxMcm() = default;
    explicit StartdLinuxMcm(int mcm) : ZvMcm(mcm) {}
    static ZvMcm* allocMcm() { return new StartdLinuxMcm(); }
    // Takes the node's online CPUs (within the available ones) and memory; 1 when the
    // MCM's CPU set changed.
    int evaluate(const NumaNode& node, const std::vector<int>& available);
};

class StartdLinuxMcmManager : public McmManager {
public:
    static McmManager* allocMcmMgr() { return new StartdLinuxMcmManager(); }
    // The MCM of that number (inserted in ascending order when new), marked fresh with
    // the physical id; 1 when it was added.
    int addMCM(int physicalId, int mcm);
    // The memory nodes of a reading, numbered in their order; 1 when an MCM went away
    // or an MCM's CPU set changed.
    int evaluate(const TopologyReading& r, const std::vector<int>& available);
    // The interface's MCM from its device tree associativity (the readers' root), -1.
    int getDeviceMcmId(const char* interface) override;
    string root;
};

class StartdLinuxPCore : public ZvPCore {
public:
    StartdLinuxPCore() = default;
    StartdLinuxPCore(int core, int threads) : ZvPCore(core), threads_(threads) {}
    static ZvPCore* allocPCore() { return new StartdLinuxPCore(); }
    int threads() const { return threads_; }
    // Takes the core's online threads within the available CPUs; 1 when they changed.
    int evaluate(const std::vector<int>& threads, const std::vector<int>& available);

private:
    int threads_ = 0;
};

// Registers the node daemon's topology classes with the foundation.
void registerStartdTopology();
