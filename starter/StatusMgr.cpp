/*
 * Keeps the state of the step on this machine and of its task instances here, and turns process
 * starts, exits and failures into state changes, user messages and reports to the node daemon.
 * Process events update the started-task count and the task states, from which a new step state is
 * worked out and passed through changeStepState. While the step is preempted that state waits in
 * savedState and takes effect on unpreempt or at the end. What must outlast the process, such as
 * owed epilogs and resource sets, is written as records that restore reads back.
 */
#include "StatusMgr.h"

#include <sys/wait.h>

#include "JobMgr.h"
#include "Starter.h"
#include "StarterOutbound.h"
#include "StarterProcess.h"
#include "base/dprintf.h"
#include "net/Machine.h"

namespace {
const char* prefix() { return Starter::step_id.c_str(); }
// These three split a wait status. For example 0x0300 gives signal 0 and exit code 3, while 0x8b
// gives signal 11 with the core bit set. The exit code means something only when the signal is 0.
int termsig(int st) { return st & 0x7f; }
// Yields 128 rather than 1 when the core bit is set, so the log lines show coredump = 128.
int coredump(int st) { return st & 0x80; }
int retcode(int st) { return (st >> 8) & 0xff; }
}  // namespace

StatusMgr::StatusMgr(Step* step, StatusFile* file, JobMgr* mgr) : step_(step), file_(file), mgr_(mgr) {}

string StatusMgr::programName() const { return mgr_ ? mgr_->starterName() : string("Zorv_starter"); }

// Calls fn for the task instances of the step that belong to this machine and skips those
// elsewhere; without a step nothing is called. Walks may nest, since fn can call changeTaskState,
// which starts a walk of its own for a grouped instance.
template <class F>
void StatusMgr::eachInstance(F fn) {
    if (!step_) return;
    for (Node* n : step_->nodes())
        for (Task* t : n->tasks())
            for (TaskInstance* ti : t->taskInstances())
                if (JobMgr::onThisMachine(ti)) fn(ti);
}

// Finds this machine's status record in the step by host name once and caches it in status_. The
// result is null without a step, or when the host name yields no machine object, so callers test
// it before use.
Status* StatusMgr::statusRec() {
    if (status_ || !step_) return status_;
    string local = ZvNetProcess::localHostName();
    for (ZvMachine* m : step_->machines()) {
        if (Machine::nameCompare(m, local.c_str()) == 0) {
            status_ = step_->getStatus(m);
            return status_;
        }
    }
    // A step handed over without this machine in its list still gets a record of
    // its own: every state change needs one, and the reports carry it.
    if (auto* m = dynamic_cast<ZvMachine*>(Machine::get_machine(local.c_str()))) {
        dprintfx(D_ALWAYS, "%s The step has no status of machine %s; one is added.\n", prefix(),
                 local.c_str());
        status_ = step_->addMachine(m);
    }
    return status_;
}

// The status record is looked up, or added, before the first task state is set, so that it is in
// place for the changes that follow.
void StatusMgr::stepInitialization() {
    statusRec();
    setTasksStatus(TASK_INITIAL);
}

void StatusMgr::setMessage(const string& text, int level) {
    if (Status* s = statusRec()) s->setMessage(text, static_cast<Status::msg_level_code>(level));
}

// Reads the saved records back into the fields: 0 when all needed ones came, 1 without a file or
// at the first record that fails. Fields read before a failure keep their restored values.
int StatusMgr::restore() {
    if (!file_) return 1;
    // Saves may still be queued with the job manager, so they are flushed first; otherwise the
    // file could be read without them.
    if (mgr_) mgr_->flushRecords();
    int32_t v = 0;
    if (file_->restore(REC_EPILOG_OWED, v) != StatusFile::Ok) return 1;
    epilogOwed = v;
    if (file_->restore(REC_UE_EPILOG_OWED, v) != StatusFile::Ok) return 1;
    ueEpilogOwed = v;
    if (file_->restore(REC_SWITCH_TABLE, v) != StatusFile::Ok) return 1;
    switchTableLoaded = v;
    // The adapter windows are read only when the switch table was recorded as loaded; otherwise
    // their absence is no failure.
    if (switchTableLoaded == 1 && file_->restore(REC_ADAPTER_WINDOW, adapterWindows) != StatusFile::Ok)
        return 1;
    if (file_->restore(REC_RSET_ALLOCATED, v) != StatusFile::Ok) return 1;
    rsetAllocated = v;
    // The name record is read only if the flag is 1, which matches recordRsets, where the two are
    // saved together.
    if (rsetAllocated == 1) {
        std::string name;
        if (file_->restore(REC_RSET_NAME, name) != StatusFile::Ok) return 1;
        rsetName = name.c_str();
    }
    return 0;
}

