// Processor topology readers of the node: the CPU inventory (online logical CPUs),
// the cores with their hardware threads and the SMT state, the memory (NUMA) nodes
// with their CPUs, and the SMT switch that writes the CPUs' online files. Every path
// is under the readers' root prefix (MachineReaders::root), so fixture trees stand
// for /sys and /proc.
//
// Cores: where the device tree lists its processor entries (/proc/device-tree/cpus,
// names holding "Talvex"), a core's threads are the consecutive CPUs c*threads ..
// c*threads+threads-1; elsewhere the cores are read from each CPU's
// topology/physical_package_id and topology/core_id.
#pragma once

#include <vector>

#include "StartdMachine.h"
#include "base/zvstring.h"

// What one evaluation reads of the topology, read without the machine's lock.
struct TopologyReading {
    std::vector<int> online, available;  // available: online CPUs of nodes with memory
    std::vector<NumaNode> nodes;
    std::vector<CpuCore> cores;  // empty when the machine skips the topology
    int smt = -1;                // SMT state, -1 when unknown or not managed
};

class Topology {
public:
    explicit Topology(const string& root) : root_(root) {}

    // Online logical CPUs in ascending order (cpuN entries; a CPU without an online
    // file, such as cpu0 on most machines, is online). limit > 0 keeps the first
    // limit of them.
    std::vector<int> onlineCpus(int limit = 0) const;
    std::vector<CpuCore> cores() const;
    // 0 off, 1 on, 2 not managed, 3 partial.
    int smtState() const;
    // Writes the online files (never the first thread of a core): value '1' with
    // state 3 keeps the first half of each core's threads. 1 unless a file failed to open.
    int setSmtState(char value, int state) const;
    // Memory nodes with memory and their online CPUs; CPUs of nodes without memory
    // are left out of the inventory by the caller.
    std::vector<NumaNode> numaNodes(std::vector<int>* memorylessCpus = nullptr) const;
    // MCM number of a network interface from its device tree associativity, -1.
    int deviceMcmId(const char* interface) const;

    int numCores() const;
    int numCpus() const;

private:
    string path(const std::string& p) const { return root_ + p.c_str(); }
    bool online(int cpu) const;
    string root_;
};
