// A job with two steps (nodes, tasks, task instances, machines with Status) for the
// model tests, and byte helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "model/Model.h"
#include "stream/ZvStream.h"

namespace mt {

// Builds jobs with known contents and carries them to bytes and back, so that tests can compare
// encodings with checked-in files. The job builders start from makeStep or a bare step and hand
// back objects on which the caller takes the first reference. encode and decode wrap a memory
// stream, with the route word choosing the form of the record. Call useZvMachines before building
// steps with machines, because machine() expects the registry to hold ZvMachine objects.
typedef std::vector<char> Bytes;

inline Machine* makeZvMachine(const char* name) { return new ZvMachine(name); }

// Machines made by the registry are ZvMachines (the scheduler tests install their own factory).
inline void useZvMachines() { Machine::_allocFcn = makeZvMachine; }

// The cast gives null when the registry holds a machine of another type under this name, for
// example one made by another factory.
inline ZvMachine* machine(const char* name) { return dynamic_cast<ZvMachine*>(Machine::get_machine(name)); }

// Fields get values that differ from one another, so that a field lost or swapped in an encoding
// shows up. Nodes use the first machine name alone, while each name in the list gets a Status. The
// step is returned without a reference taken here.
inline Step* makeStep(const char* id, int number, int state, const std::vector<const char*>& machines) {
    Step* s = Step::allocate();
    s->id(string(id));
    s->name_ = string("step") + string(number);
    s->number_ = number;
    s->state_ = state;
    s->prior_state_ = Step::PENDING;
    s->state_time_ = 1700000100LL;
    s->recorded_state_ = state;
    s->dispatch_time_ = 5000000000LL;  // beyond 32 bits
    s->start_time_ = 1700000200LL;
    s->job_type_ = 1;
    s->node_usage_ = 2;
    // Steps of one job get different keys: step 0 has 4711 and step 1 has 4712.
    s->job_key_ = 4711 + number;
    s->hold_flags_ = Step::HOLD_USER;
    s->hold_until_ = 1700009999LL;
    s->user_priority_ = 70;
    s->system_priority_ = -3;
    s->setRareText(&StepRare::dependency, "step0 == 0");
    s->setRareText(&StepRare::reservation_id, "res.1");
    s->messages(string("queued; "));
    StepVars* v = s->stepVars();
    v->class_name = "batch";
    v->account = "acct9";
    v->input = "/dev/null";
    v->output = "out.%s";
    v->error = "err.%s";
    v->iwd = "/home/ann/run";
    v->environment = {"PATH=/bin", "HOME=/home/ann"};
    v->setLimits().cpu_hard = 3600;
    v->setLimits().cpu_soft = 3000;
    v->setLimits().wall_hard = 7200;
    v->setRareText(&StepVarsRare::requirements, "(Arch == \"x86_64\")");
    v->flags = StepVars::SV_MPICH;
    // Both nodes have the same shape: a master task with a resource request and no instances, and
    // a worker task with two instances.
    for (int n = 0; n < 2; ++n) {
        Node* node = new Node();
        node->name = string("node") + string(n);
        node->number = n;
        node->min = 1;
        node->max = 2;
        node->initiator_count = 2;
        Task* master = new Task();
        master->task_type = 1;
        master->taskVars()->executable = "/bin/sh";
        master->taskVars()->arguments = "-c true";
        master->addResourceReq(string("ConsumableCpus"), 2);
        Task* worker = new Task();
        worker->index = 1;
        worker->instances_per_node = 2;
        worker->taskVars()->executable = "/usr/bin/work";
        for (int i = 0; i < 2; ++i) {
            TaskInstance* ti = new TaskInstance();
            // Task ids stay unique across the nodes: node 0 has 0 and 1, node 1 has 10 and 11. The
            // pids below repeat from node to node.
            ti->task_id = n * 10 + i;
            ti->index = i;
            ti->state(TaskInstance::TI_RUNNING);
            ti->machine_name = string(machines.empty() ? "" : machines[0]);
            ti->pid = 1000 + i;
            worker->addTaskInstance(ti);
        }
        node->addTask(master);
        node->addTask(worker);
        // A step without machines still gets a usage entry, under the placeholder name none, so
        // this part of the record is never empty.
        MachineUsage* mu = node->addMachine(string(machines.empty() ? "none" : machines[0]), 2);
        auto* du = new DispatchUsage();
        du->dispatch_number = 1;
        // This value does not fit in 32 bits, so a narrowed field would come back changed.
        du->step_utime = 12345678901LL;
        du->update_event(string("started"), 1700000300LL);
        mu->addDispatchUsage(du);
        s->addNode(node);
    }
    // The state code goes up by one per machine, so the first Status is RUNNING and later ones
    // differ from it.
    int code = Status::RUNNING;
    for (const char* m : machines) {
        Status* st = s->addMachine(machine(m));
        st->state(code++);
        st->startTime(1700000400LL);
        st->setMessage(string("on ") + string(m));
        auto* du = new DispatchUsage();
        du->maxrss = 2048;
        st->dispatchUsage(du);
    }
    return s;
}

// A job of two steps with two machines each (the same machine in both).
inline Job* makeJob() {
    Job* j = Job::createNew();
    j->number_ = 12;
    j->id_ = "subhost.example.12";
    j->name_ = "nightly";
    j->submit_host_ = "subhost.example";
    j->schedd_host_ = "schedd.example";
    j->queue_key_ = 77;
    j->job_type_ = 0;
    j->scheduler_id_ = "_Zorvaen_scheduler_ID_";
    j->queue_date_ = 1700000000LL;
    j->cluster_input_files_ = {"in.dat"};
    auto* c = new Credential();
    c->user_name = "ann";
    c->uid = 1001;
    c->gid = 100;
    c->group_name = "users";
    c->home_dir = "/home/ann";
    c->groups = {100, 27};
    j->credential(*c);
    // The same credential object is given for both roles, so the two agree in all fields.
    j->submittingCredential(*c);
    j->addStep(makeStep("schedd.example.12.0", 0, Step::RUNNING, {"zvm-node-a", "zvm-node-b"}));
    j->addStep(makeStep("schedd.example.12.1", 1, Step::IDLE, {"zvm-node-b", "zvm-node-c"}));
    return j;
}

// A one-step job with no machines: the golden record.
inline Job* makeSmallJob() {
    // The values are constants, with no clock or host name read, because the encoded bytes must
    // come out the same on each run. Changing one changes the bytes, and the golden file has to be
    // written again.
    Job* j = Job::createNew();
    j->number_ = 1;
    j->id_ = "h.1";
    j->name_ = "small";
    j->submit_host_ = "h";
    j->queue_date_ = 1700000000LL;
    Step* s = Step::allocate();
    s->id(string("h.1.0"));
    s->name_ = "0";
    s->stepVars()->class_name = "small";
    j->addStep(s);
    return j;
}

// An empty result means the encoding failed. Otherwise the bytes run from the start of the buffer
// to the stream's position, leaving out the unused rest.
inline Bytes encode(Context* c, uint32_t word) {
    XdrMemStream s(1 << 20);
    s.encode();
    s.setRouteFlag(word);
    if (!Element::route_encode(s, c)) return Bytes();
    return Bytes(s.buffer(), s.buffer() + s.position());
}

// Decodes with a null target; the object made, or null.
inline Element* decode(const Bytes& b, uint32_t word) {
    XdrMemStream s(b.data(), b.size());
    s.decode();
    s.setRouteFlag(word);
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return nullptr;
    return e;
}

// The path lies in the source tree, so regenerating changes the checked-in files themselves.
inline std::string goldenPath(const std::string& name) {
    return std::string(ZV_SOURCE_DIR) + "/tests/model/golden/" + name + ".bin";
}

// The checked-in bytes; with ZV_REGEN_GOLDEN set, writes `now` first.
inline Bytes golden(const std::string& name, const Bytes& now) {
    // Just the presence of the variable counts, so even the value 0 turns writing on. The file is
    // then read back, so a comparison in that run says nothing about the earlier bytes. The inner
    // block closes the output before the read below.
    if (std::getenv("ZV_REGEN_GOLDEN")) {
        std::ofstream out(goldenPath(name), std::ios::binary);
        out.write(now.data(), static_cast<std::streamsize>(now.size()));
    }
    // A missing file reads as empty bytes, so comparing it with a real encoding fails instead of
    // passing unnoticed.
    std::ifstream in(goldenPath(name), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace mt
