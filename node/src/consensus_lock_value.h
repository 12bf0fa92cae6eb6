// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-b5adbffe36afa668c319da4e4cb6ca515a68add74163b8bdd25f8e00fc9c347d";

}  // namespace varnok
