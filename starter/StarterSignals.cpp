// The starter's signals (orders of the job manager, or the end of a starter that has
// none yet), the orphan check of a prestarted starter, the core-dump handlers and the
// communication-directory mail.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "JobMgr.h"
#include "Starter.h"
#include "base/dprintf.h"
#include "base/printer.h"
#include "process/Mailer.h"

namespace {
// In milliseconds, while the configured interval is in seconds; it replaces a configured value of
// zero or less.
const int kDefaultOrphanMs = 5000;

// Core-dump handler state: plain values, read in signal context.
char g_core_dir[4096];
uid_t g_admin_uid = 0;
gid_t g_admin_gid = 0;
// -1 means there is no log to write to, and rawWrite then drops its text.
int g_log_fd = -1;

// Uses write(2) directly because stdio may hold a lock or a half-filled buffer at the moment the
// signal strikes. The result is dropped: the handler has nobody to tell.
void rawWrite(const char* text, size_t n) {
    if (g_log_fd >= 0) {
        ssize_t r = ::write(g_log_fd, text, n);
        (void)r;
    }
}

// Notes the signal in the log, picks the directory for the core file, restores the default action
// and sends the signal to itself again. The signal is blocked while its handler runs, so the
// second one takes effect on return and the default action dumps the core. The default must be
// back before the kill, or this handler would be entered again.
void coredump_handler(int sig) {
    static const char kSignal[] = "SIGNAL ";
    static const char kPerforming[] = " .. performing coredump to /tmp.\n";
    static const char kNoTmp[] = "Unable to chdir to /tmp.\n";
    static const char kNoCoreDir[] = "Unable to chdir to coredir, defaulting to /tmp.\n";
    rawWrite(kSignal, sizeof kSignal - 1);
    char digits[4];
    int n = 0, v = sig;
    char rev[4];
    // The number is converted by hand, since printf functions are not async-signal-safe. Digits
    // come out last first and are turned round below: 6 gives one digit, 11 gives two.
    do {
        rev[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && n < 4);
    for (int i = 0; i < n; ++i) digits[i] = rev[n - 1 - i];
    rawWrite(digits, static_cast<size_t>(n));
    rawWrite(kPerforming, sizeof kPerforming - 1);
    if (::setreuid(0, 0) == 0) {
        if (::seteuid(g_admin_uid) != 0) { /* dumps as root */
        }
        if (::setegid(g_admin_gid) != 0) { /* keeps its group */
        }
    }
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_CORE, &unlimited);
    // Entering /tmp first makes it the fallback: when the core directory is unset or cannot be
    // entered, the process is already there.
    if (::chdir("/tmp") != 0) rawWrite(kNoTmp, sizeof kNoTmp - 1);
    ::signal(sig, SIG_DFL);
    if (g_core_dir[0] && ::chdir(g_core_dir) != 0) rawWrite(kNoCoreDir, sizeof kNoCoreDir - 1);
    ::kill(::getpid(), sig);
}
}  // namespace

void Starter::set_sigs() {
    for (int sig : {SIGCONT, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGUSR1, SIGUSR2})
        registerSignal(sig);
}

// The continue and the two user signals are orders to a job manager and are ignored while there is
// none; the quit, interrupt, stop and terminate signals end such a starter instead.
void Starter::handleSigcont() {
    if (jobManager) jobManager->resumeOrder();
}

void Starter::handleSigusr1() {
    if (jobManager) jobManager->suspendOrder();
}

void Starter::handleSigusr2() {
    if (jobManager) jobManager->flushOrder();
}

void Starter::handleSigquit() {
    if (jobManager) {
        jobManager->killOrder();
        return;
    }
    dprintfx(D_ALWAYS, "STARTER received SIGQUIT before Job Manager is created.Exiting\n");
    this->exit(0);
}

void Starter::handleSigint() {
    if (jobManager) {
        jobManager->removeOrder();
        return;
    }
    dprintfx(D_ALWAYS, "STARTER received SIGINT before Job Manager is created.Exiting\n");
    this->exit(0);
}

// Shares the vacate order with SIGTERM, but a starter without a job manager leaves at once with
// code 10.
void Starter::handleSigtstp() {
    if (jobManager) {
        jobManager->vacateOrder();
        return;
    }
    // _exit skips the flush that a normal exit does, so buffered output would be lost without
    // this.
    std::fflush(nullptr);
    ::_exit(10);
}

void Starter::handleSigterm() {
    if (jobManager) {
        jobManager->vacateOrder();
        return;
    }
    if (logFileName.length()) ::unlink(logFileName.c_str());
    this->exit(0);
}

// The configuration is read again only while no step id and no job are present. Otherwise the
// order is rejected through the job manager, or dropped when none exists yet. The configuration
// lock is held throughout, so both paths must reach the v at the end.
void Starter::handleSighup() {
    static const char* const kSig = "virtual void Starter::handleSighup()";
    configLock().p(kSig);
    if (stepIdText.length() || job) {
        if (jobManager) jobManager->rejectOrder("Starter::handleSighup: Job is assigned to starter.");
    } else {
        ZvSingleNetProcess::init_params();
        // Starting the timer again puts a changed polling interval into effect now, not after the
        // old one has run out.
        enableOrphanTimer();
        dprintfx(D_ALWAYS, "%s ********** STARTER reconfig ***********\n", step_id.c_str());
    }
    configLock().v(kSig);
}

