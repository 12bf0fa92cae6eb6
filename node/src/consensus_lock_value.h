// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-13700fb6cd8ca8f2fd9d8dac0ee89ca9e19d9f34e85cf95aa483650b35f5dc85";

}  // namespace varnok
