/*
 * Keeps the machine's CPU, MCM and core views in step with a topology reading. Each evaluate
 * narrows the CPUs it was given to the available ones, compares the result with what the view
 * holds, and stores it and answers 1 only when they differ. registerStartdTopology installs the
 * allocation functions through which these classes come into being, so it has to run before the
 * views are allocated.
 */
#include "TopologyManagers.h"

#include <algorithm>

#include "Smt.h"
#include "Topology.h"
#include "base/dprintf.h"

namespace {
// The order of cpus is kept, so the evaluate methods can compare results with a plain ==.
std::vector<int> within(const std::vector<int>& cpus, const std::vector<int>& available) {
    std::vector<int> out;
    for (int c : cpus)
        if (std::find(available.begin(), available.end(), c) != available.end()) out.push_back(c);
    return out;
}
}  // namespace

int StartdLinuxCpuManager::evaluate(const TopologyReading& r) {
    dprintfx(0x100000, "AFNT : available cpus %s\n", cpuListText(r.available).c_str());
    online_ = r.online;
    // online_ is already replaced here; a change in the online CPUs alone does not answer 1.
    if (r.available == available_) return 0;
    available_ = r.available;
    return 1;
}

int StartdLinuxMcm::evaluate(const NumaNode& node, const std::vector<int>& available) {
    std::vector<int> work = within(node.cpus, available);
    dprintfx(0x100000, "AFNT : mcm %d cpus %s\n", mcmId(), cpuListText(work).c_str());
    memoryKb(node.free_kb);
    if (work == cpus()) return 0;
    cpus(std::move(work));
    return 1;
}

int StartdLinuxMcmManager::addMCM(int physicalId, int mcm) {
    auto at = mcms_.begin();
    for (; at != mcms_.end() && (*at)->mcmId() < mcm; ++at) {
    }
    int added = 0;
    if (at == mcms_.end() || (*at)->mcmId() != mcm) {
        ZvMcm* m = ZvMcm::allocFcn();
        m->mcmId(mcm);
        at = mcms_.insert(at, m);
        added = 1;
    }
    (*at)->fresh(1);
    (*at)->setPhysicalId(physicalId);
    return added;
}

int StartdLinuxMcmManager::evaluate(const TopologyReading& r, const std::vector<int>& available) {
    // Mark and sweep: addMCM marks each MCM of this reading fresh again, and the loop below
    // deletes those left unmarked.
    for (ZvMcm* m : mcms_) m->fresh(0);
    for (const NumaNode& n : r.nodes) addMCM(n.node, n.id);
    int changed = 0;
    for (auto it = mcms_.begin(); it != mcms_.end();) {
        ZvMcm* m = *it;
        if (!m->fresh()) {
            delete m;
            it = mcms_.erase(it);
            changed = 1;
            continue;
        }
        const NumaNode* node = nullptr;
        for (const NumaNode& n : r.nodes)
            if (n.id == m->mcmId()) node = &n;
        // allocFcn is a replaceable hook, so the class is checked before the Linux evaluate is
        // called.
        StartdLinuxMcm* lm = dynamic_cast<StartdLinuxMcm*>(m);
        if (node && lm) changed |= lm->evaluate(*node, available);
        ++it;
    }
    return changed;
}

int StartdLinuxMcmManager::getDeviceMcmId(const char* interface) {
    return Topology(root).deviceMcmId(interface);
}

int StartdLinuxPCore::evaluate(const std::vector<int>& threads, const std::vector<int>& available) {
    std::vector<int> work = within(threads, available);
    dprintfx(0x100000, "AFNT : pcore %d cpus %s\n", coreId(), cpuListText(work).c_str());
    if (work == cpus()) return 0;
    cpus(std::move(work));
    return 1;
}

void registerStartdTopology() {
    CpuManager::allocCpuMgr = &StartdLinuxCpuManager::allocCpuMgr;
    McmManager::allocMcmMgr = &StartdLinuxMcmManager::allocMcmMgr;
    PCoreManager::allocPCoreMgr = &StartdLinuxPCoreManager::allocPCoreMgr;
    ZvMcm::allocFcn = &StartdLinuxMcm::allocMcm;
    ZvPCore::allocFcn = &StartdLinuxPCore::allocPCore;
}
