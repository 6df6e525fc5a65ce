// The step's lifecycle: construction, runJob, the master task and the end of the
// chain (117, user environment epilog, administrator epilog, final status).
#include "JobMgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "StarterOutbound.h"
#include "StarterProcess.h"
#include "base/dprintf.h"
#include "config/ZvConfig.h"
#include "config/ZvStanza.h"
#include "frame/SingleThread.h"
#include "net/Machine.h"

namespace {
const char* prefix() { return Starter::step_id.c_str(); }

// Splits at the last slash and keeps the root slash: "/opt/z/bin/starter" gives "/opt/z/bin",
// "/starter" gives "/", and a bare "starter" gives ".".
string dirOf(const string& path) {
    int slash = path.rfind('/');
    if (slash < 0) return string(".");
    if (slash == 0) return string("/");
    return path.substr(0, slash);
}
}  // namespace

// A null job or a missing Starter is tolerated: the paths then stay empty and step_ stays null.
// Only the job's first step is managed. The status file has to exist before store_ and status_,
// since both are built on it.
JobMgr::JobMgr(Job* job) : job_(job), fullJob_(job), step_(job ? job->getFirstStep() : nullptr) {
    if (job_) job_->get_ref("JobMgr");
    Starter* st = Starter::theStarter;
    starterName_ = st ? st->baseName() : string("Zorv_starter");
    if (st) {
        prologPath = st->configString("JOB_PROLOG");
        epilogPath = st->configString("JOB_EPILOG");
        uePrologPath = st->configString("JOB_USER_PROLOG");
        ueEpilogPath = st->configString("JOB_USER_EPILOG");
        executeDir = st->configStringOrDefault("EXECUTE");
        string program = st->configStringOrDefault("STARTER_PROGRAM");
        // The helper programs are not configured one by one. They are looked for in the directory
        // of STARTER_PROGRAM, so moving that setting moves all of them.
        checkPrivPath = dirOf(program) + "/zvcheckpriv";
        ckptProgramPath = dirOf(program) + "/zvckptstarter";
        pelkProgramPath = dirOf(program) + "/zv_pelk-checkpoint";
        pelkHelperDir = dirOf(program);
        int seconds = st->configInt("STARTER_EXIT_TIMER");
        // The setting is in seconds and the timer in milliseconds: 45 gives 45000, while zero or a
        // negative value falls back to 120 seconds, 120000.
        exitTimerMs = (seconds > 0 ? seconds : 120) * 1000;
    }
    string id = step_ ? step_->id() : string("");
    file_ = new StatusFile(std::string(executeDir.c_str()), std::string(id.c_str()));
    // A file already there for this step is kept with its records; only a missing one is created.
    if (!file_->fileExists()) file_->create();
    store_ = new StepRecordStore(*file_);
    status_ = new StatusMgr(step_, file_, this);
    masterTask_ = step_ ? step_->masterTask() : nullptr;
    // A parallel step's other machines hold its master task with its instance on
    // the master machine: they run no master task.
    if (masterTask_ &&
        (masterTask_->taskInstances().empty() || !onThisMachine(masterTask_->taskInstances().front())))
        masterTask_ = nullptr;
    env_.initEnv(step_);
    if (st) {
        envSettings_.commDir = st->commDirectory();
        envSettings_.startdPort = st->configInt("STARTD_STREAM_PORT");
    }
    // The class's nice increment (its stanza's "nice"), for the task and its variables.
    StepVars* sv = step_ ? step_->stepVars() : nullptr;
    ZvConfig* cfg = st ? st->configuration() : nullptr;
    if (cfg && sv && sv->class_name.length()) {
        ZvStanza* cls = cfg->get_stanza(sv->class_name, ZV_ClassType);
        const ZvSetting* n = cls ? cls->find("nice") : nullptr;
        // A "nice" that is not an integer is ignored, and the increment stays 0.
        if (n && n->value.isint()) classNice = n->value.toint();
    }
    envSettings_.classNice = classNice;
    envSettings_.jobTypeText = "SERIAL";
    // A block-machine step (job type 4) runs here too; its variables name its partition.
    envSettings_.jobType = step_ && step_->job_type_ == 4 ? 4 : 0;
}

