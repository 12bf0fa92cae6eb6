// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-c0ff35d0c13262345fe4f9aa13c15d188606ba6ff4abaa96d10e337d02804615";

}  // namespace varnok
