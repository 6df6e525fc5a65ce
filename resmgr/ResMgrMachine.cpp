// The machine record: scheduler and node daemon updates, resets, shutdowns and the
// machine-down path, with the events they raise.
#include "ResMgrMachine.h"

#include <time.h>

#include "ResMgrDaemon.h"
#include "base/dprintf.h"
#include "model/RmEvent.h"
#include "net/MachineGroup.h"
#include "route/Element.h"
#include "route/SpecNumbers.h"
#include "stream/ZvStream.h"

namespace {
// Tags written before each value on the stream: encode sends them and decodeContext matches
// incoming fields against them, so a changed number must change in the peer as well.
constexpr int kSpecStartdState = 25091;
constexpr int kSpecStartdConfigTime = 25083;
constexpr int kSpecAdapters = 25003;
constexpr int kSpecRegion = 25162;
constexpr int kSpecCpus = 25010;
// The daemon's own fields of a machine as queries and events see it.
constexpr int kSpecTimeStamp = 25170;
constexpr int kSpecResdFlags = 25171;
constexpr int kSpecScheddState = 25172;
constexpr int kSpecResources = 25173;
constexpr int kSpecGroupInstance = 25174;
constexpr int kSpecScheddCounts = 25175;
constexpr int kSpecRsetSupport = 25176;
constexpr int kSpecPolicyExpressions = 25177;
// What the consumable rows compare with.
constexpr int kSpecRealMemory = 25059;
constexpr int kSpecSwap = 25099;
constexpr int kSpecLargePageSize = 25134;
constexpr int kSpecLargePageCount = 25135;
constexpr int kSpecTotalRealMemory = 25138;
// The scheduler's counters after its machine context: the daemon state is the
// eleventh of twelve.
constexpr int kScheddCounters = 12;
constexpr int kScheddStateIndex = 10;

// Consumes the caller's reference whether or not a daemon exists, so e must not be touched after
// the call.
void queue(RmEvent* e) {
    if (ResMgrDaemon::theResMgr) ResMgrDaemon::theResMgr->queueEvent(e);
    e->rel_ref(nullptr);
}

// The cast holds only for types that allocate as RmNameEvent; the callers here pass the job
// manager down and machine down types.
RmEvent* nameEvent(int type, const string& name) {
    RmEvent* e = RmEvent::allocate(type);
    static_cast<RmNameEvent*>(e)->name = name;
    return e;
}

// Declared ahead because copyOf and copyArray call each other, which is how nested arrays are
// copied to their full depth.
Element* copyOf(const Element* e);

ArrayElement* copyArray(const Element* e) {
    ArrayElement* a = new ArrayElement(ZV_NULL);
    GenericVector* v = const_cast<Element*>(e)->to_vector();
    Vector<Element*>* items = v ? static_cast<Vector<Element*>*>(v) : nullptr;
    if (items)
        for (int i = 0; i < items->size(); ++i) a->append(copyOf((*items)[i]));
    return a;
}

// Builds a new element that the caller owns. A null becomes the integer 0, so a copied array keeps
// its length and positions; a type without its own case is reduced to its text.
Element* copyOf(const Element* e) {
    if (!e) return Element::allocate_int(0);
    switch (e->type()) {
        case ZV_INT:
            return Element::allocate_int(e->to_int());
        case ZV_INT64:
            return Element::allocate_int64(e->to_int64());
        case ZV_FLOAT:
            return Element::allocate_float(e->to_float());
        case ZV_STRING:
            return Element::allocate_string(e->to_string());
        case ZV_ARRAY:
            return copyArray(e);
        default:
            return Element::allocate_string(e->to_string());
    }
}

// Returns the element's own vector, not a copy, so it is usable only while the element lives. Null
// and non-array elements give null, which callers treat as nothing to read.
const Vector<Element*>* itemsOf(const Element* e) {
    if (!e || e->type() != ZV_ARRAY) return nullptr;
    return static_cast<Vector<Element*>*>(const_cast<Element*>(e)->to_vector());
}

// Each entry is read by position: name, address, netmask, state, members, heartbeat. An entry with
// members is replaced by them, recursively: one holding en0 and en1 adds those two and not itself.
// Entries of fewer than four items are skipped.
void flattenAdapters(const Element* list, std::vector<RmAdapter>& out) {
    const Vector<Element*>* items = itemsOf(list);
    if (!items) return;
    for (int i = 0; i < items->size(); ++i) {
        const Vector<Element*>* a = itemsOf((*items)[i]);
        if (!a || a->size() < 4) continue;
        const Vector<Element*>* members = a->size() >= 5 ? itemsOf((*a)[4]) : nullptr;
        if (members && members->size() > 0) {
            flattenAdapters((*a)[4], out);
            continue;
        }
        RmAdapter r;
        r.name = (*a)[0]->to_string();
        r.address = (*a)[1]->to_string();
        r.netmask = (*a)[2]->to_string();
        r.state = (*a)[3]->to_int();
        // An entry of four or five items carries no heartbeat; the unknown value set here is what
        // lets takeAdapters carry over the earlier one.
        r.heartbeat = a->size() >= 6 ? (*a)[5]->to_int() : RM_HB_UNKNOWN;
        out.push_back(r);
    }
}

// A field that was never reported reads as 0, the same as a reported zero.
long long int64Field(const ResMgrMachine& m, int spec) {
    const Element* e = m.field(spec);
    return e ? e->to_int64() : 0;
}

// Writes each resource as one text: initial 8, second 6 and flags 1 under the name ConsumableCpus
// become "ConsumableCpus(8,6,1)".
Element* resourcesElement(const std::vector<RmResource>& v) {
    ArrayElement* a = new ArrayElement(ZV_STRING);
    for (const RmResource& r : v)
        a->append(Element::allocate_string(
            string::format("%s(%lld,%lld,%d)", r.name.c_str(), r.initial, r.second, r.flags)));
    return a;
}
}  // namespace

