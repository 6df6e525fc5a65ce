// Job steps: identity, state, locks and reference traces, nodes, machine list, routing.
#include "model/Step.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <typeinfo>

#include "TransAction.h"
#include "base/dprintf.h"
#include "model/Cluster.h"
#include "model/ClusterAttribute.h"
#include "model/Job.h"
#include "sync/Thread.h"

// The header declares the table without a bound, so its length has to travel beside it in
// field_count.
#define ZV_TABLE(T) std::span<const zv::ModelField<T>>(T::fields, T::field_count)

namespace {
Step* defaultStepAlloc() { return new Step(); }

// The answer serves as the success value, so a traced call can stand inside a chain of && that
// stops at the first failure.
int traced(int ok, int specNumber, const char* where) { return Context::traceRouted(ok, specNumber, where); }

// History records are encoded under the step lock already held.
bool historyStream(const ZvStream& s) { return s.routeFlag() == ZV_ROUTE_HISTORY_RECORD; }
}  // namespace

// A function's address is a constant, so the factory is set before any dynamic initialiser could
// call allocate().
Step* (*Step::_allocFcn)() = defaultStepAlloc;

// ---- JobStep

JobStep::JobStep() = default;

JobStep::~JobStep() {
    if (step_vars_) step_vars_->rel_ref("JobStep::~JobStep()");
}

// Null is ignored, so this can replace the variables but not remove them. The new reference is
// taken before the old one is dropped.
void JobStep::stepVars(StepVars* v) {
    if (!v || v == step_vars_) return;
    v->get_ref("void JobStep::stepVars(StepVars*)");
    if (step_vars_) step_vars_->rel_ref("void JobStep::stepVars(StepVars*)");
    step_vars_ = v;
}

// Duplicates are kept: a step added twice needs two removeSucc calls, since each erases only the
// first match.
void JobStep::addSucc(Step* s) {
    if (!succ_) succ_ = std::make_unique<std::vector<Step*>>();
    succ_->push_back(s);
}

void JobStep::removeSucc(Step* s) {
    if (!succ_) return;
    auto it = std::find(succ_->begin(), succ_->end(), s);
    if (it != succ_->end()) succ_->erase(it);
}

const std::vector<Step*>& JobStep::successors() const {
    // One shared empty vector lets the method answer a reference without making a list for a step
    // that has no successors.
    static const std::vector<Step*> none;
    return succ_ ? *succ_ : none;
}

// ---- Step

// A rare text; storing an empty one into a step without them makes none.
#define ZV_RARE_TEXT(name)                                                            \
    zv::StringVia<Step> {                                                             \
        [](const Step& s) -> const string& { return s.stepRare().name; },             \
            [](Step& s, string&& x) { s.setRareText(&StepRare::name, std::move(x)); } \
    }

