// Start-up of the scheduler's threads, the status listener, the interval timers, the
// signals and the hang-up (reconfiguration) with its step tree dump.
#include "ScheddTimers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "FairShare.h"
#include "Spool.h"
#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "base/printer.h"
#include "sync/Thread.h"

void ZmDaemon::startThreads() {
    readReservationQueue();
    readJobQueue();
    if (!readFairShareQueue()) {
        dprintfx(D_ALWAYS,
                 "SPOOL ERROR: failed to read fairshare data from spool due to spool error. This process "
                 "will exit "
                 "now.\n");
        this->exit(SCHEDD_EXIT_SPOOL_READ);
    }
    if (startStreamConnectionThread() < 0 || startStatusConnectionThread() < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot open the listeners of the process. Exiting.\n", myName());
        this->exit(1);
    }
    // The TLS listener between clusters, only with a TLS set (init_params made it).
    if (sslSecurity()) startSslConnectionThread();
    managers_.requestRemoteCMContacts();
    init_wakeup_timers();
    Thread::synchronize();
    managers_.resetCM();
    managers_.resetResMgr();
    if (sslSecurity() && !multiclusterDisabled())
        dprintfx(D_ALWAYS, "%s: ready: stream port %d, status port %d, SSL port %d.\n", myName(),
                 netprocessStreamPort(), status_listener.port, ssl_listener.port);
    else
        dprintfx(D_ALWAYS, "%s: ready: stream port %d, status port %d.\n", myName(), netprocessStreamPort(),
                 status_listener.port);
}

int ZmDaemon::startStatusConnectionThread() {
    status_listener.port = statusPort();
    status_listener.service = "ScheddStatusService";
    status_listener.listenType = 0;
    return NetProcess::startStreamConnectionThread(&status_listener);
}

void ZmDaemon::init_wakeup_timers() {
    int interval = scheddInterval();
    if (interval != 0) {
        dprintfx(D_ALWAYS, "init_wakeup_timers: Set SCHEDD_INTERVAL to %d.\n", interval);
    } else {
        interval = kDefaultInterval;
        dprintfx(D_ALWAYS, "init_wakeup_timers: Using default SCHEDD_INTERVAL %d.\n", interval);
    }
    context_timer.update_interval(interval * 1000);
    setJobQueueTimer(50, 43200000);
    int ckpt = ckptCleanupInterval();
    if (ckpt < 1) {
        ckpt_cleanup_timer.update_interval(0);
    } else {
        dprintfx(D_ALWAYS, "init_wakeup_timers: Set CKPT_CLEANUP_INTERVAL to %d.\n", ckpt);
        ckpt_cleanup_timer.update_interval(ckpt * 1000);
        ckpt_cleanup_timer.wakeup();
    }
}

void ContextTimer::IntervalAction() {
    ZmDaemon* d = &d_;
    if (d->shuttingDown()) return;
    d->check_orphan();
    d->managerLiaison().updateCentralManager();
    d->managerLiaison().updateResourceManager();
    ZmDaemon::checkSpool(d);
    d->retryUnsavedEnds();
}

void CkptCleanupTimer::IntervalAction() {
    ZmDaemon* d = &d_;
    if (d->shuttingDown()) return;
    d->checkpoints().cleanupPass();
}

void ZmDaemon::set_sigs() {
    registerSignal(SIGQUIT);
    registerSignal(SIGINT);
    registerSignal(SIGTERM);
    registerSignal(SIGHUP);
    // SIGPIPE: the frame ignores it in every thread, so a write to a closed peer fails.
}

void ZmDaemon::handleSigquit() {
    dprintfx(D_JOB, "SIGQUIT occurred, exiting.\n");
    shutdown();
}

void ZmDaemon::handleSigint() {
    dprintfx(D_JOB, "SIGINT occurred, exiting.\n");
    shutdown();
}

void ZmDaemon::handleSigterm() {
    dprintfx(D_JOB, "SIGTERM occurred, exiting.\n");
    shutdown();
}

void ZmDaemon::handleSighup() {
    static const char* const kFn = "virtual void ZmDaemon::handleSighup()";
    dprintfx(D_JOB, "SIGHUP occurred. Rereading configuration files.\n");
    configLock().p(kFn);
    clearSpoolFaults();
    bool fairShare = FairShare::isOn.load();
    if (fairShare) updateFairShare(kFn);
    init_params();
    if (FairShare::isOn.load()) FairShare::printData("Schedd::reconfig");
    print_Reservation("/tmp/SCHEDD.ZvReservation");
    print_Step("/tmp/SCHEDD.ZvStep");
    init_wakeup_timers();
    number_of_networks = -1;
    dprintfx(D_PARALLEL, "DRX: %s: set number_of_networks = -1 at reconfig\n", kFn);
    ++reconfigurations;
    dprintfx(D_ALWAYS, "%s: reconfiguration %d done (write hold %d).\n", myName(), reconfigurations,
             configLock().writeHeldByThisThread() ? 1 : 0);
    configLock().v(kFn);
}

namespace {
// A dump file in /tmp: never through a symbolic link, and only into a file this call
// creates (a previous regular file is replaced, owner-only). Null when it cannot be made.
FILE* openDumpFile(const char* path) {
    struct stat st;
    if (::lstat(path, &st) == 0 && (!S_ISREG(st.st_mode) || ::unlink(path) != 0)) return nullptr;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, "w");
    if (!f) ::close(fd);
    return f;
}

bool dumpsOn() { return Printer::getDefPrinter() && dprintf_flag_is_set(D_SCHEDD_DUMP); }
}  // namespace

int ZmDaemon::print_Step(const char* path) {
    if (!dumpsOn()) return 0;
    int steps = stepCount();  // takes the tree lock itself
    auto tree = holdTree(__PRETTY_FUNCTION__, zv::NamedLockGuard::READ);
    int written = 0;
    if (steps > 0) {
        if (FILE* f = openDumpFile(path)) {
            printSteps(f);
            std::fclose(f);
            written = 1;
        }
    }
    tree.release();
    return written;
}

int ZmDaemon::print_Reservation(const char* path) {
    if (!dumpsOn()) return 0;
    ZV_WRITE_LOCK(reservations_.treeLock(), "globalScheddReservationTreeLock");
    // The reservations kept in memory, in id order; the reservation tree comes with the
    // reservation subsystem, until then it is empty and nothing is written.
    std::vector<string> texts = reservationTexts();
    int written = 0;
    if (!texts.empty()) {
        if (FILE* f = openDumpFile(path)) {
            for (const string& t : texts) std::fprintf(f, "%s\n\n", t.c_str());
            std::fclose(f);
            written = 1;
        }
    }
    ZV_UNLOCK(reservations_.treeLock(), "globalScheddReservationTreeLock");
    return written;
}
