// The resource manager's costs in process: a node daemon report (StartdInfo 20)
// applied to its machine record, RmApiEvent 203 AddJob decoded and applied, QueryJobs
// 31 over 10,000 and 100,000 one-step jobs to the ending integer, QueryMachines 32
// over 10,000 machines, and a liveness pass over 10,000 machines; each beside a raw
// reference of the same run (decoding the same bytes, routing the same jobs).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CmdParms.h"
#include "JobRecords.h"
#include "ResMgrDaemon.h"
#include "Transactions.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "model/Model.h"
#include "model/Node.h"
#include "model/RmEvent.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "net/MachineGroup.h"
#include "route/Element.h"
#include "route/SpecNumbers.h"
#include "stream/FileDesc.h"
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
        field(s, 25100 + f,
              f % 2 ? Element::allocate_int64(f * 1000LL) : Element::allocate_string("value-text"));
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
    Job* j = Job::createNew();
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

void writeAll(int fd, const std::vector<char>& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
}

// A connection as the daemon serves it: a record stream over one end of a Unix
// socket pair whose other end a thread drains, counting the bytes.
class Connection {
public:
    explicit Connection(unsigned sendsz = 0) {
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_);
        fd_ = new FileDesc(fds_[0], FileDesc::UNIX_STREAM);
        stream_ = new NetRecordStream(fd_, true, sendsz);
        drain_ = std::thread([this] {
            std::vector<char> b(1 << 20);
            ssize_t n;
            while ((n = ::read(fds_[1], b.data(), b.size())) > 0) bytes_ += static_cast<size_t>(n);
        });
    }
    ~Connection() {
        delete stream_;
        drain_.join();
        ::close(fds_[1]);
    }
    // Writes a request for the daemon's side to read.
    void request(const std::vector<char>& r) { writeAll(fds_[1], r); }
    NetRecordStream& stream() { return *stream_; }
    size_t bytes() const { return bytes_.load(); }

private:
    int fds_[2] = {-1, -1};
    FileDesc* fd_ = nullptr;
    NetRecordStream* stream_ = nullptr;
    std::thread drain_;
    std::atomic<size_t> bytes_{0};
};

std::vector<char> queryRequest(unsigned flags, std::vector<int> fields = {}) {
    QueryParms q(0);
    q.flags = flags;
    q.numbers = std::move(fields);
    MemoryRecordStream req;
    req.encode();
    q.route(req);
    req.endofrecord(TRUE);
    return req.bytes();
}

// QueryJobs over the store as the daemon answers a connection: the request read and
// decoded, every job routed into the socket, the ending integer.
void queryJobs(benchmark::State& st, int n, unsigned flags, std::vector<int> fields = {}) {
    fillStore(n);
    ResMgrDaemon* d = daemon();
    Machine* peer = Machine::get_machine("127.0.0.1");
    std::vector<char> request = queryRequest(flags, std::move(fields));
    Connection c(d->inboundSendBuffer());
    size_t before = 0, bytes = 0;
    for (auto _ : st) {
        c.request(request);
        c.stream().decode();
        c.stream().skiprecord();
        QueryJobs t(c.stream(), peer);
        t.opaque = static_cast<ZvNetProcess*>(d);
        t.do_command();
        bytes = c.bytes() - before;
        before = c.bytes();
    }
    st.counters["answer_bytes"] = static_cast<double>(bytes);
    st.SetItemsProcessed(st.iterations());
}
void BM_QueryJobs10k(benchmark::State& st) { queryJobs(st, 10000, 0x1); }
void BM_QueryJobs100k(benchmark::State& st) { queryJobs(st, 100000, 0x1); }
// The fields zvrq's standard listing asks for (its specification list).
const std::vector<int> kListing = ListingFields(ZVQ_STANDARD);
void BM_QueryJobs10kListing(benchmark::State& st) { queryJobs(st, 10000, 0x1, kListing); }
void BM_QueryJobs100kListing(benchmark::State& st) { queryJobs(st, 100000, 0x1, kListing); }
BENCHMARK(BM_QueryJobs10k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueryJobs10kListing)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueryJobs100kListing)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_QueryJobs100k)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Raw reference: the same 10,000 jobs routed into the same kind of connection by
// a plain loop (no selection, no references, no ending integer).
void BM_RouteJobs10kRaw(benchmark::State& st) {
    fillStore(10000);
    std::vector<Job*> jobs;
    daemon()->jobpath.forEach([&](Job* j) {
        if (jobs.size() < 10000) jobs.push_back(j);
    });
    Connection c(daemon()->inboundSendBuffer());
    for (auto _ : st) {
        c.stream().encode();
        for (Job* j : jobs) {
            Element* e = j;
            c.stream().route(e);
        }
        c.stream().endofrecord(TRUE);
    }
}
BENCHMARK(BM_RouteJobs10kRaw)->Unit(benchmark::kMillisecond)->UseRealTime();

