// Stopping, resuming, preempting, killing and vacating a step, and the orders the
// node daemon queues to a step's starter for them.
#include "StepControl.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "CkptScheduling.h"
#include "NodeFrame.h"
#include "NodeLimits.h"
#include "NodeMails.h"
#include "NodePoll.h"
#include "NodeStep.h"
#include "NodeTracking.h"
#include "StartdMachine.h"
#include "StepExecution.h"
#include "UsageAccounting.h"
#include "base/dprintf.h"
#include "cmds/StepCmds.h"
#include "frame/NetProcess.h"
#include "model/Status.h"
#include "net/Machine.h"
#include "process/Mailer.h"
#include "process/StatusFile.h"
#include "stream/ZvStream.h"

namespace {

// An unset variable, text that does not start with a number, zero and negative values all end in
// the fallback, because atoi gives 0 for the first two. With a fallback of 240, "90" gives 90,
// while "0", "-5" and "abc" give 240.
int envSeconds(const char* name, int fallback) {
    const char* v = std::getenv(name);
    int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

// Checked beside the reported status: the local state changes as soon as this daemon orders a kill
// or vacate, while the status may still be a running one.
bool onItsWayOut(int localState) {
    return localState == StartdStep::STARTD_JOB_VACATING ||
           localState == StartdStep::STARTD_JOB_TERMINATING ||
           localState == StartdStep::STARTD_JOB_COMPLETING || localState == StartdStep::STARTD_JOB_KILLING;
}

// Without a StepExecution the answer is false, so the retry rules below then behave as in normal
// running.
bool shuttingDown() {
    StepExecution* ex = StepExecution::forRecords();
    return ex && ex->frame().shuttingDown();
}

}  // namespace

// ---- settings and paths

int zv::control::forceKillSeconds() { return envSeconds("ZV_STARTD_FORCE_KILL_SECONDS", 240); }
int zv::control::pendingSeconds() { return envSeconds("ZV_STARTD_PENDING_SECONDS", 300); }
int zv::control::shutdownWaitSeconds() { return envSeconds("ZV_STARTD_SHUTDOWN_WAIT_SECONDS", 60); }

string zv::control::statusFilePath(const string& stepId) {
    return stepExecution().frame().executeDirectory() + "/job_status." + stepId;
}

string zv::control::terminatedStatusPath(const string& stepId) {
    return terminatedDirectory() + "/job_status." + stepId;
}

// The id becomes part of a file name, so an id that fails stepIdSafe is answered with 0 before any
// path is built from it.
int zv::control::statusFileExists(const string& stepId) {
    if (!stepIdSafe(stepId)) return 0;
    StatusFile live(std::string(stepExecution().frame().executeDirectory().c_str()),
                    std::string(stepId.c_str()));
    StatusFile ended(std::string(terminatedDirectory().c_str()), std::string(stepId.c_str()));
    return live.fileExists() || ended.fileExists() ? 1 : 0;
}

// ---- who may order

string zv::control::stepScheduler(StartdStep* s) {
    // Reads the step's fields without locking; scheddMaySend holds the step lock around the call
    // and copies the result.
    return s->origin_schedd.length() ? s->origin_schedd : s->scheddHost();
}

bool zv::control::scheddMaySend(NodeFrame& frame, StarterTable& table, Machine* peer, const string& stepId,
                                const char* what) {
    const char* from = peer ? peer->name().c_str() : "(unknown)";
    // The first of two tests, and it needs no step: a sender outside the configured schedulers is
    // turned away before the table or the disk is looked at.
    if (!frame.isScheddMachine(peer)) {
        dprintfx(D_ALWAYS, "%s: Order for step %s from %s refused: not a scheduler of the configuration.\n",
                 what, stepId.c_str(), from);
        return false;
    }
    string owner;
    if (StartdStep* s = table.getEntry(stepId)) {
        {
            // The guard lives only in this inner block, so the lock is released before unref gives
            // back the reference from getEntry. A guard still open then could release a lock
            // inside a step that is already gone.
            SemaphoreGuard g(s->stepLock());
            owner = stepScheduler(s);
        }
        s->unref("bool zv::control::scheddMaySend(Startd*, Machine*, const string&, const char*)");
    } else if (stepIdSafe(stepId)) {
        // An ended step answers to the scheduler its files name.
        StatusFile f(std::string(terminatedDirectory().c_str()), std::string(stepId.c_str()));
        // The host is used only when restore reports 0; otherwise owner stays empty.
        std::string host;
        if (f.fileExists() && f.restore(StartdStep::REC_SCHEDD_HOST, host) == 0) owner = host.c_str();
    }
    // The sender matches by name or, failing that, by the process's own machineIs test, so a
    // scheduler known under another name than the one recorded can still be accepted.
    if (owner.length() == 0 || Machine::nameCompare(peer, owner.c_str()) == 0 ||
        frame.process().machineIs(peer, owner.c_str()))
        return true;
    dprintfx(D_ALWAYS, "%s: Order for step %s from %s refused: the step's scheduler is %s.\n", what,
             stepId.c_str(), from, owner.c_str());
    return false;
}

// ---- orders to the starter

SignalJobOutboundTransaction::SignalJobOutboundTransaction(const string& id, int sig, int type, int term)
    : OutboundTransAction(CMD_SignalJobCmd, ZV_STREAM_SOCKET),
      step_id(id),
      signal(sig),
      command_type(type),
      term_signal(term) {
    senderType = ZV_ROUTE_STARTD;
    receiverType = ZV_ROUTE_STARTER;
}

void SignalJobOutboundTransaction::do_command() {
    stream->encode();
    // The stream gets local copies, so the members keep their values for a resend. The order on
    // the wire is signal, id, type, terminating signal and a final 1; the chain stops at the first
    // value that fails, and result then tells the caller.
    int sig = signal, type = command_type, term = term_signal, first = 1;
    string id = step_id;
    result = stream->route(sig) && stream->route(id) && stream->route(type) && stream->route(term) &&
             stream->route(first) && stream->endofrecord(TRUE);
    if (!result) dprintfx(D_ALWAYS, "Cannot send signal command data to starter\n");
}

namespace {
// The shared rule of 219, 95 and 96: the counter taken, lowered, and a resend
// while it was above 0 (four sends in all).
int countedRetry(int& counter) {
    // A shutdown ends the retries without using up the counter.
    if (shuttingDown()) return 0;
    // From the initial 3, successive calls take 3, 2 and 1 and ask for a resend; the fourth takes
    // 0, leaves -1 and gives up. With the first send that makes four.
    int taken = counter;
    counter = taken - 1;
    return taken > 0 ? 1 : 0;
}
}  // namespace

int SignalJobOutboundTransaction::reInit(int) { return countedRetry(retry_count); }

PreemptOutboundTransaction::PreemptOutboundTransaction(int cmd, int flag)
    : OutboundTransAction(cmd, ZV_STREAM_SOCKET), preemptable(flag) {
    senderType = ZV_ROUTE_STARTD;
    receiverType = ZV_ROUTE_STARTER;
}

void PreemptOutboundTransaction::do_command() {
    stream->encode();
    // The two commands differ on the wire: a preempt carries the flag, while a resume is just an
    // empty record.
    if (command == CMD_JobPreempt) {
        int flag = preemptable;
        result = stream->route(flag) && stream->endofrecord(TRUE);
        if (!result) dprintfx(D_ALWAYS, "Cannot send preempt command data to starter\n");
        return;
    }
    result = stream->endofrecord(TRUE);
}

int PreemptOutboundTransaction::reInit(int) { return countedRetry(retry_count); }

StepOrderOutboundTransaction::StepOrderOutboundTransaction(int cmd, StartdStep* s)
    : StartdOutboundTransaction(cmd, s) {}

void StepOrderOutboundTransaction::do_command() {
    stream->encode();
    result = stream->endofrecord(TRUE);
}

// Always returns 0, so the order itself is not sent again. A harsher action on the step takes its
// place, except during shutdown, when nothing more is done.
int StepOrderOutboundTransaction::reInit(int) {
    if (shuttingDown()) return 0;
    StepExecution& d = stepExecution();
    // The 0 means NOT_OK and no signal is passed, so a starter that is running ends up with
    // SIGQUIT through kill_job and finishKill.
    if (command == CMD_CompleteJob) {
        d.starter_table.terminate_job(0, step->id(), nullptr);
    } else {
        dprintfx(D_JOB, "Unable to pass start executable order to starter for step %s. Vacating step.\n",
                 step->id().c_str());
        d.starter_table.vacate_order(step, nullptr);
    }
    return 0;
}

// The transaction carries the step's id rather than the step, unlike the two orders below.
void zv::control::queueSignal(StartdStep* s, int sig, int type, int term) {
    s->queueToStarter(new SignalJobOutboundTransaction(s->id(), sig, type, term));
}

void zv::control::queueCompleteJob(StartdStep* s) {
    s->queueToStarter(new StepOrderOutboundTransaction(CMD_CompleteJob, s));
}

void zv::control::queueInitiateExec(StartdStep* s) {
    s->queueToStarter(new StepOrderOutboundTransaction(CMD_InitiateExec, s));
}

std::function<void(StartdStep*, bool)> zv::control::ckptIntervalHook;

namespace {
// The test is needed because calling an empty std::function throws, and the hook is empty until it
// has been set.
void ckptInterval(StartdStep* s, bool run) {
    if (zv::control::ckptIntervalHook) zv::control::ckptIntervalHook(s, run);
}
}  // namespace

// ---- preemption

int StartdStep::preempt() {
    // The flag is saved before the checks below, so it is on file even when the preemption is
    // skipped or put off. A failed write is logged and does not stop the preemption.
    if (status_file && status_file->save(REC_PREEMPTABLE, int32_t(adapter_preemptable)) != StatusFile::Ok)
        dprintfx(D_ALWAYS, "JOB_PREEMPT: %s can't write status file, errno = %d\n", id().c_str(), errno);
    // A step without a status counts as ended here. The result is 1 when the preemption is skipped
    // or stop fails, and 0 when it is done or left pending.
    if (!status || isTerminalCode(status->state()) || onItsWayOut(local_state)) {
        dprintfx(D_ALWAYS,
                 "Step %s is either terminated or in the process of termination. Skipping preemption.\n",
                 id().c_str());
        return 1;
    }
    // A READY that waits for the step's network tables has not been reached either:
    // its windows are not loaded yet, and disabling them now would leave the load
    // that completes them to give them to the step again while it is preempted.
    if (status->state() == Status::PENDING || ready_held) {
        dprintfx(D_JOB,
                 "JOB_PREEMPT: step %s has not reached READY state, setting a pending preempt request.\n",
                 id().c_str());
        // controlOnStatus acts on this request when READY is reported; an unpreempt that comes
        // earlier simply clears it.
        pending_preempt = 1;
        return 0;
    }
    // A failed stop does not hold back the order: the starter is told of the preemption in either
    // case, and the failure shows only in the log, the mail and the return value.
    int rc = stop(0);
    explainStopResumeRC(rc);
    dprintfx(D_ALWAYS, "Sending preempt trans to starter\n");
    queueToStarter(new PreemptOutboundTransaction(CMD_JobPreempt, adapter_preemptable));
    return rc != 0 ? 1 : 0;
}

int StartdStep::unpreempt() {
    if (!status || isTerminalCode(status->state()) || onItsWayOut(local_state)) {
        dprintfx(D_ALWAYS,
                 "Step %s is either terminated or in the process of termination. Skipping unpreemption\n",
                 id().c_str());
        return 1;
    }
    // The preemption was never carried out, so dropping the request is enough: nothing was stopped
    // and the starter was not told.
    if (pending_preempt) {
        pending_preempt = 0;
        return 0;
    }
    int rc = resume();
    explainStopResumeRC(rc);
    dprintfx(D_ALWAYS, "Sending unpreempt trans to starter\n");
    queueToStarter(new PreemptOutboundTransaction(CMD_JobResume, 0));
    // Only a window failure (1) or a process failure (2) counts as an error. A 3, meaning that
    // resume found the step terminated, returns 0.
    return rc == 1 || rc == 2 ? 1 : 0;
}

// Returns 0 for success, 1 when the adapter windows could not be disabled and 2 when the processes
// could not be suspended. If both fail, each sends its mail and the 2 replaces the 1. The step is
// marked stopped even after a failure, so that a later resume does its work instead of returning
// at once.
int StartdStep::stop(int) {
    StepExecution& d = stepExecution();
    dprintfx(D_ALWAYS, "stop: Starter %d step Id %s \n", starter_pid.load(), id().c_str());
    stop_failure = 0;
    // A repeated stop must not disable the windows again or raise suspension_count.
    if (stopped) {
        dprintfx(D_FULLDEBUG, "%s: Step %s is already stopped.\n",
                 "StartdStep::rc_stop_resume StartdStep::stop(int)", id().c_str());
        return 0;
    }
    // A step being killed or vacated has to keep running to finish that work, so its processes and
    // tracking state are left alone. Its windows can still be given up below.
    bool deferred = local_state == STARTD_JOB_KILLING || local_state == STARTD_JOB_VACATING;
    if (deferred) {
        dprintfx(D_ALWAYS, "%s: Step %s is being terminated, process tracking state will not be changed.\n",
                 "StartdStep::rc_stop_resume StartdStep::stop(int)", id().c_str());
    } else {
        d.tracking().process_tracking_set_state(starter_pid, 512);
    }
    // A step to be preempted with its adapter windows gives them up: disable, then
    // check for disable (each walk stops at the first failure).
    if (adapter_preemptable && networks.local.size() > 0) {
        dprintfx(D_ALWAYS, "stop: Suspend Starter %d %s -- start disabling windows\n", starter_pid.load(),
                 id().c_str());
        // The verdict comes from the second walk, which checks that the windows really are
        // disabled.
        walkNetworkTables("disable", true);
        if (walkNetworkTables("checkdisable", true)) {
            stop_failure = 1;
            stopErrorMail();
        }
        // Cleared even when the check failed, so that resume enables the windows again in either
        // case.
        windows_kept = 0;
    } else {
        windows_kept = 1;
    }
    if (deferred) {
        dprintfx(
            D_ALWAYS,
            "%s: Step %s is being either checkpointed or terminated.  The windows are free for the next time "
            "slice, but this step will not be suspended until the checkpoint or termination is complete.\n",
            "StartdStep::rc_stop_resume StartdStep::stop(int)", id().c_str());
        // Two places read this: controlOnStatus, which carries out the suspension at a later READY
        // or RUNNING report, and resume, which then leaves the processes alone.
        suspension_deferred = 1;
        stopped = 1;
    } else if (suspend_job() != 0) {
        stop_failure = 2;
        stopErrorMail();
    }
    if (!checkpointing) ckptInterval(this, false);
    if (StepExecution* ex = StepExecution::forRecords()) ex->limits().ignoreWallClock(this);
    // Counts every stop that got past the already-stopped test, including deferred and failed
    // ones.
    ++suspension_count;
    stopped = 1;
    dprintfx(D_ALWAYS, "stop: Suspended Starter %d with id %s\n", starter_pid.load(), id().c_str());
    return stop_failure;
}

// Makes a second attempt with 1 as the last argument only if the first, with 0, fails; -1 means
// that both did. It sets stopped itself because stopStepProcesses relies on it as well as stop.
int StartdStep::suspend_job() {
    StepExecution& d = stepExecution();
    if (d.tracking().process_tracking_suspend_job(starter_pid, 0) != 0 &&
        d.tracking().process_tracking_suspend_job(starter_pid, 1) != 0)
        return -1;
    stopped = 1;
    return 0;
}

// Undoes stop in the order tracking state, windows, processes, so the processes do not run on
// before their windows are enabled. Each failure returns early with stopped still set, which lets
// a later call try the whole sequence again.
int StartdStep::resume() {
    StepExecution& d = stepExecution();
    resume_failure = 0;
    if (!stopped) return resume_failure;
    if (isTerminated()) {
        resume_failure = 3;
        return 3;
    }
    // The processes were not suspended by the deferred stop, so both process steps are left out
    // and only the windows are restored.
    bool skip = suspension_deferred != 0;
    if (skip) {
        dprintfx(D_FULLDEBUG, "resume: Job is checkpointing; load windows but don't resume processes\n");
    } else if (d.tracking().process_tracking_set_state(starter_pid, 256) != 0) {
        resume_failure = 2;
        resumeErrorMail();
        return 2;
    }
    // Windows are enabled only if stop gave them up; a step that kept them goes straight on to its
    // processes.
    if (!windows_kept && networks.local.size() > 0) {
        dprintfx(D_ALWAYS, "resume: Starter %d step Id %s -- Enabling Adapter Resources\n",
                 starter_pid.load(), id().c_str());
        if (walkNetworkTables("enable", false)) {
            resume_failure = 1;
            resumeErrorMail();
            return 1;
        }
    }
    if (!skip && d.tracking().process_tracking_resume_job(starter_pid, 0) != 0) {
        resume_failure = 2;
        resumeErrorMail();
        return 2;
    }
    // During a checkpoint the tracking state is replaced and the interval stays as it is, matching
    // stop, which does not pause the interval then.
    if (checkpointing)
        d.tracking().process_tracking_set_state(starter_pid, 0x40000000);
    else
        ckptInterval(this, true);
    if (StepExecution* ex = StepExecution::forRecords()) ex->limits().monitorWallClock(this);
    // Reached only when no step above has failed.
    stopped = 0;
    dprintfx(D_ALWAYS, "resume: Resumed Starter %d %s\n", starter_pid.load(), id().c_str());
    return resume_failure;
}

// Serves the codes of both stop and resume; 3 comes from resume alone.
void StartdStep::explainStopResumeRC(int rc) {
    switch (rc) {
        case 0:
            dprintfx(D_ALWAYS, "Operation successful for step %s\n", id().c_str());
            break;
        case 1:
            dprintfx(D_ALWAYS, "Operation failed for step %s due to a failure managing adapter window(s).\n",
                     id().c_str());
            break;
        case 2:
            dprintfx(D_ALWAYS,
                     "Operation failed for step %s due to a failure to change the processes' state.\n",
                     id().c_str());
            break;
        case 3:
            dprintfx(D_ALWAYS, "Step %s is terminated or is about to be.\n", id().c_str());
            break;
        default:
            dprintfx(D_ALWAYS, "Operation failed for step %s - reason unknown.\n", id().c_str());
            break;
    }
}

void StartdStep::stopStepProcesses() {
    StepExecution& d = stepExecution();
    // The state is set first, and a failure there leaves the processes running. The deferral is
    // cleared only when both calls succeed, so after a failure the next READY or RUNNING report
    // tries again.
    if (d.tracking().process_tracking_set_state(starter_pid, 512) == 0 && suspend_job() == 0)
        suspension_deferred = 0;
    else
        dprintfx(D_ALWAYS, "%s: Failed for step %s.\n", "void StartdStep::stopStepProcesses()", id().c_str());
}

// Only records the stop, under the step lock; processes, windows and counters are not touched.
void StartdStep::update_stop() {
    SemaphoreGuard g(stepLock());
    stopped = 1;
}

namespace {
// The reason is the failure code of stop or resume: 1 adds the sentence about windows, 2 the one
// about processes. With another code the mail has just the first message and the end of the log.
void stopResumeMail(StartdStep* s, bool stopping, int reason) {
    StepExecution& d = stepExecution();
    string host = d.machine() ? d.machine()->name() : d.frame().localHostName();
    string first;
    dprintfToBuf(
        first, 3,
        stopping ? "Step %s encountered an error during suspension on machine %s. Depending on the severity "
                   "of this error the step may fail to restart during resume.\n"
                 : "Step %s encountered an error during resume on machine %s.\n",
        s->id().c_str(), host.c_str());
    dprintfx(D_JOB, "%s", first.c_str());
    dprintfx(D_JOB, stopping ? "Reporting job suspension error to administrators.\n"
                             : "Reporting job resumption failure to administrators.\n");
    string to;
    for (const string& a : d.frame().administrators()) to += a + " ";
    LocalMailer m;
    m.initialize(to.c_str(), "", "Zorvane Problem\n");
    m.append_line("%s", first.c_str());
    if (reason == 2)
        m.append_line(
            stopping ? "The process tracking kernel extension was unable to stop\nthe job step's processes.\n"
                     : "The process tracking kernel extension was unable to continue\nthe job step's "
                       "processes.\n");
    else if (reason == 1)
        m.append_line(stopping ? "The job step's adapter windows could not be disabled.\n"
                               : "The job step's adapter windows could not be enabled.\n");
    d.mails().tailLogIntoMail(m);
    m.send();
}
}  // namespace

void StartdStep::stopErrorMail() { stopResumeMail(this, true, stop_failure); }

void StartdStep::resumeErrorMail() { stopResumeMail(this, false, resume_failure); }

// ---- the polling policy's suspend and continue

void StartdStep::suspend_order() {
    dprintfx(D_ALWAYS, "Called suspend_order()\n");
    if (starter_pid <= 0) {
        dprintfx(D_ALWAYS, "Called suspend_order, but no starter process active\n");
        return;
    }
    // This path works through signals to the starter and the local state. It does not set stopped,
    // so it is separate from stop and resume: a resume() after it finds nothing to undo.
    kill_starter(SIGUSR1);
    change_state(STARTD_JOB_SUSPENDED);
    ckptInterval(this, false);
}

void StartdStep::resume_order() {
    dprintfx(D_ALWAYS, "Called resume_order()\n");
    if (starter_pid <= 0) {
        dprintfx(D_ALWAYS, "Called resume_order, but no starter process active\n");
        return;
    }
    kill_starter(SIGCONT);
    change_state(STARTD_JOB_RUNNING);
    // The pause in suspend_order is unconditional, but the interval restarts only on the primary
    // node of a step whose checkpoint setting is 5.
    if (primary_node == 1 && stepVars() && stepVars()->checkpoint == 5) ckptInterval(this, true);
}

// ---- kill and vacate

void StartdStep::kill_job(int ok, const int* signal) {
    // The lock is taken and released by hand because each way out must drop it at its own point:
    // before rejectJob, before returning while the kill waits, and before finishKill, which takes
    // it again itself.
    stepLock().p();
    dprintfx(D_ALWAYS, ok == 1 ? "Called kill_job(OK)\n" : "Called kill_job(NOT_OK)\n");
    // No starter means there is no process to signal, so the job is rejected instead.
    if (starter_pid < 1) {
        dprintfx(D_ALWAYS, "Deleting pending job %s.\n", id().c_str());
        stepLock().v();
        rejectJob(7, string());
        return;
    }
    if (zv_kavrelAbortBeforeKill(this)) {
        // The abort reaches the master first; the kill follows a second later from a
        // thread that holds neither the step lock nor the daemon. A kill meanwhile
        // is the same kill.
        if (!kill_deferred) {
            // Set under the step lock, so further kill orders during the wait return without
            // starting a second thread.
            kill_deferred = 1;
            // Keeps the step alive for the detached thread, which gives the reference back as its
            // last use of the step.
            ref("kill after abort");
            bool hasSignal = signal != nullptr;
            // The value is copied because the caller's int may no longer exist when the thread
            // wakes.
            int sig = signal ? *signal : 0;
            std::thread([this, ok, hasSignal, sig] {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                finishKill(ok, hasSignal, sig);
                unref("kill after abort");
            }).detach();
        }
        stepLock().v();
        return;
    }
    stepLock().v();
    finishKill(ok, signal != nullptr, signal ? *signal : 0);
}

void StartdStep::finishKill(int ok, bool hasSignal, int signal) {
    stepLock().p();
    // Cleared before the starter is tested, so a later kill order is not blocked when this one
    // finds nothing to do.
    kill_deferred = 0;
    // The lock was free between kill_job and here, for a second or more in the deferred case, so
    // the starter may have ended meanwhile.
    if (starter_pid < 1) {
        stepLock().v();
        return;
    }
    dprintfx(D_ALWAYS, "Deleting active job %s.\n", id().c_str());
    // Usage is saved and marked frozen before the order goes out, while the starter is still
    // there.
    accounting().save_usage();
    flags_word |= F_USAGE_FROZEN;
    change_state(STARTD_JOB_KILLING);
    // With a signal from the caller, the starter gets a transaction that carries it together with
    // the terminating signal; without one it is signalled directly. For example, ok 1 and no
    // signal sends SIGINT, and ok 0 sends SIGQUIT.
    if (hasSignal)
        zv::control::queueSignal(this, signal, CMD_KillJob, ok == 1 ? SIGINT : SIGQUIT);
    else
        kill_starter(ok == 1 ? SIGINT : SIGQUIT);
    stepLock().v();
}

// starterSignal is used only when signal is null. Otherwise the caller's signal goes to the
// starter in a transaction with SIGINT as the terminating signal.
void StartdStep::vacate_order(int starterSignal, const int* signal) {
    dprintfx(D_ALWAYS, "Called vacate_order() for step %s.\n", id().c_str());
    stepLock().p();
    if (starter_pid > 0) {
        accounting().save_usage();
        flags_word |= F_USAGE_FROZEN;
        change_state(STARTD_JOB_VACATING);
        if (signal)
            zv::control::queueSignal(this, *signal, CMD_VacateJob, SIGINT);
        else
            kill_starter(starterSignal);
        stepLock().v();
        return;
    }
    dprintfx(D_ALWAYS, "VACATE_JOB: no starter process active for step %s.\n", id().c_str());
    // With no starter to report the end, the daemon sets VACATED itself, but a step that has
    // already terminated keeps its status.
    if (!isTerminated() && status) status->state(Status::VACATED);
    stepLock().v();
    {
        // The step lock is released before status_lock is taken, so this method does not hold both
        // at once.
        std::lock_guard<std::mutex> sl(status_lock);
        processStatus();
    }
    stepExecution().poll().wakePoll();
}

void StartdStep::ckpt_and_vacate_order() {
    // A parallel KavRel step checkpoints first: the scheduler orders it back here.
    if (zv_kavrelCkptAndFlush(this)) return;
    dprintfx(D_ALWAYS, "Called ckpt_and_vacate_order() for step %s.\n", id().c_str());
    // The starter gets SIGUSR2 here, where the table's plain vacate order sends SIGTSTP.
    vacate_order(SIGUSR2, nullptr);
}

void StarterTable::terminate_job(int ok, const string& stepId, const int* signal) {
    dprintfx(D_JOB, "terminate_job: termination ordered for step %s.\n", stepId.c_str());
    // The usage pass comes before the lookup and before any signal, so it also runs for an id that
    // is not found.
    exec_.usage().usagePassOverTable(0, nullptr);
    StartdStep* s = getEntry(stepId);
    if (!s) {
        dprintfx(D_ALWAYS,
                 "TERMINATE_JOB: Job %s can not be found in the Starters table or startd step list.\n",
                 stepId.c_str());
        return;
    }
    s->kill_job(ok, signal);
    // Gives back the reference from getEntry. A deferred kill holds its own, so the step outlives
    // this call if needed.
    s->unref("void StarterTable::terminate_job(int, string&, int*)");
}

// Works on the caller's step without a lookup, so the caller must keep its reference for the
// length of the call.
void StarterTable::vacate_order(StartdStep* step, const int* signal) {
    exec_.usage().usagePassOverTable(0, nullptr);
    step->vacate_order(SIGTSTP, signal);
}

// ---- what a status report changes

void StartdStep::controlOnStatus(int code, int prior) {
    // The request is cleared before preempt runs, because preempt sets it again if the step's
    // READY is still held back; clearing it afterwards would lose that request.
    if (code == Status::READY && pending_preempt) {
        pending_preempt = 0;
        preempt();
    }
    // Comes after the pending preemption, so a suspension that preempt has just deferred is tried
    // in the same report.
    if ((code == Status::READY || code == Status::RUNNING) && suspension_deferred) stopStepProcesses();
    StarterTable& t = stepExecution().starter_table;
    // The table is told only when the status enters or leaves PREEMPTED. RUNNING to PREEMPTED
    // calls preemptEntry once, a repeated PREEMPTED report calls neither, and PREEMPTED to RUNNING
    // calls unpreemptEntry.
    if (code == Status::PREEMPTED && prior != Status::PREEMPTED) t.preemptEntry(this);
    if (prior == Status::PREEMPTED && code != Status::PREEMPTED) t.unpreemptEntry(this);
}
