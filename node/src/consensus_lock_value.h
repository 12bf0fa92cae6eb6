// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-ddd3716a2b853061931ec461c0ce9966c50ec41195f05cd10e250c244919146f";

}  // namespace varnok
