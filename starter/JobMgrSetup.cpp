// The set-up stages before the master task: administrator prolog, execute directory
// and identity checks, master node preparation, child socket, user environment
// prolog, privilege check of the standard files.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "JobMgr.h"
#include "StarterProcess.h"
#include "base/dprintf.h"
#include "net/Machine.h"

namespace {
const char* prefix() { return Starter::step_id.c_str(); }
}  // namespace

// The set-up is a chain driven by process exits: this method starts the prolog and returns, and
// prologExit goes on from there. A return of 0 therefore says that the prolog was started, not
// that it succeeded.
int JobMgr::runProlog() {
    status_->prologProcessingStarted();
    // Without a program no exit will arrive to drive the chain, so the next stage is called
    // directly and its result returned.
    if (prologPath.length() == 0) {
        dprintfx(D_ALWAYS, "%s Prolog not run, no program was specified.\n", prefix());
        return continueSetup();
    }
    auto* p = new StarterProcess(this, ROLE_PROLOG);
    // envp points into this array, so it must stay alive until the spawn has returned.
    EnvArray envArray = env_.getPrologEnv();
    char** envp = envArray.data();
    dprintfx(D_JOB, "%s Using execle to start prolog, \"%s\".\n", prefix(), prologPath.c_str());
    char* argv[] = {const_cast<char*>(prologPath.c_str()), nullptr};
    int rc = p->spawnPlain(prologPath.c_str(), argv, envp);
    // The process has not been given to addProcess yet, so it is deleted here.
    if (rc < 0) {
        delete p;
        stepError(forkFailed("prolog", rc), Status::REJECTED);
        return 1;
    }
    addProcess(p);
    dprintfx(D_ALWAYS, "%s Prolog program, %s, started (pid=%d process count=%d).\n", prefix(),
             prologPath.c_str(), static_cast<int>(p->getpid()), processCount());
    return 0;
}

// Success leads to the next set-up stage, failure to the epilog.
void JobMgr::prologExit() {
    cancelExitTimer();
    StarterProcess* p = takeFirstProcess();
    if (!p) return;
    dprintfx(D_JOB, "%s Prolog process (%d) exited, process_count=%d.\n", prefix(),
             static_cast<int>(p->getpid()), processCount());
    // The process object is read here for the outcome, so it is deleted only afterwards.
    int ok = status_->prologComplete(p, &env_);
    delete p;
    if (ok)
        continueSetup();
    else
        runEpilog();
}

