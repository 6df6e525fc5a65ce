// Tree job commands on the node: StartdJobCmd::deliver with the expected-state
// table and the handlers of each code.
#include "TreeJobCommands.h"

#include <signal.h>
#include <unistd.h>

#include <ctime>

#include "NodeFrame.h"
#include "NodeStep.h"
#include "StarterChannel.h"
#include "StepControl.h"
#include "StepExecution.h"
#include "TreeFanIn.h"
#include "UsageAccounting.h"
#include "base/dprintf.h"
#include "frame/FrameThread.h"
#include "model/TreePayloads.h"
#include "net/Hierarchical.h"
#include "process/StatusFile.h"

namespace {

string timeOrUnknown(long long t) { return dispatchTimeText(t); }

// The node daemon's job command.
class StartdJobCmd : public HierJobCmd {
public:
    // Runs one command in a fixed order: check the sender, find the step, let act run the handler,
    // apply the failed nodes, drop the reference, post done. status starts at 3 and keeps that
    // value unless the sender check or a handler replaces it, so a command that is skipped or has
    // an unknown code still answers 3.
    void deliver(Semaphore* done, int& status, HierarchicalCommunique& c) override {
        static const char* const kFn =
            "void StartdJobCmd::deliver(Semaphore*, int&, HierarchicalCommunique&)";
        dprintfx(D_HIERARCHICAL, "H_JOBCMD: received transaction from schedd for step %s.\n", stepId.c_str());
        status = 3;
        StepExecution& d = stepExecution();
        // Job commands come only from a configured scheduler, and for a step held
        // or ended here only from its own scheduler. The communique's originator is
        // vouched for by the cluster daemons that forwarded it.
        Machine* origin = c.originator().length() ? Machine::get_machine(c.originator().c_str()) : nullptr;
        // A refused command answers 8 and returns before any step is looked up, so there is no
        // reference to drop. done is posted here too, since a caller waiting on it would otherwise
        // wait on.
        if (!zv::control::scheddMaySend(d.frame(), d.starter_table, origin, stepId, "H_JOBCMD")) {
            status = 8;
            if (done) done->v();
            return;
        }
        ZV_WRITE_LOCK(zv::hicLock(), "HIC");
        // The lookup hands back a reference, which keeps the step usable through act and is given
        // up by the unref below. The HIC lock is released before act runs because rmStartdFiles
        // takes it again.
        step_ = zv::findTreeStep(stepId);
        ZV_UNLOCK(zv::hicLock(), "HIC");
        if (step_) step_->pending_state_time = static_cast<int>(::time(nullptr));
        act(status);
        // With no step at first, a handler may have rebuilt one from its status file. The second
        // lookup, in the Hic table, picks up such a step with a reference, so that the failed
        // nodes below reach it as well.
        if (!step_) {
            ZV_WRITE_LOCK(zv::hicLock(), "HIC");
            step_ = zv::hicTable().get(stepId);
            ZV_UNLOCK(zv::hicLock(), "HIC");
        }
        if (step_) {
            // This comes after act so that the failed children are entered in the collection the
            // command has prepared, not in one that prepare is about to clean.
            if (!failedNodes.empty()) {
                std::lock_guard<std::mutex> g(step_->children_status_lock);
                step_->anyChildrenFailed(&failedNodes);
            }
            step_->unref(kFn);
            step_ = nullptr;
        }
        // Posted last, once status is final and step_ is released: the waiter may go on from here,
        // so nothing after this line may use the command or status.
        if (done) done->v();
    }

private:
    // Prepares the collection by the expected-state table: false when the command
    // was already taken for the step (skip).
    bool prepare() {
        // Without a step there is no collection to prepare, and true lets the handler run all the
        // same: killJob, verifyJob, vacateJob and completeJob can still work from the step's
        // status file.
        if (!step_) return true;
        std::lock_guard<std::mutex> g(step_->children_status_lock);
        bool terminated = step_->isTerminated() != 0;
        // A collection of ended statuses is kept: the command reaches the nodes along
        // its own tree, so a child of this node in the step's tree may have ended and
        // reported here first, and it does not report again.
        auto clean = [&] {
            // State 17 is tested apart, so a collection at 17 is cleaned whatever isTerminalCode
            // says of it. Only codes 53, 56 and 89 go through this check; 55, 96 and 161 clean
            // unconditionally.
            if (step_->collected_state != 17 && StartdStep::isTerminalCode(step_->collected_state)) {
                dprintfx(D_HIERARCHICAL, "H_JOBCMD: Step %s keeps its collection of ended statuses.\n",
                         stepId.c_str());
                return;
            }
            step_->cleanHierarchicalStatus();
        };
        switch (code) {
            case 53:
                // A second remove order finds REMOVED already expected and is skipped. Cleaning
                // again would throw away reports that children have sent since the first order.
                if (step_->expected_state == Status::REMOVED || terminated) return false;
                clean();
                step_->expected_state = Status::REMOVED;
                return true;
            case 55:
                // hier_send_request marks a verify as taken. While it is set, a repeated verify is
                // skipped, which leaves both the collection and the status of 3 as they are.
                if (step_->hier_send_request) return false;
                step_->cleanHierarchicalStatus();
                step_->expected_state = 17;
                step_->hier_send_request = 1;
                return true;
            // Unlike remove and complete, a repeated vacate is not skipped here: only a terminated
            // step stops it.
            case 56:
                if (terminated) return false;
                clean();
                step_->expected_state = Status::VACATED;
                return true;
            case 89:
                if (step_->expected_state == Status::COMPLETED || terminated) return false;
                clean();
                step_->expected_state = Status::COMPLETED;
                return true;
            case 96:
                // Resume reaches its step through resumeJob, which does this same cleaning under
                // the step lock; act does not call prepare for code 96.
                step_->cleanHierarchicalStatus();
                step_->expected_state = 17;
                return true;
            case 161:
                step_->cleanHierarchicalStatus();
                return true;
            // A signal leaves the collection and the expected state alone, as it asks for no new
            // status from the children. It is dropped once the step is being removed or has ended.
            case 219:
                return !(step_->expected_state == Status::REMOVED || terminated);
            default:
                return true;
        }
    }

