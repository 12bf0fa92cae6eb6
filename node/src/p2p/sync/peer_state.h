// What the sync table keeps of each peer beside the download: the priority set (peers the
// user named, dialled first), the tips heard, and the forgetting of a peer that is banned,
// pruned or gone. The other rooms use these instead of editing SyncState (p2p/tables.h).
//
//   record_peer_tip(peer, tip);                 // every Tip a session receives
//   if (in_priority_set(addr)) ...
//   forget_sync_peer(addr);                     // the peer is banned or pruned
//
// Each operation takes the table's lock for its own span; only
// priority_drop_own_and_banned takes other locks under it (as the tables' lock order allows).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "p2p/frames/msg.h"
#include "p2p/tables.h"

namespace varnok {

bool in_priority_set(const std::string& addr);
void priority_insert(std::string addr);
// The set's members, in no particular order.
std::vector<std::string> priority_set_snapshot();
// Drops the node's own addresses and the banned ones from the set.
void priority_drop_own_and_banned();

// The peer's Tip, heard now; the first LOCATOR_KEPT pairs of its locator are kept.
void record_peer_tip(const std::string& addr, const msg::Tip& tip);

struct HeardTip {
    std::string addr;
    uint64_t height = 0;
    Instant heard_at;
};
// Every tip heard, in the table's order.
std::vector<HeardTip> heard_tips();

// A banned peer's place in the priority set, its tip, failures and cool-down.
void forget_banned_peer(const std::string& addr);
// All a banned peer leaves behind, and the source and download it served.
void forget_sync_peer(const std::string& addr);
// A peer whose session ended: its tip, and the source and download it served.
void sync_peer_gone(const std::string& addr);

}  // namespace varnok
