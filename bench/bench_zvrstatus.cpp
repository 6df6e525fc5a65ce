// zvrstatus in process: a QueryMachines answer of 1,000 and 10,000 machines (each a
// node daemon's machine context with the resource manager's fields, four MCMs, one
// adapter) decoded by the command API and listed (standard with the summary, -l,
// -M) into memory; beside it the raw references of the same run: the answer's bytes
// only decoded (no rows), and the listing's text copied in one piece.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "MachineStatus.h"
#include "command/CommandHelpers.h"
#include "command/QueriedObjects.h"
#include "command/QueryApi.h"
#include "machine_fields.h"
#include "model/Model.h"
#include "model/Topology.h"
#include "net/Adapter.h"
#include "net/Machine.h"
#include "route/Element.h"
#include "route/SpecNumbers.h"
#include "stream/ZvStream.h"

namespace {

using zvbench::field;

// Measures how long a machine query answer takes to become a status listing, with no daemon or
// terminal involved. answer() writes the whole reply into a memory stream before timing starts,
// and decode() reads those bytes back into objects through the command API. listing() then turns
// the objects into rows or long text captured in a string, and frees them in each iteration. Two
// reference benchmarks run the decoding alone and a plain text copy, so their times can be set
// against the full listing. setup() has to run before the first decode.
std::vector<char> answer(int n) {
    MemoryRecordStream s;
    s.encode();
    s.route(n);
    for (int i = 0; i < n; ++i) {
        string name = string::format("node%05d.example.org", i);
        s.route(name);
        int type = ZV_CONTEXT, sub = ZV_MACHINE, end = 0;
        s.route(type);
        s.route(sub);
        zvbench::machineFields(s, i, name, string::format("10.0.%d.%d", i / 250, i % 250 + 1));
        field(s, ZVR_SPEC_TIME_STAMP, Element::allocate_int64(1773480360));
        field(s, ZVR_SPEC_RESD_FLAGS, Element::allocate_int(0x207));
        field(s, ZVR_SPEC_SCHEDD_STATE, Element::allocate_int(0));
        // field() deallocates the array after routing it, so it is not released here.
        ArrayElement* res = new ArrayElement(ZV_STRING);
        res->append(Element::allocate_string("ConsumableCpus(16,12,0)"));
        res->append(Element::allocate_string("ConsumableMemory(65536,49152,0)"));
        field(s, ZVR_SPEC_RESOURCES, res);
        ArrayElement* counts = new ArrayElement(ZV_INT);
        // Only the total entry varies, by i % 20: machine 27 reports 7 and machine 40 reports 0.
        for (int k = 0; k < ZVR_COUNTS; ++k)
            counts->append(Element::allocate_int(k == ZVR_COUNT_TOTAL ? i % 20 : 0));
        field(s, ZVR_SPEC_SCHEDD_COUNTS, counts);
        field(s, ZVR_SPEC_RSET_SUPPORT, Element::allocate_int(0));
        // A zero in the place of the next spec number ends this machine's fields.
        s.route(end);
    }
    // This element lives on the stack, so it is routed directly and not through field(), which
    // would deallocate it.
    IntElement admin(0);
    Element::route_encode(s, &admin);
    s.endofrecord(TRUE);
    return s.bytes();
}

void setup() {
    // The static initialiser runs once per process, so the benchmarks can each call setup()
    // without registering the types again.
    static bool done = [] {
        zv::registerModelTypes();
        Machine::_allocFcn = [](const char* n) -> Machine* { return new ZvMachine(n); };
        return true;
    }();
    (void)done;
}

// The caller owns the returned objects and must give each one to zvr_free_object with the same
// query type.
std::vector<void*> decode(const std::vector<char>& bytes) {
    MemoryRecordStream s(bytes.data(), bytes.size());
    s.decode();
    s.skiprecord();
    std::vector<void*> objects;
    zvr_decode_answer(ZVR_QUERY_MACHINES, s, objects, nullptr, nullptr);
    return objects;
}

// mode: 0 standard with the summary, 1 long, 6 MCMs.
void listing(benchmark::State& st, int mode) {
    setup();
    // Built outside the timed loop, so encoding the answer does not count.
    std::vector<char> bytes = answer(static_cast<int>(st.range(0)));
    std::string out;
    for (auto _ : st) {
        out.clear();
        outCapture(&out);
        std::vector<void*> objects = decode(bytes);
        if (mode == ZVS_LONG) {
            for (void* o : objects) {
                DisplayLongFormat(nullptr, nullptr);
                DisplayLongFormat(static_cast<ZvrMachine*>(o), nullptr);
            }
        } else {
            // Sized in advance because each row is filled in place by its index.
            std::vector<MACH_STATUS_SHORT> rows(objects.size());
            ZvsSummary sum;
            sum.configuredResd = sum.activeResd = "node00000.example.org";
            sum.begin({});
            for (size_t i = 0; i < objects.size(); ++i) {
                CreateMachStatusShort(*static_cast<ZvrMachine*>(objects[i]), rows[i], false,
                                      mode == ZVS_MCMS);
                if (mode == ZVS_STANDARD) sum.add(rows[i]);
            }
            DisplayRows(mode, rows, {});
            if (mode == ZVS_STANDARD) sum.display();
        }
        // Freed inside the loop, so the measured time includes releasing the objects, as it does
        // in the decode-only reference.
        for (void* o : objects) zvr_free_object(ZVR_QUERY_MACHINES, o);
        outCapture(nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    // out is cleared at the start of each iteration, so this is the size of one listing and not a
    // sum.
    st.counters["output_bytes"] = static_cast<double>(out.size());
    st.counters["answer_bytes"] = static_cast<double>(bytes.size());
}

void BM_ZvrstatusStandard(benchmark::State& st) { listing(st, ZVS_STANDARD); }
void BM_ZvrstatusLong(benchmark::State& st) { listing(st, ZVS_LONG); }
void BM_ZvrstatusMcms(benchmark::State& st) { listing(st, ZVS_MCMS); }
BENCHMARK(BM_ZvrstatusStandard)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZvrstatusLong)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZvrstatusMcms)->Arg(1000)->Unit(benchmark::kMillisecond);

// Raw references: the answer decoded only; the output of the standard listing copied.
void BM_MachineAnswerDecodeRaw(benchmark::State& st) {
    setup();
    std::vector<char> bytes = answer(static_cast<int>(st.range(0)));
    for (auto _ : st) {
        std::vector<void*> objects = decode(bytes);
        for (void* o : objects) zvr_free_object(ZVR_QUERY_MACHINES, o);
    }
}
BENCHMARK(BM_MachineAnswerDecodeRaw)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ListingTextCopyRaw(benchmark::State& st) {
    // Stands for a listing at 90 bytes a machine: 1,000 machines make 90,000 bytes.
    std::string text(static_cast<size_t>(st.range(0)) * 90, 'x');
    std::string out;
    for (auto _ : st) {
        // After the first iteration out already has the capacity, so the copy dominates and not
        // the allocation.
        out.assign(text);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ListingTextCopyRaw)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
