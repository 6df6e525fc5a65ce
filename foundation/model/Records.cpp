// Routing of the small model records: usages, statuses, credentials, step and
// task variables, reservations, and the machine registry lookup of the lists.
#include <cstdio>

#include "base/dprintf.h"
#include "model/Cluster.h"
#include "model/Credential.h"
#include "model/Reservation.h"
#include "model/Status.h"
#include "model/StepVars.h"
#include "model/Usage.h"

// Pairs a class's table with its row count, which the header's unbounded array declaration does
// not give.
#define ZV_TABLE(T) std::span<const zv::ModelField<T>>(T::fields, T::field_count)

namespace {
int traced(int ok, int specNumber, const char* where) { return Context::traceRouted(ok, specNumber, where); }
}  // namespace

// ---- DispatchUsage

const zv::ModelField<DispatchUsage> DispatchUsage::fields[] = {
    {SPEC_DU_DISPATCH_NUMBER, &DispatchUsage::dispatch_number},
    {SPEC_DU_START_TIME, &DispatchUsage::start_time},
    {SPEC_DU_END_TIME, &DispatchUsage::end_time},
    {SPEC_DU_STEP_UTIME, &DispatchUsage::step_utime},
    {SPEC_DU_STEP_STIME, &DispatchUsage::step_stime},
    {SPEC_DU_STARTER_UTIME, &DispatchUsage::starter_utime},
    {SPEC_DU_STARTER_STIME, &DispatchUsage::starter_stime},
    {SPEC_DU_MAXRSS, &DispatchUsage::maxrss},
    {SPEC_DU_EVENT_NAMES, &DispatchUsage::event_names},
    {SPEC_DU_EVENT_TIMES, &DispatchUsage::event_times},
};
const size_t DispatchUsage::field_count = std::size(DispatchUsage::fields);

// A dispatch usage has no child objects, so its table is the whole encoding.
int DispatchUsage::encode(ZvStream& s) {
    return zv::encodeFields(*this, ZV_TABLE(DispatchUsage), s, __PRETTY_FUNCTION__);
}
Element* DispatchUsage::fetch(int specNumber) {
    return zv::fetchField(*this, ZV_TABLE(DispatchUsage), specNumber);
}
// The value is stored first and the element released after, as insertField leaves it alone. A
// number that is not in the table is ignored and still answers 1.
int DispatchUsage::insert(int specNumber, Element* e) {
    zv::insertField(*this, ZV_TABLE(DispatchUsage), specNumber, e);
    if (e) e->deallocate();
    return 1;
}

// The copy is new and no reference is taken on it here; whoever keeps it takes one, as
// MachineUsage::addDispatchUsage and Status::dispatchUsage do.
DispatchUsage* DispatchUsage::dup() const {
    auto* d = new DispatchUsage();
    d->assign(*this);
    return d;
}

// Copies member by member, so a field added to the class must be added here too, or dup loses it.
// The event lists are replaced, not extended.
void DispatchUsage::assign(const DispatchUsage& o) {
    dispatch_number = o.dispatch_number;
    start_time = o.start_time;
    end_time = o.end_time;
    step_utime = o.step_utime;
    step_stime = o.step_stime;
    starter_utime = o.starter_utime;
    starter_stime = o.starter_stime;
    maxrss = o.maxrss;
    event_names = o.event_names;
    event_times = o.event_times;
}

// Adds the other usage's CPU times but keeps the larger maxrss, since a peak does not add up: 300
// and 200 leave 300. The dispatch number, start and end times and events stay as they are.
void DispatchUsage::update_usage(const DispatchUsage& o) {
    step_utime += o.step_utime;
    step_stime += o.step_stime;
    starter_utime += o.starter_utime;
    starter_stime += o.starter_stime;
    if (o.maxrss > maxrss) maxrss = o.maxrss;
}

// Names and times are two parallel lists: entry i of one belongs to entry i of the other, so both
// must grow together. The time is handed back to the caller.
long long DispatchUsage::update_event(const string& name, long long when) {
    event_names.push_back(name);
    event_times.push_back(static_cast<int>(when));
    return when;
}

