// The machine status listing's rows, summaries and listings: standard with the
// summary, custom (-f), raw (-r), consumable resources (-R), MCMs (-M), regions (-d),
// long (-l) and adapters (-a).
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "command/CommandHelpers.h"

class ZvrMachine;

struct MACH_STATUS_SHORT {
    std::string name;
    int schedd_avail = 1, startd_avail = 1;
    std::string schedd_state;
    int jobs_in_queue = 0, active_jobs = 0, running_tasks = 0;
    std::string startd_state;
    bool has_startd_state = false;
    double load_avg = 0;
    int keyboard_idle = 0;
    std::string arch, opsys;
    long long virt_mem = 0, real_mem = 0, disk = 0;
    int cpus = 0, custom_metric = 0;
    std::string resources;
    std::string mcm;
};

struct MACH_STATUS_SUMMARY {
    std::string name;
    int schedd_avail = 0, startd_avail = 0, submit_only = 0, jobs_in_queue = 0, present = 0;
};

struct ARCH_OPSYS_SUMMARY {
    std::string name;
    int machines = 0, jobs = 0, running_tasks = 0;
};

struct REGION_STATUS {
    std::string name, active;
    int interval = 0, retries = 0;
};

// Listing modes.
enum { ZVS_STANDARD, ZVS_LONG, ZVS_CUSTOM, ZVS_RAW, ZVS_ADAPTERS, ZVS_RESOURCES, ZVS_MCMS, ZVS_REGIONS };

// The scheduler state text of a state code.
std::string ScheddStateText(int code);
std::string ShortenState(const std::string* state);
// Fills a row; the resources and MCM texts only when wanted (the -R and -M listings).
void CreateMachStatusShort(const ZvrMachine& m, MACH_STATUS_SHORT& r, bool resources = true,
                           bool mcms = true);
// Architecture, operating system, then name.
bool Name_Comp(const MACH_STATUS_SHORT& a, const MACH_STATUS_SHORT& b);
int CheckStatusFormat(const char* name, const int* flags, int count, int* flag);

struct ZvsSummary {
    std::vector<MACH_STATUS_SUMMARY> configured;
    // The index in configured of each name, lowercased (the first of equal names).
    std::unordered_map<std::string, size_t> byName;
    std::vector<ARCH_OPSYS_SUMMARY> archs;
    std::vector<std::string> unconfigured;
    std::string configuredResd, activeResd;
    void begin(const std::vector<MACH_STATUS_SUMMARY>& machines);
    void add(const MACH_STATUS_SHORT& row);
    void display() const;
};

struct ZvsNotes {
    bool fromStartd = false, generated = false;
};

// Prints rows in a mode (standard, custom, raw, resources, MCMs).
void DisplayRows(int mode, std::vector<MACH_STATUS_SHORT>& rows, const std::vector<int>& categories);
// The machine's resources text; notes what the resources' flags say.
std::string ResourcesText(const ZvrMachine& m, size_t limit, ZvsNotes* notes);
std::string McmText(const ZvrMachine& m, int indent);
void DisplayRegionFormat(const REGION_STATUS* r);
void DisplayLongFormat(const ZvrMachine* m, const REGION_STATUS* region);
void DisplayAdapterLongFormat(const ZvrMachine* m);
// Tests: the notes gathered by the last resources listing.
ZvsNotes& resourceNotes();
