// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-d9652b5901665a29b4f600a9f399b8658a77270d6aba50c4b350544da4116939";

}  // namespace varnok
