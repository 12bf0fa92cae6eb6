/*
 * Answers console queries without writing to the store. The balance listing joins three sources by
 * address: stored balances, rewards queued by height above last_height, and the pool's pending
 * spends. The transaction lookups share one walk over the main chain from the tip down, and their
 * visitor decides when it stops. They use no transaction index, so a search for an unknown id
 * reads the chain down to its lowest entry.
 */
#include "chain/queries.h"

#include <rocksdb/db.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <unordered_map>

#include "canonical.h"
#include "chain/maintenance.h"
#include "pool/pool.h"
#include "state/state.h"
#include "wire.h"

namespace varnok {

namespace {

Atoms sat_add(Atoms a, Atoms b) {
    Atoms s = a + b;
    return s < a ? ~static_cast<Atoms>(0) : s;
}

ByteView view(const rocksdb::Slice& s) {
    return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

rocksdb::Slice slice(const Bytes& b) {
    return rocksdb::Slice(reinterpret_cast<const char*>(b.data()), b.size());
}

// Rewards at or below last_height no longer count as pending, so a last height of 500 gives 501.
// The maximum stays as it is, since adding 1 would wrap to 0 and bring old entries back in.
uint64_t first_height_above(std::optional<uint64_t> last) {
    if (!last) return 1;
    return *last == UINT64_MAX ? *last : *last + 1;
}

// Visits the main chain's coinbases and transfers from the tip down, coinbase first within a
// block; the visitor returns false to stop.
void walk_main_chain(Storage& store, const std::function<bool(const ChainTxInfo&)>& visit) {
    auto last = store.last_height_or_absent();
    if (!last) return;
    // Heights without a main_index entry are skipped, so only the entries are visited.
    for (auto h = main_height_at_or_below(store, *last); h;
         h = *h == 0 ? std::nullopt : main_height_at_or_below(store, *h - 1)) {
        auto hash = store.get_main_hash_at_or_absent(*h);
        if (!hash) continue;
        // The block is looked up by its hash first and by height only when that finds nothing. If
        // both fail, the height is skipped and the walk goes on, so a gap does not hide older
        // blocks.
        auto block = store.get_block_by_hash_or_absent(*hash);
        if (!block) block = store.load_block_or_absent(*h);
        if (!block) continue;
        if (block->txs.empty()) continue;
        auto meta = store.get_meta_or_absent(*hash);
        const uint64_t time = meta ? meta->timestamp : 0;
        const uint64_t height = block->header.height;

        const Bytes& cbraw = block->txs[0];
        // The entry must have the exact length and decode with no bytes left over. One that fails
        // is passed over, but the block's transfers are still visited.
        if (cbraw.size() == 73) {
            ByteView c(cbraw.data(), cbraw.size());
            if (auto cb = dec_v1<CoinbaseTx>(c); cb && c.empty()) {
                // Reward and fees are reported together as the amount: reward 50 with fees 3 gives
                // amount 53 and fee 0. There is no sender, so `from` stays empty.
                ChainTxInfo info{
                    id_v1(*cb), sat_add(cb->reward, cb->fees), 0, height, time, std::nullopt,
                    cb->miner,  ChainTxKind::Coinbase};
                if (!visit(info)) return;
            }
        }
        // Transfers are visited in their stored order, so results run newest first by block but
        // not within one block.
        for (size_t i = 1; i < block->txs.size(); ++i) {
            const Bytes& raw = block->txs[i];
            if (raw.size() != 203) continue;
            ByteView c(raw.data(), raw.size());
            auto tx = dec_v1<TransferTx>(c);
            if (!tx || !c.empty()) continue;
            ChainTxInfo info{id_v1(*tx), tx->amount, tx->fee, height,
                             time,       tx->from,   tx->to,  ChainTxKind::Transfer};
            if (!visit(info)) return;
        }
    }
}

}  // namespace

std::expected<std::vector<BalanceRow>, std::string> list_balances(Storage& store, uint64_t limit) {
    // Returns before the balance family is looked up, so a limit of 0 succeeds even when that
    // family is missing.
    if (limit == 0) return std::vector<BalanceRow>{};
    rocksdb::ColumnFamilyHandle* cf_b = store.cf_handle(CF_STATE_BALANCES);
    if (!cf_b) return std::unexpected(std::string("CF_BAL not found"));

    std::vector<std::pair<H256, Atoms>> balances;
    {
        std::unique_ptr<rocksdb::Iterator> it(
            store.db()->NewIterator(rocksdb::ReadOptions(), cf_b));
        for (it->SeekToFirst(); it->Valid(); it->Next()) {
            if (it->key().size() != 32) continue;
            auto bal = decode_balance(view(it->value()));
            // One corrupted balance fails the whole listing rather than leaving its address out
            // unnoticed.
            if (!bal) return std::unexpected(std::string(CORRUPTED_BALANCE_TEXT));
            if (*bal == 0) continue;
            balances.emplace_back(H256::from_slice(view(it->key())), *bal);
        }
    }
    std::unordered_map<H256, Atoms> pending;
    // Remembers the order in which addresses first appear, because the iteration order of an
    // unordered_map is unspecified. Together with the stable sort below, this keeps rows with
    // equal amounts in a repeatable order.
    std::vector<H256> pending_order;
    if (rocksdb::ColumnFamilyHandle* cf_h = store.cf_handle(CF_PENDING_REWARDS_BY_HEIGHT)) {
        std::unique_ptr<rocksdb::Iterator> it(
            store.db()->NewIterator(rocksdb::ReadOptions(), cf_h));
        for (it->Seek(slice(encode_u64_be(first_height_above(store.last_height_or_absent()))));
             it->Valid(); it->Next()) {
            auto list = decode_addr_amount_list(view(it->value()));
            if (!list) continue;
            for (const AddrAmount& e : *list) {
                if (e.amount == 0) continue;
                auto [pos, fresh] = pending.try_emplace(e.addr, 0);
                if (fresh) pending_order.push_back(e.addr);
                pos->second = sat_add(pos->second, e.amount);
            }
        }
    }

    // One pass over the pool gives every sender's pending spends.
    const std::unordered_map<H256, Atoms> all_spends = mempool_pending_spends(store);
    std::vector<BalanceRow> rows;
    std::unordered_map<H256, bool> has_balance;
    for (const auto& [addr, bal] : balances) {
        auto found = all_spends.find(addr);
        const Atoms spends = found == all_spends.end() ? Atoms{0} : found->second;
        BalanceRow r;
        r.address = addr;
        // Pending spends lower only `available`. With balance 10, spends 4 and pending 5 the row
        // shows 6 available and a total of 15; with spends of 12 it shows 0 available and the same
        // total.
        r.available = bal > spends ? bal - spends : 0;
        auto p = pending.find(addr);
        r.pending = p == pending.end() ? 0 : p->second;
        r.total = sat_add(bal, r.pending);
        rows.push_back(r);
        has_balance[addr] = true;
    }
    // Adds addresses that have queued rewards but no non-zero balance. Those that already have a
    // row are skipped, as their pending amount is included there.
    for (const H256& addr : pending_order) {
        if (has_balance.contains(addr)) continue;
        rows.push_back(BalanceRow{addr, 0, pending[addr], pending[addr]});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const BalanceRow& a, const BalanceRow& b) {
        if (a.total != b.total) return a.total > b.total;
        return a.available > b.available;
    });
    // The cut comes after the sort, so the limit keeps the largest totals and not the first keys
    // in the database.
    if (rows.size() > limit) rows.resize(limit);
    return rows;
}

// Prefers the by-address index and scans the by-height queue only when the address's list is
// missing, unreadable or undecodable. A list that decodes is final, even if nothing in it lies
// above last_height and the result is empty. The index path returns entries as stored, while the
// scan adds up the address's amounts at each height: 5 and 7 at height 510 become one pair (510,
// 12).
std::vector<std::pair<uint64_t, Atoms>> list_pending_rewards(Storage& store, const H256& addr) {
    const uint64_t cur = store.last_height_or_absent().value_or(0);
    std::vector<std::pair<uint64_t, Atoms>> out;
    if (store.cf_handle(CF_PENDING_REWARDS_BY_ADDR)) {
        auto raw = store.get(CF_PENDING_REWARDS_BY_ADDR, addr.view());
        if (raw && *raw) {
            if (auto list = decode_reward_by_addr_list(**raw)) {
                for (const RewardByAddrEntry& e : *list)
                    if (e.height > cur) out.emplace_back(e.height, e.amount);
                std::stable_sort(out.begin(), out.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
                return out;
            }
        }
    }
    rocksdb::ColumnFamilyHandle* cf_h = store.cf_handle(CF_PENDING_REWARDS_BY_HEIGHT);
    if (!cf_h) return out;
    std::unique_ptr<rocksdb::Iterator> it(store.db()->NewIterator(rocksdb::ReadOptions(), cf_h));
    const uint64_t start = cur == UINT64_MAX ? cur : cur + 1;
    for (it->Seek(slice(encode_u64_be(start))); it->Valid(); it->Next()) {
        auto h = decode_u64_be(view(it->key()));
        if (!h) continue;
        auto list = decode_addr_amount_list(view(it->value()));
        if (!list) continue;
        Atoms sum = 0;
        for (const AddrAmount& e : *list)
            if (e.addr == addr) sum = sat_add(sum, e.amount);
        if (sum != 0) out.emplace_back(*h, sum);
    }
    return out;
}

std::optional<ChainTxInfo> find_tx_by_id(Storage& store, const H256& id) {
    std::optional<ChainTxInfo> found;
    // Returning true continues the walk, so the first match from the tip ends it.
    walk_main_chain(store, [&](const ChainTxInfo& info) {
        if (info.id != id) return true;
        found = info;
        return false;
    });
    return found;
}

std::vector<ChainTxInfo> address_activity_scan(Storage& store, const H256& addr, uint64_t n) {
    std::vector<ChainTxInfo> out;
    // Needed because the visitor adds a match before it compares the size with n; without this
    // check, n = 0 could return one item.
    if (n == 0) return out;
    walk_main_chain(store, [&](const ChainTxInfo& info) {
        // A transfer from an address to itself meets both conditions but is listed once. An empty
        // `from`, as on a coinbase, never equals an address.
        if (info.to == addr || info.from == addr) out.push_back(info);
        return out.size() < n;
    });
    return out;
}

}  // namespace varnok
