// The status and accounting fan-in of tree steps: the collections on the step, the
// tree route of a local status, HierarchicalStatusCmd (158) and HierarchicalAcctCmd
// (160) in both directions with their failure variants, failed children, the
// forced fan-in of the status timer, and the daemon's tree state.
#include "TreeFanIn.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "CommandDriver.h"
#include "NodeCommands.h"
#include "NodeFrame.h"
#include "NodeStep.h"
#include "StartdMachine.h"
#include "StarterChannel.h"
#include "StepExecution.h"
#include "base/dprintf.h"
#include "cmds/StepCmds.h"
#include "cmds/TreeCmds.h"
#include "frame/FrameThread.h"
#include "model/TreePayloads.h"
#include "model/Usage.h"
#include "net/Hierarchical.h"
#include "net/Machine.h"
#include "process/StatusFile.h"
#include "process/StatusFileWriter.h"
#include "stream/ZvStream.h"

// ---- FanInCount

bool FanInCount::has(const string& node) const {
    // Names are compared exactly, so reports must use the spelling of the step's tree;
    // treeChildName returns it for a peer.
    return std::find(nodes_.begin(), nodes_.end(), node) != nodes_.end();
}

void FanInCount::start(const std::vector<string>& failed) {
    // report() calls this each time, so an open collection must pass through untouched; the failed
    // children are taken in only when it opens.
    if (open_) return;
    open_ = true;
    // Starting at -1 lets the node's own report bring the count to 0, so that it then equals the
    // number of children accounted for. With two children, the own report and both of theirs give
    // 0, 1 and 2.
    count_ = -1;
    for (const string& f : failed)
        if (!has(f)) {
            // A failed child is entered like one that has reported, so the collection does not
            // wait for it.
            nodes_.push_back(f);
            ++count_;
        }
}

bool FanInCount::report(const string& node, const std::vector<string>& failed) {
    start(failed);
    // The answer is also false for a child entered as failed, so its late report cannot be counted
    // a second time.
    if (has(node)) return false;
    nodes_.push_back(node);
    ++count_;
    return true;
}

void FanInCount::childFailed(const string& node) {
    // Before the collection opens nothing is counted here; the failure is kept in tree.failed, and
    // start() enters it on opening.
    if (!open_ || has(node)) return;
    nodes_.push_back(node);
    ++count_;
}

void FanInCount::reset() {
    open_ = false;
    count_ = -1;
    nodes_.clear();
}

// ---- helpers

int sendStatusReport(OutboundTransAction& t, const char* fn, const string& stepId, long long when,
                     Element* element, const char* what, int& ack, bool machineRecord) {
    ZvStream* stream = t.stream;
    stream->encode();
    string id = stepId;
    // The time travels as 32 bits: 4294967301 is sent as 5. The receiving side narrows its own
    // value in the same way before comparing.
    int narrowed = static_cast<int>(static_cast<uint32_t>(when));
    if (!stream->route(id)) {
        dprintfx(0x81, 28, 56, "%1$s: 2539-426 Cannot send step id %2$s.\n", fn, stepId.c_str());
        return 0;
    }
    if (!stream->route(narrowed)) {
        dprintfx(D_ALWAYS, "%s: Cannot send step %s dispatch time.\n", fn, stepId.c_str());
        return 0;
    }
    stream->setRouteFlag(t.routeFlag());
    // A status list encodes this node's machine record, which the poll rewrites: the
    // encoding holds that record's lock shared, as a forwarded start order does.
    StartdMachine* me = machineRecord ? stepExecution().machine() : nullptr;
    if (me) me->readLock(fn);
    int encoded = Element::route_encode(*stream, element);
    // The lock is released before the result is looked at, so the failure return leaves it free
    // and the wait for the acknowledgement does not hold it.
    if (me) me->unlock(fn);
    if (!encoded) {
        dprintfx(D_ALWAYS, "%s: Cannot send step %s %s.\n", fn, stepId.c_str(), what);
        return 0;
    }
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Cannot send end of record for step %s status.\n", fn, stepId.c_str());
        return 0;
    }
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Cannot send second end of record for step %s status.\n", fn, stepId.c_str());
        return 0;
    }
    stream->decode();
    // The return value says only that the exchange completed; the peer's verdict is in ack. When a
    // send fails before this point, the caller's ack is left as it was.
    ack = 0;
    if (!stream->skiprecord() || !stream->route(ack)) {
        dprintfx(0x81, 28, 57, "%1$s: 2539-427 Error receiving acknowledgement for step %2$s.\n", fn,
                 stepId.c_str());
        return 0;
    }
    return 1;
}

void copyStatus(Status& to, const Status& from) {
    to.state_ = from.state_;
    to.prior_state_ = from.prior_state_;
    to.start_time_ = from.start_time_;
    to.state_time_ = from.state_time_;
    to.exit_status_ = from.exit_status_;
    to.msg_level_ = from.msg_level_;
    to.messages_ = from.messages_;
    if (from.dispatchUsage()) {
        // The target gets a dup() of the usage and not the source's object, since the two statuses
        // have separate lifetimes. When from has no usage, to keeps the one it had.
        DispatchUsage* u = from.dispatchUsage()->dup();
        to.dispatchUsage(u);
    }
}

namespace {

const char* const kStatusLockName = "childrenStatusLock";

MachineStatusList::AttributedAssociation* entryOf(MachineStatusList& l, const string& name) {
    MachineStatusList::cursor_t c = nullptr;
    while (auto* a = l.associations.next(c))
        if (a->object && Machine::nameCompare(a->object, name.c_str()) == 0) return a;
    return nullptr;
}

// The entry of machine m (made, at the front or the back, when absent).
MachineStatusList::AttributedAssociation* entryFor(MachineStatusList& l, ZvMachine* m, bool front) {
    // Reusing the entry keeps one status per machine: a repeated report overwrites the earlier one
    // and leaves its place in the list unchanged.
    if (auto* a = entryOf(l, m->name())) return a;
    auto* a = new MachineStatusList::AttributedAssociation(*m);
    if (front)
        l.associations.insert_first(a);
    else
        l.associations.insert_last(a);
    return a;
}

void copyList(MachineStatusList& to, MachineStatusList& from) {
    MachineStatusList::cursor_t c = nullptr;
    // Entries without a machine or a status are passed over; new ones go to the back, so the order
    // of from is kept in an empty target.
    while (auto* a = from.associations.next(c))
        if (a->object && a->attribute) copyStatus(*entryFor(to, a->object, false)->attribute, *a->attribute);
}

ZvMachine* localMachine() { return stepExecution().machine(); }
// The name is empty while there is no machine record.
string localName() { return localMachine() ? localMachine()->name() : string(); }

string scheddOf(StartdStep* s) { return s->acctScheddHost(); }

// A report on step stepId to port of m: to the scheduler's status port it goes on the
// step's lane, in order with the step's other reports.
void queueOn(Machine* m, int port, const string& stepId, OutboundTransAction* t) {
    // The target is set before queueing because do_command and reInit take the peer's name for
    // their messages from machine().
    t->setMachine(m);
    NodeFrame& f = stepExecution().frame();
    if (port == f.scheddStatusPort())
        f.queueStepReport(m, stepId, t);
    else
        m->queueTransaction(port, t);
}

int nodePort() { return stepExecution().frame().streamPort(); }

void removeStepThread(const string& id) {
    // The id is captured by value because the thread can outlive the caller's string.
    int rc = zv::startFrameThread("Startd::removeJob", [id] { stepExecution().removeJob(id); });
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                 "Startd::removeJob", 0, "thread start failed");
        dprintfx(D_ALWAYS, "Cannot start new removeJob thread. rc = %d\n", rc);
        // A step that cannot be removed for want of a thread ends the daemon with exit code 1.
        stepExecution().frame().exit(1);
    }
}

