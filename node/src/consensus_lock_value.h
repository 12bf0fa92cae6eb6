// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-ecf67c821c59e682e0107edd443f6c27ef99b753720b2ebc420d1c82270560bb";

}  // namespace varnok
