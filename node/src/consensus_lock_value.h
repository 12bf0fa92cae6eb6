// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-b8933a17dc13d8a36ee956b7b35cd81ac3f4057fdb05841b3863a89a541cadff";

}  // namespace varnok
