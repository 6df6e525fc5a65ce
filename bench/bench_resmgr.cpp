// The resource manager's costs in process: a node daemon report (StartdInfo 20)
// applied to its machine record, RmApiEvent 203 AddJob decoded and applied, QueryJobs
// 31 over 10,000 and 100,000 one-step jobs to the ending integer, QueryMachines 32
// over 10,000 machines, and a liveness pass over 10,000 machines; each beside a raw
// reference of the same run (decoding the same bytes, routing the same jobs).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "CmdParms.h"
#include "ResMgrDaemon.h"
#include "Transactions.h"
#include "model/Job.h"
#include "model/Model.h"
#include "model/RmEvent.h"
#include "model/Step.h"
#include "net/MachineGroup.h"
#include "route/Element.h"
#include "stream/ZvStream.h"

namespace {
ResMgrDaemon* daemon() {
    static ResMgrDaemon* d = [] {
        zv::registerModelTypes();
        return new ResMgrDaemon();
    }();
    return d;
}

int field(ZvStream& s, int spec, Element* e) {
    int ok = s.route(spec) && Element::route_encode(s, e);
    e->deallocate();
    return ok;
}

// A node daemon report of 30 fields, as 20 carries it.
std::vector<char> report(const std::string& name, int configTime) {
    XdrMemStream s(1 << 14);
    s.encode();
    int t = ZV_CONTEXT, sub = ZV_MACHINE_GROUP_INSTANCE, end = 0;
    s.route(t);
    s.route(sub);
    field(s, 139001, Element::allocate_string("mgi0"));
    s.route(end);
    sub = ZV_MACHINE;
    s.route(t);
    s.route(sub);
    field(s, 25001, Element::allocate_string(name.c_str()));
    field(s, 25083, Element::allocate_int(configTime));
    field(s, 25091, Element::allocate_string("Idle"));
    for (int f = 0; f < 27; ++f)
        field(s, 25100 + f, f % 2 ? Element::allocate_int64(f * 1000LL) : Element::allocate_string("value-text"));
    s.route(end);
    return std::vector<char>(s.buffer(), s.buffer() + s.position());
}

std::vector<ResMgrMachine*>& machines(int n) {
    static std::vector<ResMgrMachine*> ms;
    daemon();
    while (static_cast<int>(ms.size()) < n) {
        // Numeric names: registering a machine resolves its name, and these need no resolver.
        size_t k = ms.size();
        std::string name = "127.20." + std::to_string(k / 250) + "." + std::to_string(k % 250 + 1);
        ResMgrMachine* m = static_cast<ResMgrMachine*>(Machine::get_machine(name.c_str()));
        m->configured = 1;
        ms.push_back(m);
    }
    return ms;
}

void BM_StartdInfoApply(benchmark::State& st) {
    auto& ms = machines(10000);
    std::vector<std::vector<char>> bufs;
    for (int i = 0; i < 10000; ++i) bufs.push_back(report(ms[i]->name().c_str(), 1));
    size_t i = 0;
    for (auto _ : st) {
        ms[i % 10000]->startdInfo(bufs[i % 10000]);
        ++i;
    }
    st.SetItemsProcessed(static_cast<int64_t>(i));
}
BENCHMARK(BM_StartdInfoApply);

// Raw reference: decoding the same bytes into generic records only.
void BM_StartdInfoDecodeOnly(benchmark::State& st) {
    std::vector<char> b = report("bench-raw", 1);
    for (auto _ : st) {
        XdrMemStream m(b.data(), b.size(), XdrMemStream::borrowed);
        m.decode();
        zv::RoutedRecord g, r;
        benchmark::DoNotOptimize(zv::readRoutedRecord(m, g) && zv::readRoutedRecord(m, r));
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_StartdInfoDecodeOnly);

Job* oneStepJob(int n) {
    Job* j = new Job();
    j->id_ = string::format("bench-host.%d", n);
    j->job_manager_name_ = "bench-host";
    Step* s = Step::allocate();
    s->id(string::format("bench-host.%d.0", n));
    j->addStep(s);
    return j;
}

void fillStore(int n) {
    ResMgrDaemon* d = daemon();
    while (d->jobpath.count() < n) d->addJob(oneStepJob(d->jobpath.count()));
}

void BM_RmApiEventAddJob(benchmark::State& st) {
    ResMgrDaemon* d = daemon();
    RmJobsEvent* e = static_cast<RmJobsEvent*>(RmEvent::allocate(RM_EVENT_ADD_JOB));
    e->addJob(oneStepJob(9999999));
    MemoryRecordStream enc;
    enc.encode();
    zv::encodeRmEvent(enc, e);
    enc.endofrecord(TRUE);
    e->rel_ref(nullptr);
    std::vector<char> bytes = enc.bytes();
    string id("bench-host.9999999");
    for (auto _ : st) {
        MemoryRecordStream in(bytes.data(), bytes.size());
        in.decode();
        in.skiprecord();
        RmEvent* got = zv::decodeRmEvent(in);
        d->applyEvent(got);
        got->rel_ref(nullptr);
        d->deleteJob(id);
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_RmApiEventAddJob);

// QueryJobs over the store: the request decoded, every job routed, the ending integer.
void queryJobs(benchmark::State& st, int n, unsigned flags) {
    fillStore(n);
    ResMgrDaemon* d = daemon();
    Machine* peer = Machine::get_machine("127.0.0.1");
    QueryParms q(0);
    q.flags = flags;
    MemoryRecordStream req;
    req.encode();
    q.route(req);
    req.endofrecord(TRUE);
    std::vector<char> request = req.bytes();
    size_t bytes = 0;
    for (auto _ : st) {
        MemoryRecordStream s(request.data(), request.size());
        s.decode();
        s.skiprecord();
        QueryJobs t(s, peer);
        t.opaque = static_cast<ZvNetProcess*>(d);
        t.do_command();
        bytes = s.bytes().size();
    }
    st.counters["answer_bytes"] = static_cast<double>(bytes);
    st.SetItemsProcessed(st.iterations());
}
void BM_QueryJobs10k(benchmark::State& st) { queryJobs(st, 10000, 0x1); }
void BM_QueryJobs100k(benchmark::State& st) { queryJobs(st, 100000, 0x1); }
BENCHMARK(BM_QueryJobs10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryJobs100k)->Unit(benchmark::kMillisecond)->Iterations(5);

// Raw reference: routing the same 10,000 jobs into a memory stream.
void BM_RouteJobs10kRaw(benchmark::State& st) {
    fillStore(10000);
    std::vector<Job*> jobs;
    daemon()->jobpath.forEach([&](Job* j) {
        if (jobs.size() < 10000) jobs.push_back(j);
    });
    for (auto _ : st) {
        MemoryRecordStream s;
        s.encode();
        for (Job* j : jobs) {
            Element* e = j;
            s.route(e);
        }
        s.endofrecord(TRUE);
        benchmark::DoNotOptimize(s.bytes().size());
    }
}
BENCHMARK(BM_RouteJobs10kRaw)->Unit(benchmark::kMillisecond);

void BM_QueryMachines10k(benchmark::State& st) {
    auto& ms = machines(10000);
    for (ResMgrMachine* m : ms) m->resd_flags |= RESD_KNOWN;
    ResMgrDaemon* d = daemon();
    Machine* peer = Machine::get_machine("127.0.0.1");
    QueryParms q(0);
    q.flags = 0x1;
    MemoryRecordStream req;
    req.encode();
    q.route(req);
    req.endofrecord(TRUE);
    std::vector<char> request = req.bytes();
    for (auto _ : st) {
        MemoryRecordStream s(request.data(), request.size());
        s.decode();
        s.skiprecord();
        QueryMachines t(s, peer);
        t.opaque = static_cast<ZvNetProcess*>(d);
        t.do_command();
    }
}
BENCHMARK(BM_QueryMachines10k)->Unit(benchmark::kMillisecond);

void BM_LivenessPass10k(benchmark::State& st) {
    auto& ms = machines(10000);
    long long now = ResMgrMachine::now();
    for (ResMgrMachine* m : ms) {
        m->resd_flags |= RESD_STARTD_UP;
        m->time_stamp = now + 100000;
    }
    for (auto _ : st) daemon()->monitor_machines(300);
}
BENCHMARK(BM_LivenessPass10k)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
