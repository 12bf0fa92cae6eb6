// Block application: the only code that begins, commits or abandons the atomic block
// transaction. Each application checks the header against its parent (a refusal there writes
// nothing), writes the journal marker, runs block acceptance inside the transaction, commits
// it as one synced write (or abandons it) and deletes the marker, all under one process-wide
// lock, so at most one block is applied at any moment.
//
//   if (auto r = apply_received_block(chain, block); !r) cool_down(peer, r.error());
//
// Thread safety: callable from any thread; callers serialise on the block-apply lock, which is
// taken before the pool lock and the store's transaction slot.
#pragma once

#include <expected>
#include <mutex>
#include <string>

#include "block.h"
#include "chain/chain.h"
#include "storage/storage.h"

namespace varnok {

// Points of a block application reported to ChainHooks::apply_probe.
enum ApplyPoint : int {
    APPLY_BEFORE_MARKER = 0,  // lock held, nothing written yet
    APPLY_AFTER_MARKER = 1,   // journal marker written
    APPLY_BEFORE_COMMIT = 2,  // block accepted inside the transaction, nothing of it stored
    APPLY_AFTER_COMMIT = 3,   // block committed, marker still present
    APPLY_AFTER_CLEAR = 4,    // marker deleted
};

// The process-wide block-apply lock.
std::mutex& block_apply_lock();

// Writes the journal marker for the block (hash, height, current best tip, start time).
std::expected<void, std::string> set_applying_block(Storage& store, const H256& hash,
                                                    uint64_t height, uint64_t now_secs);
// Deletes the journal marker.
std::expected<void, std::string> clear_applying_block(Storage& store);

// A block from a peer. The block is read in place, never copied, and left unchanged.
std::expected<void, std::string> apply_received_block(Chain& chain, const Block& block);
// This node's own block; the caller keeps it unchanged.
std::expected<void, std::string> apply_mined_block(Chain& chain, const Block& block);

}  // namespace varnok
