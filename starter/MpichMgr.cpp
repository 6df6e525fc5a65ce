// The MPICH job manager: the master starter's listen port and MpichReady, task
// starts requested by zvspawn (167), and the exit of every task gathered on the
// master starter.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ParallelMgr.h"
#include "StarterOutbound.h"
#include "StarterProcess.h"
#include "base/dprintf.h"
#include "cmds/ParallelCmds.h"
#include "frame/ListenInfo.h"
#include "frame/SingleThread.h"
#include "net/MachineQueue.h"
#include "process/Mailer.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace {
const char* prefix() { return Starter::step_id.c_str(); }

// Replies of runSlaveTask to a spawn request; the negative ones mean that no task will be started.
enum { SPAWN_OK = 0, SPAWN_NO_READY_TASK = -7, SPAWN_TERMINATED = -9 };

const int kSpawnStreamTimeoutMs = 30000;
// How long the master starter, its own processes ended, keeps serving its listen
// port for the task statuses of the other hosts' starters.
const int kStatusWaitMs = 5000;

// Sends one integer as a record of its own. The stream is left in encode mode, so a caller that
// reads next must call decode() first.
bool sendReply(ZvStream& s, int reply) {
    s.encode();
    return s.route(reply) && s.endofrecord(TRUE);
}
}  // namespace

MpichMgr::MpichMgr(Job* job) : ParallelMgr(job) {}

MpichMgr::~MpichMgr() {
    // The timer holds a pointer to this object, so it must not fire after the object is gone.
    if (statusWait_ >= 0) SingleThread::cancel_timer(statusWait_);
    if (managerSocket_ >= 0) ::close(managerSocket_);
    delete listenInfo_;
}

// Returns 0 for failure. The callers hold their own reference on tx across the call and release it
// afterwards.
int MpichMgr::sendTo(const string& host, int port, OutboundTransAction* tx) {
    Starter* st = Starter::theStarter;
    if (auto* sot = dynamic_cast<StarterOutboundTransaction*>(tx))
        sot->setDestination(string("port ") + string(port), false);
    // The shared result is cleared first; the test after the send can then only see a failure of
    // this transaction, even when the queue itself reported success.
    if (st) st->transmitResult = Starter::TRANSMIT_NONE;
    SynchronousQueue q(host.c_str(), port, ZV_STREAM_SOCKET);
    int ok = q.send(tx, Machine::get_machine(host.c_str()));
    if (st && st->transmitResult == Starter::TRANSMIT_FAILED) ok = 0;
    return ok;
}

// Makes one entry per task instance, in the order of nodes, tasks and instances: two nodes with
// two instances each give four entries. The two arrays get the same size, and processTaskStatus
// indexes them by task id.
void MpichMgr::buildHostList() {
    hostList_.clear();
    Step* s = fullJob_ ? fullJob_->getFirstStep() : step_;
    if (s)
        for (Node* nd : s->nodes())
            for (Task* t : nd->tasks()) {
                // spawnInstance leaves out the same task type, so the list holds no instance of a
                // type that it would pass over.
                if (t->task_type == 1) continue;
                for (TaskInstance* ti : t->taskInstances()) hostList_.push_back(ti->machine_name);
            }
    // The arrays are sized only once the host file is written.
    if (writeHostFile(0) != 0) return;
    exitStatuses_.assign(hostList_.size(), 0u);
    counted_.assign(hostList_.size(), 0);
}

// The listen information is made once, reused by later calls and deleted in the destructor.
// Without a Starter the result is -1, which masterSetup treats as a failure.
int MpichMgr::setupListenSocket() {
    Starter* st = Starter::theStarter;
    if (!listenInfo_) listenInfo_ = new InetListenInfo(0, nullptr, ListenInfo::STREAM);
    return st ? st->enableMasterListenSocket(listenInfo_) : -1;
}

