/*
 * Makes the store consistent at start-up, before anything else uses it. The repair walks down the
 * main index from last_height to the first block whose records agree, drops the entries above it
 * and rewrites best_tip and last_height. The sweep and the by-address rebuild both take their
 * height limits from that last_height, so they must run after the repair. The sweep moves old
 * queued rewards into balances in one batch, and the rebuild derives the by-address index from
 * what the by-height queue still holds above last_height.
 */
#include "chain/maintenance.h"

#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "log/log.h"
#include "pool/pool.h"
#include "state/state.h"

namespace varnok {

namespace {

constexpr uint64_t SWEEP_MARGIN = 128;

// The slice only borrows the bytes. Passing a temporary such as slice(encode_u64_be(h)) straight
// into a call works because the temporary lives until that call ends; a slice of one kept in a
// variable would dangle.
rocksdb::Slice slice(const Bytes& b) {
    return rocksdb::Slice(reinterpret_cast<const char*>(b.data()), b.size());
}
rocksdb::Slice slice(const H256& h) {
    return rocksdb::Slice(reinterpret_cast<const char*>(h.data()), 32);
}
ByteView view(const rocksdb::Slice& s) {
    return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Unsigned wraparound shows as a sum below an operand: with a one under the maximum and b = 5, s
// becomes 3 and the maximum is returned.
Atoms sat_add(Atoms a, Atoms b) {
    Atoms s = a + b;
    return s < a ? ~static_cast<Atoms>(0) : s;
}

// A missing, unreadable or undecodable marker all give 0, so the sweep then starts again from
// height 1.
uint64_t swept_to(Storage& store) {
    auto raw = store.get(CF_META, as_bytes(META_MATURITY_SWEPT_TO));
    if (!raw || !*raw) return 0;
    return decode_u64_be(**raw).value_or(0);
}

std::expected<void, std::string> put_swept_to(Storage& store, uint64_t h) {
    return store.put(CF_META, as_bytes(META_MATURITY_SWEPT_TO), encode_u64_be(h));
}

// A record that exists but cannot be read or decoded ends the process: only a missing one
// may be repaired, as cutting the chain back over damage would leave the state of a later
// height under an earlier tip.
template <class T>
std::optional<T> present_or_die(std::expected<std::optional<T>, std::string> r) {
    if (!r) fatal(r.error());
    return std::move(*r);
}

// Tests one height against its own records and against the index entry directly below; it does not
// follow the chain further down. Height 0 has no parent to compare. hash_out is written only when
// the result is true, and a record that cannot be read ends the process instead of returning
// false.
bool height_is_valid(Storage& store, uint64_t h, H256& hash_out) {
    auto hash = present_or_die(store.read_main_hash_at(h));
    if (!hash) return false;
    auto block = present_or_die(store.read_block_by_hash(*hash));
    if (!block) return false;
    auto meta = present_or_die(store.read_meta(*hash));
    if (!meta) return false;
    if (meta->height != h || block->header.height != h) return false;
    if (block->header.hash() != *hash) return false;
    if (h != 0) {
        auto parent = present_or_die(store.read_main_hash_at(h - 1));
        if (!parent || meta->prev != *parent || block->header.prev_hash != *parent) return false;
    }
    hash_out = *hash;
    return true;
}

// Heights of the main_index entries from `from` to `to` inclusive, ascending.
std::vector<uint64_t> main_heights_between(Storage& store, uint64_t from, uint64_t to) {
    // The heights are collected first so that the caller deletes entries only after the iterator
    // is gone. Big-endian keys sort in numeric order (255 before 256), which is why the scan can
    // stop at the first height past `to`.
    std::vector<uint64_t> out;
    rocksdb::ColumnFamilyHandle* cf = store.cf_handle(CF_MAIN_INDEX);
    if (!cf || from > to) return out;
    std::unique_ptr<rocksdb::Iterator> it(store.db()->NewIterator(rocksdb::ReadOptions(), cf));
    for (it->Seek(slice(encode_u64_be(from))); it->Valid(); it->Next()) {
        auto h = decode_u64_be(view(it->key()));
        if (!h) continue;
        if (*h > to) break;
        out.push_back(*h);
    }
    return out;
}

}  // namespace

// SeekForPrev lands on the last key not above h: with entries 0 to 5 and 9, asking for 8 gives 5.
// Callers walk downwards by asking again with the result minus 1, and must stop at 0 themselves.
std::optional<uint64_t> main_height_at_or_below(Storage& store, uint64_t h) {
    rocksdb::ColumnFamilyHandle* cf = store.cf_handle(CF_MAIN_INDEX);
    if (!cf) return std::nullopt;
    std::unique_ptr<rocksdb::Iterator> it(store.db()->NewIterator(rocksdb::ReadOptions(), cf));
    // Keys of another length sort among the height keys; they are stepped over.
    for (it->SeekForPrev(slice(encode_u64_be(h))); it->Valid(); it->Prev())
        if (auto found = decode_u64_be(view(it->key()))) return found;
    return std::nullopt;
}

std::expected<void, std::string> repair_chain_indexes(Storage& store) {
    // A missing last_height counts as 0, so only an entry at height 0 can then be tested. Entries
    // above last_height are neither examined nor removed.
    const uint64_t end = present_or_die(store.read_last_height()).value_or(0);
    std::optional<uint64_t> valid;
    H256 hash;
    // A height without a main_index entry is never valid, so only the entries are tested.
    for (auto h = main_height_at_or_below(store, end); h;
         h = *h == 0 ? std::nullopt : main_height_at_or_below(store, *h - 1)) {
        if (height_is_valid(store, *h, hash)) {
            valid = *h;
            break;
        }
    }
    // Nothing is written here and success is returned, so the later maintenance steps still run on
    // the stored last_height.
    if (!valid) {
        std::fputs("[storage] repair_chain_indexes: no valid canonical block found\n", stderr);
        return {};
    }
    // Example: last_height is 120, heights 120 and 119 fail and 118 passes. Entries 119 and 120
    // go, and best_tip and last_height are set to block 118. The comparison also keeps *valid + 1
    // from overflowing.
    if (*valid < end)
        for (uint64_t h : main_heights_between(store, *valid + 1, end))
            (void)store.del_main_hash_at(h);
    if (auto r = store.put(CF_BEST_TIP, as_bytes(BEST_TIP_KEY), hash.view()); !r) return r;
    if (auto meta = store.get_meta_or_absent(hash))
        if (auto r = store.put(CF_META, as_bytes(META_LAST_HEIGHT), encode_u64_be(meta->height));
            !r)
            return r;
    (void)store.del(CF_META, as_bytes(META_APPLYING_BLOCK));
    return {};
}

std::expected<void, std::string> sweep_matured_rewards(Storage& store) {
    const uint64_t last = store.last_height_or_absent().value_or(0);
    // With last_height 500 the bound is 372, so heights 373 to 500 are left alone. Below the
    // margin the bound is 0, which avoids unsigned underflow and leaves nothing to sweep.
    const uint64_t bound = last >= SWEEP_MARGIN ? last - SWEEP_MARGIN : 0;
    const uint64_t swept = swept_to(store);
    // The marker may be ahead of the bound after last_height has dropped. It is then lowered to
    // the bound, so that heights reached again later are looked at again.
    if (swept >= bound) {
        (void)put_swept_to(store, bound);
        return {};
    }
    rocksdb::ColumnFamilyHandle* cf_h = store.cf_handle(CF_PENDING_REWARDS_BY_HEIGHT);
    if (!cf_h) return std::unexpected(std::string("CF_PEND_H missing"));
    rocksdb::ColumnFamilyHandle* cf_a = store.cf_handle(CF_PENDING_REWARDS_BY_ADDR);
    if (!cf_a) return std::unexpected(std::string("CF_PEND_A missing"));
    rocksdb::ColumnFamilyHandle* cf_b = store.cf_handle(CF_STATE_BALANCES);
    if (!cf_b) return std::unexpected(std::string("CF_BAL missing"));
    rocksdb::DB* db = store.db();

    // Credits are summed per address before any balance is read, because db->Get does not see puts
    // still waiting in the batch. A balance of 10 with rewards 5 and 7 must become a single put of
    // 22; two separate puts would each start from 10 and the last would win.
    std::unordered_map<H256, Atoms> credits;
    std::vector<Bytes> keys;
    {
        std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions(), cf_h));
        const Bytes start = encode_u64_be(swept == UINT64_MAX ? swept : swept + 1);
        for (it->Seek(slice(start)); it->Valid(); it->Next()) {
            auto h = decode_u64_be(view(it->key()));
            if (!h) continue;
            if (*h > bound) break;
            // A list that does not decode is skipped whole: it is not credited, and its key stays
            // in the queue. A list holding only zero amounts credits nothing, but its key is still
            // deleted.
            auto list = decode_addr_amount_list(view(it->value()));
            if (!list) continue;
            for (const AddrAmount& e : *list)
                if (e.amount != 0) credits[e.addr] = sat_add(credits[e.addr], e.amount);
            keys.push_back(encode_u64_be(*h));
        }
    }
    if (credits.empty() && keys.empty()) {
        (void)put_swept_to(store, bound);
        return {};
    }

