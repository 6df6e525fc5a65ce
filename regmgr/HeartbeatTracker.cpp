// Heartbeat bookkeeping of the region manager (see HeartbeatTracker.h).
#include "HeartbeatTracker.h"

#include <algorithm>
#include <ctime>

#include "base/dprintf.h"

namespace {

// Follows the heartbeats of the adapters of a region's machines, counts the adapters of each
// subnet by status and queues status changes for a sender. rebuildMachine enters a machine's
// adapters in path_ as HB_UNKNOWN and builds the map that pairs them with local adapters of the
// same subnet, so setLocalAdapters has to come first. heartbeatsReceived then turns adapters and
// machines up, while missPass turns silent ones down. Both append to status_changes_ and post
// status_event_; takeStatusChanges and heartbeatMachines turn the queue into records. Locks nest
// in the order status_lock_, path lock, adapter lock, subnet_lock_, and a machine is locked after
// the path lock is released.
bool countable(const string& subnet) { return subnet.length() > 0 && subnet != "0.0.0.0"; }

string subnetOf(const ZvAdapter& a) {
    string s;
    ZvAdapterHeartbeat::getSubnet(a.address, a.netmask, s);
    return s;
}

bool debug() { return (dprintf_flags() & D_FULLDEBUG) != 0; }

}  // namespace

HeartbeatTracker::HeartbeatTracker() : path_(adapterIpAddressCompare) {
    // Times in this class are whole seconds since the epoch, the unit in which missPass adds the
    // interval to the last heartbeat.
    clock = [] { return static_cast<int64_t>(std::time(nullptr)); };
    downInterfaces = [](std::vector<ZvAdapterConfig::DownInterface>& out) {
        return ZvAdapterConfig::getListOfDownInterfaces(out);
    };
}

HeartbeatTracker::~HeartbeatTracker() = default;

void HeartbeatTracker::setLocalAdapters(const string& machine, const std::vector<ZvAdapter>& a) {
    std::lock_guard<std::mutex> g(local_lock_);
    local_machine_ = machine;
    local_adapters_ = a;
}

string HeartbeatTracker::localMachine() {
    std::lock_guard<std::mutex> g(local_lock_);
    return local_machine_;
}

std::vector<ZvAdapter> HeartbeatTracker::localAdapters() {
    std::lock_guard<std::mutex> g(local_lock_);
    return local_adapters_;
}

// ---- the path

int HeartbeatTracker::addAdapterToStatusPath(RegMgrAdapter* r) {
    static const char* const kFn = "int RegMgrAdapter::addAdapterToStatusPath()";
    // The status is put back to HB_UNKNOWN before the adapter is enqueued, because the subnet
    // counts below enter it under that status and a later change subtracts it from there. Returns
    // 0 when the path refuses the address, 1 otherwise, also for an adapter whose subnet is not
    // counted.
    string subnet = subnetOf(r->adapter);
    r->adapter.heartbeat = HB_UNKNOWN;
    if (debug())
        dprintfx(
            D_JOB,
            "HB: %s: %s added to subnet; Config state is %s; Heartbeat status is %s; Enqueuing to adapter "
            "status path\n",
            kFn, r->address().c_str(), adapterConnectionStateName(r->adapter.state),
            heartbeatStatusName(r->adapter.heartbeat));
    // Counted only once it is in the path, so a duplicate address leaves the counts alone.
    if (!path_.enqueue(r, r->address().c_str())) return 0;
    if (countable(subnet)) addInterfaceToSubnet(subnet, HB_UNKNOWN);
    return 1;
}

// Takes no path lock itself; removeAllAdaptersOfMachine holds it around the call. That exclusive
// hold also keeps out setAdapterHeartbeatReceived and missPass, so the status read here is the one
// under which the subnet counts hold the adapter.
int HeartbeatTracker::removeAdapterFromStatusPath(const string& address) {
    static const char* const kFn = "int RegMgrAdapter::removeAdapterFromStatusPath(const string&)";
    RegMgrAdapter* r = path_.do_find(address.c_str());
    if (!r) return 0;
    string subnet = subnetOf(r->adapter);
    // Must come before the dequeue, while the adapter's address, netmask and status can still be
    // read.
    if (countable(subnet)) removeInterfaceFromSubnet(subnet, r->adapter.heartbeat);
    if (debug())
        dprintfx(D_JOB,
                 "HB: %s: %s removed from subnet; Config state is %s; Heartbeat status is %s; Dequeuing from "
                 "adapter status path\n",
                 kFn, address.c_str(), adapterConnectionStateName(r->adapter.state),
                 heartbeatStatusName(r->adapter.heartbeat));
    // Gives back the reference do_find took. From here on r must not be used, which is why the
    // dequeue goes by the address.
    r->rel_ref(nullptr);
    int removed = path_.do_dequeue(address.c_str());
    if (!removed)
        dprintfx(D_ALWAYS, "HB: %s: Adapter %s was not found in status tree\n", kFn, address.c_str());
    return removed;
}

