// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-1486089d731575876f1ef4271dd139d2a6f63b2d4169a10d6bb1d3d3766706ea";

}  // namespace varnok
