// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-8273caebda040f0bd0a5b07c320b227f222bc131f06fa4103eaae8df34b9fcbd";

}  // namespace varnok
