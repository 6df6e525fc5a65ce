// Nodes, tasks and task instances.
#include "model/Node.h"

#include "base/dprintf.h"
#include "model/Step.h"

// The header declares the tables without a bound, so the row count has to travel beside the
// pointer.
#define ZV_TABLE(T) std::span<const zv::ModelField<T>>(T::fields, T::field_count)

namespace {
// Passes the result of a part routed by hand, with its field number and the calling function, to
// Context::traceRouted; the encoders take its answer as their success.
int traced(int ok, int specNumber, const char* where) { return Context::traceRouted(ok, specNumber, where); }
}  // namespace

// ---- TaskInstance

const zv::ModelField<TaskInstance> TaskInstance::fields[] = {
    {SPEC_TI_TASK_ID, &TaskInstance::task_id}, {SPEC_TI_INDEX, &TaskInstance::index},
    {SPEC_TI_STATE, &TaskInstance::state_},    {SPEC_TI_MACHINE, &TaskInstance::machine_name},
    {SPEC_TI_PID, &TaskInstance::pid},         {SPEC_TI_GROUPED, &TaskInstance::grouped},
};
// Counted from the table itself, so a new row needs no second edit. It is a constant expression,
// ready before any dynamic initialization.
const size_t TaskInstance::field_count = std::size(TaskInstance::fields);

// Sends the table fields first and then the virtual address. The address is not a table row,
// because a row would travel even when empty; fetch and insert therefore answer its number
// themselves.
int TaskInstance::encode(ZvStream& s) {
    if (!zv::encodeFields(*this, ZV_TABLE(TaskInstance), s, __PRETTY_FUNCTION__)) return 0;
    return virtual_address.length() == 0 || route_variable(s, SPEC_TI_VIRTUAL_ADDRESS, __PRETTY_FUNCTION__);
}
Element* TaskInstance::fetch(int specNumber) {
    if (specNumber == SPEC_TI_VIRTUAL_ADDRESS) return Element::allocate_string(virtual_address);
    return zv::fetchField(*this, ZV_TABLE(TaskInstance), specNumber);
}
int TaskInstance::insert(int specNumber, Element* e) {
    if (specNumber == SPEC_TI_VIRTUAL_ADDRESS) {
        // A null element or one that is not a string clears the address.
        virtual_address = e && e->type() == ZV_STRING ? e->to_string() : string("");
        if (e) e->deallocate();
        return 1;
    }
    // insertField does not release the element, so it is released here, once. A number the table
    // lacks is ignored and still answers 1.
    zv::insertField(*this, ZV_TABLE(TaskInstance), specNumber, e);
    if (e) e->deallocate();
    return 1;
}

// Returns static text the caller must not free. The code may have come from a peer, so values
// outside the enum are answered too: 4 gives "Killed", 9 gives "Unknown".
const char* TaskInstance::stateName(int code) {
    switch (code) {
        case TI_IDLE:
            return "Idle";
        case TI_STARTING:
            return "Starting";
        case TI_RUNNING:
            return "Running";
        case TI_EXITED:
            return "Exited";
        case TI_KILLED:
            return "Killed";
        case TI_REMOVED:
            return "Removed";
        case TI_VACATED:
            return "Vacated";
        case TI_TERMINATED:
            return "Terminated";
        default:
            return "Unknown";
    }
}

// Climbs the back pointers from instance to task to node to step. Null when a link is not set, as
// for an instance not yet added to a task or one whose task has been cleared.
StepVars* TaskInstance::stepVars() const {
    Node* n = task_ ? task_->node() : nullptr;
    Step* s = n ? n->step() : nullptr;
    return s ? s->stepVars() : nullptr;
}

// Needs only the task, so it answers even while that task belongs to no node.
TaskVars* TaskInstance::taskVars() const { return task_ ? task_->taskVars() : nullptr; }

// ---- Task

const zv::ModelField<Task> Task::fields[] = {
    {SPEC_TASK_INDEX, &Task::index},
    {SPEC_TASK_TYPE, &Task::task_type},
    {SPEC_TASK_INSTANCES_PER_NODE, &Task::instances_per_node},
    {SPEC_TASK_RESOURCES, &Task::resources},
};
const size_t Task::field_count = std::size(Task::fields);

// The variables exist from the start, holding one reference of this task, so decode can fill them
// in place instead of having the factory make an object.
Task::Task() : task_vars_(new TaskVars()) { task_vars_->get_ref("Task::Task()"); }