void HeartbeatTracker::removeAllAdaptersOfMachine(const string& machine) {
    SemaphoreGuard g(path_.lock());
    // The addresses are copied first, since removing entries inside forEach would change the path
    // during its own walk. The copies also stay valid once the adapters that held the originals
    // are gone.
    std::vector<string> addresses;
    path_.forEach([&](RegMgrAdapter* r) {
        if (r->machine == machine) addresses.push_back(r->address());
    });
    for (const string& a : addresses) removeAdapterFromStatusPath(a);
}

void HeartbeatTracker::resetAllAdaptersHeartbeatStatus() {
    SemaphoreGuard g(path_.lock(), SemaphoreGuard::READ);
    // The missed count and the last heartbeat time are kept, so an adapter that stays silent is
    // found down again by missPass without going through all the retries anew.
    path_.forEach([&](RegMgrAdapter* r) {
        SemaphoreGuard rl(r->lock);
        int was = r->adapter.heartbeat;
        if (was == HB_UNKNOWN) return;
        string subnet = subnetOf(r->adapter);
        if (countable(subnet)) interfaceStatusChangeOnSubnet(subnet, was, HB_UNKNOWN);
        r->adapter.heartbeat = HB_UNKNOWN;
    });
    // A subnet is down only while all of its interfaces are known to be down.
    SemaphoreGuard sl(subnet_lock_);
    // A change to HB_UNKNOWN does not touch subnet_up, so it is brought up to date here. A subnet
    // with total 2 and down 2 was marked down; after the loop above it has down 0 and unknown 2,
    // and 0 < 2 sets it up again. An entry with total 0 keeps its mark.
    for (auto& t : subnets_)
        if (t.second.down < t.second.total) t.second.subnet_up = 1;
}

// Copies the three values under the adapter's lock, so they belong to the same moment. For an
// unknown address it returns false and leaves the arguments as they were.
bool HeartbeatTracker::record(const string& address, int& state, int& missed, int64_t& last) {
    SemaphoreGuard g(path_.lock(), SemaphoreGuard::READ);
    RegMgrAdapter* r = path_.do_find(address.c_str());
    if (!r) return false;
    {
        SemaphoreGuard rl(r->lock, SemaphoreGuard::READ);
        state = r->adapter.heartbeat;
        missed = r->missed;
        last = r->last_heartbeat;
    }
    r->rel_ref(nullptr);
    return true;
}

// ---- subnets

int HeartbeatTracker::addInterfaceToSubnet(const string& subnet, int state) {
    if (!countable(subnet)) return -1;
    SemaphoreGuard g(subnet_lock_);
    // The first interface of a subnet creates its entry. An unexpected state is counted in the
    // total alone, and removeInterfaceFromSubnet treats it the same way, so the two stay balanced.
    SubnetTracker& t = subnets_[subnet];
    if (t.name.length() == 0) t.name = subnet;
    switch (state) {
        case HB_UP:
            ++t.up;
            t.subnet_up = 1;
            break;
        case HB_DOWN:
            ++t.down;
            break;
        case HB_UNKNOWN:
            ++t.unknown;
            break;
        default:
            break;
    }
    ++t.total;
    return 1;
}

// The state has to be the one under which the interface is counted at present, or the counters no
// longer add up to the total. The entry stays in the map when its total reaches 0. A subnet that
// is not in the map is logged and still gives 1; -1 means the subnet is not one that is counted.
int HeartbeatTracker::removeInterfaceFromSubnet(const string& subnet, int state) {
    if (!countable(subnet)) return -1;
    SemaphoreGuard g(subnet_lock_);
    auto it = subnets_.find(subnet);
    if (it == subnets_.end()) {
        dprintfx(D_ALWAYS, "HB: Subnet %s was not found in subnet map\n", subnet.c_str());
        return 1;
    }
    SubnetTracker& t = it->second;
    switch (state) {
        case HB_UP:
            --t.up;
            break;
        case HB_DOWN:
            --t.down;
            break;
        case HB_UNKNOWN:
            --t.unknown;
            break;
        default:
            break;
    }
    --t.total;
    return 1;
}

