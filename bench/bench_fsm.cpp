// State machine throughput: status reports applied per second on one thread.
// One batch step on four machines goes Pending, Starting, Running and back
// (a vacate to Idle), eight reports and two requeues per round, with the
// neighbours stubbed out.
#include <benchmark/benchmark.h>

#include "ScheddCore.h"
#include "ZmModel.h"
#include "base/printer.h"

namespace {

class Quiet : public NeighbourServices {
public:
    int daemonState() override { return 0; }
    void setDaemonState(int) override {}
    void wakeContextTimer() override {}
    int accountingFlags() override { return 0; }
    int maxRejections() override { return -1; }
    int rejectAction() override { return 0; }
    int rejectHold() override { return 0; }
    int numberOfNetworks() override { return 1; }
    bool fairShareOn() override { return false; }
    void removeStep(ScheddStep*) override {}
    void vacateStep(ScheddStep*) override {}
    void resumeStep(ScheddStep*) override {}
    void doJobRemoveCommand(ScheddStep*) override {}
    void holdStep(ScheddStep*, int) override {}
    void notifyUser(ScheddStep*, MailId, int) override {}
    void terminateJob(Job*) override {}
    int sendCommands(ScheddStep*, int) override { return 1; }
    void sendRemoveFiles(ScheddStep*) override {}
    void queueInitiateExec(ScheddStep*, ZvMachine*) override {}
    void queueStartdPreempt(ScheddStep*, ZvMachine*) override {}
    void createDispatchUsage(ScheddStep*, int) override {}
    void tellCM(ScheddStep*, int, const char*) override {}
    void tellClusterCMs(ScheddStep*, int) override {}
    void stepStateChangeEvent(ScheddStep*, int, int) override {}
    void jobDeleteEvent(const string&, const string&) override {}
    void returnJobKey(ScheddStep*) override {}
    void recordJobKeyInUse(Step*) override {}
    void tellFrontEnd(ScheddStep*, int) override {}
    void writeGlobusLogFile(ScheddStep*, int) override {}
    void recurringJobArrived(ScheddJob*) override {}
    void storeStep(ScheddStep*) override {}
    void storeCompleteStepStatus(Step*, int) override {}
    void appendHistory(ScheddStep*) override {}
    int nextJobNumber() override { return 1; }
    void clearSpoolDirectory(Job*, int) override {}
    void takeFairShareData(ScheddStep*) override {}
    void addFairShareData(ScheddStep*) override {}
    bool checkpointInProgress(ScheddStep*) override { return false; }
    void releaseVirtualAddresses(ScheddStep*) override {}
    void tellCkptAPI(ScheddStep*) override {}
    void recordCkptFileName(ScheddStep*) override {}
    bool reservationOccursAgain(ScheddJob*) override { return false; }
    int clusterOutputFiles(ScheddJob*) override { return 0; }
};

constexpr int kMachines = 4;

void BM_StatusReports(benchmark::State& st) {
    installZmFactories();
    zv::registerModelTypes();
    Printer quiet(new PrinterToFile(nullptr, nullptr, 0), 0);
    Printer::setDefPrinter(&quiet);
    Quiet services;
    ScheddCore core(&services);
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
    st.counters["reports_per_s"] = benchmark::Counter(static_cast<double>(reports), benchmark::Counter::kIsRate);
    core.deleteJob(job);
    e->rel_stepRef("bench");
    job->rel_ref("bench");
    for (ScheddMachine* m : ms) m->rel_ref("bench");
    Printer::setDefPrinter(nullptr);
}
BENCHMARK(BM_StatusReports);

}  // namespace

BENCHMARK_MAIN();
