/*
 * Lays a header out as 252 fixed bytes, hashes them, and judges the hash against the header's
 * target. Targets and hashes are compared as big-endian numbers, while the integer fields of the
 * encoding are little-endian. The retarget and work functions turn targets into wide integers,
 * where a larger target means easier blocks and less work. Every result here is consensus
 * arithmetic, so rounding and clamping must stay exactly as they are.
 */
#include "pow.h"

#include <cstring>

#include "crypto.h"
#include "params.h"
#include "types/u256.h"

namespace varnok {

namespace {

// The width comes from the argument's type, so changing the type of a header field changes how
// many bytes are written at its offset.
template <class T>
void put_le(uint8_t* at, T v) {
    for (size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_raw(uint8_t* at, const uint8_t* src) {
    std::memcpy(at, src, 32);
}

// Offsets of the proof-of-work encoding; the nonce position is fixed for miners.
constexpr size_t OFF_VERSION = 0;
constexpr size_t OFF_HEIGHT = 4;
constexpr size_t OFF_PREV = 12;
constexpr size_t OFF_TIMESTAMP = 44;
constexpr size_t OFF_TARGET = 52;
constexpr size_t OFF_NONCE = 84;
constexpr size_t OFF_EXTRA = 92;
constexpr size_t OFF_MINER = 124;
constexpr size_t OFF_MERKLE_TX = 156;
constexpr size_t OFF_MERKLE_PUB = 188;
constexpr size_t OFF_MERKLE_PRIV = 220;

static_assert(OFF_NONCE == POW_NONCE_OFFSET);
static_assert(OFF_MERKLE_PRIV + 32 == POW_LEN_V1);
static_assert(POW_LEN_V1 == HEADER_ENCODED_LEN);

// Retarget clamp bounds for the elapsed time of a window.
constexpr uint64_t RETARGET_ELAPSED_LO =
    (RETARGET_WINDOW_SECS * RETARGET_STRICT_STEP_MIN_NUM + RETARGET_STRICT_STEP_MIN_DEN - 1) /
    RETARGET_STRICT_STEP_MIN_DEN;
// Rounded down, while the lower bound is rounded up, so whole seconds at either bound stay within
// the permitted ratio.
constexpr uint64_t RETARGET_ELAPSED_HI =
    RETARGET_WINDOW_SECS * RETARGET_STRICT_STEP_MAX_NUM / RETARGET_STRICT_STEP_MAX_DEN;

}  // namespace

std::array<uint8_t, POW_LEN_V1> encode_pow_v1(const Header& h) {
    // Starts uninitialised; the fields must cover it without gaps, or the hash would depend on
    // stray bytes.
    std::array<uint8_t, POW_LEN_V1> out;
    uint8_t* p = out.data();
    put_le(p + OFF_VERSION, h.version);
    put_le(p + OFF_HEIGHT, h.height);
    put_raw(p + OFF_PREV, h.prev_hash.data());
    put_le(p + OFF_TIMESTAMP, h.timestamp);
    put_raw(p + OFF_TARGET, h.target.data());
    put_le(p + OFF_NONCE, h.nonce);
    put_raw(p + OFF_EXTRA, h.extra.data());
    put_raw(p + OFF_MINER, h.miner.data());
    put_raw(p + OFF_MERKLE_TX, h.merkle_tx.data());
    put_raw(p + OFF_MERKLE_PUB, h.merkle_pub.data());
    put_raw(p + OFF_MERKLE_PRIV, h.merkle_priv.data());
    return out;
}

H256 Header::hash() const {
    auto enc = encode_pow_v1(*this);
    return sha256d(ByteView(enc.data(), enc.size()));
}

bool be_gt(const H256& a, const H256& b) {
    return std::memcmp(a.data(), b.data(), 32) > 0;
}

bool valid_pow(const Header& header) {
    return !be_gt(header.hash(), header.target);
}

// Returns the smaller of the two: despite its name, MIN_TARGET is the largest target allowed, and
// so the lowest difficulty.
H256 clamp_to_min_target(const H256& target) {
    return be_gt(target, MIN_TARGET) ? MIN_TARGET : target;
}

H256 expected_target_exact(const H256& parent_target, uint64_t elapsed_secs) {
    uint64_t e = elapsed_secs < 1 ? 1 : elapsed_secs;
    if (e < RETARGET_ELAPSED_LO) e = RETARGET_ELAPSED_LO;
    if (e > RETARGET_ELAPSED_HI) e = RETARGET_ELAPSED_HI;
    // A 256-bit target times 64-bit seconds can need 320 bits. Multiplying before dividing keeps
    // precision: within the clamp, target 1000 after half a window becomes 500.
    U512 product = U512(u256_from_be(parent_target)) * e;
    U512 q = product / RETARGET_WINDOW_SECS;
    U256 raw = static_cast<U256>(q & U512(std::numeric_limits<U256>::max()));
    return clamp_to_min_target(u256_to_be(raw));
}

U256 work_from_target_h256(const H256& target) {
    const U256 max = std::numeric_limits<U256>::max();
    U256 t = u256_from_be(target);
    // The formula would give 2^256 here, one more than the result can hold.
    if (t == 0) return max;
    // Formed in 512 bits so that an all-ones target cannot overflow t + 1.
    U512 work = U512(max) / (U512(t) + 1) + 1;
    // The narrowing loses nothing: the largest value left is 2^255, for a target of 1, and an
    // all-ones target gives 1.
    return static_cast<U256>(work);
}

}  // namespace varnok
