// Checkpoint orders (CkptOrder 94) and updates (CkptUpdate 93) of a running step:
// the checks before a checkpoint, the request to the node daemon, the checkpoint
// program run as the job's user, its result as an update to the node daemon, and
// the action the order asks for afterwards. The checkpoint program is
// "zvckptstarter" beside the starter program (platform/ckpt's stand-in asks the
// task's checkpoint library); without one installed an accepted checkpoint ends as
// failed (exit code 4, the program could not be executed).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "JobMgr.h"
#include "ParallelMgr.h"
#include "StarterOutbound.h"
#include "StarterProcess.h"
#include "StarterTransactions.h"
#include "base/dprintf.h"
#include "model/Checkpoint.h"

namespace {
const char* prefix() { return Starter::step_id.c_str(); }
int now() { return static_cast<int>(::time(nullptr)); }

// The step's checkpoint records in the status file.
enum { REC_CKPT_IN_PROGRESS = 19, REC_CKPT_START = 20, REC_CKPT_END = 21, REC_CKPT_RC = 22 };
}  // namespace

// ---- updates to the node daemon

int JobMgr::sendCkptUpdate(CkptUpdateData& u) {
    // Returns 1 on failure and 0 on success, the reverse of okayToCkpt and requestCkpt. Without a
    // Starter nothing is sent and u stays as it was.
    Starter* st = Starter::theStarter;
    if (!st) return 1;
    flushRecords();
    auto* tx = new CkptUpdateOutboundTransaction(st, u);
    // The reference taken here keeps the transaction alive past enqueueToStartd, since its reply
    // is still read afterwards; rel_ref gives it up, and tx must not be touched after that.
    tx->get_ref("JobMgr::sendCkptUpdate");
    int failed = st->enqueueToStartd(tx) == Starter::TRANSMIT_FAILED;
    // On success the daemon's reply replaces whatever the caller had in reply_wanted; after a
    // failed send the old value stays. requestCkpt therefore looks at the return value first and
    // at reply_wanted second.
    if (!failed) u.reply_wanted = tx->reply;
    tx->rel_ref("JobMgr::sendCkptUpdate");
    return failed;
}

// Writes the state as it is at the call, so ckptInProgress and ckptStartTime must be set
// beforehand. A step without a record store is skipped silently.
void JobMgr::saveCkptStartData() {
    StepRecordStore* store = stepRecords();
    if (!store) return;
    store->save(REC_CKPT_IN_PROGRESS, ckptInProgress);
    store->save(REC_CKPT_START, ckptStartTime);
    // End and return code are zeroed together with the new start, or the records would pair this
    // start with the end of an earlier checkpoint.
    store->save(REC_CKPT_END, 0);
    store->save(REC_CKPT_RC, 0);
}

// The in-progress mark is saved from the field, not from an argument: callers clear ckptInProgress
// first, otherwise the records would show an ended checkpoint as still under way.
void JobMgr::saveCkptEndData(int endTime, int rc) {
    StepRecordStore* store = stepRecords();
    if (!store) return;
    store->save(REC_CKPT_IN_PROGRESS, ckptInProgress);
    store->save(REC_CKPT_END, endTime);
    store->save(REC_CKPT_RC, rc);
}

// ---- the order

void SerialMgr::ckptOrder(const CkptParms& p) {
    dprintfx(D_ALWAYS, "%s Received checkpoint order (%s) for serial job.\n", prefix(),
             CkptParms::typeName(p.ckpt_type));
    // An abort is handled before the pending kind is touched, so the checkpoint being interrupted
    // still ends with the action of its own order.
    if (p.ckpt_type == CkptParms::CKPT_ABORT) {
        signalCkptStarter(SIGINT);
        return;
    }
    // A checkpoint already under way keeps the kind of its own order.
    int before = pendingCkptKind;
    // The kind must be in place before okayToCkpt, because a refusal there can run
    // enforceActionAfterCkpt, which acts on pendingCkptKind and clears it.
    pendingCkptKind = p.ckpt_type;
    if (!okayToCkpt()) {
        // A refusal because of a running checkpoint has not consumed the kind, so the earlier one
        // is put back. In the not-running case reportCkptStartFailure has already used it and set
        // it to 0.
        if (ckptInProgress || status_->ckptRunning) pendingCkptKind = before;
        return;
    }
    string reason;
    if (requestCkpt(now(), reason)) {
        runCkptProcess(p.ckpt_type);
        // Reached even when runCkptProcess could not start the program. ckptFailed has then zeroed
        // the mark and the start time, so zeros are what gets saved.
        saveCkptStartData();
    } else {
        reportCkptStartFailure(reason);
    }
}

