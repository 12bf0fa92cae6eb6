// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-2a753f204a2dc137ac48f7490a30c2d6035d0aacbaa268db078b1f2d8d7c1bf3";

}  // namespace varnok
