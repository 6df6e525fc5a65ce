// State machine throughput: status reports applied per second on one thread.
// One batch step on four machines goes Pending, Starting, Running and back
// (a vacate to Idle), eight reports and two requeues per round, with the
// neighbours stubbed out.
#include <benchmark/benchmark.h>

#include "ScheddCore.h"
#include "ZmModel.h"
#include "base/printer.h"

namespace {

// The node tree answers that every job command went out; every other neighbour is
// the core's quiet default.
class QuietNodeTree : public DefaultNodeTree {
public:
    int sendCommands(ScheddStep*, int) override { return 1; }
};

constexpr int kMachines = 4;

void BM_StatusReports(benchmark::State& st) {
    installZmFactories();
    zv::registerModelTypes();
    Printer quiet(new PrinterToFile(nullptr, nullptr, 0), 0);
    Printer::setDefPrinter(&quiet);
    QuietNodeTree nodeTree;
    ScheddNeighbours neighbours;
    neighbours.nodeTree = &nodeTree;
    ScheddCore core(neighbours);
    auto* job = static_cast<ZmJob*>(ZmJob::createZmJob());
    job->get_ref("bench");
    job->id_ = "bench";
    auto* step = static_cast<ZmStep*>(ZmStep::createZmStep());
    step->id_ = "bench.0";
    job->addStep(step);
    core.insertJob(job, 0);
    ScheddStep* e = core.findStep(string("bench.0"), "bench");
    std::vector<ScheddMachine*> ms;
    for (int i = 0; i < kMachines; ++i) {
        std::string name = "m";
        name += std::to_string(i);
        ms.push_back(new ScheddMachine(name.c_str()));
        ms.back()->get_ref("bench");  // the machines outlive each round's machine list
    }
    long reports = 0;
    for (auto _ : st) {
        e->Lock("bench");
        for (ScheddMachine* m : ms) step->addMachine(m);
        core.attachMachines(e);
        core.markStepPending(e);
        for (int i = 0; i < kMachines; ++i) {
            step->getStatus(ms[i])->state(Status::READY);
            core.jobStatusCommand(ms[i], e);
        }
        for (int i = 0; i < kMachines; ++i) {
            step->getStatus(ms[i])->state(Status::RUNNING);
            core.jobStatusCommand(ms[i], e);
        }
        core.requeueStep(e, Step::IDLE);
        e->UnLock("bench");
        reports += 2 * kMachines;
    }
    st.SetItemsProcessed(reports);
    st.counters["reports_per_s"] =
        benchmark::Counter(static_cast<double>(reports), benchmark::Counter::kIsRate);
    core.deleteJob(job);
    e->rel_stepRef("bench");
    job->rel_ref("bench");
    for (ScheddMachine* m : ms) m->rel_ref("bench");
    Printer::setDefPrinter(nullptr);
}
BENCHMARK(BM_StatusReports);

}  // namespace

BENCHMARK_MAIN();
