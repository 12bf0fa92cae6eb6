// Portable kernel: one nonce per call.
#include <bit>

#include "miner/pow_kernel.h"

namespace varnok {

namespace {

using V = uint32_t;
constexpr int LANES = 1;
// No target attribute here, unlike the vector kernels, so this unit needs no CPU extension.
#define KATTR [[gnu::always_inline]] inline

KATTR V vset1(uint32_t x) { return x; }
KATTR V vload(const uint32_t* p) { return *p; }
KATTR void vstore(uint32_t* p, V x) { *p = x; }
// Unsigned addition wraps modulo 2^32, which SHA-256 requires.
KATTR V vadd(V a, V b) { return a + b; }
KATTR V vxor3(V a, V b, V c) { return a ^ b ^ c; }
// Where a bit of e is 1, g cancels out and f remains; where it is 0, g passes through.
KATTR V vch(V e, V f, V g) { return g ^ (e & (f ^ g)); }
KATTR V vmaj(V a, V b, V c) { return (a & b) | (c & (a | b)); }
template <int N>
KATTR V vror(V x) {
    return std::rotr(x, N);
}
template <int N>
KATTR V vshr(V x) {
    return x >> N;
}

}  // namespace

#include "miner/pow_lanes.inc"

void pow_kernel_detail::hash_scalar(const PowMidstate& m, uint64_t nonce0, uint64_t stride,
                                    PowDigests& out) {
    pow_lanes<true>(m, nonce0, stride, out);
}

}  // namespace varnok
