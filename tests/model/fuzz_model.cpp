// Fuzz hook: arbitrary bytes decoded as a job, into a new object made by the
// factories and into an existing job, under the spool and history route words.
// Seeds: tests/model/golden/*.bin.
#include <cstddef>
#include <cstdint>

#include "../fuzz/fuzz_hooks.h"
#include "model/Model.h"
#include "stream/ZvStream.h"

namespace {

int decodeJob(const uint8_t* data, size_t size) {
    zv::registerModelTypes();
    for (uint32_t word : {0x26000000u, 0x27000000u}) {
        XdrMemStream s(reinterpret_cast<const char*>(data), size);
        s.decode();
        s.setRouteFlag(word);
        Element* e = nullptr;
        if (Element::route_decode(s, e) && e) e->deallocate();
    }
    Job* j = Job::createNew();
    j->get_ref("fuzz");
    XdrMemStream s(reinterpret_cast<const char*>(data), size);
    s.decode();
    s.setRouteFlag(0x26000000u);
    Element* t = j;
    Element::route_decode(s, t);
    j->rel_ref("fuzz");
    return 0;
}

}  // namespace

static ZvFuzzHook hook(&decodeJob);
