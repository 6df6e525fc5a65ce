// Region manager reports: RegMgrNotifyCmd 189 (a region manager announces itself),
// HeartbeatStatus 206 (the heartbeat states of the machines whose adapters changed)
// and RegionMgrInfo 208 (it reports in), and the daemon's region records.
#include <errno.h>

#include <vector>

#include "ResMgrDaemon.h"
#include "Transactions.h"
#include "base/dprintf.h"
#include "model/RmEvent.h"
#include "net/HeartbeatStatus.h"
#include "net/MachineGroup.h"
#include "net/Region.h"
#include "route/Element.h"
#include "stream/ZvStream.h"

namespace {

// Call it without the machine's lock, as the heartbeat handler does. The event names the one
// machine through its router, and this function's reference is dropped once the event is queued.
void queueAdapterEvent(ResMgrDaemon* d, ResMgrMachine* m) {
    dprintfx(0x20000, "Send ZVR_MACHINE_UPDATE_ADAPTER_EVENT for machine %s to all registered processes.\n",
             m->name().c_str());
    RmEvent* e = RmEvent::allocate(RM_EVENT_MACHINE_UPDATE_ADAPTER);
    static_cast<RmMachineEvent*>(e)->router.addHost(m);
    d->queueEvent(e);
    e->rel_ref(nullptr);
}
}  // namespace

namespace zv {
// Copies the record into a temporary ZvRegion and encodes that. A zero return means the region was
// not sent, and QueryRegions then stops its loop.
int routeRegion(ZvStream& s, const RmRegionState& r) {
    ZvRegion region(r.name);
    region.set_adapterHeartbeatInterval(r.interval);
    region.set_adapterHeartbeatRetries(r.retries);
    region.set_activeRegMgr(r.active);
    return Element::route_encode(s, &region);
}
}  // namespace zv

// ---- region records

void ResMgrDaemon::setRegions(std::vector<RmRegionState> configured) {
    // The lock covers both the merge and the replacement, so a manager or setting stored by
    // another thread cannot fall between them and be lost.
    std::lock_guard<std::mutex> g(regions_lock_);
    for (RmRegionState& r : configured)
        for (const RmRegionState& o : regions_)
            if (o.name == r.name) {
                // A region that stays configured keeps its running state over the incoming values.
                // If the old list holds A with interval 20 and the new one holds A and B, A keeps
                // 20 and its active manager, B starts with what the caller passed, and a region
                // absent from the new list is dropped.
                r.active = o.active;
                r.interval = o.interval;
                r.retries = o.retries;
            }
    regions_ = std::move(configured);
}

// Returns a copy, so callers can loop over it, or send it to a slow reader, without holding
// regions_lock_. Changes to the copy do not reach the daemon's records; use the setters for that.
std::vector<RmRegionState> ResMgrDaemon::regions() {
    std::lock_guard<std::mutex> g(regions_lock_);
    return regions_;
}

// Copies the record out under the lock. When the name is unknown the answer is false and out is
// left untouched.
bool ResMgrDaemon::getRegion(const string& name, RmRegionState& out) {
    std::lock_guard<std::mutex> g(regions_lock_);
    for (const RmRegionState& r : regions_)
        if (r.name == name) {
            out = r;
            return true;
        }
    return false;
}

void ResMgrDaemon::setRegionSettings(const string& name, int interval, int retries) {
    std::lock_guard<std::mutex> g(regions_lock_);
    for (RmRegionState& r : regions_)
        if (r.name == name) {
            // A differing value below 1 is replaced by a default: with 20 stored, an incoming 0
            // gives 30 and an incoming 45 gives 45. Retries work the same way with 2 as the
            // default.
            if (interval != r.interval) r.interval = interval < 1 ? 30 : interval;
            if (retries != r.retries) r.retries = retries < 1 ? 2 : retries;
        }
}

// The host "None" marks a region without a manager; resetRegionAdapters tests for exactly that
// text. An unknown region name changes nothing.
void ResMgrDaemon::setActiveRegMgr(const string& name, const string& host) {
    std::lock_guard<std::mutex> g(regions_lock_);
    for (RmRegionState& r : regions_)
        if (r.name == name) r.active = host;
}

// ---- senders: a region manager host of a configured region

int RegMgrInbound::commandFilter() {
    // Asks only whether the peer manages some region. Whether it manages the region or machine a
    // message is about is checked in the handlers of 189 and 206.
    return daemon()->regionsManagedBy(peer).empty()
               ? refuse("the sender is not a region manager host of a configured region")
               : 0;
}

void RegMgrInbound::set_thread_control() { zv_lose_control(); }