// Moves one interface from one counter to another and leaves the total alone. Callers hold the
// adapter's lock and set its heartbeat field right after the call, so that the field and the
// counters agree for whoever locks the adapter next.
void HeartbeatTracker::interfaceStatusChangeOnSubnet(const string& subnet, int from, int to) {
    if (!countable(subnet)) return;
    if (debug())
        dprintfx(D_JOB, "%s Adapter Status Change subnet(%s); old=%s; new=%s\n",
                 "interfaceStatusChangeOnSubnet", subnet.c_str(), heartbeatStatusName(from),
                 heartbeatStatusName(to));
    SemaphoreGuard g(subnet_lock_);
    auto it = subnets_.find(subnet);
    if (it == subnets_.end()) {
        dprintfx(D_ALWAYS, "HB: interfaceStatusChangeOnSubnet(): Subnet %s was not found in subnet map\n",
                 subnet.c_str());
        return;
    }
    SubnetTracker& t = it->second;
    switch (from) {
        case HB_UP:
            --t.up;
            break;
        case HB_DOWN:
            --t.down;
            break;
        case HB_UNKNOWN:
            --t.unknown;
            break;
        default:
            break;
    }
    switch (to) {
        case HB_UP:
            ++t.up;
            // One interface that is up is enough for the subnet to be up, whatever the others are.
            t.subnet_up = 1;
            break;
        case HB_DOWN:
            ++t.down;
            // The subnet goes down with its last interface. With total 2, unknown 1 and down 1,
            // the change of the second from HB_UNKNOWN to HB_DOWN gives down 2, equal to the
            // total. An interface still unknown keeps the subnet from being marked down.
            if (t.down == t.total) t.subnet_up = 0;
            break;
        case HB_UNKNOWN:
            ++t.unknown;
            break;
        default:
            break;
    }
}

void HeartbeatTracker::updateDownSubnetList() {
    std::vector<string> down;
    {
        SemaphoreGuard g(subnet_lock_);
        down_subnets_.clear();
        for (auto& t : subnets_)
            if (t.second.subnet_up == 0) down_subnets_.push_back(t.first);
        // The mails are sent from a copy after subnet_lock_ is released, so a slow mail callback
        // does not hold up the counting. The list is built anew on each call, so a subnet that
        // stays down is mailed again at every missPass, unlike an own interface in
        // checkOwnInterfaces.
        down = down_subnets_;
    }
    for (const string& s : down) {
        dprintfx(D_JOB, "Sending region manager subnet failure mail notification to administrators.\n");
        if (mailSubnetDown) mailSubnetDown(s);
    }
}

bool HeartbeatTracker::subnet(const string& name, SubnetTracker& out) {
    SemaphoreGuard g(subnet_lock_, SemaphoreGuard::READ);
    auto it = subnets_.find(name);
    if (it == subnets_.end()) return false;
    out = it->second;
    return true;
}

std::vector<string> HeartbeatTracker::downSubnets() {
    SemaphoreGuard g(subnet_lock_, SemaphoreGuard::READ);
    return down_subnets_;
}

// ---- region machines

void HeartbeatTracker::addRegionMachine(const string& name) {
    SemaphoreGuard g(machines_lock_);
    // The check for the name makes repeated calls harmless: rebuildMachine adds the same machine
    // through generateHeartbeatMap and once more itself.
    if (std::find(region_machines_.begin(), region_machines_.end(), name) == region_machines_.end())
        region_machines_.push_back(name);
}

void HeartbeatTracker::removeRegionMachine(const string& name) {
    SemaphoreGuard g(machines_lock_);
    auto it = std::find(region_machines_.begin(), region_machines_.end(), name);
    if (it != region_machines_.end()) region_machines_.erase(it);
}

std::vector<string> HeartbeatTracker::regionMachines() {
    SemaphoreGuard g(machines_lock_, SemaphoreGuard::READ);
    return region_machines_;
}

// ---- command 120

ZvAdapterHeartbeat* HeartbeatTracker::rebuildMachine(RegMgrMachine* m, int& rc) {
    const string name = m->name();
    removeAllAdaptersOfMachine(name);
    int64_t t = now();
    zv::forEachInterface(m->adapters, [&](ZvAdapter& a) {
        // Set on the machine's own record as well, before the copy for the path is made, so both
        // start from the same status. An adapter that is not watchable gets the status but does
        // not enter the path.
        a.heartbeat = HB_UNKNOWN;
        if (debug())
            dprintfx(D_JOB,
                     "HB: Received adapter from %s:\n\t name(%s)\n\t address(%s)\n\t netmask (%s)\n\t config "
                     "state(%s)\n",
                     name.c_str(), a.name.c_str(), a.address.c_str(), a.netmask.c_str(),
                     adapterConnectionStateName(a.state));
        if (!a.watchable()) {
            if (debug())
                dprintfx(D_JOB, "HB: Ignoring this adapter due to invalid IPv4 address or netmask\n");
            return;
        }
        RegMgrAdapter* r = new RegMgrAdapter(a, name, t);
        // This reference keeps r alive during the call even when the path refuses it as a
        // duplicate. After rel_ref nothing here uses r.
        r->get_ref("HeartbeatTracker::rebuildMachine");
        addAdapterToStatusPath(r);
        r->rel_ref("HeartbeatTracker::rebuildMachine");
    });
    dprintfx(D_JOB, "HB: (%s) Set initial machine heartbeat status to UNKNOWN\n", name.c_str());
    m->setMachineHeartbeatStatusValue(HB_UNKNOWN);
    ZvAdapterHeartbeat* map = generateHeartbeatMap(m, rc);
    // Done whether or not any local adapter shares a subnet with the machine or the map had a
    // failure.
    addRegionMachine(name);
    return map;
}

