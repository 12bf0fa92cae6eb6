// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-dbc561d925dc4539e2c9c81d269450f4cb7a4bcbc2c5dd296a6f133baace667b";

}  // namespace varnok
