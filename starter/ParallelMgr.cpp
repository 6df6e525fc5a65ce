// The parallel job manager: the host file, READY without the master task, the
// launcher started on InitiateExecutable, and task starts on handed-over sockets.
#include "ParallelMgr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "CkptCntlFile.h"
#include "StarterProcess.h"
#include "StarterTransactions.h"
#include "base/dprintf.h"
#include "cmds/ParallelCmds.h"
#include "frame/SingleThread.h"
#include "process/Mailer.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace {
// The pointer is into Starter::step_id itself, so use it within the log call and don't keep it
// across a change of that string.
const char* prefix() { return Starter::step_id.c_str(); }

// Replies of a start request on a handed-over socket.
enum {
    START_OK = 0,
    START_UNKNOWN_TASK = -1,
    START_RUNNING = -2,
    START_TERMINATED = -8,
    START_PREEMPTED = -13,
};

// Reads and writes on a handed-over socket wait at most this long.
const int kSlaveStreamTimeoutMs = 30000;

// Sends one int as one record.
bool sendReply(ZvStream& s, int reply) {
    // The stream must be switched to sending first, since callers may just have been reading from
    // it. The reply counts as sent only when both the value and the end of its record went out.
    s.encode();
    return s.route(reply) && s.endofrecord(TRUE);
}
}  // namespace

// writeHostFile and cleanupJob each work the path out anew, so executeDir and step_ must be the
// same at both times or the file written is not the file removed.
string ParallelMgr::hostFilePath() const {
    return executeDir + "/" + (step_ ? step_->id() : string("")) + ".machinefile";
}

// Collects one entry per task instance, not per machine: two instances on a and one on b give the
// lines a, a, b and a total of 3. The list is cleared first, so a second call rebuilds it instead
// of adding to it.
void ParallelMgr::buildHostList() {
    dprintfx(D_TRANSARRIVAL, "ParallelMgr::buildHostList: Enter\n");
    hostList_.clear();
    // The full job is preferred when there is one; otherwise the manager's own step supplies the
    // nodes.
    Step* s = fullJob_ ? fullJob_->getFirstStep() : step_;
    if (s)
        for (Node* nd : s->nodes())
            for (Task* t : nd->tasks()) {
                // Tasks of type 1 stay out of the host file. readyInstance, updateTaskPids and
                // runSlaveTask pass over or refuse the same type, so a change here has to be made
                // there too.
                if (t->task_type == 1) continue;
                for (TaskInstance* ti : t->taskInstances()) hostList_.push_back(ti->machine_name);
            }
    // writeHostFile has already rejected the step by now, and that is the only sign of the
    // failure, as this method returns nothing.
    if (writeHostFile(0644) != 0) return;
    dprintfx(D_TRANSARRIVAL, "ParallelMgr::buildHostList: Exiting\n");
}

int ParallelMgr::writeHostFile(mode_t mode) {
    string path = hostFilePath();
    // The execute directory is the node daemon's: the file is root's.
    RootScope root;
    // Mode "w" empties a file left from an earlier call, and "e" sets close-on-exec so that
    // programs started later don't inherit the descriptor.
    FILE* f = std::fopen(path.c_str(), "we");
    if (!f) {
        // errno is saved at once, because building and formatting the message could change it.
        int e = errno;
        string m;
        dprintfToBuf(m, D_NLS, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n",
                     starterName_.c_str(), path.c_str(), 0, e, std::strerror(e));
        stepError(m, Status::REJECTED);
        return 1;
    }
    for (const string& h : hostList_) std::fprintf(f, "%s\n", h.c_str());
    totalTasks_ = static_cast<int>(hostList_.size());
    // fopen creates the file with rights cut down by the umask; fchmod then sets exactly the
    // requested ones, so 0644 lets the job's owner read root's file. A mode of 0 leaves the rights
    // as they are.
    if (mode) ::fchmod(::fileno(f), mode);
    std::fclose(f);
    dprintfx(D_JOB, "%s : TotalTaskCount: %d\n", prefix(), totalTasks_);
    string var = string("ZORV_HOSTFILE=") + path;
    env_.addUserVar(&var, store_);
    return 0;
}

