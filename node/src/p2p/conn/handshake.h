// The opening exchange of every session: the own Hello, and the ordered checks of a peer's.
//
//   queue(NetMsg(own_hello()));
//   if (auto ok = check_hello(hello, peer_addr); !ok) end the session with ok.error();
//
// Pure apart from the warning logged on a consensus mismatch; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "p2p/frames/msg.h"

namespace varnok {

inline constexpr uint32_t PROTOCOL_VERSION = 6;

// Version, network, genesis, advertised address (when set), lock id and dependency id.
msg::Hello own_hello();

// "wrong version", then "wrong network", then "wrong consensus" (after a warning line naming
// the peer and both sides' ids); the received listen address is not looked at.
[[nodiscard]] std::expected<void, NetError> check_hello(const msg::Hello& hello,
                                                        const std::string& peer_addr);

}  // namespace varnok
