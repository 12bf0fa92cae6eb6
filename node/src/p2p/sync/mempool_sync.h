// Pending operations between peers: admission of items a peer sent, the snapshot a peer asks
// for with GetMempool, and whether this node should ask a peer for one.
//
//   if (admit_peer_item(store, PoolKind::Tx, raw) == PeerItem::Added) broadcast_msg(...);
//   auto snap = build_mempool_snapshot(store, 256, 262144);
//
// Each call reads and writes the pool's in-memory copy (pool/pool.h); safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>

#include "p2p/frames/msg.h"
#include "p2p/tables.h"
#include "pool/pool.h"

namespace varnok {

// Largest raw length of a relayed transfer, public message and private message.
inline constexpr size_t MAX_RELAY_TX = 1001;
inline constexpr size_t MAX_RELAY_PUB = 1201;
inline constexpr size_t MAX_RELAY_PRIV = 1601;

// Whether the length lies in 1..=max for the kind.
bool relay_size_ok(PoolKind kind, size_t len);

// Submit the bytes to the pool's admission; the template is marked stale on success. Only a
// newly added item is relayed; a faulty one (failing the item's own checks: decoding,
// size, signature) counts against its sender.
enum class PeerItem { Added, Known, Refused, Faulty };
PeerItem admit_peer_item(Storage& store, PoolKind kind, ByteView raw);

// False during an active download; else whether the peer is at most VARNOK_MEMPOOL_MAX_BEHIND
// blocks above the best tip.
bool mempool_behind(Storage& store, uint64_t peer_height);

// The three pending lists in stored order within one item cap (at least 1) and one byte cap
// (at least 1024); a list that meets a cap is left for the next one.
msg::MempoolSnapshot build_mempool_snapshot(Storage& store, uint64_t item_cap, uint64_t byte_cap);

// The GetMempool this node sends, and the answer to a peer's.
msg::GetMempool mempool_request();
msg::MempoolSnapshot answer_get_mempool(Storage& store, const msg::GetMempool& req);
// Whether a session answers a GetMempool that arrives at `now`, given when it last answered
// one: at most one per VARNOK_MEMPOOL_ANSWER_MIN_MS (5 s); one that is answered sets
// `last_answer`. The others are dropped without a reply or a penalty.
bool mempool_answer_due(std::optional<Instant>& last_answer, Instant now);

// Admits every item of the right length the rate limit lets through; nothing is relayed.
void admit_snapshot(Storage& store, const std::string& peer_addr, const msg::MempoolSnapshot& s);

}  // namespace varnok