// ---- MachineUsage

const zv::ModelField<MachineUsage> MachineUsage::fields[] = {
    {SPEC_MU_MACHINE_NAME, &MachineUsage::machine_name},
    {SPEC_MU_COUNT, &MachineUsage::count},
};
const size_t MachineUsage::field_count = std::size(MachineUsage::fields);

// Gives back the reference held on each dispatch usage.
MachineUsage::~MachineUsage() { clearDispatchUsages(); }

// Takes a reference that clearDispatchUsages gives back. Null is ignored, so encode never meets a
// null entry added through here.
void MachineUsage::addDispatchUsage(DispatchUsage* u) {
    if (!u) return;
    u->get_ref("void MachineUsage::addDispatchUsage(DispatchUsage*)");
    dispatch_usages.push_back(u);
}

void MachineUsage::clearDispatchUsages() {
    for (DispatchUsage* u : dispatch_usages) u->rel_ref("void MachineUsage::clearDispatchUsages()");
    dispatch_usages.clear();
}

// Sends the table fields, then the dispatch usages as a list, then the virtual address when it is
// not empty.
int MachineUsage::encode(ZvStream& s) {
    if (!zv::encodeFields(*this, ZV_TABLE(MachineUsage), s, __PRETTY_FUNCTION__)) return 0;
    int specNumber = SPEC_MU_DISPATCH_USAGES;
    int n = static_cast<int>(dispatch_usages.size());
    int ok = s.route(specNumber) && s.route(n);
    // Once a step has failed, ok stays 0 and the remaining usages are not written.
    for (DispatchUsage* u : dispatch_usages) ok = ok && Element::route_encode(s, u);
    if (!traced(ok, SPEC_MU_DISPATCH_USAGES, __PRETTY_FUNCTION__)) return 0;
    return virtual_address.length() == 0 || route_variable(s, SPEC_MU_VIRTUAL_ADDRESS, __PRETTY_FUNCTION__);
}

// Reads the list that encode writes by hand; other numbers go to Context::decode.
int MachineUsage::decode(int specNumber, ZvStream& s) {
    if (specNumber != SPEC_MU_DISPATCH_USAGES) return Context::decode(specNumber, s);
    int n = 0;
    if (!zv::routeListCount(s, n)) return 0;
    // Cleared only after the count was read and accepted, so a bad count leaves the old usages in
    // place. The incoming list replaces them: holding 2 and receiving 3 gives 3, not 5.
    clearDispatchUsages();
    for (int i = 0; i < n; ++i) {
        // Starting from null makes decodeChild build a new object for each entry. A null entry
        // fails the whole list.
        DispatchUsage* u = nullptr;
        if (!zv::decodeChild(s, u) || !u) return 0;
        addDispatchUsage(u);
    }
    return 1;
}

// The address has no table row, so its number is answered before the table is asked.
Element* MachineUsage::fetch(int specNumber) {
    if (specNumber == SPEC_MU_VIRTUAL_ADDRESS) return Element::allocate_string(virtual_address);
    return zv::fetchField(*this, ZV_TABLE(MachineUsage), specNumber);
}
int MachineUsage::insert(int specNumber, Element* e) {
    if (specNumber == SPEC_MU_VIRTUAL_ADDRESS) {
        // Null or an element of another type leaves the address empty, and encode then omits it.
        virtual_address = e && e->type() == ZV_STRING ? e->to_string() : string("");
        if (e) e->deallocate();
        return 1;
    }
    zv::insertField(*this, ZV_TABLE(MachineUsage), specNumber, e);
    if (e) e->deallocate();
    return 1;
}

// ---- Status

