// SHA-extension kernels: one, two or four nonces interleaved, so that the long latency of
// each two-round instruction is covered by the other nonces' work. Legacy-SSE encoding only:
// nothing in this unit may use wide vectors.
#include <immintrin.h>

#include "miner/pow_kernel.h"

namespace varnok {

namespace {

#define SHA_ATTR __attribute__((target("sha,sse4.1"), always_inline)) inline

struct St {
    __m128i abef, cdgh;
};

SHA_ATTR __m128i load4(const uint32_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

SHA_ATTR void rounds4(St& s, __m128i wk) {
    s.cdgh = _mm_sha256rnds2_epu32(s.cdgh, s.abef, wk);
    // The first pair of rounds leaves the new ABEF in cdgh, and the old ABEF is the new CDGH;
    // the second pair puts both back in place.
    s.abef = _mm_sha256rnds2_epu32(s.abef, s.cdgh, _mm_shuffle_epi32(wk, 0x0E));
}

// Rounds from group `first` (four rounds a group) to 63 with the schedule grown from msg; the state is not fed forward.
template <int N>
SHA_ATTR void rounds_schedule(St (&s)[N], __m128i (&msg)[N][4], int first) {
    const uint32_t* k = pow_kernel_detail::K;
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
        for (int j = 0; j < N; ++j) {
            __m128i* m = msg[j];
            if (g >= 4) {
                __m128i t = _mm_sha256msg1_epu32(m[g & 3], m[(g + 1) & 3]);
                t = _mm_add_epi32(t, _mm_alignr_epi8(m[(g + 3) & 3], m[(g + 2) & 3], 4));
                m[g & 3] = _mm_sha256msg2_epu32(t, m[(g + 3) & 3]);
            }
            if (g >= first) rounds4(s[j], _mm_add_epi32(m[g & 3], load4(k + 4 * g)));
        }
    }
}

// 64 rounds over a schedule known in advance, then the feed-forward.
template <int N>
SHA_ATTR void block_fixed(St (&s)[N], const uint32_t* kw) {
    St base[N];
    for (int j = 0; j < N; ++j) base[j] = s[j];
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
        const __m128i wk = load4(kw + 4 * g);
        for (int j = 0; j < N; ++j) rounds4(s[j], wk);
    }
    for (int j = 0; j < N; ++j) {
        s[j].abef = _mm_add_epi32(s[j].abef, base[j].abef);
        s[j].cdgh = _mm_add_epi32(s[j].cdgh, base[j].cdgh);
    }
}

// ABEF/CDGH to the word order H0..H3, H4..H7 (lowest lane first).
SHA_ATTR void to_words(const St& s, __m128i& lo, __m128i& hi) {
    const __m128i feba = _mm_shuffle_epi32(s.abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(s.cdgh, 0xB1);
    lo = _mm_blend_epi16(feba, dchg, 0xF0);
    hi = _mm_alignr_epi8(dchg, feba, 8);
}

template <int N>
SHA_ATTR void hash_n(const PowMidstate& m, uint64_t nonce0, uint64_t stride, PowDigests& out) {
    St s[N];
    __m128i msg[N][4];
    uint64_t n = nonce0;
    for (int j = 0; j < N; ++j) {
        s[j].abef = load4(m.state4_abef);
        s[j].cdgh = load4(m.state4_cdgh);
        const uint32_t lo = __builtin_bswap32(static_cast<uint32_t>(n));
        const uint32_t hi = __builtin_bswap32(static_cast<uint32_t>(n >> 32));
        msg[j][0] = load4(m.block1);
        msg[j][1] = _mm_set_epi32(static_cast<int>(m.block1[7]), static_cast<int>(hi),
                                  static_cast<int>(lo), static_cast<int>(m.block1[4]));
        msg[j][2] = load4(m.block1 + 8);
        msg[j][3] = load4(m.block1 + 12);
        n += stride;
    }
    // Block 1 from the state after its first four rounds.
    rounds_schedule<N>(s, msg, 1);
    const __m128i mid_abef = load4(m.mid_abef), mid_cdgh = load4(m.mid_cdgh);
    for (int j = 0; j < N; ++j) {
        s[j].abef = _mm_add_epi32(s[j].abef, mid_abef);
        s[j].cdgh = _mm_add_epi32(s[j].cdgh, mid_cdgh);
    }
    for (int b = 0; b < 3; ++b) block_fixed<N>(s, m.kw[b]);

    // Second hash over the digest.
    alignas(16) static constexpr uint32_t IV_ABEF[4] = {0x9b05688c, 0x510e527f, 0xbb67ae85,
                                                        0x6a09e667};
    alignas(16) static constexpr uint32_t IV_CDGH[4] = {0x5be0cd19, 0x1f83d9ab, 0xa54ff53a,
                                                        0x3c6ef372};
    const __m128i iv_abef = load4(IV_ABEF), iv_cdgh = load4(IV_CDGH);
    for (int j = 0; j < N; ++j) {
        to_words(s[j], msg[j][0], msg[j][1]);
        msg[j][2] = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u));
        msg[j][3] = _mm_set_epi32(256, 0, 0, 0);
        s[j].abef = iv_abef;
        s[j].cdgh = iv_cdgh;
    }
    rounds_schedule<N>(s, msg, 0);
    for (int j = 0; j < N; ++j) {
        s[j].abef = _mm_add_epi32(s[j].abef, iv_abef);
        s[j].cdgh = _mm_add_epi32(s[j].cdgh, iv_cdgh);
        __m128i lo, hi;
        to_words(s[j], lo, hi);
        alignas(16) uint32_t words[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(words), lo);
        _mm_store_si128(reinterpret_cast<__m128i*>(words + 4), hi);
        for (int i = 0; i < 8; ++i) out.w[i][j] = words[i];
    }
}

}  // namespace

__attribute__((target("sha,sse4.1"))) void pow_kernel_detail::hash_shani_x1(
    const PowMidstate& m, uint64_t nonce0, uint64_t stride, PowDigests& out) {
    hash_n<1>(m, nonce0, stride, out);
}

__attribute__((target("sha,sse4.1"))) void pow_kernel_detail::hash_shani_x2(
    const PowMidstate& m, uint64_t nonce0, uint64_t stride, PowDigests& out) {
    hash_n<2>(m, nonce0, stride, out);
}

__attribute__((target("sha,sse4.1"))) void pow_kernel_detail::hash_shani_x4(
    const PowMidstate& m, uint64_t nonce0, uint64_t stride, PowDigests& out) {
    hash_n<4>(m, nonce0, stride, out);
}

}  // namespace varnok
