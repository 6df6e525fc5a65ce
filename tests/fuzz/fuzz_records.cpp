// Feeds arbitrary bytes to the record decoders: elements, contexts, and the
// decoders that other files of tests/*/fuzz_*.cpp add through zv_fuzz_hooks.
#include <cstddef>
#include <cstdint>

#include "base/printer.h"
#include "fuzz_hooks.h"
#include "fuzz_quiet.h"
#include "net/Framing.h"
#include "route/Context.h"
#include "stream/ZvStream.h"

int zv_fuzz_decode_lists(const uint8_t* data, size_t size);

namespace {
class FuzzProbe : public Context {
public:
    int sub_type() const override { return 902; }
};
Context* makeProbe() { return new FuzzProbe(); }

void decodeElements(const uint8_t* data, size_t size) {
    XdrMemStream s(reinterpret_cast<const char*>(data), size);
    s.decode();
    for (int i = 0; i < 16; ++i) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) break;
        if (!e) break;
        e->deallocate();
    }
    MemoryRecordStream r(reinterpret_cast<const char*>(data), size);
    Element* e = nullptr;
    if (Element::route_decode(r, e) && e) e->deallocate();
    r.skiprecord();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = [] {
        ContextFactory::add_context_allocator(902, &makeProbe);
        // Decoders log what they reject; the fuzzer only wants crashes.
        zv_fuzz_quiet();
        return true;
    }();
    (void)init;
    decodeElements(data, size);
    zv_fuzz_decode_lists(data, size);
    {
        // Transaction framing: a stream header, then a datagram header.
        MemoryRecordStream r(reinterpret_cast<const char*>(data), size);
        int version = 0;
        uint32_t word = 0;
        zv::readTransactionHeader(r, version, word);
        int offset = 0;
        zv::decodeDatagramHeader(reinterpret_cast<const char*>(data), static_cast<int>(size), version, word,
                                 offset);
    }
    for (auto* h = zv_fuzz_hooks(); h && h->fn; h = h->next) h->fn(data, size);
    return 0;
}

namespace {
ZvFuzzHook* g_hooks = nullptr;
}
ZvFuzzHook::ZvFuzzHook(int (*f)(const uint8_t*, size_t)) : fn(f), next(g_hooks) { g_hooks = this; }
ZvFuzzHook* zv_fuzz_hooks() { return g_hooks; }