long long ResMgrMachine::now() {
    return static_cast<long long>(::time(nullptr)) + ResMgrDaemon::clockOffset.load();
}

// A new record reads "Down" until decodeContext takes a state from a node daemon's report.
ResMgrMachine::ResMgrMachine(const char* name) : ZvMachine(name) {
    set_startd_state(string("Down"));
    dprintfx(D_FULLDEBUG, "ResMgrMachine constructor \n");
}

ResMgrMachine::~ResMgrMachine() {
    for (auto& f : fields_) f.second->deallocate();
}

// Takes ownership of e and releases the element it replaces, so pointers got earlier from field()
// for this spec become invalid. Passing the element already stored would leave a released pointer
// in the map.
void ResMgrMachine::keepField(int spec, Element* e) {
    auto it = fields_.find(spec);
    if (it != fields_.end()) it->second->deallocate();
    fields_[spec] = e;
}

// The element stays owned by the record and lives only until the next keepField for the same spec,
// so use it under the machine's lock.
const Element* ResMgrMachine::field(int spec) const {
    auto it = fields_.find(spec);
    return it == fields_.end() ? nullptr : it->second;
}

// Uses the positions that flattenAdapters reads. The empty array stands in the members place: it
// keeps the heartbeat sixth and makes the entry count as an adapter of its own. The caller
// releases the result.
Element* ResMgrMachine::adaptersElement() const {
    ArrayElement* list = new ArrayElement(ZV_NULL);
    for (const RmAdapter& a : adapters) {
        ArrayElement* e = new ArrayElement(ZV_NULL);
        e->append(Element::allocate_string(a.name));
        e->append(Element::allocate_string(a.address));
        e->append(Element::allocate_string(a.netmask));
        e->append(Element::allocate_int(a.state));
        e->append(new ArrayElement(ZV_NULL));
        e->append(Element::allocate_int(a.heartbeat));
        list->append(e);
    }
    return list;
}

// Replaces the whole list, so an adapter missing from e is dropped, and an e that is not an array
// empties it. An earlier heartbeat is carried over only when both name and address match and the
// new entry's is unknown; a reported heartbeat wins.
void ResMgrMachine::takeAdapters(const Element* e) {
    std::vector<RmAdapter> fresh;
    flattenAdapters(e, fresh);
    // A new list keeps the heartbeat states the daemon knew for the same interfaces.
    for (RmAdapter& a : fresh)
        for (const RmAdapter& o : adapters)
            if (o.address == a.address && o.name == a.name && a.heartbeat == RM_HB_UNKNOWN)
                a.heartbeat = o.heartbeat;
    adapters = fresh;
}

