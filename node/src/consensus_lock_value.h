// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-77b7ac0259b1d50834143b64d0fca675998a591450c83f5ca6c44844c7fb6f8d";

}  // namespace varnok
