// Daemon states (drain, flush, resume) and the one orderly shutdown of the scheduler.
// The tree walk of the shutdown runs after the timers have stopped and under
// globalScheddTreeLock held for writing, so no timer or event thread sees the trees
// half torn down.
#include "ScheddShutdown.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "ZmDaemon.h"
#include "ZmModel.h"
#include "base/dprintf.h"
#include "base/printer.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

void ScheddShutdownOutboundTransaction::do_command() {
    if (!stream->endofrecord(TRUE)) result = 0;
    event_->post(result ? 0 : -1);
}

// ---- states

int ZmDaemon::scheddIsIdle() {
    return stepCounter(SC_RUNNING) == 0 && stepCounter(SC_STARTING) == 0 && stepCounter(SC_PENDING) == 0 &&
           stepCounter(SC_REMOVE_PENDING) == 0;
}

void ZmDaemon::drainCommand(bool fromSpoolError) {
    dprintfx(D_TRANSARRIVAL, "@@@ DrainSchedd\n");
    dprintfx(D_ALWAYS, "DRAIN_COMMAND: Schedd is draining.\n");
    // Scale-across withdrawal comes with multicluster support.
    schedd_state = scheddIsIdle() ? SCHEDD_DRAINED : SCHEDD_DRAINING;
    dprintfx(D_ALWAYS, "DRAIN_COMMAND: scheddDrainedBeforeSpoolError : %s\n",
             fromSpoolError ? "false" : "true");
    schedd_drained_before_spool_error_ = !fromSpoolError;
    context_timer.wakeup();
}

void ZmDaemon::resumeCommand() {
    dprintfx(D_ALWAYS, "RESUME_COMMAND: Schedd is resuming..\n");
    dprintfx(D_TRANSARRIVAL, "@@@ ResumeSchedd\n");
    schedd_drained_before_spool_error_ = false;
    schedd_state = SCHEDD_NORMAL;
    context_timer.wakeup();
}

void ZmDaemon::flushCommand() {
    dprintfx(D_TRANSARRIVAL, "@@@ FlushSchedd\n");
    dprintfx(D_JOB, "FLUSH_COMMAND: Schedd is flushing.\n");
    schedd_state = scheddIsIdle() ? SCHEDD_FLUSHED : SCHEDD_FLUSHING;
    context_timer.wakeup();
}

void ZmDaemon::purgeCommand(const char* machineName) {
    Machine* m = machineName ? Machine::find_machine(machineName) : nullptr;
    if (!m) {
        dprintfx(D_ALWAYS, "PURGE: Machine %s not known. Purge complete.\n", machineName ? machineName : "");
        return;
    }
    m->cancelTransactions();
    if (ScheddMachine* sm = dynamic_cast<ScheddMachine*>(m))
        sm->scanQueuedSteps([this](ScheddStep* e) { jobControl().queueVacateOrder(e); });
    dprintfx(D_ALWAYS, "PURGE: All transactions to machine %s are purged.\n", machineName);
}

// ---- shutdown

int ZmDaemon::shutdownWaitSeconds() {
    // Test seam: ZV_SCHEDD_SHUTDOWN_WAIT_SECONDS.
    const char* v = std::getenv("ZV_SCHEDD_SHUTDOWN_WAIT_SECONDS");
    int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 30;
}

void ZmDaemon::exit(int status) {
    exit_code = status;
    shutdown();
}

void ZmDaemon::stopTimers() {
    context_timer.halt();
    ckpt_cleanup_timer.halt();
    setJobQueueTimer(50, 0);
}

namespace {
// Queues the notice through send and waits until it went out or was given up.
template <class Send>
void shutdownNotice(Send send) {
    auto ev = std::make_shared<SynchronizationEvent>();
    if (send(new ScheddShutdownOutboundTransaction(ev))) ev->wait_for(15000);
}
}  // namespace

void ZmDaemon::shutdown() {
    static const char* const kFn = "void ZmDaemon::shutdown()";
    int status = exit_code.load();
    if (shutting_down.exchange(1)) {
        std::fflush(nullptr);
        ::_exit(status);
    }
    dprintfx(D_ALWAYS, "%s shutting down now.\n", myName());

    shutdownNotice([this](OutboundTransAction* t) { return queueCollector(t); });
    shutdownNotice([this](OutboundTransAction* t) { return queueResourceManager(t); });

    // Gives up the caller's shared hold (none on the signal path), then writes. A
    // transaction that never ends (a peer gone silent mid-transfer, a stuck worker)
    // does not keep the scheduler from ending.
    configLock().v(kFn);
    int wait = shutdownWaitSeconds();
    if (!configLock().pFor(wait * 1000, kFn)) {
        dprintfx(D_ALWAYS,
                 "%s: transactions still hold the configuration lock after %d seconds; exiting without "
                 "them.\n",
                 myName(), wait);
        if (Printer* p = Printer::getDefPrinter()) p->flushPrint();
        std::fflush(nullptr);
        ::_exit(status);
    }

    NetProcess::shutdown();
    if (status_listener.changeState(0, 2)) {
        int fd = status_listener.get_fd();
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    stopTimers();

    // The state machine's own threads (job ends, status updates) finish their
    // spool and history writes before the trees and the stores go.
    for (int waited = 0; threadsRunning() > 0 && waited < 10000; waited += 10) ::usleep(10000);
    if (threadsRunning() > 0)
        dprintfx(D_ALWAYS, "%s: %d step threads still running at shutdown.\n", kFn, threadsRunning());
    // Timers and listeners are stopped: the count stays true until the trees go.
    int jobs = jobCount();
    {
        auto tree = holdTree(__PRETTY_FUNCTION__, zv::NamedLockGuard::WRITE);
        dprintfx(D_ALWAYS, "%s: schedd shutting down with %d jobs on the queue.\n", kFn, jobs);
        releaseTrees(kFn);
    }

    dprintfx(D_LOCK, "RES: %s: Attempting to get globalScheddReservationTreeLock, value = %d\n", kFn,
             reservations_.treeLock().internal()->value());
    reservations_.treeLock().p();
    dprintfx(D_LOCK, "RES: %s: Got globalScheddReservationTreeLock lock, value = %d\n", kFn,
             reservations_.treeLock().internal()->value());
    dprintfx(D_ALWAYS, "RES: %s: schedd shutting down with %d reservations on the queue.\n", kFn,
             reservations().count());
    dprintfx(D_LOCK, "RES: %s: Releasing globalScheddReservationTreeLock, value = %d\n", kFn,
             reservations_.treeLock().internal()->value());
    reservations_.treeLock().v();

    updateFairShare(kFn);
    closeSpoolStores(kFn);
    closeHistoryFiles();

    dprintfx(D_ALWAYS, "Shutdown completed. Exiting now.\n");
    if (Printer* p = Printer::getDefPrinter()) {
        p->flushPrint();
        p->disablePrint();
    }
    std::fflush(nullptr);
    ::_exit(status);
}
