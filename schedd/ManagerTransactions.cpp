// Resets and machine updates to the central manager and the resource manager.
#include "ManagerTransactions.h"

#include <ctime>

#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "cmds/ManagerCmds.h"
#include "net/Machine.h"
#include "route/Element.h"
#include "stream/ZvStream.h"

// Sends the scheduler's resets and machine updates and watches whether the central manager
// answers. An update snapshots the step counts under a lock, encodes them behind the own machine
// record when its transaction is built, and queues the bytes. What do_command or reInit learns
// about the central manager's answer feeds a silence clock, which is checked before the next
// update to it is queued; a silence beyond the configured timeout is reported once to the local
// master. A do_command touches result just to set it to 0 on failure.
void ResetCMOutboundTransaction::do_command() {
    if (!stream->endofrecord(TRUE)) result = 0;
}

namespace {
// Gives 1 to have a reset sent again and 0 to drop it once shutdown has begun. A null daemon
// counts as not shutting down, so it gives 1.
int retryUnlessShuttingDown(ZmDaemon* d) { return d && d->shuttingDown() ? 0 : 1; }
}  // namespace

int ResetCMOutboundTransaction::reInit(int) { return retryUnlessShuttingDown(daemon_); }

int ResetResMgrOutboundTransaction::reInit(int) { return retryUnlessShuttingDown(daemon_); }

void ResetResMgrOutboundTransaction::do_command() {
    static const char* const kFn = "virtual void ResetResMgrOutboundTransaction::do_command()";
    const char* host = machine() ? machine()->name().c_str() : "";
    dprintfx(D_JOB, "%s: Sending request for job key range to resource manager daemon on %s.\n", kFn, host);
    int base = 0;
    if (!stream->endofrecord(TRUE)) {
        result = 0;
    } else {
        // The stream is turned to reading and moved to the start of the answer before the key base
        // is read. If a step fails, the return below keeps the preset 0 from being installed as a
        // key base.
        stream->decode();
        if (!stream->skiprecord() || !stream->route(base)) result = 0;
    }
    if (!result) {
        dprintfx(D_ALWAYS, "%s: Cannot receive job key range from resource manager daemon on %s.\n", kFn,
                 host);
        return;
    }
    dprintfx(D_JOB, "%s: Setting job key range to %08x.\n", kFn, static_cast<unsigned>(base));
    daemon_->dispatch().setJobKeyBase(static_cast<unsigned>(base));
}

void CMtimeoutOutboundTransaction::do_command() {
    stream->encode();
    if (!stream->route(cm_) || !stream->endofrecord(TRUE)) result = 0;
}

// Encodes the whole datum now, so a later change to the machine or the counts does not alter an
// update that is already queued.
SendZvMachineOutboundTransaction::SendZvMachineOutboundTransaction(ZmDaemon& d, Machine* m, const int* counts,
                                                                   int receiver)
    : OutboundTransAction(CMD_ScheddInfo, ZV_STREAM_SOCKET), daemon_(d) {
    senderType = ZV_ROUTE_SCHEDD;
    receiverType = receiver;
    setMachine(nullptr);
    XdrMemStream mem(1 << 16);
    mem.encode();
    // The route word is built from both ends and the command, so senderType and receiverType have
    // to be set before this.
    mem.setRouteFlag(zv_route_word(senderType, receiverType, CMD_ScheddInfo));
    Element* e = m;
    bool ok = mem.route(e) != 0;
    for (int i = 0; ok && i < kMachineCountFields; ++i) {
        int v = counts[i];
        ok = mem.route(v) != 0;
    }
    mem.setRouteFlag(0);
    if (!ok) dprintfx(D_ALWAYS, "SendZvMachine: Failed to buffer machine context.\n");
    buffer_.assign(mem.buffer(), mem.buffer() + mem.position());
}

void SendZvMachineOutboundTransaction::do_command() {
    static const char* const kFn = "virtual void SendZvMachineOutboundTransaction::do_command()";
    if (!stream->routeBytes(buffer_)) {
        dprintfx(D_ALWAYS, "SendZvMachine: Failed to send machine context to central manager.\n");
        result = 0;
    } else if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "SendZvMachine: Failed to send endofrecord to central manager.\n");
        result = 0;
    }
    int interval = -1;
    stream->decode();
    bool answered = stream->skiprecord() && stream->route(interval);
    // Told on success and failure alike: true stops the silence clock, false starts it unless it
    // is already running.
    daemon_.managerLiaison().centralManagerAnswered(answered);
    if (!answered) {
        dprintfx(D_FAIRSHARE | D_ALWAYS,
                 "FAIRSHARE_WARNING: %s: Failed to receive FAIR_SHARE_INTERVAL value from the CM.\n", kFn);
        result = 0;
        return;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: FAIR_SHARE_INTERVAL = %d in the CM.\n", kFn, interval);
    daemon_.fairShare().takeInterval(interval);
}

int SendZvMachineOutboundTransaction::reInit(int) {
    // do_command may have reported false already; a second false changes nothing, because the
    // start of a silence is kept.
    daemon_.managerLiaison().centralManagerAnswered(false);
    return 0;
}

void SendZvMachineResMgrOutboundTransaction::do_command() {
    if (!stream->routeBytes(buffer_)) {
        dprintfx(D_ALWAYS, "SendZvMachine: Failed to send machine context to resouce manager.\n");
        result = 0;
        return;
    }
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "SendZvMachine: Failed to send endofrecord to resource manager.\n");
        result = 0;
    }
}

