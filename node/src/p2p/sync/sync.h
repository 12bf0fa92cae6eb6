// Block synchronisation: locators, the choice of the download source among the peers' tips,
// the one outstanding block request, progress, cool-downs of failing sources, the stall
// watchdog and the catch-up request. State lives in SyncState (p2p/tables.h) under its lock;
// no operation holds that lock while it takes another or reads the database. What the table
// keeps of each peer beside the download is reached through peer_state.h.
//
//   select_sync_source(chain.store());             // after every Tip and once per cycle
//   if (note_block_request(peer, next, common)) send GetBlocks{next};
//
// Safe from any thread; times come from mono_now().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "p2p/frames/msg.h"
#include "storage/storage.h"

namespace varnok {

// Most pairs of a locator that this node builds, and most pairs of a received one examined.
inline constexpr size_t LOCATOR_MAX_PAIRS = 32;
inline constexpr size_t LOCATOR_EXAMINE_MAX = LOCATOR_KEPT;

// Best-tip height and hash; fatal when either record is missing.
std::pair<uint64_t, H256> best_tip_of(Storage& store);
// Pairs from min(best height, h) down to 0 with a doubling step, at most 32, highest first;
// stops before a height the main index has no hash for.
Locator build_locator(Storage& store, uint64_t h);
Locator tip_locator(Storage& store);
// Height of the first pair (of the first 1,024) on the main chain; 0 when none is.
uint64_t find_common_height(Storage& store, const Locator& locator);
// Whether the first pair is (h, main-chain hash at h).
bool locator_head_on_main_chain(Storage& store, const Locator& locator, uint64_t h);
// A Tip of the best block with its locator.
msg::Tip best_tip_msg(Storage& store);

struct DownloadState {
    std::optional<std::string> peer;
    std::optional<uint64_t> requested_from;
};

// The key of a peer's source failures and cool-down: the IP alone for a registered inbound
// peer (so a reconnect from another port meets them), else the address text.
std::string source_key(const std::string& addr);

void select_sync_source(Storage& store);
bool is_sync_source(const std::string& addr);
bool note_block_request(const std::string& addr, uint64_t from_height, uint64_t common);
DownloadState download_state();
// A block of the download that this node did not have was stored: the only progress there is.
void note_download_progress(const std::string& addr, uint64_t height);
void clear_download(const std::string& addr);
// New failure count and the cool-down in seconds; drops the peer as source and download.
std::pair<uint32_t, uint64_t> source_cooldown(const std::string& addr);
void reset_source_failures(const std::string& addr);
// The peer's session is ending: a source that was asked for blocks and stored none since it
// became the source has failed, as if it had stalled, and another source is chosen.
void note_session_end(Storage& store, const std::string& addr);
void sync_watchdog(Storage& store);
void sync_catch_up(Storage& store);

}  // namespace varnok
