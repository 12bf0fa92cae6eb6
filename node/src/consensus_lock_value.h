// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-94b6eb166e41a19cdd57fab387b5ac70eaa81189d224f22a39a1723c97f05b4b";

}  // namespace varnok
