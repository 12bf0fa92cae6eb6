// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-abf99e2fc3ce0fb4ec197814effa075e789dbcede9856ff724e8e7543a991c5a";

}  // namespace varnok
