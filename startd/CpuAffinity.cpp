// The CPU affinity table of the node daemon.
#include "CpuAffinity.h"

#include <cpuid.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/dprintf.h"

// Builds a table of processor units and hands them out to processes. Unless a package function was
// set, the table comes from pinning the calling thread to one processor after another and asking
// CPUID, through this function, about the processor it is on; the answer holds only while the
// thread stays there. Two pieces of state go together: the count of available units, lowered by
// reserveCpu(), and the holder pid in each entry, set by setAffinity(). A step therefore reserves
// first and binds later, and clearAffinity() gives back both.
void GETCPUID(unsigned leaf, unsigned* eax, unsigned* ebx, unsigned* ecx, unsigned* edx) {
    __cpuid(leaf, *eax, *ebx, *ecx, *edx);
}

namespace {
constexpr uint64_t kAffinity = D_AFFINITY;
constexpr uint64_t kDetail = D_AFFINITY | D_FULLDEBUG;
}  // namespace

StartdLinuxCpuAffinity::StartdLinuxCpuAffinity(std::function<string()> mode) : mode_(std::move(mode)) {}

StartdLinuxCpuAffinity::~StartdLinuxCpuAffinity() = default;

bool StartdLinuxCpuAffinity::modeOn() const {
    // Reads the mode once, so both comparisons see the same value even if the configuration
    // changes meanwhile. The match is exact, and a missing mode_ counts as off.
    string m = mode_ ? mode_() : string();
    return m == "PHYSICAL" || m == "LOGICAL";
}

bool StartdLinuxCpuAffinity::physical() const { return mode_ && mode_() == "PHYSICAL"; }

void StartdLinuxCpuAffinity::lockWrite(const char* fn) {
    dprintfx(D_LOCK, "%s: Attempting to lock cpu affinity table for write, value = %d\n", fn,
             tableLock.internal()->value());
    tableLock.p();
    dprintfx(D_LOCK, "%s: Got cpu affinity table write lock, value = %d\n", fn,
             tableLock.internal()->value());
}

void StartdLinuxCpuAffinity::unlock(const char* fn) {
    dprintfx(D_LOCK, "%s: Releasing lock on cpu affinity table, value = %d\n", fn,
             tableLock.internal()->value());
    tableLock.v();
}

string StartdLinuxCpuAffinity::printCpuMask(const cpu_set_t& mask) const {
    if (total_ < 0) return string();
    std::string t;
    for (int i = total_; i >= 0; --i) t += CPU_ISSET(i, &mask) ? '1' : '0';
    return string(t.c_str());
}

int StartdLinuxCpuAffinity::getAPIC(int* nlogical) {
    static const char* const kFn = "int StartdLinuxCpuAffinity::getAPIC(int32_t*)";
    unsigned a = 0, b = 0, c = 0, d = 0;
    *nlogical = 0;
    GETCPUID(0, &a, &b, &c, &d);
    if (b == 0x68747541u) {
        dprintfx(kDetail, "%s: This is an AuthenticAMD Processor. Registers EBX=0x%x:EAX=0x%x\n", kFn, b, a);
    } else if (b == 0x756e6547u) {
        dprintfx(kDetail, "%s: This is an GenuineIntel Processor. Registers EBX=0x%x:EAX=0x%x\n", kFn, b, a);
    } else {
        dprintfx(D_ALWAYS, "%s: This is not a currently supported processor. Registers EBX=0x%x:EAX=0x%x\n",
                 kFn, b, a);
        return -1;
    }
    GETCPUID(1, &a, &b, &c, &d);
    *nlogical = static_cast<int>((b >> 16) & 0xff);
    // Leaf 1 packs both values into EBX: bits 16 to 23 hold the logical processor count, bits 24
    // to 31 the APIC ID. EBX 0x05040800 gives nlogical 4 and APIC ID 5.
    int apic = static_cast<int>((b >> 24) & 0xff);
    dprintfx(kDetail, "%s: nlogical_cpus: 0x%x; apic_id is 0x%x\n", kFn, *nlogical, apic);
    return apic;
}

