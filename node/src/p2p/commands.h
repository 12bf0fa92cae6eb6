// What the console asks of the network: the peer-list commands, the peer snapshots, the best
// peer tip and the broadcast of the user's own operations. Each runs on the caller's thread
// and takes the tables' locks one at a time.
//
//   auto r = cmd_save_peer("1.2.3.4");     // "1.2.3.4:1111" or an error text
//   if (auto tip = best_peer_tip()) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/peers/books.h"
#include "p2p/peers/peerstrue.h"
#include "types.h"

namespace varnok {

class Chain;

inline constexpr std::string_view INVALID_PEER_TEXT =
    "Invalid peer. Use IP:port, for example 1.2.3.4:1111";
inline constexpr std::string_view OWN_PEER_TEXT = "This is your own node address.";
inline constexpr std::string_view BANNED_PEER_TEXT = "This peer is banned. Unban it first.";
// Tips heard longer ago than this are not counted by best_peer_tip.
inline constexpr uint64_t TIP_FRESH_SECS = 180;
inline constexpr size_t MAX_TX_RAW = 1001;
inline constexpr size_t MAX_PUB_RAW = 1201;

using PeerCmdResult = std::expected<std::string, std::string>;
using PeerRemoveResult = std::expected<bool, std::string>;

struct BestPeerTip {
    std::string addr;
    uint64_t height = 0;
    size_t fresh = 0;
    friend bool operator==(const BestPeerTip&, const BestPeerTip&) = default;
};

// Inbound sessions first, outbound second.
struct PeerLists {
    std::vector<std::string> inbound;
    std::vector<std::string> outbound;
};

struct PeerTrueSnapshot {
    std::vector<std::string> saved;
    std::vector<PeerTrueInfo> records;
};

[[nodiscard]] PeerCmdResult cmd_save_peer(std::string_view input);
[[nodiscard]] PeerRemoveResult cmd_delete_saved_peer(std::string_view input);
[[nodiscard]] PeerCmdResult cmd_ban_peer(std::string_view input);
[[nodiscard]] PeerRemoveResult cmd_unban_peer(std::string_view input);
std::vector<std::string> saved_peers_list();
PeerTrueSnapshot peerstrue_snapshot();
// The banned-list screen: load_ban_list, then banned_peers_list (p2p/peers/books.h), oldest
// first.

std::optional<BestPeerTip> best_peer_tip();
PeerLists peers_snapshot();
PeerLists peers_live_snapshot(uint64_t window_secs);

void broadcast_tx(Bytes raw);
void broadcast_pub(Bytes raw);

// The console's bootstrap answer: the addresses in it go to the priority set and peers.txt.
void add_bootstrap_peers(std::string_view text);
// The same, under the name and arguments the console calls it by.
void peers_file_path(const std::shared_ptr<Chain>& chain, std::string_view bootstrap);

}  // namespace varnok
