/*
 * Reports the scheduler's job and step changes to registered processes and maintains the list of
 * those processes. The event functions build an event and pass it to queue(), which hands it to
 * one shared registration manager under that manager's lock. The registration command, accepted
 * only from the resource manager host, changes the list under the same lock. Newly added
 * registrations then get a picture of the existing jobs, sent after the lock is released.
 */
#include "ResMgrEvents.h"

#include <mutex>
#include <vector>

#include "ZmDaemon.h"
#include "ZmModel.h"
#include "base/dprintf.h"
#include "model/RmEvent.h"
#include "model/SchedulerRegistration.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

SchedulerRegistrationManager& zv_schedd_registrations() {
    // The first call builds the manager, and the language makes that happen once even with several
    // threads. It is not deleted, so it outlives other static objects at exit.
    static SchedulerRegistrationManager* m = [] {
        auto* r = new SchedulerRegistrationManager();
        r->senderType = ZV_ROUTE_SCHEDD;
        return r;
    }();
    return *m;
}

// Empty unless someone sets it. queue() calls it with the event before taking the manager's lock,
// while the event is still referenced.
std::function<void(RmEvent*)> zv_schedd_event_tap;

namespace {
// Jobs and steps are encoded when sent (the caller may hold their locks), as the
// central manager's reports are.
void queue(RmEvent* e) {
    // The tap must come first: the last line drops the reference that came with the event, and the
    // callers do not touch the event after this call.
    if (zv_schedd_event_tap) zv_schedd_event_tap(e);
    SchedulerRegistrationManager& r = zv_schedd_registrations();
    r.lock().p();
    r.queueEvent(e, false);
    r.lock().v();
    e->rel_ref(nullptr);
}

// Every job of this scheduler, to one registration (AllJobs).
void sendAllJobs(ZmDaemon* d, SchedulerRegistration* reg) {
    static const char* const tag = "sendAllJobs(SchedulerRegistration*)";
    RmJobsEvent* e = static_cast<RmJobsEvent*>(RmEvent::allocate(RM_EVENT_ALL_JOBS));
    e->text = reg->id;
    std::vector<ScheddJob*> jobs;
    // The walk only collects entries that hold a job and takes a reference on each. The event is
    // filled afterwards, with the references keeping the entries alive in between.
    d->forEachJob([&](ScheddJob* j) {
        if (j->job) {
            j->get_ref(tag);
            jobs.push_back(j);
        }
    });
    for (ScheddJob* j : jobs) {
        e->addJob(j->job);
        j->rel_ref(tag);
    }
    if (!jobs.empty())
        dprintfx(D_FULLDEBUG, "Send ZVR_ALL_JOBS_EVENT to the new registered process, job cont is %d.\n",
                 static_cast<int>(jobs.size()));
    // The event goes to this registration alone, not through the manager. It is sent with no jobs
    // in it as well, and only the log line is left out then.
    reg->queueEvent(e, ZV_ROUTE_SCHEDD, false);
    e->rel_ref(nullptr);
}

// Serves the log only. The cases must match the switch in do_command, which acts on the same
// numbers.
const char* actionName(int action) {
    switch (action) {
        case 0:
            return "SCHEDULER_REGISTRATION_FULL_LIST";
        case 1:
            return "SCHEDULER_REGISTRATION_ADD";
        case 2:
            return "SCHEDULER_REGISTRATION_REMOVE";
        default:
            return "SCHEDULER_REGISTRATION_UNKNOWN";
    }
}
}  // namespace

void zv_schedd_job_added_event(ScheddJob* job) {
    if (!job || !job->job) return;
    dprintfx(D_FULLDEBUG, "Send ZVR_JOB_ADD_EVENT for job %s.\n", job->job->id().c_str());
    RmJobsEvent* e = static_cast<RmJobsEvent*>(RmEvent::allocate(RM_EVENT_ADD_JOB));
    e->addJob(job->job);
    queue(e);
}

// An entry without a step is still reported, with its id and state; the completion date and code
// are then left as allocate() made them.
void zv_schedd_step_state_event(ScheddStep* entry, int state) {
    if (!entry) return;
    RmStateChangeEvent* e = static_cast<RmStateChangeEvent*>(RmEvent::allocate(RM_EVENT_JOB_STATE_CHANGE));
    e->step_id = entry->stepId;
    e->state = state;
    if (entry->step) {
        e->completion_time = entry->step->completion_date_;
        e->completion_code = entry->step->completion_code_;
    }
    queue(e);
}

// Unlike the state event, this one carries the step itself, so an entry without one is ignored.
void zv_schedd_step_updated_event(ScheddStep* entry) {
    if (!entry || !entry->step) return;
    RmStepEvent* e = static_cast<RmStepEvent*>(RmEvent::allocate(RM_EVENT_UPDATE_STEP));
    e->setStep(entry->step);
    queue(e);
}

void zv_schedd_job_deleted_event(const string& jobId) {
    RmNameEvent* e = static_cast<RmNameEvent*>(RmEvent::allocate(RM_EVENT_DELETE_JOB));
    e->name = jobId;
    queue(e);
}

