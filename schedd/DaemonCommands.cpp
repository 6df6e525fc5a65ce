#include "DaemonCommands.h"

#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "stream/ZvStream.h"

void ConfigWriteTransaction::log_trans_start() {
    ZmDaemon* d = ZmDaemon::of(opaque);
    if (!d) return;
    // Give up the worker's read hold before asking for the write hold: two threads
    // that upgrade in place would wait for each other.
    d->configLock().v(fn_);
    dprintfx(D_LOCK, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n", fn_,
             d->configLock().state());
    d->configLock().p(fn_);
    dprintfx(D_LOCK, "%s: Got Configuration write lock, (Current state is %s)\n", fn_, d->configLock().state());
}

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

void DrainInboundTransaction::do_command() { ZmDaemon::of(opaque)->drainCommand(false); }

void ResumeInboundTransaction::do_command() { ZmDaemon::of(opaque)->resumeCommand(); }

void FlushInboundTransaction::do_command() { ZmDaemon::of(opaque)->flushCommand(); }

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
    d->updateCentralManager();
}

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
    d->updateResourceManager();
}