// The collection state is a hint for a restart (whether to ask the children
// again): it is written behind the fan-in, which does not wait for its sync.
void saveCollected(StartdStep* s, int value) {
    // A step that has ended has no status file of its own any more.
    if (!s->status_file) return;
    // The callback gets its own copy of the id, because it may run after the step is gone; a
    // failed write is only logged.
    string id = s->id();
    StatusFileWriter::shared().post(
        s->status_file->path(), StatusFile::record(StartdStep::REC_COLLECTED, int32_t(value)), [id](int rc) {
            if (rc == StatusFile::Failed)
                dprintfx(D_ALWAYS,
                         "%s: Failed to write Hierarchcial Status to Status "
                         "file for step (%s).\n",
                         "StartdStep::updateHierarchicalStatus", id.c_str());
        });
}

// ---- HierarchicalStatus (158) to the parent or, as the failure variant, to the
// scheduler. Wire: step id, dispatch time (32 bits), the status list, two ends of
// record; the answer int (99: the number of networks follows).
class HierarchicalStatusOut : public OutboundTransAction {
public:
    HierarchicalStatusOut(const string& id, const string& schedd, long long when, bool failure)
        : OutboundTransAction(CMD_HierarchicalStatusCmd, ZV_STREAM_SOCKET),
          step_id(id),
          schedd_host(schedd),
          dispatch_time(when),
          failure_(failure) {
        senderType = ZV_ROUTE_STARTD;
        // The failure variant is addressed to the scheduler. An ordinary list that goes there as
        // well has receiverType changed by sendHierarchicalStatus after construction.
        receiverType = failure ? ZV_ROUTE_SCHEDD : ZV_ROUTE_STARTD;
    }
    ~HierarchicalStatusOut() override {
        // sendHierarchicalStatus sets the hold after taking an ended step out of the starter
        // table. Lowering the count only in the destructor keeps it up until this transaction is
        // finished, whichever way it ended.
        if (shutdown_hold) stepExecution().starter_table.decrShutdownActiveCount();
    }
    void set_thread_control() override { zv_lose_control(); }
    void appendStatus(ZvMachine* m, const Status& st) {
        dprintfx(D_HIERARCHICAL,
                 "H_STATUS_SEND:The Status appended to StatusList for the machine (%s) is (%s).\n",
                 m->name().c_str(), st.stateName());
        // The status is copied because sendHierarchicalStatus drops the step's collection as soon
        // as the transaction is queued.
        copyStatus(*entryFor(list, m, false)->attribute, st);
    }
    void do_command() override {
        static const char* const kFn = "virtual void HierarchicalStatusOutboundTransaction::do_command()";
        result = 0;
        string to = machine() ? machine()->name() : string();
        string when = dispatchTimeText(dispatch_time);
        dprintfx(D_JOB,
                 "H_STATUS_SEND: Routing status to parent at %s for job step %s, dispatched at (%s).\n",
                 to.c_str(), step_id.c_str(), when.c_str());
        int ack = 0;
        // result is still 0 on this return; it becomes 1 only after the acknowledgement has been
        // read.
        if (!sendStatusReport(*this, kFn, step_id, dispatch_time, &list, "status List", ack, true)) return;
        MachineStatusList::cursor_t c = nullptr;
        while (auto* a = list.associations.next(c))
            dprintfx(D_HIERARCHICAL, "H_STATUS_SEND:The Status recieved from the machine (%s) is (%s).\n",
                     a->object->name().c_str(), a->attribute ? a->attribute->stateName() : "");
        result = 1;
        acknowledgement = ack;
        dprintfx(
            D_JOB,
            failure_
                ? "H_STATUS_SEND: Status List routed successfully to %s for step %s, dispatched at (%s).\n"
                : "H_STATUS_SEND: Status List routed to %s for step %s, dispatched at (%s).\n",
            to.c_str(), step_id.c_str(), when.c_str());
        dprintfx(D_JOB,
                 failure_ ? "H_STATUS_SEND: Acknowledgement, %d, received from %s for job step %s.\n"
                          : "DRX: H_STATUS_SEND: Acknowledgement, %d, received from %s for job step %s.\n",
                 ack, to.c_str(), step_id.c_str());
        if (ack == 99) {
            // The peer has just answered, so the stream is turned round once more for the number
            // of networks, and the result now depends on that second send.
            stream->encode();
            int n = stepExecution().getNumberOfNetworks();
            dprintfx(D_PARALLEL, "DRX: %s: Send number_of_network=%d to Schedd on %s\n", kFn, n, to.c_str());
            result = stream->route(n) && stream->endofrecord(TRUE);
            if (!result)
                dprintfx(D_ALWAYS,
                         "DRX: %s: Failed to send number_of_network=%d to Schedd on %s, errorCode=%d\n", kFn,
                         n, to.c_str(), 0);
        } else if (ack < 0 && failure_) {
            // The scheduler is the last authority on the step: when it refuses the failure
            // variant, the step is removed here.
            dprintfx(D_ALWAYS,
                     "H_STATUS_SEND: The Schedd on %s, does not recognize job step %s. The job step will be "
                     "removed "
                     "from this node.\n",
                     to.c_str(), step_id.c_str());
            removeStepThread(step_id);
        } else if (ack < 0) {
            // An ordinary list sent to the scheduler by the top node, or when forced, comes this
            // way too. Its refusal does not remove the step yet: the list goes out once more as
            // the failure variant, and only a negative answer to that one does.
            toScheduler(
                "H_STATUS_SEND: The Startd on %s, does not recognize job step %s. The status updation to "
                "Schedd failed.\n",
                "H_STATUS_SEND: The Startd on %s, does not recognize job step %s. The status will be sent to "
                "Schedd on %s.\n");
        }
    }
    int reInit(int) override {
        // The failure variant has nobody left to hand over to, so it answers 1 until the frame is
        // shutting down; the ordinary variant hands its list over and answers 0.
        if (failure_) {
            dprintfx(D_ALWAYS,
                     "HIERARCHICAL_JOB_STATUS: HierarchicalStatusFailOutboundTransaction failed.\n");
            return stepExecution().frame().shuttingDown() ? 0 : 1;
        }
        dprintfx(D_ALWAYS, "H_STATUS_SEND: HierarchicalStatusOutboundTransaction failed.\n");
        toScheduler(
            "H_STATUS_SEND: Can not connect to Startd on %s. The status updation to Schedd failed.\n",
            "H_STATUS_SEND: Can not connect to the Startd on %s. The status will be sent to Schedd on %s.\n",
            false);
        // Never sent again: the failure variant has taken over.
        return 0;
    }

