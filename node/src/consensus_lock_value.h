// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-7dab5b52af2c25a364fa7df0d53b258d9027317300ad1f9f8c2d01e935595a14";

}  // namespace varnok