void StatusMgr::recordRsets(const string& list) {
    rsetAllocated = 1;
    rsetName = list;
    saveRecord(REC_RSET_ALLOCATED, 1);
    if (StepRecordStore* store = mgr_ ? mgr_->stepRecords() : nullptr)
        store->save(REC_RSET_NAME, std::string(list.c_str()));
    else if (file_)
        file_->save(REC_RSET_NAME, std::string(list.c_str()));
}

// Writes straight to the status file, not through the job manager's record store as saveRecord
// does. Returns 1 when there is no file.
int StatusMgr::saveScheddHost(const string& host) {
    return file_ ? file_->save(REC_SCHEDD_HOST, std::string(host.c_str())) : 1;
}

// Prefers the job manager's record store and falls back to the file. With neither, the value lives
// only in the caller's field and nothing is reported.
void StatusMgr::saveRecord(int code, int32_t value) {
    if (StepRecordStore* store = mgr_ ? mgr_->stepRecords() : nullptr)
        store->save(code, value);
    else if (file_)
        file_->save(code, value);
}

// A nonzero value marks the epilog as owed and 0 clears it. The value is kept in memory and saved,
// so that restore can tell a later starter that the epilog is still to run.
void StatusMgr::runEpilog(int value) {
    epilogOwed = value;
    saveRecord(REC_EPILOG_OWED, value);
}

void StatusMgr::runUeEpilog(int value) {
    ueEpilogOwed = value;
    saveRecord(REC_UE_EPILOG_OWED, value);
}

// ---- step state

void StatusMgr::changeStepState(int state) {
    Status* s = statusRec();
    if (!s) return;
    // A preempted step stays PREEMPTED: the new state only replaces savedState. Callers that go on
    // to report must therefore test state() again after this call, not assume the change took
    // effect.
    if (s->state() == Status::PREEMPTED) {
        dprintfx(D_JOB, "%s Step is in preempted state. Previous status changed from %s to %s.\n", prefix(),
                 Status::stateName(savedState), Status::stateName(state));
        savedState = state;
        return;
    }
    dprintfx(D_JOB, "%s Step status changed from %s to %s.\n", prefix(), s->stateName(),
             Status::stateName(state));
    s->state(state);
}

// Queues a status report for the node daemon. Returns 1 when there is no starter or the
// transmission is given as failed, and 0 for any other result.
int StatusMgr::sendStatusStartd() {
    Starter* st = Starter::theStarter;
    if (!st) return 1;
    // What the report tells is in the status file first.
    if (mgr_) mgr_->flushRecords();
    auto* tx = new StarterStatusOutboundTransaction(step_, mgr_);
    // This reference keeps the transaction alive until enqueueToStartd has returned and its result
    // is taken; rel_ref below gives it up.
    tx->get_ref("StatusMgr::sendStatusStartd");
    int r = st->enqueueToStartd(tx) == Starter::TRANSMIT_FAILED ? 1 : 0;
    tx->rel_ref("StatusMgr::sendStatusStartd");
    return r;
}

int StatusMgr::setupComplete() {
    changeStepState(Status::READY);
    setTasksStatus(TASK_READY);
    // When preempted, READY has only gone to savedState, so no report is sent now; stepUnpreempt
    // sends one when it puts the saved state in force.
    if (state() == Status::PREEMPTED) return 0;
    return sendStatusStartd();
}

