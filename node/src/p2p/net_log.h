// Log records of the network layer: target "varnok::p2p", through the process log facade.
//
//   P2P_WARN("peerstrue removed after 2 failed connects: " + escape_control(addr));
//   P2P_WARN_FOR(peer_addr, "inbound session " + peer_addr + " ended: " + text);
//
// Text that came from a peer or a file passes through escape_control first, so that it can
// never start a line of its own in the log.
//
// A line that a peer can cause again and again goes through the _FOR forms, keyed by the peer
// address or IP it is about: each such statement logs a few lines per IP and then one a
// second, with one summary line counting what was held back (log/limit.h). The message is
// not even built for a line held back. Lines about peers with a port count by their IP, so
// new connections of one sender share one allowance.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>

#include "log/escape.h"
#include "log/limit.h"
#include "log/log.h"

namespace varnok {

inline constexpr const char* P2P_LOG_TARGET = "varnok::p2p";

// Whether a line of the site about this peer ("IP:port", "[IPv6]:port", a host name with
// port, or an IP alone) may be written now.
bool p2p_log_admit(const LogSite& site, std::string_view peer);
bool p2p_log_admit(const LogSite& site, const boost::asio::ip::address& ip);

}  // namespace varnok

#define P2P_ERROR(msg) VLOG_ERROR(::varnok::P2P_LOG_TARGET, msg)
#define P2P_WARN(msg) VLOG_WARN(::varnok::P2P_LOG_TARGET, msg)
#define P2P_INFO(msg) VLOG_INFO(::varnok::P2P_LOG_TARGET, msg)
#define P2P_DEBUG(msg) VLOG_DEBUG(::varnok::P2P_LOG_TARGET, msg)
#define P2P_TRACE(msg) VLOG_TRACE(::varnok::P2P_LOG_TARGET, msg)

#define P2P_LOG_FOR(level, who, msg)                                                            \
    do {                                                                                        \
        static constexpr ::varnok::LogSite p2p_site_{level, ::varnok::P2P_LOG_TARGET, __FILE__, \
                                                     __LINE__};                                 \
        if (::varnok::log_enabled(level) && ::varnok::p2p_log_admit(p2p_site_, (who)))          \
            ::varnok::log_record(level, ::varnok::P2P_LOG_TARGET, __FILE__, __LINE__, (msg));   \
    } while (0)
#define P2P_ERROR_FOR(who, msg) P2P_LOG_FOR(::varnok::LogLevel::Error, who, msg)
#define P2P_WARN_FOR(who, msg) P2P_LOG_FOR(::varnok::LogLevel::Warn, who, msg)
#define P2P_INFO_FOR(who, msg) P2P_LOG_FOR(::varnok::LogLevel::Info, who, msg)
#define P2P_DEBUG_FOR(who, msg) P2P_LOG_FOR(::varnok::LogLevel::Debug, who, msg)