// One table serves encode, fetch and insert, so an entry added here joins all three. The rare
// texts go through accessors, because their storage may not exist yet.
const zv::ModelField<Step> Step::fields[] = {
    {SPEC_STEP_ID, &Step::id_},
    {SPEC_STEP_NAME, &Step::name_},
    {SPEC_STEP_NUMBER, &Step::number_},
    {SPEC_STEP_STATE, &Step::state_},
    {SPEC_STEP_PRIOR_STATE, &Step::prior_state_},
    {SPEC_STEP_STATE_TIME, &Step::state_time_},
    {SPEC_STEP_RECORDED_STATE, &Step::recorded_state_},
    {SPEC_STEP_DISPATCH_TIME, &Step::dispatch_time_},
    {SPEC_STEP_START_TIME, &Step::start_time_},
    {SPEC_STEP_COMPLETION_DATE, &Step::completion_date_},
    {SPEC_STEP_ELIGIBILITY_TIME, &Step::eligibility_time_},
    {SPEC_STEP_COMPLETION_CODE, &Step::completion_code_},
    {SPEC_STEP_JOB_TYPE, &Step::job_type_},
    {SPEC_STEP_NODE_USAGE, &Step::node_usage_},
    {SPEC_STEP_JOB_KEY, &Step::job_key_},
    {SPEC_STEP_HOLD_FLAGS, &Step::hold_flags_},
    {SPEC_STEP_HOLD_UNTIL, &Step::hold_until_},
    {SPEC_STEP_HOLD_TIME, &Step::hold_time_},
    {SPEC_STEP_LAST_HOLD_TIME, &Step::last_hold_time_},
    {SPEC_STEP_LAST_SYSTEM_HOLD_TIME, &Step::last_system_hold_time_},
    {SPEC_STEP_RECURRING, &Step::recurring_},
    {SPEC_STEP_USER_PRIORITY, &Step::user_priority_},
    {SPEC_STEP_SYSTEM_PRIORITY, &Step::system_priority_},
    {SPEC_STEP_CLASS_PRIORITY, &Step::class_priority_},
    {SPEC_STEP_GROUP_PRIORITY, &Step::group_priority_},
    {SPEC_STEP_MESSAGES, &Step::messages_},
    {SPEC_STEP_DEPENDENCY, ZV_RARE_TEXT(dependency)},
    {SPEC_STEP_RESERVATION_ID, ZV_RARE_TEXT(reservation_id)},
    {SPEC_STEP_RESMGR_ID, ZV_RARE_TEXT(resmgr_id)},
    {SPEC_STEP_NUMBER_OF_NETWORKS, &Step::number_of_networks_},
    {SPEC_STEP_START_COUNT, &Step::start_count_},
    {SPEC_STEP_HISTORY_WRITTEN, &Step::history_written_},
    {SPEC_STEP_TASK_GEOMETRY, ZV_RARE_TEXT(task_geometry)},
    {SPEC_STEP_TRACKER, ZV_RARE_TEXT(tracker)},
    {SPEC_STEP_PREEMPTION_REASON, ZV_RARE_TEXT(preemption_reason)},
};
const size_t Step::field_count = std::size(Step::fields);

const Step::Virtual Step::kNoVirtual{};
const StepRare Step::kNoRare{};

StepRare& Step::setStepRare() {
    if (!rare_) rare_ = std::make_unique<StepRare>();
    return *rare_;
}

// Makes both levels on demand, the rare part first and then the virtual group inside it. Call it
// only to write; virtualInfo() reads without making anything.
Step::Virtual& Step::setVirtualInfo() {
    StepRare& r = setStepRare();
    if (!r.virtual_info) r.virtual_info = std::make_unique<Virtual>();
    return *r.virtual_info;
}

namespace {
// Encode walks this list, while fetch and insert go by the switch in virtualField. A new number
// belongs in both, or it could be stored and fetched but would not be sent.
const int kVirtualSpecs[] = {SPEC_STEP_VIRTUAL_NETWORK,  SPEC_STEP_MASTER_VIRTUAL_ADDRESS,
                             SPEC_STEP_VIRTUAL_NETMASK,  SPEC_STEP_KAVREL_JOB_ID,
                             SPEC_STEP_LAUNCHER_HOST,    SPEC_STEP_SCHEDD_ALIAS,
                             SPEC_STEP_SCHEDD_INTERFACE, SPEC_STEP_VIRTUAL_HELD};
// The field of v that a number names, or null.
const string* virtualField(const Step::Virtual& v, int spec) {
    switch (spec) {
        case SPEC_STEP_VIRTUAL_NETWORK:
            return &v.network;
        case SPEC_STEP_MASTER_VIRTUAL_ADDRESS:
            return &v.master_address;
        case SPEC_STEP_VIRTUAL_NETMASK:
            return &v.netmask;
        case SPEC_STEP_KAVREL_JOB_ID:
            return &v.kavrel_job_id;
        case SPEC_STEP_LAUNCHER_HOST:
            return &v.launcher_host;
        case SPEC_STEP_SCHEDD_ALIAS:
            return &v.schedd_alias;
        case SPEC_STEP_SCHEDD_INTERFACE:
            return &v.schedd_interface;
        case SPEC_STEP_VIRTUAL_HELD:
            return &v.held;
        default:
            // Null also means that the number is not one of the virtual group, which is how fetch
            // and insert recognise their own cases.
            return nullptr;
    }
}
string* virtualField(Step::Virtual& v, int spec) {
    // Casting const away is sound here because v came in as a non-const object; the switch is thus
    // written only once.
    return const_cast<string*>(virtualField(static_cast<const Step::Virtual&>(v), spec));
}
}  // namespace