void StatusMgr::stepSuspended() {
    Status* s = statusRec();
    if (!s || s->state() == Status::SUSPENDED) return;
    s->prior_state_ = s->state();
    int before = s->state();
    changeStepState(Status::SUSPENDED);
    // Written again after the change so that stepResumed finds the state held before the
    // suspension, whatever the state setter does to this field.
    s->prior_state_ = before;
}

void StatusMgr::stepResumed() {
    Status* s = statusRec();
    if (!s || s->state() != Status::SUSPENDED) return;
    int back = s->priorState();
    // The field is set directly, without changeStepState, and the messages and their level are
    // cleared with it, so that nothing said during the suspension stays on the resumed step.
    s->state_ = back;
    s->clearMessages();
    s->msg_level_ = 0;
    dprintfx(D_JOB, "%s Step status changed from %s to %s.\n", prefix(), Status::stateName(Status::SUSPENDED),
             Status::stateName(back));
}

void StatusMgr::stepPreempt() {
    Status* s = statusRec();
    if (!s || s->state() == Status::PREEMPTED) return;
    // The current state must be saved before the change: once the step is PREEMPTED,
    // changeStepState overwrites savedState with each later state.
    savedState = s->state();
    changeStepState(Status::PREEMPTED);
    sendStatusStartd();
}

void StatusMgr::stepUnpreempt() {
    Status* s = statusRec();
    if (!s || s->state() != Status::PREEMPTED) return;
    s->state(savedState);
    // A step that ended while preempted gets its final state here but no report from this method.
    if (!s->isTerminated()) sendStatusStartd();
}

// Maps the step's final state to the state its tasks end in. States not listed, such as COMPLETED,
// give TASK_ENDED.
int StatusMgr::taskStateFor(int stepState) const {
    switch (stepState) {
        case Status::REJECTED:
            return TASK_REJECTED;
        case Status::REMOVED:
            return TASK_REMOVED;
        case Status::VACATED:
            return TASK_VACATED;
        case Status::SYSTEM_REMOVED:
            return TASK_TERMINATED;
        default:
            return TASK_ENDED;
    }
}

void StatusMgr::stepTerminated(int state) {
    changeStepState(state);
    Status* s = statusRec();
    // Ending overrides preemption. If the step is PREEMPTED with RUNNING saved and state is
    // REMOVED, the call above puts REMOVED in savedState and this line makes it the real state.
    if (s && s->state() == Status::PREEMPTED) s->state(savedState);
    setTasksStatus(taskStateFor(state));
}

namespace {
// A message as one log line (messages end in a newline of their own).
string oneLine(const string& m) {
    // Strips all trailing newlines, as the log formats add one; "text\n\n" becomes "text", and a
    // message of newlines alone becomes empty.
    int n = m.length();
    while (n > 0 && (m.c_str()[n - 1] == '\n')) --n;
    return m.substr(0, n);
}
}  // namespace

void StatusMgr::stepTerminated(const string& message, int state) {
    stepTerminated(state);
    setMessage(message, Status::MSG_ERROR);
    dprintfx(D_ALWAYS, "%s %s\n", prefix(), oneLine(message).c_str());
}

int StatusMgr::stepComplete() {
    Status* s = statusRec();
    // Puts in force a state that came in during preemption, such as the COMPLETED left by
    // masterTaskCompleted, so that the final report carries it and not PREEMPTED.
    if (s && s->state() == Status::PREEMPTED) s->state(savedState);
    return sendStatusStartd();
}

// ---- task states

void StatusMgr::changeTaskState(TaskInstance* ti, int state) {
    if (!ti) return;
    // Instances started together by allTasksStarted share one fate: changing one of them changes
    // every grouped instance on this machine.
    if (ti->grouped == 1) {
        eachInstance([&](TaskInstance* t) {
            if (t->grouped != 1) return;
            dprintfx(D_JOB, "%s Task status changed from %s to %s (task id = %d).\n", prefix(),
                     t->stateName(), TaskInstance::stateName(state), t->task_id);
            t->state(state);
            // A move to any state but RUNNING dissolves the group, so later changes apply to
            // single instances again.
            if (state != TASK_RUNNING) t->grouped = 0;
        });
        return;
    }
    dprintfx(D_JOB, "%s Task status changed from %s to %s (task id = %d).\n", prefix(), ti->stateName(),
             TaskInstance::stateName(state), ti->task_id);
    ti->state(state);
}

