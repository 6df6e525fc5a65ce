/*
 * Brings the starter process from its command line to a running job manager, and ends it again.
 * The options are first only stored by initialize; config must follow, since it reads the
 * configuration, switches to the administrator and then judges those options. A job enters through
 * assignJob, which takes a reference and passes control to processJob, where the kind of step
 * decides the manager. Start-up errors leave through directExit with a distinct status, later ones
 * through exit, which closes the sockets first. The static theStarter and step_id give other code
 * the one object and its log prefix.
 */
#include "Starter.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "JobMgr.h"
#include "ParallelMgr.h"
#include "StarterTransactions.h"
#include "base/dprintf.h"
#include "base/version.h"
#include "config/ZvConfig.h"
#include "config/ZvMasterConfig.h"
#include "net/Machine.h"
#include "process/Process.h"

Starter* Starter::theStarter = nullptr;
string Starter::step_id;

namespace {
// Ends the process at once: start-up failures before anything was opened.
[[noreturn]] void directExit(int status) {
    // _exit does not flush stdio, so buffered text, such as the version line of -v, would be lost
    // without this.
    std::fflush(nullptr);
    ::_exit(status);
}
}  // namespace

Starter::Starter(int kind) : ZvSingleNetProcess(kind) { theStarter = this; }

Starter::~Starter() {
    // The timer goes first, so it cannot fire for an object that is being taken down. The job
    // reference released next is the one taken in assignJob.
    cancelOrphanTimer();
    if (job) job->rel_ref("Starter");
    job = nullptr;
    if (theStarter == this) theStarter = nullptr;
}

const DaemonKeywords* Starter::daemonKeywords() {
    static const DaemonKeywords k = {"STARTER_LOG",
                                     "StarterLog",
                                     "STARTER_DEBUG",
                                     "MAX_STARTER_LOG",
                                     "TRUNC_STARTER_LOG_ON_OPEN",
                                     nullptr,
                                     0};
    return &k;
}

void Starter::initialize(int argc, char** argv) {
    program_ = (argc > 0 && argv[0]) ? argv[0] : "Zorv_starter";
    // The base name is what follows the last slash: "/opt/bin/starter" gives "starter", and a name
    // without a slash is kept whole.
    const char* slash = std::strrchr(program_.c_str(), '/');
    baseName_ = slash ? string(slash + 1) : program_;
    dprintf_set_command(myName());
    startParent = ::getppid();
    // Machines of the step's lists are the model's machines.
    Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
    // Children are reaped on this one thread (SIGCHLD through the dispatcher).
    ProcessMgr::reapOnCaller();
    ::setsid();
    ::umask(0);

    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // Words that do not begin with a dash are skipped without an error.
        if (a[0] != '-') continue;
        // An option is exactly a dash and one letter. A joined form such as "-c/tmp" is therefore
        // a usage error and ends the process with status 5.
        if (std::strlen(a) != 2) usage();
        // Points at the member that the next word will fill; it stays null for -r, which takes no
        // value.
        string* value = nullptr;
        switch (a[1]) {
            case 'C':
                value = &core_dir_;
                break;
            case 'c':
                value = &commDirArg;
                break;
            case 'p':
                value = &protocolText;
                break;
            case 's':
                value = &stepIdText;
                break;
            case 'r':
                recoveryMode = 1;
                break;
            case 'v': {
                string line = zv_version_text(program_.c_str());
                std::fwrite(line.c_str(), 1, static_cast<size_t>(line.length()), stdout);
                directExit(1);
            }
            default:
                usage();
        }
        // A value option takes the next word whatever it looks like; as the last
        // word it has no effect.
        if (value && i + 1 < argc) *value = string(argv[++i]);
    }
    foreground_ = true;
    registerStarterCommands(this);
}

void Starter::usage() {
    dprintfx(D_ALWAYS | D_ERROR, "Usage: %s [-p int] [-v] [-c <directory>]\n", baseName_.c_str());
    directExit(5);
}