// Writes tag and value pairs, name first, then the kept fields as reported, then the daemon's own
// values. Returns 0 at the first failed write, with the earlier pairs already in the stream.
int ResMgrMachine::encode(ZvStream& s) {
    static const char* const kFn = "virtual int ResMgrMachine::encode(ZvStream&)";
    // Releases the temporary element on failure too, so the early returns below leak nothing.
    auto put = [&](int spec, Element* e) {
        int ok = s.route(spec) && Element::route_encode(s, e);
        e->deallocate();
        return ok;
    };
    if (!put(SPEC_MACHINE_NAME, Element::allocate_string(name_))) return 0;
    for (auto& f : fields_) {
        int spec = f.first;
        // These three are written from the live members instead. After machine_down, for example,
        // the kept state field still holds the last reported text while startd_state() says
        // "Down".
        if (spec == SPEC_MACHINE_NAME || spec == kSpecStartdState || spec == kSpecAdapters) continue;
        if (!s.route(spec) || !Element::route_encode(s, f.second)) return 0;
    }
    if (!put(kSpecAdapters, adaptersElement())) return 0;
    if (!put(kSpecStartdState, Element::allocate_string(startd_state()))) return 0;
    if (!put(kSpecTimeStamp, Element::allocate_int64(time_stamp))) return 0;
    if (!put(kSpecResdFlags, Element::allocate_int(static_cast<int>(resd_flags)))) return 0;
    if (!put(kSpecScheddState, Element::allocate_int(schedd_state))) return 0;
    if (!put(kSpecResources, resourcesElement(resources))) return 0;
    if (!put(kSpecGroupInstance, Element::allocate_string(group_instance))) return 0;
    ArrayElement* counts = new ArrayElement(ZV_INT);
    for (int c : schedd_counts) counts->append(Element::allocate_int(c));
    if (!put(kSpecScheddCounts, counts)) return 0;
    if (!put(kSpecRsetSupport, Element::allocate_int(rset_support))) return 0;
    ArrayElement* exprs = new ArrayElement(ZV_STRING);
    for (const string& e : policy_expressions) exprs->append(Element::allocate_string(e));
    if (!put(kSpecPolicyExpressions, exprs)) return 0;
    (void)kFn;
    return 1;
}

void ResMgrMachine::set_connected(int on) {
    if (on)
        resd_flags |= RESD_CONNECTED;
    else
        resd_flags &= ~RESD_CONNECTED;
}

// Replaces the resources with the configured ones and remembers the configured CPU count, which
// startdInfo later hands to reconcileConsumables. Without a ConsumableCpus entry the count is 0;
// with several, the last one counts.
void ResMgrMachine::resdInit(std::vector<RmResource> configured) {
    dprintfx(0x20000, "Machine adapter list size is %d\n", static_cast<int>(adapters.size()));
    for (const RmAdapter& a : adapters)
        dprintfx(0x20000, "The adapter \"%s\" is in machine %s with type %s and isCurrent = %d\n",
                 a.name.c_str(), name_.c_str(), "ethernet", 1);
    resources = std::move(configured);
    initial_consumable_cpus = 0;
    for (const RmResource& r : resources)
        if (r.name == "ConsumableCpus") initial_consumable_cpus = static_cast<int>(r.initial);
}

// ---- scheduler

int ResMgrMachine::scheddInfo(const std::vector<char>& buffer) {
    dprintfx(0x20000, "SCHEDD update for \"%s\"\n", name_.c_str());
    lock_.p();
    XdrMemStream m(buffer.data(), buffer.size(), XdrMemStream::borrowed);
    m.decode();
    zv::RoutedRecord rec;
    // Everything is decoded into locals first, so a truncated report leaves the machine unchanged.
    // The record itself is not used, but it must be read to reach the counters behind it.
    int counters[kScheddCounters] = {};
    bool ok = zv::readRoutedRecord(m, rec) != 0;
    for (int i = 0; ok && i < kScheddCounters; ++i) ok = m.route(counters[i]) != 0;
    if (!ok) {
        dprintfx(D_ALWAYS, "Cannot receive machine from schedd\n");
        lock_.v();
        return 0;
    }
    // A fenced scheduler's report is dropped after decoding, before the time stamp, counters or
    // flags change, yet the call still returns 1 as handled.
    if (schedd_fenced) {
        dprintfx(D_ALWAYS, "SCHEDD update for \"%s\" discarded. Schedd has been fenced.\n", name_.c_str());
        lock_.v();
        return 1;
    }
    schedd_state = counters[kScheddStateIndex];
    for (int i = 0; i < kScheddCounters; ++i) schedd_counts[i] = counters[i];
    time_stamp = now();
    set_connected(1);
    // State 0 means up here and any other value means not up. A report of 0 with the up flag clear
    // leads to schedd_reset, a report of 3 with the flag set to schedd_down; otherwise the flag
    // already agrees and the queue lock is not needed.
    bool disagree = (schedd_state != 0 && has(RESD_SCHEDD_UP)) || (schedd_state == 0 && !has(RESD_SCHEDD_UP));
    if (disagree) {
        // update_queues_lock comes before a machine's lock in the lock order, so the machine's
        // lock is given up and taken again after it. Waiting for the queue lock while holding the
        // machine's could deadlock.
        lock_.v();
        ResMgrDaemon* d = ResMgrDaemon::theResMgr;
        if (d) d->update_queues_lock.p();
        lock_.p();
        // Tested again because another thread may have changed the state or the flag while the
        // machine's lock was free.
        if (schedd_state != 0 && has(RESD_SCHEDD_UP))
            schedd_down();
        else if (schedd_state == 0 && !has(RESD_SCHEDD_UP))
            schedd_reset(22);
        if (d) d->update_queues_lock.v();
    }
    lock_.v();
    return 1;
}