const zv::ModelField<Status> Status::fields[] = {
    {SPEC_STATUS_STATE, &Status::state_},           {SPEC_STATUS_PRIOR_STATE, &Status::prior_state_},
    {SPEC_STATUS_START_TIME, &Status::start_time_}, {SPEC_STATUS_EXIT_STATUS, &Status::exit_status_},
    {SPEC_STATUS_MESSAGES, &Status::messages_},     {SPEC_STATUS_MSG_LEVEL, &Status::msg_level_},
    {SPEC_STATUS_STATE_TIME, &Status::state_time_}, {SPEC_STATUS_FLAGS, &Status::flags_},
};
const size_t Status::field_count = std::size(Status::fields);

// Gives back the reference taken by dispatchUsage.
Status::~Status() {
    if (dispatch_usage_) dispatch_usage_->rel_ref("Status::~Status()");
}

// Setting the current state again changes nothing, so the prior state and the time of the last
// real change survive repeated calls. Going from 0 to 4 records 0 as the prior state and the
// present time in seconds. Routed values do not pass through here: the table writes state, prior
// state and time straight into their members.
void Status::state(int code) {
    if (code == state_) return;
    prior_state_ = state_;
    state_ = code;
    state_time_ = time(nullptr);
}

// The position in the list is the state code, so the order must follow the codes and a new name
// goes at the end. Code 11 gives "Completed"; -1 and 21 are outside the 21 names and give
// "Unknown". The text is static and must not be freed.
const char* Status::stateName(int code) {
    static const char* const names[] = {
        "Idle",
        "Pending",
        "Ready",
        "Some Running",
        "Running",
        "Suspended",
        "Complete Pending",
        "Reject Pending",
        "Remove Pending",
        "Vacate Pending",
        "Preempt Pending",
        "Completed",
        "Rejected",
        "Removed",
        "Terminated",
        "Vacated",
        "System Removed",
        "None",
        "Preempted",
        "Resume Pending",
        "Canceled",
    };
    if (code < 0 || code >= static_cast<int>(std::size(names))) return "Unknown";
    return names[code];
}

// Only the states listed here are final. The pending ones, a preempted step and codes unknown to
// this program answer 0.
int Status::isTerminated() const {
    switch (state_) {
        case COMPLETED:
        case REJECTED:
        case REMOVED:
        case TERMINATED:
        case VACATED:
        case SYSTEM_REMOVED:
        case CANCELED:
            return 1;
        default:
            return 0;
    }
}

// Messages pile up in order, while the level only rises: after levels 1, 3 and 2 it is 3, provided
// it started no higher.
void Status::setMessage(const string& text, msg_level_code level) {
    messages_.push_back(text);
    if (level > msg_level_) msg_level_ = level;
}

// Replaces the usage held, with null dropping it. The new one is referenced before the old one is
// released, so it cannot vanish if the old one was what kept it alive.
void Status::dispatchUsage(DispatchUsage* u) {
    if (u == dispatch_usage_) return;
    if (u) u->get_ref("void Status::dispatchUsage(DispatchUsage*)");
    if (dispatch_usage_) dispatch_usage_->rel_ref("void Status::dispatchUsage(DispatchUsage*)");
    dispatch_usage_ = u;
}

// The usage goes last and is sent even when null, which lets the receiver drop the one it holds.
int Status::encode(ZvStream& s) {
    if (!zv::encodeFields(*this, ZV_TABLE(Status), s, __PRETTY_FUNCTION__)) return 0;
    return traced(zv::routeChild(s, SPEC_STATUS_DISPATCH_USAGE, dispatch_usage_), SPEC_STATUS_DISPATCH_USAGE,
                  __PRETTY_FUNCTION__);
}

int Status::decode(int specNumber, ZvStream& s) {
    if (specNumber != SPEC_STATUS_DISPATCH_USAGE) return Context::decode(specNumber, s);
    // The sender's usage replaces ours (a null one drops it).
    DispatchUsage* u = nullptr;
    // Decoded into a new object, not into the usage held now, so others sharing that one see no
    // change. When decoding fails, the old usage stays.
    if (!zv::decodeChild(s, u)) return 0;
    dispatchUsage(u);
    return 1;
}

