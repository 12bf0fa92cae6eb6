// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-af02d42ea7bc49621f0c073b9d3b105f94413951ed5345a0804092f8e6de4401";

}  // namespace varnok