// The timer goes first because its callback holds this object's address. store_ keeps a reference
// to *file_, so it is deleted before the file. After the base getFullJob, fullJob_ equals job_ and
// shares its single reference; only a different full job is released on its own.
JobMgr::~JobMgr() {
    cancelExitTimer();
    delete status_;
    delete ueProlog_;
    delete store_;
    delete file_;
    if (fullJob_ && fullJob_ != job_) fullJob_->rel_ref("JobMgr::fullJob");
    if (job_) job_->rel_ref("JobMgr");
}

string JobMgr::localMachine() const { return ZvNetProcess::localHostName(); }

// A null instance is never local. The comparison goes through the local Machine entry when there
// is one, and otherwise needs the two names to be exactly equal.
bool JobMgr::onThisMachine(const TaskInstance* ti) {
    if (!ti || ti->machine_name.length() == 0) return ti != nullptr;
    string local = ZvNetProcess::localHostName();
    Machine* me = Machine::get_machine(local.c_str());
    return me ? Machine::nameCompare(me, ti->machine_name.c_str()) == 0 : ti->machine_name == local;
}

const char* JobMgr::userName() const {
    Credential* c = credential();
    return c ? c->user_name.c_str() : "";
}

// Returns -1 without a credential, when the group list cannot be set up, or when root cannot be
// regained. The group list is prepared before the user id changes.
int JobMgr::becomeUser() {
    Credential* c = credential();
    if (!c) return -1;
    if (!c->identityReady() && c->initGroupList() != 0) return -1;
    // From the administrator: the switch needs root first.
    if (::geteuid() != 0 && ::seteuid(0) != 0) return -1;
    return c->setUserEuid();
}

// Undoes becomeUser in two steps: the credential gives up the user's id, then a process left as
// root drops to the administrator. With an administrator id of 0 it stays root.
void JobMgr::leaveUser() {
    Credential* c = credential();
    if (c) c->unsetUserEuid();
    Starter* st = Starter::theStarter;
    if (st && ::geteuid() == 0 && st->adminUid != 0 && ::seteuid(st->adminUid) != 0)
        dprintfx(D_ALWAYS, "%s Cannot set the effective user id back to %d.\n", prefix(),
                 static_cast<int>(st->adminUid));
}

// addProcess pushes to the front, so this hands out the child started last. The caller becomes its
// owner and must delete it. An empty list gives null.
StarterProcess* JobMgr::takeFirstProcess() {
    if (processes_.empty()) return nullptr;
    StarterProcess* p = processes_.front();
    processes_.pop_front();
    return p;
}

// Only unlinks the pointer; the exit handlers still use the object afterwards and delete it
// themselves.
void JobMgr::removeProcess(StarterProcess* p) { processes_.remove(p); }

// rc is a negated errno: -12 becomes errno 12 in the text. The message is both logged and
// returned, so callers can put it into the step's status.
string JobMgr::forkFailed(const char* what, int rc) const {
    int e = -rc;
    string m;
    dprintfToBuf(m, D_NLS, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", starterName_.c_str(),
                 what, e, std::strerror(e));
    return m;
}

// was_ must stay declared before raised_, because raised_ is computed from it. A scope opened when
// already root leaves raised_ false, so nested scopes change nothing and only the outer one
// restores the identity.
JobMgr::RootScope::RootScope() : was_(::geteuid()), raised_(was_ != 0 && ::seteuid(0) == 0) {}

JobMgr::RootScope::~RootScope() {
    if (raised_ && ::seteuid(was_) != 0)
        dprintfx(D_ALWAYS, "Cannot set the effective user id back to %d.\n", static_cast<int>(was_));
}

void JobMgr::flushRecords() {
    if (!store_) return;
    // The status file is the node daemon's (root's, mode 0644): it is written as root,
    // whichever identity the starter has taken at the moment.
    int rc = 0;
    {
        RootScope root;
        // The inner block ends right after the write, so root is given up before the failure is
        // logged. The store empties its list whatever the result, so a failed write is reported
        // but not repeated.
        rc = store_->flush();
    }
    if (rc != 0)
        dprintfx(D_ALWAYS, "%s Cannot write the step's records to the status file %s.\n", prefix(),
                 file_->path().c_str());
}

