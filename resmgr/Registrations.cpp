// Registrations of outside schedulers: the file-backed manager, the registration
// list 210 to the schedulers, RegisterScheduler 202 and EventQueueDisabled 225.
#include "Registrations.h"

#include <errno.h>
#include <time.h>

#include "ResMgrDaemon.h"
#include "Transactions.h"
#include "base/UserDb.h"
#include "base/dprintf.h"
#include "cmds/ResMgrCmds.h"
#include "model/RmEvent.h"
#include "stream/ZvStream.h"

namespace {
const char* const kLoadVersion =
    "rmdSchedulerRegistrationManager::doLoadSchedulerRegistrations() ERROR routing version\n";
const char* const kLoadList =
    "rmdSchedulerRegistrationManager::doLoadSchedulerRegistrations() ERROR routing registrations\n";
const char* const kSaveVersion =
    "rmdSchedulerRegistrationManager::doSaveSchedulerRegistrations() ERROR routing version\n";
const char* const kSaveList =
    "rmdSchedulerRegistrationManager::doSaveSchedulerRegistrations() ERROR routing registrations\n";
}  // namespace

// A null cursor starts the walk and each next() moves it on; a null return ends the loop, so an
// empty list prints nothing.
void printSchedulerRegistrations(ContextList<SchedulerRegistration>& l) {
    ContextList<SchedulerRegistration>::cursor_t c = nullptr;
    while (SchedulerRegistration* r = l.next(c))
        dprintfx(0x20000, "Scheduler <id=\"%s\", hostname=\"%s\", port=%d>\n", r->id.c_str(),
                 r->hostname.c_str(), r->port);
}

rmdSchedulerRegistrationManager::rmdSchedulerRegistrationManager() = default;

rmdSchedulerRegistrationManager::~rmdSchedulerRegistrationManager() { file_.close(); }

// Brings list_ in line with the file. Callers open file_ first and close it afterwards, on failure
// too. A new file empties the list in memory and is written at once, so later loads find a valid
// empty list.
bool rmdSchedulerRegistrationManager::reread() {
    if (file_.isNew()) {
        dprintfx(0x20000,
                 "Scheduler registration file is new and will be initialized to contain no registrations.\n");
        destroySchedulerRegistrations();
        return save();
    }
    // Loading goes into a temporary list, so a failed load leaves list_ as it was.
    ContextList<SchedulerRegistration> tmp;
    zv::initRegistrationList(tmp);
    dprintfx(0x20000, "Loading scheduler registrations.\n");
    bool ok = file_.load(tmp, kLoadVersion, kLoadList);
    if (ok) {
        // The disabled marks live in memory only: keep them for the registrations
        // that are still the same.
        ContextList<SchedulerRegistration>::cursor_t c = nullptr;
        // The lookup still reads the old list_, so the marks must be copied before the replacement
        // below. With registration_time 100 on both sides a disabled queue stays disabled; if the
        // file now says 200, the scheduler has registered anew and the old mark is not carried
        // over.
        while (SchedulerRegistration* r = tmp.next(c))
            if (SchedulerRegistration* old = getSchedulerRegistration(r->id))
                if (old->registration_time == r->registration_time)
                    r->event_queue_enabled = old->event_queue_enabled;
        replaceSchedulerRegistrations(tmp);
    }
    // Runs after a failed load as well, so that a partly filled list is emptied too.
    tmp.clearList();
    return ok;
}

bool rmdSchedulerRegistrationManager::save() {
    dprintfx(0x20000, "Saving scheduler registrations.\n");
    return file_.save(list_, kSaveVersion, kSaveList);
}

// The list is printed whether or not reread() succeeded, so after a failure the log shows what is
// still held in memory.
bool rmdSchedulerRegistrationManager::loadSchedulerRegistrations() {
    if (!file_.open()) {
        dprintfx(D_ALWAYS, "loadSchedulerRegistration() ERROR - Stream is not available.\n");
        return false;
    }
    bool ok = reread();
    printSchedulerRegistrations(list_);
    file_.close();
    return ok;
}

