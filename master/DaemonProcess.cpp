// Daemon records: settings, validation, the argument vectors and supervision.
#include "DaemonProcess.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/daemonnames.h"
#include "base/dprintf.h"
#include "base/zverror.h"
#include "frame/FrameThread.h"
#include "frame/NetProcess.h"
#include "frame/SemaphoreConfig.h"

namespace {

const char* const kRevision = "1.1";

// The three settings of one daemon: <prefix>_PROGRAM, <prefix>_LOG, <prefix>_COREDIR.
void readSettings(DaemonHost& host, DaemonProcess& d, const char* name, const char* prefix) {
    d.name = name;
    std::string p(prefix);
    d.program = host.setting((p + "_PROGRAM").c_str());
    d.log = host.setting((p + "_LOG").c_str());
    d.core_dir = host.setting((p + "_COREDIR").c_str());
}

// access() judges by the real user id, not the effective one. On failure errno is left set for
// validateLocked, which reports it.
int zv_accessx_execute(const char* path) { return ::access(path, X_OK) == 0 ? 0 : -1; }

}  // namespace

// The event starts out ended, so waiting on a record whose daemon was never started returns at
// once. runDaemon resets it before each spawn.
DaemonProcess::DaemonProcess(DaemonHost& host) : host_(host) { exit_event.post(0); }

DaemonProcess::~DaemonProcess() {
    // A waiter is never left behind (posting an ended event changes nothing).
    exit_event.post(-1);
}

// Gives nullptr for an index that names no daemon. ref_name is set here because the reference
// messages need a name before configParms has filled in the configured fields.
DaemonProcess* DaemonProcess::allocateDaemonProcess(int index, DaemonHost& host) {
    DaemonProcess* d = nullptr;
    switch (index) {
        case DaemonSlot::CM:
            d = new CMProcess(host);
            d->ref_name = cmName;
            break;
        case DaemonSlot::SCHEDD:
            d = new ScheddProcess(host);
            d->ref_name = scheddName;
            break;
        case DaemonSlot::STARTD:
            d = new StartdProcess(host);
            d->ref_name = startdName;
            break;
        case DaemonSlot::KBDD:
            d = new KbddProcess(host);
            d->ref_name = kbddName;
            break;
        case DaemonSlot::REGMGR:
            d = new RegMgrProcess(host);
            d->ref_name = regmgrName;
            break;
        case DaemonSlot::RESMGR:
            d = new ResMgrProcess(host);
            d->ref_name = resdName;
            break;
        case DaemonSlot::QRYHELPER:
            d = new QryhelperProcess(host);
            d->ref_name = qryhelperName;
            break;
        default:
            break;
    }
    return d;
}

void DaemonProcess::exec_failure() {
    std::fprintf(stderr, "Error: exec of %s process failed, errno = %d.\n", name.c_str(), lastError());
}

// The part common to all daemons. Each override calls it first and then reads its own settings.
// Validation runs it again each time, so changed settings take effect with the next spawn.
void DaemonProcess::configParms() {
    comm_dir = host_.commDirectory();
    restart_limit = host_.restartsPerHour();
}

void CMProcess::configParms() {
    DaemonProcess::configParms();
    readSettings(host_, *this, cmName, "NEGOTIATOR");
}
void ScheddProcess::configParms() {
    DaemonProcess::configParms();
    readSettings(host_, *this, scheddName, "SCHEDD");
}
void StartdProcess::configParms() {
    DaemonProcess::configParms();
    readSettings(host_, *this, startdName, "STARTD");
    debug = host_.debugStartd() ? 1 : 0;
}
void KbddProcess::configParms() {
    DaemonProcess::configParms();
    readSettings(host_, *this, kbddName, "KBDD");
}
void RegMgrProcess::configParms() {
    DaemonProcess::configParms();
    readSettings(host_, *this, regmgrName, "REGION_MGR");
}
void ResMgrProcess::configParms() {
    DaemonProcess::configParms();
    readSettings(host_, *this, resdName, "RESOURCE_MGR");
}
void StarterProcess::configParms() {
    DaemonProcess::configParms();
    readSettings(host_, *this, starterName, "STARTER");
}

