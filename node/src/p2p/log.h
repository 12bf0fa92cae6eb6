// Log records of the network layer: target "varnok::p2p", through the process log facade.
//
//   P2P_WARN("peerstrue removed after 2 failed connects: " + escape_peer_text(addr));
//
// Text that came from a peer or a file passes through escape_peer_text first, so that it can
// never start a line of its own in the log.
#pragma once

#include <string>
#include <string_view>

#include "log/log.h"

namespace varnok {

inline constexpr const char* P2P_LOG_TARGET = "varnok::p2p";

// Control characters (C0, DEL, C1) as escapes: \n, \r, \t, \\ and \xNN or \u{NNNN}; bytes that
// are not UTF-8 as \xNN. Everything else unchanged.
std::string escape_peer_text(std::string_view text);

}  // namespace varnok

#define P2P_ERROR(msg) VLOG_ERROR(::varnok::P2P_LOG_TARGET, msg)
#define P2P_WARN(msg) VLOG_WARN(::varnok::P2P_LOG_TARGET, msg)
#define P2P_INFO(msg) VLOG_INFO(::varnok::P2P_LOG_TARGET, msg)
#define P2P_DEBUG(msg) VLOG_DEBUG(::varnok::P2P_LOG_TARGET, msg)
#define P2P_TRACE(msg) VLOG_TRACE(::varnok::P2P_LOG_TARGET, msg)