int StartdLinuxCpuAffinity::discoverPhysicalCpu() {
    static const char* const kFn = "int StartdLinuxCpuAffinity::discoverPhysicalCpu()";
    int nlogical = 0;
    int apic = getAPIC(&nlogical);
    unsigned mask = 0xff;
    int shift = 0;
    if (nlogical > 1) {
        // Looks for the smallest shift whose power of two covers nlogical; the APIC ID bits below
        // it number the logical processor, the rest the package. With nlogical 4 the shift is 2
        // and the mask 0xfc, so APIC ID 5 gives package 1 and logical processor 1. With nlogical 6
        // the shift is 3.
        shift = 1;
        while (shift < 8 && (1 << shift) < nlogical) ++shift;
        mask = (0xffu << shift) & 0xffu;
    }
    dprintfx(kDetail,
             "%s: No. of logical Cpus is 0x%x; APIC is: 0x%x; PHY_ID_MASK is: 0x%x; PHY_ID_SHIFT is 0x%x\n",
             kFn, nlogical, apic, mask, shift);
    if (apic < 0) return -1;
    int phys = apic >> shift;
    dprintfx(kDetail, "%s: Logical Cpu ID is: 0x%x; Physical Cpu ID is: 0x%x\n", kFn,
             static_cast<unsigned>(apic) & ~mask & 0xffu, phys);
    return phys;
}

int StartdLinuxCpuAffinity::initAffinityTable() {
    static const char* const kFn = "int StartdLinuxCpuAffinity::initAffinityTable()";
    table_.clear();
    int n = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
    cpu_set_t saved;
    CPU_ZERO(&saved);
    // The saved mask is what lets the thread return to its own processors after the loop. Without
    // it the process ends, and since _exit() does not flush stdio, the log is flushed first.
    if (::sched_getaffinity(0, sizeof saved, &saved) != 0) {
        dprintfx(D_ALWAYS, "%s: sched_getaffinity() failed with errno: %d\n", kFn, errno);
        std::fflush(nullptr);
        ::_exit(255);
    }
    for (int i = 0; i < n; ++i) {
        CpuMap e;
        e.lcpu = i;
        CPU_ZERO(&e.mask);
        CPU_SET(i, &e.mask);
        if (package_of_) {
            e.pcpu = package_of_(i);
        } else {
            // Pid 0 means the calling thread. Once the call succeeds the thread runs on processor
            // i, so the CPUID in discoverPhysicalCpu() describes that processor. On failure the
            // saved mask is put back and the table is left empty.
            if (::sched_setaffinity(0, sizeof e.mask, &e.mask) != 0) {
                dprintfx(D_ALWAYS, "%s: sched_setaffinity() failed with errno: %d\n", kFn, errno);
                ::sched_setaffinity(0, sizeof saved, &saved);
                table_.clear();
                return -1;
            }
            e.pcpu = discoverPhysicalCpu();
        }
        table_.push_back(e);
        // printCpuMask() returns an empty string while total_ is negative, so total_ gets the
        // processor count before the entry is logged. initialize() later replaces it with the
        // number of units.
        total_ = n;
        dprintfx(kDetail, "%s: Inserting entry into Affinity Table with lcpu=%d, pcpu=%d, pid=%d, mask=%s\n",
                 kFn, e.lcpu, e.pcpu, 0, printCpuMask(e.mask).c_str());
    }
    if (!package_of_ && ::sched_setaffinity(0, sizeof saved, &saved) != 0) {
        dprintfx(D_ALWAYS, "%s: sched_setaffinity() failed with errno: %d\n", kFn, errno);
        table_.clear();
        return -1;
    }
    if (physical()) {
        std::vector<CpuMap> merged;
        // Merges the processors of one package into the first entry found for it. Packages 0, 0,
        // 1, 1 for processors 0 to 3 become two units, with masks {0,1} and {2,3}. An unknown
        // package fails the whole table here, while logical mode accepts it because it does not
        // group by pcpu.
        for (const CpuMap& e : table_) {
            if (e.pcpu < 0) {
                table_.clear();
                return -1;
            }
            bool found = false;
            for (CpuMap& m : merged)
                if (m.pcpu == e.pcpu) {
                    CPU_SET(e.lcpu, &m.mask);
                    found = true;
                }
            if (!found) merged.push_back(e);
        }
        table_ = merged;
    }
    return static_cast<int>(table_.size());
}

