// Collector transactions: the reports and notices of schedulers (19, 22, 24) and node
// daemons (20, 120, 27), with the sender checks they share.
#include <errno.h>

#include <vector>

#include "ResMgrDaemon.h"
#include "Transactions.h"
#include "base/dprintf.h"
#include "model/RmEvent.h"
#include "stream/ZvStream.h"

RmInbound::RmInbound(ZvStream& s, Machine* p) : InboundTransAction(s, p) {}

// The casts are static and checked by nothing at run time, so these transactions may run only
// where opaque is a ResMgrDaemon.
ResMgrDaemon* RmInbound::daemon() const {
    return static_cast<ResMgrDaemon*>(static_cast<ZvNetProcess*>(opaque));
}

// Prefers the configured machine that matches the peer, so that state lands on the daemon's own
// object. Otherwise the peer itself is used, which is null when there is no peer.
ResMgrMachine* RmInbound::machine() const {
    ResMgrDaemon* d = daemon();
    ResMgrMachine* m = d ? d->configuredMachine(peer) : nullptr;
    return m ? m : static_cast<ResMgrMachine*>(peer);
}

// Returns 1 so that a commandFilter can pass the value straight on as its refusal. It also sets
// result to 1, whereas a failed read or write in this file sets 0.
int RmInbound::refuse(const char* why) {
    dprintfx(D_ALWAYS, "Command %d (%s) from %s (uid %u) refused: %s.\n",
             zv_route_command(stream->routeFlag()), transaction_name(zv_route_command(stream->routeFlag())),
             peer ? peer->name().c_str() : "?", stream->peer_uid, why);
    result = 1;
    return 1;
}

void InboundColTransAction::log_trans_start() {
    ResMgrMachine* m = machine();
    if (!m) {
        dprintfx(D_ALWAYS, "InboundColTransAction created with zvmachine NULL.\n");
        return;
    }
    m->lock().p();
    // Any sender that gets this far is marked as known, under the machine's lock because other
    // threads change the same flag word.
    m->resd_flags |= RESD_KNOWN;
    m->lock().v();
}

int ScheddInbound::commandFilter() {
    return daemon()->isSchedulerHost(peer) ? 0 : refuse("the sender is not a configured scheduler host");
}

int ScheddResetCommand::commandFilter() {
    return daemon()->isSchedulerHost(peer) ? 0 : refuse("the sender is not a configured scheduler host");
}

int StartdInbound::commandFilter() {
    return daemon()->isStartdHost(peer) ? 0 : refuse("the sender is not a configured node daemon host");
}

namespace {
void arrival(const char* what, ResMgrMachine* m) {
    dprintfx(0x20000000000ULL, "@@@ %s from %s\n", what, m ? m->name().c_str() : "?");
}
}  // namespace

// ---- 19

void ScheddInfoInboundTransaction::set_thread_control() { zv_lose_control(); }

void ScheddInfoInboundTransaction::do_command() {
    ResMgrMachine* m = machine();
    std::vector<char> buffer;
    stream->decode();
    if (!stream->routeBytes(buffer)) {
        dprintfx(D_ALWAYS, "Cannot receive context buffer from schedd at %s\n", m->name().c_str());
        result = 0;
        return;
    }
    arrival("ScheddInfo", m);
    // Called with no lock taken here; the buffer is handed over still encoded, and its decoding
    // belongs to the machine object.
    m->scheddInfo(buffer);
}

// ---- 20

void StartdInfoInboundTransaction::set_thread_control() { zv_lose_control(); }

void StartdInfoInboundTransaction::do_command() {
    ResMgrMachine* m = machine();
    std::vector<char> buffer;
    stream->decode();
    if (!stream->routeBytes(buffer)) {
        dprintfx(D_ALWAYS, "Cannot receive context buffer from startd at %s\n", m->name().c_str());
        result = 0;
        return;
    }
    arrival("StartdInfo", m);
    m->startdInfo(buffer);
}

