// The node's machine record: setters, change bits, reset and state, encodings.
#include "StartdMachine.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "CkptScheduling.h"
#include "Smt.h"
#include "Topology.h"
#include "TopologyManagers.h"
#include "base/dprintf.h"
#include "stream/ZvStream.h"

namespace {

// encode compares the stream's route word with these two. Reports under them carry only the
// changed fields, while a stream with another word gets the fixed set of encodeFull.
constexpr uint32_t kToCm = 0x43000014u;  // node daemon to central manager, command 20
constexpr uint32_t kToRm = 0x4c000014u;  // node daemon to resource manager, command 20

// The full report set, in the order setChangebits marks it.
const int kReportSet[] = {25006, 25012, 25014, 25120, 25099, 25029, 25031, 25041, 25035, 25037, 25054,
                          25118, 25116, 25117, 25119, 25083, 25090, 25149, 25086, 25074, 25087, 25091,
                          25034, 25003, 25132, 25136, 25150, 25157, 25156, 25164, 25155, 25163};

// Fields of the full machine encoding (other route words), in this order.
const int kFullSet[] = {25001, 25003, 25006, 25010, 25012, 25035, 25054, 25059, 25074, 25087, 25091,
                        25098, 25134, 25135, 25137, 25138, 25155, 25156, 25162, 25163, 25164};

// Rounds KB to the nearest MB, halves upward: 1535 KB gives 1, 1536 KB gives 2 and 512 KB gives 1.
// Zero or negative input gives 0, so a failed reading never turns into a negative size.
long mbHalfUp(long kb) { return kb <= 0 ? 0 : kb / 1024 + (kb % 1024 >= 512 ? 1 : 0); }

// An empty list gives an empty array, not null, so a reader can tell "no entries" from "no value".
ArrayElement* stringArray(const std::vector<string>& v) {
    ArrayElement* a = new ArrayElement(ZV_STRING);
    for (const string& s : v) a->append(Element::allocate_string(s));
    return a;
}

}  // namespace

// The allocators choose the concrete managers, which is why the evaluate methods test the type
// with dynamic_cast before using a Linux manager. The record starts with a default run policy and
// the whole report set marked, so its first report is complete.
StartdMachine::StartdMachine(const char* name)
    : ZvMachine(name),
      cpu_mgr_(CpuManager::allocCpuMgr()),
      mcm_mgr_(McmManager::allocMcmMgr()),
      pcore_mgr_(PCoreManager::allocPCoreMgr()) {
    runpolicy_ = std::make_unique<ZvRunpolicy>();
    setChangebits();
}

StartdMachine::~StartdMachine() = default;

Machine* StartdMachine::createStartdMachine(const char* name) { return new StartdMachine(name); }

// Exclusive lock on the record. The setters below do not take it themselves, so a caller that
// needs a consistent update takes it around them, as reset and memoryRealVirtual do. fn serves
// only the lock trace, and the value logged before the wait may be out of date by the time the
// lock is granted.
void StartdMachine::writeLock(const char* fn) {
    dprintfx(D_LOCK, "%s: Attempting to lock Machine %s for write, value = %d\n", fn, name_.c_str(),
             machine_lock.internal()->value());
    machine_lock.p();
    dprintfx(D_LOCK, "%s : Got Machine write lock, value = %d\n", fn, machine_lock.internal()->value());
}

// Shared lock for reading fields that writers change under writeLock; evaluateLoad uses it to copy
// its inputs.
void StartdMachine::readLock(const char* fn) {
    dprintfx(D_LOCK, "%s: Attempting to lock Machine %s for read, value = %d\n", fn, name_.c_str(),
             machine_lock.internal()->value());
    machine_lock.pr();
    dprintfx(D_LOCK, "%s : Got Machine read lock, value = %d\n", fn, machine_lock.internal()->value());
}

// Releases either kind of lock, so each writeLock and readLock is paired with one call of this.
void StartdMachine::unlock(const char* fn) {
    dprintfx(D_LOCK, "%s: Releasing lock on Machine %s , value = %d\n", fn, name_.c_str(),
             machine_lock.internal()->value());
    machine_lock.v();
}