    MachineStatusList list;
    string step_id, schedd_host;
    // Kept in full width for the messages and for the failure variant; sendStatusReport narrows it
    // for the wire.
    long long dispatch_time;
    int shutdown_hold = 0;
    int acknowledgement = 0;

private:
    // The list straight to the scheduler as the failure variant.
    // The texts name the parent, then (namesStep) the step, then the scheduler.
    void toScheduler(const char* unknown, const char* known, bool namesStep = true) {
        string to = machine() ? machine()->name() : string();
        Machine* s = schedd_host.length() ? Machine::get_machine(schedd_host.c_str()) : nullptr;
        if (!s) {
            // Without a scheduler to turn to, the list is not queued again and this message is all
            // that remains of it.
            dprintfx(D_ALWAYS, unknown, to.c_str(), step_id.c_str());
            return;
        }
        // namesStep must agree with the text passed in: a text with the step takes three strings,
        // one without it takes two, and a mismatch would shift the arguments under the format.
        if (namesStep)
            dprintfx(D_ALWAYS, known, to.c_str(), step_id.c_str(), schedd_host.c_str());
        else
            dprintfx(D_ALWAYS, known, to.c_str(), schedd_host.c_str());
        auto* f = new HierarchicalStatusOut(step_id, schedd_host, dispatch_time, true);
        // The list is copied since this transaction may be destroyed before the new one has been
        // sent.
        copyList(f->list, list);
        queueOn(s, stepExecution().frame().scheddStatusPort(), step_id, f);
    }
    bool failure_;
};

// ---- HierarchicalAcct (160): step id, the list with each status's usage, one end
// of record; the answer int.
class HierarchicalAcctOut : public OutboundTransAction {
public:
    HierarchicalAcctOut(const string& id, const string& schedd, bool failure)
        : OutboundTransAction(CMD_HierarchicalAcctCmd, ZV_STREAM_SOCKET),
          step_id(id),
          schedd_host(schedd),
          failure_(failure) {
        senderType = ZV_ROUTE_STARTD;
        receiverType = failure ? ZV_ROUTE_SCHEDD : ZV_ROUTE_STARTD;
    }
    void set_thread_control() override { zv_lose_control(); }
    void appendAcct(ZvMachine* m, const Status& st) {
        dprintfx(D_HIERARCHICAL, "H_ACCT_SEND:The Acct appended to StatusList for the machine (%s).\n",
                 m->name().c_str());
        // Copied for the same reason as a status list: clearHierarchicalAcct drops the step's list
        // right after queueing.
        copyStatus(*entryFor(list, m, false)->attribute, st);
    }
    void do_command() override {
        static const char* const kFn = "virtual void HierarchicalAcctOutboundTransaction::do_command()";
        // Each early return below leaves the result at 0.
        result = 0;
        string to = machine() ? machine()->name() : string();
        stream->encode();
        if (!stream->route(step_id)) {
            dprintfx(0x81, 28, 56, "%1$s: 2539-426 Cannot send step id %2$s.\n", kFn, step_id.c_str());
            return;
        }
        stream->setRouteFlag(routeFlag());
        if (!Element::route_encode(*stream, &list)) {
            dprintfx(D_ALWAYS,
                     failure_ ? "%s: Cannot send step %s Acct List.\n"
                              : "%s: Cannot send step %s accounting List.\n",
                     kFn, step_id.c_str());
            return;
        }
        if (!stream->endofrecord(TRUE)) {
            dprintfx(D_ALWAYS,
                     failure_ ? "%s: Cannot send end of record for step %s Acct.\n"
                              : "%s: Cannot send end of record for step %s accounting.\n",
                     kFn, step_id.c_str());
            return;
        }
        stream->decode();
        int ack = 0;
        if (!stream->skiprecord() || !stream->route(ack)) {
            dprintfx(0x81, 28, 57, "%1$s: 2539-427 Error receiving acknowledgement for step %2$s.\n", kFn,
                     step_id.c_str());
            return;
        }
        // A refusal also counts as a completed exchange: the result is 1, and a negative
        // acknowledgement is dealt with below.
        result = 1;
        acknowledgement = ack;
        dprintfx(D_JOB, "%s: Acknowledgement, %d, received from %s for job step %s.\n", kFn, ack, to.c_str(),
                 step_id.c_str());
        if (ack >= 0) return;
        // Unlike a refused status list, refused accounting does not remove the step; it is only
        // logged.
        if (failure_) {
            dprintfx(D_JOB, "%s: The Schedd on %s, does not recognize job step %s.\n", kFn, to.c_str(),
                     step_id.c_str());
            return;
        }
        toScheduler(
            kFn,
            "%s: The Startd on %s, does not recognize job step %s. The accounting updation to Schedd "
            "failed.\n",
            "%s: The Startd on %s, does not recognize job step %s. The accounting will be sent to Schedd on "
            "%s.\n");
    }
    int reInit(int) override {
        static const char* const kFn = "virtual int HierarchicalAcctOutboundTransaction::reInit(int)";
        // As with the status list, only the failure variant is tried again; the ordinary one
        // passes its list on and answers 0.
        if (failure_) {
            dprintfx(D_ALWAYS, "%s: HierarchicalAcctFailOutboundTransaction failed.\n", kFn);
            return stepExecution().frame().shuttingDown() ? 0 : 1;
        }
        dprintfx(D_ALWAYS, "%s: HierarchicalAcctOutboundTransaction failed.\n", kFn);
        toScheduler(kFn, "%s: Can not connect to Startd on %s. The accounting updation to Schedd failed.\n",
                    "%s: Can't connect to Startd on %s. The accounting will be sent to Schedd on %s.\n",
                    false);
        return 0;
    }

    MachineStatusList list;
    string step_id, schedd_host;
    int acknowledgement = 0;

private:
    // The texts name the function and the parent, then (namesStep) the step, then
    // the scheduler.
    void toScheduler(const char* fn, const char* unknown, const char* known, bool namesStep = true) {
        string to = machine() ? machine()->name() : string();
        Machine* s = schedd_host.length() ? Machine::get_machine(schedd_host.c_str()) : nullptr;
        if (!s) {
            dprintfx(D_JOB, unknown, fn, to.c_str(), step_id.c_str());
            return;
        }
        // The texts begin with the function name, so the count is one higher than for the status
        // list: four strings with the step, three without.
        if (namesStep)
            dprintfx(D_JOB, known, fn, to.c_str(), step_id.c_str(), schedd_host.c_str());
        else
            dprintfx(D_JOB, known, fn, to.c_str(), schedd_host.c_str());
        auto* f = new HierarchicalAcctOut(step_id, schedd_host, true);
        copyList(f->list, list);
        queueOn(s, stepExecution().frame().scheddStatusPort(), step_id, f);
    }
    bool failure_;
};

}  // namespace

