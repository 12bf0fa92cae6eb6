#include "p2p/net_log.h"

#include "p2p/tables.h"

namespace varnok {

// Keyed by the peer's IP (escaped, since the text may have come from the peer).
bool p2p_log_admit(const LogSite& site, std::string_view peer) {
    return log_limited(site, escape_control(peer_ip_text(peer)));
}

bool p2p_log_admit(const LogSite& site, const boost::asio::ip::address& ip) {
    return log_limited(site, unmap_v4(ip).to_string());
}

}  // namespace varnok
