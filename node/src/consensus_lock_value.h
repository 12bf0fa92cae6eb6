// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-f5158f711ab59e6f729b4ec56ba576b09f86bb4ba58d22819ba1cc96b8963a47";

}  // namespace varnok
