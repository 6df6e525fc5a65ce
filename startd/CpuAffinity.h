// StartdLinuxCpuAffinity: the node's table of exclusive CPU units. In mode "LOGICAL"
// a unit is one logical processor, in "PHYSICAL" one package (every logical
// processor with the same package number, found with CPUID); any other mode switches
// the feature off. A step reserves a unit when it is accepted, its starter is bound
// to the unit's processors once started (the starter's children inherit the
// binding), and the unit is freed when the starter ends. Thread-safe (tableLock).
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <functional>
#include <vector>

#include "base/zvstring.h"
#include "sync/Semaphore.h"

void GETCPUID(unsigned leaf, unsigned* eax, unsigned* ebx, unsigned* ecx, unsigned* edx);

class StartdLinuxCpuAffinity {
public:
    struct CpuMap {
        int lcpu = 0;
        int pcpu = -1;
        pid_t pid = 0;
        cpu_set_t mask;
    };

    // mode: the configuration's affinity mode, read at each call.
    explicit StartdLinuxCpuAffinity(std::function<string()> mode);
    ~StartdLinuxCpuAffinity();

    int initialize();
    int initAffinityTable();
    int reserveCpu(const char* stepId);
    // Gives a reservation back; the count never rises above the table's total.
    int releaseCpu(const char* stepId);
    // Binds pid to the lowest free unit: the available count, -1 (mode off, or the
    // bind failed: the unit is freed again), -2 (no table; the count is left alone).
    int setAffinity(const char* stepId, pid_t pid);
    int clearAffinity(const char* name, pid_t pid);
    int recoverCpu(const char* stepId, pid_t pid);
    cpu_set_t getAffinity(const char* name, pid_t pid);
    int discoverPhysicalCpu();
    int getAPIC(int* nlogical);
    string printCpuMask(const cpu_set_t& mask) const;
    void showAffinityTable(const char* caller);

    int totalCpuCount() const { return total_; }
    int availableCpuCount() const { return available_; }
    std::vector<CpuMap> entries();
    bool modeOn() const;
    bool physical() const;

    // Tests: the package number of a logical processor (default: CPUID on it).
    void setPackageOf(std::function<int(int lcpu)> f) { package_of_ = std::move(f); }

private:
    void lockWrite(const char* fn);
    void unlock(const char* fn);
    std::function<string()> mode_;
    std::function<int(int)> package_of_;
    Semaphore tableLock{1, 0, 0};
    int total_ = -1;
    int available_ = -1;
    std::vector<CpuMap> table_;
};
