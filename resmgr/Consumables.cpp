/*
 * Turns configured resource words into records, adjusts those records to what a node reports, and
 * assigns machines to instances of their group. parseResources builds the kind of vector that
 * reconcileConsumables edits in place, finding records by name and marking those it changes with
 * RESET. The ALL row has to run first, because it rewrites initialConsumableCpus, which the next
 * row uses as a ceiling. RmMachineGroups shares no state with that path: place and instances work
 * on groups_ under lock_, and place finds a machine's earlier instance by the name passed as
 * current.
 */
#include "Consumables.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "base/dprintf.h"

// Scans word by word and skips a malformed word without failing the rest, so text with no usable
// word gives an empty vector. The result follows the order of the words, except that a repeated
// name moves to the position of its last occurrence.
std::vector<RmResource> parseResources(const string& text) {
    std::vector<RmResource> out;
    std::string t(text.c_str());
    size_t i = 0;
    while (i < t.size()) {
        while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
        size_t start = i;
        while (i < t.size() && !std::isspace(static_cast<unsigned char>(t[i]))) ++i;
        std::string word = t.substr(start, i - start);
        // For "Cpus(8)" open is 4, close is 6 and the size is 7, so the word passes. "Cpus()"
        // fails because close must be at least open + 2, "(8)" fails for its empty name, and
        // "Cpus(8)x" fails because the closing parenthesis must come last. Trailing blanks in the
        // text produce an empty word, which is dropped here too.
        size_t open = word.find('('), close = word.rfind(')');
        if (word.empty() || open == std::string::npos || open == 0 || close != word.size() - 1 ||
            close < open + 2)
            continue;
        std::string amount = word.substr(open + 1, close - open - 1);
        RmResource r;
        r.name = word.substr(0, open).c_str();
        if (amount == "ALL" || amount == "all") {
            r.flags = RmResource::ALL;
        } else {
            char* end = nullptr;
            // The whole amount must be consumed: "8x" leaves end on the x and is skipped, as is a
            // negative number. A number too large for long long is clamped by strtoll to the
            // maximum and accepted.
            long long v = std::strtoll(amount.c_str(), &end, 10);
            if (!end || *end || v < 0) continue;
            r.initial = r.second = v;
        }
        // The last valid word for a name wins: "A(1) B(2) A(3)" gives B with 2, then A with 3.
        // Names are therefore unique in the result, which lets find stop at its first match.
        out.erase(
            std::remove_if(out.begin(), out.end(), [&](const RmResource& o) { return o.name == r.name; }),
            out.end());
        out.push_back(r);
    }
    return out;
}

bool ConsumablePolicy::enforces(const char* name) const {
    return cluster && std::find(enforced.begin(), enforced.end(), string(name)) != enforced.end();
}

namespace {
// The pointer refers to an element of the vector, so it holds only while nothing is added to or
// removed from it. reconcileConsumables changes elements in place and never resizes.
RmResource* find(std::vector<RmResource>& v, const char* name) {
    for (RmResource& r : v)
        if (r.name == name) return &r;
    return nullptr;
}

// Rows 3 to 5: a limit only ever lowers the initial amount.
void lowerTo(RmResource& r, long long limit, const char* fmt) {
    // With initial 4096 and limit 2048, initial becomes 2048; a second of 3000 also drops to 2048,
    // while a second of 1000 stays. A limit equal to the initial amount changes nothing and sets
    // no RESET.
    if (limit >= r.initial) return;
    dprintfx(0x20000, fmt, r.initial, limit);
    r.initial = limit;
    if (r.second > limit) r.second = limit;
    r.flags |= RmResource::RESET;
}
}  // namespace