// Returns 1 if the step may be checkpointed. On 0 the refusal has already been sent to the node
// daemon, so callers just return and must not report it again. It asks nothing of the daemon; that
// is left to requestCkpt.
int JobMgr::okayToCkpt() {
    string reason;
    int state = status_->state();
    if (state != Status::SOME_RUNNING && state != Status::RUNNING) {
        dprintfToBuf(
            reason, D_NLS, 6, 13,
            "%s: Request to checkpoint job step %s is ignored because the job step is not running, current "
            "state = %s.\n",
            starterName_.c_str(), step_->id().c_str(), status_->stateName());
    } else if (ckptInProgress || status_->ckptRunning) {
        dprintfToBuf(
            reason, D_NLS, 6, 12,
            "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in "
            "progress.\n",
            starterName_.c_str(), step_->id().c_str());
        // The running checkpoint keeps its flags, its order kind and its action:
        // the refusal only reaches the node daemon.
        dprintfx(D_ALWAYS, "%s Checkpoint request failed for the following reason:\n %s.\n", prefix(),
                 reason.c_str());
        CkptUpdateData u;
        u.step_id = step_->id();
        u.event = CkptUpdateData::START_FAILED;
        u.text = reason;
        sendCkptUpdate(u);
        dprintfx(D_CKPT, "%s Checkpoint can not be started for the following reason: %s\n", prefix(),
                 reason.c_str());
        // Leaves without reportCkptStartFailure, which would clear ckptInProgress and take the
        // action that belongs to the checkpoint still running.
        return 0;
    }
    // An empty reason is the sign that no check refused the request.
    if (reason.length() == 0) return 1;
    reportCkptStartFailure(reason);
    dprintfx(D_CKPT, "%s Checkpoint can not be started for the following reason: %s\n", prefix(),
             reason.c_str());
    return 0;
}

// Asks the node daemon for permission and returns 1 only if it accepts. On 0 the reason is filled
// in but nothing is reported; the caller does that. On 1 the checkpoint counts as in progress
// although no program runs yet.
int JobMgr::requestCkpt(int when, string& reason) {
    StepVars* sv = step_->stepVars();
    const char* name = starterName_.c_str();
    const char* id = step_->id().c_str();
    int ok = 0;
    // The value 2 in checkpoint means that checkpointing is not enabled for the step; flushOrder
    // tests the same value to end the step without one.
    if (sv && sv->checkpoint == 2) {
        dprintfToBuf(
            reason, D_NLS, 6, 15,
            "%s: Request to checkpoint job step %s is ignored because checkpointing is not enabled for the "
            "job step.\n",
            name, id);
    } else if (ckptInProgress) {
        dprintfToBuf(
            reason, D_NLS, 6, 12,
            "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in "
            "progress.\n",
            name, id);
    } else {
        CkptUpdateData u;
        u.step_id = step_->id();
        u.event = CkptUpdateData::REQUEST;
        u.event_value = when;
        // Three outcomes follow: non-zero means the request never got out, zero with a reply means
        // accepted, zero without a reply means denied. A denial gets the same text as a checkpoint
        // already in progress.
        if (sendCkptUpdate(u)) {
            dprintfToBuf(
                reason, D_NLS, 6, 14,
                "%s: Request to checkpoint job step %s failed because the checkpoint order cannot be sent to "
                "the %s on node %s.\n",
                name, id, "Startd", localMachine().c_str());
        } else if (u.reply_wanted) {
            dprintfx(D_CKPT, "%s Request to checkpoint was accepted by Startd.\n", prefix());
            ckptInProgress = 1;
            ckptStartTime = when;
            // Limit marks left from an earlier checkpoint would otherwise add limit texts to the
            // result of this one.
            status_->softCkptExceeded = status_->hardCkptExceeded = 0;
            ok = 1;
        } else {
            dprintfx(D_CKPT, "%s Request to checkpoint was denied by Startd.\n", prefix());
            dprintfToBuf(
                reason, D_NLS, 6, 12,
                "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in "
                "progress.\n",
                name, id);
        }
    }
    if (!ok)
        dprintfx(D_CKPT, "%s Request to checkpoint failed for the following reason: %s\n", prefix(),
                 reason.c_str());
    return ok;
}

