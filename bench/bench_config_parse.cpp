// Configuration parse and refinement time by the number of global settings (each
// machine setting names one of them), beside the raw cost of copying the same text.
#include <benchmark/benchmark.h>

#include <string>

#include "config/ZvConfig.h"

namespace {
std::string configText(int settings) {
    std::string text;
    for (int i = 0; i < settings; ++i)
        text += "S" + std::to_string(i) + " = value " + std::to_string(i) + "\n";
    text += "[machine node1]\n";
    for (int i = 0; i < 100; ++i) text += "M" + std::to_string(i) + " = $(S" + std::to_string(i) + ")\n";
    return text;
}

void BM_ParseAndRefine(benchmark::State& st) {
    std::string text = configText(static_cast<int>(st.range(0)));
    for (auto _ : st) {
        ZvConfig c;
        c.parseText(text.c_str(), "bench");
        c.refineConfigObjects();
    }
    st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_ParseAndRefine)
    ->Arg(20000)
    ->Arg(40000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Reference: one pass over the same bytes.
void BM_RawCopy(benchmark::State& st) {
    std::string text = configText(static_cast<int>(st.range(0)));
    for (auto _ : st) {
        std::string copy(text);
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_RawCopy)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
