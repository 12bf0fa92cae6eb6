// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-b0146a9fd74d8a1c4a75d3c66482506161a8fb81bf4055c4b6d4d2d69c3d6f96";

}  // namespace varnok