// ---- the daemon's tree state

namespace zv {

Semaphore& hicLock() {
    static Semaphore lock(1, 0, 0);
    return lock;
}

void HicTable::add(StartdStep* step) {
    std::lock_guard<std::mutex> g(m_);
    // The table holds a reference of its own, which remove() gives back.
    step->ref("int StarterTable::addHicEntry(StartdStep*)");
    steps_.push_back(step);
}

StartdStep* HicTable::get(const string& stepId) {
    std::lock_guard<std::mutex> g(m_);
    for (StartdStep* s : steps_)
        if (s->id() == stepId) {
            // The reference is taken under the mutex, so a remove() on another thread cannot drop
            // the last one between the find and this line. The caller gives it back with unref.
            s->ref("StartdStep* StarterTable::getHicEntry(const string&)");
            return s;
        }
    return nullptr;
}

void HicTable::remove(StartdStep* step) {
    std::unique_lock<std::mutex> g(m_);
    auto it = std::find(steps_.begin(), steps_.end(), step);
    // A step that is not listed must return before the unref, or a reference the table does not
    // hold would be given back.
    if (it == steps_.end()) {
        dprintfx(D_LOCK, "%s: Step %s is not in the Hic table.\n",
                 "void StarterTable::removeHicEntry(StartdStep*)", step->id().c_str());
        return;
    }
    steps_.erase(it);
    // The mutex is released first because the unref may be the last one, and the step's
    // destruction should not run under the table's lock.
    g.unlock();
    step->unref("void StarterTable::removeHicEntry(StartdStep*)");
}

std::vector<StartdStep*> HicTable::snapshot() {
    std::lock_guard<std::mutex> g(m_);
    // Each step in the copy carries a reference that the caller must give back, so the caller can
    // work through the list without the mutex.
    for (StartdStep* s : steps_) s->ref("void StarterTable::checkStatusUpdates()");
    return steps_;
}

HicTable& hicTable() {
    static HicTable t;
    return t;
}

StartdStep* findTreeStep(const string& stepId) {
    // A running step is found in the starter table; the second table holds ended steps rebuilt
    // from their status files that still owe the tree a report.
    StartdStep* s = stepExecution().starter_table.getEntry(stepId);
    return s ? s : hicTable().get(stepId);
}

int treeForceMs() {
    const char* v = std::getenv("ZV_TREE_FORCE_MS");
    // An unset, non-numeric, zero or negative value falls back to 30000.
    int ms = v ? std::atoi(v) : 0;
    return ms > 0 ? ms : 30000;
}

void checkStatusUpdates() {
    std::vector<StartdStep*> steps = stepExecution().starter_table.snapshot();
    // Both snapshots come with references, so the one unref at the end of each turn serves the
    // steps of either table.
    for (StartdStep* s : hicTable().snapshot()) steps.push_back(s);
    long long nowMs = static_cast<long long>(::time(nullptr)) * 1000;
    int force = treeForceMs();
    for (StartdStep* s : steps) {
        {
            std::lock_guard<std::mutex> g(s->children_status_lock);
            // In collected_state and expected_state, 17 stands for none: no collection is open, so
            // there is nothing to force.
            if (s->collected_state != 17) {
                dprintfx(D_FULLDEBUG, "%s: Now time is %d  and Status Timer is %d.\n",
                         "StarterTable::checkStatusUpdates", static_cast<int>(nowMs / 1000),
                         static_cast<int>(s->tree.last_update));
                // last_update is in seconds and the limit in milliseconds. With the default, an
                // update at second 1000 is not forced at 1030, where the difference is exactly
                // 30000, but it is at 1031.
                if (nowMs - s->tree.last_update * 1000 > force) {
                    dprintfx(
                        D_ALWAYS,
                        "Some child failed to update Hierarchical Status. Forcing Hierarchical update %s\n",
                        s->id().c_str());
                    // Moved forward before the send: when no scheduler can be found the collection
                    // is kept, and the next attempt then waits a full period. A send that succeeds
                    // sets the field to 0.
                    s->tree.last_update = nowMs / 1000;
                    s->sendHierarchicalStatus(1);
                }
            }
        }
        // A pending step's merged network tables that its parent has not taken.
        bool pending = false;
        {
            // The step lock covers only the look at the state; verifyTablesSent runs after it is
            // released.
            SemaphoreGuard g(s->stepLock());
            pending = s->local_state == StartdStep::STARTD_JOB_PENDING && s->hasNetworks();
        }
        if (pending) s->networks.verifyTablesSent();
        // This comes after the guards have gone out of scope, because a forced send may have given
        // back the collection's reference and this one can be the last; the locks live in the
        // step.
        s->unref("void StarterTable::checkStatusUpdates()");
    }
}

}  // namespace zv

// ---- the step's place in the tree

std::vector<string> StartdStep::treeChildren() const {
    std::vector<string> r;
    // Element 0 is not a child: with children_count 2 the names are elements 1 and 2. The size
    // check covers a list shorter than the count says.
    for (int i = 1; i <= children_count && i < static_cast<int>(children.size()); ++i)
        r.push_back(children[static_cast<size_t>(i)]);
    return r;
}

string StartdStep::treeChildName(Machine* node) const {
    if (!node) return string();
    // The result is the tree's own spelling of the name, not the peer's, because FanInCount and
    // tree.failed compare names exactly.
    for (const string& c : treeChildren())
        if (Machine::nameCompare(node, c.c_str()) == 0) return c;
    return string();
}