// Builds the base path and finds which checkpoint under it is the newest. An absolute ckpt_file is
// taken as it is; any other is put below ckpt_dir, so directory "/u/ck" and file "a" give
// "/u/ck/a". Without step variables both parts are empty and the base is "/".
void JobMgr::setCkptFileTag(string& base, int& tag) {
    StepVars* sv = step_->stepVars();
    base = sv ? sv->rare().ckpt_file : string("");
    if (!(base.length() && base.c_str()[0] == '/'))
        base = (sv ? sv->rare().ckpt_dir : string("")) + "/" + base;
    // The files are the user's: looked at with the user's effective uid alone.
    bool asUser = becomeUser() == 0;
    tag = getKavrelCkptTag(base);
    leaveUser();
    if (!asUser)
        dprintfx(D_ALWAYS, "%s Cannot take the identity of %s to look at %s.\n", prefix(), userName(),
                 base.c_str());
}

// Two files are used in turn, so the newest checkpoint is not the one written over. Tag 0 gives
// ckpt_1 as the new file and ckpt_0 as the old; tag 1, or a negative tag, gives ckpt_0 as new and
// ckpt_1 as old.
void JobMgr::setCkptFileNames(string& ckptFile, string& errFile, string& oldFile) {
    string base;
    int tag = -1;
    setCkptFileTag(base, tag);
    // The new checkpoint goes to the file the newest one is not in.
    int fresh = tag == 0 ? 1 : 0;
    ckptFile = base + "/ckpt_" + string(fresh);
    oldFile = base + "/ckpt_" + string(1 - fresh);
    errFile = base + "/ckpt_err";
}

void JobMgr::setRestartFileNames(string& restartFile, string& errFile) {
    string base;
    int tag = -1;
    setCkptFileTag(base, tag);
    // A negative tag falls back to 0, so the name ends in ".0" and not in a negative number.
    if (tag < 0) tag = 0;
    restartFile = base + "." + string(tag);
    errFile = base + ".err";
}

