// The status path: JobStatus (63) reports applied by the scheduler's own transaction
// (StatusUpdateInboundTransaction, through the command driver, the step's checks and
// the state machine) over kept Unix-domain connections, one and eight at a time, each
// connection sending for one machine of an eight-machine Running step as a node
// daemon does (the report record, an empty record, the answer read back). Reference,
// same run: the round trip of an empty transaction over the same kind of connection.
// No credential service: the connections are socket pairs.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "CommandDriver.h"
#include "DispatchCommands.h"
#include "bench_scheduler.h"
#include "bench_support.h"
#include "cmds/StepCmds.h"
#include "model/Job.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace {

constexpr int kMachines = 8;
constexpr long long kDispatched = 1700000000;

// A node daemon's report of one machine (the 63 wire with its second end of record).
class Report : public OutboundTransAction {
public:
    Report() : OutboundTransAction(CMD_JobStatus, ZV_STREAM_SOCKET) {
        senderType = ZV_ROUTE_STARTD;
        receiverType = ZV_ROUTE_SCHEDD;
        st_.get_ref("bench");
        st_.state(Status::RUNNING);
    }
    void do_command() override {
        string id("bench.0");
        int t = static_cast<int>(kDispatched);
        int ack = 0;
        result = stream->route(id) && stream->route(t) && Element::route_encode(*stream, &st_) &&
                 stream->endofrecord(TRUE) && stream->endofrecord(TRUE) &&
                 (stream->decode(), stream->skiprecord()) && stream->route(ack) && ack == 1;
    }

private:
    Status st_;
};

// The reference: an empty request answered by one int.
class Ping : public OutboundTransAction {
public:
    Ping() : OutboundTransAction(CMD_JobStatus, ZV_STREAM_SOCKET) {}
    void do_command() override {
        int ack = 0;
        result = stream->endofrecord(TRUE) && (stream->decode(), stream->skiprecord()) && stream->route(ack);
    }
};

// Run without the daemon's global thread control, as the status transaction is.
class PingIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override { zv_lose_control(); }
    void do_command() override {
        int one = 1;
        stream->encode();
        result = stream->route(one) && stream->endofrecord(TRUE);
    }
};

struct World {
    ZmDaemon* d = nullptr;
    std::vector<ScheddMachine*> machines;
};

World& world() {
    static World w = [] {
        World x;
        x.d = zvbench::quietScheduler();
        x.d->setNumberOfNetworks(1);
        ZmStep* s = zvbench::insertOneStepJob(*x.d, "bench");
        ScheddStep* e = x.d->findStep(string("bench.0"), "bench");
        e->Lock("bench");
        for (int i = 0; i < kMachines; ++i) {
            auto* m = dynamic_cast<ScheddMachine*>(Machine::get_machine(("m" + std::to_string(i)).c_str()));
            m->get_ref("bench");
            x.machines.push_back(m);
            s->addMachine(m);
        }
        s->dispatch_time_ = kDispatched;
        x.d->attachMachines(e);
        x.d->markStepPending(e);
        for (int code : {Status::READY, Status::RUNNING})
            for (ScheddMachine* m : x.machines) {
                s->getStatus(m)->state(code);
                x.d->jobStatusCommand(m, e);
            }
        e->UnLock("bench");
        e->rel_stepRef("bench");
        return x;
    }();
    return w;
}

// reports per second over `connections` kept connections, each for its own machine.
template <class CMD, class OUT>
void run(benchmark::State& state) {
    World& w = world();
    const int connections = static_cast<int>(state.range(0));
    constexpr int kPerConnection = 2000;
    long done = 0;
    for (auto _ : state) {
        std::vector<std::thread> servers, clients;
        std::atomic<int> failed{0};
        for (int c = 0; c < connections; ++c) {
            int sv[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
                state.SkipWithError("socketpair");
                return;
            }
            Machine* peer = w.machines[static_cast<size_t>(c % kMachines)];
            servers.emplace_back([sv, peer, &w] {
                NetRecordStream s(new FileDesc(sv[0], FileDesc::UNIX_STREAM), true);
                zvbench::serveKeptConnection(s, peer, static_cast<ZvNetProcess*>(w.d),
                                             {{CMD_JobStatus, &CommandDriver<CMD>::run}});
            });
            clients.emplace_back([sv, &failed] {
                NetRecordStream s(new FileDesc(sv[1], FileDesc::UNIX_STREAM), true);
                for (int i = 0; i < kPerConnection; ++i) {
                    OUT t;
                    if (!t.executeCommand(&s)) ++failed;
                    t.stream = nullptr;
                }
            });
        }
        for (auto& t : clients) t.join();
        for (auto& t : servers) t.join();
        if (failed) state.SkipWithError("a report was not answered 1");
        done += static_cast<long>(connections) * kPerConnection;
    }
    state.counters["per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}

void BM_StatusReports(benchmark::State& state) { run<StatusUpdateInboundTransaction, Report>(state); }
void BM_RawRoundTrip(benchmark::State& state) { run<PingIn, Ping>(state); }

BENCHMARK(BM_RawRoundTrip)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_StatusReports)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