// Only a step has variables; a step list routes none and keeps none.
Step::Step() { stepVars(new StepVars()); }

Step::~Step() {
    // Nodes may outlive the step through references held elsewhere, so their back pointers are
    // cleared and not left pointing at a destroyed step.
    clearNodes();
    machines_.dropAll();
}

zv::RefTrace Step::refTrace() const {
    // With the trace flag off an empty trace is returned, and the step's id is not handed over.
    if (!dprintf_flag_is_set(D_REFCOUNT)) return zv::RefTrace();
    return zv::RefTrace::named(D_REFCOUNT, "+REF(STEP): %s: count incremented to %d, label %s.\n",
                               "-REF(STEP): %s: count decremented to %d, label %s.\n", id_);
}

void Step::contextLock(ZvStream& s) {
    // The lock, read lock and unlock methods make the same test on the stream. Its route flag must
    // therefore stay the same between locking and unlocking, or the two would no longer pair up.
    if (historyStream(s)) return;
    dprintfx(D_LOCK, "%s-%d: Attempting to lock Step %s for write, value = %d\n", __PRETTY_FUNCTION__, 1595,
             id_.c_str(), object_lock_.internal()->value());
    object_lock_.p();
    dprintfx(D_LOCK, "%s: Got Step write lock, value = %d\n", __PRETTY_FUNCTION__,
             object_lock_.internal()->value());
}

void Step::contextReadLock(ZvStream& s) {
    if (historyStream(s)) return;
    dprintfx(D_LOCK, "%s-%d: Attempting to lock Step %s for read, value = %d\n", __PRETTY_FUNCTION__, 1602,
             id_.c_str(), object_lock_.internal()->value());
    // pr() takes the lock for reading where p() takes it for writing; v() in contextUnLock
    // releases either kind.
    object_lock_.pr();
    dprintfx(D_LOCK, "%s: Got Step read lock, value = %d\n", __PRETTY_FUNCTION__,
             object_lock_.internal()->value());
}

void Step::contextUnLock(ZvStream& s) {
    if (historyStream(s)) return;
    dprintfx(D_LOCK, "%s-%d: Releasing lock on Step %s , value = %d\n", __PRETTY_FUNCTION__, 1609,
             id_.c_str(), object_lock_.internal()->value());
    object_lock_.v();
}

string Step::getMessages() {
    dprintfx(D_LOCK, "%s: Getting read lock of messages lock, value = %d\n", __PRETTY_FUNCTION__,
             messages_lock_.internal()->value());
    messages_lock_.pr();
    dprintfx(D_LOCK, "%s: Got messages lock for read, value = %d\n", __PRETTY_FUNCTION__,
             messages_lock_.internal()->value());
    // The copy is made while the read lock is held, so a concurrent messages() or clearMessages()
    // cannot change the text halfway through.
    string r = messages_;
    dprintfx(D_LOCK, "%s: Releasing messages lock, value = %d\n", __PRETTY_FUNCTION__,
             messages_lock_.internal()->value());
    messages_lock_.v();
    return r;
}

