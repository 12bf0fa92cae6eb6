/*
 * Connects the console's PeerNetwork interface to the network layer by forwarding each call to a
 * free function, with one shared object handed out by live_network.
 */
#include "main/peer_network.h"

#include "p2p/peers/books.h"

namespace varnok {

namespace {

// Has no fields of its own; any state lives behind the functions it calls.
class LiveNetwork final : public PeerNetwork {
public:
    // The varnok:: prefix is needed where names match: a plain call would find this member and
    // recurse without end.
    std::optional<BestPeerTip> best_peer_tip() override { return varnok::best_peer_tip(); }
    PeerLists peers_snapshot() override { return varnok::peers_snapshot(); }
    PeerLists peers_live_snapshot(uint64_t window_secs) override {
        return varnok::peers_live_snapshot(window_secs);
    }
    void broadcast_tx(const Bytes& raw) override { varnok::broadcast_tx(raw); }
    void broadcast_pub(const Bytes& raw) override { varnok::broadcast_pub(raw); }
    std::vector<std::string> saved_peers_list() override { return varnok::saved_peers_list(); }
    PeerTrueSnapshot peerstrue_snapshot() override { return varnok::peerstrue_snapshot(); }
    PeerCmdResult save_peer(const std::string& text) override { return cmd_save_peer(text); }
    PeerRemoveResult delete_saved_peer(const std::string& text) override {
        return cmd_delete_saved_peer(text);
    }
    PeerCmdResult ban_peer(const std::string& text) override { return cmd_ban_peer(text); }
    PeerRemoveResult unban_peer(const std::string& text) override { return cmd_unban_peer(text); }
    std::vector<std::string> banned_peers() override {
        // Loading comes first so that the list returned reflects the load.
        load_ban_list();
        return banned_peers_list();
    }
};

}  // namespace

PeerNetwork& live_network() {
    // Built on the first call and kept until the process ends, so the reference stays valid.
    static LiveNetwork net;
    return net;
}

}  // namespace varnok
