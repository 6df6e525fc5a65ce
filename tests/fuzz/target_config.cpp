// Fuzz target: the configuration parser and refinement ($(NAME) expansion, checks)
// under small bounds, then the segment buffers written from it and read back.
#include <cstddef>
#include <cstdint>

#include "config/ZvConfig.h"
#include "config/ZvConfigError.h"
#include "fuzz_quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zv_fuzz_quiet();
    ZvConfig c;
    try {
        c.parseText(reinterpret_cast<const char*>(data), size, "fuzz");
        c.refineConfigObjects();
        ZvConfig back;
        back.readBuffers(c.prepareRawConfigBuffers());
    } catch (ZvError&) {
    }
    return 0;
}
