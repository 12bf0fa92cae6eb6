/*
 * Fills the Hello this node sends and holds a peer's against the same five values, so a peer
 * passes only when version, network, genesis, lock id and dependency id all match.
 */
#include "p2p/conn/handshake.h"

#include "consensus_lock.h"
#include "p2p/net_log.h"
#include "p2p/tables.h"
#include "params.h"

namespace varnok {

msg::Hello own_hello() {
    msg::Hello h;
    h.version = PROTOCOL_VERSION;
    h.network_id = NETWORK_ID;
    h.genesis_hex = std::string(GENESIS_HEADER_HASH_HEX);
    // Read anew for each Hello, since the listener sets or clears the address while it starts up.
    h.listen_addr = self_addr_get();
    h.lock_id = net_lock_id();
    h.deps_id = std::string(CONSENSUS_DEPS_ID);
    return h;
}

std::expected<void, NetError> check_hello(const msg::Hello& hello, const std::string& peer_addr) {
    // The first mismatch decides: version 5 from a foreign network yields only "wrong version".
    if (hello.version != PROTOCOL_VERSION) return std::unexpected(invalid_data("wrong version"));
    if (hello.network_id != NETWORK_ID || hello.genesis_hex != GENESIS_HEADER_HASH_HEX) {
        return std::unexpected(invalid_data("wrong network"));
    }
    if (hello.lock_id != net_lock_id() || hello.deps_id != CONSENSUS_DEPS_ID) {
        // The peer chose both ids, so they are escaped before reaching the log.
        P2P_WARN_FOR(peer_addr,
                     "reject peer " + escape_control(peer_addr) +
                         " incompatible consensus: lock=" + escape_control(hello.lock_id) +
                         " deps=" + escape_control(hello.deps_id) + " (want lock=" + net_lock_id() +
                         " deps=" + std::string(CONSENSUS_DEPS_ID) + ")");
        return std::unexpected(invalid_data("wrong consensus"));
    }
    return {};
}

}  // namespace varnok
