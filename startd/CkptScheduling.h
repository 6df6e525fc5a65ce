// Checkpoint scheduling on the node: the periodic interval checkpoint of steps that
// checkpoint at an interval (mode 5), the checkpoint time limits of a running
// checkpoint, and the checkpoint traffic: orders (CkptOrder 94) from the scheduler
// to the step's starter (or, for a KavRel step, to the master of its launcher host),
// progress reports (CkptUpdate 93) from the starter or that master, passed on to the
// scheduler.
//
// Interval rule: the first interval is MIN_CKPT_INTERVAL, each later one doubles;
// above MAX_CKPT_INTERVAL (or wrapped below the minimum) it is the maximum. Due
// times are 32-bit seconds; one that would pass 0x7fffffff is 0x7fffffff.
//
// Three time-ordered queues (interval, soft limit, hard limit) hold the steps; ties
// run in step id order. A queued step holds one reference on its job. Every step
// operation here is called with the step lock held and acts only on the step's
// primary node.
#pragma once

#include <atomic>
#include <cstdint>

#include "NodeLimits.h"
#include "NodePart.h"
#include "model/Checkpoint.h"

class StartdStep;
class StarterTable;

namespace zv {
// The next interval after current (0: none yet).
int nextCkptInterval(int current, int minimum, int maximum);
// now + seconds in 32 bits; 0x7fffffff when that would wrap.
int ckptDueTime(int now, int seconds);
// Queue order of two steps: due time, then step id; <0, 0, >0.
int ckptCompare(int dueA, const string& idA, int dueB, const string& idB);
}  // namespace zv

// Queue indexes of StartdStep::ckpt_due.
enum CkptQueueIndex { CKPT_Q_INTERVAL = 0, CKPT_Q_SOFT = 1, CKPT_Q_HARD = 2 };

void zv_startCkptInterval(StartdStep* s);
void zv_stopCkptInterval(StartdStep* s);
void zv_suspendCkptInterval(StartdStep* s);
void zv_resumeCkptInterval(StartdStep* s);
void zv_startCkptTimers(StartdStep* s);
void zv_stopCkptTimers(StartdStep* s);
// Everything of a step that ends: both limit timers and the interval.
void zv_ckptStepEnds(StartdStep* s);
// 1 when the step checkpoints through the master of its launcher host.
int zv_kavrelStep(StartdStep* s);
// Before a kill (step lock held): a running checkpoint of a KavRel step is aborted
// through the master of its launcher host.
// 1 when the kill of the step must wait a second for the abort sent to the
// master (a checkpointing KavRel step); the abort goes once per deferred kill.
int zv_kavrelAbortBeforeKill(StartdStep* s);
// Checkpoint then vacate of a checkpointable parallel KavRel step (step lock not
// held): a checkpoint-and-flush order goes to the step's scheduler, whose order then
// comes back; 1 when it was queued, 0 for any other step.
int zv_kavrelCkptAndFlush(StartdStep* s);
// The node's configuration record as far as the managers learn of it: the
// checkpoint capability flag (0 until a checkpointable step found the checkpoint
// component, then 1) with its change bit, specification 17094.
class NodeConfigRecord {
public:
    static constexpr int SPEC_FIRST = 17001, SPEC_LAST = 17128;
    static constexpr int SPEC_CKPT_CAPABILITY = 17094;
    // Marks one specification changed when it lies in the record's range.
    void markChanged(int spec);
    int isChanged(int spec) const;
    void clearChanged();
    std::atomic<int> ckpt_capability{0};

private:
    std::atomic<uint64_t> bits_[2] = {};
};
NodeConfigRecord& zv_nodeConfigRecord();
// Checkpointable steps need the checkpoint component (CKPT_COMPONENT names an
// existing file). While the capability flag is 0 the component is looked for; once
// found the flag is 1 (and its change bit marked). 1 when present.
int zv_checkpointComponent();

// CkptOrder (94) to the step's starter: the order, no answer.
class CkptOrderToStarter : public StartdOutboundTransaction {
public:
    CkptOrderToStarter(StartdStep* s, const CkptParms& p);
    void do_command() override;
    int reInit(int attempts) override;

private:
    CkptParms parms_;
    int tries_ = 0;
};

// CkptUpdate (93): an update to the scheduler or, relayed, to the step's starter.
class CkptUpdateOut : public OutboundTransAction {
public:
    CkptUpdateOut(const CkptUpdateData& u, int receiver);
    void do_command() override;
    int reInit(int attempts) override;

private:
    CkptUpdateData data_;
};

// NodeCheckpoints: checkpoints of the node's steps. It serves the checkpoint
// traffic, CkptOrder (94) from the step's scheduler and CkptUpdate (93) from the
// step's starter or the master of a KavRel step. The checkpoint state of a step is
// the step's own (StartdStep), its queues (above) live as long as the process.
class NodeCheckpoints : public NodePart {
public:
    NodeCheckpoints(NodeFrame& frame, StarterTable& table) : NodePart(frame), table_(table) {}
    StarterTable& starterTable() { return table_; }

private:
    StarterTable& table_;
};