// Makes the next report a full one. Earlier marks are dropped first, so what is marked afterwards
// is exactly the report set, plus the feature list when the test below lets it through.
// do_reconfig calls this under the write lock.
void StartdMachine::setChangebits() {
    clearChanged();
    for (int s : kReportSet) markChanged(s);
    // The feature list is marked here only when the group name is empty or starts with '+'. With
    // any other name it is left out of the set and is marked only through set_feature_list.
    if (!group_name.empty() && group_name.c_str()[0] != '+') return;
    markChanged(25016);
}

// ---- setters

void StartdMachine::set_machine_speed(double v) {
    if (v == machine_speed) return;  // a NaN always differs
    machine_speed = v;
    markChanged(25035);
}

// Marks the field on every call, without comparing, so setting an identical list still puts it in
// the next report.
void StartdMachine::set_feature_list(const std::vector<string>& v) {
    features = v;
    markChanged(25016);
}

// Stores and marks only a real change, which keeps unchanged values out of the reports. The return
// leaves the whole setter, so the macro fits only void functions, and statements placed after it
// are skipped when the value is the same. v is evaluated twice and must have no side effects.
#define ZV_SET_IF_CHANGED(field, v, spec) \
    do {                                  \
        if ((field) == (v)) return;       \
        (field) = (v);                    \
        markChanged(spec);                \
    } while (0)

void StartdMachine::set_cpus(int v) { ZV_SET_IF_CHANGED(cpus, v, 25010); }
void StartdMachine::set_large_page_size(long v) { ZV_SET_IF_CHANGED(large_page_size, v, 25134); }
void StartdMachine::set_large_page_count(long v) { ZV_SET_IF_CHANGED(large_page_count, v, 25135); }
void StartdMachine::set_large_page_real_memory(long v) {
    ZV_SET_IF_CHANGED(large_page_real_memory, v, 25137);
}
void StartdMachine::set_total_real_memory(long v) { ZV_SET_IF_CHANGED(total_real_memory, v, 25138); }
void StartdMachine::set_real_memory(long v) { ZV_SET_IF_CHANGED(real_memory, v, 25059); }
void StartdMachine::set_swap_space(long v) { ZV_SET_IF_CHANGED(swap_space, v, 25099); }
void StartdMachine::set_subnet(const string& v) { ZV_SET_IF_CHANGED(subnet, v, 25098); }
void StartdMachine::set_rdma(int v) { ZV_SET_IF_CHANGED(rdma, v, 25150); }
void StartdMachine::set_smt_state(int v) { ZV_SET_IF_CHANGED(smt_state, v, 25163); }

// Takes KB but stores whole MB, so shifts too small to alter the rounded figure leave the stored
// value as it was.
void StartdMachine::set_free_real_memory_kb(long kb) { ZvMachine::set_free_real_memory(mbHalfUp(kb)); }

// Smooths the delay by averaging each measurement with the stored value: with 4 stored, a
// measurement of 8 gives 6, and another 8 gives 7. With nothing stored yet the measurement is
// taken as it is. A negative result is stored as 0, which makes the next measurement count as the
// first again.
void StartdMachine::set_hierarchical_level_delay(double measured) {
    double stored = hierarchical_level_delay();
    double v = stored > 0 ? (stored + measured) / 2 : measured;
    ZvMachine::set_hierarchical_level_delay(v < 0 ? 0 : v);
}

void StartdMachine::evaluateCPU(const TopologyReading& r) {
    StartdLinuxCpuManager* c = dynamic_cast<StartdLinuxCpuManager*>(cpu_mgr_.get());
    // Compared before the manager is updated, because afterwards the old online set can no longer
    // be relied on to be there.
    bool onlineChanged = r.online != cpu_mgr_->onlineCpus();
    int changed = 0;
    if (c) {
        changed = c->evaluate(r);
    } else if (onlineChanged || r.available != cpu_mgr_->availCpusBArray()) {
        cpu_mgr_->onlineCpus(r.online);
        cpu_mgr_->availCpusBArray(r.available);
        changed = 1;
    }
    // A change of the online set marks the field even if the manager itself reports no change.
    if (changed || onlineChanged) markChanged(25155);
}

