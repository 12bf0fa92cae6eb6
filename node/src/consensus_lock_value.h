// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-7a3fe41958e8fb762e916c606ab9f94375ca34a65bd1722599763cf99659cf37";

}  // namespace varnok
