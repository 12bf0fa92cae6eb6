// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-f1202e6c68c1e785bf56d15c42e4f390b981090b1dc07ec2395f68be36ea55c6";

}  // namespace varnok
