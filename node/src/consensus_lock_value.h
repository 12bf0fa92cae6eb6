// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-b3b40b2eefdeceb9ea43ef3bade348b3f3fea39cce53b7cdf124bc283f2c0343";

}  // namespace varnok
