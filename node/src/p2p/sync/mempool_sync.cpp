/*
 * Moves pending operations between the pool and a peer, in both directions. Incoming items pass a
 * length check and the rate limit before the pool's admission judges them, while outgoing
 * snapshots are copied from the pool under an item cap and a byte cap. The caps a peer asks for
 * are first cut to this node's own settings.
 */
#include "p2p/sync/mempool_sync.h"

#include <algorithm>
#include <limits>

#include "p2p/peers/limits.h"
#include "p2p/sync/sync.h"
#include "p2p/sync/template_stale.h"
#include "p2p/tunables.h"

namespace varnok {

bool relay_size_ok(PoolKind kind, size_t len) {
    size_t max = kind == PoolKind::Tx    ? MAX_RELAY_TX
                 : kind == PoolKind::Pub ? MAX_RELAY_PUB
                                         : MAX_RELAY_PRIV;
    return len >= 1 && len <= max;
}

namespace {

PeerItem admitted(const AdmitResult& r) {
    // An error is split by blame: a fault of the item itself gives Faulty, any other error
    // Refused. Neither touches the stale flag.
    if (!r) return is_item_fault(r.error()) ? PeerItem::Faulty : PeerItem::Refused;
    template_stale_flag.store(true);
    return *r == Admission::Added ? PeerItem::Added : PeerItem::Known;
}

}  // namespace

PeerItem admit_peer_item(Storage& store, PoolKind kind, ByteView raw) {
    return admitted(add_pending(store, kind, raw));
}

bool mempool_behind(Storage& store, uint64_t peer_height) {
    if (download_state().peer) return false;
    uint64_t ours = best_tip_of(store).first;
    // A peer at or below our height counts as 0 ahead, since the unsigned subtraction would
    // otherwise wrap to a huge distance.
    uint64_t ahead = peer_height > ours ? peer_height - ours : 0;
    return ahead <= MEMPOOL_MAX_BEHIND.get();
}

msg::MempoolSnapshot build_mempool_snapshot(Storage& store, uint64_t item_cap, uint64_t byte_cap) {
    item_cap = std::max<uint64_t>(item_cap, 1);
    byte_cap = std::max<uint64_t>(byte_cap, 1024);
    msg::MempoolSnapshot out;
    uint64_t count = 0;
    uint64_t total = 0;
    walk_pending(store, [&](PoolKind kind, ByteView raw) {
        uint64_t len = raw.size();
        // Testing len against the cap first keeps byte_cap - len from wrapping. With a cap of 1024
        // and 900 bytes taken, an item of 200 is left out because 900 > 824. Both counters run on
        // across the three lists.
        if (count >= item_cap || len > byte_cap || total > byte_cap - len) return false;
        total += len;
        ++count;
        std::vector<Bytes>& into = kind == PoolKind::Tx    ? out.txs
                                   : kind == PoolKind::Pub ? out.pubs
                                                           : out.privs;
        into.emplace_back(raw.begin(), raw.end());
        return true;
    });
    return out;
}

msg::GetMempool mempool_request() {
    return msg::GetMempool{static_cast<uint16_t>(mempool_request_items()),
                           static_cast<uint32_t>(mempool_request_bytes())};
}

msg::MempoolSnapshot answer_get_mempool(Storage& store, const msg::GetMempool& req) {
    // A request for 0 items is treated as 1, and one above our setting gets our setting.
    uint64_t items =
        std::min<uint64_t>(MEMPOOL_SNAPSHOT_MAX_ITEMS.get(), std::max<uint64_t>(req.max_items, 1));
    uint64_t bytes = std::min<uint64_t>(MEMPOOL_SNAPSHOT_MAX_BYTES.get(),
                                        std::max<uint64_t>(req.max_bytes, 1024));
    return build_mempool_snapshot(store, items, bytes);
}

bool mempool_answer_due(std::optional<Instant>& last_answer, Instant now) {
    const auto gap = std::chrono::milliseconds(MEMPOOL_ANSWER_MIN_MS.get());
    // A dropped request leaves last_answer alone, so asking repeatedly does not lengthen the wait.
    // With a gap of 5000 ms and an answer at 0 s, a request at 3 s is dropped and one at 5 s is
    // answered.
    if (last_answer && now - *last_answer < gap) return false;
    last_answer = now;
    return true;
}

void admit_snapshot(Storage& store, const std::string& peer_addr, const msg::MempoolSnapshot& s) {
    auto each = [&](PoolKind kind, const std::vector<Bytes>& items) {
        for (const Bytes& raw : items) {
            // The length is tested first, so an item of the wrong size never reaches the rate
            // limiter. A skipped item does not end the loop, and smaller ones after it may still
            // pass.
            if (!relay_size_ok(kind, raw.size()) || !rate_allow(peer_addr, raw.size())) continue;
            admit_peer_item(store, kind, raw);
        }
    };
    each(PoolKind::Tx, s.txs);
    each(PoolKind::Pub, s.pubs);
    each(PoolKind::Priv, s.privs);
}

}  // namespace varnok
