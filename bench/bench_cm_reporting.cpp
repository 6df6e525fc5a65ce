// Reporting: step state changes reaching the central manager stand-in per second.
// The scheduler's own report transaction (Running, 9) goes through one send queue
// on a kept Unix-domain connection, as every report to the central manager does, to
// the stand-in's own report command, which records the step's state. Target: 10,000
// per second. Reference, same run: the empty transaction round trip through the
// same kind of queue and connection. No credential service is needed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "CmReports.h"
#include "CommandDriver.h"
#include "Negotiator.h"
#include "base/printer.h"
#include "bench_support.h"
#include "cmds/FrameCmds.h"
#include "model/Model.h"
#include "net/MachineQueue.h"
#include "sync/Event.h"

void registerNegotiatorCommands(Negotiator& n);

namespace {

constexpr int kReports = 20000;

// Counts down the transactions of one round; the last one leaving its queue posts.
struct Round {
    std::atomic<int> left{0};
    Event done;
    void finished() {
        if (--left == 0) done.post(1);
    }
};

class Report : public JobStatusOutboundTransaction {
public:
    Report(int i, Round& r)
        : JobStatusOutboundTransaction(9, string(("sch." + std::to_string(i) + ".0").c_str()), 1700000000, 0),
          r_(r) {}
    void dequeued() override {
        JobStatusOutboundTransaction::dequeued();
        r_.finished();
    }

private:
    Round& r_;
};

using zvbench::PingIn;

class PingOut : public OutboundTransAction {
public:
    explicit PingOut(Round& r) : OutboundTransAction(CMD_Ping, ZV_STREAM_SOCKET), r_(r) {}
    void do_command() override {
        int a = 0;
        result = stream->endofrecord(TRUE) && (stream->decode(), stream->skiprecord()) && stream->route(a);
    }
    void dequeued() override {
        OutboundTransAction::dequeued();
        r_.finished();
    }

private:
    Round& r_;
};

Negotiator& standIn() {
    static Negotiator* n = [] {
        static Printer quiet(new PrinterToFile(nullptr, nullptr, 0), 0);
        Printer::setDefPrinter(&quiet);
        zv::registerModelTypes();
        auto* cm = new Negotiator();
        cm->pauseMatching(true);
        registerNegotiatorCommands(*cm);
        return cm;
    }();
    return *n;
}

template <class T>
void rate(benchmark::State& state, int command, CommandRunFcn run) {
    std::string path = zvbench::tmpDir() + "/cm" + std::to_string(command) + ".sock";
    zvbench::UnixServer server(path, {{command, run}});
    MachineQueue* q = new MachineQueue(path.c_str(), ZV_STREAM_SOCKET);
    q->setIdleTime(10000);
    long sent = 0;
    for (auto _ : state) {
        Round r;
        r.left = kReports;
        for (int i = 0; i < kReports; ++i) q->enQueue(new T(i, r));
        if (r.done.wait() != 1) state.SkipWithError("not every report went");
        sent += kReports;
    }
    state.counters["per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
    state.counters["connections"] = q->connectionCount();
    q->rel_ref("bench");
}

class NumberedPing : public PingOut {
public:
    NumberedPing(int, Round& r) : PingOut(r) {}
};

void BM_StateChangesToTheStandIn(benchmark::State& state) {
    rate<Report>(state, 9, standIn().command(9)->run);
}
void BM_EmptyRoundTrip(benchmark::State& state) {
    rate<NumberedPing>(state, CMD_Ping, &CommandDriver<PingIn>::run);
}
BENCHMARK(BM_EmptyRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_StateChangesToTheStandIn)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5);

}  // namespace

int main(int argc, char** argv) { return zvbench::runBenchmarks(argc, argv); }