// Starts the checkpoint program and returns without waiting for it; its result is handled later by
// ckptStarterExit or pelkCheckpointExit. Each failure on the way ends in ckptFailed, which clears
// the marks set by requestCkpt. The step must have been accepted by requestCkpt before.
void JobMgr::runCkptProcess(int kind) {
    TaskProcess* master = nullptr;
    for (StarterProcess* p : processes_) {
        if (p->role() != ROLE_MASTER || p->exited()) continue;
        auto* tp = static_cast<TaskProcess*>(p);
        TaskInstance* ti = tp->taskInstance();
        // The loop does not stop at the first match: the last master that has not exited decides,
        // and it counts only if its task instance is running.
        master = ti && ti->state() == TaskInstance::TI_RUNNING ? tp : nullptr;
    }
    string reason;
    if (!master) {
        dprintfToBuf(
            reason, D_NLS, 6, 13,
            "%s: Request to checkpoint job step %s is ignored because the job step is not running, current "
            "state = %s.\n",
            starterName_.c_str(), step_->id().c_str(), "READY");
        ckptFailed(reason);
        return;
    }
    string ckptFile, errFile, oldFile;
    setCkptFileNames(ckptFile, errFile, oldFile);
    // The cast turns a negative kind into a large number, so just 0 and 1 give "continue". Kinds
    // from 2 up give "terminate", which matches the wait that finishCkptEnd asks for with kinds
    // above 1.
    string flag = static_cast<unsigned>(kind) <= 1 ? "continue" : "terminate";
    string crid = string(master->ckptId);
    // Parallel steps of the checkpoint component run its program (type 11).
    StepVars* sv = step_->stepVars();
    bool component = step_->job_type_ == 1 && sv && (sv->flags & StepVars::SV_KAVREL_CKPT);
    string path = component ? pelkProgramPath : ckptProgramPath;
    const char* what = component ? "zv_pelk-checkpoint" : "zvckptstarter";
    PipedProcess* p;
    if (component)
        p = new PelkCkptProcess(this);
    else
        p = new CkptStarterProcess(this);
    p->program = path;
    // Becomes the child's standard input. Close-on-exec keeps this descriptor from staying open in
    // a program started by exec.
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) {
        // errno is copied at once, because the calls that build the message may change it.
        int e = errno;
        dprintfToBuf(reason, D_NLS, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n",
                     starterName_.c_str(), "/dev/null", 0, e, std::strerror(e));
        // Until addProcess is reached the object belongs to this method, so each failure path
        // deletes it, and does so before ckptFailed, which may go on to terminate the step.
        delete p;
        ckptFailed(reason);
        return;
    }
    if (p->initPipe() < 0) {
        int e = errno;
        dprintfToBuf(reason, D_NLS, 1, 5, "%s: Cannot create pipe for %s. errno=%d [%s]\n",
                     starterName_.c_str(), what, e, std::strerror(e));
        ::close(devnull);
        delete p;
        ckptFailed(reason);
        return;
    }
    string jobId = step_->id();
    std::vector<char*> argv;
    if (component) {
        dprintfx(D_CKPT,
                 "%s Using execv to start checkpoint process, command(argv0)=%s, jobid(argv1)=%s, "
                 "directory(argv2)=%s, "
                 "flag(argv3)=%s.\n",
                 prefix(), what, jobId.c_str(), ckptFile.c_str(), flag == "continue" ? "NULL" : "-k");
        // The array holds pointers into path, jobId and the other local strings. They must stay in
        // scope and unchanged until setpenv returns.
        argv = {const_cast<char*>(path.c_str()), const_cast<char*>(jobId.c_str()),
                const_cast<char*>(ckptFile.c_str())};
        // The component is told to terminate by an extra "-k"; to continue it simply gets one
        // argument less. The other program always gets the word itself as its fourth argument.
        if (!(flag == "continue")) argv.push_back(const_cast<char*>("-k"));
    } else {
        dprintfx(
            D_CKPT,
            "%s Using execv to start checkpoint process, ckpt file=%s, err file=%s, old file=%s, flag=%s, "
            "crid=%s\n",
            prefix(), ckptFile.c_str(), errFile.c_str(), oldFile.c_str(), flag.c_str(), crid.c_str());
        argv = {const_cast<char*>(path.c_str()),    const_cast<char*>(ckptFile.c_str()),
                const_cast<char*>(errFile.c_str()), const_cast<char*>(oldFile.c_str()),
                const_cast<char*>(flag.c_str()),    const_cast<char*>(crid.c_str())};
    }
    // The exec calls find the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    EnvArray envArray = env_.getTaskEnv();
    // Standard output and standard error share the pipe's write end, so messages on either of them
    // reach the starter.
    int fds[3] = {devnull, p->pipeWrite(), p->pipeWrite()};
    // As the job's user, in its own process group (the child's set-up for its role).
    int rc = p->setpenv(3, fds, userName(), 9, envArray.data(), argv.data());
    ::close(devnull);
    if (rc < 0) {
        delete p;
        ckptFailed(forkFailed(what, rc));
        return;
    }
    // Set only once the child exists. ckptInProgress alone means accepted by the daemon;
    // ckptRunning means that this starter has a checkpoint process whose exit will be reported.
    status_->ckptRunning = 1;
    addProcess(p);
    // The child holds its own copy of the write end. The starter's copy has to go, since a pipe
    // reports end of file only when no writer is left.
    p->closePipe(1);
    dprintfx(D_ALWAYS, "%s Checkpoint program, %s, started (pid=%d process count=%d).\n", prefix(),
             path.c_str(), static_cast<int>(p->getpid()), processCount());
}

// ---- the result

// The end update of a checkpoint: its start (now when none was recorded) and the
// wall clock it used.
CkptUpdateData JobMgr::ckptEndUpdate() {
    // The time is read once, so start and duration fit together. With a start of 1000 and an end
    // of 1030, event_value is 1000 and wall_used 30; with no start recorded, both ends are now and
    // wall_used is 0.
    int end = now();
    int start = ckptStartTime > 0 ? ckptStartTime : end;
    CkptUpdateData u;
    u.step_id = step_->id();
    u.event = CkptUpdateData::ENDED;
    u.event_value = start;
    u.wall_used = end - start;
    return u;
}

