#include "p2p/log.h"

#include "p2p/tables.h"

namespace varnok {

namespace {

// The IP of a socket address text; the last colon's left side of a host name with a port;
// the text itself otherwise. Escaped, since it may have come from a peer.
std::string sender_key(std::string_view peer) {
    if (auto sa = parse_socket_addr(peer)) return sa->first.to_string();
    if (auto colon = peer.rfind(':');
        colon != std::string_view::npos && colon > 0 && peer.find(':') == colon) {
        return escape_control(peer.substr(0, colon));
    }
    return escape_control(peer);
}

}  // namespace

bool p2p_log_admit(const LogSite& site, std::string_view peer) {
    return log_limited(site, sender_key(peer));
}

bool p2p_log_admit(const LogSite& site, const boost::asio::ip::address& ip) {
    return log_limited(site, ip.to_string());
}

}  // namespace varnok
