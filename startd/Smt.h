// SMT of the node through the kernel's SMT control file,
// <root>/sys/devices/system/cpu/smt/control ("on", "off", "forceoff", "notsupported",
// "notimplemented", or a number of threads per core). The root is "" on a real
// node; the test setting ZV_SMT_ROOT points it at a fixture tree.
#pragma once

#include "base/zvstring.h"

class StartdLinuxPCoreManager {
public:
    explicit StartdLinuxPCoreManager(const string& root);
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