// Instances go first: one that somebody else still holds must lose its pointer to this task before
// the task is gone.
Task::~Task() {
    clearTaskInstances();
    task_vars_->rel_ref("Task::~Task()");
}

// A null instance is ignored. Duplicates are not looked for: each add makes an entry with its own
// reference, and clearTaskInstances releases them one for one.
void Task::addTaskInstance(TaskInstance* ti) {
    if (!ti) return;
    ti->get_ref("void Task::addTaskInstance(TaskInstance*)");
    ti->task_ = this;
    instances_.push_back(ti);
}

void Task::clearTaskInstances() {
    for (TaskInstance* ti : instances_) {
        // Reset before the release, since rel_ref may delete the instance.
        ti->task_ = nullptr;
        ti->rel_ref("void Task::clearTaskInstances()");
    }
    instances_.clear();
}

// Appends a request and does not merge it with an earlier one of the same name: ("memory", 512)
// adds "memory(512)".
void Task::addResourceReq(const string& name, long long amount) {
    resources.push_back(name + "(" + string(amount) + ")");
}

// Sends the table fields, then the task variables, then the instances, and stops at the first part
// that fails.
int Task::encode(ZvStream& s) {
    if (!zv::encodeFields(*this, ZV_TABLE(Task), s, __PRETTY_FUNCTION__)) return 0;
    if (!traced(zv::routeChild(s, SPEC_TASK_VARS, task_vars_), SPEC_TASK_VARS, __PRETTY_FUNCTION__)) return 0;
    return traced(zv::encodeList(s, SPEC_TASK_INSTANCES, instances_), SPEC_TASK_INSTANCES,
                  __PRETTY_FUNCTION__);
}

// Handles the two child parts that encode routes by hand; other numbers go to Context::decode.
int Task::decode(int specNumber, ZvStream& s) {
    switch (specNumber) {
        case SPEC_TASK_VARS:
            // task_vars_ is already set, so the incoming values land in the existing object and
            // pointers to it stay valid.
            return zv::decodeChild(s, task_vars_);
        case SPEC_TASK_INSTANCES:
            return zv::decodeList(
                s, instances_, [this](TaskInstance* t) { addTaskInstance(t); },
                [this](int n) {
                    // Shortens the list to n from its end: with 5 instances and n = 3, the last
                    // two go. Each is taken off the list and unlinked from the task before its
                    // reference is dropped, because that may delete it.
                    while (static_cast<int>(instances_.size()) > n) {
                        TaskInstance* t = instances_.back();
                        instances_.pop_back();
                        t->task_ = nullptr;
                        t->rel_ref("int Task::decode(ZV_Specification, ZvStream&)");
                    }
                });
        default:
            return Context::decode(specNumber, s);
    }
}

// Answers table fields only; the variables and the instances have no element form here and give
// null.
Element* Task::fetch(int specNumber) { return zv::fetchField(*this, ZV_TABLE(Task), specNumber); }
int Task::insert(int specNumber, Element* e) {
    zv::insertField(*this, ZV_TABLE(Task), specNumber, e);
    if (e) e->deallocate();
    return 1;
}

// ---- Node

const zv::ModelField<Node> Node::fields[] = {
    {SPEC_NODE_NAME, &Node::name},
    {SPEC_NODE_NUMBER, &Node::number},
    {SPEC_NODE_MIN, &Node::min},
    {SPEC_NODE_MAX, &Node::max},
    {SPEC_NODE_REQUIREMENTS, &Node::requirements},
    {SPEC_NODE_PREFERENCES, &Node::preferences},
    {SPEC_NODE_INITIATOR_COUNT, &Node::initiator_count},
};
const size_t Node::field_count = std::size(Node::fields);
// Kept apart from fields because encodeFields would send its rows even when empty. encode sends
// the resources itself when there are some.
const zv::ModelField<Node> Node::setFields[] = {
    {SPEC_NODE_RESOURCES, &Node::resources},
};

namespace {
// The length is written out as 1. A row added to setFields is not seen by fetch and insert until
// this number is raised, and encode must send it as well.
std::span<const zv::ModelField<Node>> nodeSetFields() {
    return std::span<const zv::ModelField<Node>>(Node::setFields, 1);
}
}  // namespace

void Node::addResourceReq(const string& name, long long amount) {
    resources.push_back(name + "(" + string(amount) + ")");
}

// Releases the node's references on its tasks and usage records; tasks that live on elsewhere no
// longer point at this node.
Node::~Node() {
    clearTasks();
    clearMachineUsages();
}

