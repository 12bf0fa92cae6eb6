// Log records of the network layer: target "varnok::p2p", through the process log facade.
//
//   P2P_WARN("peerstrue removed after 2 failed connects: " + escape_control(addr));
//
// Text that came from a peer or a file passes through escape_control first, so that it can
// never start a line of its own in the log.
#pragma once

#include <string>
#include <string_view>

#include "log/escape.h"
#include "log/log.h"

namespace varnok {

inline constexpr const char* P2P_LOG_TARGET = "varnok::p2p";

}  // namespace varnok

#define P2P_ERROR(msg) VLOG_ERROR(::varnok::P2P_LOG_TARGET, msg)
#define P2P_WARN(msg) VLOG_WARN(::varnok::P2P_LOG_TARGET, msg)
#define P2P_INFO(msg) VLOG_INFO(::varnok::P2P_LOG_TARGET, msg)
#define P2P_DEBUG(msg) VLOG_DEBUG(::varnok::P2P_LOG_TARGET, msg)
#define P2P_TRACE(msg) VLOG_TRACE(::varnok::P2P_LOG_TARGET, msg)