// The checkpoint is over: its marks are cleared, its end saved with savedRc, the
// update sent and the action asked for after it taken.
void JobMgr::finishCkptEnd(CkptUpdateData& u, int savedRc) {
    status_->ckptTerminate = 0;
    // Cleared before saveCkptEndData, which writes this field to the status file.
    ckptInProgress = 0;
    ckptStartTime = 0;
    int start = static_cast<int>(u.event_value);
    // Only a successful checkpoint moves lastCkptTime, and it is the start of the checkpoint that
    // is kept, not its end.
    if (u.result == 0) lastCkptTime = start;
    // Gets the end time back from the update: 1000 + 30 gives 1030. savedRc is separate from
    // u.result, as the two may differ after an abnormal exit.
    saveCkptEndData(start + u.wall_used, savedRc);
    sendCkptUpdate(u);
    // Has to come last, as it may terminate the step. Kinds above 1 had the program terminate the
    // step, so the action waits for the tasks to end and sends no signal of its own.
    enforceActionAfterCkpt(u.result, pendingCkptKind > 1 ? 1 : 0);
}

void JobMgr::ckptStarterExit(StarterProcess* sp) {
    auto* p = static_cast<CkptStarterProcess*>(sp);
    // Taken off the list before the result is handled: the action after the checkpoint may call
    // terminateStep, which would otherwise signal this ended process and not see an empty list.
    removeProcess(p);
    dprintfx(D_JOB, "%s Checkpoint start process (%d) exited, process_count=%d.\n", prefix(),
             static_cast<int>(p->getpid()), processCount());
    // Cleared before the completion step, because terminateTasks holds back the halt of
    // checkpointed tasks for as long as this is set.
    status_->ckptRunning = 0;
    ckptStarterCompleted(p);
    delete p;
    if (processes_.empty()) cleanupJob();
}

void JobMgr::ckptStarterCompleted(CkptStarterProcess* p) {
    int st = p->status();
    // Splits the wait status: the low seven bits are the signal, 0x80 the core flag, the next byte
    // the exit code. 0x0400 gives signal 0 and code 4; 0x0089 gives signal 9 with a core dump.
    int termsig = st & 0x7f, core = st & 0x80, code = (st >> 8) & 0xff;
    dprintfx(D_ALWAYS, "%s Checkpoint starter process exited, termsig = %d, coredump = %d, retcode = %d\n",
             prefix(), termsig, core ? 1 : 0, code);
    CkptUpdateData u = ckptEndUpdate();
    int headerRc = p->resultCode();
    // A signal or a non-zero exit code means the program did not finish its work, so the update
    // carries -1. The code the program reported through the pipe counts as the result only after a
    // normal exit with 0.
    if (termsig || code != 0) {
        u.result = -1;
        if (termsig == SIGKILL && status_->hardCkptExceeded)
            u.text = ckptLimitText(19, 49);
        else
            dprintfToBuf(
                u.text, D_NLS, 6, 16,
                "%s: Checkpoint operation failed because the process initiating the checkpoint terminated "
                "abnormally (exit code = %d signal = %d).\n",
                starterName_.c_str(), code, termsig);
    } else {
        u.result = headerRc;
        u.text = p->message();
        // Limit texts are added to the program's own message, not put in its place, and both are
        // added if both marks are set.
        if (p->primaryError() == 4) {
            if (status_->softCkptExceeded) u.text += ckptLimitText(19, 50);
            if (status_->hardCkptExceeded) u.text += ckptLimitText(19, 49);
        }
    }
    // The record gets the reported code even when the update was set to -1 above.
    finishCkptEnd(u, headerRc);
}

void JobMgr::pelkCheckpointExit(StarterProcess* sp) {
    auto* p = static_cast<PelkCkptProcess*>(sp);
    removeProcess(p);
    dprintfx(D_JOB, "%s Kavrel checkpoint process (%d) exited, process_count=%d.\n", prefix(),
             static_cast<int>(p->getpid()), processCount());
    status_->ckptRunning = 0;
    // Must run before the delete below, since it reads the process's status and output.
    pelkCkptCompleted(p);
    delete p;
    if (processes_.empty()) cleanupJob();
}