void reconcileConsumables(std::vector<RmResource>& resources, int& initialConsumableCpus,
                          const ReportedCapacity& rep, const ConsumablePolicy& p, bool machineEnforces) {
    RmResource* cpus = find(resources, "ConsumableCpus");
    // 1: ConsumableCpus(ALL) follows the node's CPU count on every report.
    if (cpus && (cpus->flags & RmResource::ALL) && rep.cpus > 0) {
        dprintfx(0x20000,
                 "QOM(startdInfo): The ALL reserved word was specified. Setting initial resource value for "
                 "ConsumableCpus to %d.\n",
                 rep.cpus);
        dprintfx(0x20000,
                 "QOM(startdInfo): ConsumableCpus(ALL) initial value= %d , Startd Reported value =%d \n", 0,
                 rep.cpus);
        cpus->flags |= RmResource::RESET;
        cpus->initial = cpus->second = rep.cpus;
        initialConsumableCpus = rep.cpus;
    }
    // The ALL row above has already run by now, so it applies even where enforcement is off.
    if (!p.cluster || !machineEnforces) return;
    // 2: never above the configured amount nor the CPUs the node has.
    if (cpus && p.enforces("ConsumableCpus") && rep.cpus > 0) {
        // The unsigned comparison makes a negative configured count very large: -1 becomes
        // 4294967295, so the reported count is the limit. After the ALL row both counts are equal
        // and this row finds nothing to change.
        unsigned configured = static_cast<unsigned>(initialConsumableCpus);
        unsigned reported = static_cast<unsigned>(rep.cpus);
        long long limit = configured < reported ? configured : reported;
        // Unlike lowerTo, this can also raise the amount: with current 4, configured 8 and
        // reported 16 the limit is 8, and both amounts become 8.
        if (cpus->initial != limit) {
            dprintfx(0x20000,
                     "QOM(startdInfo): ConsumableCpus current value %d is different with the actual "
                     "available value "
                     "Startd reported. Resetting to %d.\n",
                     static_cast<int>(cpus->initial), static_cast<int>(limit));
            cpus->flags |= RmResource::RESET;
            cpus->initial = cpus->second = limit;
        }
    }
    RmResource* mem = find(resources, "ConsumableMemory");
    if (mem && p.enforces("ConsumableMemory") && rep.realMemory > 0) {
        long long limit = p.largePageInReal ? rep.totalRealMemory : rep.realMemory;
        lowerTo(*mem, limit,
                "QOM(startdInfo): ConsumableMemory initial value %lld is greater than Startd reported value. "
                "Resetting "
                "to %lld.\n");
    }
    RmResource* vmem = find(resources, "ConsumableVirtualMemory");
    if (vmem && p.enforces("ConsumableVirtualMemory") && rep.totalRealMemory > 0) {
        long long limit;
        if (rep.swap > 0) {
            // Swap arrives in kilobytes and the limit is in megabytes: 2048 of real memory plus
            // 1048576 / 1024 = 1024 of swap gives 3072.
            limit = rep.totalRealMemory + rep.swap / 1024;
            dprintfx(0x20000, "QOM(startdInfo): total real memory+large page(%lld) swap space(%lld) \n",
                     rep.totalRealMemory, rep.swap / 1024);
        } else {
            limit = rep.totalRealMemory;
            dprintfx(0x20000, "QOM(startdInfo): total real memory+large page(%lld)\n", rep.totalRealMemory);
        }
        dprintfx(0x20000,
                 "QOM(startdInfo): ConsumableVirtualMemory initial_vmemory=%lld, max consumable vmem=%lld \n",
                 vmem->initial, limit);
        lowerTo(*vmem, limit,
                "QOM(startdInfo): ConsumableVirtualMemory initial value %lld is greater than Startd reported "
                "value.  "
                "Resetting to %lld.\n");
    }
    RmResource* lp = find(resources, "ConsumableLargePageMemory");
    if (lp && p.enforces("ConsumableLargePageMemory")) {
        // Shifting by 20 turns bytes into megabytes: 10 pages of 16777216 bytes give 160. No check
        // for a positive report guards this row, so a node reporting no large pages brings the
        // amount down to 0.
        long long limit = (rep.largePageSize * rep.largePageCount) >> 20;
        dprintfx(
            0x20000,
            "QOM(startdInfo): ConsumableLargePageMemory initial lpmemory=%lld, max consumable lpmem=%lld \n",
            lp->initial, limit);
        lowerTo(*lp, limit,
                "QOM(startdInfo): ConsumableLargePageMemory initial value %lld is greater than Startd "
                "reported value.  "
                "Resetting to %lld.\n");
    }
}

// ---- machine group instances

string RmMachineGroups::place(const string& machine, const string& group, const string& level,
                              const string& current) {
    static const char* const kFn = "int ResMgrMachine::receive_machine_group_instance(ZvStream&)";
    std::lock_guard<std::mutex> g(lock_);
    Group& grp = groups_[group];
    auto byName = [&](const string& n) -> Instance* {
        for (auto& i : grp.instances)
            if (i->name == n) return i.get();
        return nullptr;
    };
    Instance* cur = current.length() ? byName(current) : nullptr;
    // A current name counts only if that instance really lists the machine; otherwise the machine
    // is treated as having no instance yet.
    if (cur && !cur->machines.count(machine)) cur = nullptr;
    if (cur && cur->level == level) return cur->name;
    Instance* similar = nullptr;
    for (auto& i : grp.instances)
        if (i.get() != cur && i->level == level) {
            similar = i.get();
            break;
        }
    if (cur) {
        dprintfx(0x30000, "%s: removing machine %s from cur_mgi %s.\n", kFn, machine.c_str(),
                 cur->name.c_str());
        cur->machines.erase(machine);
        if (cur->machines.empty()) {
            // The name is copied because remove_if moves and destroys the instances while the
            // predicate still compares against it. similar stays valid through the erase, since
            // the vector moves only the unique_ptrs and similar is never cur.
            string gone = cur->name;
            grp.instances.erase(
                std::remove_if(grp.instances.begin(), grp.instances.end(),
                               [&](const std::unique_ptr<Instance>& i) { return i->name == gone; }),
                grp.instances.end());
        }
    }
    if (similar) {
        dprintfx(0x30000, "%s: adding machine %s to similar_mgi %s.\n", kFn, machine.c_str(),
                 similar->name.c_str());
        similar->machines.insert(machine);
        return similar->name;
    }
    auto made = std::make_unique<Instance>();
    // next only grows, so a number is not used twice in a group: after g.0 and g.1, removing g.0
    // still makes the next name g.2.
    made->name = string::format("%s.%d", group.c_str(), grp.next++);
    made->level = level;
    made->machines.insert(machine);
    dprintfx(0x30000, "%s: adding machine %s to new_mgi %s.\n", kFn, machine.c_str(), made->name.c_str());
    string name = made->name;
    grp.instances.push_back(std::move(made));
    return name;
}

// Returns copies taken under the lock, so the caller can read them while place goes on changing
// the group. An unknown group gives an empty vector and, unlike in place, is not created by the
// lookup.
std::vector<RmMachineGroups::Instance> RmMachineGroups::instances(const string& group) {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<Instance> out;
    auto it = groups_.find(group);
    if (it != groups_.end())
        for (auto& i : it->second.instances) out.push_back(*i);
    return out;
}