// A Linux manager evaluates the reading itself. For other managers a new list is built from the
// reading, compared with the old one and then put in its place.
void StartdMachine::evaluateMCM(const TopologyReading& r) {
    int changed = 0;
    if (StartdLinuxMcmManager* m = dynamic_cast<StartdLinuxMcmManager*>(mcm_mgr_.get())) {
        // The manager must have the readers' root before evaluate runs, so that both work from the
        // same file tree.
        m->root = readers.root();
        changed = m->evaluate(r, r.online);
    } else {
        // Built aside so that the old list is still there for the comparison.
        McmManager fresh;
        for (const NumaNode& n : r.nodes) {
            ZvMcm* mc = new ZvMcm(n.id);
            mc->setPhysicalId(n.node);
            mc->cpus(n.cpus);
            mc->memoryKb(n.free_kb);
            fresh.mcms().push_back(mc);
        }
        changed = fresh.mcms().size() != mcm_mgr_->mcms().size();
        // Entries are compared by position, by physical id and CPUs; a different count already
        // settles it and keeps the index within both lists. Memory is left out on purpose of the
        // test: a new free_kb alone is stored by the swap but does not mark the field.
        for (size_t i = 0; !changed && i < fresh.mcms().size(); ++i)
            changed = fresh.mcms()[i]->getPhysicalId() != mcm_mgr_->mcms()[i]->getPhysicalId() ||
                      fresh.mcms()[i]->cpus() != mcm_mgr_->mcms()[i]->cpus();
        // The old entries go only after the comparison. The swap hands the new ones to the manager
        // and leaves the local one with the emptied list, so its end does not touch them.
        mcm_mgr_->clear();
        mcm_mgr_->mcms().swap(fresh.mcms());
    }
    if (changed) markChanged(25156);
}

// Works like evaluateMCM, except that the branch for other managers rebuilds the list without
// comparing and so counts each call as a change.
void StartdMachine::evaluatePCore(const TopologyReading& r) {
    int changed = 0;
    if (StartdLinuxPCoreManager* p = dynamic_cast<StartdLinuxPCoreManager*>(pcore_mgr_.get())) {
        changed = p->evaluate(r, r.online);
    } else {
        pcore_mgr_->clear();
        for (const CpuCore& c : r.cores) {
            ZvPCore* pc = new ZvPCore(c.id);
            pc->cpus(c.cpus);
            pcore_mgr_->cores().push_back(pc);
        }
        changed = 1;
    }
    if (changed) markChanged(25164);
}

void StartdMachine::evaluateSMT(int found) {
    // A record in state SMT_NONE ignores all readings, and a negative value means that no state
    // was found. Only a different, valid state goes on to be stored and marked.
    if (smt_state == SMT_NONE || found < 0 || found == smt_state) return;
    dprintfx(D_FULLDEBUG, "%s: SMT state changed to %s from %s outside of Zorvane!\n",
             "void StartdMachine::evaluateSMT()", smtStateName(found), smtStateName(smt_state));
    set_smt_state(found);
}

// Without a Linux manager, or when it finds no state, *state becomes SMT_NONE. The return value is
// 0 in each case, so a caller has to look at *state.
int StartdMachine::buildSmtOrigState(int* state) {
    StartdLinuxPCoreManager* p = StartdLinuxPCoreManager::forNode();
    int s = p ? p->findSmtState() : -1;
    *state = s < 0 ? SMT_NONE : s;
    return 0;
}

// Wraps the two lists in a reading that is otherwise empty, so that this setter and a full
// topology reading share the change test in evaluateCPU.
void StartdMachine::set_cpu_inventory(const std::vector<int>& online, const std::vector<int>& available) {
    TopologyReading r;
    r.online = online;
    r.available = available;
    evaluateCPU(r);
}

void StartdMachine::set_mcm_list(const std::vector<NumaNode>& v) {
    TopologyReading r;
    r.nodes = v;
    r.online = cpu_mgr_->onlineCpus();
    // CPUs named by a node but not yet known as online are added to this reading: online 0,1 and a
    // node with 1,2 give 0,1,2. The CPU manager's own set stays as it is.
    for (const NumaNode& n : v)
        for (int c : n.cpus)
            if (std::find(r.online.begin(), r.online.end(), c) == r.online.end()) r.online.push_back(c);
    evaluateMCM(r);
}

// Extends the online set with the cores' CPUs in the same way as set_mcm_list, again only for this
// one reading.
void StartdMachine::set_core_list(const std::vector<CpuCore>& v) {
    TopologyReading r;
    r.cores = v;
    r.online = cpu_mgr_->onlineCpus();
    for (const CpuCore& c : v)
        for (int x : c.cpus)
            if (std::find(r.online.begin(), r.online.end(), x) == r.online.end()) r.online.push_back(x);
    evaluatePCore(r);
}