void JobMgr::pelkCkptCompleted(PelkCkptProcess* p) {
    int st = p->status();
    int termsig = st & 0x7f, core = st & 0x80, code = (st >> 8) & 0xff;
    dprintfx(D_ALWAYS, "%s Kavrel checkpoint process exited, termsig = %d, coredump = %d, retcode = %d\n",
             prefix(), termsig, core ? 1 : 0, code);
    CkptUpdateData u = ckptEndUpdate();
    if (termsig) {
        u.result = -1;
        if (termsig == SIGKILL && status_->hardCkptExceeded)
            u.text = ckptLimitText(19, 49);
        else
            dprintfToBuf(
                u.text, D_NLS, 6, 16,
                "%1$s: 2512-841 Checkpoint operation failed because the process initiating the checkpoint "
                "terminated abnormally (exit code = %2$d signal = %3$d).\n",
                starterName_.c_str(), code, termsig);
    } else {
        // Unlike the other checkpoint program, a non-zero exit code is not turned into -1 here: it
        // is itself the result, and the program's output is the text. Code 1 with the soft limit
        // passed gets the limit text instead.
        u.result = code;
        if (code == 1 && status_->softCkptExceeded)
            u.text = ckptLimitText(19, 50);
        else
            u.text = p->output();
    }
    finishCkptEnd(u, u.result);
}

void ParallelMgr::ckptOrder(const CkptParms& p) {
    // An abort goes to each checkpoint process of the component that has not exited. It leaves the
    // marks alone; the exit of the process clears them.
    if (p.ckpt_type == CkptParms::CKPT_ABORT) {
        for (StarterProcess* sp : processes_)
            if (!sp->exited() && sp->role() == ROLE_PELK_CKPT) {
                dprintfx(D_ALWAYS, "%s Sending SIGINT to %s (%d).\n", prefix(), sp->name().c_str(),
                         static_cast<int>(sp->getpid()));
                sp->signalProcess(SIGINT);
            }
        return;
    }
    dprintfx(D_ALWAYS, "%s Received checkpoint order (%s) for parallel batch job.\n", prefix(),
             CkptParms::typeName(p.ckpt_type));
    if (!okayToCkpt()) return;
    string reason;
    if (requestCkpt(now(), reason)) {
        runCkptProcess(p.ckpt_type);
        saveCkptStartData();
    } else {
        reportCkptStartFailure(reason);
    }
    // A batch step that the order ends: its tasks' ends wait for the checkpoint.
    bool ends = p.ckpt_type >= CkptParms::CKPT_CANCEL && p.ckpt_type <= CkptParms::CKPT_FLUSH;
    // ckptRunning is tested because runCkptProcess may have failed, in which case there is no
    // checkpoint for the task ends to wait for.
    if (status_->ckptRunning && ends && job_->job_type_ != 1) status_->ckptTerminate = 1;
}

// Number 50 selects the soft text and any other number the hard one. Without step variables both
// limits print as -1.
string JobMgr::ckptLimitText(int set, int number) {
    StepVars* sv = step_->stepVars();
    string text;
    long long soft = sv ? sv->limits().ckpt_soft : -1LL, hard = sv ? sv->limits().ckpt_hard : -1LL;
    if (number == 50)
        dprintfToBuf(text, D_NLS, set, number,
                     "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", starterName_.c_str(),
                     "checkpoint time", soft, hard);
    else
        dprintfToBuf(text, D_NLS, set, number,
                     "%s: Hard %s limit exceeded. Soft limit %lld, Hard limit %lld\n", starterName_.c_str(),
                     "checkpoint time", soft, hard);
    return text;
}

// For a checkpoint that never began: it clears the marks and then acts on the pending kind with
// result -1. Do not call it while another checkpoint is running, as it would wipe out that one's
// marks.
void JobMgr::reportCkptStartFailure(const string& reason) {
    dprintfx(D_ALWAYS, "%s Checkpoint request failed for the following reason:\n %s.\n", prefix(),
             reason.c_str());
    CkptUpdateData u;
    u.step_id = step_->id();
    u.event = CkptUpdateData::START_FAILED;
    u.text = reason;
    sendCkptUpdate(u);
    ckptInProgress = 0;
    ckptStartTime = 0;
    enforceActionAfterCkpt(-1, 0);
}