// Covers the table fields only; the dispatch usage is a child object and gives null here.
Element* Status::fetch(int specNumber) { return zv::fetchField(*this, ZV_TABLE(Status), specNumber); }
int Status::insert(int specNumber, Element* e) {
    zv::insertField(*this, ZV_TABLE(Status), specNumber, e);
    if (e) e->deallocate();
    return 1;
}

// Finds the machine by the name in the key. A key that is null, empty or not a string gives null,
// and so does a registered machine that is not a ZvMachine. On success the caller receives a
// reference and must release it.
ZvMachine* ContextListLocator<ZvMachine>::locate(Element* key) {
    if (!key || key->type() != ZV_STRING) return nullptr;
    string name = key->to_string();
    if (name.length() == 0) return nullptr;
    ZvMachine* m = dynamic_cast<ZvMachine*>(Machine::get_machine(name.c_str()));
    if (m) m->get_ref("ContextListLocator<ZvMachine>::locate");
    return m;
}

// Does not create anything: a name that locate cannot find gives null.
ZvMachine* ContextListLocator<ZvMachine>::allocate(Element* key) {
    // Machines always come from the registry.
    ZvMachine* m = locate(key);
    // Gives back the reference locate took, so the machine is returned without one for the caller,
    // unlike the result of locate.
    if (m) m->rel_ref("ContextListLocator<ZvMachine>::allocate");
    return m;
}

// ---- Credential

const zv::ModelField<Credential> Credential::fields[] = {
    {SPEC_CRED_USER_NAME, &Credential::user_name},
    {SPEC_CRED_UID, &Credential::uid},
    {SPEC_CRED_GID, &Credential::gid},
    {SPEC_CRED_GROUP_NAME, &Credential::group_name},
    {SPEC_CRED_HOME_DIR, &Credential::home_dir},
    {SPEC_CRED_GROUPS, &Credential::groups},
    {SPEC_CRED_FLAGS, &Credential::flags},
};
const size_t Credential::field_count = std::size(Credential::fields);

// The group list is an ordinary table row, so nothing has to be routed by hand.
int Credential::encode(ZvStream& s) {
    return zv::encodeFields(*this, ZV_TABLE(Credential), s, __PRETTY_FUNCTION__);
}
Element* Credential::fetch(int specNumber) { return zv::fetchField(*this, ZV_TABLE(Credential), specNumber); }
// Stores a copy of the value and then releases the element; unknown numbers are skipped without an
// error.
int Credential::insert(int specNumber, Element* e) {
    zv::insertField(*this, ZV_TABLE(Credential), specNumber, e);
    if (e) e->deallocate();
    return 1;
}

// ---- StepVars, TaskVars

const StepLimits StepVars::kNoLimits;
const StepVarsRare StepVars::kNoRare;

// Makes the part on the first call, whatever is stored afterwards. Code that may be storing a
// default should use setRareText or setRareInt, as the field table does, so that no part is made
// for nothing.
StepVarsRare& StepVars::setRare() {
    if (!rare_) rare_ = std::make_unique<StepVarsRare>();
    return *rare_;
}

// Allocates on first use in the same way. ZV_LIMIT checks for -1 before calling it, so a step that
// receives only unset limits stays without the part.
StepLimits& StepVars::setLimits() {
    if (!limits_) limits_ = std::make_unique<StepLimits>();
    return *limits_;
}

// A limit read from the step's limits; storing "none" into a step without limits
// makes none.
#define ZV_LIMIT(name)                                                                    \
    zv::Int64Via<StepVars> {                                                              \
        [](const StepVars& v) { return v.limits().name; }, [](StepVars& v, long long x) { \
            if (x != -1 || v.hasLimits()) v.setLimits().name = x;                         \
        }                                                                                 \
    }

// A rare text; storing an empty one into a step without them makes none.
#define ZV_RARE_TEXT(name)                                                                    \
    zv::StringVia<StepVars> {                                                                 \
        [](const StepVars& v) -> const string& { return v.rare().name; },                     \
            [](StepVars& v, string&& x) { v.setRareText(&StepVarsRare::name, std::move(x)); } \
    }

