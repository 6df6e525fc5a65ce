// NodePoll: the node daemon's interval timers and its context poll. Every poll
// evaluates the node (its load, START, every step's policy, the bad adapters'
// windows), watches the managers and, every POLLS_PER_UPDATE polls (at once after
// a forced update), reports the machine context. The other timers run the
// accounting totals, the limit checks, the wall clocks and the tree's waiting
// collections (every second) and the terminated-directory scan.
#pragma once

#include <atomic>
#include <functional>

#include "NodePart.h"
#include "sync/IntervalTimer.h"

class NodeAdapters;
class NodeControl;
class NodeLimits;
class NodeMachine;
class StarterTable;
class TerminatedScan;
class UsageAccounting;

// An interval timer running one operation.
class StartdTimer : public IntervalTimer {
public:
    explicit StartdTimer(std::function<void()> fn) : fn_(std::move(fn)) {}
    ~StartdTimer() override { stop(); }
    void IntervalAction() override { fn_(); }
    void halt() { stop(); }

private:
    std::function<void()> fn_;
};

class NodePoll : public NodePart {
public:
    NodePoll(NodeFrame& frame, NodeMachine& machine, NodeControl& control, StarterTable& table,
             UsageAccounting& usage, NodeLimits& limits, NodeAdapters& adapters, TerminatedScan& terminated);
    ~NodePoll();

    // The timers' intervals from the configuration (start-up and reconfiguration).
    void init_wakeup_timers();
    // The daemon serves: from now on polls may be woken early.
    void started() { running_ = true; }
    // Poll counter 0 and, unless shutting down, the context timer woken.
    void forcedUpdate();
    // Runs the poll at once (no report forced), unless early polls are suppressed
    // or the daemon is shutting down.
    void wakePoll();
    // After a limit was enforced on a step without a starter: the poll at once,
    // unless early polls are suppressed or the daemon is shutting down.
    void wakeAfterLimit();
    // The keyboard watcher's event (command 28).
    void xEvent();
    void cancelAllTimers();
    // Every timer stopped for good (the daemon object goes).
    void halt();
    // The orphan check of every poll: the hook of the frame.
    void setOrphanCheck(std::function<void()> check) { orphan_check_ = std::move(check); }
    // The dynamic adapter check of the reporting polls, just before the report.
    void setAdapterCheck(std::function<void()> check) { adapter_check_ = std::move(check); }

private:
    void contextPoll();
    void evaluate_situation();

    NodeMachine& machine_;
    NodeControl& control_;
    StarterTable& table_;
    UsageAccounting& usage_;
    NodeLimits& limits_;
    NodeAdapters& adapters_;
    TerminatedScan& terminated_;
    std::function<void()> orphan_check_;
    std::function<void()> adapter_check_;
    std::atomic<bool> running_{false};
    std::atomic<int> polls_per_update_{24};
    std::atomic<int> poll_counter_{0};
    StartdTimer context_timer_;
    StartdTimer acct_timer_;
    StartdTimer status_timer_;
    StartdTimer limit_timer_;
    StartdTimer acct_limit_timer_;
    StartdTimer terminated_timer_;
};