void Step::clearMessages() {
    dprintfx(D_LOCK, "%s: Attempting to get messages lock, value = %d\n", __PRETTY_FUNCTION__,
             messages_lock_.internal()->value());
    messages_lock_.p();
    dprintfx(D_LOCK, "%s: Got messages lock, value = %d\n", __PRETTY_FUNCTION__,
             messages_lock_.internal()->value());
    messages_ = string();
    dprintfx(D_LOCK, "%s: Releasing messages lock, value = %d\n", __PRETTY_FUNCTION__,
             messages_lock_.internal()->value());
    messages_lock_.v();
}

void Step::messages(const string& text) {
    dprintfx(D_LOCK, "%s: Attempting to get messages lock, value = %d\n", __PRETTY_FUNCTION__,
             messages_lock_.internal()->value());
    messages_lock_.p();
    dprintfx(D_LOCK, "%s: Got messages lock, value = %d\n", __PRETTY_FUNCTION__,
             messages_lock_.internal()->value());
    // Appends to what is there and adds no separator, so callers supply their own line ends.
    messages_ += text;
    dprintfx(D_LOCK, "%s: Releasing messages lock, value = %d\n", __PRETTY_FUNCTION__,
             messages_lock_.internal()->value());
    messages_lock_.v();
}

// The old state must be saved before it is overwritten. Setting the same state twice loses the
// earlier one: Pending, Running, Running leaves the prior state as Running. No lock is taken here;
// the step lock is the caller's concern.
void Step::setState(int s) {
    prior_state_ = state_;
    state_ = s;
    recorded_state_ = s;
    state_time_ = time(nullptr);
}

const char* Step::stateName(int code) {
    // Indexed by state_code, so the order must follow the enum. Code 15 (UNEXPANDED) shows as
    // "Idle", just as code 0 does.
    static const char* const names[] = {
        "Idle",           "Pending",          "Starting",       "Running",   "Complete Pending",
        "Reject Pending", "Remove Pending",   "Vacate Pending", "Completed", "Rejected",
        "Removed",        "Vacated",          "Canceled",       "Not Run",   "Terminated",
        "Idle",           "Submission Error", "Hold",           "Deferred",  "Not Queued",
        "Preempted",      "Preempt Pending",  "Resume Pending",
    };
    // The valid codes are 0 to 22; 23 or -1 answers "Unknown" and does not read outside the table.
    if (code < 0 || code >= static_cast<int>(std::size(names))) return "Unknown";
    return names[code];
}

const char* Step::stateShortName(int code) {
    // Runs parallel to the table in stateName: a new state code needs an entry at the same index
    // in both.
    static const char* const names[] = {"I",  "P",  "ST", "R", "CP", "XP", "RP", "VP", "C", "X",  "RM", "V",
                                        "CA", "NR", "TX", "I", "SX", "H",  "D",  "NQ", "E", "EP", "MP"};
    if (code < 0 || code >= static_cast<int>(std::size(names))) return "?";
    return names[code];
}

// End states only. Idle, Unexpanded, Hold, Deferred and Not Queued are neither terminal nor
// running-like, so a 0 here does not mean that the step is active.
int Step::isTerminal(int code) {
    switch (code) {
        case COMPLETED:
        case REJECTED:
        case REMOVED:
        case VACATED:
        case CANCELED:
        case NOTRUN:
        case TERMINATED:
        case SUBMISSION_ERR:
            return 1;
        default:
            return 0;
    }
}

int Step::isRunningLike() const {
    switch (state_) {
        case PENDING:
        case STARTING:
        case RUNNING:
        case COMPLETE_PENDING:
        case REJECT_PENDING:
        case REMOVE_PENDING:
        case VACATE_PENDING:
        // Preempted counts as well, though the step is not executing at that point.
        case PREEMPTED:
        case PREEMPT_PENDING:
        case RESUME_PENDING:
            return 1;
        default:
            return 0;
    }
}

// No check for duplicates is made: a node added twice is listed twice with two references, and
// clearNodes releases both.
void Step::addNode(Node* n) {
    if (!n) return;
    n->get_ref("void Step::addNode(Node*)");
    n->step_ = this;
    nodes_.push_back(n);
}

