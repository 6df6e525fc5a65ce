// Job steps. JobStep is the base of everything in a job's step list (a Step, or a
// StepList of steps); Step is one step: its identity, state with prior state and
// change time, times, hold flags, priorities, its nodes, its machine list with one
// Status per machine, its variables and its messages.
//
// Ownership: the job's StepList holds one reference on each step; the last rel_ref
// deletes. A step's job pointer is not a reference (the job owns its steps).
// Locks: the step lock guards the step's fields (contextLock / contextReadLock /
// contextUnLock, skipped on history streams, route word 0x27000000); routing a
// StepList takes each step's read lock around encoding it and its write lock around
// decoding into it, so callers must not hold a step's lock while routing a list
// that holds the step. The messages lock guards the message text only.
#pragma once

#include <memory>
#include <vector>

#include "model/ModelRoute.h"
#include "model/Node.h"
#include "model/Status.h"
#include "model/StepVars.h"
#include "route/Context.h"
#include "sync/Semaphore.h"

class Job;
class Step;
class StepList;

// The virtual addresses of a parallel step checkpointed through the checkpoint
// component: its virtual network, the master's address, the netmask, the job id the
// component knows the step by and the launcher's host. Routed only when set; made on
// first use.
struct StepVirtual {
    string network;
    string master_address;
    string netmask;
    string kavrel_job_id;
    string launcher_host;
    // The scheduler's hold: the alias on its machine and the alias's interface, and
    // "1" while the step holds leased addresses.
    string schedd_alias;
    string schedd_interface;
    string held;
};

// The parts of a step that most steps never set (Step::stepRare).
struct StepRare {
    string dependency;
    string reservation_id;
    string resmgr_id;
    // The step's network statements ("protocol,network id,mode,instances[,kind]"
    // joined by ";"; zv::parseNetworkUsages). Routed only when there are some.
    string network_usages;
    string task_geometry;
    // "<program> <argument>": the program run as the step reaches Running or an end state.
    string tracker;
    string preemption_reason;
    std::unique_ptr<StepVirtual> virtual_info;
};

class JobStep : public Context {
public:
    JobStep();
    ~JobStep() override;

    string type_name() const override { return string("JobStep"); }
    // Key: the step's identifier text.
    Element* key() override { return Element::allocate_string(id_); }
    int matches(Element* k) override { return k && k->type() == ZV_STRING && k->to_string() == id_; }
    using Context::fetch;
    Element* fetch(const string& name) override { return Context::fetch(name); }

    const string& id() const { return id_; }
    void id(const string& v) { id_ = v; }
    const string& name() const { return name_; }
    int number() const { return number_; }
    // The variables of a step; null for a step list.
    StepVars* stepVars() const { return step_vars_; }
    // Replaces the variables (takes a reference on v, drops the old).
    void stepVars(StepVars* v);
    Job* job() const { return job_; }
    StepList* stepList() const { return step_list_; }

    virtual int size() const { return 1; }
    virtual Step* getFirstJobStep() = 0;
    virtual Step* getNextJobStep(Step* after) = 0;

    // Successors (steps that depend on this one); not references. The list is
    // made with the first one.
    void addSucc(Step* s);
    void removeSucc(Step* s);
    const std::vector<Step*>& successors() const;

    string id_;
    string name_;
    int number_ = 0;

protected:
    friend class Job;
    friend class StepList;
    // Sets the job of this step (and of every step below it).
    virtual void setJob(Job* j) { job_ = j; }
    StepVars* step_vars_ = nullptr;
    Job* job_ = nullptr;
    StepList* step_list_ = nullptr;
    std::unique_ptr<std::vector<Step*>> succ_;
};

