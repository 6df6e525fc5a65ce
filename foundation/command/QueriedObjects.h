// The objects the command API hands back besides jobs and regions: a queried
// machine (its name and its machine context as routed, read field by field) and a
// step's workload statistics on one machine.
#pragma once

#include <map>
#include <vector>

#include "base/zvstring.h"
#include "net/MachineGroup.h"

// Fields the resource manager adds to the machine context of a query answer.
enum : int {
    ZVR_SPEC_TIME_STAMP = 25170,
    ZVR_SPEC_RESD_FLAGS = 25171,
    ZVR_SPEC_SCHEDD_STATE = 25172,
    ZVR_SPEC_RESOURCES = 25173,
    ZVR_SPEC_GROUP_INSTANCE = 25174,
    // The scheduler's step counts of its last ScheddInfo (12 ints, see ZVR_COUNT_*).
    ZVR_SPEC_SCHEDD_COUNTS = 25175,
    // The machine's resource set support type (RSetSupportType).
    ZVR_SPEC_RSET_SUPPORT = 25176,
    // The machine's START, SUSPEND, CONTINUE, VACATE and KILL expressions (5 strings).
    ZVR_SPEC_POLICY_EXPRESSIONS = 25177,
};
// Order of the scheduler's counts.
enum {
    ZVR_COUNT_RUNNING,
    ZVR_COUNT_STARTING,
    ZVR_COUNT_PENDING,
    ZVR_COUNT_IDLE,
    ZVR_COUNT_UNEXPANDED,
    ZVR_COUNT_HELD,
    ZVR_COUNT_REMOVED,
    ZVR_COUNT_REMOVE_PENDING,
    ZVR_COUNT_COMPLETED,
    ZVR_COUNT_NOT_RUN,
    ZVR_COUNT_SCHEDD_STATE,
    ZVR_COUNT_TOTAL,
    ZVR_COUNTS
};

class ZvrMachine {
public:
    explicit ZvrMachine(const string& n) : name(n) {}
    ZvrMachine(const ZvrMachine&) = delete;
    ZvrMachine& operator=(const ZvrMachine&) = delete;

    // Builds the lookup of the record's fields (the last of each number wins).
    void index();
    const Element* field(int spec) const;
    int has(int spec) const { return field(spec) != nullptr; }
    long long integer(int spec, long long deflt = 0) const;
    double real(int spec, double deflt = 0) const;
    string text(int spec) const;
    std::vector<string> texts(int spec) const;
    std::vector<long long> integers(int spec) const;

    string name;
    zv::RoutedRecord record;

private:
    // Machine fields (25000-25255) by number; any other number in the map.
    static constexpr int kBase = 25000, kSpan = 256;
    const Element* direct_[kSpan] = {};
    std::map<int, const Element*> byNumber_;
};

// A step's workload statistics on one machine (the node daemon's answer to 97).
struct QomStat {
    long long cpu_total = 0;
    int cpu_snapshot = 0;
    int real_snapshot = 0;
    long long real_high_water = 0;
    long long virtual_snapshot = 0;
    long long virtual_high_water = 0;
    int large_page_snapshot = 0;
};

// Releases one object of an answer of the kind (null is ignored).
void zvr_free_object(int kind, void* object);