void Step::clearNodes() {
    for (Node* n : nodes_) {
        // The back pointer is cleared before the release, because rel_ref may delete the node.
        n->step_ = nullptr;
        n->rel_ref("void Step::clearNodes()");
    }
    nodes_.clear();
}

// Searches in node order, then task order, and answers the first master found; null when there is
// none.
Task* Step::masterTask() const {
    for (Node* n : nodes_)
        for (Task* t : n->tasks())
            if (t->isMaster()) return t;
    return nullptr;
}

// Adds up the configured per-node figures without the master task. Nodes whose other tasks have 4
// and 2 instances per node give 6, however many machines run them.
int Step::initiatorCount() const {
    int total = 0;
    for (Node* n : nodes_)
        for (Task* t : n->tasks())
            if (!t->isMaster()) total += t->instances_per_node;
    return total;
}

// Counts the instance objects that exist now, those of the master task included, so it can differ
// from initiatorCount, which uses the configured figures.
int Step::taskInstanceCount() const {
    int total = 0;
    for (Node* n : nodes_)
        for (Task* t : n->tasks()) total += static_cast<int>(t->taskInstances().size());
    return total;
}

Status* Step::addMachine(ZvMachine* m) {
    if (!m) return nullptr;
    return machines_.append(m)->attribute;
}

Status* Step::getStatus(ZvMachine* m) {
    MachineStatusList::cursor_t c = nullptr;
    if (!m || !machines_.find(m, c)) return nullptr;
    // find leaves the cursor on the matching entry, whose item is cast back to the association
    // that pairs machine and status.
    return static_cast<MachineStatusList::AttributedAssociation*>(c->item)->attribute;
}

ZvMachine* Step::getFirstMachine() const {
    // A null cursor makes next() start at the head of the list.
    MachineStatusList::cursor_t c = nullptr;
    MachineStatusList::AttributedAssociation* a = machines_.associations.next(c);
    return a ? a->object : nullptr;
}

// The vector carries plain pointers and takes no references, so use it only while something else
// keeps the machines alive.
std::vector<ZvMachine*> Step::machines() const {
    std::vector<ZvMachine*> r;
    MachineStatusList::cursor_t c = nullptr;
    while (MachineStatusList::AttributedAssociation* a = machines_.associations.next(c))
        r.push_back(a->object);
    return r;
}

// Staging steps are those with either the stage-in or the stage-out bit. If an ordinary step ends
// with code 3, each staging step of the job gets 3 and the other ordinary steps keep theirs.
void Step::setExitCodeForDstgSteps() {
    const int staging = StepVars::SV_DSTG_IN | StepVars::SV_DSTG_OUT;
    auto isStaging = [staging](Step* s) { return s->stepVars() && (s->stepVars()->flags & staging); };
    Job* j = job();
    // A staging step stops here, so its own code does not spread to the other staging steps.
    if (!j || isStaging(this)) return;
    for (Step* s = j->getFirstStep(); s; s = j->getNextStep(s))
        if (s != this && isStaging(s)) s->completion_code_ = completion_code_;
}

// The nodes and their tasks stay; only what dispatching added is dropped. The state is not
// touched, so callers set it separately.
void Step::removeDispatchData() {
    machines_.dropAll();
    for (Node* n : nodes_) n->clearMachineUsages();
    dispatch_time_ = 0;
}