void QryhelperProcess::configParms() {
    DaemonProcess::configParms();
    name = qryhelperName;
    // The program comes from the configuration; QRYHELPER in the environment counts
    // only when the real user is root (a set-user-id run must not name the program).
    const char* env = std::getenv("QRYHELPER");
    // The helper has no program setting of its own and is looked for beside the negotiator. With
    // NEGOTIATOR_PROGRAM set to /opt/bin/neg, the text before the last slash is /opt/bin, to which
    // a slash and the helper's name are added.
    string cm = host_.setting("NEGOTIATOR_PROGRAM");
    if (env && *env && ::getuid() == 0) {
        program = env;
    } else {
        const char* slash = std::strrchr(cm.c_str(), '/');
        if (!slash) {
            // A negotiator path without a slash gives no directory. The empty program then makes
            // validateLocked refuse the record.
            program = "";
        } else {
            program = string(cm.c_str(), static_cast<int>(slash - cm.c_str())) + "/" + qryhelperName;
        }
    }
    string cmlog = host_.setting("NEGOTIATOR_LOG");
    // A negotiator log of /var/log/neg gives /var/log/neg.qryhelper. An empty setting stays empty,
    // so that validation reports a missing log instead of accepting a file named just .qryhelper.
    log = cmlog.length() ? cmlog + ".qryhelper" : string("");
    core_dir = host_.setting("NEGOTIATOR_COREDIR");
}

int DaemonProcess::validate() {
    // The supervising thread reads the settings under the same lock.
    daemon_lock.p();
    int rc = validateLocked();
    daemon_lock.v();
    return rc;
}

// The caller holds daemon_lock. Returns 1 when the daemon can be started and -1 otherwise,
// stopping at the first problem; the settings are reread before anything is checked.
int DaemonProcess::validateLocked() {
    configParms();
    if (host_.commDirectoryRefused()) return -1;
    if (program.length() == 0) {
        VORNErrorLog(1, "DaemonProcess", __LINE__, kRevision, "%s not specified in config file.",
                     name.c_str());
        dprintfx(D_ALWAYS, "%s not specified in config file.\n", name.c_str());
        return -1;
    }
    if (zv_accessx_execute(program.c_str()) != 0) {
        // Saved at once, since the logging calls that follow may change errno.
        int e = errno;
        VORNErrorLog(1, "DaemonProcess", __LINE__, kRevision, "%s=%s: cannot execute.", name.c_str(),
                     program.c_str());
        dprintfx(D_ALWAYS, "%s=%s: cannot execute.\n", name.c_str(), program.c_str());
        dprintfx(D_ALWAYS, "%s accessx rc = %d, errno = %d\n", program.c_str(), -1, e);
        return -1;
    }
    if (log.length() == 0) {
        VORNErrorLog(1, "DaemonProcess", __LINE__, kRevision, "%s log not specified in config file.",
                     name.c_str());
        dprintfx(D_ALWAYS, "%s log not specified in config file.\n", name.c_str());
        return -1;
    }
    return 1;
}

// The node daemon is valid only if the starter program is too. The temporary record exists just to
// read and check the starter's settings, and no process is started from it.
int StartdProcess::validate() {
    int rc = DaemonProcess::validate();
    if (rc != 1) return rc;
    StarterProcess starter(host_);
    return starter.validate();
}

std::vector<std::string> DaemonProcess::arguments() {
    // The first entry is the daemon's name, not its path, and becomes argv[0]. With communication
    // directory /tmp/c and core directory /var/core the rest reads -f -c /tmp/c -C /var/core;
    // without a core directory the -C pair is left out.
    std::vector<std::string> a = {name.c_str(), "-f", "-c", comm_dir.c_str()};
    if (core_dir.length()) {
        a.push_back("-C");
        a.push_back(core_dir.c_str());
    }
    return a;
}

std::vector<std::string> StartdProcess::arguments() {
    std::vector<std::string> a = {name.c_str(), "-f"};
    // The debug flag comes from StartdProcess::configParms, so a change to it shows only after the
    // settings are read again and the daemon is spawned anew.
    if (debug) a.push_back("-d");
    if (core_dir.length()) {
        a.push_back("-C");
        a.push_back(core_dir.c_str());
    }
    a.push_back("-c");
    a.push_back(comm_dir.c_str());
    return a;
}

void DaemonProcess::initialize() {
    // The supervising thread that forks stays until the daemon has ended, so the
    // signal comes only when the master itself is gone.
    pid_t master = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that ends after prctl. If the parent went away between
    // the two getppid calls, the id has changed, and the process sends itself the signal it would
    // have missed.
    if (::getppid() != master) ::raise(SIGTERM);
}

