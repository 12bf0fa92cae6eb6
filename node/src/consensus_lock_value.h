// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-5f8cb38ee3f6ee4ba9c7d33c12d1f5051799c207483917bfbde7b146c4a5dc7b";

}  // namespace varnok