// ---- orphan check

void Starter::enableOrphanTimer() {
    // Keeps at most one orphan timer pending, however often this is called.
    cancelOrphanTimer();
    int seconds = configInt("POLLING_FEQUENCY");
    int ms;
    if (seconds <= 0) {
        // A negative interval would make the check spin; it is treated as unset.
        dprintfx(D_ALWAYS, "The \"%s\" value (%d) is not valid. Using default %d milliseconds.\n",
                 "POLLING_FEQUENCY", seconds, kDefaultOrphanMs);
        ms = kDefaultOrphanMs;
    } else {
        // Clamped before multiplying, to avoid int overflow: 30 gives 30000 ms and 2147483 still
        // fits as 2147483000, but 2147484 would not and becomes 0x7fffffff.
        ms = seconds > 0x7fffffff / 1000 ? 0x7fffffff : seconds * 1000;
    }
    orphanTimer_ = SingleThread::add_timer(ms, &Starter::orphanTimerFired, this);
}

void Starter::cancelOrphanTimer() {
    if (orphanTimer_ >= 0) SingleThread::cancel_timer(orphanTimer_);
    orphanTimer_ = -1;
}

void Starter::orphanTimerFired(void* self) {
    Starter* s = static_cast<Starter*>(self);
    // The timer has already fired, so its id is forgotten before the check; otherwise starting the
    // next one would cancel an id that is no longer ours.
    s->orphanTimer_ = -1;
    s->check_orphan();
}

// Polls by re-arming: a starter that still has its parent starts the timer again, one that has a
// job stops polling for good, and an orphan removes its log and exits with 0.
void Starter::check_orphan() {
    // Orphaned: adopted by init, or by any other process (a subreaper) once the node
    // daemon that started this starter is gone.
    pid_t parent = ::getppid();
    bool orphaned = parent == 1 || parent != startParent;
    // Tested before the orphan result is used, so a starter that has a job goes on after its
    // parent is gone.
    if (job) {
        cancelOrphanTimer();
        return;
    }
    if (!orphaned) {
        enableOrphanTimer();
        return;
    }
    dprintfx(D_ALWAYS | D_NLS, 28, 82, "%1$s: 2539-452 %2$s is orphaned! Exiting...\n", dprintf_command(),
             baseName().c_str());
    if (logFileName.length()) ::unlink(logFileName.c_str());
    this->exit(0);
}

// ---- core dumps and the communication directory mail

void Starter::setCoreDumpHandlers() {
    // Everything the handler needs is copied into plain globals before it is installed. A longer
    // directory name is cut to 4095 characters; an empty one leaves the core in /tmp.
    std::snprintf(g_core_dir, sizeof g_core_dir, "%s", coreDirectory().c_str());
    g_admin_uid = adminUid;
    g_admin_gid = adminGid;
    g_log_fd = -1;
    if (logFileName.length()) {
        // The log's own descriptor is not reachable in signal context; a second one
        // opened for appending writes to the same file.
        g_log_fd = ::open(logFileName.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    for (int sig : {SIGSEGV, SIGABRT, SIGILL}) {
        struct sigaction old {};
        ::sigaction(sig, nullptr, &old);
        ::sigaction(sig, &old, nullptr);
        ::signal(sig, coredump_handler);
    }
}

void Starter::reportCommDirError() {
    dprintfx(D_JOB, "Reporting communication directory inconsistency to administrators.\n");
    string recipients;
    for (const string& a : administrators()) recipients += a + " ";
    LocalMailer mail;
    mail.initialize(recipients.c_str(), "", "Zorvane Problem\n");
    string host = localHostName();
    string lines[3];
    dprintfToBuf(
        lines[0], D_ALWAYS | D_ERROR,
        "The communication directory, \"%s\",  in use by startd on \"%s\", is inconsistent with the "
        "communication directory, \"%s\", specified by the \"COMM\" keyword in the configuration file.\n",
        commDirArg.c_str(), host.c_str(), configuredCommDir.c_str());
    dprintfToBuf(lines[1], D_ALWAYS | D_ERROR,
                 "Starter processes cannot run on %s with this inconsistency.\n", host.c_str());
    dprintfToBuf(
        lines[2], D_ALWAYS | D_ERROR,
        "Either the \"COMM\" keyword in the configuration file must be changed, or Zorvane must be recycled "
        "on %s\n",
        host.c_str());
    // The same three lines go to the log and into the mail, so the log holds the report whatever
    // becomes of the mail.
    for (const string& l : lines) {
        dprintfx(D_ALWAYS, "%s", l.c_str());
        mail.append_line("%s", l.c_str());
    }
    mail.send();
}

// Even kinds are hard limits and odd ones soft: 4 goes to the hard handler, 5 to the soft one.
// Kinds outside 0 to 5, or a limit reported before there is a job manager, are ignored.
void Starter::jobLimitExceeded(int kind) {
    if (!jobManager || kind < 0 || kind > 5) return;
    if (kind % 2 == 0)
        jobManager->hardLimitExceeded(kind);
    else
        jobManager->softLimitExceeded(kind);
}
