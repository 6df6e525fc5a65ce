// Fan-in of a tree step's status (HierarchicalStatusCmd 158) and usage
// (HierarchicalAcctCmd 160): each node gathers its own report and those of its
// children and sends them as one list to its parent; the top node sends to the
// scheduler. A node whose parent cannot be reached, or does not know the step,
// sends the list to the scheduler itself (the failure variant). Also the daemon's
// tree state: the HIC lock and the table of steps rebuilt for the tree.
//
// A step's collections are guarded by its children status lock. Lock order: the
// HIC lock, then the starter table or Hic table lock (each released before the
// next), then the children status lock; the starter table lock may be taken
// inside the children status lock (removal when the collection is sent).
#pragma once

#include <mutex>
#include <vector>

#include "base/zvstring.h"
#include "model/Status.h"
#include "sync/Semaphore.h"

class Element;
class OutboundTransAction;
class StartdStep;

// The count of one collection (status or accounting). At rest it counts nothing;
// the first counted report opens it at -1 plus the failed children, which are
// counted as reported from then on. It is complete when the count reaches the
// number of children: this node and every child that is not failed have reported.
class FanInCount {
public:
    bool open() const { return open_; }
    int count() const { return count_; }
    const std::vector<string>& nodes() const { return nodes_; }
    bool has(const string& node) const;
    // Opens the collection (when at rest) with the failed children counted.
    void start(const std::vector<string>& failed);
    // A report from node, which opens the collection: true when it was counted,
    // false when node had already been counted in this collection.
    bool report(const string& node, const std::vector<string>& failed);
    // A child named failed while the collection is open: counted once, unless it
    // has reported; a later report of it is merged but not counted.
    void childFailed(const string& node);
    bool complete(int children) const { return open_ && count_ == children; }
    void reset();

private:
    bool open_ = false;
    int count_ = -1;
    std::vector<string> nodes_;
};

// The fan-in state of one step.
struct TreeCollection {
    // The statuses gathered for the next report: the local machine's first.
    MachineStatusList statuses;
    FanInCount status_count;
    // The collection's reference on the step's job (status collection under way).
    bool holds_job = false;
    long long last_update = 0;
    std::vector<string> failed;
    // The usage gathered for the next accounting report.
    MachineStatusList acct;
    FanInCount acct_count;
};

// The body of a status report to a parent or the scheduler (JobStatus 63 and
// HierarchicalStatusCmd 158): step id, dispatch time narrowed to 32 bits, the
// element (under the transaction's route word), two ends of record; then the
// receiver's acknowledgement into ack. 1 done; 0 after logging the first failure
// (fn names the writer, what the element: "status" or "status List").
// machineRecord: the element encodes this node's machine record, read under its
// lock shared.
int sendStatusReport(OutboundTransAction& t, const char* fn, const string& stepId, long long when,
                     Element* element, const char* what, int& ack, bool machineRecord = false);

// Status of a machine copied into another (code, times, messages, a copy of the
// dispatch usage).
void copyStatus(Status& to, const Status& from);

namespace zv {
// The daemon's lock over the tree state as a whole ("HIC").
Semaphore& hicLock();

// Steps rebuilt from the terminated directory that still owe their reports to the
// tree; each listed step holds a reference on its job.
class HicTable {
public:
    void add(StartdStep* step);
    // The step of that id with a reference, or null.
    StartdStep* get(const string& stepId);
    void remove(StartdStep* step);
    std::vector<StartdStep*> snapshot();

private:
    std::mutex m_;
    std::vector<StartdStep*> steps_;
};
HicTable& hicTable();

// The step of that id in the starter table or else the Hic table, with a reference.
StartdStep* findTreeStep(const string& stepId);

// The status timer's check of every tree step: a collection left waiting longer
// than the forced fan-in interval (30 s; ZV_TREE_FORCE_MS in tests) goes to the
// scheduler.
void checkStatusUpdates();
int treeForceMs();
}  // namespace zv
