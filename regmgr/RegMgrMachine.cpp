/*
 * Gives the region manager its own machine object and the record of a watched interface. A node's
 * routed bytes go through decodeMachine into the adapters and region, setInterfaceHeartbeat
 * overwrites the state of matching interfaces, and heartbeatRecord hands the result out for
 * sending. These three share the fields without locking them, so the caller takes the machine's
 * lock first. Interface records are reference counted and compared by address text.
 */
#include "RegMgrMachine.h"

#include <cstring>

#include "base/dprintf.h"
#include "net/MachineGroup.h"
#include "stream/ZvStream.h"

RegMgrMachine::~RegMgrMachine() = default;

Machine* RegMgrMachine::allocRegMgrMachine(const char* name) { return new RegMgrMachine(name); }

RegMgrMachine* RegMgrMachine::find(const string& name) {
    return dynamic_cast<RegMgrMachine*>(Machine::find_machine(name.c_str()));
}

void RegMgrMachine::lock(const char* fn) {
    dprintfx(D_LOCK, "%s: Requesting lock for machine %s.\n", fn, name_.c_str());
    machine_lock.p();
    dprintfx(D_LOCK, "%s: Acquired lock for machine %s.\n", fn, name_.c_str());
}

void RegMgrMachine::readLock(const char* fn) {
    dprintfx(D_LOCK, "%s: Requesting shared lock for machine %s.\n", fn, name_.c_str());
    machine_lock.pr();
    dprintfx(D_LOCK, "%s: Acquired shared lock for machine %s.\n", fn, name_.c_str());
}

void RegMgrMachine::unlock(const char* fn) {
    // v() ends either kind of hold, so both lock and readLock are paired with this method.
    machine_lock.v();
    dprintfx(D_LOCK, "%s: Released lock for machine %s.\n", fn, name_.c_str());
}

int RegMgrMachine::decodeMachine(const char* bytes, size_t len) {
    XdrMemStream mem(bytes, len, XdrMemStream::borrowed);
    mem.decode();
    zv::RoutedRecord r;
    if (!zv::readRoutedRecord(mem, r) || r.sub_type != ZV_MACHINE) return 0;
    std::vector<ZvAdapter> list;
    const Element* ads = r.find(SPEC_MACHINE_ADAPTERS);
    // Adapters are parsed into a local list, so a malformed one leaves the old adapters in place.
    // A record with no adapter element is accepted and empties them, while a missing region
    // element keeps the old region.
    if (ads && !zv::adapterListFromElement(ads, list)) return 0;
    const Element* reg = r.find(SPEC_MACHINE_REGION);
    adapters = std::move(list);
    if (reg) region = reg->to_string();
    return 1;
}

void RegMgrMachine::setInterfaceHeartbeat(const string& address, int state) {
    zv::forEachInterface(adapters, [&](ZvAdapter& a) {
        if (a.address == address) a.heartbeat = state;
    });
}

ZvHeartbeatMachine RegMgrMachine::heartbeatRecord() {
    ZvHeartbeatMachine m;
    m.name = name_;
    m.heartbeat = machineHeartbeatStatusValue();
    m.adapters = adapters;
    return m;
}

// ---- interface records

RegMgrAdapter::RegMgrAdapter(const ZvAdapter& a, const string& m, int64_t now)
    : adapter(a), machine(m), last_heartbeat(now) {
    // The copy drops its members and starts as unknown, whatever state the source adapter carried.
    adapter.members.clear();
    adapter.kind = 0;
    adapter.heartbeat = HB_UNKNOWN;
}

RegMgrAdapter::~RegMgrAdapter() = default;

zv::RefTrace RegMgrAdapter::refTrace() const {
    if (!(dprintf_flags() & D_REFCOUNT)) return zv::RefTrace();
    return zv::RefTrace::named(D_ALWAYS, "+REF(RegMgrAdapter): %s: count incremented to %d, label %s.\n",
                               "-REF(RegMgrAdapter): %s: count decremented to %d, label %s.\n",
                               adapter.address);
}

int RegMgrAdapter::get_ref(const char* label) { return refAcquire(label); }

int RegMgrAdapter::rel_ref(const char* label) { return refRelease(label); }

int adapterIpAddressCompare(const void* record, const void* key) {
    return std::strcmp(static_cast<const RegMgrAdapter*>(record)->adapter.address.c_str(),
                       static_cast<const char*>(key));
}