// The file stays open from the re-read to the save, so the change is applied to what the file
// holds now and not to an older copy in memory.
bool rmdSchedulerRegistrationManager::add(SchedulerRegistration* r) {
    if (!file_.open()) {
        dprintfx(D_ALWAYS, "addSchedulerRegistration() ERROR - Stream is not available.\n");
        return false;
    }
    if (!reread()) {
        file_.close();
        return false;
    }
    // Looked up only after reread(), which may have replaced the objects in the list; a pointer
    // taken earlier could be stale.
    SchedulerRegistration* old = getSchedulerRegistration(r->id);
    // The extra reference keeps the replaced registration alive until the save has succeeded or it
    // has been put back.
    if (old) old->get_ref(nullptr);
    // The base class is named explicitly because this class's override calls add() and would
    // recurse without end.
    SchedulerRegistrationManager::addSchedulerRegistration(r);
    bool ok = save();
    if (!ok) {
        // Not saved: memory goes back to what the file holds.
        list_.delete_elem(r);
        // The old registration returns at the end of the list, so the order in memory can differ
        // from the order before the call.
        if (old) list_.insert_last(old);
    }
    // Dropped only after the possible reinsertion, where the list takes its own reference.
    if (old) old->rel_ref(nullptr);
    file_.close();
    return ok;
}

// Follows the same steps as add(): open, re-read, change the list, save, and undo the change in
// memory if the save fails.
int rmdSchedulerRegistrationManager::remove(const string& id) {
    if (!file_.open()) {
        dprintfx(D_ALWAYS, "removeSchedulerRegistration() ERROR - Stream is not available.\n");
        return -1;
    }
    if (!reread()) {
        file_.close();
        return -1;
    }
    SchedulerRegistration* old = getSchedulerRegistration(id);
    // An unknown id returns 0 before any change, so the list is not saved again.
    if (!old) {
        file_.close();
        return 0;
    }
    old->get_ref(nullptr);
    // Qualified for the same reason as in add(): the override calls remove().
    SchedulerRegistrationManager::removeSchedulerRegistration(id);
    bool ok = save();
    if (!ok) list_.insert_last(old);
    old->rel_ref(nullptr);
    file_.close();
    return ok ? 1 : -1;
}

// ---- 210

SchedulerRegistrationOutboundTransaction::SchedulerRegistrationOutboundTransaction()
    : OutboundTransAction(CMD_SchedulerRegistrationCmd, ZV_STREAM_SOCKET) {
    senderType = ZV_ROUTE_RESMGR;
    receiverType = ZV_ROUTE_SCHEDD;
    zv::initRegistrationList(list_);
}

SchedulerRegistrationOutboundTransaction::~SchedulerRegistrationOutboundTransaction() { list_.clearList(); }

void SchedulerRegistrationOutboundTransaction::set_thread_control() { zv_lose_control(); }

// The order on the wire is list, action, end of record, and the receiver has to read it in that
// order. The first failure stops the sending and leaves result at 0.
void SchedulerRegistrationOutboundTransaction::do_command() {
    static const char* const kFn = "virtual void SchedulerRegistrationOutboundTransaction::do_command()";
    stream->encode();
    int saved = stream->updateMode;
    stream->updateMode = 1;
    result = list_.encodeFastPath(*stream);
    // Restored before result is tested, so the early return cannot leave the stream in the changed
    // mode.
    stream->updateMode = saved;
    if (!result) {
        dprintfx(0x20000, "%s: unable to send the list of SchedulerRegistration objects\n", kFn);
        return;
    }
    if (!stream->route(_scheduler_registration_action)) {
        dprintfx(0x20000, "%s: unable to send _scheduler_registration_action\n", kFn);
        // result still holds the success of the list at this point, so it has to be cleared by
        // hand.
        result = 0;
        return;
    }
    if (!stream->endofrecord(TRUE)) {
        dprintfx(0x20000, "%s: unable to send endofrecord\n", kFn);
        result = 0;
    }
}

