/*
 * Pins the arithmetic around the block header: its byte encoding, its hash, the comparison with
 * the target, the retarget step and the work value. The encoding tests come first and place each
 * field at a literal offset, so a moved or byte-swapped field is reported by name. The remaining
 * tests pass fixed inputs to the comparison, clamping, retargeting and work functions and compare
 * the results with literals. They share nothing but two small H256 helpers, so they do not depend
 * on the order in which they run.
 */
#include "pow.h"

#include <gtest/gtest.h>

#include <functional>

#include "crypto.h"
#include "params.h"
#include "types/u256.h"

namespace varnok {
namespace {

// The parse result is dereferenced without a check, so the argument must be well-formed hex for 32
// bytes.
H256 h(std::string_view hex) {
    return *h256_from_hex(hex);
}

H256 filled(uint8_t b) {
    H256 v;
    v.bytes.fill(b);
    return v;
}

// Each field written alone into an otherwise zero header must land at its offset,
// little-endian for integers and raw for 32-byte fields, touching nothing else.
TEST(PowEncoding, FieldOffsets) {
    // The length of expected doubles as the width of the field, so a row needs no separate size.
    struct Row {
        const char* field;
        std::function<void(Header&)> set;
        size_t offset;
        Bytes expected;
    };
    // Consecutive values expose a shifted or reversed field, which a constant fill would hide.
    // Base 0x10 gives 10..2f. The bases used lie at least 0x20 apart, so no two of these fields
    // share a byte value, and the highest, 0xe0, ends exactly at 0xff.
    auto seq32 = [](uint8_t base) {
        Bytes b(32);
        for (size_t i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(base + i);
        return b;
    };
    auto as_h256 = [](const Bytes& b) { return H256::from_slice(b); };
    const std::vector<Row> rows = {
        {"version", [](Header& x) { x.version = 0x20000001u; }, 0, {0x01, 0x00, 0x00, 0x20}},
        {"height",
         [](Header& x) { x.height = 0x0102030405060708ull; },
         4,
         {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        {"prev_hash", [&](Header& x) { x.prev_hash = as_h256(seq32(0x10)); }, 12, seq32(0x10)},
        {"timestamp",
         [](Header& x) { x.timestamp = GENESIS_TIME; },
         44,
         {0x80, 0xec, 0x93, 0x68, 0x00, 0x00, 0x00, 0x00}},
        {"target", [&](Header& x) { x.target = as_h256(seq32(0x40)); }, 52, seq32(0x40)},
        {"nonce",
         [](Header& x) { x.nonce = 0xa1b2c3d4e5f60718ull; },
         84,
         {0x18, 0x07, 0xf6, 0xe5, 0xd4, 0xc3, 0xb2, 0xa1}},
        {"extra",
         [&](Header& x) {
             auto b = seq32(0x60);
             std::copy(b.begin(), b.end(), x.extra.begin());
         },
         92, seq32(0x60)},
        {"miner", [&](Header& x) { x.miner = as_h256(seq32(0x80)); }, 124, seq32(0x80)},
        {"merkle_tx", [&](Header& x) { x.merkle_tx = as_h256(seq32(0xa0)); }, 156, seq32(0xa0)},
        {"merkle_pub", [&](Header& x) { x.merkle_pub = as_h256(seq32(0xc0)); }, 188, seq32(0xc0)},
        {"merkle_priv", [&](Header& x) { x.merkle_priv = as_h256(seq32(0xe0)); }, 220, seq32(0xe0)},
    };
    EXPECT_EQ(POW_LEN_V1, HEADER_ENCODED_LEN);
    EXPECT_EQ(POW_NONCE_OFFSET, 84u);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.field);
        // Each row starts from a new header, and a default header has to encode to 252 zero bytes
        // or the bytes outside the field would not match.
        Header x;
        row.set(x);
        auto enc = encode_pow_v1(x);
        ASSERT_EQ(enc.size(), 252u);
        for (size_t i = 0; i < enc.size(); ++i) {
            // For the height row, offset 4 and width 8 make bytes 4 to 11 the inside, so enc[4]
            // must be 0x08 and enc[11] must be 0x01, while enc[3] and enc[12] must be 0.
            bool inside = i >= row.offset && i < row.offset + row.expected.size();
            uint8_t want = inside ? row.expected[i - row.offset] : 0;
            ASSERT_EQ(enc[i], want) << "byte " << i;
        }
    }
}

// SHA-256 consumes 64-byte blocks and the nonce occupies bytes 84 to 91, so it falls in the second
// block. The state after the first block can therefore be reused across nonces, which would stop
// being true if the nonce moved below offset 64.
TEST(PowEncoding, NonceLeavesFirstShaBlockAlone) {
    Header a;
    a.target = MIN_TARGET;
    a.timestamp = GENESIS_TIME;
    Header b = a;
    b.nonce = 0xffffffffffffffffull;
    auto ea = encode_pow_v1(a);
    auto eb = encode_pow_v1(b);
    EXPECT_TRUE(std::equal(ea.begin(), ea.begin() + 64, eb.begin()));
    EXPECT_NE(a.hash(), b.hash());
}

TEST(PowHash, GenesisHeaderHashIsPinned) {
    // All three trees are empty in the genesis block, and the root used for an empty tree is the
    // double SHA-256 of no bytes, not 32 zero bytes.
    const H256 empty_root = sha256d(ByteView{});
    Header g;
    g.version = BASE_VERSION;
    g.prev_hash = H256::zero();
    g.merkle_tx = empty_root;
    g.merkle_pub = empty_root;
    g.merkle_priv = empty_root;
    g.timestamp = GENESIS_TIME;
    g.target = MIN_TARGET;
    g.nonce = 0;
    g.height = 0;
    // This is the character '0', byte 0x30, repeated through the field. Zero bytes would give
    // another hash.
    g.extra.fill('0');
    g.miner = H256::zero();
    EXPECT_EQ(h256_to_hex(g.hash()), GENESIS_HEADER_HASH_HEX);
    // The genesis header is not mined: its hash lies far above its target.
    EXPECT_FALSE(valid_pow(g));
}

// Byte 0 is the most significant. 01 00..00 beats 00 ff..ff here, whereas a little-endian
// comparison would decide the reverse. Equal values give false because the comparison is strict,
// and the last_byte_one rows show that the final byte still counts.
TEST(PowCompare, BigEndianOrder) {
    H256 one_then_zero;
    one_then_zero.bytes[0] = 0x01;
    H256 zero_then_ff = filled(0xff);
    zero_then_ff.bytes[0] = 0x00;
    H256 last_byte_one;
    last_byte_one.bytes[31] = 0x01;
    struct Row {
        H256 a, b;
        bool gt;
    };
    const Row rows[] = {
        {one_then_zero, zero_then_ff, true},  {zero_then_ff, one_then_zero, false},
        {MIN_TARGET, MIN_TARGET, false},      {last_byte_one, H256::zero(), true},
        {H256::zero(), last_byte_one, false}, {filled(0xff), filled(0xff), false},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(be_gt(rows[i].a, rows[i].b), rows[i].gt) << "row " << i;
    }
}

TEST(PowCheck, HashAgainstTarget) {
    // With target 00ff..ff a header passes exactly when the first hash byte is zero.
    Header x;
    x.version = BASE_VERSION;
    x.target = filled(0xff);
    x.target.bytes[0] = 0x00;
    int passed = 0, failed = 0;
    // About one hash in 256 starts with a zero byte, so 2000 nonces yield roughly eight passes.
    // The loop stops once three of each outcome were seen.
    for (uint64_t n = 0; n < 2000 && (passed < 3 || failed < 3); ++n) {
        x.nonce = n;
        bool want = x.hash().bytes[0] == 0;
        ASSERT_EQ(valid_pow(x), want) << "nonce " << n;
        (want ? passed : failed)++;
    }
    EXPECT_GE(passed, 3);
    EXPECT_GE(failed, 3);
    // Everything passes the largest target; practically nothing passes zero.
    x.target = filled(0xff);
    EXPECT_TRUE(valid_pow(x));
    // No 32-byte hash exceeds ff..ff, and only an all-zero hash could meet a zero target.
    x.target = H256::zero();
    EXPECT_FALSE(valid_pow(x));
}

TEST(PowTarget, ClampToMinTarget) {
    // The smallest possible step over the limit. MIN_TARGET is the largest target allowed, so
    // clamping lowers harder-to-exceed values to it and leaves smaller ones, zero included,
    // unchanged.
    H256 just_above = MIN_TARGET;
    just_above.bytes[31] = 0x01;
    H256 below = MIN_TARGET;
    below.bytes[5] = 0xfe;
    EXPECT_EQ(clamp_to_min_target(just_above), MIN_TARGET);
    EXPECT_EQ(clamp_to_min_target(filled(0xff)), MIN_TARGET);
    EXPECT_EQ(clamp_to_min_target(MIN_TARGET), MIN_TARGET);
    EXPECT_EQ(clamp_to_min_target(below), below);
    EXPECT_EQ(clamp_to_min_target(H256::zero()), H256::zero());
}

// The elapsed time is held between 77760 and 95040, which is 0.9 and 1.1 times 86400, and the
// parent target is scaled by the result over 86400. That is why 0, 77759 and 77760 share one
// answer and 95041 and UINT64_MAX share another.
TEST(PowTarget, RetargetTable) {
    const H256 t = h("00000000123456789abcdef09abcdef09abcdef09abcdef09abcdef09abcdef0");
    const H256 t_09 = h("0000000010624dd2f1a9fbd88b43957224dd2f0bbe76c8a55810623ef1a9fbd8");
    const H256 t_11 = h("0000000014065f1e43cfc208aa36286f109c8ed57702f53bdd695ba243cfc208");
    const H256 min_09 = h("00000000e6658000000000000000000000000000000000000000000000000000");
    H256 near_min;
    near_min.bytes[4] = 0xf0;
    struct Row {
        H256 parent;
        uint64_t elapsed;
        H256 want;
    };
    const Row rows[] = {
        {MIN_TARGET, 0, min_09},
        {MIN_TARGET, 1, min_09},
        {MIN_TARGET, 77760, min_09},
        {MIN_TARGET, 86400, MIN_TARGET},
        {MIN_TARGET, 95040, MIN_TARGET},
        {MIN_TARGET, UINT64_MAX, MIN_TARGET},
        {t, 0, t_09},
        {t, 77759, t_09},
        {t, 77760, t_09},
        {t, 80000, h("0000000010db20a88f46958972d4ce6d010db1fb39f140341d7f7917abb85ca5")},
        {t, 86400, t},
        {t, 95040, t_11},
        {t, 95041, t_11},
        {t, 200000, t_11},
        {t, UINT64_MAX, t_11},
        // 1.1 times this lies above the easiest target and is capped.
        {near_min, 95040, MIN_TARGET},
        {H256::zero(), 95040, H256::zero()},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        // Comparing hex text makes a failed row print two readable targets.
        EXPECT_EQ(h256_to_hex(expected_target_exact(rows[i].parent, rows[i].elapsed)),
                  h256_to_hex(rows[i].want))
            << "row " << i;
    }
    EXPECT_EQ(retarget_honest(t, 80000), expected_target_exact(t, 80000));
}

TEST(PowWork, WorkFromTarget) {
    const U256 max = std::numeric_limits<U256>::max();
    H256 half_min;
    half_min.bytes[4] = 0x7f;
    half_min.bytes[5] = 0xff;
    half_min.bytes[6] = 0x80;
    H256 one;
    one.bytes[31] = 1;
    struct Row {
        H256 target;
        U256 want;
    };
    // The values equal 2^256 / (target + 1) rounded up. For MIN_TARGET the quotient is just over
    // 4295032833, giving 4295032834. A zero target would need 2^256, which does not fit, so the
    // result is capped at the largest U256.
    const Row rows[] = {
        {MIN_TARGET, U256(4295032834ull)},
        {half_min, U256(8590065667ull)},
        {H256::zero(), max},
        {one, U256(1) << 255},
        {filled(0xff), U256(1)},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(work_from_target_h256(rows[i].target), rows[i].want) << "row " << i;
    }
}

}  // namespace
}  // namespace varnok