    // Dispatches on the command code. Handlers that take status may change it; the others leave
    // the 3 set by deliver. prepare has released the children status lock by the time a handler
    // runs, so handlers are free to take the step's locks themselves.
    void act(int& status) {
        switch (code) {
            case 17:
                rmStartdFiles();
                return;
            case 53:
                dprintfx(D_HIERARCHICAL, "H_KILL: received transaction from schedd for step %s.\n",
                         stepId.c_str());
                if (prepare()) killJob(status);
                return;
            case 55:
                dprintfx(D_HIERARCHICAL, "H_VERIFY: received transaction from schedd for step %s.\n",
                         stepId.c_str());
                if (prepare()) verifyJob(status);
                return;
            case 56:
                dprintfx(D_HIERARCHICAL, "H_VACATE: received transaction from schedd for step %s.\n",
                         stepId.c_str());
                if (prepare()) vacateJob(status);
                return;
            case 89:
                dprintfx(D_HIERARCHICAL, "H_COMPLETE: received transaction from schedd for step %s.\n",
                         stepId.c_str());
                if (prepare()) completeJob(status);
                return;
            case 95:
                dprintfx(D_HIERARCHICAL, "H_PREEMPT: received transaction from schedd for step %s.\n",
                         stepId.c_str());
                preemptJob();
                return;
            case 96:
                dprintfx(D_HIERARCHICAL, "H_RESUME: received transaction from schedd for step %s.\n",
                         stepId.c_str());
                resumeJob();
                return;
            case 161:
                dprintfx(D_HIERARCHICAL, "H_REMOVE: received transaction from schedd for step %s.\n",
                         stepId.c_str());
                // The result is not needed: for code 161 prepare only cleans the collection and
                // returns true. The dispatch time is checked later, in removeStep.
                prepare();
                removeStep();
                return;
            case 215:
            case 216:
                dprintfx(D_HIERARCHICAL,
                         code == 215
                             ? "H_ACCOUNTING_CKPT_START: received transaction from schedd for step %s.\n"
                             : "H_ACCOUNTING_CKPT_END: received transaction from schedd for step %s.\n",
                         stepId.c_str());
                if (step_)
                    stepExecution().usage().recordAcctingEvent(
                        step_, code == 215 ? "checkpoint_start" : "checkpoint_end");
                return;
            case 219:
                dprintfx(D_HIERARCHICAL, "H_SIGNAL: received transaction from schedd for step %s.\n",
                         stepId.c_str());
                // step_ is tested first because prepare returns true when there is no step, which
                // would pass null to queueSignal.
                if (step_ && prepare()) zv::control::queueSignal(step_, signal, 219, 2);
                return;
            case 260:
                dprintfx(D_HIERARCHICAL, "Received UpdateQOMCmd command\n");
                dprintfx(D_FULLDEBUG, "%s: type = %d, val = %lld\n",
                         "int StartdStep::changeQOMClass(int, int64_t)", qomClass, qomValue);
                return;
            default:
                dprintfx(D_HIERARCHICAL, "H_JOBCMD: received unknown command code from schedd for step %s.\n",
                         stepId.c_str());
                return;
        }
    }

