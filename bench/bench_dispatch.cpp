// The job list exchange at scale: 100,000 one-step jobs in the scheduler's tree are
// routed by its SendAllJobs body and decoded by the central manager stand-in into its
// tables (the loopback connection left out). Target: the stand-in holds them all in
// under 3 s. Reference: routing the same jobs into a buffer only.
#include <benchmark/benchmark.h>

#include "Negotiator.h"
#include "ZmDaemon.h"
#include "model/Job.h"
#include "stream/ZvStream.h"

namespace {

constexpr int kJobs = 100000;

ZmDaemon* scheduler() {
    static ZmDaemon* d = [] {
        installZmFactories();
        zv::registerModelTypes();
        auto* daemon = new ZmDaemon();
        for (int i = 0; i < kJobs; ++i) {
            auto* job = static_cast<ZmJob*>(ZmJob::createZmJob());
            job->id_ = (std::string("sch.") + std::to_string(i)).c_str();
            job->number_ = i;
            job->scheduler_id_ = "_Zorvaen_scheduler_ID_";
            auto* s = static_cast<ZmStep*>(ZmStep::createZmStep());
            s->id_ = (std::string("sch.") + std::to_string(i) + ".0").c_str();
            auto* n = new Node();
            n->addTask(new Task());
            s->addNode(n);
            job->addStep(s);
            daemon->insertJob(job, 1);
        }
        return daemon;
    }();
    return d;
}

void BM_RouteAllJobs(benchmark::State& state) {
    ZmDaemon* d = scheduler();
    for (auto _ : state) {
        XdrMemStream s(size_t(1) << 28);
        int n = d->managerLiaison().sendAllJobs(s);
        if (n != kJobs) state.SkipWithError("not every job was routed");
        benchmark::DoNotOptimize(s.position());
    }
}
BENCHMARK(BM_RouteAllJobs)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

void BM_SendAllJobsIntoTheStandIn(benchmark::State& state) {
    ZmDaemon* d = scheduler();
    for (auto _ : state) {
        XdrMemStream out(size_t(1) << 28);
        d->managerLiaison().sendAllJobs(out);
        XdrMemStream in(out.buffer(), out.position());
        in.decode();
        in.setRouteFlag(0x23000019u);
        Machine::_allocFcn = allocateMachine;
        auto* cm = new Negotiator();
        int held = 0;
        for (;;) {
            Element* e = nullptr;
            if (!Element::route_decode(in, e) || !e) break;
            Job* j = dynamic_cast<Job*>(e);
            if (!j) {
                e->deallocate();
                break;
            }
            cm->addJob(j, string("sch"));
            ++held;
        }
        if (held != kJobs) state.SkipWithError("the stand-in does not hold every job");
        state.PauseTiming();
        delete cm;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SendAllJobsIntoTheStandIn)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