int Step::encode(ZvStream& s) {
    static const char* const where = "virtual int Step::encode(ZvStream&)";
    // Only the top byte decides: 0x32000001 and 0x32FFFFFF both shift down to 0x32 and take this
    // branch.
    if ((s.routeFlag() >> 24) == 0x32u) {
        // The central manager's start order: what it assigned, nothing else (the
        // step id travels before the step; decoding leaves the step's own fields).
        return route_variable(s, SPEC_STEP_DISPATCH_TIME, where) &&
               traced(zv::encodeList(s, SPEC_STEP_NODES, nodes_), SPEC_STEP_NODES, where) &&
               traced(zv::routeChild(s, SPEC_STEP_MACHINES, &machines_), SPEC_STEP_MACHINES, where);
    }
    if (!zv::encodeFields(*this, ZV_TABLE(Step), s, where, SPEC_STEP_MESSAGES)) return 0;
    // Nothing is sent for an empty text, so the receiver gets no insert call for it.
    if (stepRare().network_usages.length() && !route_variable(s, SPEC_STEP_NETWORK_USAGES, where)) return 0;
    // Tests rare_ directly and does not call setVirtualInfo, so encoding a step never creates the
    // group.
    if (rare_ && rare_->virtual_info) {
        for (int spec : kVirtualSpecs)
            if (virtualField(*rare_->virtual_info, spec)->length() && !route_variable(s, spec, where))
                return 0;
    }
    if (!traced(zv::routeChild(s, SPEC_STEP_VARS, step_vars_), SPEC_STEP_VARS, where)) return 0;
    if (!traced(zv::encodeList(s, SPEC_STEP_NODES, nodes_), SPEC_STEP_NODES, where)) return 0;
    return traced(zv::routeChild(s, SPEC_STEP_MACHINES, &machines_), SPEC_STEP_MACHINES, where);
}

int Step::decode(int specNumber, ZvStream& s) {
    switch (specNumber) {
        case SPEC_STEP_VARS:
            return zv::decodeChild(s, step_vars_);
        case SPEC_STEP_NODES:
            return zv::decodeList(
                s, nodes_, [this](Node* n) { addNode(n); },
                [this](int n) {
                    // Trims from the back until n nodes are left: with 5 nodes and n = 3, the
                    // fifth goes first and then the fourth. Each loses its back pointer before its
                    // reference, as in clearNodes.
                    while (static_cast<int>(nodes_.size()) > n) {
                        Node* x = nodes_.back();
                        nodes_.pop_back();
                        x->step_ = nullptr;
                        x->rel_ref("virtual int Step::decode(ZV_Specification, ZvStream&)");
                    }
                });
        case SPEC_STEP_MACHINES: {
            // t already points at the member, so the machines are decoded into this step's own
            // list.
            Element* t = &machines_;
            return Element::route_decode(s, t);
        }
        case SPEC_STEP_CLUSTER_QUERY_LIST: {
            // The clusters of a scale-across step in a scheduler's job list: read
            // (they must be registered) and not kept here.
            ContextList<ZvMCluster> clusters;
            // The clusters are registered objects that outlast this local list, so it is told not
            // to delete them.
            clusters.deleteOnRemove = 0;
            Element* t = &clusters;
            return Element::route_decode(s, t);
        }
        case SPEC_STEP_CLUSTER_ATTRIBUTE_LIST: {
            // Their attributes (type 76) beside them: read and not kept here.
            ContextList<ZvClusterAttribute> attributes;
            Element* t = &attributes;
            return Element::route_decode(s, t);
        }
        default:
            return Context::decode(specNumber, s);
    }
}

Element* Step::fetch(int specNumber) {
    // The table lists the messages too, so this case must come first: getMessages reads them under
    // the messages lock.
    if (specNumber == SPEC_STEP_MESSAGES) return Element::allocate_string(getMessages());
    if (specNumber == SPEC_STEP_NETWORK_USAGES) return Element::allocate_string(stepRare().network_usages);
    if (const string* v = virtualField(virtualInfo(), specNumber)) return Element::allocate_string(*v);
    return zv::fetchField(*this, ZV_TABLE(Step), specNumber);
}