// A rare number, stored through setRareInt. The lambdas capture nothing, which is what lets them
// convert to the plain function pointers of IntVia.
#define ZV_RARE_INT(name)                                                    \
    zv::IntVia<StepVars> {                                                   \
        [](const StepVars& v) { return v.rare().name; },                     \
            [](StepVars& v, int x) { v.setRareInt(&StepVarsRare::name, x); } \
    }

// Mixes rows that point at a member with rows that go through a getter and setter, for values held
// in the optional parts. The limit rows here are sent even when they are -1, unlike those of
// setFields.
const zv::ModelField<StepVars> StepVars::fields[] = {
    {SPEC_SV_ACCOUNT, &StepVars::account},
    {SPEC_SV_CLASS, &StepVars::class_name},
    {SPEC_SV_COMMENT, ZV_RARE_TEXT(comment)},
    {SPEC_SV_INPUT, &StepVars::input},
    {SPEC_SV_OUTPUT, &StepVars::output},
    {SPEC_SV_ERROR, &StepVars::error},
    {SPEC_SV_IWD, &StepVars::iwd},
    {SPEC_SV_SHELL, &StepVars::shell},
    {SPEC_SV_GROUP, ZV_RARE_TEXT(group)},
    {SPEC_SV_ENVIRONMENT, &StepVars::environment},
    {SPEC_SV_NOTIFICATION, &StepVars::notification},
    {SPEC_SV_NOTIFY_USER, &StepVars::notify_user},
    {SPEC_SV_CHECKPOINT, &StepVars::checkpoint},
    {SPEC_SV_RESTART, &StepVars::restart},
    {SPEC_SV_FLAGS, &StepVars::flags},
    {SPEC_SV_SMT, &StepVars::smt},
    {SPEC_SV_IMAGE_SIZE, &StepVars::image_size},
    {SPEC_SV_REQUIREMENTS, ZV_RARE_TEXT(requirements)},
    {SPEC_SV_PREFERENCES, ZV_RARE_TEXT(preferences)},
    {SPEC_SV_CKPT_DIR, ZV_RARE_TEXT(ckpt_dir)},
    {SPEC_SV_CKPT_FILE, ZV_RARE_TEXT(ckpt_file)},
    {SPEC_SV_DSTG_DEPENDENCY, ZV_RARE_TEXT(dstg_dependency)},
    {SPEC_SV_BLOCKING, &StepVars::blocking},
    {SPEC_SV_CLUSTER_OPTION, ZV_RARE_TEXT(cluster_option)},
    {SPEC_SV_COUNT_MODE, ZV_RARE_INT(count_mode)},
    {SPEC_SV_SCALE_ACROSS, ZV_RARE_INT(scale_across)},
    {SPEC_SV_LIMIT_CPU_HARD, ZV_LIMIT(cpu_hard)},
    {SPEC_SV_LIMIT_CPU_SOFT, ZV_LIMIT(cpu_soft)},
    {SPEC_SV_LIMIT_FILE_HARD, ZV_LIMIT(file_hard)},
    {SPEC_SV_LIMIT_FILE_SOFT, ZV_LIMIT(file_soft)},
    {SPEC_SV_LIMIT_DATA_HARD, ZV_LIMIT(data_hard)},
    {SPEC_SV_LIMIT_DATA_SOFT, ZV_LIMIT(data_soft)},
    {SPEC_SV_LIMIT_CORE_HARD, ZV_LIMIT(core_hard)},
    {SPEC_SV_LIMIT_CORE_SOFT, ZV_LIMIT(core_soft)},
    {SPEC_SV_LIMIT_STACK_HARD, ZV_LIMIT(stack_hard)},
    {SPEC_SV_LIMIT_STACK_SOFT, ZV_LIMIT(stack_soft)},
    {SPEC_SV_LIMIT_RSS_HARD, ZV_LIMIT(rss_hard)},
    {SPEC_SV_LIMIT_RSS_SOFT, ZV_LIMIT(rss_soft)},
    {SPEC_SV_LIMIT_WALL_HARD, ZV_LIMIT(wall_hard)},
    {SPEC_SV_LIMIT_WALL_SOFT, ZV_LIMIT(wall_soft)},
    {SPEC_SV_LIMIT_JOB_CPU_HARD, ZV_LIMIT(job_cpu_hard)},
    {SPEC_SV_LIMIT_JOB_CPU_SOFT, ZV_LIMIT(job_cpu_soft)},
    {SPEC_SV_LIMIT_CKPT_HARD, ZV_LIMIT(ckpt_hard)},
    {SPEC_SV_LIMIT_CKPT_SOFT, ZV_LIMIT(ckpt_soft)},
};
const size_t StepVars::field_count = std::size(StepVars::fields);

