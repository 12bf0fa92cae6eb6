// The pending pool: signed transfers, public messages and private messages that were admitted
// but are not yet in a main-chain block. Each item is one record of the `pool_items` family;
// lists of the older stored form (one whole list per kind under its `meta` key) are read and
// converted once, when the pool is loaded.
//
//   auto r = add_pending(store, PoolKind::Tx, raw);
//   if (!r) report(r.error());                      // the refusal text
//   else if (*r == Admission::Added) relay(raw);    // AlreadyPending: nothing changed
//   ...
//   mempool_flush(store);                           // at a clean exit
//
// The pool keeps a decoded copy of the three lists per store, loaded at first use (the chain
// loads it at opening). Admissions, evictions, removals and expiry change the copy under the
// pool lock; readers (`get_pending*`, `walk_pending`, the figures) read the latest copy
// without taking the lock, so they never wait for an admission or a block application.
//
// A change writes what it changed: the records of the items it added, deletes of those it
// removed. Outside a block transaction the changes are coalesced: a writer thread stores them
// in one synced write 100 ms later at the earliest, and no faster than the write budget
// (VARNOK_POOL_WRITE_BPS, 8 MiB a second of disk writes). A block's commit stores its own
// changes (included items, re-admissions, expiry) after the ones not yet written, so that
// the stored pool is always a state it passed through. `mempool_persist` stores the changes
// synced at once, `mempool_flush` (and closing the store) too. A process killed between two
// writes loses the changes of that interval only (peers relay them again); the console
// persists the user's own items before it reports them queued.
//
// Inside a block transaction the owner thread's changes stay unpublished until the commit
// write succeeds and are undone when the transaction is abandoned or fails; until then other
// threads read the committed pool.
//
// Locking. Lock order: a lock is taken only while holding none of those after it.
//
//     block-apply lock -> pool lock -> persist mutex -> wake mutex -> dirty mutex | snap mutex
//
// and all of them before the store's own locks (a store call is fine under any of them).
// - pool lock: one plain mutex per process (`lock_pool`); every change holds it, so two never
//   interleave. It guards each store's pool with its indexes and a block transaction's undo
//   copy and changes.
// - persist mutex (per store): one writer of the records at a time; a commit holds it from
//   before its write to the end of its transaction.
// - wake mutex (per store): the writer thread's wake-ups and its stop.
// - dirty mutex (per store): the changes not yet stored and their counts; bookkeeping only.
// - snap mutex (per store): the published lists; held only to copy a pointer.
// Readers (`get_pending*`, `walk_pending`, the figures) take the snap mutex alone.
//
// A block application takes the pool lock after the block-apply lock, begins the block
// transaction with `begin_block_txn_holding`, passing the lock it holds, and holds it until the
// transaction is committed or abandoned, so that no admission interleaves with it. The pool's
// changes on that thread during the transaction run under the passed lock instead of taking
// it again; the lock is not recursive, so a thread that holds it and calls the pool otherwise
// waits for itself. Code that holds the pool lock never takes the block-apply lock. While
// another thread owns an active block transaction, a change from this thread fails with the
// store's refusal text.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/records.h"
#include "storage/storage.h"
#include "types.h"
#include "util/thread_safety.h"