// ---- 120

void SendAllAdaptersInboundTransaction::set_thread_control() { zv_lose_control(); }

void SendAllAdaptersInboundTransaction::do_command() {
    ResMgrMachine* m = machine();
    std::vector<char> buffer;
    stream->decode();
    if (!stream->routeBytes(buffer)) {
        dprintfx(D_ALWAYS,
                 "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n",
                 m->name().c_str());
        result = 0;
        return;
    }
    arrival("SendAllAdapters", m);
    m->sendAllAdapters(buffer);
}

// ---- 24

void ScheddShutdownCommand::do_command() {
    ResMgrMachine* m = machine();
    dprintfx(D_ALWAYS, "@@@ ScheddShutdown from %s\n", m->name().c_str());
    ResMgrDaemon* d = daemon();
    // The queue lock is taken before the machine's lock, here and in ScheddReset. Taking them the
    // other way round elsewhere could deadlock.
    d->update_queues_lock.p();
    m->lock().p();
    m->time_stamp = ResMgrMachine::now();
    m->set_connected(0);
    // Skipped for a scheduler that is not marked as up, so a repeated notice does not run the
    // shutdown work for it.
    if (m->has(RESD_SCHEDD_UP)) m->schedd_down();
    d->update_queues_lock.v();
    m->lock().v();
}

// ---- 27

void StartdShutdownCommand::do_command() {
    ResMgrMachine* m = machine();
    dprintfx(D_ALWAYS, "@@@ StartdShutdown from %s\n", m->name().c_str());
    m->lock().p();
    m->time_stamp = ResMgrMachine::now();
    m->set_startd_running(0);
    m->resd_flags &= ~RESD_STARTD_UP;
    m->set_startd_state(string("Down"));
    m->lock().v();
    dprintfx(0x20000, "Send ZVR_MACHINE_DOWN_EVENT for machine %s to all registered processes.\n",
             m->name().c_str());
    RmEvent* e = RmEvent::allocate(RM_EVENT_MACHINE_DOWN);
    static_cast<RmNameEvent*>(e)->name = m->name();
    daemon()->queueEvent(e);
    // Gives up this method's own reference once the event has been queued.
    e->rel_ref(nullptr);
}

// ---- 22

void ScheddResetCommand::do_command() {
    ResMgrMachine* m = machine();
    ResMgrDaemon* d = daemon();
    dprintfx(0x20000, "Got ScheddReset command from %s\n", m->name().c_str());
    arrival("ScheddReset", m);
    m->lock().p();
    m->resd_flags |= RESD_KNOWN;
    // The value is copied under the lock, so the test and the log line below run without holding
    // it.
    int fenced = m->schedd_fenced;
    m->lock().v();
    if (fenced) {
        dprintfx(D_ALWAYS, "ScheddReset command for \"%s\" discarded. Schedd has been fenced.\n",
                 m->name().c_str());
        return;
    }
    d->keySets.lock().p();
    JobKeySet* k = d->keySets.getJobKeySet(m->name());
    // The start is copied while the key sets are locked; after the release k serves only as a null
    // test and is not followed again.
    int start = k ? k->_job_key_range_start : 0;
    d->keySets.lock().v();
    if (!k) {
        dprintfx(D_ALWAYS, "Request for job key range for %s failed.\n", m->name().c_str());
        return;
    }
    stream->encode();
    // The answer goes out before any state changes, so a scheduler that could not be reached is
    // not marked as connected.
    if (!stream->route(start) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "Could not send job key range to job manager daemon on %s, errno=%d.\n",
                 m->name().c_str(), errno);
        result = 0;
        return;
    }
    d->update_queues_lock.p();
    m->lock().p();
    m->schedd_state = 0;
    m->set_connected(1);
    m->schedd_reset(22);
    // The queue lock is released first; the machine's lock is held until the end, so the new state
    // and the reset appear as one step to others who take it.
    d->update_queues_lock.v();
    m->lock().v();
}
