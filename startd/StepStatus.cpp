// Status from the starter (JobStatus 63, UserTasksTerminated 117) and to the
// scheduler (JobStatus 63, AcctUpdate 60): the state rules of a reported code, the
// choice of road, and the retry rules of the two outbound transactions.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "Accounting.h"
#include "CkptScheduling.h"
#include "CommandDriver.h"
#include "Control.h"
#include "NodeCommands.h"
#include "NodeFrame.h"
#include "NodePoll.h"
#include "NodeStep.h"
#include "StartdMachine.h"
#include "StarterChannel.h"
#include "StepExecution.h"
#include "base/dprintf.h"
#include "cmds/StepCmds.h"
#include "frame/FrameThread.h"
#include "model/StepDatum.h"
#include "model/Usage.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

namespace {

// Picks out the status a step holds for this node by comparing machine names. Null means no step,
// no machine object, or a step that lists no machine under this node's name; the status handler
// answers such a report with -1.
Status* localStatusOf(Step* s) {
    StartdMachine* me = stepExecution().machine();
    if (!s || !me) return nullptr;
    for (ZvMachine* m : s->machines())
        if (m && Machine::nameCompare(m, me->name().c_str()) == 0) return s->getStatus(m);
    return nullptr;
}

// Copies what a report carries into the step's status.
void applyReport(Status* to, const Status* from) {
    to->state(from->state());
    to->messages_ = from->messages_;
    to->msg_level_ = from->msg_level_;
    to->exit_status_ = from->exit_status_;
    // A zero start time means the report carries none, so the one recorded when the step was
    // started is kept.
    if (from->start_time_) to->start_time_ = from->start_time_;
    DispatchUsage* u = from->dispatchUsage();
    DispatchUsage* mine = to->dispatchUsage();
    // The figures are copied one by one into the usage object the step's status already holds. The
    // report's own object belongs to a scratch step that is released right after, so its pointer
    // must not be kept.
    if (u && mine) {
        mine->step_utime = u->step_utime;
        mine->step_stime = u->step_stime;
        mine->starter_utime = u->starter_utime;
        mine->starter_stime = u->starter_stime;
        mine->maxrss = u->maxrss;
    }
}

// The scheduler host named by the step comes first; when it is empty, the sender of the start
// order stands in, which both start paths store in origin_schedd before they accept the step.
string scheddOf(StartdStep* s) {
    string h = s->scheddHost();
    return h.length() ? h : s->origin_schedd;
}

// The caller hands the transaction over and must not touch it afterwards: it is either queued
// under the step's id or, when the host has no machine object, ended at once through dequeued().
void queueToSchedd(const string& host, const string& stepId, OutboundTransAction* t) {
    Machine* m = Machine::get_machine(host.c_str());
    if (!m) {
        t->dequeued();
        return;
    }
    t->setMachine(m);
    stepExecution().frame().queueStepReport(m, stepId, t);
}

// JobStatus (63) to the scheduler.
class SendStatusOutboundTransaction : public OutboundTransAction {
public:
    // Takes over a reference on the status that the caller has already counted; it takes none
    // itself. The status may be null. A nonzero hold obliges the destructor to lower the shutdown
    // count.
    SendStatusOutboundTransaction(const string& id, Status* st, long long when, int hold)
        : OutboundTransAction(CMD_JobStatus, ZV_STREAM_SOCKET),
          step_id(id),
          status(st),
          dispatch_time(when),
          shutdown_hold(hold) {
        senderType = ZV_ROUTE_STARTD;
        receiverType = ZV_ROUTE_SCHEDD;
    }
    ~SendStatusOutboundTransaction() override {
        if (status) status->rel_ref("SendStatusOutboundTransaction");
        // The count drops when the transaction goes away, not when the scheduler answers, so a
        // report given up without delivery also releases its hold.
        if (shutdown_hold) stepExecution().starter_table.decrShutdownActiveCount();
    }
    void do_command() override {
        static const char* const kFn = "virtual void SendStatusOutboundTransaction::do_command()";
        // The result stays 0 on every early return and turns to 1 only after the scheduler's
        // acknowledgement has been read.
        result = 0;
        if (!status) return;
        string schedd = machine() ? machine()->name() : string();
        dprintfx(
            D_JOB, "JOB_STATUS: Routing status %s, to schedd at %s for job step %s, dispatched at (%s).\n",
            status->stateName(), schedd.c_str(), step_id.c_str(), dispatchTimeText(dispatch_time).c_str());
        int ack = 0;
        if (!sendStatusReport(*this, kFn, step_id, dispatch_time, status, "status", ack)) return;
        dprintfx(
            D_JOB,
            "JOB_STATUS: Status %s routed successfully to schedd at %s for step %s, dispatched at (%s).\n",
            status->stateName(), schedd.c_str(), step_id.c_str(), dispatchTimeText(dispatch_time).c_str());
        // Jobs are counted after the exchange, so an attempt that failed above adds nothing.
        if (status->isTerminated()) stepExecution().incrJobCount(status->state());
        dprintfx(D_ALWAYS, "JOB_STATUS: Acknowledgement, %d, received from Schedd on %s for job step %s.\n",
                 ack, schedd.c_str(), step_id.c_str());
        result = 1;
        // An acknowledgement of 99 asks for one more record, this node's number of networks. The
        // result then depends on that record too: if it cannot be sent, the transaction counts as
        // failed although the status was acknowledged.
        if (ack == 99) {
            stream->encode();
            int n = stepExecution().getNumberOfNetworks();
            dprintfx(D_PARALLEL, "DRX: %s: Send number_of_network=%d to Schedd on %s\n", kFn, n,
                     schedd.c_str());
            result = stream->route(n) && stream->endofrecord(TRUE);
            if (!result)
                dprintfx(D_ALWAYS,
                         "DRX: %s: Failed to send number_of_network=%d to Schedd on %s, errorCode=%d\n", kFn,
                         n, schedd.c_str(), 0);
        } else if (ack < 0) {
            // A negative acknowledgement means the scheduler does not know the step, and the
            // result stays 1 because the report itself arrived. For a terminated step only its
            // files are left to clear; one that is still active must be removed from the node.
            if (status->isTerminated()) {
                dprintfx(D_ALWAYS,
                         "JOB_STATUS: The Schedd on %s, does not recognize terminated job step %s.  Files "
                         "for this "
                         "job step will be removed from the Zorvane execute directory.\n",
                         schedd.c_str(), step_id.c_str());
                stepExecution().delete_status_files(step_id);
            } else {
                dprintfx(D_ALWAYS,
                         "JOB_STATUS: The Schedd on %s, does not recognize job step %s. The job step will be "
                         "removed "
                         "from this node.\n",
                         schedd.c_str(), step_id.c_str());
                // The thread captures its own copy of the id, since it may still run after this
                // transaction and its step_id are gone.
                string id = step_id;
                int rc = zv::startFrameThread("Startd::removeJob", [id] { stepExecution().removeJob(id); });
                if (rc < 0) {
                    dprintfx(D_ALWAYS, "Cannot start new removeJob thread. rc = %d\n", rc);
                    // Without the thread the unknown step would stay on the node, so the daemon
                    // exits instead of carrying on.
                    stepExecution().frame().exit(1);
                }
            }
        }
    }
    // Decides after a failure whether to send again: 1 retries, 0 gives up. Shutdown ends the
    // retries first, then a step still in the starter table is retried whatever its status, and
    // last come the rules for a step that has left the table.
    int reInit(int) override {
        dprintfx(D_ALWAYS, "JOB_STATUS: SendStatusOutboundTransaction failed.\n");
        if (stepExecution().frame().shuttingDown()) return 0;
        if (StartdStep* s = stepExecution().starter_table.getEntry(step_id)) {
            // getEntry returned a counted reference; only the step's presence mattered, so it is
            // given back at once.
            s->unref("virtual int SendStatusOutboundTransaction::reInit(int)");
            return 1;
        }
        // For a step no longer in the table, its job_status file in the terminated directory shows
        // whether there is still an end to report. When that file is gone, so is the reason to
        // retry.
        struct stat st {};
        string f = terminatedDirectory() + "/job_status." + step_id;
        if (::lstat(f.c_str(), &st) != 0) {
            dprintfx(D_ALWAYS, "JOB_STATUS: Unable to locate job data for step %s. Will not retry.\n",
                     step_id.c_str());
            return 0;
        }
        // Once the step has ended, an older report is out of date. A RUNNING report that failed
        // before the step completed is dropped here, while the COMPLETED one is retried.
        if (!status || !status->isTerminated()) {
            dprintfx(D_JOB,
                     "JOB_STATUS: Step %s has already terminated. Will not retry sending of non-terminating "
                     "status %s.\n",
                     step_id.c_str(), status ? status->stateName() : "");
            return 0;
        }
        return 1;
    }

