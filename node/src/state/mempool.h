// The pending pool: signed transfers, public messages and private messages that were admitted
// but are not yet in a main-chain block. Each kind is one list stored whole under its own key
// of the `meta` family ("pending_tx", "pending_pub", "pending_priv"); nothing is kept in
// memory, every operation reads the lists from the store, changes them and writes them back.
//
//   auto r = add_pending_tx(store, raw);
//   if (!r) report(r.error());                      // the refusal text
//   else if (*r == Admission::Added) relay(raw);    // AlreadyPending: nothing changed
//
// A batch admission (`readmit_pending_batch`, used when a block is disconnected) reads the
// lists once, admits every item against them in memory and writes each changed list once.
//
// Locking. Every operation that rewrites a list (admission, eviction, removal, expiry) holds
// the pool lock for its whole read-modify-write, so two of them never interleave. The lock is
// one recursive mutex per process. Lock order:
//
//     block-apply lock  ->  pool lock  ->  Storage transaction slot
//
// A block application takes the pool lock (`lock_pool`) after the block-apply lock and before
// `begin_block_txn`, and holds it until the transaction is committed or abandoned, so that no
// admission can read the lists before the commit and write them back after it. Code that holds
// the pool lock never takes the block-apply lock. Readers (`get_pending_*` and the figures)
// take the lock too, so they see a list either before or after a rewrite, never between.
//
// While another thread owns an active block transaction, writes are refused by the store and
// an admission from this thread fails with the store's refusal text.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/records.h"
#include "storage/storage.h"
#include "types.h"

namespace varnok {

// Which list holds an item; the numbers are the `kind` of a `MempoolCandidate`.
enum class PoolKind : uint8_t { Tx = 0, Pub = 1, Priv = 2 };

// Outcome of a successful admission.
enum class Admission {
    Added,           // appended to its list
    AlreadyPending,  // an identical item was pending already; nothing written
};
using AdmitResult = std::expected<Admission, std::string>;
using PoolResult = std::expected<void, std::string>;

// Takes the pool lock; see the lock order above.
std::unique_lock<std::recursive_mutex> lock_pool();

// --- raw state reads used by admission (absent or of another length reads as 0 or none;
// a failed read also gives 0 or none) ---
Atoms get_balance(Storage& store, const H256& addr);
uint64_t get_nonce(Storage& store, const H256& addr);
std::optional<H256> channel_owner_of(Storage& store, ByteView name);

// --- the lists ---
// Stored order; an absent, unreadable or undecodable list gives an empty one. A list in the
// older form (bare byte strings) comes back with every height set to `last_height`.
std::vector<PendingItem> get_pending_tx(Storage& store);
std::vector<PendingItem> get_pending_pub(Storage& store);
std::vector<PendingItem> get_pending_priv(Storage& store);
std::vector<PendingItem> get_pending(Storage& store, PoolKind kind);
// Replace a whole list (current form, unsynced outside a block transaction).
PoolResult put_pending_tx(Storage& store, const std::vector<PendingItem>& items);
PoolResult put_pending_pub(Storage& store, const std::vector<PendingItem>& items);
PoolResult put_pending_priv(Storage& store, const std::vector<PendingItem>& items);

// --- admission: the checks in order, the first failure's text returned ---
AdmitResult add_pending_tx(Storage& store, ByteView raw);
AdmitResult add_pending_pub(Storage& store, ByteView raw);
AdmitResult add_pending_priv(Storage& store, ByteView raw);

// Results of a batch admission: one per item, in the order given, and the outcome of writing
// the lists back.
struct BatchAdmission {
    std::vector<AdmitResult> tx;
    std::vector<AdmitResult> pub;
    std::vector<AdmitResult> priv;
    PoolResult written;
};
// The transfers, then the public messages, then the private messages, each admitted as its
// single admission would be after the ones before it, with the same checks and texts, under
// one hold of the pool lock. The lists are read once and every changed list is written once
// at the end, so the stored bytes are those of the admissions one after another. The item
// results are the judgements before writing; a failed write shows in `written` only.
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
    uint8_t kind = 0;
};
// Victim order: lower fee rate, then shorter raw bytes, then lower SHA-256d of the bytes.
bool ranks_below(const MempoolCandidate& a, const MempoolCandidate& b);
// Decodable items of "pending_tx", "pending_pub", "pending_priv", in stored order.
std::vector<MempoolCandidate> mempool_candidates(Storage& store);
// Lowest candidate of the pool (first met wins ties); none without decodable items.
std::optional<MempoolCandidate> mempool_lowest_global(Storage& store);
// Lowest candidate of one sender.
std::optional<MempoolCandidate> mempool_lowest_of_sender(Storage& store, const H256& addr);
// Removes every item of the kind's list equal to raw (0 tx, 1 pub, other priv) and writes the
// list back, also when nothing matched.
PoolResult mempool_evict(Storage& store, uint8_t kind, ByteView raw);
// Drop the given raw items from a list and write it back, also when nothing changed.
PoolResult remove_pending_tx_raws(Storage& store, const std::vector<Bytes>& raws);
PoolResult remove_pending_pub_raws(Storage& store, const std::vector<Bytes>& raws);
PoolResult remove_pending_priv_raws(Storage& store, const std::vector<Bytes>& raws);
// Keeps items admitted at height h - 12 or later (all when h < 12) in every list, writing each
// list back; the first failing write ends it and is returned.
PoolResult mempool_gc(Storage& store, uint64_t height);

}  // namespace varnok