// One adapter whose subnet cannot be determined sets rc to -1, but the others are still paired and
// the map is returned in any case, so a caller has to look at rc and not at the pointer.
ZvAdapterHeartbeat* HeartbeatTracker::generateHeartbeatMap(RegMgrMachine* m, int& rc) {
    rc = 0;
    ZvAdapterHeartbeat* map = new ZvAdapterHeartbeat();
    map->get_ref("HeartbeatTracker::generateHeartbeatMap");
    zv::forEachInterface(m->adapters, [&](const ZvAdapter& a) {
        if (!a.watchable()) return;
        string subnet;
        if (ZvAdapterHeartbeat::getSubnet(a.address, a.netmask, subnet) < 1) {
            if (debug())
                dprintfx(D_ADAPTER, "HB: getSubnet() failed. Unable to determine subnet id for %s.\n",
                         a.address.c_str());
            rc = -1;
            return;
        }
        if (insertMatchedHeartbeatPairs(map, a.address, subnet) > 0) addRegionMachine(m->name());
    });
    // Each setting is read once, so that the value logged and the value put into the map are the
    // same even if the setting changes meanwhile.
    const int p = port, i = interval;
    dprintfx(D_FULLDEBUG, "HB: Setting adapter heartbeat port to %d\n", p);
    map->setPort(p);
    dprintfx(D_FULLDEBUG, "HB: Setting adapter heartbeat interval to %d\n", i);
    map->setInterval(i);
    map->dump(D_JOB);
    return map;
}

int HeartbeatTracker::insertMatchedHeartbeatPairs(ZvAdapterHeartbeat* map, const string& nodeAddress,
                                                  const string& nodeSubnet) {
    static const char* const kFn = "int RegMgrDaemon::insertMatchedHeartbeatPairs()";
    // Works on a copy, so local_lock_ is not held while the pairs are inserted.
    std::vector<ZvAdapter> local = localAdapters();
    dprintfx(D_JOB, "%s for recvMachine %s. Adapter list size=%d\n", kFn, localMachine().c_str(),
             static_cast<int>(local.size()));
    // The result tells whether the subnets could be evaluated, not whether a pair was inserted: it
    // stays 1 when no local adapter matches. The walk cannot be stopped early, so after a failure
    // the test of rc makes it pass over the remaining adapters. Pairs inserted before the failure
    // stay in the map.
    int rc = 1;
    zv::forEachInterface(local, [&](const ZvAdapter& a) {
        if (rc < 0 || !a.watchable()) return;
        string subnet;
        if (ZvAdapterHeartbeat::getSubnet(a.address, a.netmask, subnet) < 0) {
            dprintfx(D_ALWAYS, "HB: %s: getSubnet() failed. Unable to evaluate subnet for %s; netmask %s\n",
                     kFn, a.address.c_str(), a.netmask.c_str());
            rc = -1;
            return;
        }
        if (ZvAdapterHeartbeat::matchSubnet(nodeSubnet, subnet) > 0) {
            if (debug())
                dprintfx(D_ADAPTER, "HB: matchSubnet(%s, %s) success. inserting %s and %s.\n",
                         nodeSubnet.c_str(), subnet.c_str(), nodeAddress.c_str(), a.address.c_str());
            map->insertHeartbeatPair(nodeAddress, a.address);
        }
    });
    return rc;
}

// ---- heartbeats

