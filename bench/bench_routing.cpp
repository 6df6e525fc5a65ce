// Routing cost: a context of 50 mixed fields and a vector of 10,000 ints,
// encoded and decoded in memory, beside a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "route/Context.h"
#include "stream/ZvStream.h"

namespace {
class Wide : public Context {
public:
    static constexpr int kSub = 950;
    int sub_type() const override { return kSub; }
    int encode(ZvStream& s) override {
        for (int f = 1; f <= 50; ++f)
            if (!route_variable(s, 80000 + f)) return 0;
        return 1;
    }
    Element* fetch(int specNumber) override {
        int f = specNumber - 80000;
        switch (f % 3) {
            case 0: return Element::allocate_int(ints[f]);
            case 1: return Element::allocate_string(texts[f]);
            default: return Element::allocate_int64(longs[f]);
        }
    }
    int insert(int specNumber, Element* e) override {
        int f = specNumber - 80000;
        if (f >= 1 && f <= 50) {
            switch (f % 3) {
                case 0: ints[f] = e->to_int(); break;
                case 1: texts[f] = e->to_string(); break;
                default: longs[f] = e->to_int64(); break;
            }
        }
        e->deallocate();
        return 1;
    }
    int ints[51] = {};
    long long longs[51] = {};
    string texts[51];
};
Context* makeWide() { return new Wide(); }

void BM_ContextEncodeDecode50(benchmark::State& st) {
    ContextFactory::add_context_allocator(Wide::kSub, &makeWide);
    Wide w;
    for (int f = 1; f <= 50; ++f) {
        w.ints[f] = f;
        w.longs[f] = 1LL << 40;
        w.texts[f] = "field text value";
    }
    size_t bytes = 0;
    for (auto _ : st) {
        XdrMemStream out(8192);
        Element::route_encode(out, &w);
        bytes = out.position();
        XdrMemStream in(out.buffer(), bytes);
        in.decode();
        Element* e = nullptr;
        Element::route_decode(in, e);
        benchmark::DoNotOptimize(e);
        e->deallocate();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
    st.counters["ns_per_field"] =
        benchmark::Counter(static_cast<double>(st.iterations()) * 50, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ContextEncodeDecode50);

void BM_VectorEncodeDecode10k(benchmark::State& st) {
    Vector<int> v(0, 5);
    for (int i = 0; i < 10000; ++i) v.insert(i);
    size_t bytes = 0;
    for (auto _ : st) {
        XdrMemStream out(64 * 1024);
        v.route(out);
        bytes = out.position();
        XdrMemStream in(out.buffer(), bytes);
        in.decode();
        Vector<int> back(0, 5);
        back.route(in);
        benchmark::DoNotOptimize(back.size());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
}
BENCHMARK(BM_VectorEncodeDecode10k);

void BM_MemcpySameBytes(benchmark::State& st) {
    std::vector<char> a(static_cast<size_t>(st.range(0))), b(a.size());
    for (auto _ : st) {
        std::memcpy(b.data(), a.data(), a.size());
        std::memcpy(a.data(), b.data(), a.size());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * a.size()));
}
BENCHMARK(BM_MemcpySameBytes)->Arg(40008)->Arg(1800);
}  // namespace

BENCHMARK_MAIN();