    rocksdb::WriteBatch batch;
    for (const auto& [addr, credit] : credits) {
        std::string value;
        auto s = db->Get(rocksdb::ReadOptions(), cf_b, slice(addr), &value);
        // A balance that cannot be read is never overwritten with a credit.
        if (!s.ok() && !s.IsNotFound()) return std::unexpected(s.ToString());
        // An address without a balance record starts from 0; one whose record does not decode
        // stops the sweep before anything is written.
        Atoms bal = 0;
        if (s.ok()) {
            auto decoded = decode_balance(as_bytes(value));
            if (!decoded) return std::unexpected(std::string(CORRUPTED_BALANCE_TEXT));
            bal = *decoded;
        }
        batch.Put(cf_b, slice(addr), slice(encode_balance(sat_add(bal, credit))));
    }
    for (const Bytes& k : keys) batch.Delete(cf_h, slice(k));
    // Trims the by-address lists to match: with bound 372, entries at 371 and 372 go and one at
    // 380 stays. An undecodable list is deleted, since the rebuild can recreate it from the
    // by-height queue.
    for (const auto& [addr, credit] : credits) {
        std::string value;
        auto s = db->Get(rocksdb::ReadOptions(), cf_a, slice(addr), &value);
        if (!s.ok()) continue;
        auto list = decode_reward_by_addr_list(as_bytes(value));
        if (!list) {
            batch.Delete(cf_a, slice(addr));
            continue;
        }
        std::vector<RewardByAddrEntry> rest;
        for (const RewardByAddrEntry& e : *list)
            if (e.height > bound) rest.push_back(e);
        if (rest.empty()) {
            batch.Delete(cf_a, slice(addr));
        } else {
            std::stable_sort(rest.begin(), rest.end(),
                             [](const auto& x, const auto& y) { return x.height < y.height; });
            batch.Put(cf_a, slice(addr), slice(encode_reward_by_addr_list(rest)));
        }
    }
    // The balances and the removal of the queue keys land atomically, before the marker moves. If
    // the process stops between the two writes, the next sweep starts from the old marker but
    // finds those keys gone, so no reward is credited twice.
    if (auto w = store.write_batch(batch, true); !w) return w;
    return put_swept_to(store, bound);
}