void JobMgr::armExitTimer() {
    // At most one timer is pending: arming again drops the earlier one and starts the full
    // interval anew.
    cancelExitTimer();
    exitTimer_ = SingleThread::add_timer(exitTimerMs, &JobMgr::exitTimerFired, this);
}

void JobMgr::cancelExitTimer() {
    // -1 means no timer, and 0 is a valid id. Resetting the id makes a second cancel harmless.
    if (exitTimer_ >= 0) SingleThread::cancel_timer(exitTimer_);
    exitTimer_ = -1;
}

void JobMgr::exitTimerFired(void* self) {
    auto* m = static_cast<JobMgr*>(self);
    // The id is spent once the timer fires. Clearing it before killStep keeps a later cancel from
    // naming a timer that is gone, and lets a new one be armed.
    m->exitTimer_ = -1;
    m->killStep();
}

TaskInstance* JobMgr::findTaskInstance(int taskId) {
    if (!step_) return nullptr;
    for (Node* n : step_->nodes())
        for (Task* t : n->tasks())
            for (TaskInstance* ti : t->taskInstances())
                if (ti->task_id == taskId) return ti;
    return nullptr;
}

TaskInstance* JobMgr::firstMasterInstance() {
    if (!masterTask_ || masterTask_->taskInstances().empty()) return nullptr;
    return masterTask_->taskInstances().front();
}

void JobMgr::buildHostList() {
    dprintfx(D_TRANSARRIVAL, "JobMgr::buildHostList: Enter\n");
    Step* s = fullJob_ ? fullJob_->getFirstStep() : step_;
    int n = s ? s->taskInstanceCount() : 0;
    // The master instance gets no entry: five instances give four places, for task ids 0 to 3.
    // With one instance or none there is still one place, possibly empty.
    hostList_.assign(static_cast<size_t>(n < 2 ? 1 : n - 1), string(""));
    if (s)
        for (Node* nd : s->nodes())
            for (Task* t : nd->tasks())
                for (TaskInstance* ti : t->taskInstances()) {
                    int at = ti->task_id;
                    if (at < 0) {
                        // A negative id marks an instance without a place in the list. It is
                        // skipped unless it is the step's only instance, whose machine then goes
                        // to place 0.
                        if (n != 1) continue;
                        at = 0;
                    }
                    // Ids may run past the count: with four places, id 6 grows the list to seven,
                    // and places no instance fills stay empty strings.
                    if (static_cast<size_t>(at) >= hostList_.size())
                        hostList_.resize(static_cast<size_t>(at) + 1);
                    hostList_[static_cast<size_t>(at)] = ti->machine_name;
                }
    dprintfx(D_TRANSARRIVAL, "JobMgr::buildHostList: Exiting\n");
}

// ---- runJob

int JobMgr::runJob() {
    status_->stepInitialization();
    Credential* c = credential();
    if (!c) {
        string m;
        dprintfToBuf(m, D_ALWAYS, "%s: The job step %s has no credential.\n", starterName_.c_str(),
                     step_ ? step_->id().c_str() : "");
        stepError(m, Status::REJECTED);
        return 1;
    }
    if (c->isPrivileged()) {
        string m;
        dprintfToBuf(m, D_NLS, 19, 17, "%s: Cannot run a job for root, uid=%d, gid=%d.\n",
                     starterName_.c_str(), c->uid, c->gid);
        stepError(m, Status::REJECTED);
        return 1;
    }
    // getFullJob has already ended the step when it returns 1, so no stepError is added here,
    // unlike in the checks around it.
    if (getFullJob() == 1) return 1;
    string error;
    if (env_.initPrologEnv(step_, envSettings_, store_, error) == 1) {
        stepError(error, Status::REJECTED);
        return 1;
    }
    env_.initTaskEnv(step_);
    // Every machine of a parallel step writes the step's host file.
    if (masterTask_ || step_->job_type_ == 1) buildHostList();
    // Uses hostList_, so it has to follow buildHostList.
    if (masterTask_) env_.initResourceList(step_, hostList_, store_);
    return runProlog();
}

