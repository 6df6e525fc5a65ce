// The start-up mail's head, the master node's preparation (run directory and the
// staged executable) and the recovery of a step whose first starter died.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "JobMgr.h"
#include "StarterOutbound.h"
#include "StarterProcess.h"
#include "base/dprintf.h"
#include "frame/ClusterMailer.h"
#include "frame/SingleThread.h"
#include "process/Mailer.h"

namespace {
const char* prefix() { return Starter::step_id.c_str(); }

}  // namespace

string JobMgr::schedulerHost() const {
    // The schedd host wins when the job names one; otherwise the submit host takes its place. The
    // mail and the transactions below are addressed by this choice.
    return job_->schedd_host_.length() ? job_->schedd_host_ : job_->submit_host_;
}

int JobMgr::schedulerPort() const {
    Starter* st = Starter::theStarter;
    // Without a Starter object there is no configuration to ask, and 9605 is used.
    return st ? st->configInt("SCHEDD_STREAM_PORT") : 9605;
}

// The mailer is allocated here and belongs to the caller, which appends its own lines, sends it
// and deletes it, as MpichMgr::sendStartupMail does.
Mailer* JobMgr::startupMailHeader() {
    StepVars* sv = step_->stepVars();
    Credential* c = credential();
    ClusterInfo* origin = job_->clusterInfo();
    Mailer* m;
    string recipient;
    // Mail that goes home is addressed to the submitting user in the submitting cluster. Otherwise
    // it is local and goes to the credential's user, or to an empty name when the job has no
    // credential.
    if (origin && origin->mailsHome()) {
        m = new ClusterMailer(origin->submitting_cluster, schedulerHost(), schedulerPort());
        recipient = origin->submitting_user;
    } else {
        m = new LocalMailer();
        recipient = c ? c->user_name : string("");
    }
    // notify_user replaces the recipient and leaves the submit host empty; the kind of mailer
    // chosen above stays.
    if (sv && sv->notify_user.length())
        m->initialize(sv->notify_user.c_str(), "", job_->name().c_str());
    else
        m->initialize(recipient.c_str(), job_->submit_host_.c_str(), job_->name().c_str());
    string line;
    line = dprintfToBuf(20, 1, "\nZorvane Job Step: %s", step_->id().c_str());
    m->append_line("%s\n", line.c_str());
    line = dprintfToBuf(20, 2, "Your job step, \"%s\" has started.\n", step_->id().c_str());
    m->append_line("%s\n", line.c_str());
    line = c ? c->mailMsg(starterName_.c_str()) : string("");
    if (line.length()) m->append_line("%s\n", line.c_str());
    line = dprintfToBuf(20, 3, "Starter Information:");
    m->append_line("%s\n", line.c_str());
    char when[64] = "";
    time_t t = static_cast<time_t>(job_->queue_date_);
    ctime_r(&t, when);
    // ctime_r ends its text with a newline, so this format, unlike the others here, has none.
    m->append_line("%18s %s", dprintfToBuf(20, 4, "Submitted:").c_str(), when);
    return m;
}

// Returns 0 on success and 1 on failure. The outcome is read from Starter::transmitResult, state
// shared by the starter's transactions, so two of them must not overlap.
int JobMgr::fetchCredentials() {
    Starter* st = Starter::theStarter;
    if (!st) return 1;
    string host = schedulerHost();
    int port = schedulerPort();
    auto* tx = new GetCredentialsOutboundTransaction(st, credential(), step_->id());
    tx->get_ref("JobMgr::fetchCredentials");
    // Reset before the send, or the result of an earlier transaction would be taken for this
    // one's.
    st->transmitResult = Starter::TRANSMIT_NONE;
    tx->setDestination(string("port ") + string(port), false);
    SynchronousQueue q(host.c_str(), port, ZV_STREAM_SOCKET);
    int ok = q.send(tx, Machine::get_machine(host.c_str()));
    tx->rel_ref("JobMgr::fetchCredentials");
    // A send that fails before any result was recorded still has to count: ok = 0 with
    // TRANSMIT_NONE becomes TRANSMIT_FAILED, and the method returns 1.
    if (!ok && st->transmitResult == Starter::TRANSMIT_NONE) st->transmitResult = Starter::TRANSMIT_FAILED;
    return st->transmitResult == Starter::TRANSMIT_FAILED ? 1 : 0;
}