// The base preparation comes first, then the listen port, then the message that tells the
// scheduler the port, and last the removal of old output. A failure in one of the first three ends
// with 1; a file that cannot be removed does not.
int MpichMgr::masterSetup(ZvMachine* scheduler) {
    if (ParallelMgr::masterSetup(scheduler) == 1) return 1;
    auto reject = [&](const char* text) {
        string m;
        dprintfToBuf(m, D_NLS, 19, 32, text, starterName_.c_str());
        stepError(m, Status::REJECTED);
        return 1;
    };
    // The port has to be open before MpichReady is sent, since the message carries its number.
    int port = setupListenSocket();
    if (port < 0) return reject("%s: Cannot setup Master listen Port.\n");
    masterPort_ = port;
    Starter* st = Starter::theStarter;
    auto* tx = new MpichOutboundTransaction(CMD_MpichReadyCmd, st, ZV_ROUTE_SCHEDD, 3);
    tx->addText(step_->id());
    tx->addInt(masterPort_);
    tx->get_ref("MpichMgr::masterSetup");
    int ok = sendTo(schedulerHost(), schedulerPort(), tx);
    tx->rel_ref("MpichMgr::masterSetup");
    if (!ok) return reject("%s: Cannot send Master listen Port to the schedd.\n");
    dprintfx(D_JOB, "%s: Mpich Master Port is %d.\n", prefix(), masterPort_);
    // The tasks append to the step's files: what an earlier run left goes first.
    StepVars* sv = step_->stepVars();
    struct File {
        string name;
        const char* removed;
        const char* missing;
    } files[] = {{sv ? sv->output : string(""), "%s: Remove the output file (%s).\n",
                  "%s: The output file (%s) does not exits.\n"},
                 {sv ? sv->error : string(""), "%s: Remove the error file (%s).\n",
                  "%s: The error file (%s) does not exits.\n"}};
    for (const File& f : files) {
        if (f.name.length() == 0) continue;
        // A relative name is taken from the initial directory: "out.1" with iwd "/u/a" gives
        // "/u/a/out.1".
        string path = f.name.c_str()[0] == '/' ? f.name : (sv ? sv->iwd : string("")) + "/" + f.name;
        // The device is not a leftover of an earlier run and must stay.
        if (path == "/dev/null") continue;
        // As the owner: the path is the user's.
        bool user = becomeUser() == 0;
        int rc = ::unlink(path.c_str());
        // Saved before leaveUser, which may change errno.
        int e = errno;
        if (user) leaveUser();
        if (rc == 0)
            dprintfx(D_FULLDEBUG, f.removed, prefix(), path.c_str());
        else if (e == ENOENT)
            dprintfx(D_FULLDEBUG, f.missing, prefix(), path.c_str());
    }
    return 0;
}

// Gives taskExit the address for its task statuses; while the host is empty or the port is not
// positive, taskExit sends nothing.
void MpichMgr::setMasterHostPort(const string& host, int port) {
    masterPort_ = port;
    masterHost_ = host;
    dprintfx(D_JOB, "%s: Mpich Master Host Name is %s , master_port number %d.\n", prefix(), host.c_str(),
             port);
}

// ZORV_COMM_DIR is the parallel part's (setupComplete).
void MpichMgr::setupUserEnvironment() {
    string total = string("ZORV_TOTAL_TASKS=") + string(totalTasks_);
    env_.addUserVar(&total, store_);
}

// The total is added only after the parallel part has finished its own set-up.
int MpichMgr::setupComplete() {
    ParallelMgr::setupComplete();
    setupUserEnvironment();
    return 0;
}

void MpichMgr::readyTasks() { status_->readyMpichTasks(); }

// An ended task is made ready again (taskCompletes), so the first ready instance
// may be one that has run: a later spawn would run under its id and the node's
// next task would never report.
TaskInstance* MpichMgr::spawnInstance() const {
    if (!step_) return nullptr;
    for (Node* n : step_->nodes())
        for (Task* t : n->tasks()) {
            if (t->task_type == 1) continue;
            // An instance must be ready, have no process, belong to this machine and not have been
            // spawned before. The last test is what keeps out a task that has ended and become
            // ready again.
            for (TaskInstance* ti : t->taskInstances())
                if (ti->state() == TASK_READY && !processOf(ti) && onThisMachine(ti) && !spawned_.count(ti))
                    return ti;
        }
    // With no fresh instance left, a ready one is taken even if it has run before; null means that
    // there is none.
    return readyInstance();
}

