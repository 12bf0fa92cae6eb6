// AVX-512 kernel with two groups of sixteen lanes interleaved: 32 nonces per call, so that the
// two groups' independent rounds fill each other's latency.
// GCC 12 warns about the deliberately undefined source of its own broadcast intrinsics.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <bit>

#include "miner/pow_kernel.h"

namespace varnok {

namespace {

struct V {
    __m512i x, y;
};
constexpr int LANES = 32;
#define KATTR __attribute__((target("avx512f"), always_inline)) inline

KATTR V vset1(uint32_t v) {
    const __m512i b = _mm512_set1_epi32(static_cast<int>(v));
    return {b, b};
}
KATTR V vload(const uint32_t* p) {
    return {_mm512_load_si512(p), _mm512_load_si512(p + 16)};
}
KATTR void vstore(uint32_t* p, V v) {
    _mm512_store_si512(p, v.x);
    _mm512_store_si512(p + 16, v.y);
}
KATTR V vadd(V a, V b) {
    return {_mm512_add_epi32(a.x, b.x), _mm512_add_epi32(a.y, b.y)};
}
KATTR V vxor3(V a, V b, V c) {
    return {_mm512_ternarylogic_epi32(a.x, b.x, c.x, 0x96),
            _mm512_ternarylogic_epi32(a.y, b.y, c.y, 0x96)};
}
KATTR V vch(V e, V f, V g) {
    return {_mm512_ternarylogic_epi32(e.x, f.x, g.x, 0xCA),
            _mm512_ternarylogic_epi32(e.y, f.y, g.y, 0xCA)};
}
KATTR V vmaj(V a, V b, V c) {
    return {_mm512_ternarylogic_epi32(a.x, b.x, c.x, 0xE8),
            _mm512_ternarylogic_epi32(a.y, b.y, c.y, 0xE8)};
}
template <int N>
KATTR V vror(V v) {
    return {_mm512_ror_epi32(v.x, N), _mm512_ror_epi32(v.y, N)};
}
template <int N>
KATTR V vshr(V v) {
    return {_mm512_srli_epi32(v.x, N), _mm512_srli_epi32(v.y, N)};
}

}  // namespace

#include "miner/pow_lanes.inc"

__attribute__((target("avx512f"))) void pow_kernel_detail::hash_avx512_x32(const PowMidstate& m,
                                                                           uint64_t nonce0,
                                                                           uint64_t stride,
                                                                           PowDigests& out) {
    pow_lanes<true>(m, nonce0, stride, out);
    // Callers may run legacy-SSE code (the SHA extensions) next.
    _mm256_zeroupper();
}

}  // namespace varnok
