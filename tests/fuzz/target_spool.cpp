// Fuzz target: the spool's record decoding: a job, step or reservation record as a
// store reads it back, and a fair-share entry.
#include <cstddef>
#include <cstdint>

#include "fuzz_quiet.h"
#include "model/Model.h"
#include "store/FairShareQueue.h"
#include "store/JobQueue.h"
#include "stream/ZvStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zv_fuzz_quiet();
    static const bool registered = (zv::registerModelTypes(), true);
    (void)registered;
    const char* bytes = reinterpret_cast<const char*>(data);
    if (Context* c = JobQueue::decodeObject(bytes, size)) c->deallocate();
    XdrMemStream s(bytes, size);
    s.decode();
    FairShareData e;
    e.route(s);
    (void)zv::SpoolDb::checksum(bytes, size);
    return 0;
}
