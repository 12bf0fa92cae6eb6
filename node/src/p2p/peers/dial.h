// Where outbound connections come from: the peerstrue dial list, the in-memory priority set
// and peers.txt with its big-list mode, plus the Peers lists sent to and taken from others.
//
//   for (auto& a : peerstrue_dial_list()) ...      // saved list first, then reached peers
//   merge_received_peers(peers_msg.addrs, peer);    // publicly routable IP:port entries only
#pragma once

#include <optional>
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
// Also wakes the outbound manager, so a peer added while it sleeps is dialled at once.
void priority_set_add(std::string_view text);
void update_big_list_mode(size_t peers_file_count);
bool big_list_mode();
// In big-list mode: true from the second failure of the address on; off: false, no mark.
bool mark_peer_failure(const std::string& addr);
void clear_peer_failure(const std::string& addr);
// For tests: big-list mode off, its marks gone (reset_net_tables_for_tests calls it).
void reset_dial_tables_for_tests();
// Takes a failing address out of peers.txt, bans it and drops it from the sync tables.
void prune_peer(std::string_view text);
// The addresses sent in a Peers message: at most 512, ascending byte order.
std::vector<std::string> own_peers_list();
// Files the addresses of a Peers list received from `sender` (the session's peer text) that a
// peer may hand this node (may_learn_peer_addr) in peers.txt, counted against the sender
// IP's share of the book.
void merge_received_peers(const std::vector<std::string>& addrs, std::string_view sender);
// Whether a peer may make this node store and dial the address: a literal IP with a non-zero
// port in publicly routable space (not private, shared, link-local, loopback, benchmarking,
// documentation, reserved, broadcast, multicast, unique-local or unspecified). With
// VARNOK_LOCAL_NETWORK any literal that is neither unspecified nor multicast, and
// localhost:PORT, qualify as well. Host names are otherwise taken only from local sources.
bool may_learn_peer_addr(std::string_view addr);
// The network group of an address for outbound diversity: "v4:a.b" (/16) or "v6:" and the
// first 32 bits in hex; a host name is a group of its own. None for loopback (a literal or
// localhost) and texts without a host:port form, which no group limit covers.
std::optional<std::string> network_group(std::string_view addr);

}  // namespace varnok
