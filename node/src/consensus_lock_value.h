// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-0c0bb8433e344667618c948741019c51ea15c403ca59b24c8895455bd4f689cb";

}  // namespace varnok
