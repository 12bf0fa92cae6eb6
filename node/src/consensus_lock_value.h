// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-39e91a75a65a03678c4f599b59ef9824f693c406e532b8d2c184c11f1348904f";

}  // namespace varnok
