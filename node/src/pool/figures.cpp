/*
 * Answers read-only questions about the pending pool: list copies, counts, fee rates and what
 * senders are about to spend. Each function that reads the pool takes one published snapshot and
 * holds it by shared pointer, so later changes cannot alter a scan under way. The per-sender
 * figures share one scan that skips undecodable items, so their cost follows the whole pool, while
 * the total count only adds three stored counters.
 */
#include "pool/pool.h"
#include "pool/writer.h"

namespace varnok {

using namespace pool_detail;

namespace {

constexpr Atoms FEE_RATE_SCALE = 1000000;

// ---------------------------------------------------------------- readers' figures

// Scans of one snapshot; none of them decodes an item.
struct Figures {
    std::shared_ptr<const PoolLists> lists;

    template <class F>
    void for_each_decodable(F&& f) const {
        for (size_t k = 0; k < 3; ++k)
            lists->lists[k].for_each([&](const EntryPtr& e) {
                if (e->info) f(k, *e);
            });
    }
    uint64_t sender_count(const H256& addr) const {
        uint64_t n = 0;
        for_each_decodable([&](size_t, const PoolEntry& e) { n += e.info->sender == addr; });
        return n;
    }
    Atoms spend_of(const H256& addr) const {
        SpendSum sum;
        for_each_decodable([&](size_t, const PoolEntry& e) {
            if (e.info->sender == addr) sum.add(e.info->spend);
        });
        return sum.saturated();
    }
};

Figures figures(Storage& store) {
    return Figures{pool_of(store).snapshot()};
}

}  // namespace

std::vector<PendingItem> get_pending(Storage& store, PoolKind kind) {
    return pool_of(store).snapshot()->lists[static_cast<size_t>(kind)].items();
}

void walk_pending(Storage& store, const std::function<bool(PoolKind, ByteView)>& f) {
    // The local pointer keeps the raw bytes handed to f alive through all three walks.
    auto snap = pool_of(store).snapshot();
    for (PoolKind kind : ALL_KINDS)
        snap->lists[static_cast<size_t>(kind)].for_each_while(
            [&](const EntryPtr& e) { return f(kind, e->raw); });
}

PendingLists get_pending_all(Storage& store) {
    auto snap = pool_of(store).snapshot();
    return PendingLists{snap->lists[0].items(), snap->lists[1].items(), snap->lists[2].items()};
}

Atoms fee_rate(Atoms fee, uint64_t raw_len) {
    if (raw_len == 0) return 0;
    // The limit is tested by division, since the product itself could wrap. A fee of 500 over 250
    // bytes gives 500000000 / 250 = 2000000.
    Atoms scaled = fee > ATOMS_MAX / FEE_RATE_SCALE ? ATOMS_MAX : fee * FEE_RATE_SCALE;
    return scaled / raw_len;
}

uint64_t mempool_next_nonce(Storage& store, const H256& addr) {
    // A stored nonce of 4 with two pending items gives 7; at the maximum the sum stays there
    // instead of wrapping.
    return sat_add(sat_add(nonce_or_zero(store, addr), uint64_t{1}),
                   figures(store).sender_count(addr));
}

Atoms pending_spend_of(Storage& store, const H256& addr) {
    return figures(store).spend_of(addr);
}

Atoms spendable_balance(Storage& store, const H256& addr) {
    Atoms balance = balance_or_zero(store, addr);
    Atoms spends = pending_spend_of(store, addr);
    // Compared first because Atoms is unsigned and the subtraction would wrap.
    return spends > balance ? Atoms{0} : balance - spends;
}

uint64_t mempool_count(Storage& store) {
    auto snap = pool_of(store).snapshot();
    return snap->lists[0].count + snap->lists[1].count + snap->lists[2].count;
}

std::unordered_map<H256, uint64_t> mempool_sender_counts(Storage& store) {
    std::unordered_map<H256, uint64_t> counts;
    figures(store).for_each_decodable(
        [&](size_t, const PoolEntry& e) { counts[e.info->sender] += 1; });
    return counts;
}

std::unordered_map<H256, Atoms> mempool_pending_spends(Storage& store) {
    // Carries are counted while summing, so saturation is applied once per sender, at the read-out
    // below.
    std::unordered_map<H256, SpendSum> sums;
    figures(store).for_each_decodable(
        [&](size_t, const PoolEntry& e) { sums[e.info->sender].add(e.info->spend); });
    std::unordered_map<H256, Atoms> out;
    for (const auto& [addr, sum] : sums) out.emplace(addr, sum.saturated());
    return out;
}

}  // namespace varnok
