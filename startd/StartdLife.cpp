// The node daemon's life: the start of its threads, the signals, reconfiguration,
// the orphan check and the one orderly shutdown.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "ContextReport.h"
#include "Startd.h"
#include "StartdMachine.h"
#include "base/dprintf.h"
#include "base/printer.h"
#include "config/ZvConfigReader.h"
#include "frame/FrameThread.h"
#include "net/Hierarchical.h"
#include "process/StatusFileWriter.h"
#include "sync/Event.h"
#include "sync/Thread.h"

namespace {
pid_t g_parent = 0;
// The shutdown's wait for each manager's notice (sent, or given up by its queue).
constexpr long kNoticeWaitMs = 5000;
}  // namespace

void Startd::startThreads() {
    if (foreground()) g_parent = ::getppid();
    // The node daemons of a step's tree forward its messages to each other here.
    HierarchicalCommunique::setDefaultPort(netprocessStreamPort());
    machine_.sendAdapterLists(false);
    poll_.init_wakeup_timers();
    if (startStreamConnectionThread() < 0 || startUnixConnectionThread() < 0 ||
        startUnixDgramConnectThread() < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot open the listeners of the process. Exiting.\n", myName());
        this->exit(1);
    }
    steps_.starter_table.startPrestartersThread();
    Thread::synchronize();
    poll_.started();
    dprintfx(D_ALWAYS, "%s: ready: stream port %d, unix socket %s.\n", myName(), netprocessStreamPort(),
             netprocessUnixPath());
}

void Startd::check_orphan() {
    if (frame_.shuttingDown() || g_parent == 0) return;
    // The master that started the daemon is gone: it was re-parented (to init or
    // to a sub-reaper).
    if (::getppid() == g_parent) return;
    dprintfx(D_ALWAYS, "%s has been orphaned! startd will shutdown.\n", myName());
    steps_.starter_table.vacateAll();
    sigShutdown();
}

// ---- signals

void Startd::set_sigs() {
    registerSignal(SIGINT);
    registerSignal(SIGHUP);
    registerSignal(SIGTERM);
    registerSignal(SIGQUIT);
    registerSignal(SIGUSR2);
}

void Startd::handleSigquit() {
    dprintfx(D_JOB, "SIGQUIT occurred, shutting down startd.\n");
    this->exit(1);
}

void Startd::handleSigint() {
    dprintfx(D_JOB, "Received SIGINT.\n");
    this->exit(1);
}

void Startd::handleSigterm() {
    dprintfx(D_JOB, "Received SIGTERM, killing child processes.\n");
    sigShutdown();
}

void Startd::handleSigusr2() { dprintfx(D_JOB, "SIGUSR2 received .\n"); }

void Startd::exit(int status) {
    StatusFileWriter::shared().flushAll();
    NetProcess::shutdown();
    std::fflush(nullptr);
    ::_exit(status);
}

void Startd::sigShutdown() {
    int rc = zv::startFrameThread("Startd::startShutdown", [this] { shutdown(); });
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new shutdown thread. rc = %d\n", rc);
        this->exit(1);
    }
}

void Startd::shutdown() {
    static const char* const kFn = "Startd::shutdown";
    Semaphore& shutdown_lock = frame_.shutdownLock();
    dprintfx(D_LOCK, "%s: Attempting to get shutdown lock, value = %d\n", kFn,
             shutdown_lock.internal()->value());
    shutdown_lock.p();
    dprintfx(D_LOCK, "%s: Got shutdown lock, value = %d\n", kFn, shutdown_lock.internal()->value());
    if (frame_.shuttingDown()) {
        dprintfx(D_LOCK, "%s: Releasing shutdown lock, value = %d\n", kFn, shutdown_lock.internal()->value());
        shutdown_lock.v();
        return;
    }
    dprintfx(D_ALWAYS, "%s shutting down now.\n", myName());
    frame_.markShuttingDown();
    StarterTable& table = steps_.starter_table;
    // The steps' starters end their steps; the shutdown waits a while for them.
    table.kill_starters(SIGTERM);
    auto sync = std::make_shared<SynchronizationEvent>();
    bool cmQueued = queueCollector(new StartdShutdownOutboundTransaction(sync)) != 0;
    table.active_starters_wait();
    dprintfx(D_LOCK, "%s: Releasing shutdown lock, value = %d\n", kFn, shutdown_lock.internal()->value());
    shutdown_lock.v();
    table.cleanPrestarters();
    poll_.cancelAllTimers();
    // Each notice is waited for a few seconds at most: a manager whose host is cut off
    // (or one this daemon still takes for the manager after a failover) leaves the
    // notice behind reports its queue cannot deliver, and the daemon ends all the same.
    if (cmQueued && sync->wait_for(kNoticeWaitMs) < 0)
        dprintfx(D_ALWAYS, "%s: The central manager's shutdown notice was not sent within %ld ms.\n", kFn,
                 kNoticeWaitMs);
    auto sync2 = std::make_shared<SynchronizationEvent>();
    if (queueResourceManager(new StartdShutdownOutboundTransaction(sync2)) &&
        sync2->wait_for(kNoticeWaitMs) < 0)
        dprintfx(D_ALWAYS, "%s: The resource manager's shutdown notice was not sent within %ld ms.\n", kFn,
                 kNoticeWaitMs);
    configLock().p(kFn);
    StatusFileWriter::shared().flushAll();
    NetProcess::shutdown();
    dprintfx(D_ALWAYS, "Shutdown completed. Exiting now.\n");
    if (Printer* p = Printer::getDefPrinter()) {
        p->flushPrint();
        p->disablePrint();
    }
    std::fflush(nullptr);
    ::_exit(0);
}

