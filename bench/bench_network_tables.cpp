// A parallel step's network tables on the node daemon beside a raw reference of the
// same run:
//   local_tables: 64 tasks x 4 instances: windows allocated, tables built, records
//     31 and 110 saved in a status file (synced); reference: a raw write and fsync of
//     the same bytes.
//   table_routing: one 64-entry table encoded and decoded as NetworkTable 212 carries
//     it; reference: memcpy of the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "NetworkTables.h"
#include "process/StatusFile.h"
#include "stream/ZvStream.h"

namespace {

std::string benchDir() {
    static std::string d = [] {
        char tmpl[] = "/tmp/zvbench.nt.XXXXXX";
        const char* p = ::mkdtemp(tmpl);
        return std::string(p ? p : "/tmp");
    }();
    return d;
}

std::vector<ZvAdapter> adapters() {
    ZvAdapter sw{"sn0", "10.1.0.5", "255.255.0.0", 0, 0, {}};
    sw.adapter_type = ZvAdapter::TYPE_SWITCH;
    sw.network_id = 7;
    for (int w = 1; w <= 256; ++w) sw.window_ids.push_back(w);
    ZvAdapter agg{"agg0", "0.0.0.0", "0.0.0.0", 0, ZvAdapter::AGGREGATE, {sw}};
    agg.adapter_type = ZvAdapter::TYPE_AGGREGATE;
    agg.network_id = 7;
    return {agg};
}

void BM_local_tables(benchmark::State& st) {
    StartdNetworkManager nm;
    nm.configure(adapters());
    ZvNetworkUsage u;
    u.network_id = 7;
    u.instances = 4;
    std::vector<StartdNetworkManager::NodeTask> tasks;
    for (int t = 0; t < 64; ++t) tasks.push_back({t, false});
    StatusFile file(benchDir(), "bench.1.0");
    file.remove();
    file.create();
    for (auto _ : st) {
        std::vector<ZvSwitchTable*> tables;
        for (int i = 0; i < 4; ++i) {
            auto* t = new ZvSwitchTable();
            t->get_ref("bench");
            t->table_index = i;
            t->network_id = 7;
            tables.push_back(t);
        }
        if (!nm.buildLocalPartialNetworkTables(u, tasks, tables)) st.SkipWithError("no windows");
        int records = 0;
        std::string block = zv::encodeLocalTables(tables, records);
        if (st.range(0))
            file.saveAll(
                {StatusFile::record(31, static_cast<int32_t>(records)), StatusFile::record(110, block)});
        for (ZvSwitchTable* t : tables) {
            nm.releaseTable(t);
            t->rel_ref("bench");
        }
    }
    file.remove();
}
// Argument 0: built only; 1: built and saved.
BENCHMARK(BM_local_tables)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_local_tables_raw(benchmark::State& st) {
    std::string block(static_cast<size_t>(4 * 65) * zv::kNetworkRecordSize, 'x');
    std::string path = benchDir() + "/raw";
    for (auto _ : st) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int32_t n = 4 * 65;
        if (::write(fd, &n, sizeof n) != sizeof n ||
            ::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
            st.SkipWithError("write");
        ::fsync(fd);
        ::close(fd);
    }
    ::unlink(path.c_str());
}
BENCHMARK(BM_local_tables_raw)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

ZvSwitchTable* table64() {
    auto* t = new ZvSwitchTable();
    t->get_ref("bench");
    t->step_id = "bench.1.0";
    t->protocol = "MPI";
    for (int k = 0; k < 64; ++k) {
        ZvAdapterUsage u;
        u.window = k + 1;
        u.text = "sn0";
        u.interface_address = "10.1.0.5";
        t->appendTask(k, u);
    }
    return t;
}

void BM_table_routing(benchmark::State& st) {
    ZvSwitchTable* t = table64();
    for (auto _ : st) {
        MemoryRecordStream s;
        s.encode();
        t->route(s);
        s.endofrecord(TRUE);
        const std::vector<char>& b = s.bytes();
        MemoryRecordStream in(b.data(), b.size());
        in.decode();
        auto* back = new ZvSwitchTable();
        back->get_ref("bench");
        in.skiprecord();
        if (!back->route(in)) st.SkipWithError("decode");
        back->rel_ref("bench");
    }
    t->rel_ref("bench");
}
BENCHMARK(BM_table_routing)->Unit(benchmark::kMicrosecond);

void BM_table_routing_raw(benchmark::State& st) {
    ZvSwitchTable* t = table64();
    MemoryRecordStream s;
    s.encode();
    t->route(s);
    s.endofrecord(TRUE);
    std::vector<char> src = s.bytes(), dst(src.size());
    for (auto _ : st) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
    }
    t->rel_ref("bench");
}
BENCHMARK(BM_table_routing_raw)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
