// Where outbound connections come from: the peerstrue dial list, the in-memory priority set
// and peers.txt with its big-list mode, plus the Peers lists sent to and taken from others.
//
//   for (auto& a : peerstrue_dial_list()) ...      // saved list first, then reached peers
//   merge_received_peers(peers_msg.addrs, peer);    // literal public IP:port entries only
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnok {

// peers.txt sizes at which big-list mode turns on (at or above) and off (below).
inline constexpr size_t BIG_LIST_ON = 8001;
inline constexpr size_t BIG_LIST_OFF = 6000;
// Most addresses in a Peers list sent, and most entries used of one received.
inline constexpr size_t PEERS_MSG_MAX = 512;

std::vector<std::string> peerstrue_dial_list();
void priority_set_add(std::string_view text);
std::vector<std::string> priority_set_snapshot();
void update_big_list_mode(size_t peers_file_count);
bool big_list_mode();
// In big-list mode: true from the second failure of the address on; off: false, no mark.
bool mark_peer_failure(const std::string& addr);
void clear_peer_failure(const std::string& addr);
// Takes a failing address out of peers.txt, bans it and drops it from the sync tables.
void prune_peer(std::string_view text);
// The addresses sent in a Peers message: at most 512, ascending byte order.
std::vector<std::string> own_peers_list();
// Files the public literal addresses of a Peers list received from `sender` (the session's
// peer text) in peers.txt, counted against the sender IP's share of the book.
void merge_received_peers(const std::vector<std::string>& addrs, std::string_view sender);
// Whether a peer may make this node dial the address: a literal IP with a non-zero port that
// is neither loopback, unspecified nor multicast (host names are taken only from local
// sources).
bool is_public_peer_literal(std::string_view addr);

}  // namespace varnok