// Takes one reference and sets the back pointer that TaskInstance::stepVars climbs through. Null
// is ignored.
void Node::addTask(Task* t) {
    if (!t) return;
    t->get_ref("void Node::addTask(Task*)");
    t->node_ = this;
    tasks_.push_back(t);
}

void Node::clearTasks() {
    for (Task* t : tasks_) {
        // Must come before rel_ref, which may delete the task.
        t->node_ = nullptr;
        t->rel_ref("void Node::clearTasks()");
    }
    tasks_.clear();
}

// Linear search for the exact name. The record found stays owned by the node, and no reference is
// taken for the caller.
MachineUsage* Node::findMachineUsage(const string& machine) const {
    for (MachineUsage* u : machine_usages_)
        if (u->machine_name == machine) return u;
    return nullptr;
}

// Keeps one record per machine name: adding a machine with count 1 and later with count 2 leaves a
// single record with count 3. The returned record belongs to the node and is valid until the
// usages are cleared, unless the caller takes a reference.
MachineUsage* Node::addMachine(const string& machine, int count) {
    if (MachineUsage* u = findMachineUsage(machine)) {
        u->count += count;
        return u;
    }
    auto* u = new MachineUsage();
    u->machine_name = machine;
    u->count = count;
    // This is the node's own reference, given back by clearMachineUsages or by the trimming in
    // decode.
    u->get_ref("MachineUsage* Node::addMachine(const string&, int)");
    machine_usages_.push_back(u);
    return u;
}

void Node::clearMachineUsages() {
    for (MachineUsage* u : machine_usages_) u->rel_ref("void Node::clearMachineUsages()");
    machine_usages_.clear();
}

// Order on the stream: table fields, resources if there are some, tasks, machine usages. The first
// failure ends it with 0.
int Node::encode(ZvStream& s) {
    if (!zv::encodeFields(*this, ZV_TABLE(Node), s, __PRETTY_FUNCTION__)) return 0;
    if (!resources.empty() && !route_variable(s, SPEC_NODE_RESOURCES, __PRETTY_FUNCTION__)) return 0;
    if (!traced(zv::encodeList(s, SPEC_NODE_TASKS, tasks_), SPEC_NODE_TASKS, __PRETTY_FUNCTION__)) return 0;
    return traced(zv::encodeList(s, SPEC_NODE_MACHINE_USAGES, machine_usages_), SPEC_NODE_MACHINE_USAGES,
                  __PRETTY_FUNCTION__);
}

// Tasks and machine usages are lists of objects and are decoded here; plain fields, the resources
// among them, go through Context::decode.
int Node::decode(int specNumber, ZvStream& s) {
    switch (specNumber) {
        case SPEC_NODE_TASKS:
            return zv::decodeList(
                s, tasks_, [this](Task* t) { addTask(t); },
                [this](int n) {
                    // Drops tasks from the end until n are left, clearing each back pointer while
                    // the task is still sure to exist.
                    while (static_cast<int>(tasks_.size()) > n) {
                        Task* t = tasks_.back();
                        tasks_.pop_back();
                        t->node_ = nullptr;
                        t->rel_ref("int Node::decode(ZV_Specification, ZvStream&)");
                    }
                });
        case SPEC_NODE_MACHINE_USAGES:
            return zv::decodeList(
                s, machine_usages_,
                [this](MachineUsage* u) {
                    // A usage record has no pointer back to its node, so taking the reference and
                    // storing it is enough.
                    u->get_ref("int Node::decode(ZV_Specification, ZvStream&)");
                    machine_usages_.push_back(u);
                },
                [this](int n) {
                    // The vector holds bare pointers, so popping the entry after the release does
                    // not touch the record.
                    while (static_cast<int>(machine_usages_.size()) > n) {
                        machine_usages_.back()->rel_ref("int Node::decode(ZV_Specification, ZvStream&)");
                        machine_usages_.pop_back();
                    }
                });
        default:
            return Context::decode(specNumber, s);
    }
}

// The two tables hold different numbers, so a null from the first only means the second has to be
// asked.
Element* Node::fetch(int specNumber) {
    if (Element* e = zv::fetchField(*this, nodeSetFields(), specNumber)) return e;
    return zv::fetchField(*this, ZV_TABLE(Node), specNumber);
}
int Node::insert(int specNumber, Element* e) {
    // insertField answers false for a number it does not know, and only then is the main table
    // tried. The element is released once, after both.
    if (!zv::insertField(*this, nodeSetFields(), specNumber, e))
        zv::insertField(*this, ZV_TABLE(Node), specNumber, e);
    if (e) e->deallocate();
    return 1;
}
