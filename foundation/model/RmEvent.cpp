/*
 * Builds resource-manager events by context type and moves them through a ZvStream, using the same
 * routing code in both directions. The encoder writes the context type, then the event id, text
 * and payload; the decoder reads the type first, has the factory make the matching subclass and
 * lets that object read the rest in the same order. Events that carry jobs or a step hold a
 * reference on each, taken on decode or by the setters and released in the destructor.
 */
#include "model/RmEvent.h"

#include "model/Job.h"
#include "model/Step.h"
#include "route/Element.h"
#include "stream/ZvStream.h"

const char* RmEvent::eventName(int id) {
    // The event id is the index, so the order here must follow RmEventId: id 5 gives
    // ZVR_MACHINE_DOWN_EVENT.
    static const char* const kNames[] = {
        "ZVR_JOB_ADD_EVENT",         "ZVR_JOB_DELETE_EVENT",        "ZVR_JOB_STATE_CHANGE_EVENT",
        "ZVR_MACHINE_CONFIG_EVENT",  "ZVR_MACHINE_UPDATE_EVENT",    "ZVR_MACHINE_DOWN_EVENT",
        "ZVR_RESOURCE_MGR_UP_EVENT", "ZVR_RESOURCE_MGR_DOWN_EVENT", "ZVR_JOB_MGR_UP_EVENT",
        "ZVR_JOB_MGR_DOWN_EVENT",    "ZVR_ALL_JOBS_EVENT",          "ZVR_ALL_MACHINES_EVENT",
        "ZVR_STEP_UPDATE_EVENT",     "ZVR_JOB_ID_CHANGED_EVENT",    "ZVR_MACHINE_UPDATE_ADAPTER_EVENT",
    };
    // Decoding overwrites event_id with what the stream holds, so an id outside 0 to 14 can arrive
    // here and must not index the table.
    if (id < 0 || id >= static_cast<int>(sizeof kNames / sizeof kNames[0])) return "ZVR_UNKNOWN_EVENT";
    return kNames[id];
}

const char* RmEvent::eventName() const { return eventName(event_id); }

int RmEvent::routeFastPath(ZvStream& s) {
    // On decode this replaces the id set by the constructor, while type_ stays as allocated; the
    // payload's layout follows the class and type_, not event_id.
    if (!s.route(event_id) || !s.route(text)) return 0;
    return routePayload(s);
}

string RmEvent::describe() const {
    string d = string(event_id) + " " + string(type_);
    string sub = subject();
    if (sub.length())
        d += string(" ") + sub;
    else if (text.length())
        d += string(" ") + text;
    return d;
}

RmEvent* RmEvent::allocate(int type) {
    RmEvent* e = nullptr;
    switch (type) {
        case RM_EVENT_ADD_JOB:
            e = new RmJobsEvent(type, ZVR_JOB_ADD_EVENT);
            break;
        case RM_EVENT_DELETE_JOB:
            e = new RmNameEvent(type, ZVR_JOB_DELETE_EVENT);
            break;
        case RM_EVENT_JOB_STATE_CHANGE:
            e = new RmStateChangeEvent();
            break;
        case RM_EVENT_MACHINE_CONFIG:
            e = new RmMachineEvent(type, ZVR_MACHINE_CONFIG_EVENT);
            break;
        case RM_EVENT_MACHINE_UPDATE:
            e = new RmMachineEvent(type, ZVR_MACHINE_UPDATE_EVENT);
            break;
        case RM_EVENT_MACHINE_DOWN:
            e = new RmNameEvent(type, ZVR_MACHINE_DOWN_EVENT);
            break;
        case RM_EVENT_RESMGR_UP:
            e = new RmEvent(type, ZVR_RESOURCE_MGR_UP_EVENT);
            break;
        case RM_EVENT_RESMGR_DOWN:
            e = new RmEvent(type, ZVR_RESOURCE_MGR_DOWN_EVENT);
            break;
        case RM_EVENT_JOBMGR_UP:
            e = new RmNameEvent(type, ZVR_JOB_MGR_UP_EVENT);
            break;
        case RM_EVENT_JOBMGR_DOWN:
            e = new RmNameEvent(type, ZVR_JOB_MGR_DOWN_EVENT);
            break;
        case RM_EVENT_ALL_JOBS:
            e = new RmJobsEvent(type, ZVR_ALL_JOBS_EVENT);
            break;
        case RM_EVENT_ALL_MACHINES:
            e = new RmMachineEvent(type, ZVR_ALL_MACHINES_EVENT);
            break;
        case RM_EVENT_UPDATE_STEP:
            e = new RmStepEvent();
            break;
        case RM_EVENT_JOB_ID_CHANGED:
            e = new RmJobIdChangedEvent();
            break;
        case RM_EVENT_MACHINE_UPDATE_ADAPTER:
            e = new RmMachineEvent(type, ZVR_MACHINE_UPDATE_ADAPTER_EVENT);
            break;
        default:
            return nullptr;
    }
    // Taken for the caller, who gives it up with rel_ref; the default case returns earlier because
    // it has no object to count.
    e->get_ref(nullptr);
    return e;
}

string RmMachineEvent::subject() const {
    string out;
    for (const string& n : router.names()) {
        if (out.length()) out += ",";
        out += n;
    }
    return out;
}

// ---- jobs

RmJobsEvent::~RmJobsEvent() {
    for (Job* j : jobs) j->rel_ref(nullptr);
}

void RmJobsEvent::addJob(Job* j) {
    if (!j) return;
    j->get_ref(nullptr);
    jobs.push_back(j);
}

