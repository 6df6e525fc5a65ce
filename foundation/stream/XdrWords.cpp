/*
 * Reverses the bytes of each 32-bit word in a run, which is the same operation in both directions.
 * On x86, swapWords32 gives short runs to the portable loop and sends longer ones through a
 * pointer picked once from the processor's features; the AVX2 version hands its leftover words
 * back to the portable loop. Elsewhere the portable loop does everything.
 */
#include "stream/XdrWords.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZV_HAVE_X86 1
#endif

namespace zv {

void swapWords32Portable(void* dst, const void* src, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    for (size_t i = 0; i < n; ++i, d += 4, s += 4) {
        uint32_t w;
        // Copying through w allows unaligned addresses and lets dst and src be the same array.
        std::memcpy(&w, s, 4);
        w = __builtin_bswap32(w);
        std::memcpy(d, &w, 4);
    }
}

#ifdef ZV_HAVE_X86
namespace {
// Only this function is compiled for AVX2, so it must be reached through chosen(), which checks
// the processor first.
__attribute__((target("avx2"))) void swapAvx2(void* dst, const void* src, size_t n) {
    // The shuffle works within each 16-byte half, hence the same pattern twice.
    const __m256i rev = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,  //
                                         3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    auto* d = static_cast<char*>(dst);
    auto* s = static_cast<const char*>(src);
    size_t i = 0;
    // i counts words, not bytes: with n = 45, one pass here takes 32, one pass below takes 8, and
    // 5 remain for the portable loop.
    for (; i + 32 <= n; i += 32) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * i));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * i + 32));
        __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * i + 64));
        __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * i + 96));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * i), _mm256_shuffle_epi8(a, rev));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * i + 32), _mm256_shuffle_epi8(b, rev));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * i + 64), _mm256_shuffle_epi8(c, rev));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * i + 96), _mm256_shuffle_epi8(e, rev));
    }
    for (; i + 8 <= n; i += 8) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * i), _mm256_shuffle_epi8(a, rev));
    }
    swapWords32Portable(d + 4 * i, s + 4 * i, n - i);
}

using SwapFcn = void (*)(void*, const void*, size_t);
SwapFcn chosen() {
    static const SwapFcn f = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? &swapAvx2 : &swapWords32Portable;
    }();
    return f;
}
}  // namespace

void swapWords32(void* dst, const void* src, size_t n) {
    // Short runs are not worth the call through the pointer.
    if (n < 8) return swapWords32Portable(dst, src, n);
    chosen()(dst, src, n);
}

int swapWords32Vectorised() { return chosen() == &swapAvx2 ? 1 : 0; }
#else
void swapWords32(void* dst, const void* src, size_t n) { swapWords32Portable(dst, src, n); }
int swapWords32Vectorised() { return 0; }
#endif

}  // namespace zv