// Builds one transaction for one machine. Action 0 sends this daemon's own entry followed by the
// registered schedulers, and also announces the machine m to the registered processes; other
// actions carry just the registration passed in, or an empty list if it is null.
void ResMgrDaemon::sendRegistrationList(ResMgrMachine* m, int action, SchedulerRegistration* only) {
    SchedulerRegistrationOutboundTransaction* t = new SchedulerRegistrationOutboundTransaction();
    if (action == 0) {
        SchedulerRegistration* mine = getMySchedulerRegistration();
        t->addSchedulerRegistration(mine);
        // getMySchedulerRegistration() returns a reference owned by the caller; the transaction's
        // list holds its own by now.
        mine->rel_ref(nullptr);
        // One hold of the lock covers both the copying of the list and the event, so both see the
        // same set of registrations.
        registrations.lock().p();
        ContextList<SchedulerRegistration>::cursor_t c = nullptr;
        while (SchedulerRegistration* r = registrations.list().next(c)) t->addSchedulerRegistration(r);
        dprintfx(0x20000, "Send ZVR_JOB_MGR_UP_EVENT to all registered processes.\n");
        RmEvent* up = RmEvent::allocate(RM_EVENT_JOBMGR_UP);
        static_cast<RmNameEvent*>(up)->name = m->name();
        if (eventTap) eventTap(up);
        // Queued directly on the registrations, since ResMgrDaemon::queueEvent() takes this same
        // lock itself. That is also why eventTap is called by hand above.
        registrations.queueEvent(up);
        up->rel_ref(nullptr);
        registrations.lock().v();
    } else if (only) {
        t->addSchedulerRegistration(only);
    }
    t->_scheduler_registration_action = action;
    m->queueTransaction(configInt("SCHEDD_STREAM_PORT"), t);
}

// ---- 202

void RmRegistrationInboundTransaction::do_command() {
    static const char* const kFn = "virtual void RmRegistrationInboundTransaction::do_command()";
    ResMgrDaemon* d = daemon();
    dprintfx(0x20000, "Got register for events command\n");
    dprintfx(0x20000000000ULL, "@@@ RegisterScheduler from %s\n", peer ? peer->name().c_str() : "?");
    RmRegistrationParms parms;
    SchedulerRegistration* reg = new SchedulerRegistration();
    // This reference keeps reg usable to the end of the method, whatever the registration list
    // does with its own.
    reg->get_ref(nullptr);
    // Answer codes: -1 the request could not be read, 0 done, 1 no valid user, 2 not an
    // administrator, 3 the id to remove is not registered, 4 the file could not be read or
    // written.
    int ack = -1;
    // Decides whether the connected machines are told about the request after the answer.
    bool checked = false;
    stream->decode();
    if (!parms.route(*stream)) {
        dprintfx(D_ALWAYS, "Could not receive registration parms, errno=%d.\n", errno);
    } else if (!reg->routeFastPath(*stream)) {
        dprintfx(D_ALWAYS, "Could not receive registration data, errno=%d.\n", errno);
    } else {
        // Who asks is the connection's authenticated user, not the name the request carries.
        unsigned uid = stream->peer_uid;
        string user = userNameOf(static_cast<uid_t>(uid));
        if (!stream->peer_authenticated || user.length() == 0) {
            dprintfx(D_ALWAYS, "%s User %s(%d) is not valid on this host.\n", kFn, parms.user_name.c_str(),
                     static_cast<int>(uid));
            ack = 1;
        } else if (!d->isAdministratorUid(uid)) {
            dprintfx(D_ALWAYS, "%s User %s(%d) is not a Zorvane administrator.\n", kFn, user.c_str(),
                     static_cast<int>(uid));
            ack = 2;
        } else if (parms.unregister) {
            // Set before the removal and cleared only when the file fails. An id that is not
            // registered therefore answers 3, yet the removal is still passed on to the connected
            // machines.
            checked = true;
            d->registrations.lock().p();
            int removed = d->registrations.remove(reg->id);
            d->registrations.lock().v();
            if (removed == 1) {
                ack = 0;
            } else if (removed == 0) {
                dprintfx(
                    D_ALWAYS,
                    "%s Request to unregister scheduler failed. Scheduler ID \"%s\" is not registered.\n",
                    kFn, reg->id.c_str());
                ack = 3;
            } else {
                ack = 4;
                checked = false;
            }
        } else {
            // Stamped on arrival, replacing any time the request carried. reread() and the disable
            // request compare this value to tell a new registration from an earlier one with the
            // same id.
            reg->registration_time = static_cast<long long>(::time(nullptr));
            dprintfx(0x20000, "Registering scheduler id=%s, hostname=%s, port=%d, registration_time=%lld\n",
                     reg->id.c_str(), reg->hostname.c_str(), reg->port, reg->registration_time);
            d->registrations.lock().p();
            bool added = d->registrations.add(reg);
            // Released before queueEvent() below, which takes the same lock.
            d->registrations.lock().v();
            if (!added) {
                dprintfx(D_ALWAYS, "%s Registration of scheduler \"%s\" could not be stored.\n", kFn,
                         reg->id.c_str());
                ack = 4;
            } else {
                checked = true;
                dprintfx(0x20000, "%s Send ZVR_ALL_MACHINES_EVENT.\n", kFn);
                RmEvent* all = RmEvent::allocate(RM_EVENT_ALL_MACHINES);
                all->text = reg->id;
                RmMachineEvent* me = static_cast<RmMachineEvent*>(all);
                for (ResMgrMachine* m : d->machines()) me->router.addHost(m);
                d->queueEvent(all);
                all->rel_ref(nullptr);
                ack = 0;
            }
        }
    }
    // The answer is sent on every path, including failed reads, and before the other machines are
    // informed.
    stream->encode();
    if (!stream->route(ack) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "Could not send ack after receiving registration data, errno=%d.\n", errno);
        result = 0;
    }
    if (checked) {
        for (ResMgrMachine* m : d->machines()) {
            // The machine's lock is held only to read the flag and is released before the list is
            // queued.
            m->lock().pr();
            bool connected = m->has(RESD_CONNECTED);
            m->lock().v();
            if (connected) d->sendRegistrationList(m, parms.unregister ? 2 : 1, reg);
        }
    }
    reg->rel_ref(nullptr);
}