std::expected<void, std::string> rebuild_pending_reward_indexes(Storage& store) {
    rocksdb::ColumnFamilyHandle* cf_h = store.cf_handle(CF_PENDING_REWARDS_BY_HEIGHT);
    if (!cf_h) return {};
    rocksdb::ColumnFamilyHandle* cf_a = store.cf_handle(CF_PENDING_REWARDS_BY_ADDR);
    if (!cf_a) return std::unexpected(std::string("CF_PEND_A missing"));
    rocksdb::DB* db = store.db();

    auto last = store.last_height_or_absent();
    // Without a last_height the scan starts at 1; with 500 it starts at 501. At the maximum height
    // it stays there, as adding 1 would wrap to 0 and take in the whole queue.
    const uint64_t first = !last ? 1 : (*last == UINT64_MAX ? *last : *last + 1);
    std::unordered_map<H256, std::vector<RewardByAddrEntry>> by_addr;
    {
        std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions(), cf_h));
        for (it->Seek(slice(encode_u64_be(first))); it->Valid(); it->Next()) {
            auto h = decode_u64_be(view(it->key()));
            if (!h) continue;
            auto list = decode_addr_amount_list(view(it->value()));
            if (!list) continue;
            for (const AddrAmount& e : *list)
                if (e.amount != 0) by_addr[e.addr].push_back({*h, e.amount});
        }
    }
    // Addresses already in the index are noted so that those with no queued reward left can be
    // deleted below; overwriting the fresh lists alone would leave stale ones behind.
    std::vector<H256> existing;
    {
        std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions(), cf_a));
        for (it->SeekToFirst(); it->Valid(); it->Next())
            if (it->key().size() == 32) existing.push_back(H256::from_slice(view(it->key())));
    }
    // Each list is written on its own, not in a batch. An error part way leaves a mix of new and
    // old lists, which running the rebuild again replaces, as it reads only the by-height queue.
    for (auto& [addr, list] : by_addr) {
        std::stable_sort(list.begin(), list.end(),
                         [](const auto& x, const auto& y) { return x.height < y.height; });
        if (auto w = store.put(CF_PENDING_REWARDS_BY_ADDR, addr.view(),
                               encode_reward_by_addr_list(list));
            !w)
            return w;
    }
    for (const H256& addr : existing)
        if (!by_addr.contains(addr)) (void)store.del(CF_PENDING_REWARDS_BY_ADDR, addr.view());
    return {};
}

std::expected<void, std::string> run_startup_maintenance(Storage& store) {
    if (auto r = repair_chain_indexes(store); !r) return r;
    if (auto r = sweep_matured_rewards(store); !r) return r;
    if (auto r = rebuild_pending_reward_indexes(store); !r) return r;
    (void)mempool_gc(store, store.last_height_or_absent().value_or(0));
    (void)mempool_readmit_stored(store);
    return {};
}

}  // namespace varnok