// Limits that are sent only when set. Each row must be a ZV_LIMIT: encode reads the getter with
// std::get, which throws for another kind of member. The numbers must not also appear in fields.
const zv::ModelField<StepVars> StepVars::setFields[] = {
    {SPEC_SV_LIMIT_NPROC_HARD, ZV_LIMIT(nproc_hard)},
    {SPEC_SV_LIMIT_NPROC_SOFT, ZV_LIMIT(nproc_soft)},
    {SPEC_SV_LIMIT_NOFILE_HARD, ZV_LIMIT(nofile_hard)},
    {SPEC_SV_LIMIT_NOFILE_SOFT, ZV_LIMIT(nofile_soft)},
    {SPEC_SV_LIMIT_MEMLOCK_HARD, ZV_LIMIT(memlock_hard)},
    {SPEC_SV_LIMIT_MEMLOCK_SOFT, ZV_LIMIT(memlock_soft)},
    {SPEC_SV_LIMIT_AS_HARD, ZV_LIMIT(as_hard)},
    {SPEC_SV_LIMIT_AS_SOFT, ZV_LIMIT(as_soft)},
    {SPEC_SV_LIMIT_LOCKS_HARD, ZV_LIMIT(locks_hard)},
    {SPEC_SV_LIMIT_LOCKS_SOFT, ZV_LIMIT(locks_soft)},
};
const size_t StepVars::set_field_count = std::size(StepVars::setFields);

namespace {
// Shared by encode, fetch and insert, so a row added to setFields is picked up by the three of
// them.
std::span<const zv::ModelField<StepVars>> setFieldTable() {
    return std::span<const zv::ModelField<StepVars>>(StepVars::setFields, StepVars::set_field_count);
}
}  // namespace

// The umask and the later process limits travel only when the step has them, so
// steps without them keep their encoding (stored job queues, older peers).
int StepVars::encode(ZvStream& s) {
    if (!zv::encodeFields(*this, ZV_TABLE(StepVars), s, __PRETTY_FUNCTION__)) return 0;
    // -1 is the mark for no limit, so a limit of 0 is still sent. The first one that cannot be
    // routed ends the encoding with 0.
    for (const zv::ModelField<StepVars>& f : setFieldTable())
        if (std::get<zv::Int64Via<StepVars>>(f.member).get(*this) != -1 &&
            !route_variable(s, f.specNumber, __PRETTY_FUNCTION__))
            return 0;
    // Without a umask nothing is written, and that counts as success.
    return rare().umask.length() ? route_variable(s, SPEC_SV_UMASK, __PRETTY_FUNCTION__) : 1;
}
// Looks at the umask first, then at the two tables. A step without a umask answers an empty string
// element, not null. As the tables share no numbers, the order in which they are asked does not
// change the answer.
Element* StepVars::fetch(int specNumber) {
    if (specNumber == SPEC_SV_UMASK) return Element::allocate_string(rare().umask);
    if (Element* e = zv::fetchField(*this, setFieldTable(), specNumber)) return e;
    return zv::fetchField(*this, ZV_TABLE(StepVars), specNumber);
}
int StepVars::insert(int specNumber, Element* e) {
    if (specNumber == SPEC_SV_UMASK) {
        // A null element leaves the umask unchanged. Going through setRareText keeps an empty text
        // from creating the rare part.
        if (e) setRareText(&StepVarsRare::umask, e->to_string());
    } else if (!zv::insertField(*this, ZV_TABLE(StepVars), specNumber, e)) {
        // The limits of the later table (disjoint numbers) come rarely: looked at second.
        zv::insertField(*this, setFieldTable(), specNumber, e);
    }
    if (e) e->deallocate();
    return 1;
}