// Serves one spawn request on fd. The exchange is: a reply of 1 or 0, then the manager's pid on
// the master only, the command text and the I/O flag, then a reply with the result. The task is
// started after that last reply.
void MpichMgr::runSlaveTask(int fd, int command) {
    FileDesc desc(fd, FileDesc::UNIX_STREAM);
    NetRecordStream s(&desc);
    s.setReadTimeout(kSpawnStreamTimeoutMs);
    int reply = SPAWN_OK;
    string text;
    int io = 0;
    if (status_->isTerminated()) {
        // The request is read past before the refusal is sent, so the reply does not cross with
        // unread records.
        s.decode();
        s.skiprecord();
        s.skiprecord();
        sendReply(s, SPAWN_TERMINATED);
        return;
    }
    if (status_->state() == Status::PREEMPTED) {
        dprintfx(D_FULLDEBUG, "%s state is PREEMPTED, returning\n", prefix());
        return;
    }
    if (command != CMD_SpawnMpichParallelTaskCmd) {
        dprintfx(D_ALWAYS, "%s invalid command code is received .\n", prefix());
        return;
    }
    // A 1 tells the requester that this is the master starter, which reads the manager's pid next;
    // after a 0 the command text follows at once.
    if (!sendReply(s, masterTask_ ? 1 : 0)) return;
    s.decode();
    if (!s.skiprecord()) return;
    if (masterTask_) {
        // Read into a local first, so that a broken record leaves managerPid_ as it was.
        int pid = -1;
        if (!s.route(pid)) {
            dprintfx(D_ALWAYS, "%s Cannot receive the Manager Pid .\n", prefix());
            return;
        }
        managerPid_ = pid;
    }
    if (!s.route(text)) {
        dprintfx(D_ALWAYS, "%s Cannot receive command to start parallel task.\n", prefix());
        return;
    }
    if (!s.route(io)) {
        dprintfx(D_ALWAYS, "%s Cannot receive IO flag to start parallel task.\n", prefix());
        return;
    }
    // Chosen only when the whole request has been read; a connection that breaks earlier uses up
    // no instance.
    TaskInstance* ti = spawnInstance();
    if (!ti) {
        dprintfx(D_ALWAYS, "%s Request to start all tasks failed, no tasks are in ready state.\n", prefix());
        reply = SPAWN_NO_READY_TASK;
    }
    // The reply must go out before the start, because with forwarding the connection becomes the
    // task's standard files and must carry no more protocol. A start that fails later is thus
    // reported through stepError and not to the requester.
    if (!sendReply(s, reply) || reply != SPAWN_OK) return;

    auto* p = new TaskProcess(this, ROLE_TASK, ti);
    p->command = text;
    p->program = text;
    StepVars* sv = step_->stepVars();
    // Set before getTaskEnv, so that the array built next contains it.
    env_.setPwdVar(sv ? sv->iwd : string(""));
    EnvArray envArray = env_.getTaskEnv();
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(text.c_str()),
                    nullptr};
    // With forwarding, the connection serves as standard input, output and error alike.
    int fds[3] = {fd, fd, fd};
    int count = 3;
    if (io == 0) {
        // No forwarding: the child opens the step's files itself (initTask).
        noIo_ = 1;
        count = -1;
        // release() takes the descriptor out of desc, and the first such connection is held in
        // managerSocket_ until completeMpichStep or the destructor closes it.
        if (masterTask_ && managerSocket_ < 0) managerSocket_ = desc.release();
    }
    flushRecords();
    int rc = p->setpenv(count, count > 0 ? fds : nullptr, userName(), 41, envArray.data(), argv);
    if (rc < 0) {
        delete p;
        stepError(forkFailed("parallel task", rc), Status::REJECTED);
        return;
    }
    if (masterTask_)
        dprintfx(D_ALWAYS, "%s Mpich  parallel manager process Id = %d.\n", prefix(), managerPid_);
    addProcess(p);
    // Noted only after a successful start, so an instance whose start failed is not marked as
    // used.
    spawned_.insert(ti);
    ti->setPid(static_cast<int>(p->getpid()));
    dprintfx(D_ALWAYS, "%s Mpich  parallel task started, command = %s (pid=%d process count=%d).\n", prefix(),
             text.c_str(), static_cast<int>(p->getpid()), processCount());
    status_->mpichTaskStarted(ti);
}

// With forwarding the standard files are already in place and the base part is enough. Otherwise
// the directory is entered before setStdio, since relative file names are resolved from there.
void MpichMgr::initTask(TaskInstance* ti) {
    JobMgr::initTask(ti);
    if (!noIo_) return;
    StepVars* sv = step_->stepVars();
    string iwd = sv ? sv->iwd : string("");
    if (::chdir(iwd.c_str()) != 0) {
        int e = errno;
        string m;
        dprintfToBuf(m, D_NLS, 1, 2, "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                     starterName_.c_str(), "initial working", iwd.c_str(), localMachine().c_str(),
                     static_cast<int>(::geteuid()), e, std::strerror(e));
        startupFailure(m, Starter::theStarter->childSocketPath.c_str());
    }
    setStdio(2);
}