void Starter::config() {
    // Reads the configuration (none ends the process), opens the log, runs init_params.
    ZvSingleNetProcess::config();
    // The base class's config must have run before this, because the directory here and the
    // administrator's names in init_userid come from the configuration it reads.
    configuredCommDir = configStringOrDefault("COMM");
    init_userid();
    setCoreDumpHandlers();

    // The three protocol checks build on each other: present (else status 2), numeric (else 3),
    // equal to kProtocol (else 4). With kProtocol at 213, "213" passes, "212" ends with 4 and
    // "abc" with 3.
    if (protocolText.length() == 0) {
        dprintfx(D_ALWAYS, "Startd protocol version was not passed. Exiting\n");
        directExit(2);
    }
    dprintfx(D_JOB, "Startd protocol version \"%s\" passed.\n", protocolText.c_str());
    if (!protocolText.isint()) {
        dprintfx(D_ALWAYS, "Non-numeric startd protocol version\"%s\" was passed. Exiting\n",
                 protocolText.c_str());
        directExit(3);
    }
    if (protocolText.toint() != kProtocol) {
        dprintfx(D_ALWAYS,
                 "Startd protocol version \"%s\" does not match starter protocol version \"%d\". Exiting\n",
                 protocolText.c_str(), kProtocol);
        directExit(4);
    }
    if (commDirArg.length()) {
        dprintfx(D_JOB, "Startd communication directory \"%s\" passed.\n", commDirArg.c_str());
        // The comparison is by text, so the same directory written with a trailing slash counts as
        // different and ends the process with status 9. Without -c there is nothing to compare and
        // the configured directory stands.
        if (!(commDirArg == configuredCommDir)) {
            reportCommDirError();
            dprintfx(D_ALWAYS, "Starter exiting\n");
            directExit(9);
        }
    }
    // Without -s the starter was prestarted and waits for a job. The timer watches over that wait
    // until assignJob cancels it.
    if (stepIdText.length() == 0) enableOrphanTimer();
    dprintfx(D_ALWAYS, "%s ********** STARTER starting up ***********\n", step_id.c_str());
}

void Starter::form_logfilename(string& name) {
    // The name is made once and then kept, so later calls return the same file. A setting of
    // "/tmp/SLog" in process 4711 gives "/tmp/SLog.4711". With no setting the name stays empty and
    // is looked up again at the next call.
    if (logFileName.length() == 0) {
        string configured = configString("STARTER_LOG");
        if (configured.length()) logFileName = configured + "." + string(static_cast<int>(::getpid()));
    }
    name = logFileName;
}

void Starter::init_printer(int level) {
    // Standard error goes nowhere: the starter's words go to its log.
    ::close(2);
    // open returns the lowest free descriptor, normally the 2 just closed. If a lower one was
    // free, dup2 moves the file to 2 and the spare is closed.
    int fd = ::open("/dev/null", O_RDWR);
    if (fd >= 0 && fd != 2) {
        ::dup2(fd, 2);
        ::close(fd);
    }
    ZvSingleNetProcess::init_printer(level);
}

void Starter::init_userid() {
    ZvMasterConfig* mc = configuration() ? configuration()->masterConfig() : nullptr;
    adminUser = mc ? mc->userid : string("zorv");
    adminGroup = mc ? mc->groupid : string("zorv");
    if (passwd* pw = ::getpwnam(adminUser.c_str())) {
        adminUid = pw->pw_uid;
        adminGid = pw->pw_gid;
        adminHome = pw->pw_dir;
    }
    // A group found by name replaces the user's primary group taken above.
    if (group* gr = ::getgrnam(adminGroup.c_str())) adminGid = gr->gr_gid;
    // The group must change before the user: once the effective user is no longer root, the right
    // to set the group may be gone. Only the effective ids change, so the real user id is kept.
    if (::setegid(adminGid) != 0)
        dprintfx(D_ALWAYS | D_NLS, 28, 72,
                 "%1$s: 2539-442 Attention: Cannot set groupid to %2$d(%3$s). Attempting to continue...\n",
                 dprintf_command(), static_cast<int>(adminGid), adminGroup.c_str());
    if (::seteuid(adminUid) != 0)
        dprintfx(D_ALWAYS | D_NLS, 28, 71,
                 "%1$s: 2539-441 Attention: Cannot set userid to %2$d(%3$s). Attempting to continue...\n",
                 dprintf_command(), static_cast<int>(adminUid), adminUser.c_str());
}