void StatusMgr::setTasksStatus(int state) {
    eachInstance([&](TaskInstance* t) {
        // With a group, the first member's change has already moved the others, so the walk finds
        // them in the wanted state and only logs it.
        if (t->state() == state)
            dprintfx(D_JOB, "%s Task status set to %s (task id = %d).\n", prefix(), t->stateName(),
                     t->task_id);
        else
            changeTaskState(t, state);
    });
}

void StatusMgr::taskStarted(TaskInstance* ti) { startedOne(ti, false); }

void StatusMgr::mpichTaskStarted(TaskInstance* ti) { startedOne(ti, true); }

// Counts one more started task and derives the step state: RUNNING if all instances here run, else
// SOME_RUNNING. With three tasks starting one by one the step goes to SOME_RUNNING, stays there,
// then goes to RUNNING, which makes two reports, not three.
void StatusMgr::startedOne(TaskInstance* ti, bool mpich) {
    // Taken before any change, so that a report goes out only when the step state really moves.
    int before = state();
    ++startedTasks;
    dprintfx(D_FULLDEBUG, "%s taskStarted: number of started tasks = %d.\n", prefix(), startedTasks);
    changeTaskState(ti, TASK_RUNNING);
    int next = Status::RUNNING;
    eachInstance([&](TaskInstance* t) {
        if (t->state() == TASK_RUNNING) return;
        dprintfx(D_FULLDEBUG, "%s Update status: found task with status of %s (task id = %d).\n", prefix(),
                 t->stateName(), t->task_id);
        next = Status::SOME_RUNNING;
    });
    if (next != before) {
        changeStepState(next);
        // For MPICH a partial start is not reported unless the instance has task id -1; reaching
        // RUNNING is reported in both modes.
        bool report = !mpich || next == Status::RUNNING || (ti && ti->task_id == -1);
        if (report && state() != Status::PREEMPTED) sendStatusStartd();
    }
}

// Starts all READY instances in one go with at most one report. With three READY and one ENDED,
// started is 3 and outside is 1, so the step becomes SOME_RUNNING; instances already running do
// not count as outside.
void StatusMgr::allTasksStarted() {
    int before = state();
    int started = 0, outside = 0;
    eachInstance([&](TaskInstance* t) {
        if (t->state() == TASK_READY) {
            ++startedTasks;
            ++started;
            changeTaskState(t, TASK_RUNNING);
            // Set after the change to RUNNING, so that each instance is moved and logged singly
            // here, and only later changes reach the whole group.
            t->grouped = 1;
        } else if (t->state() != TASK_RUNNING) {
            ++outside;
        }
    });
    dprintfx(D_FULLDEBUG, "%s taskStarted: number of started tasks = %d.\n", prefix(), startedTasks);
    if (started == 0) return;
    int next = outside ? Status::SOME_RUNNING : Status::RUNNING;
    if (next != before) {
        changeStepState(next);
        if (state() != Status::PREEMPTED) sendStatusStartd();
    }
}

// Returns ended instances to READY and derives the step state anew. With one running and three
// ended of four, ready becomes 3, and neither count reaches 4, so the result is SOME_RUNNING,
// which is left unapplied for MPICH.
void StatusMgr::readyAgain(bool mpich) {
    int before = state();
    int n = 0, running = 0, ready = 0;
    eachInstance([&](TaskInstance* t) {
        ++n;
        if (t->state() == TASK_RUNNING) ++running;
        if (t->state() == TASK_ENDED) {
            dprintfx(D_JOB, "%s Task status changed from %s to %s (task id = %d).\n", prefix(),
                     t->stateName(), TaskInstance::stateName(TASK_READY), t->task_id);
            changeTaskState(t, TASK_READY);
        }
        // Tested after the change above, so an instance just moved from ENDED counts as ready too.
        if (t->state() == TASK_READY) ++ready;
    });
    // A final step state is never reopened, though the instances have been moved by now.
    if (isTerminated()) return;
    int next = running == n ? Status::RUNNING : ready == n ? Status::READY : Status::SOME_RUNNING;
    if (mpich && next == Status::SOME_RUNNING) return;
    if (next != before) {
        changeStepState(next);
        if (state() != Status::PREEMPTED) sendStatusStartd();
    }
}