const zv::ModelField<TaskVars> TaskVars::fields[] = {
    {SPEC_TV_EXECUTABLE, &TaskVars::executable},
    {SPEC_TV_ARGUMENTS, &TaskVars::arguments},
    {SPEC_TV_EXEC_SIZE, &TaskVars::exec_size},
};
const size_t TaskVars::field_count = std::size(TaskVars::fields);

// Task variables are plain fields only. Task::encode sends this object as a child, ahead of the
// task's instances.
int TaskVars::encode(ZvStream& s) {
    return zv::encodeFields(*this, ZV_TABLE(TaskVars), s, __PRETTY_FUNCTION__);
}
Element* TaskVars::fetch(int specNumber) { return zv::fetchField(*this, ZV_TABLE(TaskVars), specNumber); }
// Releases the element whether or not the table knew the number, so the caller must not use it
// afterwards.
int TaskVars::insert(int specNumber, Element* e) {
    zv::insertField(*this, ZV_TABLE(TaskVars), specNumber, e);
    if (e) e->deallocate();
    return 1;
}

// ---- Reservation

const zv::ModelField<Reservation> Reservation::fields[] = {
    {SPEC_RES_ID, &Reservation::id},
    {SPEC_RES_OWNER, &Reservation::owner},
    {SPEC_RES_GROUP, &Reservation::group},
    {SPEC_RES_START_TIME, &Reservation::start_time},
    {SPEC_RES_DURATION, &Reservation::duration},
    {SPEC_RES_STATE, &Reservation::state},
    {SPEC_RES_USERS, &Reservation::users},
    {SPEC_RES_MACHINES, &Reservation::machines},
    {SPEC_RES_CREATE_TIME, &Reservation::create_time},
    {SPEC_RES_NUMBER, &Reservation::number},
    {SPEC_RES_UPDATE_COUNT, &Reservation::update_count},
    {SPEC_RES_OCCURRENCE, &Reservation::occurrence},
    {SPEC_RES_ACTUAL_END_TIME, &Reservation::actual_end_time},
    {SPEC_RES_PERIOD, &Reservation::period},
    {SPEC_RES_CANCELED_OCCURRENCES, &Reservation::canceled_occurrences},
    {SPEC_RES_OCCURRENCES_TO_RECORD, &Reservation::occurrences_to_record},
};
const size_t Reservation::field_count = std::size(Reservation::fields);

// Users, machines and canceled occurrences are rows like the rest; a reservation has no child
// objects to route.
int Reservation::encode(ZvStream& s) {
    return zv::encodeFields(*this, ZV_TABLE(Reservation), s, __PRETTY_FUNCTION__);
}
// Answers a new element for a table field and null for other numbers.
Element* Reservation::fetch(int specNumber) {
    return zv::fetchField(*this, ZV_TABLE(Reservation), specNumber);
}
// Follows the same rule as the other records: store, release the element, answer 1 even when the
// number is unknown.
int Reservation::insert(int specNumber, Element* e) {
    zv::insertField(*this, ZV_TABLE(Reservation), specNumber, e);
    if (e) e->deallocate();
    return 1;
}

// Compares a reservation's id with a C string key and returns what strcmpx gives. The entry must
// point at the Reservation itself, not at a pointer to it, and comes first; the C library's
// bsearch passes the key first, so this cannot be handed to it as it is.
int reservation_id_compare(const void* entry, const void* key) {
    return strcmpx(static_cast<const Reservation*>(entry)->id.c_str(), static_cast<const char*>(key));
}
