// The usage of a step on this node and what the accounting needs of a step.
//
// StepDispatchUsage: the starter's and the job's usage (rusage64, machine-factor
// scaled) and the accounting events recorded with the usage of their moment.
// StepAccounting: a step's current usage, the saved usage (made at the first
// save_usage, before a kill, vacate or CPU-limit stop) and the usage read back from
// its status file; it picks the final usage and names the final event.
// AccountedStep: what the usage passes and the accounting update ask of a node
// step. The node step implements it; every call but the lock calls themselves is
// made with the step lock held as the comment says.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "ProcessTable.h"
#include "base/zvstring.h"

class DispatchUsage;
class Status;

// One accounting event: code 1 a named event of one step, 2 ordered by the master.
struct EventUsage {
    int code = 0;
    string name;
    long long time = 0;
    bool with_usage = false;
    rusage64 starter, job;
};

// Microseconds of a time pair.
inline int64_t usageMicros(int64_t sec, int64_t usec) { return sec * 1000000 + usec; }
// The operating system's usage record (a status file's) as an rusage64.
rusage64 toRusage64(const struct rusage& r);
struct rusage toRusage(const rusage64& r);

class StepDispatchUsage {
public:
    // Code 0 refreshes the usage; codes 1 and 2 also record the event with it. Null
    // usages record the event alone.
    void update_usage(int code, const string& name, const rusage64* starter, const rusage64* job,
                      long long now);
    // Records an event without usage.
    void update_event(int code, const string& name, long long when);
    // The wire record of this usage (count 0): user and system times in
    // microseconds, the larger resident size, the events' names and times.
    DispatchUsage* toDispatchUsage() const;
    // Writes the same into an existing record (a step Status's dispatch usage, so
    // that a status or accounting update sent from it carries the measured usage);
    // its dispatch number and a start time it has are kept.
    void fill(DispatchUsage& target) const;

    rusage64 starter, job;
    std::vector<EventUsage> events;
};

class StepAccounting {
public:
    // Copies the current starter and job usages into the saved usage (made at the
    // first call; it keeps no events). Answers 0.
    int save_usage();
    // The final usage, when the starter has died: the saved usage when its job user
    // time is greater, then the status file's when its job user time is greater
    // still; equal times keep the current one.
    void set_best_usage();
    // The status file's usages (read back by the step execution).
    void setFileUsage(const rusage64& starter, const rusage64& job);
    // The final event's name: "completed" (11), "rejected" (12), "removed" (13),
    // "vacated" (15), else the state code in decimal.
    static string finalEventName(int state);
    // Logs the final event and records it without usage (code 1, whole seconds).
    void last_acct_event(const string& stepId, int starterPid, int state, long long now);

    // Workload-manager classes of a step, which this system does not provide: -1.
    static int createQOMClass(int) { return -1; }
    static int changeQOMClass(int type, uint64_t value);
    static int deleteQOMClass() { return -1; }

    StepDispatchUsage current;
    std::unique_ptr<StepDispatchUsage> saved;
    bool has_file_usage = false;
    rusage64 file_starter, file_job;
};

class AccountedStep {
public:
    // Flag word bits the passes use.
    enum { USAGE_FOUND = 0x10, ENDING = 0x100 };

    virtual ~AccountedStep() = default;

    // References keep the step alive while no table lock is held.
    virtual void acctRef(const char* who) = 0;
    virtual void acctRelease(const char* who) = 0;
    // The step lock, exclusive or shared.
    virtual void acctLock(bool exclusive, const char* who) = 0;
    virtual void acctUnlock(const char* who) = 0;

    // Under the step lock from here on.
    virtual string acctStepId() = 0;
    // 0 while the step has no starter.
    virtual int acctStarterPid() = 0;
    virtual int& acctFlags() = 0;
    virtual StepAccounting& accounting() = 0;
    // The step's state code (terminal: every code but 1 to 5 and 18 to 20).
    virtual int acctState() = 0;
    // Writes the step's usage file (the totals pass does before it sends).
    virtual void acctWriteUsageFile() {}
    // Host of the scheduler of the step's job.
    virtual string acctScheddHost() = 0;
    // The tree path: a parent name is set and the step is not a single-node step
    // at the tree's root (level 0, no children).
    virtual bool acctByTree() = 0;
    // Hands this node's status to the tree (the children-status lock is taken
    // by the implementation).
    virtual void acctToTree() = 0;
    // This node's Status in the step's machine list, or null.
    virtual Status* acctOwnStatus() = 0;
};

// 1 when the state code is terminal for the node: none of 1 to 5 and 18 to 20.
int acctStateIsTerminal(int state);
