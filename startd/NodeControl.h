// NodeControl: the node's policy and its control by the master. It owns the policy
// expressions of the run policy (START, SUSPEND, CONTINUE, VACATE, KILL), parsed
// once per configuration, and serves the master's and the central manager's
// control of the node: drain, resume, flush, suspend, the drained run classes,
// the START evaluation of the poll and a step's START match.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "NodePart.h"
#include "base/zvstring.h"

class BoolExpr;
class ExprContext;
class ExprValues;
class NodeMachine;
class NodePoll;
class StartdMachine;
class StarterTable;

class NodeControl : public NodePart {
public:
    enum Policy { POLICY_START = 0, POLICY_SUSPEND, POLICY_CONTINUE, POLICY_VACATE, POLICY_KILL, kPolicies };

    NodeControl(NodeFrame& frame, NodeMachine& machine, StarterTable& table, NodePoll& poll)
        : NodePart(frame), machine_(machine), table_(table), poll_(poll) {}

    StarterTable& starterTable() { return table_; }
    NodeMachine& machineRecord() { return machine_; }
    NodePoll& poll() { return poll_; }

    // ---- policy
    void parsePolicies();
    // 0 and the result, or a negative ExprError; step may be null (the machine alone).
    int evaluatePolicy(int which, const ExprContext* step, int* result);
    // 1 when START accepts the step (with its log lines when it does not).
    int jobMatch(const char* stepId, const ExprContext* step);
    // The START expression with the machine alone (periodic): a changed or
    // unevaluable result forces a report.
    void evaluateStart();

    // ---- control
    void drainStartd();
    // The drain on a thread of its own (a failure to start one ends the daemon).
    void startDrainThread();
    // Marks the named run classes (the first name "allclasses": every class)
    // drained or clears the mark, and reports at once.
    void drain_class(const std::vector<string>& classes) { markClasses(classes, true); }
    void resume_class(const std::vector<string>& classes) { markClasses(classes, false); }

private:
    void markClasses(const std::vector<string>& classes, bool drain);

    NodeMachine& machine_;
    StarterTable& table_;
    NodePoll& poll_;
    std::mutex policies_lock_;
    std::shared_ptr<BoolExpr> policies_[kPolicies];
};

// The machine's fields as expression names (docs/expressions.md). Caller holds the
// machine's lock.
void machineExprValues(StartdMachine* m, ExprValues& v);