    // Keeps "no signal given" apart from any signal number: the starter table receives null when
    // the command carries none. The pointer refers to a member, so it is valid only as long as
    // this command.
    const int* signalOrNone() const { return hasSignal ? &signal : nullptr; }

    void killJob(int& status) {
        dprintfx(D_HIERARCHICAL, "H_KILL_JOB: Received remove order for step %s.\n", stepId.c_str());
        // A missing status file changes the answer to 8 but does not end the order: the starter
        // table is still told to terminate the step, by its id.
        if (stepStatusFile(stepId).length() == 0) {
            status = 8;
            dprintfx(D_HIERARCHICAL, "H_KILL_JOB: Startd has no info on step %s.\n", stepId.c_str());
        }
        stepExecution().starter_table.terminate_job(1, stepId, signalOrNone());
    }

    // A step id can be dispatched more than once, so id and dispatch time must both match. The
    // answer is 3 when the step in the tables matches, 17 when only a status file matches, and 8
    // otherwise.
    void verifyJob(int& status) {
        status = 8;
        if (step_ && step_->dispatch_time_ == dispatchTime) {
            status = 3;
            // processStatus runs under the status lock. The children status lock taken in prepare
            // has been released by now, so the two are not nested here.
            std::lock_guard<std::mutex> sl(step_->status_lock);
            step_->processStatus();
            return;
        }
        // The node holds the same id from another dispatch. That step is ended, and status stays 8
        // because the dispatch asked about is not here.
        if (step_) {
            dprintfx(D_ALWAYS, "VERIFY_JOB: Step %s (dispatched at %s) not found.\n", stepId.c_str(),
                     timeOrUnknown(dispatchTime).c_str());
            stepExecution().starter_table.terminate_job(0, stepId, nullptr);
            return;
        }
        string path = stepStatusFile(stepId);
        int64_t when = 0;
        // The tests run in order and stop at the first failure: a file exists, its dispatch time
        // can be read, and it equals the one asked for. Only then is the step rebuilt from the
        // file, to report its end.
        if (path.length() &&
            StatusFile(std::string(path.c_str())).restore(StartdStep::REC_DISPATCH_TIME, when) == 0 &&
            when == dispatchTime) {
            status = 17;
            stepExecution().reconstruct_terminated_step(path, 1, string());
            return;
        }
        dprintfx(D_ALWAYS, "VERIFY_JOB: Step %s (dispatched at %s) not found.\n", stepId.c_str(),
                 timeOrUnknown(dispatchTime).c_str());
    }

    void vacateJob(int& status) {
        dprintfx(D_HIERARCHICAL, "H_VACATE_JOB: Received vacate order for step %s.\n", stepId.c_str());
        if (step_) {
            stepExecution().starter_table.vacate_order(step_, signalOrNone());
            return;
        }
        dprintfx(D_HIERARCHICAL, "H_VACATE_JOB: Step %s can not be found in the Starter table.\n",
                 stepId.c_str());
        // The step is not in the tables, but its file may remain from an earlier end. Rebuilding
        // it lets the node answer with that end; with no file the answer is 8.
        string path = stepStatusFile(stepId);
        if (path.length())
            stepExecution().reconstruct_terminated_step(path, 1, string());
        else
            status = 8;
    }