namespace varnok {

// Which list holds an item; the numbers index the three lists.
enum class PoolKind : uint8_t { Tx = 0, Pub = 1, Priv = 2 };

// Outcome of a successful admission.
enum class Admission {
    Added,           // appended to its list
    AlreadyPending,  // an identical item was pending already; nothing written
};
using AdmitResult = std::expected<Admission, std::string>;
using PoolResult = std::expected<void, std::string>;

// The pool lock, held; see the lock order above.
using PoolLock = UniqueLock;
PoolLock lock_pool();
// Begins the store's block transaction (begin_block_txn) while `held`, from lock_pool, is
// held; until the transaction ends, the pool's changes, reads and commit on this thread run
// under it.
std::expected<BlockTxnGuard, std::string> begin_block_txn_holding(Storage& store,
                                                                  const PoolLock& held);

// Loads the store's copy of the pool now (else at first use).
void mempool_load(Storage& store);
// Stores every list changed since it was last stored, at once; the console calls it at a
// clean exit (closing the store does it too). Refused while a block transaction is active.
std::expected<void, std::string> mempool_flush(Storage& store);
// Every change made before the call is stored with a synced write when it returns: now, or
// by the commit of a block transaction that another thread holds (waited for, up to 30 s).
// The console calls it before it reports the user's own item as queued.
std::expected<void, std::string> mempool_persist(Storage& store);

// --- raw state reads used by admission (absent or of another length reads as 0 or none;
// a failed read also gives 0 or none) ---
Atoms balance_or_zero(Storage& store, const H256& addr);
uint64_t nonce_or_zero(Storage& store, const H256& addr);
std::optional<H256> channel_owner_of(Storage& store, ByteView name);

// --- the lists ---
// Admission order. Items converted from a list of bare byte strings have the `last_height` of
// their conversion. Each copies the whole list; `walk_pending` copies nothing.
std::vector<PendingItem> get_pending(Storage& store, PoolKind kind);
// The three lists at one moment.
struct PendingLists {
    std::vector<PendingItem> tx;
    std::vector<PendingItem> pub;
    std::vector<PendingItem> priv;
};
PendingLists get_pending_all(Storage& store);
// The raw bytes of the three lists at one moment, each list in stored order, to `f(kind,
// raw)` without copying them; `f` returns false to skip the rest of that list. The bytes
// stay valid only during the call.
void walk_pending(Storage& store, const std::function<bool(PoolKind, ByteView)>& f);
// The items as stored (the records alone, as the next loading reads them), each list in
// admission order; the error text of a failed read.
std::expected<PendingLists, std::string> read_stored_pool(Storage& store);
// Replace a whole list.
PoolResult put_pending(Storage& store, PoolKind kind, const std::vector<PendingItem>& items);

// --- admission: the checks in order, the first failure's text returned ---
AdmitResult add_pending(Storage& store, PoolKind kind, ByteView raw);
// Whether an admission failure is one of the item's own checks (decoding, left-over bytes,
// size, signature, channel text): no node passes such an item on, so it is a fault of its
// sender. The other failures depend on the state and may meet an honest relay.
bool is_item_fault(std::string_view error);

// Results of a batch admission: one per item, in the order given, and whether the pool could
// be changed at all (else the results are the judgements, and nothing changed).
struct BatchAdmission {
    std::vector<AdmitResult> tx;
    std::vector<AdmitResult> pub;
    std::vector<AdmitResult> priv;
    PoolResult written;
};
// The transfers, then the public messages, then the private messages, each admitted as its
// single admission would be after the ones before it, with the same checks and texts, under
// one hold of the pool lock.
BatchAdmission readmit_pending_batch(Storage& store, const std::vector<Bytes>& txs,
                                     const std::vector<Bytes>& pubs,
                                     const std::vector<Bytes>& privs);

// --- pool figures ---
// fee x 1000000 / raw length in 128 bits; the product saturates, a length of 0 gives 0.
Atoms fee_rate(Atoms fee, uint64_t raw_len);
// Nonce the sender's next pending item must carry: last used + 1 + its pending items.
uint64_t mempool_next_nonce(Storage& store, const H256& addr);
// What the sender's pending items take from its balance (amount + fee, or fee), saturating.
Atoms pending_spend_of(Storage& store, const H256& addr);
// Stored balance less the pending spends, 0 when they are larger.
Atoms spendable_balance(Storage& store, const H256& addr);
// Stored items over the three lists, undecodable ones included.
uint64_t mempool_count(Storage& store);
// Decodable items per sender over the three lists.
std::unordered_map<H256, uint64_t> mempool_sender_counts(Storage& store);
// pending_spend_of for every sender with pending items, from one read of the pool.
std::unordered_map<H256, Atoms> mempool_pending_spends(Storage& store);

// --- victims, eviction, removal, expiry ---
// One decodable pending item as the victim search sees it.
struct MempoolCandidate {
    H256 sender;
    Atoms fee_rate = 0;
    uint64_t raw_len = 0;
    Bytes raw;
    PoolKind kind = PoolKind::Tx;
};
// The item a full pool evicts first, read from the victim index admission uses: the lowest
// decodable item in the victim order (lower fee rate, then shorter raw bytes, then lower
// SHA-256d of the bytes; the first listed of equal ones, the lists in kind order); none
// without decodable items. Takes the pool lock.
std::optional<MempoolCandidate> mempool_victim(Storage& store);
// The same among one sender's items: the one its per-address limit evicts first.
std::optional<MempoolCandidate> mempool_victim_of(Storage& store, const H256& addr);
// Removes every item of the kind's list equal to raw (their records are deleted).
PoolResult mempool_evict(Storage& store, PoolKind kind, ByteView raw);
// Drop the given raw items from a list (their records are deleted).
PoolResult remove_pending_raws(Storage& store, PoolKind kind, const std::vector<Bytes>& raws);
// Drops the stored items that admission would refuse now, judged one sender at a time in
// nonce order: undecodable, a bad signature, a nonce already used on the chain or out of
// sequence, spends beyond the balance, a post to a channel owned by another, an identical
// item already kept, more than a sender's cap. The others keep their order and heights. The
// signature checks, and the judgement of the senders, run on every hardware thread.
// Start-up maintenance runs it once.
PoolResult mempool_readmit_stored(Storage& store);
// Keeps items admitted at height h - 12 or later (all when h < 12) in every list; the
// records of the others are deleted.
PoolResult mempool_gc(Storage& store, uint64_t height);

}  // namespace varnok
