// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-e0085feb14067cb5c6af9c39f94cdb755cfaec013fa3bc8982342883a59ec876";

}  // namespace varnok