int JobMgr::setupComplete() {
    status_->setupComplete();
    return runMaster();
}

// The "exec" makes the shell replace itself with the program, so the pid the starter records and
// signals is the program's own. This method also changes env_ on the launcher paths, so it must
// run before the task environment is taken.
string JobMgr::masterCommand() {
    TaskInstance* ti = firstMasterInstance();
    TaskVars* tv = ti ? ti->taskVars() : (masterTask_ ? masterTask_->taskVars() : nullptr);
    StepVars* sv = step_->stepVars();
    string program;
    // The staged copy is used only when one exists and the step's checkpoint value is 2; otherwise
    // the executable named by the task is run.
    if (stagedExecutable.length() && sv && sv->checkpoint == 2)
        program = stagedExecutable;
    else
        program = tv ? tv->executable : string("");
    string args = tv ? tv->arguments : string("");
    if (step_->job_type_ != 1 || !sv || !(sv->flags & StepVars::SV_KAVREL_CKPT))
        return string("exec ") + program + " " + args;
    // A parallel step of the checkpoint component runs the parallel launcher (its
    // restart program for a restart) as its master task.
    Starter* st = Starter::theStarter;
    string launcher = st ? st->configStringOrDefault("PARALLEL_LAUNCHER") : string("/usr/bin/drx");
    if (sv->flags & StepVars::SV_RESTART_FROM_CKPT) {
        string restart =
            st ? st->configStringOrDefault("PARALLEL_LAUNCHER_RESTART") : string("/usr/bin/drxrestart");
        string var = "ZORV_JOBINFO_FILE=obsolete";
        env_.addUserVar(&var, store_);
        string file = sv->rare().ckpt_file;
        // A relative name is placed under the checkpoint directory: "job.3" with "/ck" gives
        // "/ck/job.3", while "/tmp/job.3" is used as it stands.
        if (!file.length() || file[0] != '/') file = sv->rare().ckpt_dir + "/" + file;
        return string("exec ") + " " + restart + " " + file;
    }
    // Outer blanks and tabs are trimmed so that the name can be compared with the launcher; a name
    // of blanks alone becomes empty.
    std::string raw(program.c_str());
    size_t first = raw.find_first_not_of(" \t"), last = raw.find_last_not_of(" \t");
    string name =
        first == std::string::npos ? string("") : string(raw.substr(first, last - first + 1).c_str());
    int slash = launcher.rfind('/');
    string base = slash >= 0 ? launcher.substr(slash + 1) : launcher;
    // The user may have named the launcher itself. With "/usr/bin/drx", both "drx" and the full
    // path match, and it is started once with the user's arguments instead of being told to launch
    // itself.
    if (name == launcher || name == base) return string("exec ") + " " + launcher + " " + args;
    string exec = program + " " + args;
    // For any other program the launcher gets no arguments. It finds the command in this variable:
    // "a.out" with "-n 4" is passed as "a.out -n 4".
    env_.setQxRmExecString(exec);
    dprintfx(D_CKPT, "QX_RM_EXEC_STRING is set to %s.\n", exec.c_str());
    return string("exec ") + " " + launcher + " ";
}

