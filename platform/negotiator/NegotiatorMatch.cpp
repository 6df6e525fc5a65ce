// The stand-in's matching rule: Idle steps without a hold in arrival order; a step
// of n nodes takes the first n machines, in the order the machines were first
// known, whose node daemons have reported, that take work, run its class and have a
// free starter; one starter per
// machine is booked until the step ends; a step with switch network usages also needs
// free adapter windows on each machine (adaptersFit); a rejected step waits before it
// is matched again (rejectBackoffMs). The step is filled (machine list with
// one Status each, task instances, dispatch time) and started with JobStart (3).
#include <algorithm>
#include <ctime>
#include <map>

#include "Negotiator.h"
#include "base/dprintf.h"
#include "net/SwitchTable.h"

void queueJobStart(Negotiator& n, const string& schedd, Step* step);

void (*Negotiator::startStep)(Negotiator&, const string&, Step*) = queueJobStart;

bool Negotiator::fits(const MachineRec& m, const StepRec& r) const {
    if (!open(m) || m.booked >= m.maxStarters) return false;
    const string& cls = r.step->stepVars()->class_name;
    if (std::find(m.drainedClasses.begin(), m.drainedClasses.end(), cls) != m.drainedClasses.end())
        return false;
    if (!m.classes.empty() && std::find(m.classes.begin(), m.classes.end(), cls) == m.classes.end())
        return false;
    return adaptersFit(m, r);
}

namespace {

// The windows a step takes on each of its machines, by network id of its switch
// usages (0: on every aggregate adapter): one per task instance and usage instance.
std::map<uint64_t, int> windowsPerMachine(Step* s) {
    std::map<uint64_t, int> out;
    if (!s || s->stepRare().network_usages.length() == 0) return out;
    std::vector<ZvNetworkUsage> usages;
    string why;
    if (zv::parseNetworkUsages(s->stepRare().network_usages, usages, why) != 0) return out;
    int tasks = 0;
    for (Node* n : s->nodes())
        for (Task* t : n->tasks())
            if (t->task_type != 1) tasks += std::max(1, t->instances_per_node);
    for (const ZvNetworkUsage& u : usages)
        if (u.interface_kind != 1 && u.interface_kind != 2) out[u.network_id] += tasks * u.instances;
    return out;
}

}  // namespace

bool Negotiator::adaptersFit(const MachineRec& m, const StepRec& r) const {
    std::map<uint64_t, int> need = windowsPerMachine(r.step);
    if (need.empty()) return true;
    if (!m.adaptersKnown) return false;
    // The switch adapters' windows of each aggregate, by its network id.
    std::map<uint64_t, int> have;
    for (const ZvAdapter& a : m.adapters) {
        if (!a.isKindOf(ZvAdapter::TYPE_AGGREGATE)) continue;
        int w = 0;
        for (const ZvAdapter& member : a.members)
            if (member.isSwitchAdapter()) w += static_cast<int>(member.window_ids.size());
        have[a.network_id] += w;
    }
    std::map<uint64_t, int> used;
    for (const auto& [id, o] : steps_)
        if (&o != &r && std::find(o.booked.begin(), o.booked.end(), m.name) != o.booked.end())
            for (const auto& [net, n] : windowsPerMachine(o.step)) used[net] += n;
    for (const auto& [net, n] : need)
        if (net != 0 && n > 0 && !have.count(net)) return false;
    if (need.count(0) && need[0] > 0 && have.empty()) return false;
    for (const auto& [net, w] : have) {
        int want = (need.count(net) ? need[net] : 0) + (need.count(0) ? need[0] : 0);
        int taken = (used.count(net) ? used[net] : 0) + (used.count(0) ? used[0] : 0);
        if (want > 0 && w - taken < want) return false;
    }
    return true;
}

namespace {

// Nodes the step asks for (at least one).
int nodesWanted(Step* s) {
    int n = 0;
    for (Node* node : s->nodes()) n += std::max(1, node->min);
    return std::max(1, n);
}

}  // namespace

// Gives each node its share of the machines and one task instance per task per
// machine (instances_per_node of them).
void negotiatorFillStep(Step* s, const std::vector<string>& machines) {
    s->removeDispatchData();
    for (const string& m : machines) {
        Status* st = s->addMachine(dynamic_cast<ZvMachine*>(Machine::get_machine(m.c_str())));
        if (st) st->state(Status::PENDING);
    }
    size_t at = 0;
    for (Node* node : s->nodes()) {
        int take = std::max(1, node->min);
        std::vector<string> mine;
        for (int i = 0; i < take && at < machines.size(); ++i) mine.push_back(machines[at++]);
        for (const string& m : mine) node->addMachine(m);
        for (Task* t : node->tasks()) {
            t->clearTaskInstances();
            // A parallel step's master task runs once, on its first machine.
            if (zv::isParallelMaster(s, t)) {
                if (!mine.empty()) t->addTaskInstance(zv::masterInstance(mine[0]));
                continue;
            }
            int index = 0;
            for (const string& m : mine)
                for (int k = 0; k < std::max(1, t->instances_per_node); ++k) {
                    auto* ti = new TaskInstance();
                    ti->task_id = index;
                    ti->index = index++;
                    ti->machine_name = m;
                    t->addTaskInstance(ti);
                }
        }
    }
    s->dispatch_time_ = static_cast<long long>(std::time(nullptr));
}

int Negotiator::matchCycle() {
    struct Start {
        string schedd;
        Step* step;
    };
    std::vector<Start> starts;
    {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<MachineRec*> order;
        for (auto& [n, m] : machines_) order.push_back(&m);
        std::sort(order.begin(), order.end(),
                  [](const MachineRec* a, const MachineRec* b) { return a->order < b->order; });
        long long free = 0;
        for (MachineRec* m : order)
            if (open(*m)) free += std::max(0, m->maxStarters - m->booked);
        // Most events (a step's Starting or Running, an arrival behind a full
        // cluster) free no starter: they need no walk of the queue.
        if (free <= 0) return 0;
        long long now = steadyMs();
        // The Idle steps in arrival order, as far as the free starters go.
        for (auto at = idle_.begin(); at != idle_.end() && free > 0; ++at) {
            StepRec* r = at->second;
            // A scale-across step starts only through the control socket's scaleacross;
            // a rejected one waits out its back-off.
            if (r->refused || r->starting || r->step->hold_flags_ != 0 ||
                r->step->stepVars()->isScaleAcross() || r->notBefore > now)
                continue;
            int want = nodesWanted(r->step);
            std::vector<MachineRec*> chosen;
            for (MachineRec* m : order) {
                if ((int)chosen.size() == want) break;
                if (fits(*m, *r)) chosen.push_back(m);
            }
            if ((int)chosen.size() < want) continue;
            std::vector<string> names;
            for (MachineRec* m : chosen) {
                ++m->booked;
                --free;
                names.push_back(m->name);
            }
            r->booked = names;
            r->starting = true;
            negotiatorFillStep(r->step, names);
            r->step->get_ref("Negotiator::matchCycle");
            starts.push_back({r->schedd, r->step});
        }
    }
    for (Start& s : starts) {
        dprintfx(D_ALWAYS, "Matched step %s, sending JobStart to %s.\n", s.step->id().c_str(),
                 s.schedd.c_str());
        startStep(*this, s.schedd, s.step);
        s.step->rel_ref("Negotiator::matchCycle");
    }
    return static_cast<int>(starts.size());
}