    string step_id;
    // One counted reference, or null; released in the destructor.
    Status* status;
    long long dispatch_time;
    int shutdown_hold;
};

}  // namespace

// ---- applying a report

void StartdStep::receive_status() {
    // Acts on a status that applyReport has just filled in. The caller must not hold the step
    // lock, because both branches take it here; the status handler holds only status_lock at this
    // point.
    if (!status) return;
    StarterTable& t = stepExecution().starter_table;
    (void)t;
    if (!isTerminated()) {
        dprintfx(D_JOB, "receive_status: process status\n");
        // The report is passed on before the local state changes, and without the step lock.
        // processStatusAlways compares the reported state with local_state, so it sees the state
        // from before this report.
        processStatus();
        SemaphoreGuard g(stepLock());
        handle_state_change(status->state());
        return;
    }
    {
        SemaphoreGuard g(stepLock());
        if (DispatchUsage* u = status->dispatchUsage()) {
            // The usage counters are in microseconds and are split into seconds and remainder:
            // 2500000 becomes tv_sec 2 and tv_usec 500000.
            job_usage_copy.ru_utime.tv_sec = u->step_utime / 1000000;
            job_usage_copy.ru_utime.tv_usec = u->step_utime % 1000000;
            job_usage_copy.ru_stime.tv_sec = u->step_stime / 1000000;
            job_usage_copy.ru_stime.tv_usec = u->step_stime % 1000000;
            starter_usage_copy.ru_utime.tv_sec = u->starter_utime / 1000000;
            starter_usage_copy.ru_utime.tv_usec = u->starter_utime % 1000000;
            starter_usage_copy.ru_stime.tv_sec = u->starter_stime / 1000000;
            starter_usage_copy.ru_stime.tv_usec = u->starter_stime % 1000000;
        }
        handle_state_change(status->state());
    }
    // Runs after the block above has released the step lock. This branch does not call
    // processStatus itself.
    step_dies();
}

