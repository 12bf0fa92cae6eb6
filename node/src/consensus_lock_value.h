// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-9a35e25f09c866b2ffe0bc73d5fbf55169b661870c3439ec68be500a2c424cc9";

}  // namespace varnok