void zv_schedd_job_id_changed_event(const string& schedulerId, const string& oldId, const string& newId,
                                    const string& newManager, const std::vector<string>& oldSteps,
                                    const std::vector<string>& newSteps) {
    auto* e = static_cast<RmJobIdChangedEvent*>(RmEvent::allocate(RM_EVENT_JOB_ID_CHANGED));
    (void)schedulerId;
    e->job_id = oldId;
    // The old manager is the part behind the first '@': for "a.7@h" the position is 3 and
    // substr(4) gives "h". An id without '@' gives an empty name.
    int at = oldId.find('@');
    e->old_job_manager = at >= 0 ? oldId.substr(at + 1) : string("");
    e->new_job_manager = newManager;
    e->old_step_ids = oldSteps;
    e->new_step_ids = newSteps;
    (void)newId;
    queue(e);
}

// Installs what happens when a registration is given up: a transaction about it is queued to the
// resource manager. The hook keeps the bare pointer d, so it has to be removed with a null call
// before the daemon goes away.
void zv_schedd_give_up_to(ZmDaemon* d) {
    if (!d) {
        zv_set_registration_give_up_hook(nullptr);
        return;
    }
    zv_set_registration_give_up_hook([d](SchedulerRegistration* reg) {
        d->queueResourceManager(new EventQueueDisabledOutboundTransaction(reg));
    });
}

// Returns 0 to admit the sender and 1 to refuse it. While no resource manager name is known, every
// sender is refused.
int zv_refused_unless_resource_manager(ZmDaemon& d, Machine* peer, const char* what) {
    string rm = d.resourceManagerName();
    if (rm.length() && d.machineIs(peer, rm.c_str())) return 0;
    dprintfx(D_ALWAYS, "%s from %s refused: the sender is not the resource manager host.\n", what,
             peer ? peer->name().c_str() : "?");
    return 1;
}

int SchedulerRegistrationInboundTransaction::commandFilter() {
    return zv_refused_unless_resource_manager(*ZmDaemon::of(opaque), peer, "SchedulerRegistrationCmd");
}

// Reads the list and the action completely before changing anything, so a broken message sets
// result to 0 and leaves the registrations as they were.
void SchedulerRegistrationInboundTransaction::do_command() {
    static const char* const kFn = "virtual void SchedulerRegistrationInboundTransaction::do_command()";
    SchedulerRegistrationManager& m = zv_schedd_registrations();
    ContextList<SchedulerRegistration> list;
    zv::initRegistrationList(list);
    // The list comes before the action on the stream, so the reads below must keep that order.
    int action = -1;
    dprintfx(D_ALWAYS, "Receive SchedulerRegistrationInbound.\n");
    stream->decode();
    if (!list.decodeFastPath(*stream)) {
        dprintfx(D_ALWAYS, "%s: unable to receive the list of SchedulerRegistration objects\n", kFn);
        result = 0;
        return;
    }
    if (!stream->route(action)) {
        dprintfx(D_ALWAYS, "%s: unable to receive _scheduler_registrations_action\n", kFn);
        result = 0;
        return;
    }
    {
        ContextList<SchedulerRegistration>::cursor_t c = nullptr;
        while (SchedulerRegistration* r = list.next(c))
            dprintfx(D_ALWAYS, "SchedulerRegistration = <%s, %s, %d>, action = %s\n", r->id.c_str(),
                     r->hostname.c_str(), r->port, actionName(action));
    }
    // Registrations are only noted while the lock is held, and their job lists are sent after it
    // is released. Walking all jobs would otherwise hold up queue(), which needs the same lock.
    std::vector<SchedulerRegistration*> added;
    m.lock().p();
    switch (action) {
        // A full list is a removal of all registrations followed by an add, hence the fall
        // through. With an empty list it just clears them.
        case 0:
            m.destroySchedulerRegistrations();
            [[fallthrough]];
        case 1: {
            ContextList<SchedulerRegistration>::cursor_t c = nullptr;
            while (SchedulerRegistration* r = list.next(c)) {
                m.addSchedulerRegistration(r);
                // Once the lock is released another command could remove this registration, so the
                // reference keeps it valid until sendAllJobs has finished with it.
                r->get_ref(nullptr);
                added.push_back(r);
            }
            break;
        }
        case 2: {
            // Removal goes by id, because the objects decoded from the message are not the ones
            // the manager holds.
            ContextList<SchedulerRegistration>::cursor_t c = nullptr;
            while (SchedulerRegistration* r = list.next(c)) m.removeSchedulerRegistration(r->id);
            break;
        }
        default:
            // An unknown action is logged and changes nothing; added stays empty, so no job list
            // is sent either.
            dprintfx(D_ALWAYS, "%s: ERROR: unrecognized scheduler_registrations_action = %d\n", kFn, action);
    }
    m.lock().v();
    for (SchedulerRegistration* r : added) {
        sendAllJobs(ZmDaemon::of(opaque), r);
        r->rel_ref(nullptr);
    }
    list.clearList();
}
