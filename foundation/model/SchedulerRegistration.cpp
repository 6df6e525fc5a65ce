/*
 * Keeps the registered schedulers and delivers resource-manager events to them through
 * per-machine, per-port send queues. An event is encoded into one shared body on the queueing
 * thread, or later by the transaction that sends it; the transaction then writes the body and
 * waits for an acknowledgement. The given_up flag of a registration links the two sides: the
 * sending side sets it after the last failed attempt, and queueing and pending sends then skip
 * that registration until an event is queued to it directly. Each transaction holds a reference on
 * its registration, so removal from the list does not free one that still has sends pending.
 */
#include "model/SchedulerRegistration.h"

#include <mutex>

#include "base/dprintf.h"
#include "cmds/ResMgrCmds.h"
#include "model/RmEvent.h"
#include "net/Machine.h"
#include "route/Context.h"
#include "stream/ZvStream.h"

namespace {
std::mutex g_hook_lock;
RegistrationGiveUpHook g_hook;

void giveUp(SchedulerRegistration* r) {
    // Several queued events can fail for the same registration; the exchange lets only the first
    // one log and call the hook.
    if (r->given_up.exchange(1) != 0) return;
    dprintfx(D_ALWAYS, "Event delivery to scheduler \"%s\" on %s port %d given up after %d attempts.\n",
             r->id.c_str(), r->hostname.c_str(), r->port, RmEventOutboundTransaction::kAttempts);
    RegistrationGiveUpHook h;
    {
        std::lock_guard<std::mutex> g(g_hook_lock);
        // Copied under the lock and called outside it, so a hook may take its time or install
        // another hook without deadlocking on g_hook_lock.
        h = g_hook;
    }
    if (h) h(r);
}
}  // namespace

void zv_set_registration_give_up_hook(RegistrationGiveUpHook hook) {
    std::lock_guard<std::mutex> g(g_hook_lock);
    g_hook = std::move(hook);
}

// ---- the record

int SchedulerRegistration::routeFastPath(ZvStream& s) {
    // The order is the wire format, shared by encoding and decoding. Routing stops at the first
    // failure, so a failed decode can leave the later fields unchanged.
    return s.route(id) && s.route(hostname) && s.route(port) && s.route(registration_time);
}

void SchedulerRegistration::registerType() {
    // Every manager's constructor comes through here, so the flag keeps the allocator from being
    // added again.
    static std::once_flag once;
    std::call_once(once, [] {
        ContextFactory::add_context_allocator(ZV_SCHEDULER_REGISTRATION, &SchedulerRegistration::createNew);
    });
}

void SchedulerRegistration::copyFrom(const SchedulerRegistration& o) {
    id = o.id;
    hostname = o.hostname;
    port = o.port;
    registration_time = o.registration_time;
}

void SchedulerRegistration::queueEvent(RmEvent* e, int senderType, bool encodeNow) {
    // A registration without a host or a positive port has no queue to go to, and the event is
    // dropped silently.
    if (!e || hostname.length() == 0 || port <= 0) return;
    OutboundTransAction* t;
    if (encodeNow) {
        std::shared_ptr<const RmEventBody> body = zv_encode_rm_event_body(e, senderType);
        if (!body) return;
        t = new RmEventOutboundTransaction(body, this, senderType);
    } else {
        t = new RmEventOutboundTransaction(e, this, senderType);
    }
    // Cleared before queueing, because do_command and reInit stop at once while it is set. A
    // failed encoding returns earlier and leaves the flag as it was.
    given_up.store(0);
    Machine* m = Machine::get_machine(hostname.c_str());
    m->queueTransaction(port, t);
}

std::shared_ptr<const RmEventBody> zv_encode_rm_event_body(RmEvent* e, int senderType) {
    // Encoded for the current protocol, whatever peer the calling thread serves.
    Machine* saved = zv_current_peer();
    zv_set_current_peer(nullptr);
    std::shared_ptr<RmEventBody> body;
    // A try that outgrows its buffer is not a failure of the event: the next is larger.
    zv::QuietRouteFailures quiet;
    // Buffers grow fourfold from 4096 bytes to 1 GiB, with a fresh stream for each try. An event
    // needing 5000 bytes fails at 4096 and fits at 16384.
    for (size_t cap = 1 << 12; cap <= (size_t(1) << 30); cap *= 4) {
        XdrMemStream s(cap);
        s.encode();
        s.setRouteFlag(zv_route_word(senderType, ZV_ROUTE_RESMGR, CMD_RmApiEvent));
        if (zv::encodeRmEvent(s, e)) {
            body = std::make_shared<RmEventBody>();
            // Only the bytes written so far are kept, not the whole buffer.
            body->bytes.assign(s.buffer(), s.buffer() + s.position());
            body->name = e->eventName();
            break;
        }
    }
    // The loop leaves by break, not return, so the calling thread gets its peer back on success
    // and on failure.
    zv_set_current_peer(saved);
    if (!body) dprintfx(D_ALWAYS, "RmApiEvent: cannot encode %s.\n", e->eventName());
    return body;
}