// Runs the checks in order: directory, uid, gid, credentials, master node, child socket. The first
// failure rejects the step and returns 1; if all pass, the result is that of runUeProlog.
int JobMgr::continueSetup() {
    setCkptVars();
    Credential* c = credential();
    string host = localMachine();
    auto fail = [&](string m) {
        stepError(m, Status::REJECTED);
        return 1;
    };
    if (::chdir(executeDir.c_str()) != 0) {
        int e = errno;
        string m;
        dprintfToBuf(m, D_NLS, 1, 2, "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                     starterName_.c_str(), "execute", executeDir.c_str(), host.c_str(),
                     static_cast<int>(::geteuid()), e, std::strerror(e));
        return fail(m);
    }
    int code = c->initGroupList();
    if (code == Credential::CRED_NO_USER || code == Credential::CRED_UID_MISMATCH) {
        // The user's uid here must be the credential's; a gid mismatch is the next check.
        ZvPasswd pw;
        // Both codes can come from initGroupList, so the user is looked up again to choose the
        // message. With uid 501 in the credential and 500 on this machine uidOk is false and the
        // uid is blamed; with equal uids the gid is.
        bool uidOk = getpwnam_zv(c->user_name.c_str(), pw) == 0 && static_cast<int>(pw.uid) == c->uid;
        string m;
        if (!uidOk)
            dprintfToBuf(m, D_NLS, 19, 20, "%s: Uid cannot be verified on %s.\n", starterName_.c_str(),
                         host.c_str());
        else
            dprintfToBuf(m, D_NLS, 19, 21, "%s: Gid cannot be verified on %s.\n", starterName_.c_str(),
                         host.c_str());
        return fail(m + c->errorMsg(code, starterName_.c_str()));
    }
    // Any other error of initGroupList is reported as a gid failure too, as is a gid that does not
    // verify although code is 0.
    if (code != 0 || !c->verifyGid(c->gid)) {
        string m;
        dprintfToBuf(m, D_NLS, 19, 21, "%s: Gid cannot be verified on %s.\n", starterName_.c_str(),
                     host.c_str());
        return fail(m + c->errorMsg(code, starterName_.c_str()));
    }
    Machine* scheduler = Machine::get_machine(job_->schedd_host_.length() ? job_->schedd_host_.c_str()
                                                                          : job_->submit_host_.c_str());
    // One of the bits 0x1, 0x4 or 0x1000 is enough: flags 0x4 give 0x4 and fetch, flags 0x2 give 0
    // and skip the transaction.
    if (c->flags & 0x1005) {
        if (fetchCredentials() != 0) {
            string m;
            dprintfToBuf(m, D_NLS, 19, 22, "%s: Cannot get user credentials from Schedd.\n",
                         starterName_.c_str());
            return fail(m);
        }
    }
    // masterSetup has rejected the step itself when it returns 1, so fail is not called a second
    // time.
    if (masterTask_ && masterSetup(dynamic_cast<ZvMachine*>(scheduler)) == 1) return 1;
    string error;
    Starter* st = Starter::theStarter;
    if (st && st->childListenSocket(step_, error) == 1) return fail(error);
    if (env_.initRSetEnv(step_, envSettings_, store_, error) == 1) return fail(error);
    setupTaskProcessAttrs();
    return runUeProlog();
}

