// Text that came from outside (a peer, a pool, a gateway, a file, the chain) passes through
// escape_control before it reaches a log line or a human line, so that no sender can start a
// new line, forge a line of ours or send terminal escapes.
//
//   P2P_WARN("bad frame from " + escape_control(addr));
#pragma once

#include <string>
#include <string_view>

namespace varnok {

// Line breaks and tabs as \n, \r, \t; a backslash doubled; other C0 controls, DEL and bytes
// that are not well-formed UTF-8 as \xHH; C1 controls and U+2028/U+2029 as \u{HHHH}.
std::string escape_control(std::string_view text);

}  // namespace varnok