// The rows of the tree route (the caller holds the status lock; the children
// status lock is taken here).
bool StartdStep::processTreeStatus() {
    // False means that the status did not take the tree route, either here or because no row below
    // applied.
    if (!status || !inTree()) return false;
    std::lock_guard<std::mutex> g(children_status_lock);
    int cur = status->state(), prev = status->priorState();
    bool terminated = isTerminated() != 0;
    // Each row's line: with one %s the current state, with two the state the row
    // was decided on, then the current one.
    const char* why = nullptr;
    int named = -1;
    // The rows are tried in order and the first match decides. A specific request therefore wins
    // over a state that would otherwise stay local, such as one that differs from the expected
    // state without being terminated.
    if (hier_send_request == 1) {
        why =
            "A specific request is made to send status hierarchically. The local Status::STATE_%s will be "
            "sent using Hierarchical Communication.\n";
    } else if (expected_state == 17 && !(flags_word & F_RECON_TERMINATED) &&
               (prev == Status::PENDING || prev == Status::READY)) {
        why =
            "There is no expected state and the previous state was %s. The local Status::STATE_%s will be "
            "sent using Hierarchical Communication.\n";
        named = prev;
    } else if (expected_state == 17 && cur == Status::RUNNING) {
        why =
            "There is no expected state and the new state is %s. The local Status::STATE_%s will be sent "
            "using Hierarchical Communication.\n";
        named = cur;
    } else if (flags_word & F_TREE_REQUEST) {
        why =
            "A request was received for a reconstructed terminated step state. The local Status::STATE_%s "
            "will be sent using Hierarchical Communication.\n";
    } else if (cur == expected_state) {
        why =
            "The new state matches the expected state. The local Status::STATE_%s will be sent using "
            "Hierarchical Communication.\n";
    } else if (expected_state != 17 && terminated) {
        why =
            "The new terminated state does not match the expected state, %s. The local Status::STATE_%s "
            "will be sent using Hierarchical Communication.\n";
        named = expected_state;
    } else if (collected_state != 17 && terminated) {
        why =
            "Hierarchical status has alreay been collected for a child. The local Status::STATE_%s will be "
            "sent using Hierarchical Communication.\n";
    }
    if (!why) return false;
    // named is set exactly in those rows whose text has two places for a state, so it selects the
    // matching argument list.
    if (named >= 0)
        dprintfx(D_JOB, why, Status::stateName(named), status->stateName());
    else
        dprintfx(D_JOB, why, status->stateName());
    // Accounting goes first because sending the status can take an ended step out of its table,
    // and children's later reports would no longer find it. A step rebuilt from its file adds
    // accounting only when the tree asked for it.
    if ((terminated && !(flags_word & F_RECON_TERMINATED)) || (flags_word & F_TREE_REQUEST))
        updateHierarchicalAcct(*status);
    updateHierarchicalStatus(*status);
    return true;
}

// ---- the status collection

void StartdStep::updateHierarchicalStatus(Status& local) {
    ZvMachine* me = localMachine();
    if (!me) return;
    // This node's status goes to the front because the parent judges the whole list by its first
    // entry; the children's entries are added behind.
    copyStatus(*entryFor(tree.statuses, me, true)->attribute, local);
    // The first status opens the collection. The reference taken with it keeps the step alive
    // until sendHierarchicalStatus or cleanHierarchicalStatus gives it back, and holds_job records
    // that there is one to give back.
    if (collected_state == 17) {
        collected_state = local.state();
        ref("StartdStep::updateHierarchicalStatus");
        tree.holds_job = true;
        saveCollected(this, collected_state);
    }
    tree.last_update = ::time(nullptr);
    // A repeated local status has already replaced the older one in the list; only the count stays
    // as it was. The completeness check below still runs, so a collection kept after an
    // unsuccessful send gets another try.
    if (!tree.status_count.report(me->name(), tree.failed))
        dprintfx(D_JOB,
                 "H_STATUS_UPDATE: Status update from local node is received. But status is already updated "
                 "from local node .\n");
    if (stepExecution().frame().shuttingDown()) {
        dprintfx(D_HIERARCHICAL,
                 "H_STATUS_UPDATE: Status update received from local node for step %s during "
                 "shutdown.\n",
                 id().c_str());
        // During shutdown the children are not waited for: force 1 sends what is there straight to
        // the scheduler.
        sendHierarchicalStatus(1);
    } else if (!tree.status_count.complete(children_count)) {
        dprintfx(D_HIERARCHICAL,
                 "H_STATUS_UPDATE: Status update received from local node for step %s. But not yet "
                 "from all children.\n",
                 id().c_str());
    } else {
        dprintfx(D_HIERARCHICAL,
                 "H_STATUS_UPDATE: Status update received from local node and from all children for "
                 "step %s.\n",
                 id().c_str());
        sendHierarchicalStatus(0);
    }
}

void StartdStep::sendHierarchicalStatus(int force) {
    if (collected_state == 17) {
        dprintfx(D_JOB, "H_STATUS_SEND: Step %s NO Status is collected.\n", id().c_str());
        return;
    }
    string schedd = scheddOf(this);
    // The receiver: the parent, or the scheduler for the top node and when forced.
    // Without a parent to send to, the scheduler takes the list as the failure
    // variant; with no scheduler either, the collection is kept for the next pass.
    Machine* to = nullptr;
    bool failure = false;
    if (tree_level != 0 && force == 0) {
        to = parent_name.length() ? Machine::get_machine(parent_name.c_str()) : nullptr;
        if (!parent_name.length())
            dprintfx(D_ALWAYS, "H_STATUS_SEND: The parent node is NOT assigned.\n");
        else if (!to)
            dprintfx(D_ALWAYS, "H_STATUS_SEND: Step %s unable to queue Hierarchical Status to %s.\n",
                     id().c_str(), parent_name.c_str());
        else
            dprintfx(D_JOB, "H_STATUS_SEND: Status update to parent Startd at (%s).\n", parent_name.c_str());
        // Only a node below the top that was meant to report to its parent becomes the failure
        // variant; the top node and a forced send go to the scheduler as ordinary lists.
        failure = to == nullptr;
    }
    if (!to) {
        to = schedd.length() ? Machine::get_machine(schedd.c_str()) : nullptr;
        if (!to) {
            dprintfx(D_ALWAYS, "H_STATUS_SEND: Step %s unable to queue Hierarchical Status to %s.\n",
                     id().c_str(), schedd.c_str());
            // Nothing has been reset yet, so the list, the count and the reference all stay for a
            // later attempt.
            return;
        }
        if (!failure) dprintfx(D_JOB, "H_STATUS_SEND: Status update to schedd (%s) .\n", schedd.c_str());
    }
    auto* t = new HierarchicalStatusOut(id(), schedd, dispatch_time_, failure);
    t->get_ref("StartdStep::sendHierarchicalStatus");
    // At level 2 with a known parent, force 0 goes to the parent's node port. With force 1, or
    // from level 0, the list goes to the scheduler's status port, and so does the failure variant.
    bool toParent = !failure && tree_level != 0 && force == 0;
    if (!toParent) t->receiverType = ZV_ROUTE_SCHEDD;
    string me = localName();
    // The step leaves the starter table only once its own final status is part of the list. If the
    // children's statuses are sent ahead of it, the step stays listed so that its own end can
    // still be reported.
    if (!(flags_word & F_RECON_TERMINATED) && isTerminated() && tree.status_count.has(me)) {
        stepExecution().starter_table.removeEntry(this);
        t->shutdown_hold = 1;
    }
    // Gives back the table's reference, taken when the step was rebuilt for the tree; with this
    // list it owes no more status.
    if (flags_word & F_TREE_REQUEST) zv::hicTable().remove(this);
    MachineStatusList::cursor_t c = nullptr;
    while (auto* a = tree.statuses.associations.next(c))
        if (a->object && a->attribute) t->appendStatus(a->object, *a->attribute);
    queueOn(to, toParent ? nodePort() : stepExecution().frame().scheddStatusPort(), id(), t);
    t->rel_ref("StartdStep::sendHierarchicalStatus");
    resetHierarchicalStatus();
    // resetHierarchicalStatus leaves the list alone, so it is emptied here, after the transaction
    // has taken its copies.
    tree.statuses.dropAll();
    tree.status_count.reset();
    if (tree.holds_job) {
        tree.holds_job = false;
        // This comes last because nothing may touch the step after its reference is given back. A
        // caller that holds children_status_lock needs a reference of its own, since the lock it
        // still has to release is a member of the step.
        unref("StartdStep::sendHierarchicalStatus");
    }
}