// The credential checks run as the user; the identity is given up before the prolog is started, as
// setpenv is told the user's name instead. Returns once the prolog runs; uePrologExit takes over
// at its end.
int JobMgr::runUeProlog() {
    Credential* c = credential();
    string host = localMachine();
    if (becomeUser() != 0) {
        string m;
        dprintfToBuf(m, D_NLS, 19, 46, "%s: Unable to set uid for user on %s.\n", starterName_.c_str(),
                     host.c_str());
        leaveUser();
        stepError(m + c->errorMsg(Credential::CRED_SETUID, starterName_.c_str()), Status::REJECTED);
        return 1;
    }
    string why;
    if (!c->authorized(why)) {
        leaveUser();
        string m;
        dprintfToBuf(m, D_NLS, 19, 52, "%1$s: 2512-938 User credentials are not authorized.\n",
                     starterName_.c_str());
        m += why;
        status_->credentialError = 1;
        if (Status* s = status_->statusRec()) s->setMessage(m, Status::MSG_ERROR);
        stepError(m, Status::REJECTED);
        return 1;
    }
    {
        string m;
        // Unlike a refused authorization, a failure here does not stop the set-up: it is recorded
        // in credentialError and the status message, then logged.
        if (c->setCredentials() != Credential::CRED_OK) {
            dprintfToBuf(m, D_NLS, 19, 19, "%s: Cannot set user credentials.\n", starterName_.c_str());
            status_->credentialError = 1;
            if (Status* s = status_->statusRec()) s->setMessage(m, Status::MSG_ERROR);
        } else {
            m = c->mailMsg(starterName_.c_str());
        }
        if (m.length()) dprintfx(D_ALWAYS, "%s\n", m.c_str());
    }
    leaveUser();
    StepVars* sv = step_->stepVars();
    // Two cases skip the prolog. Without the flag its processing is not even marked as started;
    // with the flag but no program it is marked first.
    if (!sv || !(sv->flags & StepVars::SV_USER_ENV_PROLOG)) {
        dprintfx(D_ALWAYS, "%s User environment prolog not run as not configured on schedd\n", prefix());
        return prologsComplete();
    }
    status_->uePrologProcessingStarted();
    if (uePrologPath.length() == 0) {
        dprintfx(D_ALWAYS, "%s User environment prolog not run, no program was specified.\n", prefix());
        return prologsComplete();
    }
    // uePrologExit leaves the object in ueProlog_, so one from an earlier run is released here;
    // deleting a null pointer does nothing.
    delete ueProlog_;
    ueProlog_ = new PrologProcess(this, &env_, store_);
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) {
        int e = errno;
        string m;
        dprintfToBuf(m, D_NLS, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n",
                     starterName_.c_str(), "/dev/null", 0, e, std::strerror(e));
        delete ueProlog_;
        ueProlog_ = nullptr;
        stepError(m, Status::REJECTED);
        return 1;
    }
    if (ueProlog_->initPipe() < 0) {
        int e = errno;
        string m;
        dprintfToBuf(m, D_NLS, 1, 5, "%s: Cannot create pipe for %s. errno=%d [%s]\n", starterName_.c_str(),
                     "user environment prolog", e, std::strerror(e));
        ::close(devnull);
        delete ueProlog_;
        ueProlog_ = nullptr;
        stepError(m, Status::REJECTED);
        return 1;
    }
    // Standard input is /dev/null; output and errors share the pipe's write end, so the parent
    // reads them as one stream.
    int fds[3] = {devnull, ueProlog_->pipeWrite(), ueProlog_->pipeWrite()};
    EnvArray envArray = env_.getTaskEnv();
    char** envp = envArray.data();
    char* argv[] = {const_cast<char*>(uePrologPath.c_str()), nullptr};
    dprintfx(D_JOB, "%s Using setpenv to start user environment prolog, \"%s\", for user %s.\n", prefix(),
             uePrologPath.c_str(), userName());
    int rc = ueProlog_->setpenv(3, fds, userName(), 9, envp, argv);
    ::close(devnull);
    if (rc < 0) {
        delete ueProlog_;
        ueProlog_ = nullptr;
        stepError(forkFailed("user environment prolog", rc), Status::REJECTED);
        return 1;
    }
    addProcess(ueProlog_);
    // Comes after the start, because the child's output descriptors are taken from this pipe.
    ueProlog_->closePipe(1);
    dprintfx(D_ALWAYS, "%s User environment prolog program, %s, started (pid=%d process count=%d).\n",
             prefix(), uePrologPath.c_str(), static_cast<int>(ueProlog_->getpid()), processCount());
    return 0;
}

// A failure goes straight to cleanupJob, where prologExit would run the epilog.
void JobMgr::uePrologExit() {
    cancelExitTimer();
    StarterProcess* p = takeFirstProcess();
    if (!p) return;
    dprintfx(D_JOB, "%s User environment prolog process (%d) exited, process_count=%d.\n", prefix(),
             static_cast<int>(p->getpid()), processCount());
    // The process object stays with the manager (ueProlog_).
    if (status_->uePrologComplete(p, &env_))
        prologsComplete();
    else
        cleanupJob();
}

// The paths without a user environment prolog and the one after its success meet here.
int JobMgr::prologsComplete() { return runCheckPriv(); }