// ---- 189

void RegMgrNotifyCommand::do_command() {
    // Decodes the announced region, checks the sender against it, marks the sender up, and then
    // makes it the region's active manager. Nothing is changed when the decoding or the check
    // fails.
    ResMgrDaemon* d = daemon();
    ResMgrMachine* m = machine();
    dprintfx(0x20000000000ULL, "@@@ RegMgrNotifyCmd from %s\n", m->name().c_str());
    ZvRegion::registerAllocator();
    ZvRegion* announced = new ZvRegion();
    // This reference is held across the decoding and is released on both the failure and the
    // normal path.
    announced->get_ref(nullptr);
    Element* target = announced;
    stream->decode();
    if (!Element::route_decode(*stream, target)) {
        dprintfx(D_ALWAYS, "REGION_MGR_NOTIFY: Failed to received region object from machine %s.\n",
                 m->name().c_str());
        announced->rel_ref(nullptr);
        result = 0;
        return;
    }
    // The values are copied out before rel_ref, since the object may be gone afterwards.
    string name = announced->name();
    int interval = announced->get_adapterHeartbeatInterval();
    int retries = announced->get_adapterHeartbeatRetries();
    announced->rel_ref(nullptr);
    dprintfx(0x20000, "REGION_MGR_NOTIFY: Received new region manager %s for region %s.\n", m->name().c_str(),
             name.c_str());
    // Only for a region whose region manager list names the sender.
    bool listed = false;
    for (const string& r : d->regionsManagedBy(peer)) listed = listed || r == name;
    if (!listed) {
        refuse("the region's REGION_MGR_LIST does not name the sender");
        return;
    }
    m->lock().p();
    // The bit and a fresh time stamp are set under one hold of the lock. If the bit became visible
    // with an old stamp, monitor_machines could count the manager as lost straight away.
    m->resd_flags |= RESD_REGMGR_UP;
    m->regmgr_time_stamp = ResMgrMachine::now();
    m->lock().v();
    // Serves only as a test that the region has a record; its contents are not used.
    RmRegionState configured;
    if (!d->getRegion(name, configured)) {
        dprintfx(
            D_ALWAYS,
            "REGION_MGR_NOTIFY: bad state! Receive REGION_MGR_NOTIFY from machine %s, but there is no region "
            "definition for %s on Resource Manager machine.\n",
            m->name().c_str(), name.c_str());
        return;
    }
    dprintfx(
        0x20000,
        "REGION_MGR_NOTIFY: region %s : adapter_heartbeat_interval is %d, adapter_heartbeat_retries is %d.\n",
        name.c_str(), interval, retries);
    d->setRegionSettings(name, interval, retries);
    d->setActiveRegMgr(name, m->name());
    // States left from before this manager, such as RM_HB_REGION_DOWN, no longer hold, so adapters
    // with both an address and a netmask go back to unknown until a heartbeat report sets them.
    for (ResMgrMachine* x : d->machines()) {
        x->lock().p();
        if (x->region == name)
            for (RmAdapter& a : x->adapters)
                if (a.address.length() && a.netmask.length()) a.heartbeat = RM_HB_UNKNOWN;
        x->lock().v();
    }
}

// ---- 208

void RegMgrInfoInboundTransaction::do_command() {
    ResMgrMachine* m = machine();
    dprintfx(0x20000000000ULL, "@@@ RegionMgrInfo from %s\n", m->name().c_str());
    m->lock().p();
    // A report renews the time stamp only while the machine counts as an up region manager. It
    // does not set the bit; the announcement, 189, does that.
    if (m->has(RESD_REGMGR_UP)) {
        dprintfx(0x20000, "REGION_MGR_UPDATE: update timestamp for region manager machine %s\n",
                 m->name().c_str());
        m->regmgr_time_stamp = ResMgrMachine::now();
    } else {
        dprintfx(D_ALWAYS, "REGION_MGR_UPDATE: bad state! the machine %s is in REGMGR_DOWN now.\n",
                 m->name().c_str());
    }
    m->lock().v();
}

// ---- 206