void StartdStep::resetHierarchicalStatus() {
    // tree.failed is deliberately untouched here: a failed child stays failed, and start() enters
    // it into the next collection.
    tree.status_count.reset();
    tree.last_update = 0;
    hier_send_request = 0;
    collected_state = 17;
    expected_state = 17;
    // The file must say none as well, or a restart would ask the children for statuses that have
    // already been passed on.
    saveCollected(this, 17);
}

void StartdStep::cleanHierarchicalStatus() {
    // This is where the failed children are forgotten, even when no collection is open.
    tree.failed.clear();
    if (collected_state == 17) return;
    // Unlike sendHierarchicalStatus, this abandons the collection without queueing anything, but
    // the reference taken at its opening still has to go back.
    resetHierarchicalStatus();
    if (tree.holds_job) {
        tree.holds_job = false;
        unref("StartdStep::cleanHierarchicalStatus");
    }
}

void StartdStep::anyChildrenFailed(const std::vector<string>* failed) {
    if (!failed || failed->empty()) {
        dprintfx(D_JOB, "%s: Failure node list is empty.\n",
                 "void StartdStep::anyChildrenFailed(Vector<string>*)");
        return;
    }
    for (const string& c : treeChildren()) {
        // The list may name nodes from elsewhere in the tree; only this node's own children matter
        // to its counts.
        if (std::find(failed->begin(), failed->end(), c) == failed->end()) continue;
        if (std::find(tree.failed.begin(), tree.failed.end(), c) != tree.failed.end()) continue;
        // Remembered beyond the open collections, so that a later one does not wait for this child
        // either.
        tree.failed.push_back(c);
        dprintfx(D_HIERARCHICAL, "H_Failed_Child: The child node (%s) would not update status.\n", c.c_str());
        // The failed child may be the last one awaited, and no further report would then trigger
        // the send. With two children, the own report and one child give 1; the failure makes it
        // 2, and the list goes out without the failed child's entry.
        if (tree.acct_count.open() && !tree.acct_count.has(c)) {
            tree.acct_count.childFailed(c);
            if (tree.acct_count.complete(children_count)) sendHierarchicalAcct();
        }
        // Status follows accounting here as in processTreeStatus, because sending it can take the
        // step out of its table.
        if (collected_state != 17 && !tree.status_count.has(c)) {
            tree.status_count.childFailed(c);
            if (tree.status_count.complete(children_count)) sendHierarchicalStatus(0);
        }
    }
}

int StartdStep::reCollectHierStatus() {
    static const char* const kFn = "int StartdStep::reCollectHierStatus()";
    if (collected_state == 17) {
        dprintfx(D_JOB, "%s: No need to recollect status from children.\n", kFn);
        return 0;
    }
    // The old state is dropped so that the first report to arrive opens a fresh collection, with
    // its own reference and count.
    collected_state = 17;
    std::vector<string> kids = treeChildren();
    if (kids.empty()) return 0;
    // A verify to the children: each sends its status up the tree again, which
    // starts a new collection here.
    auto* c = new HierarchicalCommunique(ZV_ROUTE_SCHEDD, ZV_ROUTE_STARTD, 0);
    dprintfx(D_HIERARCHICAL, "%s:HierarchicalCommunique object is created.\n", kFn);
    for (const string& k : kids) {
        c->addDestination(k);
        dprintfx(D_HIERARCHICAL, "%s: The child (%s) is added to destination list.\n", kFn, k.c_str());
    }
    HierJobCmd* cmd = HierJobCmd::allocate();
    cmd->code = CMD_VerifyJob;
    cmd->stepId = id();
    cmd->dispatchTime = dispatch_time_;
    c->data(cmd);
    c->originator(scheddOf(this));
    c->port(nodePort());
    // The send runs on a thread of its own, which then owns the message and deletes it.
    int rc = zv::startFrameThread("Send Hierarchical Message", [c] {
        c->rootSend();
        delete c;
    });
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", kFn,
                 0, "thread start failed");
        // The thread never ran, so the message is still owned here. The answer stays 1, which says
        // that a recollection was due and not that the request went out.
        delete c;
    }
    return 1;
}

// ---- the accounting collection

void StartdStep::updateHierarchicalAcct(Status& local) {
    ZvMachine* me = localMachine();
    if (!me) return;
    copyStatus(*entryFor(tree.acct, me, true)->attribute, local);
    if (!tree.acct_count.report(me->name(), tree.failed)) {
        dprintfx(D_JOB, "H_ACCT_UPDATE: Accounting update from local node is received, again. \n");
        // The newer figures have replaced the older ones in the list, but a repeat neither counts
        // nor triggers a send.
        return;
    }
    if (tree.acct_count.complete(children_count)) {
        dprintfx(D_HIERARCHICAL,
                 "H_ACCT_UPDATE: Accounting update from local node is received and from all children "
                 "is received.\n");
        sendHierarchicalAcct();
    } else {
        dprintfx(D_HIERARCHICAL,
                 "H_ACCT_UPDATE: Accounting update form local node is received. But not yet from all "
                 "children.\n");
    }
}

void StartdStep::sendHierarchicalAcct() {
    string schedd = scheddOf(this);
    Machine* to = nullptr;
    int port = 0;
    // Accounting has no forced send, so the level alone decides whether the parent is tried first.
    if (tree_level != 0) {
        to = parent_name.length() ? Machine::get_machine(parent_name.c_str()) : nullptr;
        port = nodePort();
        if (!parent_name.length())
            dprintfx(D_ALWAYS, "H_ACCT_SEND: The parent node is NOT assigned.\n");
        else if (!to)
            dprintfx(D_ALWAYS, "H_ACCT_SEND: Step %s unable to queue Hierarchical accounting to %s.\n",
                     id().c_str(), parent_name.c_str());
        else
            dprintfx(D_JOB, "H_ACCT_SEND: Accounting update to parent Startd at (%s).\n",
                     parent_name.c_str());
    }
    bool failure = false;
    if (!to) {
        // The top node, or a node without a parent to send to (failure variant).
        failure = tree_level != 0;
        to = schedd.length() ? Machine::get_machine(schedd.c_str()) : nullptr;
        port = stepExecution().frame().scheddStatusPort();
        if (!to) {
            dprintfx(D_ALWAYS, "H_ACCT_SEND: Step %s unable to queue Hierarchical Accounting to %s.\n",
                     id().c_str(), schedd.c_str());
            return;  // kept: the next report counted completes it again
        }
        if (!failure) dprintfx(D_JOB, "H_ACCT_SEND: Accounting update to schedd (%s) .\n", schedd.c_str());
    }
    auto* t = new HierarchicalAcctOut(id(), schedd, failure);
    // The constructor addresses an ordinary list to a parent node, but the top node's ordinary
    // list goes to the scheduler.
    if (tree_level == 0) t->receiverType = ZV_ROUTE_SCHEDD;
    MachineStatusList::cursor_t c = nullptr;
    while (auto* a = tree.acct.associations.next(c))
        if (a->object && a->attribute) t->appendAcct(a->object, *a->attribute);
    queueOn(to, port, id(), t);
    // Safe to empty at this point only because appendAcct copied each status above.
    clearHierarchicalAcct();
}

