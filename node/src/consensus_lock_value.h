// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-9d96f21ce43926ab588271c7bcf2997c1b76fc41c1c54089a6e292ee794e0d19";

}  // namespace varnok
