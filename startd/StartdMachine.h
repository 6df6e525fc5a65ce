// StartdMachine: the node daemon's machine object. Every machine object made in the
// node daemon is one (the factory is installed at start-up); the local one carries
// the live state of the node: memory and paging, disk, load, idle time, the START
// result, the state name, the topology, the adapters and the run policy.
//
// Change bits: a setter stores a value and marks its field's number only when the
// value differs; the machine context report (command 20) routes exactly the marked
// fields in ascending order, after setChangebits has marked the full report set.
// Locking: machine_lock ("Machine") guards every field and the change bits; it is
// held exclusively by every write (setters, setChangebits, refreshes) and shared
// while a report encodes. managed_lock guards the adapter list inside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "MachineReaders.h"
#include "RunPolicy.h"
#include "base/zvstring.h"
#include "model/Topology.h"
#include "net/Adapter.h"
#include "net/Machine.h"

struct CpuCore {
    int id = 0;
    std::vector<int> cpus;  // logical CPUs (threads) of the core
};

struct TopologyReading;

struct NumaNode {
    int id = 0;  // the MCM number: the position among the memory nodes
    std::vector<int> cpus;
    int64_t free_kb = 0;
    int node = 0;  // the memory node's own number (the MCM's physical id)
};

class StartdMachine : public ZvMachine {
public:
    // SMT states: 0 off, 1 on, 2 no SMT, 3 SMT2.
    enum SmtState { SMT_OFF = 0, SMT_ON = 1, SMT_NONE = 2, SMT_2 = 3 };

    explicit StartdMachine(const char* name = "");
    ~StartdMachine() override;
    static Machine* createStartdMachine(const char* name);

    // ---- locks (traces name "Machine")
    void writeLock(const char* fn);
    void readLock(const char* fn);
    void unlock(const char* fn);
    Semaphore machine_lock{1, 0, 0};
    Semaphore managed_lock{1, 0, 0};

    // ---- change bits
    void setChangebit(int spec) { markChanged(spec); }
    void resetChangebits() { clearChanged(); }
    // Clears every bit and marks the full report set. Caller holds machine_lock exclusively.
    void setChangebits();

    // ---- setters the node daemon adds (see the change-bit table)
    void set_machine_speed(double v);
    void set_feature_list(const std::vector<string>& v);
    void set_cpus(int v);
    void set_large_page_size(long v);
    void set_large_page_count(long v);
    void set_large_page_real_memory(long v);
    void set_total_real_memory(long v);
    void set_real_memory(long v);
    // Kilobytes in, stored in megabytes rounded half up.
    void set_free_real_memory_kb(long kb);
    void set_swap_space(long v);
    void set_subnet(const string& v);
    // Averaged with the stored delay when that is above 0.
    void set_hierarchical_level_delay(double measured);
    void set_rdma(int v);
    void set_smt_state(int v);
    // The topology views from a reading of the readers (caller holds the lock); each
    // marks its field when its view changed: 25155 the CPU inventory, 25156 the MCMs,
    // 25164 the cores. evaluateSMT takes an SMT state found now (-1: unknown) and marks
    // 25163 when it differs from the machine's (never while that is 2, not managed).
    void evaluateCPU(const TopologyReading& r);
    void evaluateMCM(const TopologyReading& r);
    void evaluatePCore(const TopologyReading& r);
    void evaluateSMT(int found);
    // The SMT state found now into *state (2 when the node has no SMT control); 0.
    int buildSmtOrigState(int* state);
    void set_cpu_inventory(const std::vector<int>& online, const std::vector<int>& available);
    void set_mcm_list(const std::vector<NumaNode>& v);
    void set_core_list(const std::vector<CpuCore>& v);
    const std::vector<int>& onlineCpus() const { return cpu_mgr_->onlineCpus(); }
    const std::vector<int>& availableCpus() const { return cpu_mgr_->availCpusBArray(); }
    CpuManager& cpuManager() { return *cpu_mgr_; }
    McmManager& mcmManager() { return *mcm_mgr_; }
    PCoreManager& pcoreManager() { return *pcore_mgr_; }
    void set_adapters(const std::vector<ZvAdapter>& v);
    void set_machine_mode(const string& v) { machine_mode = v; }
    void set_classes(const std::vector<string>& v) { classes = v; }
    void set_region(const string& v) { region = v; }
    void set_group(const string& v) { group_name = v; }
    // Takes ownership; the previous policy is kept as the new one's previous.
    void setCurrentRunpolicy(ZvRunpolicy* p);
    ZvRunpolicy* runpolicy() const { return runpolicy_.get(); }

    // ---- state
    // Values from the machine and the configuration (start-up and reconfiguration).
    void reset(const string& dev1, const string& dev2);
    // State name from the run policy, overridden by the node's control state
    // (non-empty override: "Suspend", "Flush" or "Drain"), and the time entered.
    void initState(const string& overrideState);
    void getStateInfo(string& state) const;
    // Memory and paging refresh. Caller holds no lock (takes machine_lock).
    void memoryRealVirtual();
    // Memory (when due), disk, /tmp, idle time and load. Caller holds no lock.
    // Answers 1 when the START evaluation is due (not the first evaluation).
    int evaluateLoad(const string& executeDir);
    int userIdleTime();
    // The same from a terminal idle time already read (ok false: unreadable). Caller
    // holds machine_lock.
    int userIdleTime(int terminalIdle, bool ok);
    void xEvent(int64_t when) { last_x_event.store(when); }

    // ---- encoding
    Element* fetch(int spec) override;
    // Command 20 to the central manager or the resource manager: the marked fields,
    // then 25162 and 25163 for peers of version 140 and later. Any other route word:
    // the full machine encoding.
    int encode(ZvStream& s) override;
    int encodeFull(ZvStream& s);

    // The readers' files are read under readers_lock alone, never under the machine
    // lock (encoders of the record wait on that); the figures go in afterwards.
    MachineReaders readers;
    std::mutex readers_lock;
    string idle_device_1, idle_device_2;
    int first_evaluation = 1;
    std::atomic<int64_t> last_x_event{0};
    int64_t last_idle_time = 86400;
    int64_t last_idle_check = 0;
    int start_result = 1;
    int64_t nonpinned_real_memory = 0;

    // Fields of the machine record beyond the foundation's.
    double machine_speed = 1.0;
    std::vector<string> features;
    int cpus = 0;
    long large_page_size = 0, large_page_count = 0, large_page_real_memory = 0;
    long total_real_memory = 0, real_memory = 0, swap_space = 0;
    string subnet;
    int rdma = 0;
    int smt_state = SMT_NONE, smt_boot_state = SMT_NONE;
    std::vector<ZvAdapter> adapters;
    string machine_mode = "general";
    std::vector<string> classes;
    string region;
    string group_name;  // the machine group ("" when none)
    int skip_topology = 0;

private:
    // The topology views (made by the registered allocation functions).
    std::unique_ptr<CpuManager> cpu_mgr_;
    std::unique_ptr<McmManager> mcm_mgr_;
    std::unique_ptr<PCoreManager> pcore_mgr_;
    // Memory and paging figures, read under readers_lock and set under machine_lock.
    struct MemoryFigures {
        long swap = 0, paged_in = 0, paged_out = 0, free_real_kb = 0, large_free = 0;
    };
    MemoryFigures readMemory();
    void setMemory(const MemoryFigures& f);

    std::unique_ptr<ZvRunpolicy> runpolicy_;
};
