// What the console's menu items ask of the peer-to-peer layer: the best peer tip, the peer
// snapshots, the relay of the user's own operations and the peer lists of item 31. The
// program hands the items live_network(), which calls the network layer; in-process tests hand
// them a fake so that the items run without a network.
//
//   item_status(c, *node.chain, *node.net);   // node.net is &live_network() unless replaced
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "p2p/commands.h"
#include "types.h"

namespace varnok {

class PeerNetwork {
public:
    virtual ~PeerNetwork() = default;

    virtual std::optional<BestPeerTip> best_peer_tip() = 0;
    virtual PeerLists peers_snapshot() = 0;
    virtual PeerLists peers_live_snapshot(uint64_t window_secs) = 0;

    // Queue an item's on-chain bytes to every connected peer.
    virtual void broadcast_tx(const Bytes& raw) = 0;
    virtual void broadcast_pub(const Bytes& raw) = 0;

    // The peer lists of item 31.
    virtual std::vector<std::string> saved_peers_list() = 0;
    virtual PeerTrueSnapshot peerstrue_snapshot() = 0;
    virtual PeerCmdResult save_peer(const std::string& text) = 0;
    virtual PeerRemoveResult delete_saved_peer(const std::string& text) = 0;
    virtual PeerCmdResult ban_peer(const std::string& text) = 0;
    virtual PeerRemoveResult unban_peer(const std::string& text) = 0;
    // The ban list as stored, oldest first.
    virtual std::vector<std::string> banned_peers() = 0;
};

// The network layer of this process.
PeerNetwork& live_network();

}  // namespace varnok