    // Uses status to carry the choice down to the last test. A step that was found leaves it at 3
    // and is queued for completion; a file alone gives 16 and a rebuild; neither gives 8 and
    // nothing more is done. The 3 comes from deliver, so step_ is not null when it is queued.
    void completeJob(int& status) {
        string path;
        if (!step_) {
            path = stepStatusFile(stepId);
            if (!path.length()) {
                status = 8;
                dprintfx(D_HIERARCHICAL, "H_COMPLETE_JOB: Unable to locate job data for step %s.\n",
                         stepId.c_str());
            } else {
                status = 16;
                dprintfx(D_HIERARCHICAL, "H_COMPLETE_JOB: Step %s has already terminated.\n", stepId.c_str());
            }
        }
        if (status == 3)
            zv::control::queueCompleteJob(step_);
        else if (status == 16)
            stepExecution().reconstruct_terminated_step(path, 1, string());
    }

    // True in the four local states that lead to the step's end. step_ must not be null; both
    // callers test it and hold the step lock, so the state they act on is the one tested.
    bool stopping() const {
        int s = step_->local_state;
        return s == StartdStep::STARTD_JOB_VACATING || s == StartdStep::STARTD_JOB_TERMINATING ||
               s == StartdStep::STARTD_JOB_COMPLETING || s == StartdStep::STARTD_JOB_KILLING;
    }

    void preemptJob() {
        if (!step_) {
            dprintfx(D_HIERARCHICAL, "H_PREEMPT_JOB: Unable to locate job data for step %s.\n",
                     stepId.c_str());
            return;
        }
        // Set only when preempt was called. The accounting event waits until the step lock is
        // released, since the usage pass behind it takes that lock itself.
        bool done = false;
        {
            SemaphoreGuard g(step_->stepLock());
            if (step_->isTerminated() || stopping()) {
                dprintfx(D_ALWAYS,
                         "Step %s is either terminated or in the process of termination. Skipping "
                         "preemption.\n",
                         stepId.c_str());
                return;
            }
            // The launching node of a parallel step keeps running; its children stop.
            if (step_->job_type_ == 1 && step_->tree_level == 0 && step_->children_count > 0) {
                std::lock_guard<std::mutex> cg(step_->children_status_lock);
                step_->cleanHierarchicalStatus();
                // Without this report the collection could not complete. With 3 children and none
                // failed, the count opens at -1, this report makes it 0, and the three children
                // bring it to 3, which equals the number of children.
                step_->tree.status_count.report(step_->children.empty() ? string() : step_->children[0],
                                                step_->tree.failed);
                step_->expected_state = 17;
                return;
            }
            {
                // The collection is cleaned and the new state expected before preempt runs, so
                // that statuses caused by it enter the new collection. The inner scope releases
                // the children status lock before that call.
                std::lock_guard<std::mutex> cg(step_->children_status_lock);
                step_->cleanHierarchicalStatus();
                step_->expected_state = Status::PREEMPTED;
            }
            dprintfx(D_HIERARCHICAL | D_JOB, "H_PREEMPT_JOB: Received preempt order for step %s.\n",
                     stepId.c_str());
            step_->adapter_preemptable = preemptable ? 1 : 0;
            step_->preempt();
            done = true;
        }
        if (done) stepExecution().usage().recordAcctingEvent(step_, "preempt_start");
    }

    void resumeJob() {
        if (!step_) {
            dprintfx(D_HIERARCHICAL, "H_RESUME_JOB: Unable to locate job data for step %s.\n",
                     stepId.c_str());
            return;
        }
        // ran and rc carry the outcome out of the locked scope: the event and a possible vacate
        // both follow after the step lock is released.
        bool ran = false;
        int rc = 0;
        {
            SemaphoreGuard g(step_->stepLock());
            if (!step_->isTerminated() && !stopping()) {
                {
                    // As in preemptJob, the collection is renewed before the step changes, here
                    // with 17 as the expected state.
                    std::lock_guard<std::mutex> cg(step_->children_status_lock);
                    step_->cleanHierarchicalStatus();
                    step_->expected_state = 17;
                }
                dprintfx(D_HIERARCHICAL, "H_RESUME_JOB: Received preempt order for step %s.\n",
                         stepId.c_str());
                rc = step_->unpreempt();
                ran = true;
            } else {
                dprintfx(D_ALWAYS,
                         "Step %s is either terminated or in the process of termination. Skipping "
                         "unpreemption.\n",
                         stepId.c_str());
            }
        }
        if (ran) stepExecution().usage().recordAcctingEvent(step_, "preempt_end");
        // A step that could not be resumed is vacated, without a particular signal, rather than
        // left preempted. A step skipped above has ran false and is not touched.
        if (ran && rc != 0) stepExecution().starter_table.vacate_order(step_, nullptr);
    }

