// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-ca3ecf23ee979ca23000cce6acd883d56e750bc7be2f54be0d3209d0c2f1349a";

}  // namespace varnok