void StatusMgr::masterRunning(TaskInstance* ti) {
    taskStarted(ti);
    if (step_ && step_->stepRare().tracker.length()) return;
    StepVars* sv = step_ ? step_->stepVars() : nullptr;
    int n = sv ? sv->notification : 0;
    // Mail goes out for notification 0 and 2, and for 1 only after a credential error. A step
    // without variables counts as 0 and so gets mail; a step with a tracker has already returned.
    if (n == 0 || n == 2 || (n == 1 && credentialError == 1)) mgr_->sendStartupMail();
}

void StatusMgr::taskCompleted(TaskProcess* p) {
    // Lowered before the early return below, so the count stays right even for an instance that
    // was given a final state earlier.
    --startedTasks;
    int st = p->status();
    dprintfx(D_ALWAYS, "%s Task exited, termsig = %d, coredump = %d, retcode = %d\n", prefix(), termsig(st),
             coredump(st), retcode(st));
    TaskInstance* ti = p->taskInstance();
    if (!ti || ti->isTerminated()) return;
    StepVars* sv = step_->stepVars();
    string msg;
    int level = Status::MSG_ERROR;
    int next = TASK_ENDED;
    switch (termsig(st)) {
        case 0:
            if (retcode(st) != 0)
                dprintfToBuf(msg, D_NLS, 19, 12,
                             "%s: The program, %s, exited normally and returned an exit code of %d.\n",
                             programName().c_str(), p->program.c_str(), retcode(st));
            level = Status::MSG_WARNING;
            break;
        case 9:
        case 10:
            break;
        case 24:
            // Set by softLimitExceeded, which has already left its message; the exit then counts
            // as a removal and that message is not replaced.
            if (softLimitSignalled == 1) {
                next = TASK_REMOVED;
            } else {
                dprintfToBuf(msg, D_NLS, 19, 7,
                             "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                             programName().c_str(), "cpu", sv ? sv->limits().cpu_soft : -1LL,
                             sv ? sv->limits().cpu_hard : -1LL);
            }
            break;
        case 25:
            dprintfToBuf(msg, D_NLS, 19, 7, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                         programName().c_str(), "file", sv ? sv->limits().file_soft : -1LL,
                         sv ? sv->limits().file_hard : -1LL);
            break;
        default:
            dprintfToBuf(msg, D_NLS, 19, 13, "%s: The program, %s, terminated with a signal %d.\n",
                         programName().c_str(), p->program.c_str(), termsig(st));
    }
    // Signals 9 and 10 and an announced cpu limit leave msg empty, and the earlier message stands.
    // A normal exit with code 0 does call setMessage, with an empty text at warning level.
    if (msg.length() || termsig(st) == 0) setMessage(msg, level);
    changeTaskState(ti, next);
}

