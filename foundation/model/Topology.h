// The processor topology of a machine in three views: the CPU inventory (online and
// available logical CPUs), the MCMs (memory nodes, each with its CPUs and memory) and
// the physical cores (each with its hardware threads). The node daemon fills them
// from Linux (its own subclasses, made through the allocation functions it
// registers); the machine context carries them as fields 25155, 25156 and 25164, and
// the commands decode those fields with the same classes. Not thread-safe: the
// owner's machine lock guards them.
#pragma once

#include <string>
#include <vector>

#include "base/zvstring.h"

class Element;

// "0-3,8,10-11" for a set of CPU numbers.
std::string cpuListText(const std::vector<int>& cpus);

class ZvMcm {
public:
    ZvMcm() = default;
    explicit ZvMcm(int mcm) : mcm_(mcm) {}
    virtual ~ZvMcm() = default;
    int mcmId() const { return mcm_; }
    void mcmId(int m) { mcm_ = m; }
    const std::vector<int>& cpus() const { return cpus_; }
    void cpus(std::vector<int> c) { cpus_ = std::move(c); }
    int getPhysicalId() const { return physical_; }
    void setPhysicalId(int p) { physical_ = p; }
    int fresh() const { return fresh_; }
    void fresh(int f) { fresh_ = f; }
    long long memoryKb() const { return memory_kb_; }
    void memoryKb(long long m) { memory_kb_ = m; }
    // detail 0: "MCM<n>"; detail 1 adds the lines "Available Cpus: <list> (<count>)"
    // and "Free Memory: <kb> kb", each on its own line after the first.
    std::string to_string(int detail) const;

    static ZvMcm* (*allocFcn)();

private:
    int mcm_ = 0;
    int physical_ = -1;
    int fresh_ = 0;
    long long memory_kb_ = 0;
    std::vector<int> cpus_;
};

class ZvPCore {
public:
    ZvPCore() = default;
    explicit ZvPCore(int core) : core_(core) {}
    virtual ~ZvPCore() = default;
    int coreId() const { return core_; }
    const std::vector<int>& cpus() const { return cpus_; }
    void cpus(std::vector<int> c) { cpus_ = std::move(c); }
    int seen() const { return seen_; }
    void seen(int s) { seen_ = s; }

    static ZvPCore* (*allocFcn)();

protected:
    int core_ = 0;
    int seen_ = 0;
    std::vector<int> cpus_;
};

class CpuManager {
public:
    CpuManager() = default;
    virtual ~CpuManager() = default;
    const std::vector<int>& onlineCpus() const { return online_; }
    void onlineCpus(std::vector<int> c) { online_ = std::move(c); }
    const std::vector<int>& availCpusBArray() const { return available_; }
    void availCpusBArray(std::vector<int> c) { available_ = std::move(c); }
    // Field 25155: [online CPUs, available CPUs].
    Element* toElement() const;
    bool fromElement(const Element* e);
    // "<list>" of the available CPUs, e.g. "<0-3>".
    std::string to_string() const;

    static CpuManager* (*allocCpuMgr)();

protected:
    std::vector<int> online_, available_;
};

class McmManager {
public:
    McmManager() = default;
    virtual ~McmManager();
    McmManager(const McmManager&) = delete;
    McmManager& operator=(const McmManager&) = delete;
    // The MCMs in ascending number; cursor starts at 0.
    ZvMcm* getFirstMCM(size_t& cursor) const;
    ZvMcm* getNextMCM(size_t& cursor) const;
    std::vector<ZvMcm*>& mcms() { return mcms_; }
    const std::vector<ZvMcm*>& mcms() const { return mcms_; }
    // The MCMs that hold any of the CPUs, ascending.
    std::vector<int> getMcmIds(const std::vector<int>& cpus) const;
    // The MCM of a network interface's device; -1 here (the node daemon's class reads it).
    virtual int getDeviceMcmId(const char* interface);
    void clear();
    // Field 25156: one [MCM number, cpus, free kb] per MCM.
    Element* toElement() const;
    bool fromElement(const Element* e);

    static McmManager* (*allocMcmMgr)();

protected:
    std::vector<ZvMcm*> mcms_;
};

class PCoreManager {
public:
    PCoreManager() = default;
    virtual ~PCoreManager();
    PCoreManager(const PCoreManager&) = delete;
    PCoreManager& operator=(const PCoreManager&) = delete;
    std::vector<ZvPCore*>& cores() { return cores_; }
    const std::vector<ZvPCore*>& cores() const { return cores_; }
    void clear();
    // Field 25164: one [id, cpus] per core.
    Element* toElement() const;
    bool fromElement(const Element* e);

    static PCoreManager* (*allocPCoreMgr)();

protected:
    std::vector<ZvPCore*> cores_;
};
