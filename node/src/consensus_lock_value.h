// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-016a7abcc384225208f94c7a84c8b5c84b792d479c3186800fb182cb29816636";

}  // namespace varnok
