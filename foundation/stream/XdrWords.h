// Runs of 32-bit words between host order and XDR (big-endian) order. The swap
// uses AVX2 where the processor has it, chosen once at run time, and a portable
// loop elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zv {

// dst[i] := src[i] with its four bytes reversed, for n words. dst and src need no
// alignment; they are either the same array or do not overlap.
void swapWords32(void* dst, const void* src, size_t n);

// The portable loop, for tests that compare the two paths.
void swapWords32Portable(void* dst, const void* src, size_t n);

// 1 when swapWords32 takes the AVX2 path on this processor.
int swapWords32Vectorised();

}  // namespace zv
