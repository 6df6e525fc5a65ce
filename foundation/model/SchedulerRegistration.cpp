#include "model/SchedulerRegistration.h"

#include <mutex>

#include "base/dprintf.h"
#include "model/RmEvent.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

namespace {
std::mutex g_hook_lock;
RegistrationGiveUpHook g_hook;

void giveUp(SchedulerRegistration* r) {
    if (r->given_up.exchange(1) != 0) return;
    dprintfx(D_ALWAYS, "Event delivery to scheduler \"%s\" on %s port %d given up after %d attempts.\n",
             r->id.c_str(), r->hostname.c_str(), r->port, RmEventOutboundTransaction::kAttempts);
    RegistrationGiveUpHook h;
    {
        std::lock_guard<std::mutex> g(g_hook_lock);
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
    return s.route(id) && s.route(hostname) && s.route(port) && s.route(registration_time);
}

void SchedulerRegistration::registerType() {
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

void SchedulerRegistration::queueEvent(RmEvent* e, int senderType) {
    if (!e || hostname.length() == 0 || port <= 0) return;
    given_up.store(0);
    Machine* m = Machine::get_machine(hostname.c_str());
    m->queueTransaction(port, new RmEventOutboundTransaction(e, this, senderType));
}

int RmRegistrationParms::route(ZvStream& s) { return CmdParms::route(s) && s.route(unregister); }

// ---- 203

RmEventOutboundTransaction::RmEventOutboundTransaction(RmEvent* e, SchedulerRegistration* r, int sender)
    : OutboundTransAction(CMD_RmApiEvent, ZV_STREAM_SOCKET), event_(e), reg_(r) {
    senderType = sender;
    receiverType = ZV_ROUTE_RESMGR;
    event_->get_ref(nullptr);
    reg_->get_ref(nullptr);
}

RmEventOutboundTransaction::~RmEventOutboundTransaction() {
    event_->rel_ref(nullptr);
    reg_->rel_ref(nullptr);
}

void RmEventOutboundTransaction::set_thread_control() { zv_lose_control(); }

void RmEventOutboundTransaction::do_command() {
    if (reg_->given_up.load()) {
        result = 0;
        return;
    }
    stream->encode();
    if (!zv::encodeRmEvent(*stream, event_) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "RmApiEvent: cannot send %s to %s on %s.\n", event_->eventName(), reg_->id.c_str(),
                 reg_->hostname.c_str());
        result = 0;
        return;
    }
    int ack = -1;
    stream->decode();
    if (!stream->skiprecord() || !stream->route(ack)) {
        dprintfx(D_ALWAYS, "RmApiEvent: no acknowledgement of %s from %s on %s.\n", event_->eventName(),
                 reg_->id.c_str(), reg_->hostname.c_str());
        result = 0;
    }
}

int RmEventOutboundTransaction::reInit(int attempts) {
    if (reg_->given_up.load()) return 0;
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
    destroySchedulerRegistrations();
    while (l.number() > 0) {
        SchedulerRegistration* r = l.list.delete_first();
        if (!r) continue;
        // The reference the given list held moves to ours.
        list_.list.insert_last(r);
    }
}

void SchedulerRegistrationManager::destroySchedulerRegistrations() { list_.clearList(); }

void SchedulerRegistrationManager::queueEvent(RmEvent* e) {
    if (!e) return;
    ContextList<SchedulerRegistration>::cursor_t c = nullptr;
    while (SchedulerRegistration* r = list_.next(c)) {
        if (!r->event_queue_enabled || r->given_up.load()) continue;
        if (r->hostname.length() == 0 || r->port <= 0) continue;
        Machine* m = Machine::get_machine(r->hostname.c_str());
        m->queueTransaction(r->port, new RmEventOutboundTransaction(e, r, senderType));
    }
}
