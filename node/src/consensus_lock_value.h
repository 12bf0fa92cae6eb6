// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-0718d3d93638dcfbdf469fc72260da9dbe2a7717c3401910eae70138ca9f6d2c";

}  // namespace varnok