// Like taskCompleted, but the master's end also decides the step: its exit status is recorded and
// the step goes to COMPLETED, or to REMOVED after an announced cpu limit. No report is sent here;
// stepComplete does that.
void StatusMgr::masterTaskCompleted(TaskProcess* p) {
    int before = state();
    --startedTasks;
    int st = p->status();
    // Recorded ahead of the terminated test, so the exit status is kept even when the task's state
    // was already final.
    if (Status* s = statusRec()) s->exitStatus(st);
    dprintfx(D_ALWAYS, "%s Task exited, termsig = %d, coredump = %d, retcode = %d\n", prefix(), termsig(st),
             coredump(st), retcode(st));
    TaskInstance* ti = p->taskInstance();
    if (ti && ti->isTerminated()) return;
    StepVars* sv = step_->stepVars();
    TaskVars* tv = ti ? ti->taskVars() : nullptr;
    string path = tv ? tv->executable : string("");
    string name = programName();
    int next = Status::COMPLETED;
    int task = TASK_ENDED;
    auto soft = [&](const char* what, long long s, long long h) {
        string m;
        dprintfToBuf(m, D_NLS, 19, 7, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                     name.c_str(), what, s, h);
        setMessage(m, Status::MSG_ERROR);
        dprintfx(D_ALWAYS, "%s Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", prefix(), what, s,
                 h);
    };
    switch (termsig(st)) {
        case 0: {
            string m;
            dprintfToBuf(m, D_NLS, 19, 12,
                         "%s: The program, %s, exited normally and returned an exit code of %d.\n",
                         name.c_str(), path.c_str(), retcode(st));
            setMessage(m, Status::MSG_WARNING);
            break;
        }
        case 9:
        case 10:
            break;
        case 24:
            if (softLimitSignalled == 1) {
                task = TASK_REMOVED;
                next = Status::REMOVED;
            } else {
                soft("cpu", sv ? sv->limits().cpu_soft : -1, sv ? sv->limits().cpu_hard : -1);
            }
            break;
        case 25:
            soft("file", sv ? sv->limits().file_soft : -1, sv ? sv->limits().file_hard : -1);
            break;
        default: {
            string m;
            dprintfToBuf(m, D_NLS, 19, 13, "%s: The program, %s, terminated with a signal %d.\n",
                         name.c_str(), path.c_str(), termsig(st));
            setMessage(m, Status::MSG_ERROR);
        }
    }
    // Sets this instance alone, without changeTaskState, so the other members of a group keep
    // their state.
    if (ti) ti->state(task);
    // A final state set earlier, such as by a removal, is not overwritten by COMPLETED.
    if (!isTerminated() && next != before) changeStepState(next);
}

// ---- process ends

int StatusMgr::prologComplete(StarterProcess* p, Environment* env) {
    int st = p->status();
    dprintfx(D_ALWAYS, "%s Prolog exited, termsig = %d, coredump = %d, retcode = %d\n", prefix(), termsig(st),
             coredump(st), retcode(st));
    // Stage 1 means processStartupFailed has seen that the prolog could not be started, so its
    // status is not recorded or explained to the user. Stage 2 means it ran to its end.
    if (prologStage == 1) {
        changeStepState(Status::REMOVED);
        return 0;
    }
    prologStage = 2;
    prologExitStatus = st;
    // The exit status goes to the environment before the terminated test, so it is there even for
    // a step that has already ended.
    if (env) env->setPrologExitStatus(st, mgr_->recordStore());
    if (isTerminated()) return 0;
    string m;
    if (termsig(st)) {
        dprintfToBuf(m, D_NLS, 19, 9, "%s: The prolog program, %s, terminated with a signal %d.\n",
                     programName().c_str(), mgr_->prologPath.c_str(), termsig(st));
    } else if (retcode(st) == 0) {
        return 1;
    } else {
        dprintfToBuf(m, D_NLS, 19, 8, "%s: The prolog program, %s, exited with an exit status of %d.\n",
                     programName().c_str(), mgr_->prologPath.c_str(), retcode(st));
    }
    setMessage(m, Status::MSG_ERROR);
    // The format has no newline of its own because the message composed above ends in one.
    dprintfx(D_ALWAYS, "%s %s", prefix(), m.c_str());
    changeStepState(Status::REMOVED);
    return 0;
}

// Follows the same rules as prologComplete, with its own stage, exit status and program path.
int StatusMgr::uePrologComplete(StarterProcess* p, Environment* env) {
    int st = p->status();
    dprintfx(D_ALWAYS, "%s User environment prolog exited, termsig = %d, coredump = %d, retcode = %d\n",
             prefix(), termsig(st), coredump(st), retcode(st));
    if (uePrologStage == 1) {
        changeStepState(Status::REMOVED);
        return 0;
    }
    uePrologStage = 2;
    uePrologExitStatus = st;
    if (env) env->setUePrologExitStatus(st, mgr_->recordStore());
    if (isTerminated()) return 0;
    string m;
    if (termsig(st)) {
        dprintfToBuf(m, D_NLS, 19, 9, "%s: The prolog program, %s, was terminated by a signal %d.\n",
                     programName().c_str(), mgr_->uePrologPath.c_str(), termsig(st));
    } else if (retcode(st) == 0) {
        return 1;
    } else {
        dprintfToBuf(m, D_NLS, 19, 8, "%s: The prolog program, %s, exited with an exit status of %d.\n",
                     programName().c_str(), mgr_->uePrologPath.c_str(), retcode(st));
    }
    setMessage(m, Status::MSG_ERROR);
    dprintfx(D_ALWAYS, "%s %s", prefix(), m.c_str());
    changeStepState(Status::REMOVED);
    return 0;
}