// On the master the end is counted directly; on another host it is sent to the master's listen
// port, where it is to be counted. In both cases nothing is reported once the step has been
// terminated.
void MpichMgr::taskExit(StarterProcess* sp) {
    auto* p = static_cast<TaskProcess*>(sp);
    removeProcess(p);
    TaskInstance* ti = p->taskInstance();
    int taskId = ti ? ti->task_id : -1;
    dprintfx(D_JOB, "%s: %s Task process (%d) exited, process_count=%d, task id=%d.\n", prefix(), jobType(),
             static_cast<int>(p->getpid()), processCount(), taskId);
    // The exit timer covers all processes of the manager, so it stays while one is left.
    if (processes_.empty()) cancelExitTimer();
    status_->taskCompleted(p);
    int st = p->status();
    if (!masterTask_) {
        if (status_->isTerminated()) {
            dprintfx(D_FULLDEBUG,
                     "%s: NOT sending completion status to master because step was terminated.\n", prefix());
        } else if (masterHost_.length() == 0 || masterPort_ <= 0) {
            dprintfx(D_ALWAYS,
                     "%s: NOT sending completion status to master. The master machine is not set.\n",
                     prefix());
        } else {
            // A task that died by a signal is worth two more attempts.
            auto* tx = new MpichOutboundTransaction(CMD_SendTaskStatusCmd, Starter::theStarter,
                                                    ZV_ROUTE_STARTER, (st & 0x7f) ? 2 : 0);
            // The order is task id, raw wait status, limit flag, the same as the values given to
            // processTaskStatus on the master.
            tx->addInt(taskId);
            tx->addInt(st);
            tx->addInt(status_->softLimitSignalled);
            tx->get_ref("MpichMgr::taskExit");
            // A lost status matters most for a task killed by a signal: only then does a failed
            // send lead to removeOrder.
            if (!sendTo(masterHost_, masterPort_, tx) && (st & 0x7f)) removeOrder();
            tx->rel_ref("MpichMgr::taskExit");
        }
    } else if (!status_->isTerminated()) {
        dprintfx(D_FULLDEBUG, "%s: Calling processTaskStatus() for tasks exit on Master.\n", prefix());
        processTaskStatus(static_cast<unsigned>(taskId), static_cast<unsigned>(st), localMachine(),
                          status_->softLimitSignalled);
    }
    // p is last used above. taskCompletes comes after the count, because it decides from
    // completed_ whether to wait.
    delete p;
    taskCompletes();
}