void Starter::processJob() {
    Step* step = job ? job->getFirstStep() : nullptr;
    if (job) {
        string jid = job->id();
        // The job id is cut at its first dot: id "node1.site", job number 12 and step 0 give
        // "node1.12.0". The prefix is made before the checks below so that their messages and the
        // exit line carry it.
        int dot = jid.find('.');
        if (dot >= 0) jid = jid.substr(0, dot);
        step_id = jid + "." + string(job->number()) + "." + string(step ? step->number() : 0);
    }
    if (!step || step->nodes().empty()) {
        dprintfx(D_ALWAYS, "Incomplete job data received from Startd. Exiting\n");
        this->exit(7);
        return;
    }
    // A step that needs what this starter lacks is rejected by name, never left unserved.
    const char* missing = nullptr;
    StepVars* sv = step->stepVars();
    JobMgr* mgr = nullptr;
    if (recoveryMode) {
        // Recovery serves every kind of step alike.
        dprintfx(D_JOB | D_FULLDEBUG, "Launching MPICH job manager during recovery.\n");
        mgr = new MpichMgr(job);
    } else {
        switch (step->job_type_) {
            // These types leave mgr null and so reach the serial manager after the switch.
            case 0:
            case 4:
                break;
            case 1:
                if (sv && (sv->flags & StepVars::SV_MPICH)) {
                    dprintfx(D_JOB | D_FULLDEBUG, "Launching MPICH job manager\n");
                    mgr = new MpichMgr(job);
                } else {
                    dprintfx(D_JOB | D_FULLDEBUG, "Launching PARALLEL job manager\n");
                    mgr = new ParallelMgr(job);
                }
                break;
            default:
                if (const char* q = std::getenv("ZV_STARTER_QUILLWARD"); q && *q) {
                    dprintfx(D_JOB | D_FULLDEBUG, "Launching QUILL WARD job manager\n");
                    mgr = new QuillwardMgr(job);
                } else {
                    missing = "the block-machine job manager";
                }
                break;
        }
    }
    // The serial manager also stands in when something is missing, because the rejection below
    // needs a manager to report it.
    if (!mgr) mgr = new SerialMgr(job);
    // Stored before the job runs, since inbound commands look the manager up here and are turned
    // away while it is null.
    jobManager = mgr;
    if (missing && !recoveryMode) {
        string m;
        dprintfToBuf(m, D_ALWAYS, "%s: The step %s needs %s, which this starter does not have.\n",
                     baseName_.c_str(), step->id().c_str(), missing);
        mgr->statusMgr()->stepInitialization();
        mgr->stepError(m, Status::REJECTED);
        return;
    }
    if (recoveryMode)
        mgr->jobRecovery();
    else
        mgr->runJob();
}

void Starter::assignJob(Job* j) {
    if (!j) {
        dprintfx(D_ALWAYS, "The job is not valid. Exiting\n");
        this->exit(7);
        return;
    }
    // The new reference is taken before the old one is dropped, so being given the same job again
    // cannot free it in between.
    j->get_ref("Starter");
    if (job) job->rel_ref("Starter");
    job = j;
    Step* step = job->getFirstStep();
    if (step && step->stepVars() && step->stepVars()->checkpoint == 2) ::setenv("MP_CHECKPOINT", "", 1);
    stepIdText = step ? step->id() : string("");
    if (stepIdText.length() == 0) {
        dprintfx(D_ALWAYS, "Step id of received Job is not valid. Exiting\n");
        this->exit(6);
        return;
    }
    // The step id is valid from here on, so the wait for a job is over. The timer is cancelled
    // before processJob, which starts the job from within this call.
    cancelOrphanTimer();
    processJob();
}

void Starter::exit(int status) {
    handOverListenInfo.close();
    childListenInfo.close();
    shutdown();
    // The last log line comes after shutdown and before the flush, so it is still written out
    // ahead of _exit, which runs no destructors.
    dprintfx(D_ALWAYS, "%s ********** STARTER exiting ***************\n", step_id.c_str());
    std::fflush(nullptr);
    ::_exit(status);
}
