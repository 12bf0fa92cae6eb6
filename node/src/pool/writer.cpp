/*
 * Moves pool entries between memory and the store. Loading reads every record in key order,
 * rebuilds the derived fields, and turns lists of the older form into records before the pool is
 * used. Afterwards changes gather in `dirty_`, and `write_due` takes them out as one set, writes
 * them in one synced batch and puts them back if the write fails. The persist mutex must be held
 * across that whole sequence, while `dirty_mutex_` is held only at its two ends, so changes can go
 * on arriving during the disk write. The free functions at the end reach the pool through the
 * store's companion.
 */
#include "pool/writer.h"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/write_batch.h>

#include "log/log.h"

namespace varnok {

namespace pool_detail {

// One mutex for the whole process, so the pools of different stores share it. As a function-local
// static it is built on first use, whichever thread comes first.
Mutex& pool_mutex() {
    static Mutex m;
    return m;
}

namespace {

std::string_view list_key(PoolKind kind) {
    switch (kind) {
        case PoolKind::Tx:
            return META_PENDING_TX;
        case PoolKind::Pub:
            return META_PENDING_PUB;
        case PoolKind::Priv:
            return META_PENDING_PRIV;
    }
    return META_PENDING_PRIV;
}

}  // namespace

RecordKey record_key(size_t kind, uint64_t seq) {
    RecordKey k{};
    k[0] = static_cast<uint8_t>(kind);
    // Most significant byte first, so byte order equals numeric order: kind 1 with seq 258 gives
    // 01, six zero bytes, then 01 02.
    for (int i = 0; i < 8; ++i) k[1 + i] = static_cast<uint8_t>(seq >> (8 * (7 - i)));
    return k;
}

// The raw bytes carry no length of their own: they run from byte 8 to the end of the value, which
// is how `read_records` takes them back.
Bytes record_value(const PoolEntry& e) {
    Bytes v(8 + e.raw.size());
    for (int i = 0; i < 8; ++i) v[i] = static_cast<uint8_t>(e.height >> (8 * i));
    std::copy(e.raw.begin(), e.raw.end(), v.begin() + 8);
    return v;
}

namespace {

// Hash and info are not stored but worked out again here on each load. Both read `e->raw`, since
// the parameter has already been moved from.
EntryPtr make_entry(PoolKind kind, uint64_t seq, uint64_t height, Bytes raw) {
    auto e = std::make_shared<PoolEntry>();
    e->height = height;
    e->raw = std::move(raw);
    e->info = inspect(kind, e->raw);
    e->hash = sha256d(e->raw);
    e->seq = seq;
    return e;
}

}  // namespace

std::expected<std::array<ListCopy, 3>, std::string> read_records(Storage& store) {
    auto cf = store.find_cf(CF_POOL_ITEMS);
    if (!cf) return std::unexpected(cf.error());
    std::array<ListCopy, 3> lists;
    std::unique_ptr<rocksdb::Iterator> it(store.db()->NewIterator(rocksdb::ReadOptions(), *cf));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        const rocksdb::Slice key = it->key(), value = it->value();
        const auto* k = reinterpret_cast<const uint8_t*>(key.data());
        const auto* v = reinterpret_cast<const uint8_t*>(value.data());
        // The length test comes first, so `k[0]` is not read from an empty key, and the kind test
        // keeps the index into `lists` within its three slots.
        if (key.size() != RECORD_KEY_BYTES || k[0] > 2 || value.size() < 8) continue;
        uint64_t seq = 0, height = 0;
        for (int i = 0; i < 8; ++i) seq = (seq << 8) | k[1 + i];
        for (int i = 0; i < 8; ++i) height |= static_cast<uint64_t>(v[i]) << (8 * i);
        lists[k[0]].append(
            make_entry(static_cast<PoolKind>(k[0]), seq, height, Bytes(v + 8, v + value.size())));
    }
    // `Valid()` turns false on a read error as well as at the end. Without this check a list cut
    // short would pass for the complete one.
    if (!it->status().ok()) return std::unexpected(it->status().ToString());
    return lists;
}

namespace {

// A list of the older stored form (one whole list under its `meta` key), none when absent.
// Undecodable reads as empty; a list of bare byte strings takes `last_height` as every item's
// height. A read error is returned.
std::expected<std::optional<std::vector<PendingItem>>, std::string> read_old_list(Storage& store,
                                                                                  PoolKind kind) {
    auto raw = store.get(CF_META, as_bytes(list_key(kind)));
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return std::nullopt;
    std::vector<PendingItem> items;
    if (auto decoded = decode_pending_items(**raw)) {
        items = std::move(*decoded);
    } else if (auto legacy = decode_byte_lists(**raw)) {
        uint64_t h = store.last_height_or_absent().value_or(0);
        for (Bytes& b : *legacy) items.push_back({h, std::move(b)});
    }
    return items;
}

}  // namespace

std::array<ListCopy, 3> load_stored(Storage& store) {
    auto records = read_records(store);
    if (!records) fatal("storage is corrupted: the pool's records: " + records.error());
    std::array<ListCopy, 3> lists = std::move(*records);
    // All kinds draw from one numbering, because pending changes are keyed by seq alone. Each list
    // ends with its highest seq, so last seqs of 4, 9 and 2 make the next one 10; with no records
    // it starts at 0.
    uint64_t next = 0;
    for (const ListCopy& l : lists)
        if (const PoolEntry* e = l.last()) next = std::max(next, e->seq + 1);
    rocksdb::WriteBatch batch;
    auto pool_cf = store.find_cf(CF_POOL_ITEMS);
    auto meta_cf = store.find_cf(CF_META);
    if (!pool_cf || !meta_cf) fatal("storage: the pool's families are missing");
    for (PoolKind kind : ALL_KINDS) {
        auto old = read_old_list(store, kind);
        if (!old) {
            fatal("storage is corrupted: meta record " + std::string(list_key(kind)) + ": " +
                  old.error());
        }
        if (!*old) continue;
        const size_t k = static_cast<size_t>(kind);
        for (PendingItem& item : **old) {
            EntryPtr e = make_entry(kind, next++, item.height, std::move(item.raw));
            // Key and value are built while `e` still points to the entry; the append below moves
            // it away.
            const RecordKey key = record_key(k, e->seq);
            const Bytes value = record_value(*e);
            batch.Put(*pool_cf,
                      rocksdb::Slice(reinterpret_cast<const char*>(key.data()), key.size()),
                      rocksdb::Slice(reinterpret_cast<const char*>(value.data()), value.size()));
            lists[k].append(std::move(e));
        }
        const std::string_view name = list_key(kind);
        // The delete shares a batch with the new records, so a crash leaves either the old list or
        // its records. With both present, the next load would add the items a second time.
        batch.Delete(*meta_cf, rocksdb::Slice(name.data(), name.size()));
    }
    if (batch.Count() > 0) {
        if (auto w = store.write_batch(batch, true); !w)
            fatal("storage: converting the pool's lists: " + w.error());
    }
    return lists;
}

PoolResult Pool::write_due() {
    RecordOps ops;
    uint64_t changes;
    {
        LockGuard lk(dirty_mutex_);
        // Changes can be counted and yet leave nothing to write, as when a delete cancels a store
        // still waiting. They count as stored, or `persist` would not see its target reached.
        if (dirty_.empty()) {
            stored_changes_ = changes_;
            return {};
        }
        // Set and count are taken under one lock, so `changes` covers exactly what has left
        // `dirty_` or was settled before.
        ops.swap(dirty_);
        changes = changes_;
    }
    auto cf = store_.find_cf(CF_POOL_ITEMS);
    if (!cf) return std::unexpected(cf.error());
    const auto start = Clock::now();
    rocksdb::WriteBatch batch;
    for (const auto& [seq, op] : ops) {
        const RecordKey key = record_key(op.kind, seq);
        const rocksdb::Slice k(reinterpret_cast<const char*>(key.data()), key.size());
        if (!op.entry) {
            batch.Delete(*cf, k);
            continue;
        }
        const Bytes value = record_value(*op.entry);
        batch.Put(*cf, k,
                  rocksdb::Slice(reinterpret_cast<const char*>(value.data()), value.size()));
    }
    // At the default rate a batch of 1 MiB counts as 2 MiB of disk writes and moves the next start
    // by a quarter of a second.
    pace_.spent(batch.GetDataSize(), start);
    auto w = store_.write_batch(batch, true);
    LockGuard lk(dirty_mutex_);
    if (!w) {
        // Back under the changes made meanwhile: a delete among those cancels its store.
        for (auto& [seq, op] : ops) {
            // When both sets hold the same seq, a failed store and a later delete cancel out;
            // otherwise the newer change stays.
            auto it = dirty_.find(seq);
            if (it == dirty_.end()) {
                dirty_.emplace(seq, std::move(op));
            } else if (op.entry && !it->second.entry) {
                dirty_.erase(it);
            }
        }
        return w;
    }
    // Uses the count taken with the swap, not the present one. If it was 5 and two changes arrived
    // during the write, 5 are stored and a `persist` waiting for 7 writes again.
    stored_changes_ = std::max(stored_changes_, changes);
    return {};
}

// The cast is unchecked: the store's companion must be a `Pool`.
Pool& pool_of(Storage& store) {
    return static_cast<Pool&>(
        store.companion([](Storage& s) { return std::make_unique<Pool>(s); }));
}

}  // namespace pool_detail