int JobMgr::runMaster() {
    // Any non-empty value diverts the start to a helper: "restart" picks the restart role,
    // everything else the execute role.
    if (const char* h = std::getenv("ZV_STARTER_PELK_HELPER"); h && *h)
        return runPelkHelper(std::strcmp(h, "restart") == 0 ? ROLE_PELK_RESTART : ROLE_PELK_EXECUTE);
    TaskInstance* ti = firstMasterInstance();
    StepVars* sv = step_->stepVars();
    string shell = sv && sv->shell.length() ? sv->shell : string("/bin/sh");
    string text = masterCommand();
    string iwd = sv ? sv->iwd : string("");
    env_.setPwdVar(iwd);
    // Taken only after masterCommand and setPwdVar, which both add to the environment; a variable
    // set later would not reach the task.
    EnvArray envArray = env_.getTaskEnv();
    // A restarted step's task finds its checkpoint (its first entry wins over the user's).
    static char restartEntry[] = "CHECKPOINT=yes";
    if (sv && (sv->flags & StepVars::SV_RESTART_FROM_CKPT) && sv->checkpoint != 2)
        envArray.insert(envArray.begin(), restartEntry);
    // Read after the insert, which can move the array's storage. envArray must stay alive until
    // setpenv has returned.
    char** envp = envArray.data();
    dprintfx(D_JOB, "%s Using setpenv to start task, \"%s %s %s\", for user %s.\n", prefix(), shell.c_str(),
             "-c", text.c_str(), userName());
    auto* p = new TaskProcess(this, ROLE_MASTER, ti);
    TaskVars* tv = ti ? ti->taskVars() : nullptr;
    p->program = tv ? tv->executable : text;
    p->command = text;
    char* argv[] = {const_cast<char*>(shell.c_str()), const_cast<char*>("-c"),
                    const_cast<char*>(text.c_str()), nullptr};
    int rc = p->setpenv(-1, nullptr, userName(), 9, envp, argv);
    // The process is not yet in the list, so it is deleted here. Rejecting the step takes the
    // place of the exit handler, which will not come.
    if (rc < 0) {
        delete p;
        stepError(forkFailed("main task", rc), Status::REJECTED);
        return 1;
    }
    addProcess(p);
    ranMaster_ = 1;
    // The pid is stored before masterRunning is handed the instance.
    if (ti) ti->setPid(static_cast<int>(p->getpid()));
    dprintfx(D_ALWAYS, "%s Main task program started (pid=%d process count=%d).\n", prefix(),
             static_cast<int>(p->getpid()), processCount());
    status_->masterRunning(ti);
    return 0;
}

void JobMgr::masterTaskExit(StarterProcess* sp) {
    auto* p = static_cast<TaskProcess*>(sp);
    removeProcess(p);
    dprintfx(D_JOB, "%s Task process (%d) exited, process_count=%d.\n", prefix(),
             static_cast<int>(p->getpid()), processCount());
    // The timer is there to kill children that outlive a termination signal, so it stays armed
    // while any other child is alive.
    if (processes_.empty()) cancelExitTimer();
    status_->masterTaskCompleted(p);
    // The exit status enters the environment before the chain goes on, so the epilogs started
    // later can see it; p is read for the last time here.
    env_.setMasterExitStatus(p->status(), store_);
    delete p;
    taskCompletes();
}

void JobMgr::taskExit(StarterProcess* sp) {
    auto* p = static_cast<TaskProcess*>(sp);
    removeProcess(p);
    // The instance is fetched before p is deleted. Unlike the master's handler, this one leaves
    // the master exit status alone.
    TaskInstance* ti = p->taskInstance();
    dprintfx(D_JOB, "%s Task process (%d) exited, process_count=%d, task id=%d.\n", prefix(),
             static_cast<int>(p->getpid()), processCount(), ti ? ti->task_id : -1);
    if (processes_.empty()) cancelExitTimer();
    status_->taskCompleted(p);
    delete p;
    taskCompletes();
}

// Virtual, so that a manager can decide differently when the tasks as a whole are over; the base
// goes to clean-up after every task exit.
void JobMgr::taskCompletes() { cleanupJob(); }

void JobMgr::cleanupJob() {
    // An epilog still to run needs the exit code on file before the node daemon
    // hears that the tasks ended; without one it goes with the final records.
    if ((status_->ueEpilogOwed && ueEpilogPath.length()) || (status_->epilogOwed && epilogPath.length()))
        flushRecords();
    Starter* st = Starter::theStarter;
    if (st && step_) {
        auto* tx = new UserTasksTerminatedOutboundTransaction(st, step_->id());
        // Our own reference keeps the transaction valid across the enqueue and is dropped after
        // the result is known. A failed send is only logged, and the epilogs still run.
        tx->get_ref("JobMgr::cleanupJob");
        if (st->enqueueToStartd(tx) == Starter::TRANSMIT_FAILED)
            dprintfx(D_ALWAYS, "%s The node daemon was not told that the user tasks have ended.\n", prefix());
        tx->rel_ref("JobMgr::cleanupJob");
    }
    cleanupTaskProcessAttrs();
    runUeEpilog();
}