Element* Step::fetchInto(int specNumber, ElementSlot& slot) {
    // The short way is only for an exact Step or a subclass that reports plain member access. For
    // others the virtual fetch is called, so that an override still decides the value.
    if (specNumber != SPEC_STEP_MESSAGES || (typeid(*this) != typeid(Step) && !fetchesTableFieldsAsMembers()))
        return fetch(specNumber);
    // The trace lines name getMessages, so the log reads the same whichever way the text was read.
    dprintfx(D_LOCK, "%s: Getting read lock of messages lock, value = %d\n", "string Step::getMessages()",
             messages_lock_.internal()->value());
    messages_lock_.pr();
    dprintfx(D_LOCK, "%s: Got messages lock for read, value = %d\n", "string Step::getMessages()",
             messages_lock_.internal()->value());
    Element* e = slot.lendString(messages_);
    dprintfx(D_LOCK, "%s: Releasing messages lock, value = %d\n", "string Step::getMessages()",
             messages_lock_.internal()->value());
    messages_lock_.v();
    return e;
}

int Step::insert(int specNumber, Element* e) {
    // The shared empty object serves only to test the number; the write below goes to the step's
    // own group.
    if (virtualField(kNoVirtual, specNumber)) {
        string v = e && e->type() == ZV_STRING ? e->to_string() : string("");
        // An empty text is stored only when the group exists. It can thus clear an earlier value,
        // but does not create a group for a step that never had one.
        if (v.length() || (rare_ && rare_->virtual_info)) *virtualField(setVirtualInfo(), specNumber) = v;
        // insert uses up the element on each path, so it is released only after its value has been
        // copied out.
        if (e) e->deallocate();
        return 1;
    }
    if (specNumber == SPEC_STEP_NETWORK_USAGES) {
        setRareText(&StepRare::network_usages, e && e->type() == ZV_STRING ? e->to_string() : string(""));
        if (e) e->deallocate();
        return 1;
    }
    zv::insertField(*this, ZV_TABLE(Step), specNumber, e);
    if (e) e->deallocate();
    // Answers 1 for a number the table lacks as well.
    return 1;
}

// ---- StepList

StepList::~StepList() { clear(); }

// Passing the job on through the virtual setJob means that a nested list hands it down to its own
// steps too.
void StepList::addStep(JobStep* s) {
    if (!s) return;
    s->get_ref("void StepList::addStep(JobStep*)");
    s->step_list_ = this;
    s->setJob(job_);
    steps_.push_back(s);
}

// Looks at top-level entries only; a step inside a nested list is not found and gives 0. The
// release comes last because it may delete s.
int StepList::removeStep(JobStep* s) {
    auto it = std::find(steps_.begin(), steps_.end(), s);
    if (it == steps_.end()) return 0;
    steps_.erase(it);
    s->step_list_ = nullptr;
    s->setJob(nullptr);
    s->rel_ref("int StepList::removeStep(JobStep*)");
    return 1;
}

int StepList::replaceStep(int i, JobStep* s) {
    // With three entries, positions 0 to 2 are valid; 3 or -1 changes nothing and answers 0.
    if (!s || i < 0 || i >= static_cast<int>(steps_.size())) return 0;
    JobStep* old = steps_[i];
    // Without this exit, a step put in its own place would have its list and job pointers cleared
    // below while still in the list.
    if (old == s) return 1;
    s->get_ref("int StepList::replaceStep(int, JobStep*)");
    s->step_list_ = this;
    s->setJob(job_);
    steps_[i] = s;
    old->step_list_ = nullptr;
    old->setJob(nullptr);
    old->rel_ref("int StepList::replaceStep(int, JobStep*)");
    return 1;
}

void StepList::clear() {
    std::vector<JobStep*> v;
    // Swapping first empties the list before any step is released, so code run by a step's
    // destructor finds no half-released entries here.
    v.swap(steps_);
    for (JobStep* s : v) {
        s->step_list_ = nullptr;
        s->setJob(nullptr);
        s->rel_ref("void StepList::clear()");
    }
}

void StepList::setJob(Job* j) {
    job_ = j;
    for (JobStep* s : steps_) s->setJob(j);
}

