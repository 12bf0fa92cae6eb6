/*
 * Applies a block for two entry points that differ only in their error texts. Both go through
 * apply_block, which brackets the storage transaction with a journal marker: the marker is written
 * before the transaction starts and deleted after it ends, so a process that stops in between
 * leaves a record of the block it was working on.
 */
#include "chain/apply.h"

#include "log/log.h"
#include "pool/pool.h"

namespace varnok {

namespace {

struct ApplyTexts {
    // The first two prefixes go into returned errors; the third is only logged.
    const char* journal;
    const char* begin;
    const char* clear;
};
constexpr ApplyTexts RECEIVED_TEXTS = {
    "cannot start block journal: ", "cannot start atomic block transaction: ",
    "clear_applying_block failed: "};
constexpr ApplyTexts MINED_TEXTS = {
    "cannot start mined-block journal: ", "cannot start atomic mined-block transaction: ",
    "clear_applying_block failed after mined block: "};

void probe(Chain& chain, ApplyPoint point) {
    if (chain.hooks().apply_probe) chain.hooks().apply_probe(point);
}

std::expected<void, std::string> apply_block(Chain& chain, const Block& block,
                                             const ApplyTexts& t) {
    std::lock_guard<std::mutex> apply_guard(block_apply_lock());
    Storage& store = chain.store();
    probe(chain, APPLY_BEFORE_MARKER);
    // A block refused on its header costs no write: not even the marker.
    if (auto h = chain.check_header(block); !h) return std::unexpected(std::move(h.error()));
    const H256 hash = block.header.hash();
    // This must come before the transaction begins, so that the marker reaches the database on its
    // own and not together with the block.
    if (auto r = set_applying_block(store, hash, block.header.height, chain.system_now_secs()); !r)
        return std::unexpected(t.journal + r.error());
    probe(chain, APPLY_AFTER_MARKER);

    // No admission may read the pool lists before the commit and write them back after it.
    auto pool_guard = lock_pool();
    auto txn = begin_block_txn_holding(store, pool_guard);
    if (!txn) {
        (void)clear_applying_block(store);
        return std::unexpected(t.begin + txn.error());
    }
    if (auto r = chain.accept_block(block); !r) {
        // Abandon first, so that deleting the marker goes straight to the database.
        { BlockTxnGuard dropped = std::move(*txn); }
        if (auto c = clear_applying_block(store); !c) VLOG_WARN("varnok::p2p", t.clear + c.error());
        // The caller gets the reason for the refusal even when deleting the marker failed.
        return r;
    }
    probe(chain, APPLY_BEFORE_COMMIT);
    // A failed commit returns here with the marker still stored.
    if (auto r = commit_block_txn(std::move(*txn)); !r) return r;
    pool_guard.unlock();
    probe(chain, APPLY_AFTER_COMMIT);
    // The block is already committed, so failing to delete the marker is logged and the
    // application still counts as a success.
    if (auto c = clear_applying_block(store); !c) VLOG_WARN("varnok::p2p", t.clear + c.error());
    probe(chain, APPLY_AFTER_CLEAR);
    return {};
}

}  // namespace

std::mutex& block_apply_lock() {
    static std::mutex lock;
    return lock;
}

std::expected<void, std::string> set_applying_block(Storage& store, const H256& hash,
                                                    uint64_t height, uint64_t now_secs) {
    ApplyingBlockMarker marker;
    marker.hash = hash;
    marker.height = height;
    // Read before the block is accepted, so this is the tip it is being applied on top of.
    marker.prev_best_tip = store.get_best_tip_or_absent();
    marker.started_unix_secs = now_secs;
    return store.put(CF_META, as_bytes(META_APPLYING_BLOCK), encode_applying_marker(marker));
}

std::expected<void, std::string> clear_applying_block(Storage& store) {
    return store.del(CF_META, as_bytes(META_APPLYING_BLOCK));
}

std::expected<void, std::string> apply_received_block(Chain& chain, const Block& block) {
    return apply_block(chain, block, RECEIVED_TEXTS);
}

std::expected<void, std::string> apply_mined_block(Chain& chain, const Block& block) {
    return apply_block(chain, block, MINED_TEXTS);
}

}  // namespace varnok
