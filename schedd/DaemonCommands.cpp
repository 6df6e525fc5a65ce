/*
 * Handles orders that change the daemon as a whole: drain, resume, flush, and a new central or
 * resource manager host. The daemon also drains and resumes itself around a spool failure by
 * queueing a LocalScheddCommand to its own machine, which comes back through the same inbound
 * handlers. Those handlers tell the two sources apart by the sender in the route flag, so that a
 * spool recovery does not undo an administrator's drain.
 */
#include "DaemonCommands.h"

#include "RouteWord.h"
#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "cmds/AdminCmds.h"
#include "stream/ZvStream.h"

// Trades the read hold for the write hold, and log_trans_end trades it back, so the two must run
// as a pair. Another thread can take the lock between release and acquire, so configuration values
// read earlier may be stale once the write hold is gained.
void ConfigWriteTransaction::log_trans_start() {
    ZmDaemon* d = ZmDaemon::of(opaque);
    if (!d) return;
    // Give up the worker's read hold before asking for the write hold: two threads
    // that upgrade in place would wait for each other.
    d->configLock().v(fn_);
    dprintfx(D_LOCK, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n", fn_,
             d->configLock().state());
    d->configLock().p(fn_);
    dprintfx(D_LOCK, "%s: Got Configuration write lock, (Current state is %s)\n", fn_,
             d->configLock().state());
}

// Ends with a read hold again, because the worker entered with one and its later release has to
// match.
void ConfigWriteTransaction::log_trans_end() {
    ZmDaemon* d = ZmDaemon::of(opaque);
    if (!d) return;
    d->configLock().v(fn_);
    dprintfx(D_LOCK, "LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n", fn_,
             d->configLock().state());
    d->configLock().pr(fn_);
    dprintfx(D_LOCK, "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n", fn_,
             d->configLock().state(), d->configLock().sharedLocks());
}

bool sentBySelf(const ZvStream& s) { return zv_route_sender(s.route_flag) == ZV_ROUTE_SCHEDD; }

// The order is only queued here; its effect comes when the inbound handler runs. Any command other
// than CMD_DrainSchedd is logged as a resume.
void queueLocalScheddCommand(ZmDaemon* d, int command) {
    Machine* own = d->ownMachine();
    if (!own) {
        dprintfx(D_ALWAYS, "Cannot queue the local %s command: no machine record of this machine.\n",
                 command == CMD_DrainSchedd ? "drain" : "resume");
        return;
    }
    own->queueTransaction(d->netprocessStreamPort(), new LocalScheddCommand(command));
}

// A drain from outside goes straight through as drainCommand(false). One from the daemon itself
// passes true, and is dropped during shutdown or when an earlier drain is already in place.
void DrainInboundTransaction::do_command() {
    ZmDaemon* d = ZmDaemon::of(opaque);
    if (!sentBySelf(*stream)) {
        d->drainCommand(false);
        return;
    }
    if (d->shuttingDown()) return;
    int state = d->state();
    if ((state == ZmDaemon::SCHEDD_DRAINED || state == ZmDaemon::SCHEDD_DRAINING) &&
        d->drainedBeforeSpoolError()) {
        dprintfx(D_ALWAYS, "DrainSchedd: an administrator's drain is in place; it stays so.\n");
        return;
    }
    dprintfx(D_ALWAYS, "DrainSchedd: draining for the spool failure (command %d from this daemon).\n",
             CMD_DrainSchedd);
    // Drain first, then test the spool: with the test first, a recovery falling between the two
    // steps would leave the daemon drained with no resume queued.
    d->drainCommand(true);
    // The spool may have come back while this drain was on its way; the recovery then
    // found the daemon not drained yet and queued no resume.
    if (!d->spoolError()) {
        dprintfx(D_ALWAYS, "DrainSchedd: the spool has recovered meanwhile; resuming.\n");
        queueLocalScheddCommand(d, CMD_ResumeSchedd);
    }
}

// Only the daemon's own resume is conditional. In SCHEDD_DRAINED with drainedBeforeSpoolError()
// false it goes on to resumeCommand; with true it returns and the drain stays. A resume from any
// other sender skips these tests.
void ResumeInboundTransaction::do_command() {
    ZmDaemon* d = ZmDaemon::of(opaque);
    if (sentBySelf(*stream)) {
        if (d->shuttingDown()) return;
        int state = d->state();
        bool drained = state == ZmDaemon::SCHEDD_DRAINED || state == ZmDaemon::SCHEDD_DRAINING;
        // An administrator's drain that came meanwhile stays in place.
        if (!drained || d->drainedBeforeSpoolError()) {
            dprintfx(D_ALWAYS,
                     "ResumeSchedd: the drain is not the spool failure's any more; not resuming.\n");
            return;
        }
        dprintfx(D_ALWAYS, "ResumeSchedd: resuming after the spool failure (command %d from this daemon).\n",
                 CMD_ResumeSchedd);
    }
    d->resumeCommand();
}

// The sender type set here is what sentBySelf looks for on arrival; without it a spool-failure
// drain would be handled as an outside order.
LocalScheddCommand::LocalScheddCommand(int command) : OutboundTransAction(command, ZV_STREAM_SOCKET) {
    senderType = ZV_ROUTE_SCHEDD;
    receiverType = ZV_ROUTE_SCHEDD;
}

// The command number says everything, so the body is just the end of the record.
void LocalScheddCommand::do_command() { result = stream->endofrecord(TRUE) ? 1 : 0; }

// Attempts up to 10 return 1; the 11th logs the failure and returns 0.
int LocalScheddCommand::reInit(int attempts) {
    static constexpr int kRetries = 10;
    if (attempts <= kRetries) return 1;
    dprintfx(D_ALWAYS, "%s: the local %s command could not be sent to this daemon after %d tries.\n",
             dprintf_command(), command == CMD_DrainSchedd ? "drain" : "resume", attempts);
    return 0;
}

void FlushInboundTransaction::do_command() { ZmDaemon::of(opaque)->flushCommand(); }

// If the name cannot be read, the handler leaves before cmChange, so the daemon keeps the manager
// it had. The change comes before updateCentralManager so that the update follows the new name.
void CMnotifyInboundTransaction::do_command() {
    stream->decode();
    if (!stream->route(host)) {
        dprintfx(D_ALWAYS, "CM_NOTIFY: Cannot receive CM name from master.\n");
        result = 0;
        return;
    }
    dprintfx(D_TRANSARRIVAL, "@@@ CM_Notify\n");
    dprintfx(D_JOB, "CM_NOTIFY: Received new central manager %s.\n", host.c_str());
    ZmDaemon* d = ZmDaemon::of(opaque);
    d->cmChange(host);
    d->managerLiaison().updateCentralManager();
}

// Follows the same order for the resource manager: read the host, record it with resdChange, then
// update; a failed read changes nothing.
void RESDnotifyInboundTransaction::do_command() {
    stream->decode();
    if (!stream->route(host)) {
        dprintfx(D_ALWAYS, "RESD_NOTIFY: Cannot receive Resource Manager name from master.\n");
        result = 0;
        return;
    }
    dprintfx(D_TRANSARRIVAL, "@@@ RESD_Notify\n");
    dprintfx(D_JOB, "RESD_NOTIFY: Received new resource manager %s.\n", host.c_str());
    ZmDaemon* d = ZmDaemon::of(opaque);
    d->resdChange(host);
    d->managerLiaison().updateResourceManager();
}
