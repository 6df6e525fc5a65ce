// The scheduler's side of the resource manager's registrations: the registration
// list (SchedulerRegistrationCmd 210, only from the current resource manager host)
// and the resource-manager events of this scheduler's jobs (job arrived, step state
// changed, job deleted, all jobs for a new registration), delivered by the
// foundation (RmApiEvent 203, one send queue per registration; a delivery given up
// queues EventQueueDisabled 225 to the resource manager).
#pragma once

#include <functional>
#include <vector>

#include "TransAction.h"
#include "base/zvstring.h"

class Machine;
class RmEvent;
class ScheddJob;
class ScheddStep;
class SchedulerRegistrationManager;
class ZmDaemon;

// The scheduler's registrations (lock "scheduler_registrations").
SchedulerRegistrationManager& zv_schedd_registrations();

// A delivery given up tells the resource manager (EventQueueDisabled 225) through d
// (the daemon's wiring; null: no one is told).
void zv_schedd_give_up_to(ZmDaemon* d);

// The filter of the resource manager's commands (210, 217): 0 when the peer is the
// current resource manager host, else logs "<what> from <peer> refused" and answers 1.
int zv_refused_unless_resource_manager(ZmDaemon& d, Machine* peer, const char* what);

// Events; each is encoded on the calling thread and queued to every registration.
void zv_schedd_job_added_event(ScheddJob* job);
void zv_schedd_step_state_event(ScheddStep* entry, int state);
void zv_schedd_job_deleted_event(const string& jobId);
// A moved job's new identity (JobIdChanged): the ids with their job managers, before
// and after, and the steps' ids the same way.
void zv_schedd_job_id_changed_event(const string& schedulerId, const string& oldId, const string& newId,
                                    const string& newManager, const std::vector<string>& oldSteps,
                                    const std::vector<string>& newSteps);
// A started step (UpdateStep), with the step.
void zv_schedd_step_updated_event(ScheddStep* entry);
// Sees every event as it is queued (tests).
extern std::function<void(RmEvent*)> zv_schedd_event_tap;

class SchedulerRegistrationInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    int commandFilter() override;
    void do_command() override;
};