// Raw reference of the transport: the same number of bytes (about 15 MB) written
// through the record stream as opaque blocks of 1,500 bytes.
void BM_WriteBytes10kRaw(benchmark::State& st) {
    Connection c(daemon()->inboundSendBuffer());
    std::vector<char> block(1500, 'x');
    for (auto _ : st) {
        c.stream().encode();
        for (int i = 0; i < 10000; ++i)
            xdr_opaque(c.stream().xdr(), block.data(), static_cast<u_int>(block.size()));
        c.stream().endofrecord(TRUE);
    }
}
BENCHMARK(BM_WriteBytes10kRaw)->Unit(benchmark::kMillisecond)->UseRealTime();

// A job as a scheduler reports it: owner credential, one step with its variables
// and one node of one task (executable and arguments), as it arrives in AddJob.
Job* fullJob(int n) {
    Job* j = Job::createNew();
    j->id_ = string::format("sched%d.example.org.%d", n % 4, n);
    j->schedd_host_ = string::format("sched%d.example.org", n % 4);
    j->job_manager_name_ = j->schedd_host_;
    j->name_ = string::format("job-%d", n);
    Credential* c = new Credential();
    c->user_name = string::format("user%d", n % 50);
    c->group_name = "staff";
    c->home_dir = string::format("/home/user%d", n % 50);
    j->credential(*c);
    Step* s = Step::allocate();
    s->id(string::format("%s.0", j->id_.c_str()));
    StepVars* v = new StepVars();
    v->class_name = "batch";
    v->setRareText(&StepVarsRare::group, "physics");
    v->iwd = string::format("/home/user%d/run", n % 50);
    v->output = "job.out";
    v->error = "job.err";
    s->stepVars(v);
    Node* node = new Node();
    Task* t = new Task();
    t->taskVars()->executable = "/home/user/bin/simulate";
    t->taskVars()->arguments = "--steps 1000 --seed 42";
    node->addTask(t);
    s->addNode(node);
    j->addStep(s);
    return j;
}

// The encoded AddJob event of a full job.
std::vector<char> addJobEvent(int n) {
    RmJobsEvent* e = static_cast<RmJobsEvent*>(RmEvent::allocate(RM_EVENT_ADD_JOB));
    e->addJob(fullJob(n));
    MemoryRecordStream enc;
    enc.encode();
    zv::encodeRmEvent(enc, e);
    enc.endofrecord(TRUE);
    e->rel_ref(nullptr);
    return enc.bytes();
}

void applyBytes(const std::vector<char>& bytes) {
    MemoryRecordStream in(bytes.data(), bytes.size());
    in.decode();
    in.skiprecord();
    RmEvent* got = zv::decodeRmEvent(in);
    daemon()->applyEvent(got);
    got->rel_ref(nullptr);
}

// Heap bytes per stored job: 10,000 full jobs stored by AddJob events, the heap in
// use before and after (the events' own buffers are made and dropped before).
void BM_MemoryPerStoredJob(benchmark::State& st) {
    ResMgrDaemon* d = daemon();
    const int n = 10000, base = 50000000;
    std::vector<std::vector<char>> events;
    for (int i = 0; i < n; ++i) events.push_back(addJobEvent(base + i));
    double perJob = 0;
    for (auto _ : st) {
        size_t before = mallinfo2().uordblks;
        for (const auto& e : events) applyBytes(e);
        size_t after = mallinfo2().uordblks;
        perJob = static_cast<double>(after - before) / n;
        st.PauseTiming();
        for (int i = 0; i < n; ++i)
            d->deleteJob(string::format("sched%d.example.org.%d", (base + i) % 4, base + i));
        st.ResumeTiming();
    }
    st.counters["bytes_per_job"] = perJob;
    st.counters["event_bytes"] = static_cast<double>(events.front().size());
}
BENCHMARK(BM_MemoryPerStoredJob)->Unit(benchmark::kMillisecond)->Iterations(3);