// Counts the steps inside nested lists: one step plus a nested list of two gives 3, while
// steps().size() is 2.
int StepList::size() const {
    int n = 0;
    for (JobStep* s : steps_) n += s->size();
    return n;
}

// An empty nested list answers null and is passed over, so the first real step is found wherever
// it is.
Step* StepList::getFirstJobStep() {
    for (JobStep* s : steps_)
        if (Step* f = s->getFirstJobStep()) return f;
    return nullptr;
}

// Walks the flattened order from the start on each call. For A, a nested list of B and C, then D,
// the step after A is B and the step after C is D. An unknown or null after is never matched, so
// the answer is null.
Step* StepList::getNextJobStep(Step* after) {
    bool seen = false;
    for (JobStep* s : steps_) {
        for (Step* x = s->getFirstJobStep(); x; x = s->getNextJobStep(x)) {
            if (seen) return x;
            if (x == after) seen = true;
        }
    }
    return nullptr;
}

int StepList::encode(ZvStream& s) {
    static const char* const where = "virtual int StepList::encode(ZvStream&)";
    int specNumber = SPEC_STEPLIST_STEPS;
    // The calling thread's transaction may leave steps out (a history record
    // carries only its own step).
    TransAction* t = Thread::current()->transaction;
    std::vector<JobStep*> sent;
    sent.reserve(steps_.size());
    // The filter runs before the count is written, because the count goes first on the stream and
    // must equal the number of steps that follow. If the transaction allows 1 of 5 steps, n is 1.
    for (JobStep* js : steps_)
        if (!t || t->enableRoute(js)) sent.push_back(js);
    int n = static_cast<int>(sent.size());
    int ok = s.route(specNumber) && s.route(n);
    for (size_t i = 0; ok && i < sent.size(); ++i) {
        JobStep* js = sent[i];
        js->contextReadLock(s);
        ok = Element::route_encode(s, js);
        // Unlocks even when encoding failed; the loop condition then ends the loop.
        js->contextUnLock(s);
    }
    return traced(ok, SPEC_STEPLIST_STEPS, where);
}

int StepList::decode(int specNumber, ZvStream& s) {
    if (specNumber != SPEC_STEPLIST_STEPS) return Context::decode(specNumber, s);
    int n = 0;
    if (!zv::routeListCount(s, n)) return 0;
    for (int i = 0; i < n; ++i) {
        // Existing entries are matched by position, not by id, and decoded in place. A list of 3
        // that receives 2 updates the first two and removes the third; one that receives 5 appends
        // two new steps.
        if (i < static_cast<int>(steps_.size())) {
            JobStep* js = steps_[i];
            js->contextLock(s);
            Element* t = js;
            int ok = Element::route_decode(s, t);
            // The lock is released before the result is tested, so the failure return does not
            // leave the step locked.
            js->contextUnLock(s);
            if (!ok) return 0;
            continue;
        }
        // A new step needs no lock: nobody can reach it through this list until addStep puts it
        // there. A failure returns at once and keeps the steps already decoded.
        JobStep* fresh = nullptr;
        if (!zv::decodeChild(s, fresh) || !fresh) return 0;
        addStep(fresh);
    }
    while (static_cast<int>(steps_.size()) > n) removeStep(steps_.back());
    return 1;
}

// Job type 1 alone is not enough: a parallel step whose only tasks are masters answers false,
// because no further task exists on any of its nodes.
bool zv::isParallelMaster(const Step* s, const Task* t) {
    if (!s || !t || !t->isMaster() || s->job_type_ != 1) return false;
    for (Node* n : s->nodes())
        for (Task* other : n->tasks())
            if (!other->isMaster()) return true;
    return false;
}

// Makes a new object on each call and puts it in no task's list; the caller takes charge of it.
TaskInstance* zv::masterInstance(const string& m) {
    auto* ti = new TaskInstance();
    ti->task_id = -1;
    ti->index = 0;
    ti->machine_name = m;
    return ti;
}
