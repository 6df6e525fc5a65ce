// Fuzz entry for the list decoders: the bytes are decoded as a context list in
// the tagged form, the fast path and the older-peer forms (peers 212, 150, 99),
// for a plain and a registered object type, and as attributed lists. Everything
// made is cleaned up before returning, so leaks and stray accesses show.
#include <cstddef>
#include <cstdint>

#include "list_fixtures.h"

int zv_fuzz_decode_lists(const uint8_t* data, size_t size) {
    static const bool registered = (lt::registerTypes(), true);
    (void)registered;
    const char* bytes = reinterpret_cast<const char*>(data);
    auto run = [&](auto& list, bool fast) {
        XdrMemStream s(bytes, size);
        s.decode();
        return fast ? list.routeFastPath(s) : list.route(s);
    };
    lt::g_registry.add("node01", 1);
    lt::g_registry.add("m1", 2);
    for (int peer : {212, 150, 99}) {
        lt::setPeer(peer);
        for (bool fast : {false, true}) {
            if (!fast && peer != 212) continue;  // the tagged decoding does not depend on the peer
            {
                lt::RecList l;
                run(l, fast);
            }
            {
                lt::RegRecList l;
                l.deleteOnRemove = 0;
                run(l, fast);
            }
            {
                lt::RecAttrList l;
                run(l, fast);
            }
        }
    }
    lt::g_registry.clear();
    lt::setPeer(ZV_PROTOCOL_VERSION);
    return 0;
}