void HeartbeatTracker::setMachineInterface(const string& machine, const string& address, int state,
                                           bool machineUp) {
    static const char* const kFn = "HeartbeatTracker::setMachineInterface";
    RegMgrMachine* m = RegMgrMachine::find(machine);
    if (!m) {
        // Logged for a missed heartbeat alone; on the other path setAdapterHeartbeatReceived has
        // already looked the machine up.
        if (!machineUp) dprintfx(D_ALWAYS, "HB: Machine was not found for hostname %s\n", machine.c_str());
        return;
    }
    m->lock(kFn);
    m->setInterfaceHeartbeat(address, state);
    // One interface that is up makes the machine up at once. One that goes down says nothing about
    // the machine, as another may still be up; missPass decides that after looking at all of them.
    if (machineUp) m->setMachineHeartbeatStatusValue(HB_UP);
    m->unlock(kFn);
}

// Returns the machine's name when this heartbeat turned the adapter to HB_UP, and an empty string
// otherwise: for an unknown address, an adapter without a known machine, or one that was up
// already. Thus a steady stream of heartbeats queues no status changes.
string HeartbeatTracker::setAdapterHeartbeatReceived(const string& address, int64_t when) {
    static const char* const kFn = "RegMgrAdapter::setAdapterHeartbeatReceived";
    string machine;
    bool changed = false;
    {
        SemaphoreGuard g(path_.lock(), SemaphoreGuard::READ);
        dprintfx(D_JOB, "HB: Locating adapter %s in status tree\n", address.c_str());
        RegMgrAdapter* r = path_.do_find(address.c_str());
        if (!r) {
            g.release();
            dprintfx(D_ALWAYS, "HB: %s: unknown interface %s at %lld\n", kFn, address.c_str(),
                     static_cast<long long>(when));
            return string("");
        }
        {
            SemaphoreGuard rl(r->lock);
            // Every heartbeat restarts the count, also when the status does not change. The time
            // stored is the one that came with the heartbeat, not the present one, so a batch
            // handled late does not make an adapter look fresher than it is.
            r->missed = 0;
            r->last_heartbeat = when;
            machine = r->machine;
            if (r->adapter.heartbeat != HB_UP) {
                string subnet = subnetOf(r->adapter);
                if (countable(subnet)) interfaceStatusChangeOnSubnet(subnet, r->adapter.heartbeat, HB_UP);
                r->adapter.heartbeat = HB_UP;
                changed = true;
            }
        }
        if (debug())
            dprintfx(D_JOB, "HB: Updated %s: hb time is %lld, missed count is %d\n", address.c_str(),
                     static_cast<long long>(when), 0);
        r->rel_ref(nullptr);
    }
    if (machine.length() == 0) {
        dprintfx(D_ALWAYS, "HB: %s: Machine not found for the interface %s\n", kFn, address.c_str());
        return string("");
    }
    if (!changed) return string("");
    if (!RegMgrMachine::find(machine)) return string("");
    // Called after the block above has released the path and adapter locks, so the machine lock is
    // not nested in them.
    setMachineInterface(machine, address, HB_UP, true);
    return machine;
}

void HeartbeatTracker::heartbeatsReceived(const std::vector<Heartbeat>& batch) {
    static const char* const kFn = "void RegMgrDaemon::adapterStatusUpdate()";
    if (debug())
        dprintfx(D_JOB, "HB: %s:: Heartbeat queue size is %d\n", kFn, static_cast<int>(batch.size()));
    bool queued = false;
    for (const Heartbeat& h : batch) {
        if (debug())
            dprintfx(D_JOB, "HB: %s:: Updating %s, hb time %ld, queue size %d\n", kFn, h.first.c_str(),
                     static_cast<long>(h.second), static_cast<int>(batch.size()));
        string name = setAdapterHeartbeatReceived(h.first, h.second);
        if (name.length() == 0) continue;
        if (debug())
            dprintfx(D_JOB, "HB: %s:: Queuing machine %s, ip addr %s, hb time %lld to status change queue\n",
                     kFn, name.c_str(), h.first.c_str(), static_cast<long long>(h.second));
        // Queued after the path lock is released: missPass takes status_lock_ first and the path
        // lock inside it, and the opposite order here could deadlock.
        queueStatusChange(name, h.first);
        queued = true;
    }
    if (queued) {
        dprintfx(D_JOB, "HB: %s: Posting status change event\n", kFn);
        // Posted once after the whole batch, so the entries can be taken together.
        status_event_.post_ready();
    }
}