// Returns 0 with fullJob_ replaced, or 1 with the step rejected and the earlier fullJob_ left in
// place. Without the master task here, the base class does the work.
int ParallelMgr::getFullJob() {
    if (!masterTask_) return JobMgr::getFullJob();
    Starter* st = Starter::theStarter;
    string host = schedulerHost();
    int port = schedulerPort();
    auto* tx = new SendJobStepOutboundTransaction(st, step_->id(), true);
    // This reference is held across the send because the fetched job is read from the transaction
    // afterwards; it is given back only after takeFetched.
    tx->get_ref("ParallelMgr::getFullJob");
    tx->setDestination(string("port ") + string(port), false);
    // Reset before the send, so that a TRANSMIT_FAILED from an earlier transfer is not taken for
    // the result of this one.
    if (st) st->transmitResult = Starter::TRANSMIT_NONE;
    int ok;
    {
        // The scheduler gives a step's job to root on a machine of the step only.
        RootScope root;
        SynchronousQueue q(host.c_str(), port, ZV_STREAM_SOCKET);
        ok = q.send(tx, Machine::get_machine(host.c_str()));
    }
    Job* full = tx->takeFetched();
    tx->rel_ref("ParallelMgr::getFullJob");
    // A job that did arrive is still dropped when the send or the transmission is marked as
    // failed, or when it has no first step; its reference is released here so that it does not
    // leak.
    if (!ok || !full || !full->getFirstStep() || (st && st->transmitResult == Starter::TRANSMIT_FAILED)) {
        if (full) full->rel_ref("SendJobStep");
        string m;
        dprintfToBuf(m, D_NLS, 19, 31, "%s: Cannot receive job data from schedd on %s.\n",
                     starterName_.c_str(), host.c_str());
        stepError(m, Status::REJECTED);
        return 1;
    }
    // fullJob_ may be the same object as job_, and then no reference is released for it.
    if (fullJob_ && fullJob_ != job_) fullJob_->rel_ref("JobMgr::fullJob");
    // The fetch's reference becomes the manager's.
    full->get_ref("JobMgr::fullJob");
    // Released only after the manager's own reference was taken, so the count cannot reach zero in
    // between.
    full->rel_ref("SendJobStep");
    fullJob_ = full;
    dprintfx(D_JOB, "%s The full job %s came from the schedd on %s.\n", prefix(), full->id().c_str(),
             host.c_str());
    return 0;
}

// Without the master task the node goes straight on to setupComplete; the master's node ends in
// runCheckPriv, whose result is returned.
int ParallelMgr::prologsComplete() {
    if (!masterTask_) return setupComplete();
    // The checkpoint control file of a checkpointable step with a checkpoint
    // directory, as the owner: the directory is the owner's.
    Step* s = fullJob_ ? fullJob_->getFirstStep() : step_;
    StepVars* sv = s ? s->stepVars() : nullptr;
    // The file is made only for a step that is not flagged as restarting from a checkpoint, whose
    // checkpoint value is not 2 and which names a directory.
    if (sv && !(sv->flags & StepVars::SV_RESTART_FROM_CKPT) && sv->checkpoint != 2 &&
        sv->rare().ckpt_dir.length()) {
        CkptCntlFile file(sv->rare().ckpt_dir, sv->rare().ckpt_file);
        string message;
        bool user = becomeUser() == 0;
        // Failing to become the owner is turned into 1, the same code that rejects the step below.
        // Of create's results, 0 goes on to write the file, 1 rejects, and any other value does
        // neither.
        int rc = user ? file.create(starterName_.c_str(), message) : 1;
        if (rc == 0) {
            // An incomplete file is only logged; the step still goes on.
            if (file.writeTaskGeometry(s) != 0 || file.close() != 0)
                dprintfx(D_ALWAYS, "%s The checkpoint control file %s was not written whole.\n", prefix(),
                         file.path().c_str());
        }
        leaveUser();
        if (rc == 1) {
            // The message is still empty when create was never called, so a text is supplied for
            // the rejection.
            if (!message.length())
                dprintfToBuf(message, D_ALWAYS,
                             "%s: Cannot create the checkpoint control file %s as the owner.\n",
                             starterName_.c_str(), file.path().c_str());
            stepError(message, Status::REJECTED);
            return 1;
        }
    }
    return runCheckPriv();
}

