// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-dc0128d243e0567353416d7b907c46d7c168b0bae1a663768cac61246a945a74";

}  // namespace varnok
