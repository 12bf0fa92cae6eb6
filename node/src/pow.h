// Proof-of-work encoding of a header, target comparison, retargeting and chain work.
#pragma once

#include <array>
#include <cstdint>

#include "block.h"
#include "types.h"

namespace varnok {

inline constexpr size_t POW_LEN_V1 = 252;
inline constexpr size_t POW_NONCE_OFFSET = 84;

std::array<uint8_t, POW_LEN_V1> encode_pow_v1(const Header& header);

// a > b as 32-byte big-endian numbers.
bool be_gt(const H256& a, const H256& b);
// hash <= target.
bool valid_pow(const Header& header);
H256 clamp_to_min_target(const H256& target);
// The only valid target at a retarget window boundary.
H256 expected_target_exact(const H256& parent_target, uint64_t elapsed_secs);
inline H256 retarget_honest(const H256& parent_target, uint64_t elapsed_secs) {
    return expected_target_exact(parent_target, elapsed_secs);
}
// Chain work of a target: work_from_target_h256 in types/u256.h.

}  // namespace varnok
