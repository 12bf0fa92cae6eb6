// One TCP connection with one peer, from its first byte to its end: registration, the writer
// task, the handshake, then the read-and-dispatch loop with its timers. The listener starts it
// for every accepted connection and the outbound connector for every successful dial; both run
// it on their own thread's event loop and wait for it to end.
//
//   auto result = co_await peer_session(chain, std::move(socket), "203.0.113.7:1111", true);
//   if (!result) log the error; the caller unregisters the peer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <memory>
#include <string>

#include "p2p/frames/msg.h"

namespace varnok {

class Chain;

// Returns when the session ends: success when it ended quietly, else the error with its kind.
boost::asio::awaitable<std::expected<void, NetError>> peer_session(
    std::shared_ptr<Chain> chain, boost::asio::ip::tcp::socket stream, std::string peer_addr,
    bool inbound);

}  // namespace varnok
