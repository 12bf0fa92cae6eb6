// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-124deaf0843cff33f27a34e893ea5e472b03e7a19710d9795e8de7e9e0883054";

}  // namespace varnok
