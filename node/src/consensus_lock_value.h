// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-344f78a339db23c95fcd7161fed1e3167e8191e5a7241057e2e9f91880f47e5b";

}  // namespace varnok
