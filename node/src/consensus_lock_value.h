// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-d31604d1dc9b7fe95ae61659eef52e4b9ef84330261eeb4c3c5a5c07457e0989";

}  // namespace varnok