// Turns a reported status code into the step's local state. Both calls from receive_status hold
// the step lock. Codes without a case leave the local state as it is, but still reach
// controlOnStatus and wake the poll.
void StartdStep::handle_state_change(int code) {
    controlOnStatus(code, status ? status->priorState() : 0);
    switch (code) {
        case Status::SOME_RUNNING:
            change_state(STARTD_JOB_RUNNING);
            // The interval is started only while ckpt_interval is 0, so a step that already has
            // one keeps it through further running reports.
            if (ckpt_interval == 0) zv_startCkptInterval(this);
            break;
        case Status::RUNNING:
            // Counts full RUNNING reports only; SOME_RUNNING leads to the same local state without
            // being counted.
            ++running_reports;
            change_state(STARTD_JOB_RUNNING);
            if (ckpt_interval == 0) zv_startCkptInterval(this);
            break;
        case Status::COMPLETED:
            change_state(STARTD_JOB_COMPLETING);
            break;
        case Status::REJECTED:
        case Status::REMOVED:
            change_state(STARTD_JOB_KILLING);
            break;
        case Status::VACATED:
            change_state(STARTD_JOB_VACATING);
            break;
        case Status::PREEMPTED:
            // Preemption changes no local state here; it only asks the prestarter to refill.
            stepExecution().starter_table.postPrestarter(StarterTable::POST_REFILL);
            break;
        default:
            break;
    }
    stepExecution().poll().wakePoll();
}

