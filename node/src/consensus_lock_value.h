// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-2559f66927c6f16a70bef87a76938b6b70f7cf4dcbd8b78ac5dcbd5eabc2266e";

}  // namespace varnok
