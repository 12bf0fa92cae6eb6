// The pending pool: signed transfers, public messages and private messages that were admitted
// but are not yet in a main-chain block. Each kind is one list stored whole under its own key
// of the `meta` family ("pending_tx", "pending_pub", "pending_priv").
//
//   auto r = add_pending_tx(store, raw);
//   if (!r) report(r.error());                      // the refusal text
//   else if (*r == Admission::Added) relay(raw);    // AlreadyPending: nothing changed
//   ...
//   mempool_flush(store);                           // at a clean exit
//
// The pool keeps a decoded copy of the three lists per store, loaded at first use (the chain
// loads it at opening). Admissions, evictions, removals and expiry change the copy under the
// pool lock; readers (`get_pending_*`, the figures, the candidates) read the latest copy
// without taking the lock, so they never wait for an admission or a block application.
//
// Writes are coalesced: a change marks its list; a writer thread stores the latest bytes of
// each marked list at most 100 ms later; a block commit stores them in its transaction; and
// `mempool_flush` (and closing the store) stores them at once. The bytes stored are those
// that writing after every single operation would give. A process killed between two writes
// loses the changes of that interval only (the items are unsynced writes either way, and
// peers relay them again).
//
// Inside a block transaction the owner thread's changes go to a copy of their own, which
// becomes the pool once the commit write succeeds and is dropped when the transaction is
// abandoned or fails; until then other threads read the committed pool.
//
// Locking. Every change holds the pool lock, so two of them never interleave. The lock is one
// recursive mutex per process. Lock order:
//
//     block-apply lock  ->  pool lock  ->  Storage transaction slot
//
// A block application takes the pool lock (`lock_pool`) after the block-apply lock and before
// `begin_block_txn` and holds it until the transaction is committed or abandoned, so that no
// admission interleaves with it. Code that holds the pool lock never takes the block-apply
// lock. While another thread owns an active block transaction, a change from this thread
// fails with the store's refusal text.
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

// Loads the store's copy of the pool now (else at first use).
void mempool_load(Storage& store);
// Stores every list changed since it was last stored, at once; the console calls it at a
// clean exit (closing the store does it too). Refused while a block transaction is active.
std::expected<void, std::string> mempool_flush(Storage& store);

// --- raw state reads used by admission (absent or of another length reads as 0 or none;
// a failed read also gives 0 or none) ---
Atoms get_balance(Storage& store, const H256& addr);
uint64_t get_nonce(Storage& store, const H256& addr);
std::optional<H256> channel_owner_of(Storage& store, ByteView name);

// --- the lists ---
// Stored order; an absent, unreadable or undecodable list gives an empty one. A list in the
// older form (bare byte strings) comes back with every height set to `last_height` as of
// loading.
std::vector<PendingItem> get_pending_tx(Storage& store);
std::vector<PendingItem> get_pending_pub(Storage& store);
std::vector<PendingItem> get_pending_priv(Storage& store);
std::vector<PendingItem> get_pending(Storage& store, PoolKind kind);
// The three lists at one moment.
struct PendingLists {
    std::vector<PendingItem> tx;
    std::vector<PendingItem> pub;
    std::vector<PendingItem> priv;
};
PendingLists get_pending_all(Storage& store);
// Replace a whole list.
PoolResult put_pending_tx(Storage& store, const std::vector<PendingItem>& items);
PoolResult put_pending_pub(Storage& store, const std::vector<PendingItem>& items);
PoolResult put_pending_priv(Storage& store, const std::vector<PendingItem>& items);

// --- admission: the checks in order, the first failure's text returned ---
AdmitResult add_pending_tx(Storage& store, ByteView raw);
AdmitResult add_pending_pub(Storage& store, ByteView raw);
AdmitResult add_pending_priv(Storage& store, ByteView raw);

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
// Removes every item of the kind's list equal to raw (0 tx, 1 pub, other priv); the list is
// stored again, also when nothing matched.
PoolResult mempool_evict(Storage& store, uint8_t kind, ByteView raw);
// Drop the given raw items from a list; it is stored again, also when nothing changed.
PoolResult remove_pending_tx_raws(Storage& store, const std::vector<Bytes>& raws);
PoolResult remove_pending_pub_raws(Storage& store, const std::vector<Bytes>& raws);
PoolResult remove_pending_priv_raws(Storage& store, const std::vector<Bytes>& raws);
// Keeps items admitted at height h - 12 or later (all when h < 12) in every list; every list
// is stored again.
PoolResult mempool_gc(Storage& store, uint64_t height);

}  // namespace varnok