int StartdLinuxCpuAffinity::initialize() {
    static const char* const kFn = "int StartdLinuxCpuAffinity::initialize()";
    int n = initAffinityTable();
    total_ = n;
    dprintfx(kDetail, "%s: Total Cpu Count is %d.\n", kFn, total_);
    // A failed table and a mode that is off both give -1, which means there is nothing to reserve
    // from; 0 means that the units are all taken.
    available_ = (n >= 0 && modeOn()) ? n : -1;
    dprintfx(kAffinity, "%s: Available Cpu Count is %d.\n", kFn, available_);
    return n;
}

int StartdLinuxCpuAffinity::reserveCpu(const char* stepId) {
    static const char* const kFn = "int StartdLinuxCpuAffinity::reserveCpu(const char*)";
    lockWrite(kFn);
    bool built = false;
    // Builds the table on first use. While available_ stays negative, because the mode is off or
    // the build failed, each call tries again.
    if (available_ < 0) {
        initialize();
        built = true;
    }
    // showAffinityTable() takes the same lock for reading, so the write lock must be given up
    // before it. The count is then tested under a new hold, since other threads may have reserved
    // in between.
    unlock(kFn);
    if (built) showAffinityTable(kFn);
    lockWrite(kFn);
    int r = -1;
    // The result is the number of units left, so 0 is a success: with two units, successive calls
    // give 1, 0 and then -1. Which unit the step gets is decided later, in setAffinity().
    if (available_ >= 1) r = --available_;
    unlock(kFn);
    if (r >= 0)
        dprintfx(kAffinity, "%s: CPU reserved for step %s. Available cpu count after reservation is %d\n",
                 kFn, stepId, r);
    return r;
}

int StartdLinuxCpuAffinity::releaseCpu(const char* stepId) {
    static const char* const kFn = "int StartdLinuxCpuAffinity::releaseCpu(const char*)";
    lockWrite(kFn);
    if (available_ < total_) ++available_;
    int r = available_;
    unlock(kFn);
    dprintfx(kAffinity,
             "%s: CPU reserved for step %s has been released. Available CPU count is %d after release.\n",
             kFn, stepId, r);
    return r;
}

int StartdLinuxCpuAffinity::setAffinity(const char* stepId, pid_t pid) {
    static const char* const kFn = "int StartdLinuxCpuAffinity::setAffinity(const char*, pid_t)";
    if (available_ < 0) {
        dprintfx(kAffinity,
                 "%s: No available cpu to set affinity for %s, pid %d. Current available Cpu count is %d\n",
                 kFn, stepId, static_cast<int>(pid), available_);
        return -2;
    }
    if (!modeOn()) return -1;
    lockWrite(kFn);
    cpu_set_t mask;
    CPU_ZERO(&mask);
    CpuMap* held = nullptr;
    for (CpuMap& e : table_)
        if (e.pid == 0) {
            // Marked under the lock and before the bind, so no other thread can pick this unit
            // while the system call runs. The count stays as it is, because reserveCpu() has
            // already lowered it.
            e.pid = pid;
            mask = e.mask;
            held = &e;
            break;
        }
    unlock(kFn);
    dprintfx(kDetail, "%s: Setting affinity using the mask %s\n", kFn, printCpuMask(mask).c_str());
    // Without a free unit no bind is tried and EINVAL is logged, since errno would not belong to
    // this case.
    if (!held || ::sched_setaffinity(pid, sizeof mask, &mask) != 0) {
        dprintfx(D_ALWAYS, "%s: errno: %d for %s, pid %d\n", kFn, held ? errno : EINVAL, stepId,
                 static_cast<int>(pid));
        // The unit goes back: its holder mark and the count agree again.
        lockWrite(kFn);
        for (CpuMap& e : table_)
            if (e.pid == pid) e.pid = 0;
        if (available_ < total_) ++available_;
        unlock(kFn);
        return -1;
    }
    cpu_set_t now = getAffinity(stepId, pid);
    dprintfx(kAffinity, "%s: CPU affinity set for %s, pid %d; Current mask is %s\n", kFn, stepId,
             static_cast<int>(pid), printCpuMask(now).c_str());
    showAffinityTable(kFn);
    return available_;
}