int RmRegistrationParms::route(ZvStream& s) { return CmdParms::route(s) && s.route(unregister); }

// ---- 203

RmEventOutboundTransaction::RmEventOutboundTransaction(std::shared_ptr<const RmEventBody> body,
                                                       SchedulerRegistration* r, int sender)
    : OutboundTransAction(CMD_RmApiEvent, ZV_STREAM_SOCKET), body_(std::move(body)), reg_(r) {
    senderType = sender;
    receiverType = ZV_ROUTE_RESMGR;
    reg_->get_ref(nullptr);
}

RmEventOutboundTransaction::RmEventOutboundTransaction(RmEvent* e, SchedulerRegistration* r, int sender)
    : OutboundTransAction(CMD_RmApiEvent, ZV_STREAM_SOCKET), event_(e), reg_(r) {
    senderType = sender;
    receiverType = ZV_ROUTE_RESMGR;
    // The event is encoded only when it is sent, so it must outlive the caller's own reference.
    event_->get_ref(nullptr);
    reg_->get_ref(nullptr);
}

RmEventOutboundTransaction::~RmEventOutboundTransaction() {
    if (event_) event_->rel_ref(nullptr);
    reg_->rel_ref(nullptr);
}

void RmEventOutboundTransaction::set_thread_control() { zv_lose_control(); }

void RmEventOutboundTransaction::do_command() {
    // Events queued before the registration was given up still arrive here; they end without
    // touching the stream, and reInit refuses to repeat them.
    if (reg_->given_up.load()) {
        result = 0;
        return;
    }
    // The body is kept in the transaction, so a retry sends the same bytes without encoding the
    // event again.
    if (!body_) body_ = zv_encode_rm_event_body(event_, senderType);
    if (!body_) {
        result = 0;
        return;
    }
    stream->encode();
    // xdr_opaque takes a non-const pointer for both directions; on an encoding stream it only
    // reads, so the body shared with other transactions stays unchanged.
    std::vector<char>& b = const_cast<std::vector<char>&>(body_->bytes);
    if (!xdr_opaque(stream->xdr(), b.data(), static_cast<u_int>(b.size())) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "RmApiEvent: cannot send %s to %s on %s.\n", body_->name.c_str(), reg_->id.c_str(),
                 reg_->hostname.c_str());
        result = 0;
        return;
    }
    int ack = -1;
    stream->decode();
    // After the switch to decoding, skiprecord moves to the start of the reply record. The value
    // of ack is not examined: its arrival is the acknowledgement.
    if (!stream->skiprecord() || !stream->route(ack)) {
        dprintfx(D_ALWAYS, "RmApiEvent: no acknowledgement of %s from %s on %s.\n", body_->name.c_str(),
                 reg_->id.c_str(), reg_->hostname.c_str());
        result = 0;
    }
}

int RmEventOutboundTransaction::reInit(int attempts) {
    if (reg_->given_up.load()) return 0;
    // With kAttempts at 3, attempts of 1 or 2 allow another send, and 3 gives up the whole
    // registration, not just this event.
    if (attempts < kAttempts) return 1;
    giveUp(reg_);
    return 0;
}

// ---- 225

EventQueueDisabledOutboundTransaction::EventQueueDisabledOutboundTransaction(SchedulerRegistration* r)
    : OutboundTransAction(CMD_EventQueueDisabled, ZV_STREAM_SOCKET), reg_(r) {
    receiverType = ZV_ROUTE_RESMGR;
    reg_->get_ref(nullptr);
}

EventQueueDisabledOutboundTransaction::~EventQueueDisabledOutboundTransaction() { reg_->rel_ref(nullptr); }

void EventQueueDisabledOutboundTransaction::set_thread_control() { zv_lose_control(); }