// Every path that starts no child must call runEpilog itself, or the chain would stop. When a
// child does start, control returns to the dispatcher and ueEpilogExit goes on from there.
void JobMgr::runUeEpilog() {
    if (!status_->ueEpilogOwed) {
        runEpilog();
        return;
    }
    if (ueEpilogPath.length() == 0) {
        dprintfx(D_ALWAYS, "%s User environment epilog not run, no program was specified.\n", prefix());
        // The cast selects the overload taking a process; the other takes the text of a failed
        // start.
        status_->ueEpilogComplete(static_cast<StarterProcess*>(nullptr));
        runEpilog();
        return;
    }
    EnvArray envArray = env_.getUeEpilogEnv();
    char** envp = envArray.data();
    dprintfx(D_JOB, "%s Using setpenv to start user environment epilog, \"%s\", for user %s.\n", prefix(),
             ueEpilogPath.c_str(), userName());
    auto* p = new StarterProcess(this, ROLE_UE_EPILOG);
    char* argv[] = {const_cast<char*>(ueEpilogPath.c_str()), nullptr};
    int rc = p->setpenv(-1, nullptr, userName(), 9, envp, argv);
    if (rc < 0) {
        delete p;
        status_->ueEpilogComplete(forkFailed("user environment epilog", rc));
        runEpilog();
        return;
    }
    addProcess(p);
}

void JobMgr::ueEpilogExit() {
    StarterProcess* p = takeFirstProcess();
    if (!p) return;
    dprintfx(D_JOB, "%s User environment epilog process (%d) exited, process_count=%d.\n", prefix(),
             static_cast<int>(p->getpid()), processCount());
    status_->ueEpilogComplete(p);
    delete p;
    runEpilog();
}

void JobMgr::runEpilog() {
    // Done whether or not an epilog is owed, since every ending passes through here.
    cleanupStdErr();
    if (!status_->epilogOwed) {
        stepComplete();
        return;
    }
    if (epilogPath.length() == 0) {
        dprintfx(D_ALWAYS, "%s Epilog not run, no program was specified.\n", prefix());
        status_->epilogComplete(static_cast<StarterProcess*>(nullptr));
        stepComplete();
        return;
    }
    EnvArray envArray = env_.getEpilogEnv();
    char** envp = envArray.data();
    auto* p = new StarterProcess(this, ROLE_EPILOG);
    char* argv[] = {const_cast<char*>(epilogPath.c_str()), nullptr};
    // Started without a user name, unlike the user environment epilog, which goes through setpenv
    // for the job's user.
    int rc = p->spawnPlain(epilogPath.c_str(), argv, envp);
    if (rc < 0) {
        delete p;
        status_->epilogComplete(forkFailed("epilog", rc));
        stepComplete();
        return;
    }
    addProcess(p);
}

void JobMgr::epilogExit() {
    StarterProcess* p = takeFirstProcess();
    // With no child listed there is nothing to report, and the step is not completed a second time
    // from here.
    if (!p) return;
    dprintfx(D_JOB, "%s Epilog process (%d) exited, process_count=%d.\n", prefix(),
             static_cast<int>(p->getpid()), processCount());
    status_->epilogComplete(p);
    delete p;
    stepComplete();
}

void JobMgr::stepComplete() {
    if (StepVars* sv = step_ ? step_->stepVars() : nullptr)
        if (sv->flags & StepVars::SV_KAVREL_CKPT) cleanVesk();
    // Gathered records exist only in memory, so they are written before the final status is
    // reported and before the starter exits.
    flushRecords();
    status_->stepComplete();
    if (Starter* st = Starter::theStarter) st->exit(0);
}

void JobMgr::runSlaveTask(int fd, int) {
    // The passed connection is owned here and would otherwise stay open; a negative value means
    // there is none.
    if (fd >= 0) ::close(fd);
}