class Step : public JobStep {
public:
    // Step state codes.
    enum state_code {
        IDLE = 0,
        PENDING = 1,
        STARTING = 2,
        RUNNING = 3,
        COMPLETE_PENDING = 4,
        REJECT_PENDING = 5,
        REMOVE_PENDING = 6,
        VACATE_PENDING = 7,
        COMPLETED = 8,
        REJECTED = 9,
        REMOVED = 10,
        VACATED = 11,
        CANCELED = 12,
        NOTRUN = 13,
        TERMINATED = 14,
        UNEXPANDED = 15,
        SUBMISSION_ERR = 16,
        HOLD = 17,
        DEFERRED = 18,
        NOTQUEUED = 19,
        PREEMPTED = 20,
        PREEMPT_PENDING = 21,
        RESUME_PENDING = 22,
    };
    // Bits of the hold flag word.
    enum {
        HOLD_USER = 0x2,
        HOLD_SYSTEM = 0x8,
        HOLD_SYSTEM_2 = 0x10,
        HOLD_SYSTEM_3 = 0x8000,
        HOLD_MOVE = 0x20000,
        HOLD_DISPATCH = 0x40000,
    };

    Step();
    ~Step() override;

    int sub_type() const override { return ZV_STEP; }
    string type_name() const override { return string("Step"); }

    // Under a route word whose top byte is 0x32 (central manager to scheduler, the
    // start order) only the dispatch time, the nodes with their task
    // assignment and the machine list with one Status each travel.
    int encode(ZvStream& s) override;
    int decode(int specNumber, ZvStream& s) override;
    using JobStep::fetch;
    Element* fetch(int specNumber) override;
    // The messages lent from the slot (read under the messages lock), unless a
    // subclass fetches the table's fields its own way.
    Element* fetchInto(int specNumber, ElementSlot& slot) override;
    int insert(int specNumber, Element* e) override;
    // insert copies the value: decoding lends it scalars.
    int insertsByValue() const override { return 1; }

    // The step factory: makes every step the foundation decodes. Programs install their own.
    static Step* (*_allocFcn)();
    static Step* allocate() { return _allocFcn(); }

    // References, traced at 0x200000000 ("+REF(STEP)", "-REF(STEP)"); the last release deletes.
    zv::RefTrace refTrace() const override;

    // Step lock (write, read, release), no-ops on route word 0x27000000.
    void contextLock(ZvStream& s) override;
    void contextReadLock(ZvStream& s) override;
    void contextUnLock(ZvStream& s) override;
    // The step lock itself, for the owners' traced lock operations.
    Semaphore& stepLock() { return object_lock_; }
    // Guards the step's spooled executable and checkpoint files.
    Semaphore& executableLock() { return executable_lock_; }

    // Messages, under the messages lock.
    string getMessages();
    void clearMessages();
    void messages(const string& text);

    Step* getFirstJobStep() override { return this; }
    Step* getNextJobStep(Step*) override { return nullptr; }

    int state() const { return state_; }
    int priorState() const { return prior_state_; }
    // Sets the state: the current one becomes the prior state, the change time now.
    void setState(int s);
    const char* stateName() const { return stateName(state_); }
    static const char* stateName(int code);
    static const char* stateShortName(int code);
    int isTerminal() const { return isTerminal(state_); }
    static int isTerminal(int code);
    // Pending, Starting, Running, Preempt Pending, Resume Pending and the other
    // pending states: the step holds machines.
    int isRunningLike() const;

    // Nodes (the step holds a reference on each).
    void addNode(Node* n);
    void clearNodes();
    const std::vector<Node*>& nodes() const { return nodes_; }
    Task* masterTask() const;
    // Task instances the step starts per machine, summed over its nodes' tasks.
    int initiatorCount() const;
    int taskInstanceCount() const;

    // Machine list with one Status each.
    MachineStatusList& machineList() { return machines_; }
    int machineCount() const { return machines_.number(); }
    // Appends a machine with a new default status; answers the status (held by the list).
    Status* addMachine(ZvMachine* m);
    // The status of m in this step, or null.
    Status* getStatus(ZvMachine* m);
    ZvMachine* getFirstMachine() const;
    // Machines in list order.
    std::vector<ZvMachine*> machines() const;
    // Drops the machine list and the dispatch data (usages, dispatch time).
    virtual void removeDispatchData();
    // After the completion code of a step that is not itself a data-staging step
    // changed: the job's data-staging steps take it as theirs.
    void setExitCodeForDstgSteps();
    // Builds the machine list from the nodes' machine usages (foundation: no-op answer 0).
    virtual int generateMachineList() { return 0; }

