// Scheduler registrations: an outside scheduler (or the resource manager itself)
// that receives resource-manager events, and the store of them with event delivery.
//
// SchedulerRegistration (context type 186) travels in the fast path as: id (string),
// host name (string), port (XDR int), registration time (XDR hyper). Its key is its
// id (string element); it matches a key of the same id.
//
// Delivery (queueEvent): each registration has one send queue, to its host and port
// (the machine's queue for that port). Every event is one RmApiEvent 203: XDR int
// context type, the event's fast path, end of record; the receiver answers one XDR
// int (any value) in a record of its own. An event whose sends fail three times gives
// the registration up: nothing more is sent to it, and the daemon's give-up hook is
// told (the daemons queue EventQueueDisabled 225 with the registration to the
// resource manager). A registration whose event queue is disabled (event queue
// enabled 0) gets nothing from queueEvent.
//
// Locks: the manager's lock ("scheduler_registrations") guards its list; callers hold
// it (write) around every manager operation, the manager takes none itself.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "CmdParms.h"
#include "ContextList.h"
#include "TransAction.h"
#include "base/zvstring.h"
#include "route/Context.h"
#include "sync/Semaphore.h"

class RmEvent;
class SchedulerRegistrationManager;

constexpr int ZV_SCHEDULER_REGISTRATION = 186;

class SchedulerRegistration : public Context {
public:
    SchedulerRegistration() = default;
    ~SchedulerRegistration() override = default;

    int sub_type() const override { return ZV_SCHEDULER_REGISTRATION; }
    string type_name() const override { return string("SchedulerRegistration"); }
    int routeFastPath(ZvStream& s) override;
    // The tagged form is the same fields (travels only inside lists of its own kind).
    int encode(ZvStream& s) override { return routeFastPath(s); }
    Element* key() override { return Element::allocate_string(id); }
    int matches(Element* k) override { return k && k->type() == ZV_STRING && k->to_string() == id; }

    static Context* createNew() { return new SchedulerRegistration(); }
    // Registers createNew for type 186 with the context factory (once).
    static void registerType();
    void schedulerHostname(const string& h) { hostname = h; }

    // Queues the event to this registration alone (a fresh delivery: a registration
    // given up before is tried again). senderType: the route word's sender.
    void queueEvent(RmEvent* e, int senderType, bool encodeNow = true);
    // Copies the routed fields (not the delivery state).
    void copyFrom(const SchedulerRegistration& o);

    string id;
    string hostname;
    int port = 0;
    long long registration_time = 0;
    // 0 after EventQueueDisabled (kept in memory only).
    int event_queue_enabled = 1;
    // Set when the delivery gave up (three failed sends of one event).
    std::atomic<int> given_up{0};
};

// Called once when the delivery to a registration gives up; the daemon queues
// EventQueueDisabled 225 with it. Default: a log line only.
using RegistrationGiveUpHook = std::function<void(SchedulerRegistration*)>;
void zv_set_registration_give_up_hook(RegistrationGiveUpHook hook);

// An event's RmApiEvent body (int context type, then its fast path), encoded once
// on the queueing thread, so the objects it carries are read under the caller's
// locks and every registration gets the same bytes. Null when it cannot be encoded.
struct RmEventBody {
    std::vector<char> bytes;
    string name;
};
std::shared_ptr<const RmEventBody> zv_encode_rm_event_body(RmEvent* e, int senderType);

// RmApiEvent 203 to one registration.
class RmEventOutboundTransaction : public OutboundTransAction {
public:
    RmEventOutboundTransaction(std::shared_ptr<const RmEventBody> body, SchedulerRegistration* r,
                               int senderType);
    // Encodes the event when it is sent (on the queue's thread), for callers that
    // hold locks the encoding takes (a job's steps).
    RmEventOutboundTransaction(RmEvent* e, SchedulerRegistration* r, int senderType);
    ~RmEventOutboundTransaction() override;
    void do_command() override;
    int reInit(int attempts) override;
    void set_thread_control() override;
    static constexpr int kAttempts = 3;

private:
    std::shared_ptr<const RmEventBody> body_;
    RmEvent* event_ = nullptr;
    SchedulerRegistration* reg_;
};

// EventQueueDisabled 225: the registration in its fast path; no answer. Sent at
// most four times.
class EventQueueDisabledOutboundTransaction : public OutboundTransAction {
public:
    explicit EventQueueDisabledOutboundTransaction(SchedulerRegistration* r);
    ~EventQueueDisabledOutboundTransaction() override;
    void do_command() override;
    int reInit(int attempts) override { return attempts <= 3 ? 1 : 0; }
    void set_thread_control() override;

private:
    SchedulerRegistration* reg_;
};

class SchedulerRegistrationManager {
public:
    SchedulerRegistrationManager();
    virtual ~SchedulerRegistrationManager();
    SchedulerRegistrationManager(const SchedulerRegistrationManager&) = delete;
    SchedulerRegistrationManager& operator=(const SchedulerRegistrationManager&) = delete;

    // Adds (the list takes a reference); a registration of the same id is replaced.
    virtual void addSchedulerRegistration(SchedulerRegistration* r);
    // Removes the registration of that id; true when there was one.
    virtual bool removeSchedulerRegistration(const string& id);
    // The given list's registrations replace the manager's; the given list ends empty.
    virtual void replaceSchedulerRegistrations(ContextList<SchedulerRegistration>& l);
    virtual void destroySchedulerRegistrations();

    // The registration with that id, or null (no reference taken).
    SchedulerRegistration* getSchedulerRegistration(const string& id);
    // Queues the event to every registration whose event queue is enabled and that
    // was not given up. encodeNow: encoded here, once (else on each send, see
    // RmEventOutboundTransaction).
    void queueEvent(RmEvent* e, bool encodeNow = true);
    // Queues a body encoded beforehand to the same registrations as queueEvent.
    void queueBody(const std::shared_ptr<const RmEventBody>& body);
    // True when some registration would be sent an event now.
    bool anyReceiver();

    Semaphore& lock() { return lock_; }
    ContextList<SchedulerRegistration>& list() { return list_; }
    // The route word's sender of the events (2 scheduler, 12 resource manager).
    int senderType = 0;

protected:
    Semaphore lock_{1, 0, 0};
    ContextList<SchedulerRegistration> list_;
};

// The parameters of RegisterScheduler 202: the CmdParms part (user name, user id),
// then an XDR int unregister flag (non-zero: unregister).
class RmRegistrationParms : public CmdParms {
public:
    RmRegistrationParms() : CmdParms(0) {}
    int route(ZvStream& s) override;
    int unregister = 0;
};

namespace zv {
// A new, empty registration list as the managers and the registration list keep
// them: delete-on-removal 0, list property 0, reference on insert 1.
void initRegistrationList(ContextList<SchedulerRegistration>& l);
}  // namespace zv
