// Expected consensus lock id of this release. Written by `make update-consensus-lock`; not part
// of the hashed consensus sources.
#pragma once

#include <string_view>

namespace varnok {

inline constexpr std::string_view MAINNET_CONSENSUS_LOCK =
    "v2-f0a04718-9f8ef083d50add1b21afdd4988cca7f4bc7efee8f3f8000ff71ebe2aaaa7ed7f";

}  // namespace varnok
