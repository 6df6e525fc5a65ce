// Limits of the node's steps. Limit types: 0/1 task CPU hard/soft, 2/3 wall clock
// hard/soft, 4/5 checkpoint time hard/soft (even types are hard).
//   task CPU: checked after every usage refresh of the limit timer, each limit
//     enforced at most once per step;
//   wall clock: on the step's primary node only, the seconds the step has run (time
//     stopped does not count) are checked every second; a limit reached sends
//     StepLimit (90) to the central manager, once, and only its StepLimitCmd (90)
//     makes the node act; the scheduler extends the limits with 35;
//   enforcement hands the exceeded limit to the step's starter (JobLimit 78: type,
//     resource, soft, hard).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "NodePart.h"
#include "StarterChannel.h"
#include "TransAction.h"
#include "base/zvstring.h"

class StarterTable;
class StartdStep;

// One limit of one resource (17 task CPU, 18 wall clock, 19 checkpoint time), in
// seconds; -1 unset.
struct StepLimit {
    int resource = 0;
    long long soft = -1, hard = -1;
};

// The limit scaled by the task count: unchanged for a count of 1, an unset (negative)
// or an unlimited (largest long) limit; an overflowing product is the largest long.
long long zv_limitsFactor(long long limit, int taskCount);
// 1 for a limit that applies: 1 to the largest long less one.
int zv_limitSet(long long limit);
// The task CPU seconds of the step's job (its usage; one more when the
// microseconds together pass a second).
long long zv_stepCpuUsed(StartdStep* s);
// 1 when the step has a task CPU limit.
int zv_stepJobLimits(StartdStep* s);
// The CPU check of one step (step lock held): hard, then soft. 0.
int zv_stepLimitCheck(StartdStep* s);
// Enforcement of an exceeded limit (step lock held; without a starter the lock is
// given up while the step's status is processed, and taken again).
void zv_redlineCpu(StartdStep* s, int type, const char* name, long long value, const StepLimit& limit);
// Type 5 of a KavRel parallel step goes to the master as an abort order (CkptScheduling.cpp);
// 1 when it did.
int zv_kavrelAbortOnLimit(StartdStep* s, int type);

// NodeLimits: the limits of the node's steps. It owns the wall clocks of the steps
// (their running time, stopped time left out, and which limits were reported) and
// serves the central manager's StepLimitCmd (90) and the scheduler's
// ExtendWallClockLimits (35).
class NodeLimits : public NodePart {
public:
    NodeLimits(NodeFrame& frame, StarterTable& table) : NodePart(frame), table_(table) {}

    StarterTable& starterTable() { return table_; }
    // The task CPU check of every step with a starter.
    void checkStepLimits();
    // The wall clock of a step: the seconds it has run (stopped time left out).
    // ignore and monitor stop and restart the clock (step lock held); both answer
    // the seconds used, 0 on a node that is not the step's primary node.
    long long ignoreWallClock(StartdStep* s);
    long long monitorWallClock(StartdStep* s);
    long long wallClockUsed(StartdStep* s, long long now);
    // The wall-clock check of every step (the status timer, every second).
    void wallClockCheck();
    // The step's limits lengthened by inc seconds (35); an expired one is only rewritten.
    void adjustWallClock(StartdStep* s, long long inc, int hard, int soft);
    // Forgets the wall clock of a step that left the table.
    void forgetWallClock(const string& stepId);

private:
    struct WallClock {
        int start_key = 0;      // the starter start it was begun at
        long long started = 0;  // when the clock last ran from (0: not running)
        long long used = 0;     // seconds run before that
        bool soft_sent = false, hard_sent = false;
    };
    // The clock of a step, started at its starter's start the first time it is seen.
    // Caller holds clocks_lock_.
    WallClock& clockOf(StartdStep* s, long long now);

    StarterTable& table_;
    std::mutex clocks_lock_;
    std::map<std::string, WallClock> clocks_;
};

class JobLimitOutboundTransaction : public StartdOutboundTransaction {
public:
    JobLimitOutboundTransaction(StartdStep* s, int type, const StepLimit& limit);
    void do_command() override;
    int reInit(int attempts) override;
    int retry_count = 0;
    static constexpr int kRetryLimit = 3;

private:
    int type_;
    StepLimit limit_;
};

class StepLimitOutboundTransaction : public OutboundTransAction {
public:
    StepLimitOutboundTransaction(int type, const string& stepId);
    void do_command() override;
    int reInit(int attempts) override;

private:
    int type_;
    string step_id_;
};