// AddJob (decoded and applied, then deleted) on one thread while the first Arg of
// queriers answer QueryJobs over 10,000 stored jobs, each on its own connection,
// without pause: with the second Arg 0 the request of zvrq's standard listing (its
// field list), with 1 the whole jobs. The
// counter lock_wait_ns is the mean time a writer waits for the step tree's lock (one
// exclusive take after each AddJob, timed apart from the iterations), with its 99th
// percentile and maximum.
void BM_AddJobWhileQuerying(benchmark::State& st) {
    fillStore(10000);
    ResMgrDaemon* d = daemon();
    std::vector<char> event = addJobEvent(60000000);
    string id("sched0.example.org.60000000");
    std::atomic<bool> stop{false};
    std::atomic<long> answers{0};
    std::vector<std::thread> queriers;
    for (int q = 0; q < st.range(0); ++q)
        queriers.emplace_back([&] {
            Machine* peer = Machine::get_machine("127.0.0.1");
            std::vector<char> request =
                st.range(1) ? queryRequest(0x1) : queryRequest(0x1, ListingFields(ZVQ_STANDARD));
            Connection c(d->inboundSendBuffer());
            while (!stop.load()) {
                c.request(request);
                c.stream().decode();
                c.stream().skiprecord();
                QueryJobs t(c.stream(), peer);
                t.opaque = static_cast<ZvNetProcess*>(d);
                t.do_command();
                answers.fetch_add(1);
            }
        });
    std::vector<double> waits;
    // The AddJob thread's time split (per iteration): on a CPU, runnable but waiting
    // for one (the scheduler's run queue), and the rest (blocked: locks, the kernel).
    auto schedstat = [](long long& run, long long& queued) {
        run = queued = 0;
        if (FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
            if (std::fscanf(f, "%lld %lld", &run, &queued) != 2) run = queued = 0;
            std::fclose(f);
        }
    };
    long long run0, queued0, run1, queued1;
    auto wall0 = std::chrono::steady_clock::now();
    schedstat(run0, queued0);
    for (auto _ : st) {
        applyBytes(event);
        d->deleteJob(id);
        st.PauseTiming();
        auto t0 = std::chrono::steady_clock::now();
        d->steppath.lock().p();
        d->steppath.lock().v();
        waits.push_back(
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
        st.ResumeTiming();
    }
    schedstat(run1, queued1);
    double wall = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - wall0).count();
    double iters = static_cast<double>(std::max<int64_t>(1, static_cast<int64_t>(st.iterations())));
    st.counters["oncpu_ns"] = static_cast<double>(run1 - run0) / iters;
    st.counters["runq_wait_ns"] = static_cast<double>(queued1 - queued0) / iters;
    st.counters["blocked_ns"] = (wall - static_cast<double>(run1 - run0 + queued1 - queued0)) / iters;
    stop.store(true);
    for (auto& t : queriers) t.join();
    st.counters["answers"] = static_cast<double>(answers.load());
    if (!waits.empty()) {
        double sum = 0;
        for (double w : waits) sum += w;
        st.counters["lock_wait_ns"] = sum / static_cast<double>(waits.size());
        std::sort(waits.begin(), waits.end());
        st.counters["lock_wait_p99_ns"] = waits[waits.size() * 99 / 100];
        st.counters["lock_wait_max_ns"] = waits.back();
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_AddJobWhileQuerying)->Args({0, 0})->Args({4, 0})->Args({4, 1})->UseRealTime()->MinTime(2.0);

// A kept connection served as the daemon serves one: a thread runs serveOne on the
// daemon's end for each request until the client's end closes; the client has a
// record stream of its own.
class ServedConnection {
public:
    explicit ServedConnection(std::function<bool(NetRecordStream&)> serveOne) {
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_);
        server_ = new NetRecordStream(new FileDesc(fds_[0], FileDesc::UNIX_STREAM), true,
                                      daemon()->inboundSendBuffer());
        client_ = new NetRecordStream(new FileDesc(fds_[1], FileDesc::UNIX_STREAM), true);
        thread_ = std::thread([this, serveOne] {
            for (;;) {
                server_->decode();
                if (!server_->skiprecord() || !serveOne(*server_)) break;
                served_.fetch_add(1);
            }
        });
    }
    ~ServedConnection() {
        delete client_;
        thread_.join();
        delete server_;
    }
    // Writes a request that was encoded as one record (its record marks included).
    void send(const std::vector<char>& record) { writeAll(fds_[1], record); }
    // Reads the int answer of the last request.
    int answer() {
        int a = -1;
        client_->decode();
        client_->skiprecord();
        client_->route(a);
        return a;
    }
    long served() const { return served_.load(); }

private:
    int fds_[2] = {-1, -1};
    NetRecordStream* server_ = nullptr;
    NetRecordStream* client_ = nullptr;
    std::thread thread_;
    std::atomic<long> served_{0};
};

