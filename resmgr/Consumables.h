// What a node daemon's report changes beside the machine's fields: the machine's
// place in the instances of its machine group, and its consumable resources kept
// within what the node reports.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "base/zvstring.h"

// A consumable resource of a machine as the configuration gives it (RESOURCES,
// "name(amount)" words) and as the resource manager keeps it.
struct RmResource {
    enum : int { RESET = 0x1, ALL = 0x2 };
    string name;
    long long initial = 0;
    long long second = 0;  // the available amount beside the initial one
    int flags = 0;
};

// Parses "ConsumableCpus(8) ConsumableMemory(2048) ConsumableCpus(ALL)": one
// resource per word with an amount (ALL: amount 0 and the ALL bit); words without
// a parenthesised amount, or with an amount that is not a number, are skipped.
std::vector<RmResource> parseResources(const string& text);

// How consumables are kept: the cluster's ENFORCE_RESOURCE_USAGE and the machine's
// ENFORCE_RESOURCES must both hold for rows 2 to 5; enforced names the resources
// (ENFORCE_CONSUMABLES); largePageInReal: LARGE_PAGE_IN_REAL_MEMORY.
struct ConsumablePolicy {
    bool cluster = false;
    std::vector<string> enforced;
    bool largePageInReal = false;
    bool enforces(const char* name) const;
};

// What the node daemon reported that the rows compare with.
struct ReportedCapacity {
    int cpus = 0;
    long long realMemory = 0;       // megabytes
    long long totalRealMemory = 0;  // real plus large-page memory, megabytes
    long long swap = 0;             // kilobytes
    long long largePageSize = 0;    // bytes
    long long largePageCount = 0;
};

// Brings the machine's resources into line with a report (rows 1 to 5, in order);
// machineEnforces: the machine's ENFORCE_RESOURCES. Logs with the machine's name.
void reconcileConsumables(std::vector<RmResource>& resources, int& initialConsumableCpus,
                          const ReportedCapacity& r, const ConsumablePolicy& p, bool machineEnforces);

// The instances of the machine groups: machines of a group that describe
// themselves alike (the same level) share an instance; each instance has a name
// made by its group, "<group>.<n>".
class RmMachineGroups {
public:
    struct Instance {
        string name;
        string level;
        std::set<string> machines;
    };
    // Places a machine whose report carries level, in group: it stays in its current
    // instance when that is alike, else moves to an alike instance of the group or to
    // a new one; an instance left without machines is removed. Answers the name of
    // the machine's instance.
    string place(const string& machine, const string& group, const string& level, const string& current);
    // The instances of a group, in creation order (names and members), for tests and dumps.
    std::vector<Instance> instances(const string& group);

private:
    struct Group {
        std::vector<std::unique_ptr<Instance>> instances;
        int next = 0;
    };
    std::mutex lock_;
    std::map<string, Group> groups_;
};