int DaemonProcess::spawn() {
    std::vector<std::string> args = arguments();
    std::vector<char*> argv;
    // argv and envp point into the strings of args and env, so neither vector may be changed or go
    // out of scope before spawnve has returned. Both arrays have to end in a null pointer.
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = host_.environment();
    std::vector<char*> envp;
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    // exit_event is handed over so that the end of the child can be posted to it with its status;
    // runDaemon waits there.
    int pid = spawnve(&exit_event, -1, nullptr, program.c_str(), argv.data(), envp.data());
    return pid;
}

int DaemonProcess::get_ref(const char* tag) {
    ref_lock.p();
    int n = ++ref_count;
    const char* who = ref_name;
    ref_lock.v();
    dprintfx(D_LOCK, "%s : %s reference count incremented to %d\n", tag, who, n);
    return n;
}

// The release that reaches zero deletes the record, so a caller must not use it after giving up
// its reference. Records managed this way have to come from new.
int DaemonProcess::rel_ref(const char* tag) {
    // Only what was copied under the lock is used afterwards: another thread's last
    // release may delete the record as soon as the lock is given up.
    ref_lock.p();
    int n = --ref_count;
    const char* who = ref_name;
    ref_lock.v();
    if (n < 0) zvexcept("%s : %s reference count decremented below zero", tag, who);
    dprintfx(D_LOCK, "%s : %s reference count decremented to %d\n", tag, who, n);
    if (n == 0) delete this;
    return n;
}

int DaemonProcess::display_ref() {
    ref_lock.p();
    int n = ref_count;
    ref_lock.v();
    return n;
}

int DaemonProcess::pid() {
    daemon_lock.p();
    // Holds -1 from the moment runDaemon has noticed the end of a daemon until the next one is
    // spawned.
    int p = current_pid;
    daemon_lock.v();
    return p;
}

int DaemonProcess::restartCount() {
    daemon_lock.p();
    int n = restart_count;
    daemon_lock.v();
    return n;
}

void DaemonProcess::terminateDaemon() {
    daemon_lock.p();
    // Cleared under the lock that runDaemon holds while it spawns. Either the loop sees the flag
    // and starts nothing, or the process id is already recorded and the signal reaches it. During
    // a restart delay there is no process to signal, and the delay itself ends early.
    keep_running = 0;
    if (current_pid >= 0) kill(SIGTERM);
    daemon_lock.v();
}

void DaemonProcess::reconfigDaemon() {
    daemon_lock.p();
    if (current_pid >= 0) kill(SIGHUP);
    daemon_lock.v();
}

void DaemonProcess::decrementRestartCount() {
    daemon_lock.p();
    // Never goes below zero. A lower count gives back room under restart_limit, and at zero the
    // next death is mailed again.
    if (restart_count > 0) --restart_count;
    daemon_lock.v();
}

