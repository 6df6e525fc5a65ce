// Dispatch latency: the central manager's JobStart (3) for an Idle step of eight
// machines, taken by the scheduler's own transaction (its checks, markStepPending,
// the start order down the node tree), until the eighth fake node has received its
// start order; p50 and p99 over the runs. The nodes are Unix-domain listeners served
// by the foundation's tree receiver (no credential service), once with the tree's
// kept connections and once with a new connection per message. Reference, same run:
// the same JobStart refused at once for a step that is not Idle (connection, request
// and answer, no tree).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "CommandDriver.h"
#include "DispatchCommands.h"
#include "bench_scheduler.h"
#include "bench_support.h"
#include "cmds/StepCmds.h"
#include "cmds/TreeCmds.h"
#include "model/Job.h"
#include "model/TreePayloads.h"
#include "net/Auth.h"
#include "net/Hierarchical.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace {

constexpr int kMachines = 8;

using zvbench::Clock;
using zvbench::tmpDir;

// Arrivals of start orders at the fake nodes.
std::mutex g_m;
std::condition_variable g_cv;
int g_arrived = 0;

class ArrivingOrder : public JobStartOrder {
public:
    explicit ArrivingOrder(int v) : JobStartOrder(v) {}
    void deliver(Semaphore* done, int& status, HierarchicalCommunique&) override {
        status = 3;
        if (done) done->v();
        std::lock_guard<std::mutex> g(g_m);
        ++g_arrived;
        g_cv.notify_all();
    }
};

// The central manager's JobStart: step id, the step in the manager's form (its
// machines with one Status each, the dispatch time); the answer into answer.
auto jobStartOut(Step* step, int& answer) {
    return zvbench::OutboundBody(CMD_JobStart, ZV_ROUTE_CM, ZV_ROUTE_SCHEDD, [step, &answer](ZvStream& s) {
        string id = step->id();
        s.setRouteFlag(0x32000003u);
        int ok = s.route(id) && Element::route_encode(s, step) && s.endofrecord(TRUE);
        s.setRouteFlag(0);
        return ok && (s.decode(), s.skiprecord()) && s.route(answer);
    });
}

struct World {
    ZmDaemon* d = nullptr;
    Step* order = nullptr;  // the manager's copy of the step
    std::vector<std::unique_ptr<zvbench::UnixServer>> nodes;
};

World& world() {
    static World w = [] {
        World x;
        x.d = zvbench::quietScheduler();
        JobStartOrder::_allocFcn = [](int v) -> JobStartOrder* { return new ArrivingOrder(v); };
        HierarchicalCommunique::setAddressResolver(zvbench::resolveInTmpDir);
        // The fake nodes: tree messages served as the frame serves them.
        for (int i = 0; i < kMachines; ++i)
            x.nodes.push_back(std::make_unique<zvbench::UnixServer>(
                tmpDir() + "/n" + std::to_string(i) + ".sock",
                std::map<int, CommandRunFcn>{
                    {CMD_HierarchicalMessageCmd, &CommandDriver<HierarchicalMessageIn>::run}},
                "zvbenchroot"));
        zvbench::insertOneStepJob(*x.d, "bench", kMachines);
        // The manager's copy: the same step filled with its machines and tasks.
        x.order = Step::allocate();
        x.order->get_ref("bench");
        x.order->id_ = "bench.0";
        auto* on = new Node();
        on->min = on->max = kMachines;
        auto* t = new Task();
        on->addTask(t);
        x.order->addNode(on);
        for (int i = 0; i < kMachines; ++i) {
            string name = string("n") + string(std::to_string(i).c_str());
            if (Status* st =
                    x.order->addMachine(dynamic_cast<ZvMachine*>(Machine::get_machine(name.c_str()))))
                st->state(Status::PENDING);
            on->addMachine(name);
            auto* ti = new TaskInstance();
            ti->task_id = ti->index = i;
            ti->machine_name = name;
            t->addTaskInstance(ti);
        }
        return x;
    }();
    return w;
}

// started: the step is Idle before each JobStart and all eight nodes must get their
// order; otherwise the start is refused (the step id is unknown).
void run(benchmark::State& state, bool started, bool keep = true) {
    World& w = world();
    HierarchicalCommunique::setKeepConnections(keep);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    // The scheduler's side of one kept connection from the manager.
    std::thread server([&] {
        NetRecordStream s(new FileDesc(sv[0], FileDesc::UNIX_STREAM), true);
        zvbench::serveKeptConnection(s, Machine::get_machine("zvbenchcm"), static_cast<ZvNetProcess*>(w.d),
                                     {{CMD_JobStart, &CommandDriver<JobStartInboundTransaction>::run}});
    });
    NetRecordStream client(new FileDesc(sv[1], FileDesc::UNIX_STREAM), true);
    Step* unknown = Step::allocate();
    unknown->get_ref("bench");
    unknown->id_ = "nosuch.0";
    // Until the answer (the scheduler's part: checks, Pending, the root send started)
    // and until the last node has its order.
    zvbench::Latencies ms, answered;
    for (auto _ : state) {
        if (started) {
            ScheddStep* e = w.d->findStep(string("bench.0"), "bench");
            e->Lock("bench");
            w.d->requeueStep(e, Step::IDLE);
            e->UnLock("bench");
            e->rel_stepRef("bench");
            std::lock_guard<std::mutex> g(g_m);
            g_arrived = 0;
        }
        w.order->dispatch_time_ = static_cast<long long>(std::time(nullptr));
        auto t0 = Clock::now();
        int answer = 0;
        auto t = jobStartOut(started ? w.order : unknown, answer);
        if (!t.executeCommand(&client) || answer != (started ? 1 : -1)) {
            state.SkipWithError("JobStart not answered as expected");
            break;
        }
        t.stream = nullptr;
        answered.add(t0);
        if (started) {
            std::unique_lock<std::mutex> g(g_m);
            if (!g_cv.wait_for(g, std::chrono::seconds(5), [] { return g_arrived >= kMachines; })) {
                state.SkipWithError("a node got no start order");
                break;
            }
        }
        ms.add(t0);
    }
    state.counters["answer_p50_ms"] = answered.percentile(0.50);
    ms.report(state);
    ::shutdown(sv[1], SHUT_RDWR);
    server.join();
    unknown->rel_ref("bench");
}

void BM_JobStartToEightNodes(benchmark::State& state) { run(state, true); }
// The same with a new connection for every tree message (the transport before it
// kept its connections).
void BM_JobStartToEightNodesNewConnections(benchmark::State& state) { run(state, true, false); }
void BM_JobStartRefused(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_JobStartRefused)->Iterations(500)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobStartToEightNodesNewConnections)
    ->Iterations(500)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobStartToEightNodes)->Iterations(500)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return zvbench::runBenchmarks(argc, argv); }