void HeartbeatStatusInboundTransaction::do_command() {
    ResMgrDaemon* d = daemon();
    ResMgrMachine* from = machine();
    std::vector<char> buffer;
    stream->decode();
    if (!stream->routeBytes(buffer)) {
        dprintfx(D_ALWAYS,
                 "HeartbeatStatusInboundTransaction: Cannot receive machine context buffer from regional "
                 "manager at %s\n",
                 from->name().c_str());
        result = 0;
        return;
    }
    stream->encode();
    // The ack goes out before the buffer is decoded: it tells the sender that the bytes arrived,
    // not that they were applied. If it cannot be sent, the report is dropped and no machine
    // changes.
    int ack = 1;
    if (!stream->route(ack) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "Could not send ack after receiving heartbeat status data, errno=%d.\n", errno);
        result = 0;
        return;
    }
    std::vector<string> regions = d->regionsManagedBy(peer);
    std::vector<ZvHeartbeatMachine> list;
    zv::HeartbeatDecodeStop stop;
    bool whole = zv::decodeHeartbeatStatus(buffer.data(), buffer.size(), list, &stop) != 0;
    // A negative count means that not even the number of machines could be read, so there are no
    // entries to apply.
    if (stop.count < 0) {
        dprintfx(
            D_ALWAYS,
            "HeartbeatStatusInboundTransaction: Failed to decode number of machines from regional manager at "
            "%s.\n",
            from->name().c_str());
        return;
    }
    dprintfx(D_ALWAYS,
             "HeartbeatStatusLocalTransaction: Routed machine count(%d) from regional manager at %s.\n",
             stop.count, from->name().c_str());
    // The entries before a failure are applied; the loop stops at it.
    if (!whole && stop.atName)
        dprintfx(D_ALWAYS,
                 "HeartbeatStatusLocalTransaction: Failed to extract machine name(%d) from buffer.\n",
                 stop.entry);
    else if (!whole)
        dprintfx(
            D_ALWAYS,
            "HeartbeatStatusLocalTransaction: Failed to buffer machine context %d from regional manager %s. "
            "Number of machines %d\n",
            stop.entry, from->name().c_str(), stop.count);
    bool wake = false;
    for (size_t i = 0; i < list.size(); ++i) {
        const ZvHeartbeatMachine& hm = list[i];
        ResMgrMachine* x = static_cast<ResMgrMachine*>(Machine::find_machine(hm.name.c_str()));
        // An unknown or unconfigured machine costs only its own entry; the rest of the report is
        // still applied.
        if (!x || !x->configured) {
            dprintfx(D_ALWAYS,
                     "HeartbeatStatusLocalTransaction: machine %s is not known; entry %d skipped.\n",
                     hm.name.c_str(), static_cast<int>(i));
            continue;
        }
        // A region manager reports only the machines of its own regions.
        bool ours = false;
        for (const string& r : regions) ours = ours || r == x->region;
        if (!ours) {
            dprintfx(
                D_ALWAYS,
                "HeartbeatStatusLocalTransaction: machine %s is not in a region of %s; entry %d skipped.\n",
                hm.name.c_str(), from->name().c_str(), static_cast<int>(i));
            continue;
        }
        // Built from the message alone, before the machine's lock is taken, to keep the time under
        // the lock short.
        std::vector<RmAdapter> states;
        zv::forEachInterface(hm.adapters, [&](const ZvAdapter& a) {
            RmAdapter r;
            r.name = a.name;
            r.address = a.address;
            r.netmask = a.netmask;
            r.state = a.state;
            r.heartbeat = a.heartbeat;
            states.push_back(r);
        });
        x->lock().p();
        bool changed = false;
        // Addresses must be equal, and names too unless the report leaves the name empty. A state
        // named en1 does not match adapter en0 even at the same address, while an unnamed one
        // does. Only the heartbeat is copied, and if several states match, the last one stands.
        for (RmAdapter& a : x->adapters)
            for (const RmAdapter& st : states)
                if (st.address == a.address && (st.name == a.name || st.name.length() == 0)) {
                    changed = changed || a.heartbeat != st.heartbeat;
                    a.heartbeat = st.heartbeat;
                }
        // A machine with no adapters yet takes over the reported list whole; the loop above had
        // nothing to match for it.
        if (x->adapters.empty()) {
            x->adapters = states;
            changed = !states.empty();
        }
        x->setMachineHeartbeatStatusValue(hm.heartbeat);
        dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Routed machine context for %s.\n",
                 hm.name.c_str());
        wake = wake || changed;
        // Read while the lock is still held, because the lock is released before the result is
        // used.
        bool down = x->startd_state() == "Down";
        x->lock().v();
        if (down) {
            // machine_down runs under both locks, as in monitor_machines. The machine's lock was
            // released first because update_queues_lock has to be taken before it; the opposite
            // order could deadlock with the monitor's pass.
            d->update_queues_lock.p();
            x->lock().p();
            x->machine_down();
            x->lock().v();
            d->update_queues_lock.v();
        } else {
            // Queued for each applied entry whose machine is not down, whether or not an adapter
            // state changed.
            queueAdapterEvent(d, x);
        }
    }
    (void)wake;
}