void StartdStep::clearHierarchicalAcct() {
    // As with the status collection, tree.failed survives and fills the next count.
    tree.acct_count.reset();
    tree.acct.dropAll();
}

void StartdStep::acctToTree() {
    // A step without a status of its own has nothing to report.
    Status* own = acctOwnStatus();
    if (!own) return;
    Status now;
    now.get_ref("StartdStep::acctToTree");
    // The figures go into a copy, so the step's own status and its usage object are left as they
    // are.
    copyStatus(now, *own);
    DispatchUsage* u = accounting().current.toDispatchUsage();
    if (DispatchUsage* base = own->dispatchUsage()) {
        // The totals come from the current accounting, but the dispatch number is taken over from
        // the step's own usage, and so is the start time unless it is 0.
        u->dispatch_number = base->dispatch_number;
        if (base->start_time) u->start_time = base->start_time;
    }
    now.dispatchUsage(u);
    // The lock is taken only after the usage has been gathered; updateHierarchicalAcct changes the
    // collection and expects it to be held.
    std::lock_guard<std::mutex> g(children_status_lock);
    updateHierarchicalAcct(now);
}

// ---- inbound from a child

namespace {

// The step of a child's report: from the starter table, else from the table of
// rebuilt steps, with a reference (null when neither holds it). prefix and where
// begin and end the log lines.
StartdStep* reportedStep(const string& id, const char* prefix, const string& where) {
    StartdStep* step = stepExecution().starter_table.getEntry(id);
    if (step) {
        dprintfx(D_FULLDEBUG, "%s Found corresponding StartdStep for %s%s.\n", prefix, id.c_str(),
                 where.c_str());
        return step;
    }
    dprintfx(D_ALWAYS, "%s Could not find corresponding StartdStep for %s%s.\n", prefix, id.c_str(),
             where.c_str());
    step = zv::hicTable().get(id);
    dprintfx(step ? D_FULLDEBUG : D_ALWAYS,
             step ? "%s Found StartdStep for %s in reconstructed  Table.\n"
                  : "%s Could not find StartdStep for %s in reconstructed  Table.\n",
             prefix, id.c_str());
    return step;
}

// The step's child that sent a report on this connection, or "" (logged) when the
// peer is not one of them: only a step's own children report to it.
string senderChild(StartdStep* step, Machine* peer, const char* prefix) {
    string c = step->treeChildName(peer);
    if (c.length() == 0)
        dprintfx(D_ALWAYS,
                 "%s Step %s: %s is not a child of this node in the step's tree; the report is refused.\n",
                 prefix, step->id().c_str(), peer ? peer->name().c_str() : "(unknown)");
    return c;
}

// Takes a child's status list. The whole request is read before the step is looked up, and a read
// error ends the command without an answer. Otherwise the answer is 1 when the list was merged and
// -1 when it was refused; on -1 the sender turns to the scheduler itself, so a refused list is not
// simply lost.
class HierarchicalStatusUpdateIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override { zv_lose_control(); }
    void do_command() override {
        static const char* const kFn = "HierarchicalStatusUpdateInboundTransaction::do_command";
        string from = peer ? peer->name() : string();
        string id;
        stream->decode();
        if (!stream->route(id)) {
            dprintfx(D_ALWAYS, "H_STATUS_RECEIVE: Error receiving step id from Startd on %s.\n",
                     from.c_str());
            result = 0;
            return;
        }
        dprintfx(D_TRANSARRIVAL, "@@@ HierarchicalStatusCmd stepid %s\n", id.c_str());
        int t = 0;
        if (!stream->route(t)) {
            dprintfx(D_ALWAYS,
                     "H_STATUS_RECEIVE: Error receiving dispatch_time from Startd on %s, for step %s.\n",
                     from.c_str(), id.c_str());
            result = 0;
            return;
        }
        long long when = static_cast<long long>(t);
        string whenText = dispatchTimeText(when);
        dprintfx(D_JOB, "H_STATUS_RECEIVE: Received step id %s (dispatched at %s) from Startd on %s.\n",
                 id.c_str(), whenText.c_str(), from.c_str());
        MachineStatusList got;
        got.get_ref(kFn);
        Element* e = &got;
        if (!Element::route_decode(*stream, e)) {
            dprintfx(
                D_ALWAYS,
                "H_STATUS_RECEIVE: Error receiving step %s (dispatched at %s) status from Startd on %s.\n",
                id.c_str(), whenText.c_str(), from.c_str());
            result = 0;
            return;
        }
        if (!stream->skiprecord()) {
            dprintfx(D_ALWAYS,
                     "H_STATUS_RECEIVE: Error receiving endofrecord for step %s (dispatched at %s) status "
                     "from Startd "
                     "on %s.\n",
                     id.c_str(), whenText.c_str(), from.c_str());
            result = 0;
            return;
        }
        ZV_WRITE_LOCK(zv::hicLock(), "HIC");
        StartdStep* step = reportedStep(id, "H_STATUS_RECEIVE:", string(" (dispatched at ") + whenText + ")");
        ZV_UNLOCK(zv::hicLock(), "HIC");
        // Refusal is the default: it covers an unknown step, a sender that is not a child, a wrong
        // dispatch time and a status that does not fit.
        int reply = -1;
        string child = step ? senderChild(step, peer, "H_STATUS_RECEIVE:") : string();
        // The time arrived as 32 bits, so the step's own value is narrowed to match. A mismatch
        // means that the report belongs to another dispatch of the same step id; 0 skips the test.
        if (step && child.length() && when != 0 &&
            static_cast<int>(when) != static_cast<int>(step->dispatch_time_)) {
            dprintfx(D_ALWAYS,
                     "H_STATUS_UPDATE: The transaction dispatch time (%s) does not match the step dispatch "
                     "time (%s), "
                     "for step %s.\n",
                     whenText.c_str(), dispatchTimeText(step->dispatch_time_).c_str(), id.c_str());
        } else if (step && child.length()) {
            std::lock_guard<std::mutex> g(step->children_status_lock);
            MachineStatusList::cursor_t c = nullptr;
            // Only the first entry is judged, which is the child's own status once it has reported
            // one. It passes on a specific request, with no expected state, when terminated, or
            // when it equals the expected state; any other state is refused together with the
            // entries behind it.
            auto* first = got.associations.next(c);
            Status* s = first ? first->attribute : nullptr;
            if (first && first->object && s &&
                (step->hier_send_request == 1 || step->expected_state == 17 || s->isTerminated() ||
                 s->state() == step->expected_state)) {
                dprintfx(D_FULLDEBUG, "H_STATUS_RECEIVE: Received valid status for step %s .\n", id.c_str());
                reply = 1;
                merge(step, got, child);
            } else {
                dprintfx(D_FULLDEBUG, "H_STATUS_RECEIVE: Received invalid status for step %s .\n",
                         id.c_str());
            }
        }
        // The answer goes out after the lock is released, so a slow peer does not hold up the
        // step's other reports.
        stream->encode();
        if (!stream->route(reply) || !stream->endofrecord(TRUE))
            dprintfx(D_ALWAYS, "H_STATUS_RECEIVE: Error sending acknowledgement for step %s.\n", id.c_str());
        // Returns the reference from reportedStep, which kept the step valid even if the merge
        // sent the list and took the step out of its table.
        if (step) step->unref(kFn);
    }

private:
    // The child's list into the collection (children status lock held).
    void merge(StartdStep* step, MachineStatusList& got, const string& child) {
        dprintfx(D_JOB, "H_STATUS_RECEIVE: Status update from node (%s) is received for step  %s.\n",
                 child.c_str(), step->id().c_str());
        MachineStatusList::cursor_t c = nullptr;
        while (auto* a = got.associations.next(c)) {
            if (!a->object || !a->attribute) continue;
            dprintfx(D_HIERARCHICAL, "H_STATUS_RECEIVE:The Status recieved from the machine (%s) is (%s).\n",
                     a->object->name().c_str(), a->attribute->stateName());
            // The child's list covers its whole subtree, and each machine gets its own entry here,
            // so what goes up from this node names all of them.
            copyStatus(*entryFor(step->tree.statuses, a->object, false)->attribute, *a->attribute);
            // When a child reports before this node has a status, the child opens the collection,
            // with the same reference and saved state as in updateHierarchicalStatus.
            if (step->collected_state == 17) {
                step->collected_state = a->attribute->state();
                step->ref("HierarchicalStatusUpdateInboundTransaction");
                step->tree.holds_job = true;
                saveCollected(step, step->collected_state);
                step->tree.status_count.start(step->tree.failed);
            }
        }
        step->tree.last_update = ::time(nullptr);
        // The list counts as one report however many machines it holds: five entries from one
        // child raise the count by 1. A repeat has updated the entries above but does not count or
        // send.
        if (step->tree.status_count.report(child, step->tree.failed)) {
            if (step->tree.status_count.complete(step->children_count)) {
                dprintfx(D_HIERARCHICAL,
                         "H_STATUS_RECEIVE: Status updates from all children are received.\n");
                step->sendHierarchicalStatus(0);
            } else {
                dprintfx(D_HIERARCHICAL,
                         "H_STATUS_RECEIVE: Status update from all children is not received yet.\n");
            }
        } else {
            dprintfx(D_ALWAYS, "H_STATUS_RECEIVE: Status update is received form a child (%s) again.\n",
                     child.c_str());
        }
    }
};

