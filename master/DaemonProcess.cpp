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

#include "Master.h"
#include "base/daemonnames.h"
#include "base/dprintf.h"
#include "base/zverror.h"
#include "frame/FrameThread.h"

namespace {

const char* const kRevision = "1.1";

// The three settings of one daemon: <prefix>_PROGRAM, <prefix>_LOG, <prefix>_COREDIR.
void readSettings(DaemonProcess& d, const char* name, const char* prefix) {
    Master* m = Master::theMaster;
    d.name = name;
    std::string p(prefix);
    d.program = m->setting((p + "_PROGRAM").c_str());
    d.log = m->setting((p + "_LOG").c_str());
    d.core_dir = m->setting((p + "_COREDIR").c_str());
}

int zv_accessx_execute(const char* path) { return ::access(path, X_OK) == 0 ? 0 : -1; }

}  // namespace

DaemonProcess::DaemonProcess() { exit_event.post(0); }

DaemonProcess::~DaemonProcess() {
    // A waiter is never left behind (posting an ended event changes nothing).
    exit_event.post(-1);
}

DaemonProcess* DaemonProcess::allocateDaemonProcess(int index) {
    DaemonProcess* d = nullptr;
    switch (index) {
        case Master::CM:
            d = new CMProcess;
            d->ref_name = cmName;
            break;
        case Master::SCHEDD:
            d = new ScheddProcess;
            d->ref_name = scheddName;
            break;
        case Master::STARTD:
            d = new StartdProcess;
            d->ref_name = startdName;
            break;
        case Master::KBDD:
            d = new KbddProcess;
            d->ref_name = kbddName;
            break;
        case Master::REGMGR:
            d = new RegMgrProcess;
            d->ref_name = regmgrName;
            break;
        case Master::RESMGR:
            d = new ResMgrProcess;
            d->ref_name = resdName;
            break;
        case Master::QRYHELPER:
            d = new QryhelperProcess;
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

void DaemonProcess::configParms() {
    Master* m = Master::theMaster;
    comm_dir = m->commDirectory();
    restart_limit = m->restartsPerHour();
}

void CMProcess::configParms() {
    DaemonProcess::configParms();
    readSettings(*this, cmName, "NEGOTIATOR");
}
void ScheddProcess::configParms() {
    DaemonProcess::configParms();
    readSettings(*this, scheddName, "SCHEDD");
}
void StartdProcess::configParms() {
    DaemonProcess::configParms();
    readSettings(*this, startdName, "STARTD");
    debug = Master::theMaster->debug_startd;
}
void KbddProcess::configParms() {
    DaemonProcess::configParms();
    readSettings(*this, kbddName, "KBDD");
}
void RegMgrProcess::configParms() {
    DaemonProcess::configParms();
    readSettings(*this, regmgrName, "REGION_MGR");
}
void ResMgrProcess::configParms() {
    DaemonProcess::configParms();
    readSettings(*this, resdName, "RESOURCE_MGR");
}
void StarterProcess::configParms() {
    DaemonProcess::configParms();
    readSettings(*this, starterName, "STARTER");
}

void QryhelperProcess::configParms() {
    DaemonProcess::configParms();
    Master* m = Master::theMaster;
    name = qryhelperName;
    // The program comes from the configuration; QRYHELPER in the environment counts
    // only when the real user is root (a set-user-id run must not name the program).
    const char* env = std::getenv("QRYHELPER");
    string cm = m->setting("NEGOTIATOR_PROGRAM");
    if (env && *env && ::getuid() == 0) {
        program = env;
    } else {
        const char* slash = std::strrchr(cm.c_str(), '/');
        if (!slash) {
            program = "";
        } else {
            program = string(cm.c_str(), static_cast<int>(slash - cm.c_str())) + "/" + qryhelperName;
        }
    }
    string cmlog = m->setting("NEGOTIATOR_LOG");
    log = cmlog.length() ? cmlog + ".qryhelper" : string("");
    core_dir = m->setting("NEGOTIATOR_COREDIR");
}

int DaemonProcess::validate() {
    // The supervising thread reads the settings under the same lock.
    daemon_lock.p();
    int rc = validateLocked();
    daemon_lock.v();
    return rc;
}

int DaemonProcess::validateLocked() {
    configParms();
    if (Master::theMaster->commDirectoryRefused()) return -1;
    if (program.length() == 0) {
        VORNErrorLog(1, "DaemonProcess", __LINE__, kRevision, "%s not specified in config file.",
                     name.c_str());
        dprintfx(D_ALWAYS, "%s not specified in config file.\n", name.c_str());
        return -1;
    }
    if (zv_accessx_execute(program.c_str()) != 0) {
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

int StartdProcess::validate() {
    int rc = DaemonProcess::validate();
    if (rc != 1) return rc;
    StarterProcess starter;
    return starter.validate();
}

std::vector<std::string> DaemonProcess::arguments() {
    std::vector<std::string> a = {name.c_str(), "-f", "-c", comm_dir.c_str()};
    if (core_dir.length()) {
        a.push_back("-C");
        a.push_back(core_dir.c_str());
    }
    return a;
}

std::vector<std::string> StartdProcess::arguments() {
    std::vector<std::string> a = {name.c_str(), "-f"};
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
    if (::getppid() != master) ::raise(SIGTERM);
}

int DaemonProcess::spawn() {
    std::vector<std::string> args = arguments();
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    Master* m = Master::theMaster;
    std::vector<char*> envp;
    for (std::string& s : m->daemon_env) envp.push_back(s.data());
    envp.push_back(nullptr);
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
    if (restart_count > 0) --restart_count;
    daemon_lock.v();
}

DaemonTermRC DaemonProcess::runDaemon() {
    static const char* const kFn = "DaemonTermRC DaemonProcess::runDaemon()";
    Master* m = Master::theMaster;
    dprintfx(D_FULLDEBUG, "Entering %s\n", kFn);
    daemon_lock.p();
    DaemonTermRC rc = DAEMON_STOPPED;
    for (;;) {
        if (!keep_running) {
            exit_event.post(0);
            rc = DAEMON_STOPPED;
            break;
        }
        exit_event.reset();
        Master::setEuid(0);
        int pid = spawn();
        Master::unsetEuid();
        if (pid < 0) {
            dprintfx(D_ALWAYS, "Cannot spawn new %s Process\n", name.c_str());
            current_pid = -1;
            exit_event.post(-1);
            rc = DAEMON_SPAWN_FAILED;
            break;
        }
        current_pid = pid;
        auto startedAt = std::chrono::steady_clock::now();
        dprintfx(D_ALWAYS, "%s started, pid = %d\n", name.c_str(), pid);
        VORNErrorLog(0, "DaemonProcess", __LINE__, kRevision, "Started %s, pid and pgroup = %d", name.c_str(),
                     pid);
        daemon_lock.v();
        int status = exit_event.wait();

        daemon_lock.p();
        current_pid = -1;
        bool killed9 = status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        bool mail = keep_running && !killed9 && restart_count == 0;
        string nm = name, prog = program, lg = log;
        daemon_lock.v();
        if (mail) {
            m->configLock().pr(kFn);
            m->obituary(status, nm, prog, lg);
            m->configLock().v(kFn);
        }
        daemon_lock.p();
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
        backoff_ms = backoff_ms ? std::min(backoff_ms * 2, kMaxBackoffMs) : 1000;
        dprintfx(D_ALWAYS, "%s will be restarted in %lld ms.\n", name.c_str(), backoff_ms);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(backoff_ms);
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
    if (rc == DAEMON_STOPPED) return;
    Master::theMaster->sigShutdown(0);
}

void DaemonProcess::startDaemon(DaemonProcess* d) {
    static const char* const kFn = "static void DaemonProcess::startDaemon(DaemonProcess*)";
    Master* m = Master::theMaster;
    // Supervising threads hold no configuration lock while their daemon runs.
    m->configLock().v(kFn);
    DaemonTermRC rc = d->runDaemon();
    m->configLock().pr(kFn);
    if (rc == DAEMON_TOO_MANY_RESTARTS) {
        d->daemon_lock.p();
        string name = d->name;
        d->daemon_lock.v();
        m->mail_exceeded_restarts_per_hour(name);
    }
    d->endDaemon(rc);
    m->configLock().v(kFn);
    d->rel_ref(kFn);
}