// Each report has one of three results: the step is removed, the report is ignored, or the task is
// counted. Status 0x0300 has signal 0 and code 3 and is counted; 0x8b has signal 11 with the core
// flag and removes the step.
void MpichMgr::processTaskStatus(unsigned taskId, unsigned status, const string& host, int limitFlag) {
    int sig = static_cast<int>(status & 0x7f);
    int core = (status & 0x80) ? 1 : 0;
    int code = static_cast<int>((status >> 8) & 0xff);
    // The conversion back to int turns the id of a process without an instance into -1 again,
    // which the range test below refuses.
    int id = static_cast<int>(taskId);
    dprintfx(D_JOB, "%s: %s Task (%d) exited on (%s), termsig = %d, coredump = %d, retcode = %d\n", prefix(),
             jobType(), id, host.c_str(), sig, core, code);
    auto remove = [&](int number, const char* text) {
        string m;
        // Only text 63 has a place for the signal number, so it alone gets the extra argument.
        if (number == 63)
            dprintfToBuf(m, D_NLS, 19, number, text, starterName_.c_str(), id, host.c_str(), sig);
        else
            dprintfToBuf(m, D_NLS, 19, number, text, starterName_.c_str(), id, host.c_str());
        removeStep(m);
    };
    if (sig == SIGXCPU) {
        dprintfx(D_JOB, "%s: The Task, %d, Limit exceeded.\n", prefix(), id);
        // Without the limit flag a task ended by SIGXCPU goes on to be counted, as one ended by
        // SIGXFSZ does.
        if (limitFlag) {
            remove(62, "%s: The Task, %d, on node (%s) is terminated due to Limits exceeded.\n");
            return;
        }
    } else if (sig == SIGXFSZ) {
        dprintfx(D_JOB, "%s: The Task, %d, Size Limit exceeded.\n", prefix(), id);
    } else if (sig != 0) {
        if (core)
            remove(64, "%s: The Task, %d,  on node (%s) core dumped.\n");
        else
            remove(63, "%s: The Task, %d,  on node (%s) is terminated with a signal %d.\n");
        // A task killed by another signal is not counted: the step ends through the removal and
        // not through a full count.
        return;
    } else {
        dprintfx(D_JOB, "%s: The Task, %d, completed normally.\n", prefix(), id);
    }
    // Each task within the list counts once, however often its end is reported.
    if (id < 0 || static_cast<size_t>(id) >= exitStatuses_.size()) {
        dprintfx(D_ALWAYS, "%s: The Task, %d, is not a task of the step; its status is not counted.\n",
                 prefix(), id);
        return;
    }
    // Without this test a repeated report could complete the count while another task is still
    // running.
    if (counted_[static_cast<size_t>(id)]) {
        dprintfx(D_ALWAYS, "%s: The Task, %d, has reported its end before; it is counted once.\n", prefix(),
                 id);
        return;
    }
    counted_[static_cast<size_t>(id)] = 1;
    exitStatuses_[static_cast<size_t>(id)] = status;
    // With four tasks, the fourth different id completes the step. The count is back at 0 after
    // completeMpichStep.
    if (++completed_ == totalTasks_) {
        completeMpichStep();
        // If the clean-up is waiting only for statuses, it need not wait out the rest of its time.
        if (statusWait_ >= 0) endStatusWait();
    }
}

void MpichMgr::taskCompletes() {
    // A wait is already running, and its timer will do the clean-up; going on here would do it
    // twice.
    if (statusWait_ >= 0) return;
    // The master task ends once every task's output has ended, which can be before
    // the other hosts' starters have sent the tasks' statuses: keep the listen port
    // open for them a while before cleaning up.
    // Only after a normal end: a removed, vacated or rejected step cleans up at once.
    Status* rec = status_->statusRec();
    bool ended = rec && rec->state() == Status::COMPLETED;
    // With 3 of 4 tasks counted and no process left on the master, this waits for the one that
    // remains. If the step is complete, a removal has been requested or a checkpoint is running,
    // there is no wait.
    if (masterTask_ && processes_.empty() && ended && !stepComplete_ && completed_ < totalTasks_ &&
        !terminationRequested_ && !status_->ckptRunning) {
        dprintfx(D_JOB, "%s: Waiting up to %d ms for the end of %d more tasks of the step.\n", prefix(),
                 kStatusWaitMs, totalTasks_ - completed_);
        statusWait_ = SingleThread::add_timer(kStatusWaitMs, &MpichMgr::statusWaitFired, this);
        return;
    }
    ParallelMgr::taskCompletes();
}

// Fires at the end of the wait or, through endStatusWait, as soon as the count is full;
// stepComplete_ tells the two apart.
void MpichMgr::statusWaitFired(void* self) {
    auto* m = static_cast<MpichMgr*>(self);
    // The timer has fired, so its number must not be cancelled later by the destructor.
    m->statusWait_ = -1;
    if (!m->stepComplete_)
        dprintfx(D_ALWAYS,
                 "%s: %d tasks of the step have not reported their end; cleaning up without them.\n",
                 prefix(), m->totalTasks_ - m->completed_);
    // Calls the base method by name: MpichMgr::taskCompletes could start another wait.
    m->ParallelMgr::taskCompletes();
}

// The clean-up runs from the event loop, after the status transaction that
// completed the count has been answered.
void MpichMgr::endStatusWait() {
    SingleThread::cancel_timer(statusWait_);
    // statusWait_ stays non-negative until the new timer fires, so taskCompletes still does
    // nothing meanwhile.
    statusWait_ = SingleThread::add_timer(0, &MpichMgr::statusWaitFired, this);
}

