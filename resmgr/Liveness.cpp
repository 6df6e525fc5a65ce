// The machine liveness monitor: one pass over the configured machines every machine
// update interval takes down machines whose scheduler and node daemon have both been
// silent for longer than the interval, and region managers that stopped reporting;
// the adapters of a region without a region manager become HB_REGION_DOWN. A region
// manager reports every interval too, so it is judged over two of them: a report
// that arrives a little late does not take its region down.
#include <algorithm>
#include <vector>

#include "ResMgrDaemon.h"
#include "base/dprintf.h"
#include "model/RmEvent.h"

namespace {
// Intervals of silence after which a region manager is lost.
constexpr int kRegionManagerIntervals = 2;
}  // namespace

// Works in two steps: a first loop sorts the machines into lists under shared locks, then the
// lists are acted on under update_queues_lock. Each machine's lock is taken inside that lock, so
// code that needs both must take update_queues_lock first.
void ResMgrDaemon::monitor_machines(int update) {
    static const char* const kFn = "monitor_machines";
    dprintfx(0x20000, "Entering Monitor Machines interval - %d secs \n", update);
    long long now = ResMgrMachine::now();
    // With no region configured, the region manager bits are not judged at all and both region
    // lists stay empty.
    bool anyRegion = !regions().empty();
    std::vector<ResMgrMachine*> overdue, inTime, lost, candidates;
    for (ResMgrMachine* m : machines()) {
        m->lock().pr();
        if (m->has(RESD_CONNECTED) || m->has(RESD_STARTD_UP)) {
            dprintfx(0x20000, "DEBUG resd_machine %s current time - time_stamp %lld, update %d \n",
                     m->name().c_str(), now - m->time_stamp, update);
            // The comparison is strict: with update 300, a silence of 300 still passes and 301 is
            // overdue.
            if (now - m->time_stamp > update) overdue.push_back(m);
        }
        if (anyRegion && m->has(RESD_REGMGR_UP)) {
            dprintfx(0x20000, "DEBUG regmgr_machine %s current time - time_stamp %lld, update %d \n",
                     m->name().c_str(), now - m->regmgr_time_stamp, update);
            // With update 300 the limit is 600: a silence of 600 is in time, 601 is lost. The cast
            // makes the product 64 bits wide, so a large update cannot overflow an int.
            if (now - m->regmgr_time_stamp > static_cast<long long>(kRegionManagerIntervals) * update)
                lost.push_back(m);
            else
                inTime.push_back(m);
        }
        m->lock().v();
    }
    // A pass with nothing to change ends here and never contends for update_queues_lock.
    if (overdue.empty() && machine_down_list.empty() && inTime.empty() && lost.empty()) return;
    dprintfx(D_LOCK, " LOCK: Update Queues lock requested for %s\n", kFn);
    update_queues_lock.p();
    dprintfx(D_LOCK, " LOCK: Update Queues lock was acquired for %s\n", kFn);
    for (ResMgrMachine* m : overdue) {
        m->lock().p();
        // Tested again because the machine was unlocked since the first loop: a time stamp renewed
        // meanwhile, or both bits cleared, means it must not be taken down. now is still the value
        // from the start of the pass.
        if ((m->has(RESD_CONNECTED) || m->has(RESD_STARTD_UP)) && now - m->time_stamp > update) {
            dprintfx(D_ALWAYS, "resd_machine %s down\n", m->name().c_str());
            m->machine_down();
        } else if (m->time_stamp == 0) {
            candidates.push_back(m);
            dprintfx(
                D_ALWAYS,
                "resd_machine %s added to machine-down-candidate list because there is nostartd update\n",
                m->name().c_str());
        }
        m->lock().v();
    }
    for (ResMgrMachine* m : lost) {
        // The bit goes under the machine's lock; the region is changed after it is released.
        m->lock().p();
        m->resd_flags &= ~RESD_REGMGR_UP;
        string region = m->region;
        m->lock().v();
        RmRegionState r;
        if (getRegion(region, r))
            setActiveRegMgr(region, string("None"));
        else
            dprintfx(D_ALWAYS, "%s: Cannot find region data for region '%s'. Ignored!\n", kFn,
                     region.c_str());
    }
    // Must run after the lost loop. When one region has a lost and an in-time manager, the first
    // loop writes "None" and this one then names the survivor. With two in time, the later one in
    // machines() order stands.
    for (ResMgrMachine* m : inTime) {
        m->lock().p();
        m->resd_flags |= RESD_REGMGR_UP;
        string region = m->region;
        m->lock().v();
        RmRegionState r;
        if (getRegion(region, r))
            setActiveRegMgr(region, m->name());
        else
            dprintfx(D_ALWAYS, "%s: Cannot find region data for region '%s'. Ignored!\n", kFn,
                     region.c_str());
    }
    // A machine whose RESD_STARTD_UP bit is set again leaves the list, before this pass adds its
    // own candidates.
    machine_down_list.erase(std::remove_if(machine_down_list.begin(), machine_down_list.end(),
                                           [](ResMgrMachine* m) {
                                               m->lock().p();
                                               bool up = m->has(RESD_STARTD_UP);
                                               m->lock().v();
                                               return up;
                                           }),
                            machine_down_list.end());
    // The search keeps a machine from being listed twice when it is a candidate in several passes.
    for (ResMgrMachine* m : candidates)
        if (std::find(machine_down_list.begin(), machine_down_list.end(), m) == machine_down_list.end()) {
            machine_down_list.push_back(m);
            dprintfx(D_ALWAYS, "resd_machine %s is to be added to machine_down_list, found %d\n",
                     m->name().c_str(), 0);
        }
    // Comes after both region loops, so that a region which still has an in-time manager is no
    // longer "None" and its adapters keep their states.
    if (!lost.empty()) resetRegionAdapters();
    dprintfx(D_LOCK, " LOCK: Queues lock was released for %s\n", kFn);
    update_queues_lock.v();
}

// Marks the adapters in two rounds: states change first, one machine lock at a time, and the
// events are queued when no machine lock is held.
void ResMgrDaemon::resetRegionAdapters() {
    static const char* const kFn = "monitor_machines";
    std::vector<ResMgrMachine*> touched;
    for (ResMgrMachine* m : machines()) {
        m->lock().pr();
        // The name is copied so that getRegion, which takes regions_lock_, runs without the
        // machine's lock.
        string region = m->region;
        m->lock().v();
        RmRegionState r;
        if (!getRegion(region, r)) {
            dprintfx(D_ALWAYS, "%s: Cannot find region data for region '%s'. Ignored!\n", kFn,
                     region.c_str());
            continue;
        }
        // "None" is the value monitor_machines stores for a region whose manager is lost.
        if (r.active != "None") continue;
        m->lock().p();
        // Adapters without an address are left as they are.
        for (RmAdapter& a : m->adapters)
            if (a.address.length() && a.heartbeat != RM_HB_REGION_DOWN) a.heartbeat = RM_HB_REGION_DOWN;
        m->lock().v();
        touched.push_back(m);
    }
    for (ResMgrMachine* m : touched) {
        dprintfx(0x20000,
                 "Send ZVR_MACHINE_UPDATE_ADAPTER_EVENT for machine %s to all registered processes.\n",
                 m->name().c_str());
        RmEvent* e = RmEvent::allocate(RM_EVENT_MACHINE_UPDATE_ADAPTER);
        static_cast<RmMachineEvent*>(e)->router.addHost(m);
        queueEvent(e);
        // Gives up this function's reference; e must not be used after it.
        e->rel_ref(nullptr);
    }
}