    void removeStep() {
        dprintfx(D_HIERARCHICAL, "H_REMOVE_STEP: Received Hierarchical Remove Step order for step %s.\n",
                 stepId.c_str());
        // An order for another dispatch of the same id must not remove the step that is here now,
        // so the dispatch times have to agree.
        if (!step_ || step_->dispatch_time_ != dispatchTime) {
            dprintfx(D_HIERARCHICAL,
                     "H_REMOVE_STEP: Unable to locate job data for step %s dispatched at %s.\n",
                     stepId.c_str(), timeOrUnknown(dispatchTime).c_str());
            return;
        }
        if (!step_->status) return;
        // An ended step has nothing left to stop, so only its files are deleted and no thread is
        // started.
        if (step_->isTerminated()) {
            dprintfx(D_ALWAYS,
                     "H_REMOVE_STEP: The Schedd does not recognize terminated job step %s.  Files for this "
                     "job step "
                     "will be removed from the Zorvane execute directory.\n",
                     stepId.c_str());
            stepExecution().delete_status_files(stepId);
            return;
        }
        dprintfx(
            D_ALWAYS,
            "H_REMOVE_STEP: The Schedd does not recognize job step %s. The job step will be removed from "
            "this node.\n",
            stepId.c_str());
        // The thread works on its own copy of the id and finds the step again by it, because this
        // command and its step reference may be gone before the thread runs.
        string id = stepId;
        int rc = zv::startFrameThread("Startd::removeJob", [id] { stepExecution().removeJob(id); });
        // If the thread cannot be started, the step would stay on the node, and the daemon ends
        // itself with exit code 1.
        if (rc < 0) {
            dprintfx(D_ALWAYS, "Cannot start new removeJob thread. rc = %d\n", rc);
            stepExecution().frame().exit(1);
        }
    }

    void rmStartdFiles() {
        dprintfx(D_HIERARCHICAL, "H_RMFILES: received transaction from schedd for step %s.\n",
                 stepId.c_str());
        if (step_) {
            dprintfx(D_HIERARCHICAL,
                     "H_RMFILES: Remove Status file transaction  is received but step object is found "
                     "%s.\n",
                     stepId.c_str());
            // The HIC lock comes before the children status lock, as the lock order in TreeFanIn.h
            // demands. Both are released before vacate_order, which may need locks of its own.
            ZV_WRITE_LOCK(zv::hicLock(), "HIC");
            {
                std::lock_guard<std::mutex> g(step_->children_status_lock);
                step_->cleanHierarchicalStatus();
            }
            ZV_UNLOCK(zv::hicLock(), "HIC");
        }
        dprintfx(D_HIERARCHICAL, "H_RM_STARTD_FILES: Received RmStartdFiles order for step %s.\n",
                 stepId.c_str());
        // Only the dispatch named in the order is vacated.
        if (step_ && step_->dispatch_time_ == dispatchTime) {
            dprintfx(D_HIERARCHICAL,
                     "H_RM_STARTD_FILES: The Schedd has terminated job step %s (dispatched at %s). The job "
                     "step will be "
                     "removed from this node.\n",
                     stepId.c_str(), timeOrUnknown(step_->dispatch_time_).c_str());
            stepExecution().starter_table.vacate_order(step_, nullptr);
        }
        stepExecution().delete_status_files(stepId);
    }

    // Holds a reference while set; null outside deliver and whenever no step was found, so each
    // handler has to test it or rely on a caller that did.
    StartdStep* step_ = nullptr;
};

}  // namespace

// Checks the id before it becomes part of a path; an id that fails gives "", the same answer as no
// file. The execute directory is tried first, so its file wins when both exist.
string stepStatusFile(const string& stepId) {
    if (!stepIdSafe(stepId)) return string();
    for (const string& p : {zv::control::statusFilePath(stepId), zv::control::terminatedStatusPath(stepId)})
        if (::access(p.c_str(), F_OK) == 0) return p;
    return string();
}

HierJobCmd* zv::allocStartdJobCmd() { return new StartdJobCmd(); }
