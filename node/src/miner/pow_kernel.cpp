/*
 * Prepares the work that all nonces of a job share and picks the kernel that hashes them.
 * Compile-time code first works out the constant parts of the second hash and lays them out as
 * memory tables. make_pow_midstate then runs plain scalar SHA-256 over the preimage and stores the
 * states and schedule sums that do not involve the nonce. Selection times each supported kernel on
 * one such midstate, and chosen_pow_kernel keeps the winner for the life of the process.
 */
#include "miner/pow_kernel.h"

#include <time.h>

#include <array>
#include <bit>
#include <mutex>

namespace varnok {

namespace pow_kernel_detail {

namespace {

// Words 8 to 15 of the second hash's only block: the end marker after the 32-byte digest, zeros,
// then the message length of 256 bits.
constexpr uint32_t pad_word(int j) {
    return j == 8 ? 0x80000000u : j == 15 ? 256u : 0u;
}
// Words 0 to 7 are the first digest, and words from 16 up are treated as depending on it; only 8
// to 15 are constant.
constexpr bool digest_word(int j) {
    return j < 8 || j >= 16;
}
constexpr uint32_t rotr_c(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

struct SecondTables {
    uint32_t kw[64]{};
    uint32_t fixed[64]{};
};

constexpr SecondTables second_tables() {
    SecondTables t;
    // Only the padding rounds 8 to 15 get K + W here; the other entries hold K alone, and their
    // message word has to be added at run time.
    for (int i = 0; i < 64; ++i) t.kw[i] = K[i] + (i >= 8 && i < 16 ? pad_word(i) : 0);
    // Each schedule word sums four earlier ones; this keeps the constant share. For word 17 only
    // words 15 and 10 are padding: word 10 is zero and word 15 is 256, which gives 0x00a00000.
    for (int i = 16; i < 64; ++i) {
        uint32_t f = 0;
        if (!digest_word(i - 2)) {
            const uint32_t x = pad_word(i - 2);
            f += rotr_c(x, 17) ^ rotr_c(x, 19) ^ (x >> 10);
        }
        if (!digest_word(i - 7)) f += pad_word(i - 7);
        if (!digest_word(i - 15)) {
            const uint32_t x = pad_word(i - 15);
            f += rotr_c(x, 7) ^ rotr_c(x, 18) ^ (x >> 3);
        }
        if (!digest_word(i - 16)) f += pad_word(i - 16);
        t.fixed[i] = f;
    }
    return t;
}
constexpr SecondTables SECOND = second_tables();

// Round 0 is worked out without its message word, so digest word 0 must be added to both of the
// first two entries. The other three work because h in rounds 1 to 3 is still the initial g, f and
// e.
constexpr std::array<uint32_t, 5> second_start() {
    const uint32_t e = IV[4], a = IV[0];
    const uint32_t t1 = IV[7] + (rotr_c(e, 6) ^ rotr_c(e, 11) ^ rotr_c(e, 25)) +
                        ((e & IV[5]) ^ (~e & IV[6])) + K[0];
    const uint32_t t2 = (rotr_c(a, 2) ^ rotr_c(a, 13) ^ rotr_c(a, 22)) +
                        ((a & IV[1]) ^ (a & IV[2]) ^ (IV[1] & IV[2]));
    return {IV[3] + t1, t1 + t2, IV[6] + K[1], IV[5] + K[2], IV[4] + K[3]};
}
constexpr std::array<uint32_t, 5> SECOND_START = second_start();

}  // namespace

const uint32_t K_MEM[64] = {
#define K4(i) K[i], K[i + 1], K[i + 2], K[i + 3]
    K4(0),  K4(4),  K4(8),  K4(12), K4(16), K4(20), K4(24), K4(28),
    K4(32), K4(36), K4(40), K4(44), K4(48), K4(52), K4(56), K4(60),
#undef K4
};
const uint32_t IV_MEM[8] = {IV[0], IV[1], IV[2], IV[3], IV[4], IV[5], IV[6], IV[7]};
const uint32_t SECOND_KW_MEM[64] = {
#define S4(a, i) SECOND.a[i], SECOND.a[i + 1], SECOND.a[i + 2], SECOND.a[i + 3]
    S4(kw, 0),  S4(kw, 4),  S4(kw, 8),  S4(kw, 12), S4(kw, 16), S4(kw, 20), S4(kw, 24), S4(kw, 28),
    S4(kw, 32), S4(kw, 36), S4(kw, 40), S4(kw, 44), S4(kw, 48), S4(kw, 52), S4(kw, 56), S4(kw, 60),
};
const uint32_t SECOND_START_MEM[5] = {SECOND_START[0], SECOND_START[1], SECOND_START[2],
                                      SECOND_START[3], SECOND_START[4]};
const uint32_t SECOND_FIXED_MEM[64] = {
    S4(fixed, 0),  S4(fixed, 4),  S4(fixed, 8),  S4(fixed, 12), S4(fixed, 16), S4(fixed, 20),
    S4(fixed, 24), S4(fixed, 28), S4(fixed, 32), S4(fixed, 36), S4(fixed, 40), S4(fixed, 44),
    S4(fixed, 48), S4(fixed, 52), S4(fixed, 56), S4(fixed, 60),
#undef S4
};

}  // namespace pow_kernel_detail

namespace {

using pow_kernel_detail::IV;
using pow_kernel_detail::K;

uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void schedule(const uint32_t* block, uint32_t* w) {
    for (int i = 0; i < 16; ++i) w[i] = block[i];
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
}

// Rounds [0, count) on the state, whose names rotate through the array as in the lane code:
// round i takes a = s[(0 - i) & 7], ..., h = s[(7 - i) & 7].
void rounds(uint32_t* s, const uint32_t* w, int count) {
    // Renaming replaces moving eight words: only d and h are written, and the slot written as h is
    // read as a in the next round. In round 1, a is s[(0 - 1) & 7], which is s[7].
    for (int i = 0; i < count; ++i) {
        uint32_t& a = s[(0 - i) & 7];
        uint32_t& b = s[(1 - i) & 7];
        uint32_t& c = s[(2 - i) & 7];
        uint32_t& d = s[(3 - i) & 7];
        uint32_t& e = s[(4 - i) & 7];
        uint32_t& f = s[(5 - i) & 7];
        uint32_t& g = s[(6 - i) & 7];
        uint32_t& h = s[(7 - i) & 7];
        uint32_t t1 = h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) +
                      ((e & f) ^ (~e & g)) + K[i] + w[i];
        uint32_t t2 =
            (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        d += t1;
        h = t1 + t2;
    }
}

// Named words a..h of a rotated state after `done` rounds.
std::array<uint32_t, 8> named(const uint32_t* s, int done) {
    std::array<uint32_t, 8> n;
    for (int j = 0; j < 8; ++j) n[j] = s[(j - done) & 7];
    return n;
}

// ABEF and CDGH as the SHA extensions hold them, lowest 32-bit lane first.
void sha_order(const std::array<uint32_t, 8>& n, uint32_t* abef, uint32_t* cdgh) {
    abef[0] = n[5], abef[1] = n[4], abef[2] = n[1], abef[3] = n[0];
    cdgh[0] = n[7], cdgh[1] = n[6], cdgh[2] = n[3], cdgh[3] = n[2];
}

bool always() {
    return true;
}
bool has_sha() {
    return __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
}
bool has_avx2() {
    return __builtin_cpu_supports("avx2");
}
bool has_avx512() {
    return __builtin_cpu_supports("avx512f");
}

// The first entry must run on every CPU, because measure_best_pow_kernel falls back to index 0.
constexpr PowKernel KERNELS[] = {
    {"scalar", 1, always, pow_kernel_detail::hash_scalar},
    {"sha-ni-x1", 1, has_sha, pow_kernel_detail::hash_shani_x1},
    {"sha-ni-x2", 2, has_sha, pow_kernel_detail::hash_shani_x2},
    {"sha-ni-x4", 4, has_sha, pow_kernel_detail::hash_shani_x4},
    {"avx2-x8", 8, has_avx2, pow_kernel_detail::hash_avx2_x8},
    {"avx512-x16", 16, has_avx512, pow_kernel_detail::hash_avx512_x16},
    {"avx512-x32", 32, has_avx512, pow_kernel_detail::hash_avx512_x32},
};
constexpr PowKernel FIRST_BLOCK_ONLY = {"avx512-x16-first-block-only", 16, has_avx512,
                                        pow_kernel_detail::hash_avx512_x16_first_block_only};

// CPU time leaves out the spells when the thread is not scheduled, so a busy machine distorts the
// rates less.
double thread_cpu_secs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Nonces per CPU second over about `budget` seconds of this thread's time.
double rate_of(const PowKernel& k, const PowMidstate& m, double budget) {
    PowDigests out;
    uint64_t nonce = 0, hashed = 0;
    const double start = thread_cpu_secs();
    double now = start;
    while (now - start < budget) {
        // Reading the clock once per 64 calls keeps its cost small beside the hashing.
        for (int i = 0; i < 64; ++i) {
            k.hash(m, nonce, 1, out);
            nonce += k.lanes;
        }
        hashed += 64ull * k.lanes;
        now = thread_cpu_secs();
    }
    return double(hashed) / (now - start);
}

}  // namespace

PowTarget::PowTarget(const H256& target) {
    for (int i = 0; i < 8; ++i) w[i] = be32(target.data() + 4 * i);
}

// Undoes the big-endian word reading for one lane, so the bytes come out in normal SHA-256 order.
H256 lane_digest(const PowDigests& d, unsigned lane) {
    H256 out;
    for (int i = 0; i < 8; ++i) {
        const uint32_t v = d.w[i][lane];
        out.bytes[4 * i] = static_cast<uint8_t>(v >> 24);
        out.bytes[4 * i + 1] = static_cast<uint8_t>(v >> 16);
        out.bytes[4 * i + 2] = static_cast<uint8_t>(v >> 8);
        out.bytes[4 * i + 3] = static_cast<uint8_t>(v);
    }
    return out;
}

// The 252 bytes, the 0x80 marker and three zeros fill four blocks exactly. The 8-byte length no
// longer fits, so a fifth block carries only zeros and the bit count, 2016, stored as 0x07 0xe0 in
// its last two bytes.
PowMidstate make_pow_midstate(std::span<const uint8_t, POW_LEN_V1> pre) {
    PowMidstate m{};
    uint8_t tail[256] = {};
    for (size_t i = 0; i < POW_LEN_V1; ++i) tail[i] = pre[i];
    tail[POW_LEN_V1] = 0x80;
    uint8_t last[64] = {};
    const uint64_t bits = POW_LEN_V1 * 8;
    for (int i = 0; i < 8; ++i) last[63 - i] = static_cast<uint8_t>(bits >> (8 * i));

    uint32_t block[16], w[64];
    for (int i = 0; i < 16; ++i) block[i] = be32(tail + 4 * i);
    schedule(block, w);
    uint32_t s[8];
    for (int i = 0; i < 8; ++i) s[i] = IV[i];
    rounds(s, w, 64);
    // After 64 rounds the rotation is back at its start, so slot i is word i again and can be
    // added directly.
    for (int i = 0; i < 8; ++i) m.mid[i] = s[i] + IV[i];

    for (int i = 0; i < 16; ++i) m.block1[i] = be32(tail + 64 + 4 * i);
    schedule(m.block1, w);
    // Word 19 reaches back to words 17, 12, 4 and 3, none of them the nonce's; word 20 is the
    // first to use word 5.
    for (int i = 0; i < 4; ++i) m.w16_19[i] = w[16 + i];
    for (int i = 0; i < 20; ++i) m.kw1[i] = pow_kernel_detail::nonce_word(i) ? 0 : w[i] + K[i];
    // Word 20 keeps the terms of words 18, 13 and 4 and leaves out word 5. Word 35 keeps only word
    // 19. The range stops there because word 36 draws on words 34, 29, 21 and 20, which all vary
    // with the nonce.
    for (int i = 20; i < 36; ++i) {
        using pow_kernel_detail::nonce_word;
        uint32_t fixed = 0;
        if (!nonce_word(i - 2))
            fixed += std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        if (!nonce_word(i - 7)) fixed += w[i - 7];
        if (!nonce_word(i - 15))
            fixed += std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        if (!nonce_word(i - 16)) fixed += w[i - 16];
        m.wfixed[i - 20] = fixed;
    }
    for (int i = 0; i < 8; ++i) s[i] = m.mid[i];
    rounds(s, w, 4);
    const auto n4 = named(s, 4);
    // Round 4 is the last one before the nonce words take part.
    uint32_t s5[8];
    for (int i = 0; i < 8; ++i) s5[i] = m.mid[i];
    rounds(s5, w, 5);
    // Stored in slot order, not by name: after five rounds a sits in slot 3, just where round 5 of
    // the rotating scheme looks for it.
    for (int i = 0; i < 8; ++i) m.state5[i] = s5[i];

    // The first two passes take the rest of the tail, the third the length block.
    for (int b = 0; b < 3; ++b) {
        const uint8_t* src = b < 2 ? tail + 128 + 64 * b : last;
        for (int i = 0; i < 16; ++i) block[i] = be32(src + 4 * i);
        schedule(block, w);
        for (int i = 0; i < 64; ++i) m.kw[b][i] = w[i] + K[i];
    }
    std::array<uint32_t, 8> mid_named;
    for (int i = 0; i < 8; ++i) mid_named[i] = m.mid[i];
    sha_order(mid_named, m.mid_abef, m.mid_cdgh);
    sha_order(n4, m.state4_abef, m.state4_cdgh);
    return m;
}

std::span<const PowKernel> pow_kernels() {
    return KERNELS;
}

const PowKernel& pow_kernel_first_block_only() {
    return FIRST_BLOCK_ONLY;
}

const PowKernel& measure_best_pow_kernel() {
    std::array<uint8_t, POW_LEN_V1> pre{};
    for (size_t i = 0; i < pre.size(); ++i) pre[i] = static_cast<uint8_t>(i * 7 + 1);
    const PowMidstate m = make_pow_midstate(pre);
    std::array<double, std::size(KERNELS)> best{};
    // Three short passes in turn, so that a burst of load elsewhere hurts no kernel alone.
    for (int pass = 0; pass < 3; ++pass) {
        for (size_t i = 0; i < std::size(KERNELS); ++i) {
            // Running an unsupported kernel could stop the process on an illegal instruction. Its
            // rate stays 0, so it cannot win.
            if (!KERNELS[i].supported()) continue;
            // Keeping the best pass discards slow ones. With all seven kernels supported, the
            // timing takes about 7 * 3 * 4 ms = 84 ms of CPU time.
            best[i] = std::max(best[i], rate_of(KERNELS[i], m, 0.004));
        }
    }
    size_t pick = 0;
    for (size_t i = 1; i < std::size(KERNELS); ++i)
        if (best[i] > best[pick]) pick = i;
    return KERNELS[pick];
}

const PowKernel& chosen_pow_kernel() {
    // The language runs a static local's initialiser once; threads that arrive during the
    // measurement wait for it. The reference stays valid because KERNELS has static storage.
    static const PowKernel& k = measure_best_pow_kernel();
    return k;
}

}  // namespace varnok