// For a checkpoint that the daemon accepted but whose program could not be started. The daemon has
// to be told of an end here, where reportCkptStartFailure tells it of a refused start.
void JobMgr::ckptFailed(const string& reason) {
    dprintfx(D_ALWAYS, "%s Checkpoint failed for the following reason:\n %s.\n", prefix(), reason.c_str());
    CkptUpdateData u;
    u.step_id = step_->id();
    u.event = CkptUpdateData::FAILED_END;
    u.result = -1;
    // Read before the field is cleared below, so the update still carries the accepted start time.
    u.event_value = ckptStartTime;
    u.text = reason;
    sendCkptUpdate(u);
    ckptInProgress = 0;
    ckptStartTime = 0;
    enforceActionAfterCkpt(-1, 0);
}

// Decides what becomes of the step once a checkpoint is over or has failed to start. rc is 0 on
// success; wait asks to let the tasks end by themselves under the exit timer in place of a signal.
void JobMgr::enforceActionAfterCkpt(int rc, int wait) {
    int kind = pendingCkptKind;
    // Cleared before anything else, so the action of one order cannot be taken a second time by a
    // later update.
    pendingCkptKind = 0;
    // A flush order that came during the checkpoint overrides the order's own action, whatever the
    // result was.
    if (status_->vacateAfterCkpt) {
        status_->vacateAfterCkpt = 0;
        vacateOrder();
        return;
    }
    auto end = [&](int state, int sig, bool waitForTask) {
        // The final state is set before terminateStep, which goes straight to cleanupJob if no
        // process is left.
        status_->stepTerminated(state);
        if (waitForTask)
            armExitTimer();
        else
            terminateStep(sig);
    };
    switch (kind) {
        // Kinds 2, 3 and 4 end the step only after a successful checkpoint, so after a failure it
        // runs on.
        case 2:
            if (rc == 0) end(Status::REMOVED, SIGTERM, wait != 0);
            break;
        case 3:
        case 4:
            if (rc == 0) end(Status::VACATED, SIGUSR1, wait != 0);
            break;
        case 5:
            // Kind 5 ends the step even if the checkpoint failed. With rc -1 the wait is dropped
            // and SIGUSR1 is sent, since no successful checkpoint has ended the tasks.
            end(Status::VACATED, SIGUSR1, wait != 0 && rc == 0);
            break;
        default:
            break;
    }
}

// Signals the first process with the checkpoint role, and only that process, not its group.
// Nothing is cleared here: the result is handled when the process exits.
void JobMgr::signalCkptStarter(int sig) {
    for (StarterProcess* p : processes_)
        if (p->role() == ROLE_CKPT) {
            dprintfx(D_ALWAYS, "%s Sending %d to checkpoint starter process (%d), to interrupt checkpoint.\n",
                     prefix(), sig, static_cast<int>(p->getpid()));
            p->signalProcess(sig);
            return;
        }
    dprintfx(
        D_ALWAYS,
        "%s Request to abort checkpoint operation is ignored, job step is not currently checkpointing.\n",
        prefix());
}

// ---- updates from the node daemon

int JobMgr::ckptUpdate(CkptUpdateData& u) {
    switch (u.event) {
        case CkptUpdateData::REQUEST: {
            string reason;
            int ok = requestCkpt(u.event_value, reason);
            if (!ok) ckptInProgress = 0, ckptStartTime = 0;
            return ok;
        }
        case CkptUpdateData::STARTED:
            ckptInProgress = 1;
            // A start time of 0 or less is replaced by the current time, since ckptEndUpdate takes
            // such a value as no start recorded.
            ckptStartTime = u.event_value > 0 ? u.event_value : now();
            saveCkptStartData();
            sendCkptUpdate(u);
            return 1;
        case CkptUpdateData::START_FAILED:
            ckptInProgress = 0;
            ckptStartTime = 0;
            sendCkptUpdate(u);
            enforceActionAfterCkpt(-1, 0);
            return 1;
        case CkptUpdateData::FAILED_END:
        case CkptUpdateData::ENDED:
            status_->ckptTerminate = 0;
            // While this starter's own checkpoint program is running, a failed end from outside is
            // dropped: the exit of that program will give the result.
            if (status_->ckptRunning && u.event != CkptUpdateData::ENDED) return 1;
            // The marks and the end record are touched only if no program runs here. Otherwise
            // finishCkptEnd still needs the start time to work out the wall clock used.
            if (!status_->ckptRunning) {
                ckptInProgress = 0;
                ckptStartTime = 0;
                saveCkptEndData(now(), u.result);
            }
            sendCkptUpdate(u);
            enforceActionAfterCkpt(u.result, u.reply_wanted);
            return 1;
        default:
            return 1;
    }
}