// Can be called repeatedly: a socket that is already listening is kept, and without a Starter
// there is nothing to open and the result is 0.
int ParallelMgr::openHandOver() {
    Starter* st = Starter::theStarter;
    if (!st || st->handOverListenInfo.get_fd() >= 0) return 0;
    string error;
    if (st->enableBaseUnixSocket(error) == 0) return 0;
    stepError(error, Status::REJECTED);
    return 1;
}

void ParallelMgr::addCommDirVar() {
    Starter* st = Starter::theStarter;
    string comm = string("ZORV_COMM_DIR=") + (st ? st->commDirectory() : string(""));
    env_.addUserVar(&comm, store_);
}

int ParallelMgr::setupComplete() {
    if (StepVars* sv = step() ? step()->stepVars() : nullptr)
        if (sv->flags & StepVars::SV_KAVREL_CKPT) cleanVesk();
    // The launcher's node agent reports its tasks to the child socket there.
    addCommDirVar();
    // The socket is opened before READY is reported, so that start requests arriving after READY
    // find it listening.
    if (openHandOver() != 0) return 1;
    if (status_->setupComplete() == 1) {
        string m;
        dprintfToBuf(m, D_NLS, 19, 32,
                     "%s: Cannot send READY status to the startd, the job step will be rejected.\n",
                     starterName_.c_str());
        stepError(m, Status::REJECTED);
        return 1;
    }
    // The master task waits for InitiateExecutable.
    return 0;
}

// The master is started only from READY and only while no process exists, so a repeated order is
// logged and dropped instead of starting a second master.
void ParallelMgr::initiateExecOrder() {
    if (status_->state() != Status::READY) {
        dprintfx(
            D_ALWAYS,
            "%s Ignoring request to start executable because step is not in a READY state (state = %s).\n",
            prefix(), status_->stateName());
        return;
    }
    if (!processes_.empty()) {
        dprintfx(
            D_ALWAYS,
            "%s Ignoring request to start executable because active process count is not zero (process count "
            "= %d).\n",
            prefix(), processCount());
        return;
    }
    runMaster();
}

// The role is tested before the cast, since processes_ also holds StarterProcess objects of other
// roles.
TaskProcess* ParallelMgr::processOf(TaskInstance* ti) const {
    for (StarterProcess* p : processes_)
        if ((p->role() == ROLE_TASK || p->role() == ROLE_MASTER) &&
            static_cast<TaskProcess*>(p)->taskInstance() == ti)
            return static_cast<TaskProcess*>(p);
    return nullptr;
}

// An instance must be in the ready state, have no process in processes_ and belong to this
// machine. The search follows node, task and instance order, so the same state gives the same
// choice.
TaskInstance* ParallelMgr::readyInstance() const {
    if (!step_) return nullptr;
    for (Node* n : step_->nodes())
        for (Task* t : n->tasks()) {
            if (t->task_type == 1) continue;
            for (TaskInstance* ti : t->taskInstances())
                if (ti->state() == TASK_READY && !processOf(ti) && onThisMachine(ti)) return ti;
        }
    return nullptr;
}