// managed_lock guards the adapter list separately from the machine lock. The encoders hold it for
// reading while they walk the list, so the list cannot be replaced under them.
void StartdMachine::set_adapters(const std::vector<ZvAdapter>& v) {
    managed_lock.p();
    adapters = v;
    managed_lock.v();
    markChanged(25003);
}

// Takes ownership of p, which must not be the policy already in place. The policy it replaces is
// kept as p->previous, where merge_runpolicy finds it after a reconfiguration. A null p deletes
// the old policy and leaves the record without one, a case that getStateInfo and fetch allow for.
void StartdMachine::setCurrentRunpolicy(ZvRunpolicy* p) {
    // Released rather than reset, since reset alone would delete the old policy before it could be
    // linked to the new one.
    ZvRunpolicy* old = runpolicy_.release();
    runpolicy_.reset(p);
    if (p) {
        delete p->previous;
        p->previous = old;
    } else {
        delete old;
    }
    if (p)
        dprintfx(D_JOB, "%s: The max_starters  are (%d) and the starters in use are (%d).\n",
                 "virtual void StartdMachine::setCurrentRunpolicy(ZvRunpolicy*)", p->max_starters,
                 p->starters_in_use);
}

// ---- state

void StartdMachine::reset(const string& dev1, const string& dev2) {
    static const char* const kFn = "void StartdMachine::reset()";
    writeLock(kFn);
    // Lock order: the machine lock first, then readers_lock. evaluateLoad and memoryRealVirtual
    // give up readers_lock before they ask for the machine lock, so they cannot block against this
    // method. Keep to that order in new code.
    std::lock_guard<std::mutex> readersHeld(readers_lock);
    readers.read_proc_fs();
    long kb = static_cast<long>(readers.calc_total_regular_real_mem());
    long mb = kb > 0 ? mbHalfUp(kb) : 0;
    // A figure that is missing or rounds to 0 is replaced by 16, so the record never shows a node
    // without memory: 300 KB rounds to 0 and becomes 16, 2048000 KB gives 2000.
    set_real_memory(mb > 0 ? mb : 16);
    long np = static_cast<long>(readers.calc_total_nonpinned_real_mem());
    // The same rounding and the same minimum as for real memory, but the field is assigned
    // directly and marks no change.
    long npm = np > 0 ? static_cast<long>(std::floor(static_cast<double>(np) / 1024.0 + 0.5)) : 0;
    nonpinned_real_memory = npm < 1 ? 16 : npm;
    idle_device_1 = dev1;
    idle_device_2 = dev2;
    addrinfo hints{};
    // Only IPv4 results are asked for; the cast to sockaddr_in and the size of the text buffer
    // below depend on it.
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (::getaddrinfo(name_.c_str(), nullptr, &hints, &res) == 0 && res) {
        char text[INET_ADDRSTRLEN] = {0};
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
        ::freeaddrinfo(res);
        string sub(text);
        // The subnet is the first address found, cut at its last dot: a.b.c.d becomes a.b.c. If
        // the name cannot be resolved, the earlier subnet stays.
        const char* dot = std::strrchr(text, '.');
        if (dot) sub = string(text, static_cast<int>(dot - text));
        set_subnet(sub);
    } else {
        dprintfx(D_ALWAYS, "StartdMachine: Couldn't resolve hostname %s.\n", name_.c_str());
    }
    // Only a metric of 0 gets the default of 1; a value set before is kept.
    if (custom_metric() == 0) set_custom_metric(1);
    // Starts the idle clock at 86400 seconds as of now. userIdleTime lets the idle time grow only
    // from this base, so it caps the first results: ten seconds later the answer is at most 86410.
    last_idle_time = 86400;
    last_idle_check = readers.now().tv_sec;
    set_swap_space(static_cast<long>(readers.calc_free_virt_mem()));
    set_pages_paged_in(static_cast<long>(readers.calc_pages_paged_in()));
    set_pages_paged_out(static_cast<long>(readers.calc_pages_paged_out()));
    set_pages_freed(0);
    set_pages_scanned(0);
    set_free_real_memory_kb(static_cast<long>(readers.calc_free_real_mem()));
    set_large_page_size(static_cast<long>(readers.calc_large_page_size()));
    set_large_page_count(static_cast<long>(readers.calc_large_page_count()));
    set_large_page_free(static_cast<long>(readers.calc_large_page_free()));
    set_large_page_real_memory(static_cast<long>(readers.calc_total_large_page_real_mem()));
    long total = static_cast<long>(readers.calc_total_config_real_mem());
    set_total_real_memory(total < 1 ? 16 : total);
    unlock(kFn);
}

