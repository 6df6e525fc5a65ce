// The parts of a step: Node (a group of machines with their tasks), Task (a program
// run on the node's machines) and TaskInstance (one process of a task on one
// machine). A parent owns its children (deleted with it; each holds one reference).
#pragma once

#include <vector>

#include "model/ModelRoute.h"
#include "model/StepVars.h"
#include "model/Usage.h"
#include "route/Context.h"

class Step;
class Node;
class Task;

class TaskInstance : public Context {
public:
    // 4 to 7: the step ended rejected, removed, vacated or terminated.
    enum state_code {
        TI_IDLE = 0,
        TI_STARTING = 1,
        TI_RUNNING = 2,
        TI_EXITED = 3,
        TI_KILLED = 4,
        TI_REMOVED = 5,
        TI_VACATED = 6,
        TI_TERMINATED = 7,
    };

    TaskInstance() = default;
    ~TaskInstance() override = default;

    int sub_type() const override { return ZV_TASK_INSTANCE; }
    string type_name() const override { return string("TaskInstance"); }

    int encode(ZvStream& s) override;
    using Context::fetch;
    Element* fetch(int specNumber) override;
    int insert(int specNumber, Element* e) override;
    // insert copies the value: decoding lends it scalars.
    int insertsByValue() const override { return 1; }

    int state() const { return state_; }
    void state(int c) { state_ = c; }
    const char* stateName() const { return stateName(state_); }
    static const char* stateName(int code);
    int isTerminated() const { return state_ >= TI_EXITED && state_ <= TI_TERMINATED; }
    void setPid(int p) { pid = p; }
    Task* task() const { return task_; }
    StepVars* stepVars() const;
    TaskVars* taskVars() const;

    int task_id = -1;
    int index = 0;
    int state_ = TI_IDLE;
    string machine_name;
    int pid = 0;
    int grouped = 0;
    // The instance's virtual address (a relocatable parallel step); routed only when set.
    string virtual_address;

    static const zv::ModelField<TaskInstance> fields[];
    static const size_t field_count;

private:
    friend class Task;
    Task* task_ = nullptr;
};

class Task : public Context {
public:
    Task();
    ~Task() override;

    int sub_type() const override { return ZV_TASK; }
    string type_name() const override { return string("Task"); }

    int encode(ZvStream& s) override;
    int decode(int specNumber, ZvStream& s) override;
    using Context::fetch;
    Element* fetch(int specNumber) override;
    int insert(int specNumber, Element* e) override;
    // insert copies the value: decoding lends it scalars.
    int insertsByValue() const override { return 1; }

    // Takes a reference on ti and becomes its task.
    void addTaskInstance(TaskInstance* ti);
    void clearTaskInstances();
    const std::vector<TaskInstance*>& taskInstances() const { return instances_; }
    // Calls fn on every instance; stops at the first nonzero answer and returns it.
    template <class F>
    int traverseTaskInstances(F fn) const {
        for (TaskInstance* ti : instances_)
            if (int r = fn(ti)) return r;
        return 0;
    }
    // Consumable requests as "name(amount)".
    void addResourceReq(const string& name, long long amount);
    TaskVars* taskVars() const { return task_vars_; }
    Node* node() const { return node_; }
    int isMaster() const { return task_type == 1; }

    int index = 0;
    // 1 master task.
    int task_type = 0;
    int instances_per_node = 1;
    std::vector<string> resources;

    static const zv::ModelField<Task> fields[];
    static const size_t field_count;

private:
    friend class Node;
    TaskVars* task_vars_;
    std::vector<TaskInstance*> instances_;
    Node* node_ = nullptr;
};

class Node : public Context {
public:
    Node() = default;
    ~Node() override;

    int sub_type() const override { return ZV_NODE; }
    string type_name() const override { return string("Node"); }

    int encode(ZvStream& s) override;
    int decode(int specNumber, ZvStream& s) override;
    using Context::fetch;
    Element* fetch(int specNumber) override;
    int insert(int specNumber, Element* e) override;
    // insert copies the value: decoding lends it scalars.
    int insertsByValue() const override { return 1; }

    void addTask(Task* t);
    void clearTasks();
    const std::vector<Task*>& tasks() const { return tasks_; }
    // Records a machine this node uses (count added to an existing record).
    MachineUsage* addMachine(const string& machine, int count = 1);
    MachineUsage* findMachineUsage(const string& machine) const;
    void clearMachineUsages();
    const std::vector<MachineUsage*>& machineUsages() const { return machine_usages_; }
    template <class F>
    int traverseTaskInstances(F fn) const {
        for (Task* t : tasks_)
            if (int r = t->traverseTaskInstances(fn)) return r;
        return 0;
    }
    Step* step() const { return step_; }

    string name;
    int number = 0;
    int min = 1;
    int max = 1;
    string requirements;
    string preferences;
    // Task instances the node starts on each of its machines.
    int initiator_count = 0;
    // Resources each machine of the node must have, as "name(amount)"; travels only
    // when there are some.
    std::vector<string> resources;
    void addResourceReq(const string& name, long long amount);

    static const zv::ModelField<Node> fields[];
    static const size_t field_count;
    static const zv::ModelField<Node> setFields[];

private:
    friend class Step;
    std::vector<Task*> tasks_;
    std::vector<MachineUsage*> machine_usages_;
    Step* step_ = nullptr;
};