std::vector<char> eventRecord(RmEvent* e) {
    MemoryRecordStream enc;
    enc.encode();
    zv::encodeRmEvent(enc, e);
    enc.endofrecord(TRUE);
    e->rel_ref(nullptr);
    return enc.bytes();
}

// RmApiEvent 203 round trips on kept connections (one per benchmark thread): AddJob
// and DeleteJob of a full job in turn, each decoded, acknowledged and applied by the
// resource manager's transaction.
void BM_RmApiEvent203RoundTrip(benchmark::State& st) {
    ResMgrDaemon* d = daemon();
    Machine* peer = Machine::get_machine("127.0.0.1");
    int n = 70000000 + st.thread_index();
    RmJobsEvent* add = static_cast<RmJobsEvent*>(RmEvent::allocate(RM_EVENT_ADD_JOB));
    Job* j = fullJob(n);
    add->addJob(j);
    RmNameEvent* del = static_cast<RmNameEvent*>(RmEvent::allocate(RM_EVENT_DELETE_JOB));
    del->name = j->id();
    std::vector<char> records[2] = {eventRecord(add), eventRecord(del)};
    ServedConnection c([d, peer](NetRecordStream& s) {
        RmdEventInboundTransaction t(s, peer);
        t.opaque = static_cast<ZvNetProcess*>(d);
        t.do_command();
        return t.result != 0;
    });
    size_t k = 0;
    for (auto _ : st) {
        c.send(records[k++ & 1]);
        if (c.answer() != 0) st.SkipWithError("no acknowledgement");
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_RmApiEvent203RoundTrip)->UseRealTime()->Threads(1)->Threads(4);

// Raw reference: the same requests on the same kind of connection, answered 0 after
// their first word is read, nothing decoded or applied.
void BM_KeptConnectionRoundTripRaw(benchmark::State& st) {
    RmJobsEvent* add = static_cast<RmJobsEvent*>(RmEvent::allocate(RM_EVENT_ADD_JOB));
    add->addJob(fullJob(80000000 + st.thread_index()));
    std::vector<char> record = eventRecord(add);
    ServedConnection c([](NetRecordStream& s) {
        int first = 0, ack = 0;
        if (!s.route(first)) return false;
        s.encode();
        return s.route(ack) && s.endofrecord(TRUE);
    });
    for (auto _ : st) {
        c.send(record);
        if (c.answer() != 0) st.SkipWithError("no acknowledgement");
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_KeptConnectionRoundTripRaw)->UseRealTime()->Threads(1)->Threads(4);

// StartdInfo 20 from 10,000 simulated machines over 16 kept connections (one per
// benchmark thread, each for its share of the machines), absorbed by the daemon's
// transaction on each connection's thread. No registration listens, so the events
// raised are queued to none.
void BM_StartdInfo16Connections(benchmark::State& st) {
    auto& ms = machines(10000);
    ResMgrDaemon* d = daemon();
    const int per = 10000 / st.threads();
    const int first = st.thread_index() * per;
    std::vector<std::vector<char>> records;
    for (int i = 0; i < per; ++i) {
        std::vector<char> body = report(ms[first + i]->name().c_str(), 1);
        MemoryRecordStream enc;
        enc.encode();
        enc.routeBytes(body);
        enc.endofrecord(TRUE);
        records.push_back(enc.bytes());
    }
    std::atomic<int> next{0};
    long sent = 0;
    {
        ServedConnection c([&, d](NetRecordStream& s) {
            int i = next.fetch_add(1) % per;
            StartdInfoInboundTransaction t(s, ms[first + i]);
            t.opaque = static_cast<ZvNetProcess*>(d);
            t.do_command();
            return t.result != 0;
        });
        for (auto _ : st) c.send(records[sent++ % per]);
        // Every report sent is absorbed before the clock stops.
        while (c.served() < sent) std::this_thread::yield();
    }
    st.SetItemsProcessed(sent);
}
BENCHMARK(BM_StartdInfo16Connections)->UseRealTime()->Threads(16);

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
