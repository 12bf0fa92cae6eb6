// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-c2f0b0d1d7462a84b4064836d6d22df6728eaef0ffdae6309dd5c344b8dfd100";

}  // namespace varnok