// Decides whether a report goes to the scheduler now. It can be dropped, held back or taken over
// by the node tree; only what passes all three tests reaches processStatusAlways. The caller
// carries on with the local state change in each case.
void StartdStep::processStatus() {
    if (!status) return;
    // A step that was RUNNING and now reports READY would appear to go backwards, so the scheduler
    // is not told.
    if (status->priorState() == Status::RUNNING && status->state() == Status::READY) {
        dprintfx(D_ALWAYS,
                 "JOB_STATUS: Job %s had status->old_state = RUNNING so not sending to schedd at %s.\n",
                 id().c_str(), scheddOf(this).c_str());
        return;
    }
    // A step with network tables reports READY once every local table is loaded;
    // the load that completes them sends it on. A step of a node tree reports
    // through its collection when a row of the tree route holds.
    if (status->state() == Status::READY && hasNetworks() && !areNetworkTablesLoaded()) {
        // Marks that a READY is owed, since returning here sends nothing, neither to the tree nor
        // to the scheduler.
        ready_held = 1;
        dprintfx(D_JOB, "%s: READY of step %s waits for its network tables.\n",
                 "void StartdStep::processStatus()", id().c_str());
        return;
    }
    // A nonzero return means the tree has taken charge of the report, so it must not also go out
    // directly.
    if (processTreeStatus()) return;
    processStatusAlways();
}

// Queues the report without the tests of processStatus. For a step that has ended, the accounting
// update is queued first, then the table entry is removed, and the status goes last.
void StartdStep::processStatusAlways() {
    dprintfx(D_ALWAYS, "JOB_STATUS: Job %s Status = %s\n", id().c_str(), status ? status->stateName() : "");
    string host = scheddOf(this);
    Machine* m = host.length() ? Machine::get_machine(host.c_str()) : nullptr;
    // Returning here comes before the entry is removed, so a step whose scheduler cannot be found
    // stays in the starter table.
    if (!m) {
        dprintfx(D_ALWAYS, "QUEUED_STATUS: Job %s unable locate schedd on %s.\n", id().c_str(), host.c_str());
        return;
    }
    bool terminated = isTerminated();
    // A terminated step normally gets an accounting update. F_RECON_TERMINATED suppresses it,
    // unless F_SCHEDD_CHANGED is set as well: with both flags the update is sent again.
    if (terminated && (!(flags_word & F_RECON_TERMINATED) || (flags_word & F_SCHEDD_CHANGED))) {
        Status* acct = nullptr;
        if (status) {
            acct = new Status();
            acct->state(status->state());
            if (status->dispatchUsage()) {
                // The update gets a duplicate of the usage, so the queued command does not depend
                // on the step's own object.
                DispatchUsage* u = status->dispatchUsage()->dup();
                acct->dispatchUsage(u);
            }
        } else {
            dprintfx(D_ALWAYS, "ACCT_UPDATE: Step %s cannot find status object for %s.\n", id().c_str(),
                     stepExecution().machine()->name().c_str());
        }
        queueToSchedd(host, id(), new AcctUpdateCommand(id(), acct));
    }
    dprintfx(D_ALWAYS, "QUEUED_STATUS: Step %s queueing status to schedd at %s\n", id().c_str(),
             host.c_str());
    Status* copy = nullptr;
    if (status) {
        // The transaction is sent later, so it carries a snapshot that further reports cannot
        // alter. The reference counted here is the one its destructor releases.
        copy = new Status();
        copy->get_ref("SendStatusOutboundTransaction");
        copyStatus(*copy, *status);
        // A READY that arrives while the step is already running locally goes out as RUNNING. Only
        // the copy is changed; the step's own status still says READY.
        if (status->state() == Status::READY && local_state == STARTD_JOB_RUNNING)
            copy->state_ = Status::RUNNING;
    } else {
        dprintfx(D_ALWAYS, "JOB_CLEAN: Step %s cannot find status object for %s.\n", id().c_str(),
                 stepExecution().machine()->name().c_str());
    }
    int hold = 0;
    if (!(flags_word & F_RECON_TERMINATED) && terminated) {
        // The step is still used after its entry is gone, so the caller needs a reference of its
        // own, as the status handler has from getEntry.
        stepExecution().starter_table.removeEntry(this);
        // What the tree had gathered goes to the scheduler with it.
        std::lock_guard<std::mutex> g(children_status_lock);
        if (collected_state != 17) sendHierarchicalStatus(1);
        // Tells the transaction to lower the shutdown count when it is destroyed. It is set only
        // on the path that has just removed the entry.
        hold = 1;
    }
    if (flags_word & F_TREE_REQUEST) zv::hicTable().remove(this);
    queueToSchedd(host, id(), new SendStatusOutboundTransaction(id(), copy, dispatch_time_, hold));
}