void EventQueueDisabledOutboundTransaction::do_command() {
    stream->encode();
    if (!reg_->routeFastPath(*stream) || !stream->endofrecord(TRUE)) result = 0;
}

// ---- the manager

namespace zv {
void initRegistrationList(ContextList<SchedulerRegistration>& l) {
    l.deleteOnRemove = 0;
    l.locateExisting = 0;
    // Inserting takes a reference, so callers of addSchedulerRegistration keep their own.
    l.refOnInsert = 1;
}
}  // namespace zv

SchedulerRegistrationManager::SchedulerRegistrationManager() {
    SchedulerRegistration::registerType();
    zv::initRegistrationList(list_);
}

SchedulerRegistrationManager::~SchedulerRegistrationManager() { list_.clearList(); }

SchedulerRegistration* SchedulerRegistrationManager::getSchedulerRegistration(const string& id) {
    ContextList<SchedulerRegistration>::cursor_t c = nullptr;
    while (SchedulerRegistration* r = list_.next(c))
        if (r->id == id) return r;
    return nullptr;
}

void SchedulerRegistrationManager::addSchedulerRegistration(SchedulerRegistration* r) {
    if (!r) return;
    if (SchedulerRegistration* old = getSchedulerRegistration(r->id)) {
        // Adding the same object again must stop here: removing it first could drop the last
        // reference before the insertion below.
        if (old == r) return;
        list_.delete_elem(old);
    }
    list_.insert_last(r);
}

bool SchedulerRegistrationManager::removeSchedulerRegistration(const string& id) {
    SchedulerRegistration* r = getSchedulerRegistration(id);
    if (!r) return false;
    list_.delete_elem(r);
    return true;
}

void SchedulerRegistrationManager::replaceSchedulerRegistrations(ContextList<SchedulerRegistration>& l) {
    // The old registrations go first, so l must not be this manager's own list: it would be
    // emptied before anything could move.
    destroySchedulerRegistrations();
    while (l.number() > 0) {
        SchedulerRegistration* r = l.list.delete_first();
        if (!r) continue;
        // The reference the given list held moves to ours.
        list_.list.insert_last(r);
    }
}

void SchedulerRegistrationManager::destroySchedulerRegistrations() { list_.clearList(); }

namespace {
// The one test for delivery, shared by both queueing methods and anyReceiver so that they agree on
// who gets events.
bool receives(const SchedulerRegistration* r) {
    return r->event_queue_enabled && !r->given_up.load() && r->hostname.length() && r->port > 0;
}
}  // namespace

void SchedulerRegistrationManager::queueEvent(RmEvent* e, bool encodeNow) {
    if (!e) return;
    std::shared_ptr<const RmEventBody> body;
    ContextList<SchedulerRegistration>::cursor_t c = nullptr;
    while (SchedulerRegistration* r = list_.next(c)) {
        if (!receives(r)) continue;
        Machine* m = Machine::get_machine(r->hostname.c_str());
        if (!encodeNow) {
            // Here every transaction encodes the event for itself when it runs, so later changes
            // to the event's objects can show in what is sent.
            m->queueTransaction(r->port, new RmEventOutboundTransaction(e, r, senderType));
            continue;
        }
        // Encoded when the first receiver is found, then shared by the rest; with no receivers
        // nothing is encoded. If it fails, no registration can get the event, so the walk ends.
        if (!body) body = zv_encode_rm_event_body(e, senderType);
        if (!body) return;
        m->queueTransaction(r->port, new RmEventOutboundTransaction(body, r, senderType));
    }
}

// Unlike queueEvent of a single registration, this does not clear given_up, so a registration
// given up before stays skipped.
void SchedulerRegistrationManager::queueBody(const std::shared_ptr<const RmEventBody>& body) {
    if (!body) return;
    ContextList<SchedulerRegistration>::cursor_t c = nullptr;
    while (SchedulerRegistration* r = list_.next(c)) {
        if (!receives(r)) continue;
        Machine::get_machine(r->hostname.c_str())
            ->queueTransaction(r->port, new RmEventOutboundTransaction(body, r, senderType));
    }
}

// The answer holds only for the moment: a sending transaction can set given_up right after it.
bool SchedulerRegistrationManager::anyReceiver() {
    ContextList<SchedulerRegistration>::cursor_t c = nullptr;
    while (SchedulerRegistration* r = list_.next(c))
        if (receives(r)) return true;
    return false;
}
