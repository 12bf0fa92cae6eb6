// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-b8e8a47fb30604d0a651812f14a0fd8bd71edfbf2c22aea69929416d7ebc05f9";

}  // namespace varnok
