/*
 * Extracts the sender, fee and spend the pool's indexes need from raw items, ranks items for
 * eviction, merges record changes and rebuilds a state from its lists.
 */
#include "pool/lists.h"

#include "util/signed_items.h"
#include "wire.h"

namespace varnok::pool_detail {

std::optional<ItemInfo> inspect(PoolKind kind, ByteView raw) {
    switch (kind) {
        case PoolKind::Tx:
            if (auto t = dec_whole_v1<TransferTx>(raw)) {
                return ItemInfo{t->from, t->fee, sat_add(t->amount, t->fee)};
            }
            return std::nullopt;
        case PoolKind::Pub:
            if (auto m = dec_whole_v1<PlainMsg>(raw)) return ItemInfo{m->sender, m->fee, m->fee};
            return std::nullopt;
        case PoolKind::Priv:
            if (auto m = dec_whole_v1<PrivMsg>(raw)) {
                return ItemInfo{m->from_addr, m->fee, m->fee};
            }
            return std::nullopt;
    }
    return std::nullopt;
}

VictimKey key_of(size_t kind, const PoolEntry& e) {
    // The item must be decodable: info is read unchecked.
    return VictimKey{fee_rate(e.info->fee, e.raw.size()), e.raw.size(), e.hash, kind, e.seq};
}

void merge_op(RecordOps& ops, uint64_t seq, RecordOp op) {
    auto it = ops.find(seq);
    // Once take_ops has handed out the store of item 7, none is found here and the delete is kept.
    if (!op.entry && it != ops.end() && it->second.entry) {
        ops.erase(it);
        return;
    }
    ops[seq] = std::move(op);
}

PoolState PoolState::load(const std::array<ListCopy, 3>& lists) {
    PoolState s;
    for (size_t k = 0; k < 3; ++k) {
        lists[k].for_each([&](const EntryPtr& e) {
            // Items 3 and 9 leave 10 as the next number, keeping list order ascending; add, unlike
            // append, journals nothing.
            s.next_seq_ = std::max(s.next_seq_, e->seq + 1);
            s.add(k, e);
        });
    }
    return s;
}

}  // namespace varnok::pool_detail
