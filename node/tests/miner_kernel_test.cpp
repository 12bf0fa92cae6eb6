// Hashing kernels against OpenSSL's double SHA-256: random preimages, every lane position,
// strides and the carry of the nonce's low 32 bits into its high ones.
#include <gtest/gtest.h>

#include <random>

#include "crypto.h"
#include "miner/pow_kernel.h"

using namespace varnok;

namespace {

using Preimage = std::array<uint8_t, POW_LEN_V1>;

H256 reference(Preimage pre, uint64_t nonce) {
    for (int i = 0; i < 8; ++i) pre[POW_NONCE_OFFSET + i] = static_cast<uint8_t>(nonce >> (8 * i));
    return sha256d(ByteView(pre.data(), pre.size()));
}

std::vector<const PowKernel*> runnable() {
    std::vector<const PowKernel*> ks;
    for (const PowKernel& k : pow_kernels())
        if (k.supported()) ks.push_back(&k);
    if (pow_kernel_first_block_only().supported()) ks.push_back(&pow_kernel_first_block_only());
    return ks;
}

}  // namespace

TEST(PowKernel, EveryKernelMatchesOpenSslAtEveryLane) {
    std::mt19937_64 rng(20261216);
    struct Start {
        uint64_t nonce, stride;
        bool ends_before = false;  // nonce is where the lane after the last one would be
    };
    const std::vector<Start> starts = {
        {0, 1},
        {0xfffffff8ull, 1},          // low word carries into the high word mid-call
        {0x00000001fffffffeull, 3},  // carry with a stride
        {0xfffffffffffffff9ull, 1},  // wraps at 2^64
        {12345, 0},                  // every lane the same nonce
        {0x8000000000000000ull, 0x0000000100000001ull},
        // The last lane of a call on the last low word of one high word, the first lane of
        // the next call on the first low word of the next one.
        {0x0000000300000000ull, 1, true},
        {0x0000000300000000ull, 1},
        {0x0000000300000000ull, 7, true},
        {0x5, 0x1000000000000001ull},  // the lanes' span passes 2^64
    };
    for (const PowKernel* k : runnable()) {
        for (int round = 0; round < 12; ++round) {
            Preimage pre;
            for (uint8_t& b : pre) b = static_cast<uint8_t>(rng());
            const PowMidstate m = make_pow_midstate(pre);
            for (const Start& st : starts) {
                const uint64_t nonce0 = round >= 6       ? rng()
                                        : st.ends_before ? st.nonce - k->lanes * st.stride
                                                         : st.nonce;
                PowDigests out;
                k->hash(m, nonce0, st.stride, out);
                for (unsigned lane = 0; lane < k->lanes; ++lane) {
                    const uint64_t nonce = nonce0 + lane * st.stride;
                    const H256 want = reference(pre, nonce);
                    ASSERT_EQ(h256_to_hex(lane_digest(out, lane)), h256_to_hex(want))
                        << k->name << " lane " << lane << " nonce " << nonce;
                    // The word comparison agrees with the byte comparison.
                    H256 below = want, above = want;
                    below.bytes[31] -= 1;
                    above.bytes[31] += 1;
                    if (want.bytes[31] != 0 && want.bytes[31] != 0xff) {
                        ASSERT_TRUE(lane_meets(out, lane, PowTarget(want)));
                        ASSERT_TRUE(lane_meets(out, lane, PowTarget(above)));
                        ASSERT_FALSE(lane_meets(out, lane, PowTarget(below)));
                    }
                    // Targets that differ first in the first or in a middle word, with the
                    // later words pulling the other way: the words are compared from the first.
                    for (size_t at : {size_t(0), size_t(14)}) {
                        H256 lower = want, higher = want;
                        for (size_t i = at + 1; i < 32; ++i) lower.bytes[i] = 0xff;
                        for (size_t i = at + 1; i < 32; ++i) higher.bytes[i] = 0x00;
                        if (want.bytes[at] != 0) {
                            lower.bytes[at] -= 1;
                            ASSERT_FALSE(lane_meets(out, lane, PowTarget(lower))) << at;
                        }
                        if (want.bytes[at] != 0xff) {
                            higher.bytes[at] += 1;
                            ASSERT_TRUE(lane_meets(out, lane, PowTarget(higher))) << at;
                        }
                    }
                }
            }
        }
    }
}

TEST(PowKernel, NonceFieldOfThePreimageIsIgnored) {
    Preimage a{}, b{};
    b[POW_NONCE_OFFSET] = 0xAB;
    b[POW_NONCE_OFFSET + 7] = 0xCD;
    const PowMidstate ma = make_pow_midstate(a), mb = make_pow_midstate(b);
    for (const PowKernel* k : runnable()) {
        PowDigests oa, ob;
        k->hash(ma, 77, 1, oa);
        k->hash(mb, 77, 1, ob);
        for (unsigned lane = 0; lane < k->lanes; ++lane)
            EXPECT_EQ(lane_digest(oa, lane), lane_digest(ob, lane)) << k->name;
    }
}

TEST(PowKernel, ChoiceIsASupportedKernelAndStable) {
    const PowKernel& k = chosen_pow_kernel();
    EXPECT_TRUE(k.supported());
    EXPECT_EQ(&k, &chosen_pow_kernel());
    EXPECT_NE(&k, &pow_kernel_first_block_only());
}

TEST(PowKernel, MeetsTargetIsInclusive) {
    H256 t;
    t.bytes[0] = 0x10;
    H256 h = t;
    EXPECT_TRUE(meets_target(h, t));
    h.bytes[31] = 1;
    EXPECT_FALSE(meets_target(h, t));
    h = t;
    h.bytes[0] = 0x0f;
    h.bytes[31] = 0xff;
    EXPECT_TRUE(meets_target(h, t));
}