void HeartbeatTracker::missPass() {
    static const char* const kFn = "virtual void RegMgrDaemon::StatusManagementTimer::IntervalAction()";
    dprintfx(D_TRANSARRIVAL, "%s entered\n", kFn);
    const int64_t every = interval;
    const int64_t max = retries;
    // Held to the end of the pass, so takeStatusChanges waits until the machines' statuses below
    // are settled and cannot take entries whose machine has not been judged yet.
    SemaphoreGuard queueLock(status_lock_);
    std::vector<StatusChange> down;
    {
        SemaphoreGuard g(path_.lock(), SemaphoreGuard::READ);
        path_.forEach([&](RegMgrAdapter* r) {
            SemaphoreGuard rl(r->lock);
            // An adapter already down is passed over, so its change is counted and queued once.
            // One that is still HB_UNKNOWN is checked like one that is up, which is how an adapter
            // never heard from gets down.
            if (r->adapter.heartbeat == HB_DOWN) return;
            // With an interval of 30, 3 retries and a last heartbeat at 1000, the limits are 1030,
            // 1060 and 1090. Passes at 1031, 1061 and 1091 raise the count to 1, 2 and 3, and the
            // third turns the adapter down. A pass at exactly 1030 counts nothing, and a late pass
            // adds one miss, however many intervals went by.
            int64_t next = (static_cast<int64_t>(r->missed) + 1) * every + r->last_heartbeat;
            int64_t t = now();
            if (debug())
                dprintfx(D_JOB, "HB: Checking status of %s. last %lld; next  %lld; current %lld\n",
                         r->address().c_str(), static_cast<long long>(r->last_heartbeat),
                         static_cast<long long>(next), static_cast<long long>(t));
            if (!(next < t)) return;
            // The count stops at one above the retries. It gets there when
            // resetAllAdaptersHeartbeatStatus made a down adapter unknown and the adapter stays
            // silent.
            if (r->missed <= max) ++r->missed;
            if (debug())
                dprintfx(D_JOB, "HB: %s missed heartbeat; missed %d; max %d\n", r->address().c_str(),
                         r->missed, static_cast<int>(max));
            if (r->missed < max) return;
            string subnet = subnetOf(r->adapter);
            if (countable(subnet)) interfaceStatusChangeOnSubnet(subnet, r->adapter.heartbeat, HB_DOWN);
            r->adapter.heartbeat = HB_DOWN;
            // Appended directly, as this method already holds status_lock_, which
            // queueStatusChange would take again. The separate list has the adapters of this pass
            // alone, while status_changes_ may also hold entries from heartbeatsReceived.
            status_changes_.emplace_back(r->machine, r->address());
            down.emplace_back(r->machine, r->address());
        });
    }
    // Has to come before the loop over the queue, which judges each machine by the interface
    // statuses set here.
    for (const StatusChange& d : down) setMachineInterface(d.first, d.second, HB_DOWN, false);
    updateDownSubnetList();
    if (status_changes_.empty()) {
        dprintfx(D_TRANSARRIVAL, "%s exiting(%d)\n", kFn, 1);
        return;
    }
    if (debug())
        for (size_t i = 0; i < status_changes_.size(); ++i)
            dprintfx(D_JOB, "HB:%s:: Status change queue entry[%d]: machine=%s ipaddr=%s\n", kFn,
                     static_cast<int>(i), status_changes_[i].first.c_str(),
                     status_changes_[i].second.c_str());
    for (const StatusChange& c : status_changes_) {
        if (debug())
            dprintfx(D_JOB, "HB:%s:: Filtering status change queue; machine = %s ipaddr = %s\n", kFn,
                     c.first.c_str(), c.second.c_str());
        RegMgrMachine* m = RegMgrMachine::find(c.first);
        if (!m) continue;
        m->lock(kFn);
        // Points into the machine's adapters, so it is valid just while the machine is locked.
        const ZvAdapter* upIf = nullptr;
        zv::forEachInterface(m->adapters, [&](const ZvAdapter& a) {
            if (upIf || !a.watchable()) return;
            dprintfx(D_JOB, "HB: checking status of %s\n", a.name.c_str());
            if (a.heartbeat == HB_UP) upIf = &a;
        });
        int state = m->machineHeartbeatStatusValue();
        if (upIf && debug())
            dprintfx(D_JOB, "HB: Machine (%s) is HB_UP since Interface(%s) is HB_UP\n", c.first.c_str(),
                     upIf->name.c_str());
        // A machine with one adapter down and another up stays HB_UP; it goes down when none of
        // its watchable adapters is up. A machine still HB_UNKNOWN without such an adapter stays
        // unknown.
        if (state == HB_UP && !upIf) {
            dprintfx(D_JOB, "HB: Setting machine %s to HB_DOWN state\n", c.first.c_str());
            m->setMachineHeartbeatStatusValue(HB_DOWN);
        } else if (state != HB_UP && upIf) {
            if (debug()) dprintfx(D_JOB, "HB: Setting machine %s to HB_UP state\n", c.first.c_str());
            m->setMachineHeartbeatStatusValue(HB_UP);
        }
        m->unlock(kFn);
    }
    // The entries stay queued until takeStatusChanges removes them, so a later pass goes over them
    // again and posts again.
    status_event_.post_ready();
    dumpAll();
    dprintfx(D_TRANSARRIVAL, "%s exiting(%d)\n", kFn, 2);
}

