// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-7796a7b03a7bbc74f6e7482433f9b546ae9b2df07f4f496efe649a6488810abc";

}  // namespace varnok
