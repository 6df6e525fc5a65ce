// Start of the node daemon's threads, its interval timers and context poll, the
// signals, reconfiguration, the orphan check and the one orderly shutdown.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "AdapterEvents.h"
#include "ContextReport.h"
#include "Startd.h"
#include "base/dprintf.h"
#include "base/printer.h"
#include "base/zverror.h"
#include "config/ZvConfig.h"
#include "frame/FrameThread.h"
#include "net/Hierarchical.h"
#include "process/StatusFileWriter.h"
#include "sync/Event.h"
#include "sync/Thread.h"

namespace {
// Parent pid that startThreads records in foreground mode for check_orphan to compare. It stays 0
// otherwise, and 0 switches the orphan check off.
pid_t g_parent = 0;

// Runs f; a configuration error it throws is explained and ends the daemon.
template <class Fn>
void exitOnError(Fn f) {
    // ZvError is thrown by pointer, so the handler owns it and deletes it. Exceptions of other
    // types pass through. stdio is flushed by hand because _exit skips that.
    try {
        f();
    } catch (ZvError* e) {
        e->explain(1);
        delete e;
        std::fflush(nullptr);
        ::_exit(1);
    }
}
}  // namespace

// Queues a separate transaction per manager. A machine with a region adds the region manager;
// without one, the flag merely picks the log line (false at start-up, true from do_reconfig).
void Startd::sendAdapterLists(bool reconfiguring) {
    static const char* const kFn = "virtual void Startd::startThreads()";
    queueCollector(new SendAllAdaptersOutboundTransaction(ZV_ROUTE_CM));
    queueResourceManager(new SendAllAdaptersOutboundTransaction(ZV_ROUTE_RESMGR));
    if (machine_ && !machine_->region.empty()) {
        queueRegionalManager(new SendAllAdaptersOutboundTransaction(ZV_ROUTE_REGMGR));
    } else if (reconfiguring) {
        dprintfx(D_FULLDEBUG,
                 "%s: no region defined, so I will not send SendAllAdapter transaction to region manager.",
                 "void Startd::do_reconfig()");
    } else {
        dprintfx(D_FULLDEBUG,
                 "%s: No previous region manager found; therefore, do not need to stop previous region manager from "
                 "monitoring. \n",
                 kFn);
    }
}

void Startd::startThreads() {
    if (foreground()) g_parent = ::getppid();
    // The node daemons of a step's tree forward its messages to each other here.
    HierarchicalCommunique::setDefaultPort(netprocessStreamPort());
    sendAdapterLists(false);
    init_wakeup_timers();
    if (startStreamConnectionThread() < 0 || startUnixConnectionThread() < 0 || startUnixDgramConnectThread() < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot open the listeners of the process. Exiting.\n", myName());
        this->exit(1);
    }
    starter_table.startPrestartersThread();
    Thread::synchronize();
    // Until this is set, forcedUpdate and xEvent leave the context timer alone, so it comes after
    // the listeners, the prestarters and Thread::synchronize.
    running_ = true;
    dprintfx(D_ALWAYS, "%s: ready: stream port %d, unix socket %s.\n", myName(), netprocessStreamPort(),
             netprocessUnixPath());
}

// ---- timers