// Logs how an epilog ended and leaves a message on a signal or nonzero code. The step state is not
// touched, so a failing epilog does not change the step's result.
void StatusMgr::epilogEnded(StarterProcess* p, const char* which, const string& program) {
    if (!p) return;
    int st = p->status();
    dprintfx(D_ALWAYS, "%s %s exited, termsig = %d, coredump = %d, retcode = %d\n", prefix(), which,
             termsig(st), coredump(st), retcode(st));
    string m;
    if (termsig(st))
        dprintfToBuf(m, D_NLS, 19, 11, "%s: The epilog program, %s, was terminated by a signal %d.\n",
                     programName().c_str(), program.c_str(), termsig(st));
    else if (retcode(st))
        dprintfToBuf(m, D_NLS, 19, 10, "%s: The epilog program, %s, exited with an exit status of %d.\n",
                     programName().c_str(), program.c_str(), retcode(st));
    if (m.length()) setMessage(m, Status::MSG_ERROR);
}

void StatusMgr::epilogComplete(StarterProcess* p) {
    // The owed mark is cleared first and whatever the outcome, so an epilog that failed is not run
    // again after a restore.
    runEpilog(0);
    epilogEnded(p, "Epilog", mgr_->epilogPath);
}

void StatusMgr::ueEpilogComplete(StarterProcess* p) {
    runUeEpilog(0);
    epilogEnded(p, "User environment epilog", mgr_->ueEpilogPath);
}

// For an epilog with no process status to judge: the debt is cleared and the given message is kept
// instead.
void StatusMgr::epilogComplete(const string& message) {
    runEpilog(0);
    setMessage(message, Status::MSG_ERROR);
}

void StatusMgr::ueEpilogComplete(const string& message) {
    runUeEpilog(0);
    setMessage(message, Status::MSG_ERROR);
}

// Picks the step state that fits the failed start and returns it; the step itself is not changed
// here. The message is used only for the epilog roles.
int StatusMgr::processStartupFailed(StarterProcess* p, const string& message) {
    switch (p->role()) {
        case ROLE_PROLOG:
            // Stage 1 makes a later prologComplete set REMOVED and return 0 at once.
            prologStage = 1;
            return Status::REJECTED;
        case ROLE_UE_PROLOG:
            uePrologStage = 1;
            return Status::REJECTED;
        case ROLE_CHECK_PRIV:
            return Status::REJECTED;
        case ROLE_MASTER:
        case ROLE_TASK: {
            auto* tp = static_cast<TaskProcess*>(p);
            // With at most one task counted as started the step is rejected; with more, say three,
            // work was already under way and it counts as removed. The instance gets the matching
            // task state.
            bool few = startedTasks <= 1;
            if (tp->taskInstance()) tp->taskInstance()->state(few ? TASK_REJECTED : TASK_REMOVED);
            return few ? Status::REJECTED : Status::REMOVED;
        }
        case ROLE_EPILOG:
        case ROLE_UE_EPILOG:
            setMessage(message, Status::MSG_ERROR);
            dprintfx(D_ALWAYS, "%s %s\n", prefix(), oneLine(message).c_str());
            // By the time an epilog runs the step's work is over, so the step still counts as
            // completed.
            return Status::COMPLETED;
        default:
            return Status::REJECTED;
    }
}

void StatusMgr::softLimitExceeded(const string& message, int processCount) {
    // The flag is raised only when there were processes concerned; a later end by signal 24 is
    // then taken as this limit at work and gives REMOVED.
    if (processCount > 0) softLimitSignalled = 1;
    setMessage(message, Status::MSG_ERROR);
    dprintfx(D_ALWAYS, "%s %s\n", prefix(), oneLine(message).c_str());
}