// Marks the scheduler up and sends it the full registration list. scheddInfo calls this holding
// update_queues_lock and the machine's lock; the registrations' lock comes after both in the
// order. The argument is not used.
void ResMgrMachine::schedd_reset(int) {
    if (!has(RESD_SCHEDD_UP)) dprintfx(D_ALWAYS, "Schedd on machine %s is up\n", name_.c_str());
    resd_flags |= RESD_SCHEDD_UP;
    schedd_state = 0;
    time_stamp = now();
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (!d) return;
    d->sendRegistrationList(this, 0, nullptr);
}

// Queues the event only while the up flag is set, then clears it, so repeated calls announce one
// outage once. State 7 is nonzero and so agrees with the cleared flag; it replaces a reported
// state such as 3, which stays visible in schedd_counts.
void ResMgrMachine::schedd_down() {
    if (has(RESD_SCHEDD_UP)) {
        dprintfx(D_ALWAYS, "Schedd on machine %s is down\n", name_.c_str());
        dprintfx(0x20000, "Send ZVR_JOB_MGR_DOWN_EVENT to all registered processes.\n");
        queue(nameEvent(RM_EVENT_JOBMGR_DOWN, name_));
    }
    resd_flags &= ~RESD_SCHEDD_UP;
    schedd_state = 7;
}

// Marks both daemons of the machine unavailable. Each event depends on its own up flag, so a
// machine with only its node daemon up raises just the machine down event, and a second call
// raises none.
void ResMgrMachine::machine_down() {
    dprintfx(D_ALWAYS, "Schedd on %s no longer available.\n", name_.c_str());
    set_connected(0);
    schedd_state = 7;
    time_stamp = now();
    if (has(RESD_STARTD_UP)) {
        resd_flags &= ~RESD_STARTD_UP;
        set_startd_state(string("Down"));
        dprintfx(D_ALWAYS, "Startd on machine %s is down\n", name_.c_str());
        dprintfx(0x20000, "Send ZVR_MACHINE_DOWN_EVENT for machine %s to all registered processes.\n",
                 name_.c_str());
        queue(nameEvent(RM_EVENT_MACHINE_DOWN, name_));
    }
    if (has(RESD_SCHEDD_UP)) schedd_down();
}

// ---- node daemon

int ResMgrMachine::decodeContext(ZvStream& s, bool adaptersOnly) {
    zv::RoutedRecord rec;
    if (!zv::readRoutedRecord(s, rec)) return 0;
    for (auto& f : rec.fields) {
        int spec = f.first;
        Element* e = f.second;
        if (spec == kSpecAdapters) {
            takeAdapters(e);
            // Adapters live in their own list and never enter the kept fields, which is why encode
            // rebuilds them.
            continue;
        }
        if (adaptersOnly) continue;
        if (spec == kSpecStartdState) {
            set_startd_state(e->to_string());
        } else if (spec == kSpecStartdConfigTime) {
            startd_config_time = e->to_int();
        } else if (spec == kSpecRegion && e->to_string().length()) {
            region = e->to_string();
        }
        // keepField will release what it stores, so it gets a copy rather than the record's own
        // element.
        keepField(spec, copyOf(e));
    }
    return 1;
}