void Startd::init_wakeup_timers() {
    if (shutting_down.load()) return;
    int poll = intSetting("POLLING_FREQUENCY", 5);
    if (poll == 0) {
        dprintfx(D_ALWAYS, "Invalid \"%s\": %d. Using default.\n", "POLLING_FEQUENCY", 0);
        poll = 5;
    }
    int pollMs = poll * 1000;
    dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLING_FREQENCY", poll);
    int ppu = intSetting("POLLS_PER_UPDATE", 24);
    if (ppu != 0) polls_per_update = ppu;
    else dprintfx(D_ALWAYS, "Invalid \"POLLS_PER_UPDATE\". Using default.\n");
    dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLS_PER_UPDATE", polls_per_update.load());
    int acct = intSetting("JOB_ACCT_Q_POLICY", 300);
    if (acct == 0) {
        dprintfx(D_ALWAYS, "Invalid \"%s\": %d. Using default.\n", "JOB_ACCT_Q_POLICY", 0);
        acct = 300;
    }
    int acctMs = acct * 1000;
    dprintfx(D_ALWAYS, "Set %s to %d\n", "JOB_ACCT_Q_POLICY", acct);
    int limit = intSetting("JOB_LIMIT_POLICY", 0);
    int limitMs;
    if (limit == 0) {
        dprintfx(D_ALWAYS, "Invalid \"%s\": %d. Using default.\n", "JOB_LIMIT_POLICY", 0);
        // Without a limit interval the limits follow the update cycle: 5000 ms times 24 polls
        // gives 120000 ms. Both factors must be settled before this point.
        limitMs = pollMs * polls_per_update.load();
    } else {
        limitMs = limit * 1000;
    }
    dprintfx(D_ALWAYS, "Set %s to %d\n", "JOB_LIMIT_POLICY", limitMs / 1000);
    int accounting = (accountingFlags() & 2) ? acctMs : 0;
    int lim = acctMs < limitMs ? acctMs : limitMs;
    // shutdown sets the flag under this lock and cancels the timers later. Testing the flag again
    // while holding the lock keeps a concurrent reconfiguration from re-arming a timer that
    // cancelAllTimers has stopped.
    ZV_WRITE_LOCK(shutdown_lock, "shutdown_lock");
    if (!shutting_down.load()) {
        context_timer.update_interval(pollMs);
        // A shared timer serves both jobs when accounting is on and its interval is not the longer
        // one: accounting at 300 s and limits at 600 s share 300 s, while 300 s and 120 s run
        // apart. With accounting off its interval is 0, so the limit timer runs alone at the
        // smaller value. Setting the unused timers to 0 lets a reconfiguration switch between the
        // layouts.
        if (accounting == lim) {
            acct_limit_timer.update_interval(lim);
            acct_timer.update_interval(0);
            limit_timer.update_interval(0);
        } else {
            acct_limit_timer.update_interval(0);
            acct_timer.update_interval(accounting);
            limit_timer.update_interval(lim);
        }
        terminated_timer.update_interval(terminatedScanMs());
        status_timer.update_interval(1000);
    }
    ZV_UNLOCK(shutdown_lock, "shutdown_lock");
}

// Zeroing the counter makes the next contextPoll send the context report; the wake-up brings that
// poll forward.
void Startd::forcedUpdate() {
    poll_counter = 0;
    // Before the threads start the first poll reports anyway.
    if (!shutting_down.load() && running_.load()) context_timer.wakeup();
}

void Startd::evaluate_situation() {
    // evaluateLoad stands first because it must refresh the load figures on each poll; the setting
    // after it holds back the START evaluation alone.
    if (machine_->evaluateLoad(executeDirectory()) && !config_->boolValue(config_->cluster(), "SUPPRESS_EARLY_POLL"))
        evaluateStart();
    starter_table.evaluate_situation();
    zv_restoreWindows();
    dprintfx(D_FULLDEBUG, "Exiting evaluate_situation\n");
}

void Startd::contextPoll() {
    check_orphan();
    if (shutting_down.load()) return;
    exitOnError([this] {
        evaluate_situation();
        checkManagers();
        // The counter runs from 0 to polls_per_update - 1 and wraps. With 24 polls of 5 s a report
        // goes out on the first poll and then about every 120 s.
        if (poll_counter.load() == 0) update_collector();
        int next = poll_counter.load() + 1;
        if (next >= polls_per_update.load()) next = 0;
        poll_counter = next;
    });
}

void Startd::update_collector() {
    static const char* const kFn = "void Startd::update_collector()";
    machine_->memoryRealVirtual();
    evaluateConfig();
    bad_adapters_lock.p();
    // The exchange reads and clears in one step, so a notice arriving later stays for the next
    // report. The field is marked directly, because no setter has seen a changed value that would
    // mark it.
    int bad = bad_adapters.exchange(0);
    bad_adapters_lock.v();
    if (bad) {
        machine_->writeLock(kFn);
        machine_->setChangebit(25003);
        machine_->unlock(kFn);
    }
    queueCollector(new SendContextOutboundTransaction(SendContextOutboundTransaction::TO_CM));
    queueResourceManager(new SendContextOutboundTransaction(SendContextOutboundTransaction::TO_RM));
}

void Startd::xEvent() {
    machine_->xEvent(static_cast<int64_t>(machine_->readers.now().tv_sec));
    if (config_ && config_->boolValue(config_->cluster(), "SUPPRESS_EARLY_POLL")) return;
    if (!shutting_down.load() && running_.load()) context_timer.wakeup();
}

void Startd::cancelAllTimers() {
    StartdTimer* all[] = {&context_timer, &acct_timer, &limit_timer, &acct_limit_timer, &terminated_timer, &status_timer};
    // Two passes: all timers are stopped before the first wait, so none starts a new round while
    // another is being waited for. A timer's own handler must not call this, as it would wait for
    // itself.
    for (StartdTimer* t : all) t->update_interval(0);
    for (StartdTimer* t : all) t->wait_till_inactive();
}