// Runs on the supervising thread for as long as the daemon is to be kept alive. daemon_lock is
// held throughout except while waiting for the exit, sending mail and sleeping between restarts;
// each break leaves the loop with it held, and it is released once at the end.
DaemonTermRC DaemonProcess::runDaemon() {
    static const char* const kFn = "DaemonTermRC DaemonProcess::runDaemon()";
    dprintfx(D_FULLDEBUG, "Entering %s\n", kFn);
    daemon_lock.p();
    DaemonTermRC rc = DAEMON_STOPPED;
    for (;;) {
        if (!keep_running) {
            exit_event.post(0);
            rc = DAEMON_STOPPED;
            break;
        }
        // Has to come before the spawn. A child that dies at once posts its status right away, and
        // a later reset would wipe that out and leave the wait below without an end.
        exit_event.reset();
        ZvNetProcess::setEuid(0);
        int pid = spawn();
        ZvNetProcess::unsetEuid();
        if (pid < 0) {
            dprintfx(D_ALWAYS, "Cannot spawn new %s Process\n", name.c_str());
            current_pid = -1;
            // Frees anyone waiting for this daemon. A failed spawn ends supervision without
            // another try.
            exit_event.post(-1);
            rc = DAEMON_SPAWN_FAILED;
            break;
        }
        current_pid = pid;
        auto startedAt = std::chrono::steady_clock::now();
        dprintfx(D_ALWAYS, "%s started, pid = %d\n", name.c_str(), pid);
        VORNErrorLog(0, "DaemonProcess", __LINE__, kRevision, "Started %s, pid and pgroup = %d", name.c_str(),
                     pid);
        // Released for the wait, so that terminateDaemon, reconfigDaemon and pid() can get in
        // while the daemon runs.
        daemon_lock.v();
        int status = exit_event.wait();

        daemon_lock.p();
        current_pid = -1;
        // A negative status is not a wait status, so the signal macros apply only from 0 up. Mail
        // goes out for an unexpected death while the restart count is zero, and not after SIGKILL.
        bool killed9 = status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        bool mail = keep_running && !killed9 && restart_count == 0;
        // Copied because validate() may rewrite the settings once the lock is free. It is given up
        // before the configuration lock is taken, since startDaemon takes the two in the order
        // configuration, then daemon.
        string nm = name, prog = program, lg = log;
        daemon_lock.v();
        if (mail) {
            host_.configLock().pr(kFn);
            host_.obituary(status, nm, prog, lg);
            host_.configLock().v(kFn);
        }
        daemon_lock.p();
        // Tested again, because a stop may have been ordered while the mail was being sent.
        if (!keep_running) {
            rc = DAEMON_STOPPED;
            break;
        }
        string host = ZvNetProcess::localHostName();
        if (status >= 0 && WIFSIGNALED(status))
            dprintfx(D_ALWAYS, "\"%s\" on \"%s\" died due to signal %d, attempting to restart\n",
                     name.c_str(), host.c_str(), WTERMSIG(status));
        else
            dprintfx(D_ALWAYS,
                     "\"%s (configured as %s)\" on \"%s\" exited with status %d, attempting to restart.\n",
                     name.c_str(), program.c_str(), host.c_str(), status >= 0 ? WEXITSTATUS(status) : -1);
        VORNErrorLog(0, "DaemonProcess", __LINE__, kRevision, "The %s (process %d) died.", name.c_str(), pid);
        // Counted before it is compared: with a limit of 3 and no decrements, three deaths lead to
        // restarts and the fourth ends supervision.
        ++restart_count;
        if (restart_count > restart_limit) {
            rc = DAEMON_TOO_MANY_RESTARTS;
            break;
        }
        // Restarts back off, so that a daemon that fails at once (a spool it cannot
        // read) does not spend the restart limit in a second: 1 s, doubling while it
        // keeps failing, at most a minute; one that ran a minute starts over.
        long long ran = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - startedAt)
                            .count();
        if (ran >= kSteadyMs) backoff_ms = 0;
        // Zero stands for no delay so far: the first failure waits 1000 ms, the next ones 2000,
        // 4000 and so on up to the cap.
        backoff_ms = backoff_ms ? std::min(backoff_ms * 2, kMaxBackoffMs) : 1000;
        dprintfx(D_ALWAYS, "%s will be restarted in %lld ms.\n", name.c_str(), backoff_ms);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(backoff_ms);
        // Sleeps in slices of 20 ms with the lock free, so a stop order is noticed quickly. The
        // top of the loop then posts the exit event and leaves.
        while (keep_running && std::chrono::steady_clock::now() < until) {
            daemon_lock.v();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            daemon_lock.p();
        }
    }
    daemon_lock.v();
    dprintfx(D_FULLDEBUG, "Leaving %s\n", kFn);
    return rc;
}

void DaemonProcess::endDaemon(DaemonTermRC rc) {
    // An ordered stop is no loss. A failed spawn and too many restarts are both reported to the
    // host.
    if (rc == DAEMON_STOPPED) return;
    host_.daemonLost();
}

// Entered with the configuration lock held shared and a reference on the record; this function
// gives up both.
void DaemonProcess::startDaemon(DaemonProcess* d) {
    static const char* const kFn = "static void DaemonProcess::startDaemon(DaemonProcess*)";
    DaemonHost& host = d->host_;
    // Supervising threads hold no configuration lock while their daemon runs.
    host.configLock().v(kFn);
    DaemonTermRC rc = d->runDaemon();
    // Taken again for the calls into the host below. When the limit was exceeded, restartsExceeded
    // comes first and the general loss report from endDaemon after it.
    host.configLock().pr(kFn);
    if (rc == DAEMON_TOO_MANY_RESTARTS) {
        d->daemon_lock.p();
        string name = d->name;
        d->daemon_lock.v();
        host.restartsExceeded(name);
    }
    d->endDaemon(rc);
    host.configLock().v(kFn);
    // Comes last because it may delete the record.
    d->rel_ref(kFn);
}
