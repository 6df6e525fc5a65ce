// Registration of further decoders for the record fuzzer: a file defines a
// static ZvFuzzHook with its function and it is run on every input.
#pragma once

#include <cstddef>
#include <cstdint>

struct ZvFuzzHook {
    int (*fn)(const uint8_t*, size_t);
    ZvFuzzHook* next;
    explicit ZvFuzzHook(int (*f)(const uint8_t*, size_t));
};
ZvFuzzHook* zv_fuzz_hooks();