// The maximum is tested first, so no policy or a maximum of 0 gives None whatever is in use. With
// a maximum of 4, 0 in use gives Idle, 1 to 3 Running, and 4 or more Busy. Takes no lock, so
// initState can call it while holding the write lock.
void StartdMachine::getStateInfo(string& state) const {
    const ZvRunpolicy* p = runpolicy_.get();
    int max = p ? p->max_starters : 0;
    int used = p ? p->starters_in_use : 0;
    if (max == 0)
        state = "None";
    else if (used <= 0)
        state = "Idle";
    else if (max <= used)
        state = "Busy";
    else
        state = "Running";
}

void StartdMachine::initState(const string& overrideState) {
    static const char* const kFn = "void StartdMachine::initState()";
    writeLock(kFn);
    string state;
    getStateInfo(state);
    // A state given by the caller wins over the one worked out from the starters; an empty string
    // means no override.
    if (!overrideState.empty()) state = overrideState;
    set_startd_state(state);
    dprintfx(D_FULLDEBUG, "StartdMachine: set state to %s\n", state.c_str());
    // The time of entry is renewed on each call, even if the state stays the same.
    set_startd_enteredstate(static_cast<int>(readers.now().tv_sec));
    unlock(kFn);
}

// Collects the figures under readers_lock alone and leaves the record untouched. Callers store
// them with setMemory under the machine lock, so the record is not locked while the system files
// are read. readers_lock is a plain std::mutex: a caller must not hold it already.
StartdMachine::MemoryFigures StartdMachine::readMemory() {
    std::lock_guard<std::mutex> g(readers_lock);
    readers.read_proc_fs();
    MemoryFigures f;
    f.swap = static_cast<long>(readers.calc_free_virt_mem());
    f.paged_in = static_cast<long>(readers.calc_pages_paged_in());
    f.paged_out = static_cast<long>(readers.calc_pages_paged_out());
    f.free_real_kb = static_cast<long>(readers.calc_free_real_mem());
    f.large_free = static_cast<long>(readers.calc_large_page_free());
    return f;
}

// The caller holds the machine write lock. Freed and scanned pages have no reading behind them and
// are set to 0, as in reset.
void StartdMachine::setMemory(const MemoryFigures& f) {
    set_swap_space(f.swap);
    set_pages_paged_in(f.paged_in);
    set_pages_paged_out(f.paged_out);
    set_pages_freed(0);
    set_pages_scanned(0);
    set_free_real_memory_kb(f.free_real_kb);
    set_large_page_free(f.large_free);
}

void StartdMachine::memoryRealVirtual() {
    static const char* const kFn = "void StartdMachine::memoryRealVirtual()";
    // Read before the lock is taken, to hold the record only for the store.
    MemoryFigures f = readMemory();
    writeLock(kFn);
    setMemory(f);
    unlock(kFn);
}

int StartdMachine::userIdleTime() {
    bool ok = false;
    int term = readers.terminalIdle(idle_device_1, idle_device_2, ok);
    return userIdleTime(term, ok);
}

// The idle time is the smallest of three: the terminals' idle time, the time since the last X
// event, and the previous result plus the time passed since. With a previous 100 from 10 seconds
// ago, terminals at 300 and an X event 500 seconds ago, the result is 110. It updates the idle
// clock, so evaluateLoad calls it under the write lock.
int StartdMachine::userIdleTime(int term, bool ok) {
    // Without a terminal reading the answer is the largest int, and the idle clock is left alone
    // for the next good reading.
    if (!ok) return INT32_MAX;
    int64_t now = readers.now().tv_sec;
    int64_t best = term;
    best = std::min(best, now - last_x_event.load());
    // Uses the time of the previous check, so it must come before last_idle_check is overwritten
    // below.
    best = std::min(best, last_idle_time + (now - last_idle_check));
    // The sums are kept in 64 bits because the time since an X event that never came can exceed an
    // int. The lower bound covers a system clock that was set back, which would make the
    // differences negative.
    if (best > INT32_MAX) best = INT32_MAX;
    if (best < 0) best = 0;
    last_idle_check = now;
    last_idle_time = best;
    dprintfx(D_FULLDEBUG, "User Idle Time is %d seconds\n", static_cast<int>(best));
    return static_cast<int>(best);
}

