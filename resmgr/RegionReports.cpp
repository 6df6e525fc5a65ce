// Region manager reports: RegMgrNotifyCmd 189 (a region manager announces itself),
// HeartbeatStatus 206 (the heartbeat states of the machines whose adapters changed)
// and RegionMgrInfo 208 (it reports in), and the daemon's region records.
#include <errno.h>

#include <vector>

#include "ResMgrDaemon.h"
#include "Transactions.h"
#include "base/dprintf.h"
#include "model/RmEvent.h"
#include "net/MachineGroup.h"
#include "route/Element.h"
#include "stream/ZvStream.h"

namespace {
constexpr int kRegionType = 201;
constexpr int kSpecRegionName = 140001;
constexpr int kSpecRegionActive = 140002;
constexpr int kSpecRegionInterval = 17120;
constexpr int kSpecRegionRetries = 17122;
constexpr int kSpecAdapters = 25003;
constexpr int kSpecHeartbeat = 25165;

const Vector<Element*>* itemsOf(const Element* e) {
    if (!e || e->type() != ZV_ARRAY) return nullptr;
    return static_cast<Vector<Element*>*>(const_cast<Element*>(e)->to_vector());
}

// The heartbeat states of a 206 machine context: per interface (by address, then
// name) the sixth item of its adapter element.
void heartbeatStates(const Element* list, std::vector<RmAdapter>& out) {
    const Vector<Element*>* items = itemsOf(list);
    if (!items) return;
    for (int i = 0; i < items->size(); ++i) {
        const Vector<Element*>* a = itemsOf((*items)[i]);
        if (!a || a->size() < 4) continue;
        const Vector<Element*>* members = a->size() >= 5 ? itemsOf((*a)[4]) : nullptr;
        if (members && members->size() > 0) {
            heartbeatStates((*a)[4], out);
            continue;
        }
        RmAdapter r;
        r.name = (*a)[0]->to_string();
        r.address = (*a)[1]->to_string();
        r.netmask = (*a)[2]->to_string();
        r.state = (*a)[3]->to_int();
        r.heartbeat = a->size() >= 6 ? (*a)[5]->to_int() : RM_HB_UNKNOWN;
        out.push_back(r);
    }
}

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
int routeRegion(ZvStream& s, const RmRegionState& r) {
    int type = ZV_CONTEXT, sub = kRegionType;
    if (!s.route(type) || !s.route(sub)) return 0;
    auto put = [&](int spec, Element* e) {
        int ok = s.route(spec) && Element::route_encode(s, e);
        e->deallocate();
        return ok;
    };
    if (!put(kSpecRegionName, Element::allocate_string(r.name)) ||
        !put(kSpecRegionActive, Element::allocate_string(r.active)) ||
        !put(kSpecRegionInterval, Element::allocate_int(r.interval)) ||
        !put(kSpecRegionRetries, Element::allocate_int(r.retries)))
        return 0;
    int end = 0;
    return s.route(end);
}
}  // namespace zv

// ---- region records

std::vector<RmRegionState> ResMgrDaemon::regions() {
    std::lock_guard<std::mutex> g(regions_lock_);
    return regions_;
}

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
            if (interval != r.interval) r.interval = interval < 1 ? 30 : interval;
            if (retries != r.retries) r.retries = retries < 1 ? 2 : retries;
        }
}

void ResMgrDaemon::setActiveRegMgr(const string& name, const string& host) {
    std::lock_guard<std::mutex> g(regions_lock_);
    for (RmRegionState& r : regions_)
        if (r.name == name) r.active = host;
}

// ---- senders: a region manager host of a configured region

int RegMgrInbound::commandFilter() {
    return daemon()->regionsManagedBy(peer).empty()
               ? refuse("the sender is not a region manager host of a configured region")
               : 0;
}

void RegMgrInbound::set_thread_control() { zv_lose_control(); }

// ---- 189

