// Resource-manager events: what the resource manager and the schedulers tell the
// registered schedulers (and the resource manager itself) about machines, jobs and
// the managers. Each event is a Context with an event id and a text; its subclass
// has a context type and carries its own payload. On the wire an event travels as
// RmApiEvent 203: an XDR int with the context type, then the event's fast path
// (routeFastPath: int event id, string text, then the payload), answered by an int.
//
// Context types and event ids (docs/resmgr.md):
//   187 AddJob 0 (a job)            188 DeleteJob 1 (job id)     189 JobStateChange 2
//   190 MachineConfig 3 (machines)  191 MachineUpdate 4          192 MachineDown 5 (name)
//   193 ResourceManagerUp 6         194 ResourceManagerDown 7    195 JobMgrUp 8 (name)
//   196 JobMgrDown 9 (name)         197 AllJobs 10 (jobs)        198 AllMachines 11
//   203 UpdateStep 12 (a step)      204 JobIdChanged 13          206 MachineUpdateAdapter 14
// The context types of events overlap the sub-types of our own model objects
// (node, task, step list...), so events are made by their own factory
// (RmEvent::allocate), never through the context factory.
// Ownership: an event holds one reference on each job and step it carries.
#pragma once

#include <vector>

#include "base/zvstring.h"
#include "model/MachineRouter.h"
#include "route/Context.h"

class Job;
class Step;

enum RmEventType {
    RM_EVENT_ADD_JOB = 187,
    RM_EVENT_DELETE_JOB = 188,
    RM_EVENT_JOB_STATE_CHANGE = 189,
    RM_EVENT_MACHINE_CONFIG = 190,
    RM_EVENT_MACHINE_UPDATE = 191,
    RM_EVENT_MACHINE_DOWN = 192,
    RM_EVENT_RESMGR_UP = 193,
    RM_EVENT_RESMGR_DOWN = 194,
    RM_EVENT_JOBMGR_UP = 195,
    RM_EVENT_JOBMGR_DOWN = 196,
    RM_EVENT_ALL_JOBS = 197,
    RM_EVENT_ALL_MACHINES = 198,
    RM_EVENT_UPDATE_STEP = 203,
    RM_EVENT_JOB_ID_CHANGED = 204,
    RM_EVENT_MACHINE_UPDATE_ADAPTER = 206,
};

enum RmEventId {
    ZVR_JOB_ADD_EVENT = 0,
    ZVR_JOB_DELETE_EVENT = 1,
    ZVR_JOB_STATE_CHANGE_EVENT = 2,
    ZVR_MACHINE_CONFIG_EVENT = 3,
    ZVR_MACHINE_UPDATE_EVENT = 4,
    ZVR_MACHINE_DOWN_EVENT = 5,
    ZVR_RESOURCE_MGR_UP_EVENT = 6,
    ZVR_RESOURCE_MGR_DOWN_EVENT = 7,
    ZVR_JOB_MGR_UP_EVENT = 8,
    ZVR_JOB_MGR_DOWN_EVENT = 9,
    ZVR_ALL_JOBS_EVENT = 10,
    ZVR_ALL_MACHINES_EVENT = 11,
    ZVR_STEP_UPDATE_EVENT = 12,
    ZVR_JOB_ID_CHANGED_EVENT = 13,
    ZVR_MACHINE_UPDATE_ADAPTER_EVENT = 14,
};

class RmEvent : public Context {
public:
    RmEvent(int type, int id) : type_(type), event_id(id) {}
    ~RmEvent() override = default;

    int sub_type() const override { return type_; }
    string type_name() const override { return string(eventName()); }
    // "ZVR_JOB_ADD_EVENT", ... by the event id.
    const char* eventName() const;
    static const char* eventName(int id);

    // int event id, string text, then the payload.
    int routeFastPath(ZvStream& s) override;
    virtual int routePayload(ZvStream&) { return 1; }

    // A new, empty event of the context type (one reference for the caller), or null.
    static RmEvent* allocate(int type);

    // The machine name of MachineDown, JobMgrUp and JobMgrDown; the job id of
    // DeleteJob; empty otherwise.
    virtual string subject() const { return string(); }
    // One line for logs and the outside scheduler stand-in: "<id> <type> <subject>".
    virtual string describe() const;

    int type_;
    int event_id;
    string text;
};

// MachineDown, JobMgrUp, JobMgrDown and DeleteJob: the event's own string.
class RmNameEvent : public RmEvent {
public:
    RmNameEvent(int type, int id, const string& n = string()) : RmEvent(type, id), name(n) {}
    int routePayload(ZvStream& s) override { return s.route(name); }
    string subject() const override { return name; }
    string name;
};

// MachineConfig, MachineUpdate, AllMachines and MachineUpdateAdapter: the machines.
class RmMachineEvent : public RmEvent {
public:
    RmMachineEvent(int type, int id) : RmEvent(type, id) {}
    int routePayload(ZvStream& s) override { return router.route(s); }
    string subject() const override;
    MachineRouter router;
};

// AddJob (the job) and AllJobs (a list of jobs).
class RmJobsEvent : public RmEvent {
public:
    RmJobsEvent(int type, int id) : RmEvent(type, id) {}
    ~RmJobsEvent() override;
    int routePayload(ZvStream& s) override;
    string subject() const override;
    // Takes a reference on j.
    void addJob(Job* j);
    std::vector<Job*> jobs;
};

// UpdateStep: one step (without its job).
class RmStepEvent : public RmEvent {
public:
    RmStepEvent() : RmEvent(RM_EVENT_UPDATE_STEP, ZVR_STEP_UPDATE_EVENT) {}
    ~RmStepEvent() override;
    int routePayload(ZvStream& s) override;
    string subject() const override;
    // Takes a reference on s.
    void setStep(Step* s);
    Step* step = nullptr;
};

// JobStateChange: a step's new state with its completion time and code and, when
// present, its 144-byte usage record.
class RmStateChangeEvent : public RmEvent {
public:
    static constexpr int USAGE_BYTES = 144;
    RmStateChangeEvent() : RmEvent(RM_EVENT_JOB_STATE_CHANGE, ZVR_JOB_STATE_CHANGE_EVENT) {}
    int routePayload(ZvStream& s) override;
    string subject() const override { return step_id; }
    int state = 0;
    string step_id;
    // Empty, or USAGE_BYTES bytes.
    std::vector<char> usage;
    long long completion_time = 0;
    int completion_code = 0;
};

// JobIdChanged: the job id, the old job manager, the new job manager and two lists
// of texts (the step ids of the job and their new ids).
class RmJobIdChangedEvent : public RmEvent {
public:
    RmJobIdChangedEvent() : RmEvent(RM_EVENT_JOB_ID_CHANGED, ZVR_JOB_ID_CHANGED_EVENT) {}
    int routePayload(ZvStream& s) override;
    string subject() const override { return job_id; }
    string job_id;
    string old_job_manager;
    string new_job_manager;
    std::vector<string> old_step_ids;
    std::vector<string> new_step_ids;
};

namespace zv {
// One RmApiEvent body: int context type, then the event's fast path. 1 success.
int encodeRmEvent(ZvStream& s, RmEvent* e);
// Reads one body into a new event (one reference for the caller); null on failure
// (an unknown type or an undecodable event). *type gets the type read, -1 when none.
RmEvent* decodeRmEvent(ZvStream& s, int* type = nullptr);
}  // namespace zv
