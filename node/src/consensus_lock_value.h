// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-972b5855b0e337050e76326340b1e99286ad58270b3a48f2d2db93e9a904f5dc";

}  // namespace varnok
