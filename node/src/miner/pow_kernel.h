// Double SHA-256 of the 252-byte proof-of-work preimage for many nonces at once.
//
// Per job, everything that does not depend on the nonce is computed once (`PowMidstate`): the
// state after the first 64-byte block; of the block that holds the nonce (bytes 64 to 127;
// the nonce fills its words 5 and 6) its first five rounds, K + W of its other fixed words
// and the fixed terms of its schedule; and the message schedules, with the round constants
// added, of the three blocks after it. The second hash takes the fixed parts of its padding
// from constant tables. A kernel then hashes `lanes` nonces nonce0, nonce0 + stride, ...
// (wrapping at 2^64) per call.
//
//   PowMidstate m = make_pow_midstate(preimage);
//   const PowKernel& k = chosen_pow_kernel();      // measured once per process
//   PowDigests out;
//   k.hash(m, nonce, stride, out);                 // lane i: sha256d(preimage, nonce + i * stride)
//   if (lane_meets(out, i, PowTarget(target))) ...
//
// Every kernel gives exactly the digests of OpenSSL's SHA-256 applied twice. Each kernel lives
// in a translation unit of its own with its own target attributes. Thread safety: kernels
// are pure; `chosen_pow_kernel` may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "pow.h"
#include "types.h"

namespace varnok {

inline constexpr unsigned POW_MAX_LANES = 32;

struct alignas(64) PowMidstate {
    uint32_t mid[8];      // state after bytes 0..63
    uint32_t block1[16];  // words of bytes 64..127 (words 5 and 6 are the nonce's)
    uint32_t state5[8];   // state after rounds 0..4 of block 1
    uint32_t w16_19[4];   // schedule words 16..19 of block 1 (they precede the nonce)
    uint32_t kw1[20];     // K[i] + W[i] of block 1 where W[i] does not depend on the nonce
    uint32_t wfixed[16];  // schedule words 20..35 of block 1: the sum of their fixed terms
    uint32_t kw[3][64];   // K[i] + W[i] of blocks 2, 3 and 4 (the tail and the padding)
    uint32_t mid_abef[4], mid_cdgh[4];        // `mid` in the SHA extensions' register order
    uint32_t state4_abef[4], state4_cdgh[4];  // state after rounds 0..3 of block 1, likewise
};

// The nonce field of the preimage is ignored.
PowMidstate make_pow_midstate(std::span<const uint8_t, POW_LEN_V1> preimage);

// The digests of one call: w[i][lane] is the i-th 32-bit word of the lane's hash read
// big-endian, so comparing words from i = 0 compares the hashes as big-endian numbers.
struct alignas(64) PowDigests {
    uint32_t w[8][POW_MAX_LANES];
};

// A target as the same eight words.
struct PowTarget {
    uint32_t w[8];
    explicit PowTarget(const H256& target);
};

// The lane's hash <= target.
inline bool lane_meets(const PowDigests& d, unsigned lane, const PowTarget& t) {
    for (int i = 0; i < 8; ++i)
        if (d.w[i][lane] != t.w[i]) return d.w[i][lane] < t.w[i];
    return true;
}
// The lane's hash as 32 bytes.
H256 lane_digest(const PowDigests& d, unsigned lane);

using PowHashFn = void (*)(const PowMidstate& m, uint64_t nonce0, uint64_t stride, PowDigests& out);

struct PowKernel {
    std::string_view name;
    unsigned lanes;       // nonces per call, at most POW_MAX_LANES
    bool (*supported)();  // the CPU can run it
    PowHashFn hash;
};

// Every kernel built into the program, the portable one first.
std::span<const PowKernel> pow_kernels();
// A 16-lane AVX-512 kernel that reuses only the first block's state: the reference the
// benchmark compares against. Not offered for selection.
const PowKernel& pow_kernel_first_block_only();
// Times each supported kernel briefly on this thread and returns the fastest.
const PowKernel& measure_best_pow_kernel();
// measure_best_pow_kernel, run once per process; later calls return the same kernel.
const PowKernel& chosen_pow_kernel();

// hash <= target as 32-byte big-endian numbers.
inline bool meets_target(const H256& hash, const H256& target) {
    return !be_gt(hash, target);
}

namespace pow_kernel_detail {
// Whether schedule word j of block 1 depends on the nonce (words 5 and 6 hold it).
constexpr bool nonce_word(int j) {
    return j == 5 || j == 6 || j >= 20;
}
inline constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
inline constexpr uint32_t IV[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
// The round constants, the initial state and the second hash's fixed parts (K + W of its
// padding rounds, fixed terms of its schedule) as tables in memory: kept out of the kernel
// units' sight, so that the kernels broadcast them straight from memory.
extern const uint32_t K_MEM[64];
extern const uint32_t IV_MEM[8];
extern const uint32_t SECOND_KW_MEM[64];
extern const uint32_t SECOND_FIXED_MEM[64];
// The second hash's first rounds from the initial state, less the digest words: d + T1 and
// T1 + T2 of round 0, then h + K of rounds 1 to 3.
extern const uint32_t SECOND_START_MEM[5];

// Entry points of the kernel units.
void hash_scalar(const PowMidstate&, uint64_t, uint64_t, PowDigests&);
void hash_shani_x1(const PowMidstate&, uint64_t, uint64_t, PowDigests&);
void hash_shani_x2(const PowMidstate&, uint64_t, uint64_t, PowDigests&);
void hash_shani_x4(const PowMidstate&, uint64_t, uint64_t, PowDigests&);
void hash_avx2_x8(const PowMidstate&, uint64_t, uint64_t, PowDigests&);
void hash_avx512_x16(const PowMidstate&, uint64_t, uint64_t, PowDigests&);
void hash_avx512_x32(const PowMidstate&, uint64_t, uint64_t, PowDigests&);
void hash_avx512_x16_first_block_only(const PowMidstate&, uint64_t, uint64_t, PowDigests&);
}  // namespace pow_kernel_detail

}  // namespace varnok
