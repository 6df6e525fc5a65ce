// RmJobStepStart (217): the resource manager's API process starts an Idle step on
// machines it chose. The assignment replaces the step's dispatch data (its machine
// list and task instances, as a central manager's start order would carry them) and
// the step starts as by JobStart.
#include <ctime>

#include "CmdParms.h"
#include "EntryQuestions.h"
#include "ResMgrEvents.h"
#include "TaskRequests.h"
#include "TreeDispatch.h"
#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

namespace {

// Serial steps (job types 0 and 4) take the first machine only; other steps give
// each node its machines in entry order (up to its maximum, the rest to the last
// node). Each task gets, per machine, the entry's task count of instances (the
// task's own count when the entry names no tasks) with the entry's task ids.
void assignResources(ZmStep* s, const RmStartJobStepParms& p) {
    s->removeDispatchData();
    std::vector<const RmStartJobStepParms::MachineAssignment*> entries;
    const bool serial = s->job_type_ == 0 || s->job_type_ == 4;
    for (const auto& m : p.machines) {
        entries.push_back(&m);
        if (serial) break;
    }
    for (const auto* m : entries)
        if (Status* st = s->addMachine(dynamic_cast<ZvMachine*>(Machine::get_machine(m->name.c_str()))))
            st->state(Status::PENDING);
    const std::vector<Node*>& nodes = s->nodes();
    size_t at = 0;
    for (size_t n = 0; n < nodes.size(); ++n) {
        Node* node = nodes[n];
        const bool last = n + 1 == nodes.size();
        std::vector<const RmStartJobStepParms::MachineAssignment*> mine;
        while (at < entries.size() && (last || static_cast<int>(mine.size()) < std::max(1, node->max)))
            mine.push_back(entries[at++]);
        for (const auto* m : mine) node->addMachine(m->name);
        for (Task* t : node->tasks()) {
            t->clearTaskInstances();
            // A parallel step's master task runs once, on its first machine.
            if (zv::isParallelMaster(s, t)) {
                if (!mine.empty()) t->addTaskInstance(zv::masterInstance(mine[0]->name));
                continue;
            }
            int index = 0;
            for (const auto* m : mine) {
                int count =
                    m->tasks.empty() ? std::max(1, t->instances_per_node) : static_cast<int>(m->tasks.size());
                for (int k = 0; k < count; ++k) {
                    auto* ti = new TaskInstance();
                    ti->task_id = m->tasks.empty() ? index : m->tasks[static_cast<size_t>(k)].task_id;
                    ti->index = index++;
                    ti->machine_name = m->name;
                    t->addTaskInstance(ti);
                }
            }
        }
    }
    s->dispatch_time_ = static_cast<long long>(std::time(nullptr));
}

int reply(ZvStream& s, int n) {
    s.encode();
    return s.route(n) && s.endofrecord(TRUE) ? 1 : 0;
}

}  // namespace

int RmStartJobStepInboundTransaction::commandFilter() {
    return zv_refused_unless_resource_manager(*ZmDaemon::of(opaque), peer, "RmJobStepStartCmd");
}

void RmStartJobStepInboundTransaction::do_command() {
    static const char* const kFn = "virtual void RmStartJobStepInboundTransaction::do_command()";
    ZmDaemon& d = *ZmDaemon::of(opaque);
    dprintfx(D_FULLDEBUG, "Got start Job Step command\n");
    RmStartJobStepParms p;
    stream->decode();
    if (!p.route(*stream) || !p.verify()) {
        dprintfx(D_ALWAYS, "Could not receive start job step parms, errno=%d.\n", errno);
        result = 0;
        return;
    }
    dprintfx(D_ALWAYS | D_TRANSARRIVAL, "@@@ RmJobStepStart stepid %s\n", p.step_id.c_str());
    ScheddStep* e = d.findStep(p.step_id, "RmStartJobStepCommand->findStep");
    int answer;
    const char* failure = "Could not send ack after receiving start job step parms, errno=%d.\n";
    if (!e || !e->step) {
        dprintfx(D_ALWAYS, "JOB_START:  Step %s cannot be found in Schedd.\n", p.step_id.c_str());
        answer = -2;
    } else {
        e->Lock(kFn);
        ZmStep* s = e->step;
        if (s->state() != Step::IDLE) {
            dprintfx(D_ALWAYS,
                     "Resource Manager JOB_START:  Step  %s whose state is %s  cannot be started.\n",
                     p.step_id.c_str(), s->stateName());
            answer = -3;
        } else {
            assignResources(s, p);
            answer = d.dispatch().initiateStepStart(e, s);
            failure = "Could not send ack after receiving registration data, errno=%d.\n";
        }
        e->UnLock(kFn);
    }
    if (e) e->rel_stepRef(kFn);
    if (!reply(*stream, answer)) {
        dprintfx(D_ALWAYS, failure, errno);
        result = 0;
    }
}