int StartdLinuxCpuAffinity::clearAffinity(const char* name, pid_t pid) {
    static const char* const kFn = "int StartdLinuxCpuAffinity::clearAffinity(const char*, pid_t)";
    // Pid 0 marks a free unit, so letting it through would match one and raise the count for a
    // unit nobody held.
    if (pid <= 0) return -1;
    lockWrite(kFn);
    for (CpuMap& e : table_)
        if (e.pid == pid) {
            e.pid = 0;
            if (available_ < total_) ++available_;
            int r = available_;
            dprintfx(kAffinity, "%s: CPU affinity cleared for %s, pid %d\n", kFn, name,
                     static_cast<int>(pid));
            unlock(kFn);
            showAffinityTable(kFn);
            return r;
        }
    unlock(kFn);
    return -1;
}

int StartdLinuxCpuAffinity::recoverCpu(const char* stepId, pid_t pid) {
    static const char* const kFn = "int StartdLinuxCpuAffinity::recoverCpu(const char*, pid_t)";
    // The unit is found by comparing whole masks, so a process bound to only part of a unit is not
    // matched. A failed read gives an empty mask, which equals no unit's, as each unit holds at
    // least one processor.
    cpu_set_t now = getAffinity(stepId, pid);
    lockWrite(kFn);
    for (CpuMap& e : table_)
        if (CPU_EQUAL(&e.mask, &now)) {
            e.pid = pid;
            break;
        }
    int r = available_;
    unlock(kFn);
    showAffinityTable(kFn);
    return r;
}

cpu_set_t StartdLinuxCpuAffinity::getAffinity(const char* name, pid_t pid) {
    cpu_set_t s;
    CPU_ZERO(&s);
    if (::sched_getaffinity(pid, sizeof s, &s) != 0) {
        dprintfx(D_ALWAYS, "%s: sched_getaffinity() failed with errno: %d for %s, pid %d\n",
                 "cpu_set_t StartdLinuxCpuAffinity::getAffinity(const char*, pid_t)", errno, name,
                 static_cast<int>(pid));
        CPU_ZERO(&s);
    }
    return s;
}

std::vector<StartdLinuxCpuAffinity::CpuMap> StartdLinuxCpuAffinity::entries() {
    tableLock.pr();
    // The copy is made under the read lock, so the caller can walk it with no lock held; it does
    // not follow later changes.
    std::vector<CpuMap> r = table_;
    tableLock.v();
    return r;
}

void StartdLinuxCpuAffinity::showAffinityTable(const char* caller) {
    if (!(dprintf_flags() & D_AFFINITY)) return;
    dprintfx(kAffinity, "%s: Current Linux Cpu Affinity Table:\n", caller);
    dprintfx(kAffinity | 0x2, " LCPU      PCPU      PID       MASK\n");
    dprintfx(kAffinity | 0x2, "======    ======    ======    ======\n");
    dprintfx(D_LOCK, "%s: Attempting to lock cpu affinity  table for read, value = %d\n", caller,
             tableLock.internal()->value());
    tableLock.pr();
    dprintfx(D_LOCK, "%s: Got cpu affinity table read lock, value = %d\n", caller,
             tableLock.internal()->value());
    for (const CpuMap& e : table_)
        dprintfx(kAffinity | 0x2, "%6d    %6d    %6d    %s\n", e.lcpu, e.pcpu, static_cast<int>(e.pid),
                 printCpuMask(e.mask).c_str());
    tableLock.v();
}
