// SMT of the node through the kernel's SMT control file,
// <root>/sys/devices/system/cpu/smt/control ("on", "off", "forceoff", "notsupported",
// "notimplemented", or a number of threads per core). The root is "" on a real
// node; the test setting ZV_SMT_ROOT points it at a fixture tree.
//
// StartdLinuxPCoreManager is also the machine record's core list (the foundation's
// PCoreManager; TopologyManagers.h has the other views).
#pragma once

#include <vector>

#include "base/zvstring.h"
#include "model/Topology.h"

struct TopologyReading;

class StartdLinuxPCoreManager : public PCoreManager {
public:
    explicit StartdLinuxPCoreManager(const string& root = string());
    static PCoreManager* allocPCoreMgr() { return new StartdLinuxPCoreManager(); }
    // Marks the core seen, appending it when new; 1 when it was added.
    int addPCore(int core, int threads);
    // The cores of a reading within the available CPUs; 1 when a core went away or a
    // core's CPUs changed.
    int evaluate(const TopologyReading& r, const std::vector<int>& available);
    // The SMT state found now (state()), as findSmtState.
    int findSmtState() const { return state(); }
    // The manager of this node, or null when the node has no SMT control file.
    static StartdLinuxPCoreManager* forNode();
    // 0 off, 1 on, 2 not supported, 3 two threads per core (SMT2); -1 unreadable.
    int state() const;
    // 1 success.
    int disableSMT();
    // state 1 (all threads) or 3 (two threads per core); 1 success.
    int enableSMT(int state);
    const string& path() const { return path_; }

private:
    int write(const char* value);
    string path_;
};

// "SMT_DISABLED", "SMT_ENABLED", "SMT_NOT_SUPPORT", "SMT2_ENABLED".
const char* smtStateName(int state);
