// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-30d13e0f017f10b0b3b5a1f9f73560f15b965230e360756e0008c7dd563282cc";

}  // namespace varnok