// Works under the user's identity from becomeUser to leaveUser, so the run directory is made with
// the user's rights. A return of 1 means that the step has already been rejected; the caller only
// has to stop.
int JobMgr::masterSetup(ZvMachine*) {
    StepVars* sv = step_->stepVars();
    string host = localMachine();
    // The user's identity is given up before the step is rejected, so each error path below may
    // simply return fail(...).
    auto fail = [&](const string& m) {
        leaveUser();
        stepError(m, Status::REJECTED);
        return 1;
    };
    if (becomeUser() != 0) {
        string m;
        dprintfToBuf(m, D_NLS, 19, 46, "%s: Unable to set uid for user on %s.\n", starterName_.c_str(),
                     host.c_str());
        return fail(m + credential()->errorMsg(Credential::CRED_SETUID, starterName_.c_str()));
    }
    // Checkpointing is the checkpoint subsystem's; without it only a step whose
    // checkpointing is off (2) has its executable staged here.
    if (!sv || sv->checkpoint != 2) {
        leaveUser();
        return 0;
    }
    runDir = executeDir + "/" + step_->id();
    dprintfx(D_ALWAYS, "%s run_dir = %s\n", prefix(), runDir.c_str());
    TaskInstance* ti = firstMasterInstance();
    // The first master instance's variables come first, then those of the master task itself; with
    // neither, the executable name is empty.
    TaskVars* tv = ti ? ti->taskVars() : (masterTask_ ? masterTask_->taskVars() : nullptr);
    string exe = tv ? tv->executable : string("");
    // The staged copy keeps only the last path component: for "/u/a/prog" slash is 4 and base is
    // "prog"; a name without a slash is taken whole.
    int slash = exe.rfind('/');
    string base = slash >= 0 ? exe.substr(slash + 1) : exe;
    stagedExecutable = runDir + "/" + base;
    struct stat st;
    // A file already under this name is not overwritten: the step is rejected. The test precedes
    // mkdir, and a run directory that does not exist yet simply makes stat fail.
    if (::stat(stagedExecutable.c_str(), &st) == 0) {
        string m;
        dprintfToBuf(m, D_NLS, 19, 54,
                     "%1$s: 2512-939 The staged executable %2$s already exists on %3$s for the "
                     "checkpointable job step "
                     "%4$s.\n",
                     starterName_.c_str(), stagedExecutable.c_str(), host.c_str(), step_->id().c_str());
        return fail(m);
    }
    if (::stat(runDir.c_str(), &st) == 0) {
        dprintfx(D_ALWAYS, "%s The execute directory %s\n\talready exists from a previous run.\n", prefix(),
                 runDir.c_str());
        dprintfx(D_ALWAYS, "\tReusing the directory\n");
    } else if (::mkdir(runDir.c_str(), 0700) != 0) {
        // errno is saved first, because building the message makes calls that may change it.
        int e = errno;
        string m;
        dprintfToBuf(m, D_NLS, 1, 4, "%s: Cannot create the %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                     starterName_.c_str(), "run", runDir.c_str(), host.c_str(), static_cast<int>(::geteuid()),
                     e, std::strerror(e));
        return fail(m);
    }
    if (::chdir(runDir.c_str()) != 0) {
        int e = errno;
        string m;
        dprintfToBuf(m, D_NLS, 1, 2, "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                     starterName_.c_str(), "run", runDir.c_str(), host.c_str(), static_cast<int>(::geteuid()),
                     e, std::strerror(e));
        return fail(m);
    }
    Starter* s = Starter::theStarter;
    // The transaction gets the address of this string for its error text, so the string has to
    // outlive the send.
    string error;
    string schedd = schedulerHost();
    int port = schedulerPort();
    auto* tx = new GetExecutableOutboundTransaction(s, step_->id(), stagedExecutable, &error);
    tx->get_ref("JobMgr::masterSetup");
    s->transmitResult = Starter::TRANSMIT_NONE;
    tx->setDestination(string("port ") + string(port), false);
    int ok;
    {
        // The scheduler gives executables to root on a machine of the step only: the
        // request goes as root, the file is made as the user.
        uid_t userEuid = ::geteuid();
        if (userEuid != 0 && ::seteuid(0) != 0)
            dprintfx(D_ALWAYS, "%s Cannot become root to fetch the executable. errno=%d\n", prefix(), errno);
        tx->openAs = static_cast<int>(userEuid);
        SynchronousQueue q(schedd.c_str(), port, ZV_STREAM_SOCKET);
        ok = q.send(tx, Machine::get_machine(schedd.c_str()));
        if (userEuid != 0 && ::seteuid(userEuid) != 0)
            dprintfx(D_ALWAYS, "%s Cannot return to uid %d. errno=%d\n", prefix(), static_cast<int>(userEuid),
                     errno);
    }
    tx->rel_ref("JobMgr::masterSetup");
    // The text left by the transaction is preferred; the general message is used only when it left
    // none.
    if (!ok || s->transmitResult == Starter::TRANSMIT_FAILED) {
        if (error.length() == 0)
            dprintfToBuf(error, D_NLS, 19, 23, "%s: Cannot receive executable from Schedd\n",
                         starterName_.c_str());
        return fail(error);
    }
    ::chmod(stagedExecutable.c_str(), 0700);
    leaveUser();
    return 0;
}

