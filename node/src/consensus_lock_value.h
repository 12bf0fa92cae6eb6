// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-8e46ecbbdc83264111cbf53fec4adfd600975030be9778554cc3eb9e898efb59";

}  // namespace varnok