// ---- CkptOrder 94 and CkptUpdate 93 from the node daemon

void CkptOrderInboundTransaction::order(JobMgr* mgr) {
    dprintfx(D_TRANSARRIVAL, "@@@ CkptOrder\n");
    stream->decode();
    CkptParms p;
    // If the order cannot be read, it is dropped before it reaches the manager, so no state
    // changes.
    if (!(result = p.route(*stream))) {
        dprintfx(D_ALWAYS, "%s Could not receive the checkpoint order, errno=%d.\n", prefix(), errno);
        return;
    }
    mgr->ckptOrder(p);
}

void CkptUpdateInboundTransaction::order(JobMgr* mgr) {
    dprintfx(D_TRANSARRIVAL, "@@@ CkptUpdate\n");
    stream->decode();
    CkptUpdateData u;
    // After a failed read no answer is sent, and the step's checkpoint state stays as it was.
    if (!(result = u.route(*stream))) {
        dprintfx(D_ALWAYS, "%s Could not receive the checkpoint update, errno=%d.\n", prefix(), errno);
        return;
    }
    // The sender reads one int: the answer to a request, 1 for any other update.
    int answer = mgr->ckptUpdate(u);
    stream->encode();
    // The transaction succeeds only if both the answer and the end of the record were written.
    result = stream->route(answer) && stream->endofrecord(TRUE);
}

// ---- the component's execute and restart helpers

int JobMgr::runPelkHelper(int role) {
    auto* p = new PelkHelperProcess(this, role);
    EnvArray envArray = env_.getTaskEnv();
    string why;
    if (p->run(envArray.data(), why) != 0) {
        // The helper was not added to the list yet, so it is freed here; after addProcess,
        // pelkHelperEnded frees it.
        delete p;
        stepError(why, Status::REJECTED);
        return 1;
    }
    addProcess(p);
    dprintfx(D_ALWAYS, "%s %s started (pid=%d process count=%d); its insert is \"%s\".\n", prefix(),
             p->program.c_str(), static_cast<int>(p->getpid()), processCount(), p->getPelkInsert().c_str());
    return 0;
}

// Takes the helper off the list, records its error output and deletes it. Callers must not use the
// process pointer after this returns.
void JobMgr::pelkHelperEnded(StarterProcess* sp, const char* what) {
    JobMgr& m = *this;
    auto* p = static_cast<PelkHelperProcess*>(sp);
    m.removeProcess(p);
    int st = p->status();
    dprintfx(D_JOB, "%s pelk %s process (%d) exited, process_count=%d.\n", prefix(), what,
             static_cast<int>(p->getpid()), m.processCount());
    dprintfx(D_JOB, "%s pelk %s process exited, termsig=%d, coredump=%d, retcode=%d\n", prefix(), what,
             st & 0x7f, (st & 0x80) ? 1 : 0, (st >> 8) & 0xff);
    // Error output becomes the step's message only if the helper failed. Any non-zero wait status
    // counts, whether from a signal or an exit code.
    if (st != 0 && p->stdErrReport().length()) status_->setMessage(p->stdErrReport(), 2);
    // With no process left there is nothing for the exit timer to wait for.
    if (m.processCount() == 0) m.cancelExitTimer();
    delete p;
}

void JobMgr::pelkExecuteExit(StarterProcess* p) {
    // Comes before taskCompletes so that the helper is already off the process list by then.
    pelkHelperEnded(p, "execute");
    taskCompletes();
}

void JobMgr::pelkRestartExit(StarterProcess* p) {
    pelkHelperEnded(p, "restart");
    taskCompletes();
}
