// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-426ab0d7891a5514e7221e62aa479635229c1ef4c612e2749a0f37d0d10ad3ae";

}  // namespace varnok