// Starts the check and reads its error text to the end before returning. The verdict is not given
// here but in checkPrivExit, from the exit status.
int JobMgr::runCheckPriv() {
    StepVars* sv = step_->stepVars();
    // A step restarted from a checkpoint goes on without the check.
    if (sv && (sv->flags & StepVars::SV_RESTART_FROM_CKPT)) return setupComplete();
    // argv points into these strings, so they are named locals that last until the program has
    // been started.
    string iwd = sv ? sv->iwd : string(""), in = sv ? sv->input : string(""),
           out = sv ? sv->output : string(""), err = sv ? sv->error : string("");
    char* argv[] = {const_cast<char*>("zvcheckpriv"), const_cast<char*>(iwd.c_str()),
                    const_cast<char*>(in.c_str()),    const_cast<char*>(out.c_str()),
                    const_cast<char*>(err.c_str()),   nullptr};
    dprintfx(D_JOB, "%s Using execv to start zvcheckpriv program, \"%s\".\n", prefix(),
             checkPrivPath.c_str());
    auto* p = new StarterProcess(this, ROLE_CHECK_PRIV);
    p->program = checkPrivPath;
    // The check reports through its standard error and exit status, never through
    // 87; it writes nothing else.
    int fds[3] = {-1, -1, -1};
    int rc = p->open(nullptr, fds, checkPrivPath.c_str(), argv);
    if (rc >= 0) {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    if (rc < 0) {
        delete p;
        stepError(forkFailed("check privilege program", rc), Status::REJECTED);
        return 1;
    }
    addProcess(p);
    // Emptied first, so that text of an earlier check cannot appear in this one's message.
    checkPrivOutput = "";
    // 132 bytes of text and one for the terminating zero; with 300 bytes waiting, the loop takes
    // 132, 132 and 36.
    char buf[133];
    for (;;) {
        ssize_t n = ::read(fds[2], buf, 132);
        // An interrupted read is repeated. End of file, or any other error, ends the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf[n] = '\0';
        checkPrivOutput += buf;
    }
    ::close(fds[2]);
    return 0;
}

void JobMgr::checkPrivExit() {
    cancelExitTimer();
    StarterProcess* p = takeFirstProcess();
    if (!p) return;
    int st = p->status();
    dprintfx(D_JOB, "%s zvcheckpriv program process (%d) exited, process_count=%d.\n", prefix(),
             static_cast<int>(p->getpid()), processCount());
    // A wait status holds the signal in its low seven bits, the core flag in 0x80 and the exit
    // code in the next byte.
    int termsig = st & 0x7f, core = st & 0x80;
    // The signed cast brings back negative codes: exit(-2) arrives as 254, status 0xfe00, and
    // becomes -2 again, the case for stdout.
    int ret = static_cast<signed char>((st >> 8) & 0xff);
    dprintfx(D_ALWAYS, "%s zvcheckpriv program exited, termsig = %d, coredump = %d, retcode = %d\n", prefix(),
             termsig, core, ret);
    delete p;
    // The step may have ended while the check ran; its verdict then no longer matters.
    if (status_->isTerminated()) {
        cleanupJob();
        return;
    }
    const char* name = starterName_.c_str();
    string m;
    // Must precede the switch: a program killed by signal 9 has status 9 and exit code 0, which
    // would pass as success.
    if (termsig) {
        dprintfx(D_ALWAYS, "%s The zvcheckpriv program exited with signal %d.\n", prefix(), termsig);
        dprintfToBuf(m, D_NLS, 19, 25, "%s: Unable to validate privileges for stdio.\n", name);
        stepError(m, Status::REJECTED);
        return;
    }
    // This system keeps no supplemental credential text.
    string supplemental;
    auto cannotOpen = [&](const char* which) {
        dprintfToBuf(m, D_NLS, 19, 24, "%s: Cannot open %s file. %s\n", name, which, checkPrivOutput.c_str());
        m += supplemental;
    };
    switch (ret) {
        // The only code that lets the step go on; the other cases set m and meet at the rejection
        // below.
        case 0:
            setupComplete();
            return;
        case 1:
            dprintfToBuf(m, D_NLS, 19, 19, "%s: Cannot set user credentials.\n", name);
            break;
        case 2:
            dprintfToBuf(m, D_NLS, 19, 25, "%s: Unable to validate privileges for stdio.\n", name);
            break;
        case -1:
            cannotOpen("stdin");
            break;
        case -2:
            cannotOpen("stdout");
            break;
        case -3:
            cannotOpen("stderr");
            break;
        default:
            dprintfToBuf(m, D_NLS, 19, 25, "%s: Unable to validate privileges for stdio.\n", name);
            m += supplemental;
    }
    stepError(m, Status::REJECTED);
}