// Nothing is restarted here: an unfinished step gets a final state, the epilogs still owed are
// settled, and cleanupJob ends the recovery on every path.
int JobMgr::jobRecovery() {
    dprintfx(D_ALWAYS, "%s Starter is running in recovery mode.\n", prefix());
    status_->stepInitialization();
    env_.initTaskEnv(step_);
    Status* s = status_->statusRec();
    if (s && !s->isTerminated()) {
        string m;
        // A step still PENDING is rejected; one in any other unfinished state is vacated.
        if (s->state() == Status::PENDING) {
            dprintfToBuf(
                m, D_NLS, 19, 53,
                "%s: The Zorv_starter process terminated before the job step completed. The job step is "
                "rejected.\n",
                starterName_.c_str());
            status_->stepTerminated(m, Status::REJECTED);
        } else {
            dprintfToBuf(
                m, D_NLS, 19, 34,
                "%s: The Zorv_starter process terminated before the job step completed. The job step is "
                "vacated.\n",
                starterName_.c_str());
            status_->stepTerminated(m, Status::VACATED);
        }
    }
    status_->restore();
    // An epilog without a configured program is marked complete at once, with a null process since
    // none ran. This comes before the owed flags are tested.
    if (epilogPath.length() == 0) status_->epilogComplete(static_cast<StarterProcess*>(nullptr));
    if (ueEpilogPath.length() == 0) status_->ueEpilogComplete(static_cast<StarterProcess*>(nullptr));
    if (status_->epilogOwed || status_->ueEpilogOwed) {
        if (env_.restore(*store_) != 0)
            dprintfx(D_ALWAYS, "Environement restore failed, attempting epilogs anyway\n.");
        if (status_->ueEpilogOwed) {
            // The user's credential comes again from the scheduler; without it, or
            // without the user's identity here, the user environment epilog is skipped.
            Credential* c = credential();
            // The order matters: without a credential the scheduler is not asked at all.
            if (!c || fetchCredentials() != 0) {
                status_->ueEpilogComplete(static_cast<StarterProcess*>(nullptr));
            } else if (int code = c->initGroupList()) {
                string m;
                dprintfToBuf(m, D_NLS, 19, 19, "%s: Cannot set user credentials.\n", starterName_.c_str());
                // Only the user environment epilog is given up here; epilogOwed is left as it was.
                status_->credentialError = 1;
                if (s) s->setMessage(m + c->errorMsg(code, starterName_.c_str()), Status::MSG_ERROR);
                status_->ueEpilogComplete(static_cast<StarterProcess*>(nullptr));
            }
        }
    }
    cleanupJob();
    return 0;
}
