/*
 * Reads and edits the per-peer entries of the shared sync table. Every public function locks the
 * table's mutex for its whole body, and the two helpers work on the state their caller has already
 * locked. Forgetting comes in three strengths, built from those helpers: the marks kept on a peer,
 * the service it gave, or both.
 */
#include "p2p/sync/peer_state.h"

#include <algorithm>
#include <mutex>

#include "p2p/peers/books.h"

namespace varnok {

namespace {

// Call with the table locked. The source and the running download are left alone, and erasing an
// absent address does nothing.
void drop_peer_marks(SyncState& s, const std::string& addr) {
    s.priority.erase(addr);
    s.tips.erase(addr);
    s.source_failures.erase(addr);
    s.cooldown_until.erase(addr);
}

// The tip itself, and the source and download the peer served.
void drop_peer_service(SyncState& s, const std::string& addr) {
    s.tips.erase(addr);
    if (s.source == addr) s.source.reset();
    // The three download fields are cleared together, and only if this peer serves the download,
    // so losing another peer does not disturb it.
    if (s.download_peer == addr) {
        s.download_peer.reset();
        s.requested_from.reset();
        s.progress_height = 0;
    }
}

}  // namespace

bool in_priority_set(const std::string& addr) {
    auto& sync = sync_state();
    std::lock_guard lock(sync.mu);
    return sync.value.priority.contains(addr);
}

void priority_insert(std::string addr) {
    auto& sync = sync_state();
    std::lock_guard lock(sync.mu);
    sync.value.priority.insert(std::move(addr));
}

std::vector<std::string> priority_set_snapshot() {
    auto& sync = sync_state();
    std::lock_guard lock(sync.mu);
    // A copy, so the caller can walk it after the lock is released.
    return std::vector<std::string>(sync.value.priority.begin(), sync.value.priority.end());
}

void priority_drop_own_and_banned() {
    auto& sync = sync_state();
    std::lock_guard lock(sync.mu);
    // Both checks run while the table is locked, so neither may call back into a function here
    // that takes the same lock.
    std::erase_if(sync.value.priority,
                  [](const std::string& a) { return is_own_addr(a) || is_banned(a); });
}

void record_peer_tip(const std::string& addr, const msg::Tip& tip) {
    auto& sync = sync_state();
    std::lock_guard lock(sync.mu);
    // The smaller of the two sizes keeps the copy below from running past the end of a short
    // locator.
    size_t kept = std::min(tip.locator.size(), LOCATOR_KEPT);
    // A newer tip replaces the earlier one whole, so each address has one entry.
    sync.value.tips[addr] = PeerTip{Locator(tip.locator.begin(), tip.locator.begin() + kept),
                                    mono_now(), tip.height, tip.hash};
}

std::vector<HeardTip> heard_tips() {
    auto& sync = sync_state();
    std::lock_guard lock(sync.mu);
    std::vector<HeardTip> out;
    out.reserve(sync.value.tips.size());
    for (const auto& [addr, tip] : sync.value.tips) out.push_back({addr, tip.height, tip.heard_at});
    return out;
}

void forget_banned_peer(const std::string& addr) {
    auto& sync = sync_state();
    std::lock_guard lock(sync.mu);
    drop_peer_marks(sync.value, addr);
}

void forget_sync_peer(const std::string& addr) {
    auto& sync = sync_state();
    std::lock_guard lock(sync.mu);
    drop_peer_marks(sync.value, addr);
    drop_peer_service(sync.value, addr);
}

void sync_peer_gone(const std::string& addr) {
    auto& sync = sync_state();
    std::lock_guard lock(sync.mu);
    // Priority, failure count and cool-down stay, so a peer cannot shed them by reconnecting.
    drop_peer_service(sync.value, addr);
}

}  // namespace varnok