void Startd::check_orphan() {
    if (shutting_down.load() || g_parent == 0) return;
    // The master that started the daemon is gone: it was re-parented (to init or
    // to a sub-reaper).
    if (::getppid() == g_parent) return;
    dprintfx(D_ALWAYS, "%s has been orphaned! startd will shutdown.\n", myName());
    starter_table.vacateAll();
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

// SIGQUIT and SIGINT leave at once through exit, without the waits of shutdown(); SIGTERM takes
// the orderly path.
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

// The shutdown blocks on starters, managers and timers, so it gets its own thread; a caller
// running inside a timer would otherwise wait for itself in cancelAllTimers. If no thread can be
// started, the process exits with status 1.
void Startd::sigShutdown() {
    int rc = zv::startFrameThread("Startd::startShutdown", [this] { startShutdown(this); });
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new shutdown thread. rc = %d\n", rc);
        this->exit(1);
    }
}

void Startd::startShutdown(void* d) { static_cast<Startd*>(d)->shutdown(); }

void Startd::shutdown() {
    static const char* const kFn = "Startd::shutdown";
    dprintfx(D_LOCK, "%s: Attempting to get shutdown lock, value = %d\n", kFn, shutdown_lock.internal()->value());
    shutdown_lock.p();
    dprintfx(D_LOCK, "%s: Got shutdown lock, value = %d\n", kFn, shutdown_lock.internal()->value());
    // A second request, such as a SIGTERM after the orphan check fired, finds the flag set and
    // returns; the first caller alone goes on to _exit.
    if (shutting_down.load()) {
        dprintfx(D_LOCK, "%s: Releasing shutdown lock, value = %d\n", kFn, shutdown_lock.internal()->value());
        shutdown_lock.v();
        return;
    }
    dprintfx(D_ALWAYS, "%s shutting down now.\n", myName());
    shutting_down = 1;
    // The steps' starters end their steps; the shutdown waits a while for them.
    starter_table.kill_starters(SIGTERM);
    // Shared ownership keeps the event alive for the transaction even if the wait below gives up
    // after 30 seconds.
    auto sync = std::make_shared<SynchronizationEvent>();
    bool cmQueued = queueCollector(new StartdShutdownOutboundTransaction(sync)) != 0;
    starter_table.active_starters_wait();
    dprintfx(D_LOCK, "%s: Releasing shutdown lock, value = %d\n", kFn, shutdown_lock.internal()->value());
    shutdown_lock.v();
    starter_table.cleanPrestarters();
    cancelAllTimers();
    // A manager that never answers is given up by its queue; the bound keeps a
    // stalled connection from holding the shutdown.
    if (cmQueued) sync->wait_for(30000);
    auto sync2 = std::make_shared<SynchronizationEvent>();
    if (queueResourceManager(new StartdShutdownOutboundTransaction(sync2))) sync2->wait_for(30000);
    // Taken and not released: handleSighup needs the same lock, so no reconfiguration can start
    // during the final flush.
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
    reconfig();
    // do_reconfig has marked the full report set, so the forced poll sends it without waiting for
    // the update cycle to come round.
    if (!shutting_down.load()) forcedUpdate();
    number_of_networks = -1;
    dprintfx(D_PARALLEL, "DRX: %s: set number_of_networks = -1 at reconfig\n", kFn);
    configLock().v(kFn);
}

void Startd::reconfig() {
    exitOnError([this] { do_reconfig(); });
}

void Startd::do_reconfig() {
    static const char* const kFn = "void Startd::do_reconfig()";
    zv_reviewWindows();
    if (shutting_down.load()) return;
    dprintfx(D_JOB, "Rereading configuration files.\n");
    // The settings are reread first because init_wakeup_timers derives its intervals from them.
    init_params();
    process_tracking_start();
    init_wakeup_timers();
    merge_runpolicy();
    machine_->writeLock(kFn);
    machine_->setChangebits();
    machine_->unlock(kFn);
    starter_table.postPrestarter(StarterTable::POST_RECONFIG);
    sendAdapterLists(true);
    dprintfx(D_ALWAYS, "%s: reconfiguration %d completed.\n", myName(), ++reconfigurations);
}

void Startd::merge_runpolicy() {
    static const char* const kFn = "void Startd::merge_runpolicy()";
    ZvRunpolicy* p = machine_->runpolicy();
    // setCurrentRunpolicy keeps the replaced policy as previous. Without one there is nothing to
    // merge, and the machine lock is not taken.
    if (!p || !p->previous) return;
    machine_->writeLock(kFn);
    merge_runpolicy_into(p);
    machine_->unlock(kFn);
}