// Ends the manager process, where its tasks do not use the connection for I/O, and marks the step
// complete. masterTaskExit and taskCompletes read that mark.
void MpichMgr::completeMpichStep() {
    if (managerSocket_ > 0) {
        ::close(managerSocket_);
        // Keeps the destructor from closing the same number again, which may by then belong to
        // another file.
        managerSocket_ = -1;
    }
    if (noIo_ && managerPid_ > 0) {
        uid_t was = ::geteuid();
        // True when the process is root already or has just become it; only a changed identity is
        // set back below.
        bool raised = was == 0 || ::seteuid(0) == 0;
        // If the manager leads its process group, the whole group is signalled: pid 500 in group
        // 500 gives -500. Otherwise only the process is. SIGCONT goes first, so that a stopped
        // process can act on SIGTERM.
        pid_t target = ::getpgid(managerPid_) == managerPid_ ? -managerPid_ : managerPid_;
        ::kill(target, SIGCONT);
        ::kill(target, SIGTERM);
        if (raised && was != 0 && ::seteuid(was) != 0)
            dprintfx(D_ALWAYS, "%s Cannot set the effective user id back to %d.\n", prefix(),
                     static_cast<int>(was));
    }
    dprintfx(D_JOB, "%s: All %d tasks of the step have reported their end.\n", prefix(), totalTasks_);
    noIo_ = 0;
    // From here on stepComplete_, not the count, says that all tasks have reported.
    completed_ = 0;
    stepComplete_ = 1;
}

// Asks the scheduler to terminate the step; nothing is ended here directly.
void MpichMgr::removeStep(const string& message) {
    if (terminationRequested_) return;
    // Set before the send, so that several failing tasks make one request only; a request that
    // fails is not repeated. The flag also keeps taskCompletes from waiting for statuses.
    terminationRequested_ = 1;
    auto* tx =
        new MpichOutboundTransaction(CMD_MpichTerminateStepCmd, Starter::theStarter, ZV_ROUTE_SCHEDD, 3);
    tx->addText(step_->id());
    tx->addText(message);
    tx->get_ref("MpichMgr::removeStep");
    if (!sendTo(schedulerHost(), schedulerPort(), tx))
        dprintfx(D_ALWAYS, "%s The scheduler could not be asked to terminate the step.\n", prefix());
    tx->rel_ref("MpichMgr::removeStep");
}

void MpichMgr::masterTaskExit(StarterProcess* sp) {
    auto* p = static_cast<TaskProcess*>(sp);
    removeProcess(p);
    dprintfx(D_JOB, "%s Task process (%d) exited, process_count=%d.\n", prefix(),
             static_cast<int>(p->getpid()), processCount());
    if (processes_.empty()) cancelExitTimer();
    status_->masterTaskCompleted(p);
    // After completeMpichStep the manager dies by SIGTERM, so st is 15 and is recorded as 0. The
    // same signal before the step is complete stays in the environment as 15.
    int st = p->status();
    // The manager ended by us once every task reported: a clean end.
    if (stepComplete_ && (st & 0x7f)) st = 0;
    env_.setMasterExitStatus(st, store_);
    delete p;
    taskCompletes();
}

void MpichMgr::cleanupJob() {
    string path = hostFilePath();
    dprintfx(D_JOB, "%s: Removing machine file file: %s\n", prefix(), path.c_str());
    {
        // The scope ends right after the unlink, so the base clean-up does not run under it.
        RootScope root;
        ::unlink(path.c_str());
    }
    ParallelMgr::cleanupJob();
}

// The head comes from startupMailHeader, and the mailer is this method's to send and delete.
void MpichMgr::sendStartupMail() {
    Mailer* m = startupMailHeader();
    TaskInstance* ti = firstMasterInstance();
    TaskVars* tv = ti ? ti->taskVars() : nullptr;
    m->append_line("%18s %s\n", dprintfToBuf(20, 5, "Executable:").c_str(), tv ? tv->executable.c_str() : "");
    m->append_line("%18s %s\n", dprintfToBuf(20, 6, "Job Step Type:").c_str(), "MPICH Parallel");
    m->append_line("%18s %d\n", dprintfToBuf(20, 45, "Number of Tasks:").c_str(),
                   static_cast<int>(hostList_.size()));
    m->append_line("%-30.30s\n", dprintfToBuf(20, 46, "Host Name:").c_str());
    m->append_line("%-30.30s\n", "------------------------------");
    // There is one line per task, not per machine: a host that runs two tasks is listed twice, in
    // agreement with the number above.
    for (const string& h : hostList_) m->append_line("%-30s\n", h.c_str());
    m->send();
    delete m;
}