// ---- the status sender

void HeartbeatTracker::queueStatusChange(const string& machine, const string& address) {
    SemaphoreGuard g(status_lock_);
    status_changes_.emplace_back(machine, address);
}

std::vector<HeartbeatTracker::StatusChange> HeartbeatTracker::takeStatusChanges() {
    SemaphoreGuard g(status_lock_);
    std::vector<StatusChange> out;
    // The swap and the reset happen under one lock, and heartbeatsReceived posts after queuing, so
    // an entry added after the swap gets a post of its own. A post can also arrive after its
    // entries were taken, so an empty result is possible.
    out.swap(status_changes_);
    status_event_.reset();
    return out;
}

size_t HeartbeatTracker::statusChangeCount() {
    SemaphoreGuard g(status_lock_);
    return status_changes_.size();
}

std::vector<ZvHeartbeatMachine> HeartbeatTracker::heartbeatMachines(
    const std::vector<StatusChange>& changes) {
    static const char* const kFn = "SendHeartbeatStatus::SendHeartbeatStatus";
    std::vector<ZvHeartbeatMachine> out;
    std::vector<RegMgrMachine*> seen;
    for (const StatusChange& c : changes) {
        RegMgrMachine* m = RegMgrMachine::find(c.first);
        // Several adapters of one machine may have changed, but the machine gets one record, at
        // the place of its first change. The record shows the machine as it is now, not as it was
        // when the change was queued. Names without a machine are left out.
        if (!m || std::find(seen.begin(), seen.end(), m) != seen.end()) continue;
        seen.push_back(m);
        m->readLock(kFn);
        out.push_back(m->heartbeatRecord());
        m->unlock(kFn);
    }
    return out;
}

void HeartbeatTracker::checkOwnInterfaces() {
    SemaphoreGuard g(own_check_lock_);
    int64_t t = now();
    // Zero means no check was made yet. With an interval of 30 and a check at 1000, a call at 1029
    // returns and one at 1030 checks. The time is stored before the query, so a failed query also
    // waits a full interval, and own_down_ is then kept as it was.
    if (last_own_check_ != 0 && t - last_own_check_ < interval) return;
    last_own_check_ = t;
    std::vector<ZvAdapterConfig::DownInterface> list;
    int rc = downInterfaces ? downInterfaces(list) : 0;
    if (rc < 0) {
        dprintfx(D_ALWAYS, "HB: getListOfDownInterfaces() failed.\n");
        return;
    }
    if (rc == 0) {
        for (const string& n : own_down_)
            dprintfx(D_JOB, "Region manager adapter %s has been Up now.\n", n.c_str());
        own_down_.clear();
        return;
    }
    auto listed = [&](const string& n) {
        for (const auto& e : list)
            if (e.first == n) return true;
        return false;
    };
    // own_down_ holds the interfaces already reported. Those no longer listed as down are erased,
    // so that their next failure is mailed again. erase returns the following position, which is
    // why the iterator is advanced by hand.
    for (auto it = own_down_.begin(); it != own_down_.end();) {
        if (listed(*it)) {
            ++it;
            continue;
        }
        dprintfx(D_JOB, "Region manager adapter %s has been UP now.\n", it->c_str());
        it = own_down_.erase(it);
    }
    for (const auto& e : list) {
        string subnet;
        ZvAdapterHeartbeat::getSubnet(e.second.first, e.second.second, subnet);
        // An interface that stays down is mailed once, at the check that first finds it.
        if (std::find(own_down_.begin(), own_down_.end(), e.first) != own_down_.end()) continue;
        own_down_.push_back(e.first);
        dprintfx(D_JOB, "Sending region manager adapter failure mail notification to administrators.\n");
        if (mailAdapterDown) mailAdapterDown(e.first, e.second.first, subnet);
    }
}

std::vector<string> HeartbeatTracker::ownDownInterfaces() {
    SemaphoreGuard g(own_check_lock_);
    return own_down_;
}

// ---- dumps

