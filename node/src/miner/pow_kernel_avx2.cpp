// AVX2 kernel: eight nonces per call, one per 32-bit lane.
#include <immintrin.h>

#include <bit>

#include "miner/pow_kernel.h"

namespace varnok {

namespace {

using V = __m256i;
constexpr int LANES = 8;
// The target attribute allows AVX2 intrinsics even when the unit is built for a plainer CPU.
#define KATTR __attribute__((target("avx2"), always_inline)) inline

KATTR V vset1(uint32_t x) {
    return _mm256_set1_epi32(static_cast<int>(x));
}
KATTR V vload(const uint32_t* p) {
    // Needs a 32-byte aligned address. PowDigests is aligned to 64 and its rows are 128 bytes
    // long, so every row start qualifies.
    return _mm256_load_si256(reinterpret_cast<const V*>(p));
}
KATTR void vstore(uint32_t* p, V x) {
    _mm256_store_si256(reinterpret_cast<V*>(p), x);
}
KATTR V vadd(V a, V b) {
    return _mm256_add_epi32(a, b);
}
KATTR V vxor3(V a, V b, V c) {
    return _mm256_xor_si256(_mm256_xor_si256(a, b), c);
}
KATTR V vch(V e, V f, V g) {
    // Picks f where e has a 1 bit and g where it has a 0, in three operations instead of four.
    return _mm256_xor_si256(g, _mm256_and_si256(e, _mm256_xor_si256(f, g)));
}
KATTR V vmaj(V a, V b, V c) {
    return _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, _mm256_or_si256(a, b)));
}
template <int N>
KATTR V vror(V x) {
    // AVX2 has no 32-bit rotate, so two shifts are joined; N must lie between 1 and 31.
    return _mm256_or_si256(_mm256_srli_epi32(x, N), _mm256_slli_epi32(x, 32 - N));
}
template <int N>
KATTR V vshr(V x) {
    return _mm256_srli_epi32(x, N);
}

}  // namespace

#include "miner/pow_lanes.inc"

// Call it only after has_avx2 has returned true.
__attribute__((target("avx2"))) void pow_kernel_detail::hash_avx2_x8(const PowMidstate& m,
                                                                     uint64_t nonce0,
                                                                     uint64_t stride,
                                                                     PowDigests& out) {
    pow_lanes<true>(m, nonce0, stride, out);
    // Callers may run legacy-SSE code (the SHA extensions) next.
    _mm256_zeroupper();
}

}  // namespace varnok
