// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-253d5bda3108e822958bd7f8fa5e1ae84c4155fc0e7a2e3d9c805654f8d712ab";

}  // namespace varnok
