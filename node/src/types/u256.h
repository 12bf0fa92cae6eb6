// 256-bit numbers: targets and cumulative work.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>

#include "types.h"

namespace varnok {

// Byte form is always 32 bytes big-endian.
using U256 = boost::multiprecision::uint256_t;
using U512 = boost::multiprecision::uint512_t;

// Big-endian 32-byte form of a 256-bit number and back.
U256 u256_from_be(const H256& h);
H256 u256_to_be(const U256& v);

// The work a block of this target adds to its chain.
U256 work_from_target_h256(const H256& target);

}  // namespace varnok