// Works in three stages: copy the inputs under the read lock, take the readings without the
// machine lock, then store everything under one write lock. Returns 0 for the first evaluation and
// 1 for later ones.
int StartdMachine::evaluateLoad(const string& executeDir) {
    static const char* const kFn = "void StartdMachine::evaluateLoad()";
    readLock(kFn);
    // Memory figures are refreshed only on the first evaluation or while the node is Idle;
    // otherwise the stored ones stay.
    bool memory = first_evaluation || startd_state() == "Idle";
    // Copied because reset may replace the device names under the write lock once this lock is
    // released.
    string dev1 = idle_device_1, dev2 = idle_device_2;
    unlock(kFn);
    MemoryFigures f;
    // Must stay outside the block below: readMemory locks readers_lock itself, and locking it
    // twice in one thread would hang.
    if (memory) f = readMemory();
    long disk, tmp;
    int term;
    bool ok = false;
    float load;
    {
        std::lock_guard<std::mutex> g(readers_lock);
        disk = static_cast<long>(zv_calc_disk(executeDir.c_str()));
        tmp = static_cast<long>(zv_calc_disk(readers.path("/tmp").c_str()));
        term = readers.terminalIdle(dev1, dev2, ok);
        load = readers.calc_load_avg();
    }
    writeLock(kFn);
    if (memory) setMemory(f);
    set_disk(disk);
    set_tmp(tmp);
    // Passes on the terminal reading taken above, so that no terminal is examined while the record
    // is locked for writing.
    set_keyboard_idle(userIdleTime(term, ok));
    set_load_average(static_cast<double>(load));
    int due = first_evaluation ? 0 : 1;
    first_evaluation = 0;
    unlock(kFn);
    return due;
}

// ---- encoding

Element* StartdMachine::fetch(int spec) {
    // May be null after setCurrentRunpolicy(nullptr). fetch builds a new element for each request
    // and takes no lock; for the adapter list the encoders hold managed_lock around the call.
    const ZvRunpolicy* p = runpolicy_.get();
    switch (spec) {
        case NodeConfigRecord::SPEC_CKPT_CAPABILITY:
            return Element::allocate_int(zv_nodeConfigRecord().ckpt_capability.load());
        case 25001:
            return Element::allocate_string(name_);
        case 25003: {
            ArrayElement* a = new ArrayElement(ZV_NULL);
            for (const ZvAdapter& ad : adapters) a->append(zv::adapterElement(ad, false));
            return a;
        }
        case 25006:
            return Element::allocate_string(architecture());
        case 25010:
            return Element::allocate_int(cpus);
        case 25012:
            return Element::allocate_int(custom_metric());
        case 25014:
            return Element::allocate_int64(disk());
        case 25016:
            return stringArray(features);
        case 25029:
            return Element::allocate_int(keyboard_idle());
        case 25031:
            return Element::allocate_float(load_average());
        // Layout: four counters, then an array with one entry per run class holding name, maximum,
        // in use and flags. Without a policy the counters are 0 and the class array is empty, so
        // the shape stays the same for the receiver.
        case 25034: {
            ArrayElement* a = new ArrayElement(ZV_NULL);
            a->append(Element::allocate_int(p ? p->max_starters : 0));
            a->append(Element::allocate_int(p ? p->starters_in_use : 0));
            a->append(Element::allocate_int(p ? p->dstg_max_starters : 0));
            a->append(Element::allocate_int(p ? p->dstg_starters_in_use : 0));
            ArrayElement* cl = new ArrayElement(ZV_NULL);
            if (p)
                for (const ZvRunclass* c : p->runclasses()) {
                    ArrayElement* e = new ArrayElement(ZV_NULL);
                    e->append(Element::allocate_string(c->name));
                    e->append(Element::allocate_int(c->max_starters));
                    e->append(Element::allocate_int(c->starters_in_use));
                    e->append(Element::allocate_int(c->flags));
                    cl->append(e);
                }
            a->append(cl);
            return a;
        }
        case 25035:
            return Element::allocate_float(machine_speed);
        case 25037:
            return Element::allocate_int64(tmp());
        case 25041:
            return Element::allocate_int(master_node_exclusive());
        case 25054:
            return Element::allocate_string(opsys());
        case 25059:
            return Element::allocate_int64(real_memory);
        case 25074:
            return Element::allocate_string(machine_mode);
        case 25083:
            return Element::allocate_int(startd_configtime());
        case 25086:
            return Element::allocate_int(startd_running());
        case 25087:
            return stringArray(classes);
        case 25090:
            return Element::allocate_int(startd_enteredstate());
        case 25091:
            return Element::allocate_string(startd_state());
        case 25098:
            return Element::allocate_string(subnet);
        case 25099:
            return Element::allocate_int64(swap_space);
        case 25116:
            return Element::allocate_int64(pages_paged_in());
        case 25117:
            return Element::allocate_int64(pages_paged_out());
        case 25118:
            return Element::allocate_int64(pages_freed());
        case 25119:
            return Element::allocate_int64(pages_scanned());
        case 25120:
            return Element::allocate_int64(free_real_memory());
        case 25132:
            return Element::allocate_float(hierarchical_level_delay());
        case 25134:
            return Element::allocate_int64(large_page_size);
        case 25135:
            return Element::allocate_int64(large_page_count);
        case 25136:
            return Element::allocate_int64(large_page_free());
        case 25137:
            return Element::allocate_int64(large_page_real_memory);
        case 25138:
            return Element::allocate_int64(total_real_memory);
        case 25149:
            return Element::allocate_int(startd_microsec_time());
        case 25150:
            return Element::allocate_int(rdma);
        case 25155:
            return cpu_mgr_->toElement();
        case 25156:
            return mcm_mgr_->toElement();
        case 25157:
            // Counted from the manager's online set, not taken from the cpus field, so the two can
            // differ.
            return Element::allocate_int(static_cast<int>(cpu_mgr_->onlineCpus().size()));
        case 25162:
            return Element::allocate_string(region);
        case 25163:
            return Element::allocate_int(smt_state);
        case 25164:
            return pcore_mgr_->toElement();
        default:
            return nullptr;
    }
}

