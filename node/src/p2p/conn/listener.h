// The listener: binds the node's port, records its own addresses, settles the advertised
// address (VARNOK_SELF_ADDR or a UPnP mapping) and accepts inbound connections, refusing
// temporarily banned IPs and connections past the inbound caps. When every inbound slot is
// taken, a newcomer (from an IP below its own cap) takes the slot of a connection that has
// not completed its handshake in its grace time, or else of a peer that has delivered nothing
// of use lately, from the group and IP holding the most slots: sockets that never speak and
// idle peers cannot hold the slots. Any inbound session that ends before its handshake, or
// soon after it, counts toward its IP's ban.
//
//   co_spawn(listener_loop, listener_task("0.0.0.0:1111", chain), on_end);
//
// Runs on the listener thread's event loop, with every inbound session it spawns.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "p2p/tables.h"
#include "p2p/upnp/upnp.h"

namespace varnok {

class Chain;

// Pause after an accept that failed (for instance out of descriptors) before accepting again.
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{500};

// Returns only when the listener fails (bind, listen, bound address, required UPnP); the
// reason is logged as "listener stopped: ...". `upnp_config` is read for the first mapping and
// for each renewal.
boost::asio::awaitable<void> listener_task(
    std::string listen_addr, std::shared_ptr<Chain> chain,
    std::function<UpnpConfig()> upnp_config = upnp_config_from_env);

// Marks the inbound connection as having delivered something of use (a block, an admitted
// item) now, which spares it from eviction for a while.
void note_inbound_useful(const std::string& addr);

// One accepted connection: its session, then the failure note and the unregistration.
boost::asio::awaitable<void> inbound_session_task(boost::asio::ip::tcp::socket stream,
                                                  std::string peer_addr,
                                                  std::shared_ptr<Chain> chain, IpAddr ip);

}  // namespace varnok
