// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-2990dfe36a97c476ef338727caa21b3e2b124a13525da75648db6203b5abd58e";

}  // namespace varnok