// ---- inbound from the starter

namespace {

// What a step's starter reports: a starter whose step is ending still reports to a
// daemon that shuts down. Each body begins with the step id.
class FromStarterInboundTransaction : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    // Every sender passes here because the step is not known yet. The bodies check the sender
    // themselves, comparing the peer's process id with the step's starter_pid once the id has been
    // read.
    int commandFilter() override { return 0; }

protected:
    // The step id of the report; false (result 0) when it cannot be read.
    bool readStepId(const char* fn, string& id) {
        stream->decode();
        if (stream->route(id)) return true;
        dprintfx(D_ALWAYS, "%s: Error routing step id from starter.\n", fn);
        result = 0;
        return false;
    }
};

// JobStatus (63) from a step's starter.
class StatusUpdateInboundTransaction : public FromStarterInboundTransaction {
public:
    using FromStarterInboundTransaction::FromStarterInboundTransaction;
    void do_command() override {
        static const char* const kFn = "virtual void StatusUpdateInboundTransaction::do_command()";
        string id;
        if (!readStepId(kFn, id)) return;
        // A report is taken under the step's own locks, as the reaper's end of a
        // step is: the end it may bring (files moved, reports queued) holds no
        // global thread control.
        zv_lose_control();
        // The entry comes back with a counted reference, which each path below must release
        // exactly once.
        StartdStep* step = served<StepExecution>().starter_table.getEntry(id);
        int reply = 1;
        // Only the step's own starter reports on it.
        pid_t from = zv::unixPeerPid(*stream);
        // A peer whose process id cannot be determined is refused like a foreign one. Clearing the
        // pointer sends it down the same road as an unknown step, with the answer -1.
        if (step && (from <= 0 || from != step->starter_pid)) {
            dprintfx(D_ALWAYS, "%s: Status for %s from process %d, which is not its starter (%d).\n", kFn,
                     id.c_str(), static_cast<int>(from), step->starter_pid.load());
            step->unref(kFn);
            step = nullptr;
        }
        if (!step) {
            dprintfx(D_ALWAYS, "%s: Cannot locate step with id=%s for status update.\n", kFn, id.c_str());
            reply = -1;
        }
        std::vector<char> datum;
        // The datum is read even for a refused step, because the sender has it on the stream ahead
        // of the reply. If it cannot be read, no reply is sent.
        if (!stream->routeBytes(datum)) {
            dprintfx(D_ALWAYS, "%s: Cannot receive step %s status buffer from starter.\n", kFn, id.c_str());
            if (step) step->unref(kFn);
            result = 0;
            return;
        }
        if (step) {
            {
                // status_lock is taken before the step lock and kept through receive_status, so
                // two reports for one step are applied and acted on one after the other. The step
                // lock covers only the copying, since receive_status takes it again.
                std::lock_guard<std::mutex> sl(step->status_lock);
                bool apply = false;
                {
                    SemaphoreGuard g(step->stepLock());
                    // A missing status object is only logged: nothing is applied, yet the reply
                    // stays 1.
                    if (!step->status) {
                        dprintfx(D_ALWAYS, "%s: No status object found for %s.\n", kFn, id.c_str());
                    } else {
                        // Decoded into a scratch step: a datum that does not decode never
                        // touches the step's status.
                        Step* scratch = zv::decodeStatusDatum(datum);
                        Status* got = scratch ? localStatusOf(scratch) : nullptr;
                        if (!got) {
                            dprintfx(D_ALWAYS, "%s: Error routing step %s.\n", kFn, id.c_str());
                            reply = -1;
                        } else {
                            applyReport(step->status, got);
                            dprintfx(D_JOB, "JOB_STATUS: Status %s, received from Step id %s.\n",
                                     step->status->stateName(), id.c_str());
                            dprintfx(D_JOB, "Receive status for the step\n");
                            dprintfx(D_TRANSARRIVAL, "@@@ JobStatus %s stepid %s\n",
                                     step->status->stateName(), id.c_str());
                            apply = true;
                        }
                        // The status found above lives inside the scratch step, so this must
                        // follow applyReport.
                        if (scratch) scratch->deallocate();
                    }
                }
                if (apply) step->receive_status();
            }
            // After the status lock is given back: this may be the last reference.
            step->unref(kFn);
        }
        stream->encode();
        // The answer goes out after the report has been acted on: 1 when it was taken, -1 for an
        // unknown step, a foreign sender or a datum without a status for this node.
        if (!stream->route(reply) || !stream->endofrecord(TRUE))
            dprintfx(D_ALWAYS, "%s: Error sending acknowledgement routing step %s.\n", kFn, id.c_str());
        stream->decode();
    }
};

