// AVX-512 kernels: sixteen nonces per call, one per 32-bit lane.
// GCC 12 warns about the deliberately undefined source of its own broadcast intrinsics.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <bit>

#include "miner/pow_kernel.h"

namespace varnok {

namespace {

using V = __m512i;
// Must equal the number of 32-bit lanes in V: 512 / 32 = 16.
constexpr int LANES = 16;
#define KATTR __attribute__((target("avx512f"), always_inline)) inline

KATTR V vset1(uint32_t x) {
    return _mm512_set1_epi32(static_cast<int>(x));
}
// Aligned load of sixteen words: p must lie on a 64-byte boundary or the instruction faults.
// vstore has the same requirement.
KATTR V vload(const uint32_t* p) {
    return _mm512_load_si512(p);
}
KATTR void vstore(uint32_t* p, V x) {
    _mm512_store_si512(p, x);
}
KATTR V vadd(V a, V b) {
    return _mm512_add_epi32(a, b);
}
// The constant is a truth table indexed by the bits a, b, c as 4a + 2b + c. 0x96 has bits 1, 2, 4
// and 7 set, the indices with an odd number of ones, which is XOR.
KATTR V vxor3(V a, V b, V c) {
    return _mm512_ternarylogic_epi32(a, b, c, 0x96);
}
// 0xCA has bits 1, 3, 6 and 7 set: with e = 0 the result follows g, with e = 1 it follows f.
KATTR V vch(V e, V f, V g) {
    return _mm512_ternarylogic_epi32(e, f, g, 0xCA);
}
// 0xE8 has bits 3, 5, 6 and 7 set, the indices where at least two inputs are one.
KATTR V vmaj(V a, V b, V c) {
    return _mm512_ternarylogic_epi32(a, b, c, 0xE8);
}
template <int N>
KATTR V vror(V x) {
    return _mm512_ror_epi32(x, N);
}
template <int N>
KATTR V vshr(V x) {
    return _mm512_srli_epi32(x, N);
}

}  // namespace

#include "miner/pow_lanes.inc"

__attribute__((target("avx512f"))) void pow_kernel_detail::hash_avx512_x16(const PowMidstate& m,
                                                                           uint64_t nonce0,
                                                                           uint64_t stride,
                                                                           PowDigests& out) {
    pow_lanes<true>(m, nonce0, stride, out);
    // Callers may run legacy-SSE code (the SHA extensions) next.
    _mm256_zeroupper();
}

__attribute__((target("avx512f"))) void pow_kernel_detail::hash_avx512_x16_first_block_only(
    const PowMidstate& m, uint64_t nonce0, uint64_t stride, PowDigests& out) {
    pow_lanes<false>(m, nonce0, stride, out);
    _mm256_zeroupper();
}

}  // namespace varnok
