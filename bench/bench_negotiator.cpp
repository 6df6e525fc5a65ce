// The central manager stand-in's matching cycle: 1,000 machines (one starter each,
// half of them running class "a" only) and 10,000 Idle one-node steps. One cycle
// matches 1,000 steps; the starts are counted, not sent. Target: under 100 ms.
// The cycles of a busy cluster beside it.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "Negotiator.h"
#include "base/HostAddress.h"
#include "model/Model.h"

namespace {

int g_started = 0;
void countStart(Negotiator&, const string&, Step*) { ++g_started; }

Job* makeJob(int i) {
    Job* j = Job::createNew();
    j->id_ = (std::string("bench.") + std::to_string(i)).c_str();
    Step* s = Step::allocate();
    s->id((std::string("bench.") + std::to_string(i) + ".0").c_str());
    s->stepVars()->class_name = (i % 2) ? "a" : "b";
    auto* n = new Node();
    n->addTask(new Task());
    s->addNode(n);
    j->addStep(s);
    return j;
}

void BM_MatchCycle(benchmark::State& state) {
    zv::registerModelTypes();
    Negotiator::startStep = countStart;
    std::map<std::string, std::string> addresses;
    for (int m = 0; m < 1000; ++m)
        addresses["node" + std::to_string(m)] =
            "10.1." + std::to_string(m / 250) + "." + std::to_string(m % 250 + 1);
    zv::setHostAddresses(addresses);
    for (auto _ : state) {
        state.PauseTiming();
        auto* n = new Negotiator();
        for (int m = 0; m < 1000; ++m)
            n->addMachine(string((std::string("node") + std::to_string(m)).c_str()), 1,
                          m % 2 ? std::vector<string>{string("a")} : std::vector<string>{});
        for (int i = 0; i < 10000; ++i) {
            Job* j = makeJob(i);
            n->addJob(j, string("sched"));
        }
        g_started = 0;
        state.ResumeTiming();
        n->matchCycle();
        state.PauseTiming();
        if (g_started != 1000) state.SkipWithError("not every machine was matched");
        delete n;
        state.ResumeTiming();
    }
    state.counters["started"] = g_started;
}
BENCHMARK(BM_MatchCycle)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(5);

// The cycles of a busy cluster with a deep queue: every starter of 100 machines taken
// and 10,000 steps Idle. Most events free no starter (a step's Starting or Running, an
// arrival); one machine more frees one.
void BM_MatchCycleBusy(benchmark::State& state) {
    zv::registerModelTypes();
    Negotiator::startStep = countStart;
    const bool oneFree = state.range(0) != 0;
    std::map<std::string, std::string> addresses;
    for (int m = 0; m < 10000; ++m)
        addresses["node" + std::to_string(m)] =
            "10.2." + std::to_string(m / 250) + "." + std::to_string(m % 250 + 1);
    zv::setHostAddresses(addresses);
    auto* n = new Negotiator();
    for (int m = 0; m < 100; ++m)
        n->addMachine(string((std::string("node") + std::to_string(m)).c_str()), 1, {});
    for (int i = 0; i < 10100; ++i) n->addJob(makeJob(i), string("sched"));
    n->matchCycle();
    int machines = 100;
    g_started = 0;
    for (auto _ : state) {
        if (oneFree) {
            state.PauseTiming();
            n->addMachine(string((std::string("node") + std::to_string(machines++)).c_str()), 1, {});
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(n->matchCycle());
    }
    if (g_started != (oneFree ? machines - 100 : 0)) state.SkipWithError("unexpected starts");
    delete n;
}
BENCHMARK(BM_MatchCycleBusy)
    ->ArgName("one_free")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000)
    ->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