// UserTasksTerminated (117) from a step's starter.
class UserTasksTerminatedInboundTransaction : public FromStarterInboundTransaction {
public:
    using FromStarterInboundTransaction::FromStarterInboundTransaction;
    void do_command() override {
        static const char* const kFn = "virtual void UserTasksTerminatedInboundTransaction::do_command()";
        string id;
        if (!readStepId(kFn, id)) return;
        dprintfx(D_TRANSARRIVAL, "@@@ UserTasksTerminatedTx stepid %s\n", id.c_str());
        // The acknowledgement is always 1 and is sent before the step is looked up, so the starter
        // does not learn from it whether the notice had any effect.
        stream->encode();
        int one = 1;
        if (!stream->route(one) || !stream->endofrecord(TRUE))
            dprintfx(D_ALWAYS, "%s: Error sending acknowledgement routing.\n", kFn);
        StartdStep* step = served<StepExecution>().starter_table.getEntry(id);
        if (!step) return;
        pid_t from = zv::unixPeerPid(*stream);
        if (from > 0 && from == step->starter_pid) {
            dprintfx(D_ALWAYS,
                     "Notification of user tasks termination received from Starter for job step %s\n",
                     id.c_str());
            // The guard ends with this block, so the step lock is free before the reference is
            // given back below; that may be the last one.
            SemaphoreGuard g(step->stepLock());
            step->change_state(StartdStep::STARTD_JOB_TERMINATING);
        } else {
            dprintfx(D_ALWAYS, "%s: Notice for %s from process %d, which is not its starter (%d).\n", kFn,
                     id.c_str(), static_cast<int>(from), step->starter_pid.load());
        }
        step->unref(kFn);
    }
};

}  // namespace

ZV_NODE_COMMAND_BODY(jobStatus, StatusUpdateInboundTransaction)
ZV_NODE_COMMAND_BODY(userTasksTerminated, UserTasksTerminatedInboundTransaction)
