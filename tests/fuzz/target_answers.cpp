// Fuzz target: the command API's answer decoder (jobs, machines, regions, workload
// statistics, chosen by the first byte) on a record stream, and the query commands'
// records and rows made from what it decoded.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "JobRecords.h"
#include "MachineStatus.h"
#include "command/QueriedObjects.h"
#include "command/QueryApi.h"
#include "fuzz_quiet.h"
#include "model/Job.h"
#include "model/Model.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zv_fuzz_quiet();
    static const bool ready = [] {
        zv::registerModelTypes();
        Machine::_allocFcn = [](const char* n) -> Machine* { return new ZvMachine(n); };
        return true;
    }();
    (void)ready;
    if (size < 1) return 0;
    int kind = data[0] % 4;
    MemoryRecordStream s(reinterpret_cast<const char*>(data + 1), size - 1);
    s.decode();
    std::vector<void*> objects;
    int admin = 0, code = 0;
    if (zvr_decode_answer(kind, s, objects, &admin, &code)) {
        for (void* o : objects) {
            if (kind == ZVR_QUERY_JOBS) {
                if (Job* j = dynamic_cast<Job*>(static_cast<Element*>(o))) Create_ZVQ_JOB(j);
            } else if (kind == ZVR_QUERY_MACHINES) {
                MACH_STATUS_SHORT row;
                CreateMachStatusShort(*static_cast<ZvrMachine*>(o), row);
            }
            zvr_free_object(kind, o);
        }
    }
    return 0;
}