// Takes a child's accounting list. It differs from the status command in that no dispatch time is
// sent or checked and no state is judged: a known step and a sender that is its child are enough.
class HierarchicalAcctUpdateIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override { zv_lose_control(); }
    void do_command() override {
        static const char* const kFn = "HierarchicalAcctUpdateInboundTransaction::do_command";
        string from = peer ? peer->name() : string();
        string id;
        stream->decode();
        if (!stream->route(id)) {
            dprintfx(D_ALWAYS, "H_ACCT_RECEIVE: Error receiving step id from Startd on %s.\n", from.c_str());
            result = 0;
            return;
        }
        dprintfx(D_TRANSARRIVAL, "@@@ HierarchicalAcctCmd stepid %s machine %s\n", id.c_str(), from.c_str());
        MachineStatusList got;
        got.get_ref(kFn);
        Element* e = &got;
        if (!Element::route_decode(*stream, e)) {
            dprintfx(D_ALWAYS, "H_ACCT_RECEIVE: Error receiving step %s accounting from Startd on %s.\n",
                     id.c_str(), from.c_str());
            result = 0;
            return;
        }
        StartdStep* step = reportedStep(id, "H_ACCT_RECEIVE:", string());
        string child = step ? senderChild(step, peer, "H_ACCT_RECEIVE:") : string();
        int reply = child.length() ? 1 : -1;
        stream->encode();
        // The answer depends only on who sent the list, so it can go out before the merge, and the
        // child does not wait for the step's lock.
        if (!stream->route(reply) || !stream->endofrecord(TRUE))
            dprintfx(D_ALWAYS, "H_ACCT_RECEIVE: Error sending acknowledgement for step %s.\n", id.c_str());
        // A child name can only come from a step that was found, so step is not null in this
        // branch.
        if (child.length()) {
            dprintfx(D_JOB, "H_ACCT_RECEIVE: Accounting update from node (%s) is received for step %s.\n",
                     child.c_str(), id.c_str());
            std::lock_guard<std::mutex> g(step->children_status_lock);
            MachineStatusList::cursor_t c = nullptr;
            while (auto* a = got.associations.next(c)) {
                if (!a->object || !a->attribute) continue;
                dprintfx(D_HIERARCHICAL, "H_ACCT_RECEIVE:The accounting recieved from the machine (%s).\n",
                         a->object->name().c_str());
                copyStatus(*entryFor(step->tree.acct, a->object, true)->attribute, *a->attribute);
            }
            if (!step->tree.acct_count.report(child, step->tree.failed)) {
                dprintfx(D_ALWAYS, "H_ACCT_RECEIVE: Accounting update is received for a child (%s) again\n",
                         child.c_str());
            } else if (step->tree.acct_count.complete(step->children_count)) {
                dprintfx(D_HIERARCHICAL,
                         "H_ACCT_RECEIVE: Accounting update is received from all children.\n");
                // Runs under children_status_lock, which also guards the list and the count that
                // the send empties.
                step->sendHierarchicalAcct();
            } else {
                dprintfx(D_HIERARCHICAL,
                         "H_ACCT_RECEIVE: Accounting update is not received from all children yet.\n");
            }
        }
        if (step) step->unref(kFn);
    }
};

}  // namespace

ZV_NODE_COMMAND_BODY(hierarchicalStatus, HierarchicalStatusUpdateIn)
ZV_NODE_COMMAND_BODY(hierarchicalAcct, HierarchicalAcctUpdateIn)