// Sends the fixed set whatever the change marks say, and stops with 0 at the first field that
// cannot be routed.
int StartdMachine::encodeFull(ZvStream& s) {
    static const char* const kFn = "virtual int ZvMachine::encode(ZvStream&)";
    for (int spec : kFullSet) {
        bool adaptersField = spec == 25003;
        if (adaptersField) managed_lock.pr();
        int ok = route_variable(s, spec, kFn);
        // Released before the result is tested, so a failed field does not leave the adapter list
        // locked.
        if (adaptersField) managed_lock.v();
        if (!ok) return 0;
    }
    return 1;
}

int StartdMachine::encode(ZvStream& s) {
    static const char* const kFn = "virtual int StartdMachine::encode(ZvStream&)";
    uint32_t word = s.route_flag;
    // Only reports to the two managers go by change marks; other streams need the complete record.
    if (word != kToCm && word != kToRm) return encodeFull(s);
    int ok = 1;
    // The node's checkpoint capability, from the node's configuration record, once
    // a checkpointable step found the component: every report carries it from then
    // on, so a manager that restarted learns of it again.
    if (zv_nodeConfigRecord().isChanged(NodeConfigRecord::SPEC_CKPT_CAPABILITY))
        ok = route_variable(s, NodeConfigRecord::SPEC_CKPT_CAPABILITY, kFn);
    // Walks the bits upward, so fields leave in the order of their numbers and not in that of
    // kReportSet. The first failure ends the loop. The loop itself clears no mark.
    for (int bit = 0; ok && bit < CHANGE_BITS; ++bit) {
        int spec = SPEC_BASE + 1 + bit;
        if (!isChanged(spec)) continue;
        if (spec == 25003) {
            // Keeps set_adapters from replacing the list while it is being encoded; the unlock
            // follows whether or not routing succeeded.
            ZV_READ_LOCK(managed_lock, "Machine managed");
            ok = route_variable(s, spec, kFn);
            ZV_UNLOCK(managed_lock, "Machine managed");
        } else {
            ok = route_variable(s, spec, kFn);
        }
    }
    Machine* peer = zv_current_peer();
    // The two fields below go only to a peer known to be at version 140 or later; with no known
    // peer they are left out. They are sent regardless of their change marks.
    if (!peer || peer->getLastKnownVersion() < 140) return ok;
    if (ok) ok = route_variable(s, 25162, kFn);
    if (ok) ok = route_variable(s, 25163, kFn);
    return ok;
}