// The socket serves twice: first for the handshake, then as stdin, stdout and stderr of the
// started task. Refusals are answered with a negative code and start nothing; a request that
// cannot be read is logged and dropped without a further reply.
void ParallelMgr::runSlaveTask(int fd, int command) {
    FileDesc desc(fd, FileDesc::UNIX_STREAM);
    NetRecordStream s(&desc);
    s.setReadTimeout(kSlaveStreamTimeoutMs);
    if (status_->isTerminated()) {
        s.decode();
        s.skiprecord();
        s.skiprecord();
        sendReply(s, START_TERMINATED);
        return;
    }
    if (status_->state() == Status::PREEMPTED) {
        dprintfx(D_FULLDEBUG, "ParallelMgr::runSlaveTask() state is PREEMPTED, returning ready_ack (-13).\n");
        sendReply(s, START_PREEMPTED);
        return;
    }
    // -1 means any ready instance. The spawn command leaves it so, and a received task id of -1
    // takes the same path.
    int taskId = -1;
    string text;
    if (command == CMD_SpawnParallelTaskManager) {
        dprintfx(D_JOB, "%s The SpawnParallelTaskManagerCmd is received, No Need to receive task Id.\n",
                 prefix());
        // The spawn command gets two replies: this one, before the command text is read, and the
        // result of the lookup further down.
        if (!sendReply(s, START_OK)) return;
        s.decode();
        if (!s.skiprecord() || !s.route(text)) {
            dprintfx(D_ALWAYS, "%s Cannot receive command to start parallel task.\n", prefix());
            return;
        }
    } else {
        s.decode();
        if (!s.skiprecord() || !s.route(taskId)) {
            dprintfx(D_ALWAYS, "%s Cannot receive task id to start parallel task.\n", prefix());
            return;
        }
        if (!s.route(text)) {
            dprintfx(D_ALWAYS, "%s Cannot receive command to start parallel task.\n", prefix());
            return;
        }
    }
    TaskInstance* ti = nullptr;
    int reply = START_OK;
    if (taskId == -1) {
        // One process is started for the whole node and tied to the first ready instance.
        ti = readyInstance();
        if (!ti) {
            dprintfx(D_ALWAYS, "%s Request to start all tasks failed, no tasks are in ready state.\n",
                     prefix());
            reply = START_RUNNING;
        }
    } else {
        ti = findTaskInstance(taskId);
        if (!ti || ti->task()->task_type == 1) {
            dprintfx(D_ALWAYS, "%s Request to start task %d failed, task id not found.\n", prefix(), taskId);
            reply = START_UNKNOWN_TASK;
        } else if (processOf(ti) || ti->state() == TASK_RUNNING) {
            dprintfx(D_ALWAYS,
                     "%s Request to start task %d failed, process is already running for this task.\n",
                     prefix(), taskId);
            reply = START_RUNNING;
        }
    }
    // The reply has to go out before the start, because afterwards the socket carries the task's
    // own output. A failed start is therefore reported by rejecting the step, not to the peer.
    if (!sendReply(s, reply) || reply != START_OK) return;

    auto* p = new TaskProcess(this, ROLE_TASK, ti);
    p->command = text;
    p->program = text;
    StepVars* sv = step_->stepVars();
    // PWD must be set before getTaskEnv builds the array, or the task would not see it.
    env_.setPwdVar(sv ? sv->iwd : string(""));
    EnvArray envArray = env_.getTaskEnv();
    // The shell parses the text, so it may hold arguments and shell syntax. argv points into text,
    // which lives until this method returns.
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(text.c_str()),
                    nullptr};
    int fds[3] = {fd, fd, fd};
    flushRecords();
    int rc = p->setpenv(3, fds, userName(), 41, envArray.data(), argv);
    if (rc < 0) {
        // Until addProcess takes it, the object belongs to this method.
        delete p;
        stepError(forkFailed("parallel task", rc), Status::REJECTED);
        return;
    }
    addProcess(p);
    if (taskId == -1) {
        dprintfx(D_ALWAYS, "%s All parallel task started, command = %s (pid=%d process count=%d).\n",
                 prefix(), text.c_str(), static_cast<int>(p->getpid()), processCount());
        // No pid is stored on the instance here, unlike for a single task; updateTaskPids sets the
        // pids from the launcher's report.
        status_->allTasksStarted();
    } else {
        ti->setPid(static_cast<int>(p->getpid()));
        dprintfx(D_ALWAYS,
                 "%s Parallel task started, task id = %d, command = %s (pid=%d process count=%d).\n",
                 prefix(), taskId, text.c_str(), static_cast<int>(p->getpid()), processCount());
        status_->taskStarted(ti);
    }
}