// ---- reconfiguration

void Startd::handleSighup() {
    static const char* const kFn = "virtual void Startd::handleSighup()";
    dprintfx(D_JOB, "SIGHUP occurred.\n");
    configLock().p(kFn);
    ioctl_only_ = 0;
    reconfig();
    if (!frame_.shuttingDown()) poll_.forcedUpdate();
    steps_.resetNetworks();
    dprintfx(D_PARALLEL, "DRX: %s: set number_of_networks = -1 at reconfig\n", kFn);
    configLock().v(kFn);
}

void Startd::reconfig() {
    NodeFrame::exitOnError([this] { do_reconfig(); });
}

void Startd::do_reconfig() {
    static const char* const kFn = "void Startd::do_reconfig()";
    adapters_.reviewWindows();
    if (frame_.shuttingDown()) return;
    dprintfx(D_JOB, "Rereading configuration files.\n");
    init_params();
    // A reconfiguration for adapter changes leaves process tracking and the
    // prestarted starters alone.
    bool dynamic = dynamicAdapterReconfig();
    if (!dynamic) tracking_.process_tracking_start();
    poll_.init_wakeup_timers();
    merge_runpolicy();
    StartdMachine* m = machine_.machine();
    m->writeLock(kFn);
    m->setChangebits();
    m->unlock(kFn);
    if (!dynamic) steps_.starter_table.postPrestarter(StarterTable::POST_RECONFIG);
    machine_.sendAdapterLists(true);
    dprintfx(D_ALWAYS, "%s: reconfiguration %d completed.\n", myName(), ++reconfigurations);
}

void Startd::checkReconfigAdapters() {
    static const char* const kFn = "void Startd::checkReconfigAdapters()";
    if (frame_.shuttingDown()) return;
    int ioctlOnly = ioctl_only_.load();
    dprintfx(D_FULLDEBUG, "HB: %s: going to evaluate Dynamic Adapters with ioctl_only=%d.\n", kFn, ioctlOnly);
    configLock().pr(kFn);
    // The ADAPTERS setting as the newest configuration segment has it.
    string words = frame_.machineSetting("ADAPTERS");
    if (!ioctlOnly) {
        string why;
        if (std::unique_ptr<ZvConfig> next = ZvConfigReader::reload(*configuration(), why))
            words = frame_.machineSetting("ADAPTERS", next.get());
    }
    string interfaces = adapters_.interfaceState(words);
    int rc = ZvAdapterConfig::evaluateDynamicAdapters(ioctlOnly != 0, words, interfaces, adapter_state_);
    configLock().v(kFn);
    dprintfx(D_FULLDEBUG, "HB: evaluateDynamicAdapters returned 0x%x\n", rc);
    if (rc & ZvAdapterConfig::DYNAMIC_CHANGED) {
        set_reconfig_adapters();
        if (rc & ZvAdapterConfig::DYNAMIC_INTERFACES_ONLY) ioctl_only_ = 1;
    }
    if (get_reconfig_adapters()) reconfigAdapters();
}

void Startd::reconfigAdapters() {
    static const char* const kFn = "void Startd::reconfigAdapters()";
    dprintfx(D_ALWAYS, "%s: Preparing to dynamic reconfig for adapter changes for %s.\n", kFn,
             frame_.localHostName().c_str());
    configLock().p(kFn);
    clear_reconfig_adapters();
    dynamic_reconfig_ = 1;
    reconfig();
    dynamic_reconfig_ = 0;
    dprintfx(D_ALWAYS, "%s: dynamic reconfig for adapter changes for %s has completed.\n", kFn,
             frame_.localHostName().c_str());
    configLock().v(kFn);
}

void Startd::merge_runpolicy() {
    static const char* const kFn = "void Startd::merge_runpolicy()";
    StartdMachine* m = machine_.machine();
    ZvRunpolicy* p = m->runpolicy();
    if (!p || !p->previous) return;
    m->writeLock(kFn);
    merge_runpolicy_into(p);
    m->unlock(kFn);
}