using namespace pool_detail;

PoolLock lock_pool() NO_THREAD_SAFETY_ANALYSIS {
    return PoolLock(pool_mutex());
}

std::expected<BlockTxnGuard, std::string> begin_block_txn_holding(Storage& store,
                                                                  const PoolLock& held) {
    // Fetched before the transaction begins, so if this call creates the pool, its loading and any
    // conversion write come first.
    Pool& pool = pool_of(store);
    auto txn = begin_block_txn(store);
    if (txn && held.holds(pool_mutex())) {
        pool_mutex().assert_held();
        // The pool keeps the address of `held`, so the caller must keep that object alive and
        // locked until the transaction ends. If it does not hold the pool mutex, nothing is passed
        // and the commit takes the mutex itself.
        pool.pass_lock(held);
    }
    return txn;
}

void mempool_load(Storage& store) {
    (void)pool_of(store);
}

// Makes a single attempt and returns its error, whereas `persist` retries when a block transaction
// refuses the write.
PoolResult mempool_flush(Storage& store) {
    return pool_of(store).flush();
}

PoolResult mempool_persist(Storage& store) {
    return pool_of(store).persist();
}

// Reads the records directly, without going through a `Pool`. Changes still waiting to be written
// and lists still in the older form therefore do not appear.
std::expected<PendingLists, std::string> read_stored_pool(Storage& store) {
    auto lists = read_records(store);
    if (!lists) return std::unexpected(lists.error());
    return PendingLists{(*lists)[0].items(), (*lists)[1].items(), (*lists)[2].items()};
}

}  // namespace varnok