void ParallelMgr::updateTaskPids(const int* pids, int count) {
    // The launcher's node agent names this machine's tasks in node, task and
    // instance order; nothing beyond the report's count is read.
    if (!pids || count < 1 || !step_) return;
    int at = 0;
    for (Node* n : step_->nodes())
        for (Task* t : n->tasks()) {
            if (t->task_type == 1) continue;
            for (TaskInstance* ti : t->taskInstances()) {
                if (!onThisMachine(ti)) continue;
                // With pids 501 and 502 and three local instances, the first two get them and the
                // third keeps its old value. The break leaves only the innermost loop, but at
                // stays at count, so later tasks get nothing either.
                if (at >= count) break;
                ti->setPid(pids[at++]);
            }
        }
    // A second pass, so that every reported pid is in place before resource sets are attached. It
    // also covers tasks of type 1 and instances the report did not reach.
    for (Node* n : step_->nodes())
        for (Task* t : n->tasks())
            for (TaskInstance* ti : t->taskInstances())
                if (isLocalTaskInstance(ti)) attachRSet(ti);
}

// Virtual, so the calls in taskCompletes reach a derived manager's version.
void ParallelMgr::readyTasks() { status_->readyTasks(); }

// Decides what the end of a task means. While the master runs, or on a node without it before
// termination, tasks become ready again for further starts; otherwise the step moves towards
// clean-up, which waits until processes_ is empty.
void ParallelMgr::taskCompletes() {
    if (masterTask_) {
        TaskInstance* mi = firstMasterInstance();
        if (mi && processOf(mi)) {
            dprintfx(D_JOB,
                     "%s taskCompletes: master task has not completed, resetting task state (process count = "
                     "%d).\n",
                     prefix(), processCount());
            readyTasks();
        } else if (processes_.empty()) {
            dprintfx(D_JOB, "%s taskCompletes: master task and all other tasks have completed.\n", prefix());
            // While a checkpoint is running the clean-up is not started from here.
            if (!status_->ckptRunning) cleanupJob();
        } else if (status_->ckptTerminate) {
            // Two minutes, set before the timer is armed so that it applies to this wait.
            exitTimerMs = 120000;
            armExitTimer();
            dprintfx(
                D_JOB,
                "%s taskCompletes: master task completed, waiting for checkpoint and other tasks to complete "
                "(process count = %d).\n",
                prefix(), processCount());
        } else {
            // One SIGTERM round: a running exit timer means it went out already.
            if (!exitTimerArmed()) terminateProcesses(SIGTERM);
            dprintfx(
                D_JOB,
                "%s taskCompletes: master task completed, waiting for all other tasks to terminate (process "
                "count = %d).\n",
                prefix(), processCount());
        }
        return;
    }
    if (status_->isTerminated()) {
        if (processes_.empty()) cleanupJob();
        return;
    }
    dprintfx(D_JOB,
             "%s taskCompletes: master task not running on this node, resetting task state (process count = "
             "%d).\n",
             prefix(), processCount());
    readyTasks();
}

void ParallelMgr::cleanupJob() {
    // The path is taken before the base class clean-up runs. A file that is already gone does no
    // harm, as the result of unlink is not looked at.
    string path = hostFilePath();
    dprintfx(D_JOB, "%s: Removing machine file file: %s\n", prefix(), path.c_str());
    {
        RootScope root;
        ::unlink(path.c_str());
    }
    JobMgr::cleanupJob();
}

// The host list has one line per task instance, so a machine with several tasks appears several
// times and the count above it equals the number of lines. Without a master instance the
// executable is left blank. The mailer from startupMailHeader is deleted here after sending.
void ParallelMgr::sendStartupMail() {
    Mailer* m = startupMailHeader();
    TaskInstance* ti = firstMasterInstance();
    TaskVars* tv = ti ? ti->taskVars() : nullptr;
    m->append_line("%18s %s\n", dprintfToBuf(20, 5, "Executable:").c_str(), tv ? tv->executable.c_str() : "");
    m->append_line("%18s %s\n", dprintfToBuf(20, 6, "Job Step Type:").c_str(), "Parallel");
    m->append_line("%18s %d\n", dprintfToBuf(20, 45, "Number of Tasks:").c_str(),
                   static_cast<int>(hostList_.size()));
    m->append_line("%-30.30s\n", dprintfToBuf(20, 46, "Host Name:").c_str());
    m->append_line("%-30.30s\n", "------------------------------");
    for (const string& h : hostList_) m->append_line("%-30s\n", h.c_str());
    m->send();
    delete m;
}
