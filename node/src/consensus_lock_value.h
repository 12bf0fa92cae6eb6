// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-77c5e71953e276b1056d73fb1d15782bc1696368700cdea74573145cca9e5e7a";

}  // namespace varnok
