// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-776b44ae9daf2e158a927ee19a364f1c7ab83b85ac757f617bc090567cdc3096";

}  // namespace varnok