void RegMgrNotifyCommand::do_command() {
    ResMgrDaemon* d = daemon();
    ResMgrMachine* m = machine();
    dprintfx(0x20000000000ULL, "@@@ RegMgrNotifyCmd from %s\n", m->name().c_str());
    zv::RoutedRecord region;
    stream->decode();
    if (!zv::readRoutedRecord(*stream, region)) {
        dprintfx(D_ALWAYS, "REGION_MGR_NOTIFY: Failed to received region object from machine %s.\n",
                 m->name().c_str());
        result = 0;
        return;
    }
    const Element* n = region.find(kSpecRegionName);
    string name = n ? n->to_string() : string();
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
    m->resd_flags |= RESD_REGMGR_UP;
    m->regmgr_time_stamp = ResMgrMachine::now();
    m->lock().v();
    RmRegionState configured;
    if (!d->getRegion(name, configured)) {
        dprintfx(D_ALWAYS,
                 "REGION_MGR_NOTIFY: bad state! Receive REGION_MGR_NOTIFY from machine %s, but there is no region "
                 "definition for %s on Resource Manager machine.\n",
                 m->name().c_str(), name.c_str());
        return;
    }
    const Element* iv = region.find(kSpecRegionInterval);
    const Element* rt = region.find(kSpecRegionRetries);
    int interval = iv ? iv->to_int() : configured.interval;
    int retries = rt ? rt->to_int() : configured.retries;
    dprintfx(0x20000,
             "REGION_MGR_NOTIFY: region %s : adapter_heartbeat_interval is %d, adapter_heartbeat_retries is %d.\n",
             name.c_str(), interval, retries);
    d->setRegionSettings(name, interval, retries);
    d->setActiveRegMgr(name, m->name());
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
    if (m->has(RESD_REGMGR_UP)) {
        dprintfx(0x20000, "REGION_MGR_UPDATE: update timestamp for region manager machine %s\n", m->name().c_str());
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
        dprintfx(D_ALWAYS, "HeartbeatStatusInboundTransaction: Cannot receive machine context buffer from regional "
                           "manager at %s\n",
                 from->name().c_str());
        result = 0;
        return;
    }
    stream->encode();
    int ack = 1;
    if (!stream->route(ack) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "Could not send ack after receiving heartbeat status data, errno=%d.\n", errno);
        result = 0;
        return;
    }
    std::vector<string> regions = d->regionsManagedBy(peer);
    XdrMemStream m(buffer.data(), buffer.size(), XdrMemStream::borrowed);
    m.decode();
    int count = 0;
    if (!m.route(count) || count < 0) {
        dprintfx(D_ALWAYS,
                 "HeartbeatStatusInboundTransaction: Failed to decode number of machines from regional manager at "
                 "%s.\n",
                 from->name().c_str());
        return;
    }
    dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Routed machine count(%d) from regional manager at %s.\n",
             count, from->name().c_str());
    bool wake = false;
    for (int i = 0; i < count; ++i) {
        string name;
        if (!m.route(name)) {
            dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Failed to extract machine name(%d) from buffer.\n", i);
            break;
        }
        zv::RoutedRecord rec;
        if (!zv::readRoutedRecord(m, rec)) {
            dprintfx(D_ALWAYS,
                     "HeartbeatStatusLocalTransaction: Failed to buffer machine context %d from regional manager %s. "
                     "Number of machines %d\n",
                     i, from->name().c_str(), count);
            break;
        }
        ResMgrMachine* x = static_cast<ResMgrMachine*>(Machine::find_machine(name.c_str()));
        if (!x || !x->configured) {
            dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: machine %s is not known; entry %d skipped.\n",
                     name.c_str(), i);
            continue;
        }
        // A region manager reports only the machines of its own regions.
        bool ours = false;
        for (const string& r : regions) ours = ours || r == x->region;
        if (!ours) {
            dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: machine %s is not in a region of %s; entry %d "
                               "skipped.\n",
                     name.c_str(), from->name().c_str(), i);
            continue;
        }
        std::vector<RmAdapter> states;
        heartbeatStates(rec.find(kSpecAdapters), states);
        x->lock().p();
        bool changed = false;
        for (RmAdapter& a : x->adapters)
            for (const RmAdapter& s : states)
                if (s.address == a.address && (s.name == a.name || s.name.length() == 0)) {
                    changed = changed || a.heartbeat != s.heartbeat;
                    a.heartbeat = s.heartbeat;
                }
        if (x->adapters.empty()) {
            x->adapters = states;
            changed = !states.empty();
        }
        if (const Element* hb = rec.find(kSpecHeartbeat)) x->setMachineHeartbeatStatusValue(hb->to_int());
        dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Routed machine context for %s.\n", name.c_str());
        wake = wake || changed;
        bool down = x->startd_state() == "Down";
        x->lock().v();
        if (down) {
            d->update_queues_lock.p();
            x->lock().p();
            x->machine_down();
            x->lock().v();
            d->update_queues_lock.v();
        } else {
            queueAdapterEvent(d, x);
        }
    }
    (void)wake;
}
