// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-d0abf7eac6e50c6ba0d4e605393a971651c6b9eb0ed3dc5228daa388afe7c167";

}  // namespace varnok
