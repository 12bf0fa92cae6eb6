// Start-up maintenance, run once at every start before the network: the main-chain index is
// cut back to the highest consistent block (removing a journal marker left by an interrupted
// block application), matured rewards still queued are credited, the by-address reward index
// is rebuilt from the by-height one, old pending items expire and those that admission would
// refuse now (already in the chain, no longer covered, badly signed) are dropped.
//
//   if (auto r = run_startup_maintenance(*chain); !r)
//       std::cerr << "[startup] repair indexes/mempool failed: " << r.error() << "\n";
//
// Thread safety: main thread only, while nothing else uses the store.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "chain/chain.h"
#include "storage/storage.h"

namespace varnok {

// The highest height at or below `h` that has a main_index entry, read straight from the
// database; none when there is none. Walks down the index skip the heights without an entry,
// so a damaged last_height costs only the entries that exist.
std::optional<uint64_t> main_height_at_or_below(Storage& store, uint64_t h);

// Brings main_index, best_tip and last_height back to the highest valid main-chain block.
std::expected<void, std::string> repair_chain_indexes(Storage& store);
// Credits rewards queued at heights up to last_height - 128 that are still queued.
std::expected<void, std::string> sweep_matured_rewards(Storage& store);
// Recomputes pending_rewards_by_addr from the rewards queued above last_height.
std::expected<void, std::string> rebuild_pending_reward_indexes(Storage& store);

// The steps in order; the first error of the first three ends it, the pool's are ignored.
std::expected<void, std::string> run_startup_maintenance(Storage& store);
inline std::expected<void, std::string> run_startup_maintenance(Chain& chain) {
    return run_startup_maintenance(chain.store());
}

}  // namespace varnok