    // Fields. Times are seconds since the epoch.
    int state_ = IDLE;
    int prior_state_ = IDLE;
    long long state_time_ = 0;
    long long dispatch_time_ = 0;
    long long start_time_ = 0;
    long long completion_date_ = 0;
    long long eligibility_time_ = 0;
    int recorded_state_ = IDLE;
    int completion_code_ = 0;
    // 0 serial, 1 parallel, 2 PVM, 3 NQS.
    int job_type_ = 0;
    int node_usage_ = 0;
    int job_key_ = -1;
    int hold_flags_ = 0;
    long long hold_until_ = 0;
    // The three hold times: user hold, last hold, last system hold.
    long long hold_time_ = 0;
    long long last_hold_time_ = 0;
    long long last_system_hold_time_ = 0;
    // 1: the job runs again at each occurrence of a recurring reservation.
    int recurring_ = 0;
    int user_priority_ = 50;
    int system_priority_ = 0;
    int class_priority_ = 0;
    int group_priority_ = 0;
    int number_of_networks_ = 0;
    int start_count_ = 0;
    int history_written_ = 0;
    // Set (under the step entry's lock) once its job is leaving the job queue: the
    // step's record goes with the job and is not stored again. Not routed.
    bool leaving_queue_ = false;

    using Virtual = StepVirtual;
    // The texts most steps leave empty (all empty when none was set): setStepRare
    // makes them with the first one set, under the step's write lock; setRareText
    // stores one, making none for an empty text.
    const StepRare& stepRare() const { return rare_ ? *rare_ : kNoRare; }
    StepRare& setStepRare();
    int hasStepRare() const { return rare_ != nullptr; }
    void setRareText(string StepRare::*field, string v) {
        if (v.length() || rare_) setStepRare().*field = std::move(v);
    }
    static const StepRare kNoRare;

    const Virtual& virtualInfo() const {
        return rare_ && rare_->virtual_info ? *rare_->virtual_info : kNoVirtual;
    }
    Virtual& setVirtualInfo();
    static const Virtual kNoVirtual;

    static const zv::ModelField<Step> fields[];
    static const size_t field_count;

protected:
    string messages_;
    Semaphore messages_lock_{1, 0, 0};
    Semaphore executable_lock_{1, 0, 0};
    std::vector<Node*> nodes_;
    MachineStatusList machines_;
    std::unique_ptr<StepRare> rare_;
};

// An ordered list of job steps; holds one reference on each.
class StepList : public JobStep {
public:
    StepList() = default;
    ~StepList() override;

    int sub_type() const override { return ZV_STEP_LIST; }
    string type_name() const override { return string("StepList"); }

    int encode(ZvStream& s) override;
    int decode(int specNumber, ZvStream& s) override;
    using JobStep::fetch;
    Element* fetch(int) override { return nullptr; }
    int insert(int, Element* e) override {
        if (e) e->deallocate();
        return 1;
    }

    // Appends (takes a reference, sets the step's job and list).
    void addStep(JobStep* s);
    // Removes s and releases the list's reference; 1 when it was there.
    int removeStep(JobStep* s);
    // Puts s at top-level position i in place of the entry there (released); 1
    // success, 0 when there is no such position.
    int replaceStep(int i, JobStep* s);
    void clear() override;
    const std::vector<JobStep*>& steps() const { return steps_; }
    int size() const override;
    Step* getFirstJobStep() override;
    Step* getNextJobStep(Step* after) override;

protected:
    friend class Job;
    void setJob(Job* j) override;

private:
    std::vector<JobStep*> steps_;
};

namespace zv {
// The master task of a parallel step (job type 1) with further tasks: it runs once,
// on the step's first machine (the launcher), where a serial step's master task
// runs on every machine it is given.
bool isParallelMaster(const Step* s, const Task* t);
// Its one instance (task id -1) on machine m.
TaskInstance* masterInstance(const string& m);
}  // namespace zv