// ---- daemon side

void ScheddManagers::resetCM() { d_.queueNegotiator(new ResetCMOutboundTransaction(d_)); }

void ScheddManagers::resetResMgr() { d_.queueResourceManager(new ResetResMgrOutboundTransaction(&d_)); }

void ScheddManagers::updateZvMachine() {
    int total = d_.stepCount();
    int c[kMachineCountFields] = {};
    d_.copyStepCounters(c);
    c[SMC_SCHEDD_STATE] = d_.state();
    c[SMC_TOTAL] = total;
    {
        // The counts are gathered before the lock is taken, so it is held just for the copy, and
        // machineCounts sees one whole set, not a mix of two.
        SemaphoreGuard g(machine_counts_lock_);
        for (int i = 0; i < kMachineCountFields; ++i) machine_counts_[i] = c[i];
    }
    if (total != 0) dprintfx(D_JOB, "updateZvMachine: Total job steps in ScheddTree: %d\n", total);
}

void ScheddManagers::updateCentralManager() {
    checkCentralManager();
    updateZvMachine();
    int c[kMachineCountFields];
    machineCounts(c);
    d_.queueCollector(new SendZvMachineOutboundTransaction(d_, d_.ownMachine(), c, ZV_ROUTE_CM));
}

void ScheddManagers::updateResourceManager() {
    updateZvMachine();
    int c[kMachineCountFields];
    machineCounts(c);
    d_.queueResourceManager(new SendZvMachineResMgrOutboundTransaction(d_, d_.ownMachine(), c));
}

void ScheddManagers::machineCounts(int* out) {
    SemaphoreGuard g(machine_counts_lock_);
    for (int i = 0; i < kMachineCountFields; ++i) out[i] = machine_counts_[i];
}

// ---- owed resets

void ScheddManagers::pleaseSendResetCM() {
    SemaphoreGuard g(send_reset_cm_lock_);
    send_reset_cm_ = true;
}
void ScheddManagers::resetSendResetCM() {
    SemaphoreGuard g(send_reset_cm_lock_);
    send_reset_cm_ = false;
}
bool ScheddManagers::doISendResetCM() {
    // The answer is a snapshot: another thread may set or clear the flag once the lock is
    // released.
    SemaphoreGuard g(send_reset_cm_lock_, SemaphoreGuard::READ);
    return send_reset_cm_;
}
void ScheddManagers::pleaseSendResetResmgr() {
    SemaphoreGuard g(send_reset_resmgr_lock_);
    send_reset_resmgr_ = true;
}
void ScheddManagers::resetSendResetResmgr() {
    SemaphoreGuard g(send_reset_resmgr_lock_);
    send_reset_resmgr_ = false;
}
bool ScheddManagers::doISendResetResmgr() {
    SemaphoreGuard g(send_reset_resmgr_lock_, SemaphoreGuard::READ);
    return send_reset_resmgr_;
}

// ---- remote central managers

void ScheddManagers::requestRemoteCMContacts() {
    Multicluster& mc = d_.multicluster();
    if (mc.isScaleAcrossMain()) {
        mc.requestRemoteCMContacts();
        return;
    }
    // Outside the main cluster, a machine asks only if it is inbound for the main one; with no
    // main cluster nothing is requested.
    string main = mc.scaleAcrossMainCluster();
    if (main.length() && mc.amIInboundMachine(main)) mc.requestRemoteCMContacts();
}

// ---- central manager silence

int ZmDaemon::centralManagerTimeout() { return configInt("CENTRAL_MANAGER_TIMEOUT"); }

// A silence is timed from its first failure: false at 100 and again at 160 leaves the start at
// 100. An answer clears the start and the told mark, so the next silence is reported anew.
void ScheddManagers::centralManagerAnswered(bool ok) {
    std::lock_guard<std::mutex> g(cm_watch_lock_);
    if (ok) {
        cm_silent_since_ = 0;
        cm_silence_told_ = false;
    } else if (cm_silent_since_ == 0) {
        cm_silent_since_ = static_cast<int64_t>(std::time(nullptr));
    }
}

void ScheddManagers::checkCentralManager() {
    int seconds;
    {
        std::lock_guard<std::mutex> g(cm_watch_lock_);
        if (cm_silent_since_ == 0 || cm_silence_told_) return;
        seconds = static_cast<int>(static_cast<int64_t>(std::time(nullptr)) - cm_silent_since_);
        // With a timeout of 300 and silence since 1000, a check at 1300 returns here and one at
        // 1301 goes on.
        if (seconds <= d_.centralManagerTimeout()) return;
        // Marked before the lock is released, so two threads checking at once cannot both report
        // this silence. cmRecovery runs after the release, so its logging and queuing do not hold
        // up centralManagerAnswered.
        cm_silence_told_ = true;
    }
    d_.cmRecovery(d_.centralManagerName(), seconds);
}

void ZmDaemon::cmRecovery(string cm_name, int seconds) {
    if (seconds <= centralManagerTimeout()) return;
    dprintfx(D_ALWAYS, "cmRecovery: CM \"%s\" timed out after %d seconds.\n", cm_name.c_str(), seconds);
    if (Machine* own = ownMachine())
        own->queueStreamMaster(new CMtimeoutOutboundTransaction(cm_name));
    else
        dprintfx(D_ALWAYS, "cmRecovery: Unable to queue CMtimeout to %s.\n", localHostName().c_str());
}
