// Model record cost: a one-step job (the start-up case of the spool) and a
// two-node step with machines, encoded and decoded in memory under the spool
// route word.
#include <benchmark/benchmark.h>

#include <vector>

#include "model/Model.h"
#include "stream/ZvStream.h"

namespace {

// The job is returned with one reference named "bench" held on it. The caller must drop it with
// rel_ref under the same name.
Job* smallJob() {
    Job* j = Job::createNew();
    j->id_ = "submit.example.com.1234";
    j->name_ = "job";
    j->submit_host_ = "submit.example.com";
    Step* s = Step::allocate();
    s->id(string("submit.example.com.1234.0"));
    s->stepVars()->class_name = "batch";
    s->stepVars()->iwd = "/home/user/run";
    Node* n = new Node();
    Task* t = new Task();
    t->task_type = 1;
    t->taskVars()->executable = "/home/user/run/a.out";
    n->addTask(t);
    s->addNode(n);
    j->addStep(s);
    j->get_ref("bench");
    return j;
}

// The route flag must be set before encoding and match the one the decoder sets. The bytes are
// copied out because the stream's buffer does not outlive this function.
std::vector<char> encode(Job* j) {
    XdrMemStream s(1 << 16);
    s.encode();
    s.setRouteFlag(0x26000000u);
    Element::route_encode(s, j);
    return std::vector<char>(s.buffer(), s.buffer() + s.position());
}

void BM_EncodeSmallJob(benchmark::State& st) {
    zv::registerModelTypes();
    Job* j = smallJob();
    size_t bytes = 0;
    // The timed part includes creating the 65536-byte stream and copying the result, not just the
    // encoding.
    for (auto _ : st) bytes = encode(j).size();
    st.counters["bytes"] = static_cast<double>(bytes);
    st.SetItemsProcessed(st.iterations());
    j->rel_ref("bench");
}
BENCHMARK(BM_EncodeSmallJob);

void BM_DecodeSmallJob(benchmark::State& st) {
    zv::registerModelTypes();
    Job* j = smallJob();
    std::vector<char> b = encode(j);
    // The encoded bytes stand on their own, so the source job can be released before the timing
    // starts.
    j->rel_ref("bench");
    for (auto _ : st) {
        XdrMemStream s(b.data(), b.size());
        s.decode();
        s.setRouteFlag(0x26000000u);
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) st.SkipWithError("decode failed");
        // Freeing the decoded job is part of the measured time; without it each iteration would
        // leave a whole job behind.
        if (e) e->deallocate();
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DecodeSmallJob);

}  // namespace

BENCHMARK_MAIN();
