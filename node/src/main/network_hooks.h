// The one seam between the console and the peer-to-peer network layer. The program's entry
// fills the members it has; an empty member means the layer is not in this program, and the
// console then behaves as a node without peers: it runs standalone, sees no peer tips and no
// connections, and refuses to edit peer lists with NETWORK_MISSING_TEXT.
//
//   NetworkHooks net;
//   net.best_peer_tip = [] { return p2p::best_peer_tip(); };
//   run_node(net);
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/commands.h"
#include "types.h"

namespace varnok {

class Chain;

inline constexpr std::string_view NETWORK_MISSING_TEXT =
    "The peer-to-peer network is not part of this build.";

struct NetworkHooks {
    using ChainRef = std::shared_ptr<Chain>;

    // Advanced mode: listener and outbound threads on "0.0.0.0:PORT".
    std::function<void(ChainRef, const std::string& listen_addr)> p2p_start;
    // Lite mode: the outbound thread only.
    std::function<void(ChainRef)> start_outbound_manager;
    // Records the peers named in the bootstrap text.
    std::function<void(ChainRef, const std::string& bootstrap)> peers_file_path;

    std::function<std::optional<BestPeerTip>()> best_peer_tip;
    std::function<PeerLists()> peers_snapshot;
    std::function<PeerLists(uint64_t window_secs)> peers_live_snapshot;

    // Queue an item's on-chain bytes to every connected peer.
    std::function<void(const Bytes&)> broadcast_tx;
    std::function<void(const Bytes&)> broadcast_pub;

    // Peer lists of the submenu (item 31).
    std::function<std::vector<std::string>()> saved_peers_list;
    std::function<PeerTrueSnapshot()> peerstrue_snapshot;
    std::function<std::expected<std::string, std::string>(const std::string&)> cmd_save_peer;
    std::function<std::expected<bool, std::string>(const std::string&)> cmd_delete_saved_peer;
    std::function<std::expected<std::string, std::string>(const std::string&)> cmd_ban_peer;
    std::function<std::expected<bool, std::string>(const std::string&)> cmd_unban_peer;
    std::function<void()> load_ban_list;
    std::function<std::vector<std::string>()> banned_peers_list;
};

}  // namespace varnok
