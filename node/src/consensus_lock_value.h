// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-932f5df17bf0935dcea6a607206b688cc45d4b8b8447a2d5076d3193dccf3f2b";

}  // namespace varnok