// The buffer holds two records in a row, the group instance and then the machine context, and they
// must be read in that order.
int ResMgrMachine::startdInfo(const std::vector<char>& buffer) {
    dprintfx(0x20000, "STARTD update for \"%s\"\n", name_.c_str());
    XdrMemStream m(buffer.data(), buffer.size(), XdrMemStream::borrowed);
    m.decode();
    zv::RoutedRecord group;
    if (!zv::readRoutedRecord(m, group)) {
        dprintfx(D_ALWAYS, "Cannot receive ZvMachineGroupInstance update info from startd at %s\n",
                 name_.c_str());
        return 0;
    }
    // The machine's place among its group's instances, by the level it reports.
    const Element* level = group.find(SPEC_MGI_LEVEL);
    // The group names are copied under a short lock so that place() runs without the machine's
    // lock held.
    lock_.pr();
    string mgroup = machine_group, current = group_instance;
    lock_.v();
    string placed = ResMgrDaemon::theResMgr
                        ? ResMgrDaemon::theResMgr->machineGroups.place(
                              name_, mgroup, level ? level->to_string() : string(), current)
                        : current;
    lock_.p();
    group_instance = placed;
    // Saved before decodeContext overwrites it. With 100 stored and 101 reported, the comparison
    // below picks the configuration event; with 100 reported again, a plain update.
    int configTime = startd_config_time;
    if (!decodeContext(m, false)) {
        lock_.v();
        dprintfx(D_ALWAYS, "Cannot receive update info from startd at %s\n", name_.c_str());
        return 0;
    }
    time_stamp = now();
    int type;
    // The first report after the node daemon was down counts as a configuration change even when
    // the configuration time is the same.
    if (!has(RESD_STARTD_UP)) {
        resd_flags |= RESD_STARTD_UP;
        dprintfx(D_ALWAYS, "Marking startd available in machine object for %s\n", name_.c_str());
        dprintfx(0x20000, "Send ZVR_MACHINE_CONFIG_EVENT for machine %s to all registered processes.\n",
                 name_.c_str());
        type = RM_EVENT_MACHINE_CONFIG;
    } else if (configTime != startd_config_time) {
        dprintfx(0x20000, "Send ZVR_MACHINE_CONFIG_EVENT for machine %s to all registered processes.\n",
                 name_.c_str());
        type = RM_EVENT_MACHINE_CONFIG;
    } else {
        dprintfx(0x20000, "Send ZVR_MACHINE_UPDATE_EVENT for machine %s to all registered processes.\n",
                 name_.c_str());
        type = RM_EVENT_MACHINE_UPDATE;
    }
    // Filled from the kept fields, so a value missing from this report falls back to the last one
    // received. This has to follow decodeContext.
    ReportedCapacity rep;
    if (const Element* cpus = field(kSpecCpus)) rep.cpus = cpus->to_int();
    rep.realMemory = int64Field(*this, kSpecRealMemory);
    rep.totalRealMemory = int64Field(*this, kSpecTotalRealMemory);
    rep.swap = int64Field(*this, kSpecSwap);
    rep.largePageSize = int64Field(*this, kSpecLargePageSize);
    rep.largePageCount = int64Field(*this, kSpecLargePageCount);
    ConsumablePolicy policy =
        ResMgrDaemon::theResMgr ? ResMgrDaemon::theResMgr->consumablePolicy() : ConsumablePolicy();
    // Changes resources in place, so it runs before the machine's lock is released.
    reconcileConsumables(resources, initial_consumable_cpus, rep, policy, enforces_resources != 0);
    lock_.v();
    RmEvent* e = RmEvent::allocate(type);
    static_cast<RmMachineEvent*>(e)->router.addHost(this);
    queue(e);
    return 1;
}

// Takes only the adapter list from the message: the time stamp, the up flags and the other fields
// stay as they are.
int ResMgrMachine::sendAllAdapters(const std::vector<char>& buffer) {
    XdrMemStream m(buffer.data(), buffer.size(), XdrMemStream::borrowed);
    m.decode();
    lock_.p();
    // Every adapter is not current until the new list names it.
    std::vector<RmAdapter> before = adapters;
    int ok = decodeContext(m, true);
    if (!ok) {
        adapters = before;
        dprintfx(D_ALWAYS,
                 "SendAllAdaptersInboundTransaction::do_command: Error receiving machine context from Startd "
                 "at %s\n",
                 name_.c_str());
    }
    lock_.v();
    dprintfx(0x20000, "Send ZVR_MACHINE_UPDATE_ADAPTER_EVENT for machine %s to all registered processes.\n",
             name_.c_str());
    RmEvent* e = RmEvent::allocate(RM_EVENT_MACHINE_UPDATE_ADAPTER);
    static_cast<RmMachineEvent*>(e)->router.addHost(this);
    queue(e);
    return ok;
}
