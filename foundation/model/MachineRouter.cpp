/*
 * Writes a set of machines to a stream and reads such a set back. Encoding takes the machines from
 * collect; decoding fills separate lists of names and records and leaves the machine list alone.
 */
#include "model/MachineRouter.h"

#include <algorithm>

#include "net/Machine.h"
#include "route/Element.h"
#include "stream/ZvStream.h"

void MachineRouter::addHost(Machine* m) {
    if (!m) return;
    if (std::find(machines_.begin(), machines_.end(), m) != machines_.end()) return;
    machines_.push_back(m);
}

void MachineRouter::selectAll(std::function<bool(Machine*)> filter) {
    all_ = true;
    filter_ = std::move(filter);
}

std::vector<Machine*> MachineRouter::collect() const {
    if (!all_) return machines_;
    std::vector<Machine*> out;
    Machine::forEachMachine([&](Machine* m) {
        if (!filter_ || filter_(m)) out.push_back(m);
    });
    // Sorting makes the order independent of the registry's; machines added one by one keep their
    // addHost order.
    std::sort(out.begin(), out.end(), [](Machine* a, Machine* b) { return a->name() < b->name(); });
    return out;
}

int MachineRouter::route(ZvStream& s) {
    if (s.encoding()) {
        std::vector<Machine*> ms = collect();
        int n = static_cast<int>(ms.size());
        if (!s.route(n)) return 0;
        for (Machine* m : ms) {
            string name = m->name();
            if (!s.route(name)) return 0;
            m->contextReadLock(s);
            Element* e = m;
            int ok = s.route(e);
            // Unlocking before ok is tested keeps a failed route from returning with the read lock
            // held.
            m->contextUnLock(s);
            if (!ok) return 0;
        }
        return 1;
    }
    if (!s.decoding()) return 1;
    int n = 0;
    // The count comes from the sender, so it is bounded before it drives the loop.
    if (!s.route(n) || n < 0 || n > ZV_MAX_WIRE_COUNT) return 0;
    names_.clear();
    records_.clear();
    for (int i = 0; i < n; ++i) {
        string name;
        if (!s.route(name)) return 0;
        zv::RoutedRecord r;
        if (!zv::readRoutedRecord(s, r)) return 0;
        names_.push_back(name);
        records_.push_back(std::move(r));
    }
    return 1;
}

std::vector<string> MachineRouter::names() const {
    // With no decoded names, even after a decoded count of 0, the answer comes from collect.
    if (!names_.empty()) return names_;
    std::vector<string> out;
    for (Machine* m : collect()) out.push_back(m->name());
    return out;
}
