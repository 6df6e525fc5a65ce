// UsageAccounting: step usage and accounting on the node. It owns the process
// table (one snapshot per usage pass) and the machine factor the usage is scaled
// by, and serves the usage passes over one step or every step of the starter
// table, named events, the accounting totals sent to the schedulers (command 60, or
// into the tree for a step of several nodes) and the master's accounting event.
#pragma once

#include <cstdint>
#include <vector>

#include "NodePart.h"
#include "ProcessTable.h"

class AccountedStep;
class NodeLimits;
class NodeMachine;
class StarterTable;

class UsageAccounting : public NodePart {
public:
    UsageAccounting(NodeFrame& frame, StarterTable& table, NodeMachine& machine, NodeLimits& limits)
        : NodePart(frame), table_(table), machine_(machine), limits_(limits) {}

    // ---- machine factor
    float machine_factor = 1.0f;
    int limitsUnFactor(int value);
    void cpuscaleTimeval(int64_t& sec, int64_t& usec);
    void cpuscaleRusage(rusage64* r);

    // ---- usage passes
    // The usage of a starter (its own) and of its process tree (the job's), scaled
    // by the machine factor and added to the two records; 0, or -1 when the
    // snapshot failed or the starter is not running.
    int starterTreeUsage(int starterPid, rusage64& starterUsage, rusage64& jobUsage);
    // Usage of one step: a snapshot, then under the step lock the step's usage from
    // its starter's entry (nothing when the starter is not in the snapshot). Codes: 0
    // a refresh, 1 a named event of one step, 2 an event of every step. 0, or -1
    // when no snapshot could be taken.
    int calc_job_usage(AccountedStep* step, int code, const char* event);
    // Usage of every step of the list (referenced by the caller) from one snapshot.
    int calc_job_usage(const std::vector<AccountedStep*>& steps, int code, const char* event);
    // The same over the starter table's steps.
    int usagePassOverTable(int code, const char* event);
    // The all-steps usage pass for an event (code 2: ordered by the master), when
    // accounting is on and the table holds steps.
    void job_usage(int code, const char* event);
    // A named event of one step (code 1): with the usage of the moment when
    // accounting is on, else the event alone.
    void recordAcctingEvent(AccountedStep* step, const char* event);
    // The limit timer's action: every step's usage refreshed (code 0), then the
    // step limit check.
    void job_limit_check();

    // ---- accounting totals
    // The accounting timer's action: the totals of every step with a starter, when
    // accounting is on. The step's shared lock is held around the one-step form.
    void send_acct_totals();
    void send_acct_totals(AccountedStep* step);
    // Queues an accounting update (60) of the step to its scheduler: on its status
    // port for peers above version 2, else its stream port. The step's status and
    // usage as they are now (step lock held). 1 queued, 0 no scheduler machine known.
    int sendAcctUpdate(AccountedStep* step);

    ProcessTable process_table;

private:
    // Records the step's usage from its starter's snapshot entry (step lock held):
    // nothing for a step with the ending mark.
    void recordStepUsage(AccountedStep* step, int code, const char* event, ProcessTableEntry* starter);

    StarterTable& table_;
    NodeMachine& machine_;
    NodeLimits& limits_;
};