namespace {
// One job or step in its element form; decoding makes it through the model's factory.
template <class T>
int routeObject(ZvStream& s, T*& o) {
    if (s.encoding()) {
        Element* e = o;
        return s.route(e);
    }
    Element* made = nullptr;
    // A decode that succeeds but yields no object counts as a failure, so callers can use o
    // without a null test.
    if (!Element::route_decode(s, made) || !made) return 0;
    T* t = dynamic_cast<T*>(made);
    if (!t) {
        // The object is of another class and no reference was taken here, so it is deallocated
        // directly and not through rel_ref.
        made->deallocate();
        return 0;
    }
    // This becomes the event's own reference, which is why the callers store the pointer without
    // another get_ref.
    t->get_ref(nullptr);
    o = t;
    return 1;
}
}  // namespace

int RmJobsEvent::routePayload(ZvStream& s) {
    // AddJob carries one job with no count in front, and encoding fails when there is none;
    // AllJobs uses the counted form below.
    if (type_ == RM_EVENT_ADD_JOB) {
        if (s.encoding()) {
            Job* j = jobs.empty() ? nullptr : jobs.front();
            if (!j) return 0;
            return routeObject(s, j);
        }
        Job* j = nullptr;
        if (!routeObject(s, j)) return 0;
        jobs.push_back(j);
        return 1;
    }
    int n = static_cast<int>(jobs.size());
    if (!s.route(n)) return 0;
    if (s.encoding()) {
        for (Job* j : jobs)
            if (!routeObject(s, j)) return 0;
        return 1;
    }
    // The count comes from the stream, so it is bounded before it drives the loop; zero is valid
    // and adds no jobs.
    if (n < 0 || n > ZV_MAX_WIRE_COUNT) return 0;
    for (int i = 0; i < n; ++i) {
        Job* j = nullptr;
        // Jobs decoded before a failure stay in the list, and the destructor releases them with
        // the event.
        if (!routeObject(s, j)) return 0;
        jobs.push_back(j);
    }
    return 1;
}

string RmJobsEvent::subject() const {
    string out;
    for (Job* j : jobs) {
        if (out.length()) out += ",";
        out += j->id();
    }
    return out;
}

// ---- steps

RmStepEvent::~RmStepEvent() {
    if (step) step->rel_ref(nullptr);
}

void RmStepEvent::setStep(Step* s) {
    static const char* const tag = "void UpdateStepRmEvent::step(Step*)";
    // The new reference comes first: if s is already the held step, releasing it first could free
    // it.
    if (s) s->get_ref(tag);
    if (step) step->rel_ref(tag);
    step = s;
}

int RmStepEvent::routePayload(ZvStream& s) {
    if (s.encoding()) {
        if (!step) return 0;
        return routeObject(s, step);
    }
    // Decoded into a local, so a failure leaves the held step in place.
    Step* st = nullptr;
    if (!routeObject(s, st)) return 0;
    if (step) step->rel_ref(nullptr);
    step = st;
    return 1;
}

string RmStepEvent::subject() const { return step ? step->id() : string(); }

int RmStateChangeEvent::routePayload(ZvStream& s) {
    if (!s.route(state) || !s.route(step_id)) return 0;
    // A record of any size other than USAGE_BYTES is sent as absent. On decode this value is
    // overwritten by the flag read from the stream.
    int has = usage.size() == static_cast<size_t>(USAGE_BYTES) ? 1 : 0;
    if (!s.route(has)) return 0;
    if (has) {
        // The buffer must have its full size before xdr_opaque writes into it.
        if (s.decoding()) usage.assign(USAGE_BYTES, 0);
        if (!xdr_opaque(s.xdr(), usage.data(), USAGE_BYTES)) return 0;
    } else if (s.decoding()) {
        usage.clear();
    }
    return s.route(completion_time) && s.route(completion_code);
}

namespace {
int routeTexts(ZvStream& s, std::vector<string>& v) {
    int n = static_cast<int>(v.size());
    if (!s.route(n)) return 0;
    if (s.decoding()) {
        // Checked before the cast below, where a negative count would turn into a huge size.
        if (n < 0 || n > ZV_MAX_WIRE_COUNT) return 0;
        v.assign(static_cast<size_t>(n), string());
    }
    for (string& t : v)
        if (!s.route(t)) return 0;
    return 1;
}
}  // namespace

int RmJobIdChangedEvent::routePayload(ZvStream& s) {
    return s.route(job_id) && s.route(old_job_manager) && s.route(new_job_manager) &&
           routeTexts(s, old_step_ids) && routeTexts(s, new_step_ids);
}

namespace zv {

// The type goes first because decodeRmEvent needs it to choose the class before it can read
// anything else.
int encodeRmEvent(ZvStream& s, RmEvent* e) {
    int type = e->sub_type();
    return s.route(type) && e->routeFastPath(s);
}

RmEvent* decodeRmEvent(ZvStream& s, int* typeOut) {
    int type = -1;
    if (typeOut) *typeOut = -1;
    if (!s.route(type)) return nullptr;
    // Stored before the factory runs, so a caller that gets null can still tell an unknown or
    // undecodable event from a stream that held no type.
    if (typeOut) *typeOut = type;
    RmEvent* e = RmEvent::allocate(type);
    if (!e) return nullptr;
    if (!e->routeFastPath(s)) {
        e->rel_ref(nullptr);
        return nullptr;
    }
    return e;
}

}  // namespace zv