void HeartbeatTracker::dumpAdapterStatusPath() {
    // Returns before taking the lock and walking the path when the output would not be printed.
    if (!(dprintf_flags() & D_JOB)) return;
    dprintfx(D_JOB, "HB:dump :=================================\n");
    dprintfx(D_JOB, "HB:dump: ADAPTER STATUS TREE DUMP\n");
    dprintfx(D_JOB, "HB:dump: =================================\n");
    SemaphoreGuard g(path_.lock(), SemaphoreGuard::READ);
    if (path_.count() == 0)
        dprintfx(D_JOB, "HB:dump: No adapters were found in the status path at this time\n");
    path_.forEach([&](RegMgrAdapter* r) {
        SemaphoreGuard rl(r->lock, SemaphoreGuard::READ);
        const ZvAdapter& a = r->adapter;
        time_t last = static_cast<time_t>(r->last_heartbeat);
        char when[64] = {0};
        ctime_r(&last, when);
        RegMgrMachine* m = RegMgrMachine::find(r->machine);
        // A machine that cannot be found is shown as UNKNOWN.
        int ms = m ? m->machineHeartbeatStatusValue() : HB_UNKNOWN;
        dprintfx(D_JOB, "HB:dump: >>>>>>>>>>>>>>>>>>>>>>>>>>\n");
        dprintfx(D_JOB, "HB:dump: \tAdapter name      : %s\n", a.name.c_str());
        dprintfx(D_JOB, "HB:dump: \tInterface name    : %s\n", a.name.c_str());
        dprintfx(D_JOB, "HB:dump: \tIP Address        : %s\n", a.address.c_str());
        dprintfx(D_JOB, "HB:dump: \tNetmask           : %s\n", a.netmask.c_str());
        dprintfx(D_JOB, "HB:dump: \tIPv6 Address      : %s\n", "");
        dprintfx(D_JOB, "HB:dump: \tNetmask v6        : %s\n", "");
        dprintfx(D_JOB, "HB:dump: \tConfig State      : %s\n", adapterConnectionStateName(a.state));
        dprintfx(D_JOB, "HB:dump: \tConnection State  : %s\n", adapterConnectionStateName(a.state));
        dprintfx(D_JOB, "HB:dump: \tHeartbeat Status  : %s\n", heartbeatStatusName(a.heartbeat));
        // The format has no newline because the text from ctime_r ends with one.
        dprintfx(D_JOB, "HB:dump: \tLast Heartbeat at : %s", when);
        dprintfx(D_JOB, "HB:dump: \tMissed count      : %d\n", r->missed);
        dprintfx(D_JOB, "HB:dump: \tMachine           : %s\n", r->machine.c_str());
        dprintfx(D_JOB, "HB:dump: \tMachine Status    : %s\n",
                 ms == HB_UP     ? "UP"
                 : ms == HB_DOWN ? "DOWN"
                                 : "UNKNOWN");
        dprintfx(D_JOB, "HB:dump: <<<<<<<<<<<<<<<<<<<<<<<<<<\n");
    });
    dprintfx(D_JOB, "HB:dump: =================================\n");
}

void HeartbeatTracker::dumpSubnets() {
    if (!(dprintf_flags() & D_JOB)) return;
    const char* line58 = "HB:dump: ==========================================================\n";
    dprintfx(D_JOB, "%s", line58);
    dprintfx(D_JOB, "HB:dump:     SUBNET       | UNKNOWN |    UP   |  DOWN   |    TOTAL \n");
    dprintfx(D_JOB, "%s", line58);
    SemaphoreGuard g(subnet_lock_, SemaphoreGuard::READ);
    for (const auto& t : subnets_)
        dprintfx(D_JOB, "HB:dump: %15s    %6d    %6d    %6d    %6d\n", t.first.c_str(), t.second.unknown,
                 t.second.up, t.second.down, t.second.total);
    dprintfx(D_JOB, "HB:dump: ===========================================================\n");
    // This is the list as of the last updateDownSubnetList, so it can lag behind the counts
    // printed above.
    if (down_subnets_.empty()) {
        dprintfx(D_JOB, "HB:dump: All subnets of this region are UP\n");
    } else {
        dprintfx(D_JOB, "HB:dump: Following subnets of this region are DOWN:\n");
        for (const string& s : down_subnets_) dprintfx(D_JOB, "HB:dump: %s\n", s.c_str());
    }
}

void HeartbeatTracker::dumpRegionMachineNames() {
    if (!(dprintf_flags() & D_JOB)) return;
    dprintfx(D_JOB, "HB:dump: >>>>> Region machines >>>>>\n");
    SemaphoreGuard g(machines_lock_, SemaphoreGuard::READ);
    for (size_t i = 0; i < region_machines_.size(); ++i)
        dprintfx(D_JOB, "HB:dump: machine[%d]=%s\n", static_cast<int>(i), region_machines_[i].c_str());
    dprintfx(D_JOB, "HB:dump: <<<<< Region Machines <<<<<\n");
}

void HeartbeatTracker::dumpAll() {
    dumpAdapterStatusPath();
    dumpSubnets();
    dumpRegionMachineNames();
}