// ---- 225

void EventQueueDisabledInboundTransaction::do_command() {
    static const char* const kFn = "virtual void EventQueueDisabledInboundTransaction::do_command()";
    ResMgrDaemon* d = daemon();
    dprintfx(0x20000000000ULL, "@@@ EventQueueDisabled from %s\n", peer ? peer->name().c_str() : "?");
    SchedulerRegistration received;
    stream->decode();
    if (!received.routeFastPath(*stream)) {
        dprintfx(D_ALWAYS, "%s: unable to receive scheduler_registration data\n", kFn);
        result = 0;
        return;
    }
    // Held until the end of the method because stored points into the list and is both read and
    // changed below.
    d->registrations.lock().p();
    SchedulerRegistration* stored = d->registrations.getSchedulerRegistration(received.id);
    // Only an administrator, a daemon of the cluster or the registration's own host
    // may disable its events.
    bool allowed = d->isAdministratorUid(stream->peer_uid) ||
                   (stream->peer_uid == 0 && d->isClusterMachine(peer)) ||
                   (stored && d->machineIs(peer, stored->hostname.c_str()));
    if (!allowed) {
        d->registrations.lock().v();
        refuse("the sender is neither an administrator, a daemon of the cluster nor the registration's host");
        return;
    }
    // A request older than the stored registration speaks of an earlier one and is ignored: with
    // 200 stored, 150 does nothing, while 200 disables the queue. A repeated request finds the
    // queue already disabled and changes nothing.
    if (stored && received.registration_time >= stored->registration_time && stored->event_queue_enabled) {
        dprintfx(D_ALWAYS,
                 "EventQueueDisabledInboundTransaction::do_command(): Starting ResourceMananagerUpRmEvent to "
                 "re-establish contact.\n");
        RmEvent* up = RmEvent::allocate(RM_EVENT_RESMGR_UP);
        up->text = received.id;
        // Queued while the registration is still marked as enabled; the mark is cleared only
        // afterwards.
        stored->queueEvent(up, ZV_ROUTE_RESMGR);
        up->rel_ref(nullptr);
        stored->event_queue_enabled = 0;
        dprintfx(
            D_ALWAYS,
            "EventQueueDisabledInboundTransaction::do_command(): Event queue for scheduler %s on %s has been "
            "disabled.\n",
            stored->id.c_str(), stored->hostname.c_str());
    } else if (!stored && received.id.length()) {
        dprintfx(
            D_ALWAYS,
            "ERROR: EventQueueDisabledInboundTransaction::do_command(): Scheduler registration \"%s\" is not "
            "found in RMD. Possibly, RMD spool is not on NFS.\n",
            received.id.c_str());
    }
    d->registrations.lock().v();
}
