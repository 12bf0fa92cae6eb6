#include "state/mempool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <thread>
#include <limits>
#include <string_view>

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/write_batch.h>

#include "crypto.h"
#include "log/log.h"
#include "p2p/tunables.h"
#include "params.h"
#include "sig.h"
#include "state/channels.h"
#include "state/state.h"
#include "util/parallel.h"
#include "util/signed_items.h"
#include "wire.h"

namespace varnok {

namespace {

constexpr Atoms ATOMS_MAX = ~Atoms{0};
constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();
constexpr Atoms FEE_RATE_SCALE = 1000000;

std::recursive_mutex& pool_mutex() {
    static std::recursive_mutex m;
    return m;
}

Atoms sat_add(Atoms a, Atoms b) { return a + b < a ? ATOMS_MAX : a + b; }
uint64_t sat_add(uint64_t a, uint64_t b) { return a + b < a ? U64_MAX : a + b; }

std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

std::string_view list_key(PoolKind kind) {
    switch (kind) {
        case PoolKind::Tx: return META_PENDING_TX;
        case PoolKind::Pub: return META_PENDING_PUB;
        case PoolKind::Priv: return META_PENDING_PRIV;
    }
    return META_PENDING_PRIV;
}

constexpr std::array<PoolKind, 3> ALL_KINDS = {PoolKind::Tx, PoolKind::Pub, PoolKind::Priv};

using TxnRole = Storage::TxnRole;

bool same_bytes(ByteView a, ByteView b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// What admission and the victim search need of one decodable item.
struct ItemInfo {
    H256 sender;
    Atoms fee = 0;
    Atoms spend = 0;  // amount + fee for a transfer, fee for a message
};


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


// A sender's pending spends summed without loss; read out saturated, which equals adding
// them one by one with saturation since none is negative.
struct SpendSum {
    Atoms low = 0;
    uint64_t high = 0;

    void add(Atoms v) {
        low += v;
        if (low < v) ++high;
    }
    void sub(Atoms v) {
        if (low < v) --high;
        low -= v;
    }
    Atoms saturated() const { return high != 0 ? ATOMS_MAX : low; }
};

// State reads: absent is 0, a read error or a record that does not decode is refused.
std::expected<Atoms, std::string> read_balance(Storage& store, const H256& addr) {
    return State(store).get_balance(addr);
}

std::expected<uint64_t, std::string> read_nonce(Storage& store, const H256& addr) {
    return State(store).get_nonce(addr);
}

// What admission knows of the new item once its own checks have passed.
struct NewItem {
    PoolKind kind;
    ByteView raw;
    H256 sender;
    uint64_t nonce;
    Atoms fee;
    Atoms need;                    // amount + fee for a transfer, fee for a message
    std::optional<Bytes> channel;  // a public message's channel name
};

// The checks of the item alone: decoding, left-over bytes, size, signature, channel text.
std::expected<NewItem, std::string> check_item(PoolKind kind, ByteView raw) {
    switch (kind) {
        case PoolKind::Tx: {
            auto tx = dec_exact_v1<TransferTx>(raw, "bad tx wire v1", "tx trailing bytes");
            if (!tx) return fail(tx.error());
            if (!verify_sig(*tx)) return fail("tx bad signature");
            record_signature_held(raw);
            return NewItem{PoolKind::Tx, raw, tx->from, tx->nonce, tx->fee,
                           sat_add(tx->amount, tx->fee), std::nullopt};
        }
        case PoolKind::Pub: {
            auto msg = dec_exact_v1<PlainMsg>(raw, "bad msg wire v1", "msg trailing bytes");
            if (!msg) return fail(msg.error());
            if (raw.size() > MAX_MSG_BYTES) return fail("msg too large");
            if (!verify_sig(*msg)) return fail("msg bad signature");
            record_signature_held(raw);
            if (!is_valid_utf8(msg->channel)) return fail("invalid channel utf8");
            return NewItem{PoolKind::Pub, raw,      msg->sender,          msg->nonce,
                           msg->fee,      msg->fee, std::move(msg->channel)};
        }
        case PoolKind::Priv: {
            auto msg = dec_exact_v1<PrivMsg>(raw, "bad priv wire v1", "priv msg trailing bytes");
            if (!msg) return fail(msg.error());
            if (raw.size() > MAX_PRIVMSG_BYTES) return fail("priv msg too large");
            if (!verify_sig(*msg)) return fail("privmsg bad signature");
            record_signature_held(raw);
            return NewItem{PoolKind::Priv, raw, msg->from_addr, msg->nonce,
                           msg->fee,       msg->fee, std::nullopt};
        }
    }
    return fail("bad priv wire v1");
}

}  // namespace

// Every failure check_item returns: a fault of the item itself, so of whoever sent it.
bool is_item_fault(std::string_view error) {
    static constexpr std::string_view faults[] = {
        "bad tx wire v1",          "tx trailing bytes",    "tx bad signature",
        "bad msg wire v1",         "msg trailing bytes",   "msg too large",
        "msg bad signature",       "invalid channel utf8", "bad priv wire v1",
        "priv msg trailing bytes", "priv msg too large",   "privmsg bad signature",
    };
    return std::find(std::begin(faults), std::end(faults), error) != std::end(faults);
}

namespace {

// A public message's channel, when owned, must be the sender's. The caller holds the pool
// lock.
PoolResult check_channel(Storage& store, const NewItem& item) {
    if (!item.channel) return {};
    if (auto owner = channel_owner_of(store, *item.channel); owner && *owner != item.sender) {
        return fail("channel post by non-owner (mempool)");
    }
    return {};
}

// ---------------------------------------------------------------- the copy

// One item of a list. Immutable once made; shared by every copy that holds it.
struct PoolEntry {
    uint64_t height = 0;
    Bytes raw;
    std::optional<ItemInfo> info;  // none when undecodable
    H256 hash;                     // SHA-256d of raw
    uint64_t seq = 0;              // admission order over the three lists; its record's key
};
using EntryPtr = std::shared_ptr<const PoolEntry>;

// A list as groups of runs of items, so that a change copies one run, one group and the group
// pointers, never the whole list; a snapshot copies the group pointers alone.
constexpr size_t RUN_ITEMS = 64;
constexpr size_t GROUP_RUNS = 64;
using Run = std::vector<EntryPtr>;
using RunPtr = std::shared_ptr<const Run>;
using Group = std::vector<RunPtr>;
using GroupPtr = std::shared_ptr<const Group>;

// The object for a change in place: itself when this pointer alone holds it, else a copy.
// Runs and groups are made as mutable vectors, so writing through the pointer is sound.
template <class T>
T& own(std::shared_ptr<const T>& p) {
    if (p.use_count() != 1) p = std::make_shared<T>(*p);
    return const_cast<T&>(*p);
}

struct ListCopy {
    std::vector<GroupPtr> groups;
    size_t count = 0;
    uint64_t raw_bytes = 0;  // of its items' raw bytes

    template <class F>
    void for_each(F&& f) const {
        for (const GroupPtr& g : groups)
            for (const RunPtr& run : *g)
                for (const EntryPtr& e : *run) f(e);
    }

    // Like for_each while `f` returns true.
    template <class F>
    void for_each_while(F&& f) const {
        for (const GroupPtr& g : groups)
            for (const RunPtr& run : *g)
                for (const EntryPtr& e : *run)
                    if (!f(e)) return;
    }

    const PoolEntry* last() const {
        return groups.empty() ? nullptr : groups.back()->back()->back().get();
    }

    void append(EntryPtr e) {
        raw_bytes += e->raw.size();
        ++count;
        if (groups.empty() ||
            (groups.back()->size() >= GROUP_RUNS && groups.back()->back()->size() >= RUN_ITEMS)) {
            groups.push_back(std::make_shared<Group>(Group{std::make_shared<Run>(Run{std::move(e)})}));
            return;
        }
        Group& g = own(groups.back());
        if (g.back()->size() >= RUN_ITEMS) {
            g.push_back(std::make_shared<Run>(Run{std::move(e)}));
        } else {
            own(g.back()).push_back(std::move(e));
        }
    }

    // Removes the item with this sequence number (groups and runs hold ascending numbers).
    void erase(uint64_t seq) {
        auto git = std::lower_bound(groups.begin(), groups.end(), seq, [](const GroupPtr& g, uint64_t s) {
            return g->back()->back()->seq < s;
        });
        if (git == groups.end()) return;
        auto rit = std::lower_bound((*git)->begin(), (*git)->end(), seq,
                                    [](const RunPtr& run, uint64_t s) { return run->back()->seq < s; });
        if (rit == (*git)->end()) return;
        auto pos = std::find_if((*rit)->begin(), (*rit)->end(),
                                [&](const EntryPtr& e) { return e->seq == seq; });
        if (pos == (*rit)->end()) return;
        const size_t run_at = static_cast<size_t>(rit - (*git)->begin());
        const size_t item_at = static_cast<size_t>(pos - (*rit)->begin());
        raw_bytes -= (*pos)->raw.size();
        --count;
        Group& g = own(*git);
        Run& run = own(g[run_at]);
        run.erase(run.begin() + static_cast<std::ptrdiff_t>(item_at));
        if (!run.empty()) return;
        g.erase(g.begin() + static_cast<std::ptrdiff_t>(run_at));
        if (g.empty()) groups.erase(git);
    }

    std::vector<PendingItem> items() const {
        std::vector<PendingItem> out;
        out.reserve(count);
        for_each([&](const EntryPtr& e) { out.push_back({e->height, e->raw}); });
        return out;
    }
};

// What readers see: the three lists at one moment.
struct PoolLists {
    std::array<ListCopy, 3> lists;
};

// Position in the victim order: rate, length, hash, then scan order (kind, then place in the
// list), so that the first met among equal items is the lowest.
struct VictimKey {
    Atoms rate = 0;
    uint64_t len = 0;
    H256 hash;
    size_t kind = 0;
    uint64_t seq = 0;

    friend bool operator<(const VictimKey& a, const VictimKey& b) {
        if (a.rate != b.rate) return a.rate < b.rate;
        if (a.len != b.len) return a.len < b.len;
        if (a.hash != b.hash) return a.hash < b.hash;
        return a.kind != b.kind ? a.kind < b.kind : a.seq < b.seq;
    }
};

struct Held {
    size_t kind = 0;
    EntryPtr entry;
};

VictimKey key_of(size_t kind, const PoolEntry& e) {
    return VictimKey{fee_rate(e.info->fee, e.raw.size()), e.raw.size(), e.hash, kind, e.seq};
}

struct SenderData {
    uint64_t count = 0;
    SpendSum spend;
    std::vector<Held> held;  // its decodable items
};

// A change of one item's record: its entry to store, or none to delete the record.
struct RecordOp {
    size_t kind = 0;
    EntryPtr entry;
};
// The latest change per record, by sequence number.
using RecordOps = std::map<uint64_t, RecordOp>;

// Adds a change to the ones not yet stored: a delete of an item whose store is still among
// them cancels both, the record having never been written.
void merge_op(RecordOps& ops, uint64_t seq, RecordOp op) {
    auto it = ops.find(seq);
    if (!op.entry && it != ops.end() && it->second.entry) {
        ops.erase(it);
        return;
    }
    ops[seq] = std::move(op);
}

// The pool with its indexes, changed only under the pool lock. Every item added or removed
// since `take_ops` is journalled for its record.
class PoolState {
public:
    static PoolState load(const std::array<ListCopy, 3>& lists);

    // What `restore` needs to bring the pool back: the lists (their groups are shared, not
    // copied) and the next sequence number.
    struct Saved {
        std::array<ListCopy, 3> lists;
        uint64_t next_seq = 0;
    };
    Saved save() const { return Saved{lists_, next_seq_}; }
    void restore(const Saved& s) {
        PoolState fresh = load(s.lists);
        fresh.next_seq_ = s.next_seq;
        *this = std::move(fresh);
    }

    // The record changes since the last call.
    RecordOps take_ops() { return std::exchange(ops_, {}); }

    uint64_t count() const { return lists_[0].count + lists_[1].count + lists_[2].count; }
    const std::array<ListCopy, 3>& lists() const { return lists_; }

    uint64_t sender_count(const H256& addr) const {
        auto it = senders_.find(addr);
        return it == senders_.end() ? 0 : it->second.count;
    }
    Atoms spend_of(const H256& addr) const {
        auto it = senders_.find(addr);
        return it == senders_.end() ? Atoms{0} : it->second.spend.saturated();
    }

    bool holds(PoolKind k, ByteView raw, const H256& hash) const {
        auto it = by_hash_[static_cast<size_t>(k)].find(hash);
        if (it == by_hash_[static_cast<size_t>(k)].end()) return false;
        for (const EntryPtr& e : it->second)
            if (same_bytes(e->raw, raw)) return true;
        return false;
    }

    std::optional<Held> lowest_global() const {
        if (victims_.empty()) return std::nullopt;
        const VictimKey& k = victims_.begin()->first;
        return Held{k.kind, victims_.begin()->second};
    }

    std::optional<Held> lowest_of_sender(const H256& addr) const {
        auto it = senders_.find(addr);
        if (it == senders_.end() || it->second.held.empty()) return std::nullopt;
        const Held* best = nullptr;
        VictimKey best_key;
        for (const Held& h : it->second.held) {
            VictimKey k = key_of(h.kind, *h.entry);
            if (!best || k < best_key) {
                best = &h;
                best_key = k;
            }
        }
        return *best;
    }

    // Removes every item of the list equal to one of the raws and counts the list as
    // rewritten; found through the hash index, so the cost follows the raws, not the list.
    void remove_raws(size_t kind, const std::vector<Bytes>& raws) {
        for (const Bytes& raw : raws) {
            auto it = by_hash_[kind].find(sha256d(raw));
            if (it == by_hash_[kind].end()) continue;
            std::vector<EntryPtr> same = it->second;
            for (const EntryPtr& e : same)
                if (same_bytes(e->raw, raw)) remove(kind, e);
        }
    }

    // Removes every item of the victim's list with the victim's bytes.
    void evict_like(const Held& victim) {
        const EntryPtr keep = victim.entry;  // its bytes outlive the removals
        auto it = by_hash_[victim.kind].find(keep->hash);
        if (it != by_hash_[victim.kind].end()) {
            std::vector<EntryPtr> same = it->second;
            for (const EntryPtr& e : same)
                if (same_bytes(e->raw, keep->raw)) remove(victim.kind, e);
        }
    }

    void append(PoolKind k, uint64_t height, ByteView raw, std::optional<ItemInfo> info,
                std::optional<H256> hash = std::nullopt) {
        auto e = std::make_shared<PoolEntry>();
        e->height = height;
        e->raw.assign(raw.begin(), raw.end());
        e->info = info;
        e->hash = hash ? *hash : sha256d(e->raw);
        e->seq = next_seq_++;
        merge_op(ops_, e->seq, RecordOp{static_cast<size_t>(k), e});
        add(static_cast<size_t>(k), std::move(e));
    }

    // Removes this item of the list.
    void drop(size_t kind, const EntryPtr& e) { remove(kind, e); }

    // Removes the items `drop` accepts.
    template <class Drop>
    void remove_if(size_t kind, Drop&& drop) {
        std::vector<EntryPtr> gone;
        lists_[kind].for_each([&](const EntryPtr& e) {
            if (drop(*e)) gone.push_back(e);
        });
        for (const EntryPtr& e : gone) remove(kind, e);
    }

    void replace(size_t kind, const std::vector<PendingItem>& items) {
        remove_if(kind, [](const PoolEntry&) { return true; });
        for (const PendingItem& it : items)
            append(static_cast<PoolKind>(kind), it.height, it.raw,
                   inspect(static_cast<PoolKind>(kind), it.raw));
    }

private:
    void add(size_t kind, EntryPtr e) {
        by_hash_[kind][e->hash].push_back(e);
        if (e->info) {
            SenderData& s = senders_[e->info->sender];
            ++s.count;
            s.spend.add(e->info->spend);
            s.held.push_back({kind, e});
            victims_.emplace(key_of(kind, *e), e);
        }
        lists_[kind].append(std::move(e));
    }

    void remove(size_t kind, const EntryPtr& e) {
        // One look-up per index: at the cap each is a miss in a large table.
        auto& index = by_hash_[kind];
        if (auto same = index.find(e->hash); same != index.end()) {
            std::erase_if(same->second, [&](const EntryPtr& x) { return x == e; });
            if (same->second.empty()) index.erase(same);
        }
        if (e->info) {
            if (auto it = senders_.find(e->info->sender); it != senders_.end()) {
                SenderData& s = it->second;
                --s.count;
                s.spend.sub(e->info->spend);
                std::erase_if(s.held, [&](const Held& h) { return h.entry == e; });
                if (s.count == 0) senders_.erase(it);
            }
            victims_.erase(key_of(kind, *e));
        }
        merge_op(ops_, e->seq, RecordOp{kind, nullptr});
        lists_[kind].erase(e->seq);
    }

    std::array<ListCopy, 3> lists_;
    uint64_t next_seq_ = 0;
    RecordOps ops_;
    std::unordered_map<H256, SenderData> senders_;
    std::map<VictimKey, EntryPtr> victims_;
    std::array<std::unordered_map<H256, std::vector<EntryPtr>>, 3> by_hash_;
};

PoolState PoolState::load(const std::array<ListCopy, 3>& lists) {
    PoolState s;
    for (size_t k = 0; k < 3; ++k) {
        lists[k].for_each([&](const EntryPtr& e) {
            s.next_seq_ = std::max(s.next_seq_, e->seq + 1);
            s.add(k, e);
        });
    }
    return s;
}

// ---------------------------------------------------------------- records

// Key of an item's record: its kind, then its sequence number big-endian, so that the records
// come in kind order and, within a kind, in admission order. Value: the admission height
// (8 bytes little-endian), then the raw bytes.
constexpr size_t RECORD_KEY_BYTES = 9;
using RecordKey = std::array<uint8_t, RECORD_KEY_BYTES>;

RecordKey record_key(size_t kind, uint64_t seq) {
    RecordKey k{};
    k[0] = static_cast<uint8_t>(kind);
    for (int i = 0; i < 8; ++i) k[1 + i] = static_cast<uint8_t>(seq >> (8 * (7 - i)));
    return k;
}

Bytes record_value(const PoolEntry& e) {
    Bytes v(8 + e.raw.size());
    for (int i = 0; i < 8; ++i) v[i] = static_cast<uint8_t>(e.height >> (8 * i));
    std::copy(e.raw.begin(), e.raw.end(), v.begin() + 8);
    return v;
}

EntryPtr make_entry(PoolKind kind, uint64_t seq, uint64_t height, Bytes raw) {
    auto e = std::make_shared<PoolEntry>();
    e->height = height;
    e->raw = std::move(raw);
    e->info = inspect(kind, e->raw);
    e->hash = sha256d(e->raw);
    e->seq = seq;
    return e;
}

// The stored items, each list in admission order. A record that is not one (a key of another
// length or kind, a value without its height) is skipped. A read error is returned.
std::expected<std::array<ListCopy, 3>, std::string> read_records(Storage& store) {
    auto cf = store.find_cf(CF_POOL_ITEMS);
    if (!cf) return std::unexpected(cf.error());
    std::array<ListCopy, 3> lists;
    std::unique_ptr<rocksdb::Iterator> it(store.db()->NewIterator(rocksdb::ReadOptions(), *cf));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        const rocksdb::Slice key = it->key(), value = it->value();
        const auto* k = reinterpret_cast<const uint8_t*>(key.data());
        const auto* v = reinterpret_cast<const uint8_t*>(value.data());
        if (key.size() != RECORD_KEY_BYTES || k[0] > 2 || value.size() < 8) continue;
        uint64_t seq = 0, height = 0;
        for (int i = 0; i < 8; ++i) seq = (seq << 8) | k[1 + i];
        for (int i = 0; i < 8; ++i) height |= static_cast<uint64_t>(v[i]) << (8 * i);
        lists[k[0]].append(make_entry(static_cast<PoolKind>(k[0]), seq, height,
                                      Bytes(v + 8, v + value.size())));
    }
    if (!it->status().ok()) return std::unexpected(it->status().ToString());
    return lists;
}

// A list of the older stored form (one whole list under its `meta` key), none when absent.
// Undecodable reads as empty; a list of bare byte strings takes `last_height` as every item's
// height. A read error is returned.
std::expected<std::optional<std::vector<PendingItem>>, std::string> read_old_list(
    Storage& store, PoolKind kind) {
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

// The stored pool: the records, then the lists of the older form (their items numbered after
// the records' in kind order), which are converted to records in one synced write. Any
// failure is fatal: a pool that cannot be read must never be replaced by less.
std::array<ListCopy, 3> load_stored(Storage& store) {
    auto records = read_records(store);
    if (!records) fatal("storage is corrupted: the pool's records: " + records.error());
    std::array<ListCopy, 3> lists = std::move(*records);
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
            const RecordKey key = record_key(k, e->seq);
            const Bytes value = record_value(*e);
            batch.Put(*pool_cf, rocksdb::Slice(reinterpret_cast<const char*>(key.data()), key.size()),
                      rocksdb::Slice(reinterpret_cast<const char*>(value.data()), value.size()));
            lists[k].append(std::move(e));
        }
        const std::string_view name = list_key(kind);
        batch.Delete(*meta_cf, rocksdb::Slice(name.data(), name.size()));
    }
    if (batch.Count() > 0) {
        if (auto w = store.write_batch(batch, true); !w)
            fatal("storage: converting the pool's lists: " + w.error());
    }
    return lists;
}

// ---------------------------------------------------------------- the pool of one store

using Clock = std::chrono::steady_clock;

// The write budget is in bytes the disk takes: the database writes a list byte twice, to its
// log and, when the memtable is flushed, to a table.
constexpr uint64_t DISK_WRITES_PER_LIST_BYTE = 2;

// The write budget: a write of B bytes of lists moves the earliest start of the next write
// the writer thread makes to 2B / VARNOK_POOL_WRITE_BPS seconds after the later of its own
// start and the earliest start before it. Over any span the disk writes of the lists written
// then stay within the budget for that span plus one write, however fast items arrive. A
// block commit and a synced store are never held back, but what they write counts. Changed
// under the persist mutex only.
class WritePace {
public:
    void spent(uint64_t bytes, Clock::time_point start) {
        const double bps = static_cast<double>(std::max<uint64_t>(POOL_WRITE_BPS.get(), 1));
        const double disk = static_cast<double>(bytes * DISK_WRITES_PER_LIST_BYTE);
        const auto cost = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(disk / bps));
        Clock::time_point next = std::max(next_at(), start) + cost;
        next_.store(next.time_since_epoch().count(), std::memory_order_relaxed);
    }
    Clock::time_point next() const { return next_at(); }

private:
    Clock::time_point next_at() const {
        return Clock::time_point(Clock::duration(next_.load(std::memory_order_relaxed)));
    }
    std::atomic<Clock::rep> next_{Clock::time_point::min().time_since_epoch().count()};
};

// The copy of one store's pool and its writer.
//
// Readers see the published lists: those of `committed_` as of the last change outside a
// block transaction, or of the last committed one. A block transaction changes `committed_`
// in place without publishing it (it holds the pool lock throughout); its first change saves
// the lists (`undo_`, a copy of group pointers), which rebuild the pool when the transaction is
// abandoned or fails. Copying the whole pool with its indexes per block would cost the block
// application time in proportion to the pool.
//
// Writes. Each item is one record, so a change writes what it changed: the records of the
// items it added and deletes of those it removed. A change outside a transaction joins the
// changes not yet stored (`dirty_`; a delete of an item not yet stored cancels its store);
// the writer thread stores them in one synced write WRITE_INTERVAL after the change at the
// earliest, and no sooner than the write budget allows (see WritePace); `persist` stores them
// synced at once, and `flush` and closing too. A block commit stores them with the
// transaction's own changes, so that every write leaves a state the pool passed through. The
// persist mutex keeps one writer at a time and makes a commit wait for a write in progress,
// so that no older change lands after a newer one.
class Pool : public StoreCompanion {
public:
    static constexpr auto WRITE_INTERVAL = std::chrono::milliseconds(100);
    // How long `persist` waits for another thread's block transaction to end.
    static constexpr auto PERSIST_WAIT = std::chrono::seconds(30);

    explicit Pool(Storage& store) : store_(store) {
        committed_ = std::make_shared<PoolState>(PoolState::load(load_stored(store)));
        publish(*committed_);
        writer_ = std::thread([this] { write_loop(); });
    }

    ~Pool() override { close(); }

    // The state a change on this thread applies to; the caller holds the pool lock. While
    // another thread owns a block transaction, changes are refused as its writes are.
    std::expected<PoolState*, std::string> for_change() {
        switch (store_.txn_role()) {
            case TxnRole::None: return committed_.get();
            case TxnRole::Other: return std::unexpected(std::string(TXN_WRITE_REFUSED));
            case TxnRole::Owner: break;
        }
        if (!undo_) undo_ = committed_->save();
        return committed_.get();
    }

    // The pool with its indexes; the caller holds the pool lock.
    const PoolState& current() const { return *committed_; }

    // A copy of the committed pool to judge against when no change may be made.
    PoolState scratch() const {
        if (!undo_) return *committed_;
        PoolState s;
        s.restore(*undo_);
        return s;
    }

    // Takes the record changes of a change: inside a transaction for its commit, else for the
    // writer, whom it wakes (when nothing else awaits a write) after making the change visible
    // to readers. The caller holds the pool lock.
    void changed() {
        RecordOps ops = committed_->take_ops();
        if (store_.txn_role() != TxnRole::None) {
            for (auto& [seq, op] : ops) merge_op(txn_ops_, seq, std::move(op));
            return;
        }
        publish(*committed_);
        bool first;
        {
            std::lock_guard lk(dirty_mutex_);
            const bool was_empty = dirty_.empty();
            for (auto& [seq, op] : ops) merge_op(dirty_, seq, std::move(op));
            ++changes_;
            first = was_empty && !dirty_.empty();
        }
        // The writer waits for the first change not yet stored; later ones join its write.
        if (!first) return;
        std::lock_guard lk(wake_mutex_);
        wake_.notify_all();
    }

    // The lists readers see; on the owner thread of a transaction, its own copy.
    std::shared_ptr<const PoolLists> snapshot() {
        if (store_.txn_role() == TxnRole::Owner && undo_) {
            auto l = std::make_shared<PoolLists>();
            l->lists = committed_->lists();
            return l;
        }
        std::lock_guard lk(snap_mutex_);
        return published_;
    }

    PoolResult flush() {
        std::lock_guard persist(persist_mutex_);
        return write_due();
    }

    // Every change published before the call stored with a synced write when it returns;
    // while another thread holds a block transaction, once it ends (waited for).
    PoolResult persist() {
        uint64_t target;
        {
            std::lock_guard lk(dirty_mutex_);
            target = changes_;
        }
        const auto deadline = Clock::now() + PERSIST_WAIT;
        for (;;) {
            {
                std::lock_guard persist(persist_mutex_);
                {
                    std::lock_guard lk(dirty_mutex_);
                    if (stored_changes_ >= target) return {};
                }
                auto w = write_due();
                if (w || w.error() != TXN_WRITE_REFUSED || Clock::now() >= deadline) return w;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // The commit stores the changes not yet stored (those of the last writer interval) and
    // the transaction's own after them, so that what it leaves stored is a state the pool
    // passed through. The writer's changes cannot grow meanwhile: other threads' changes are
    // refused while the transaction is active.
    void before_commit() override {
        persist_lock_ = std::unique_lock(persist_mutex_);
        RecordOps ops;
        {
            std::lock_guard lk(dirty_mutex_);
            ops = dirty_;
            commit_changes_ = changes_;
        }
        for (const auto& [seq, op] : txn_ops_) merge_op(ops, seq, op);
        for (const auto& [seq, op] : ops) {
            const RecordKey key = record_key(op.kind, seq);
            if (op.entry) {
                (void)store_.put(CF_POOL_ITEMS, key, record_value(*op.entry));
            } else {
                (void)store_.del(CF_POOL_ITEMS, key);
            }
        }
    }

    void after_txn(bool committed) override {
        if (committed) {
            publish(*committed_);
            std::lock_guard lk(dirty_mutex_);
            dirty_.clear();
            stored_changes_ = std::max(stored_changes_, commit_changes_);
        }
        if (!committed && undo_) committed_->restore(*undo_);
        undo_.reset();
        txn_ops_.clear();
        if (persist_lock_.owns_lock()) persist_lock_.unlock();
    }

    void close() override {
        {
            std::lock_guard lk(wake_mutex_);
            if (stopping_) return;
            stopping_ = true;
            wake_.notify_all();
        }
        if (writer_.joinable()) writer_.join();
        (void)flush();
    }

private:
    void publish(const PoolState& s) {
        auto l = std::make_shared<PoolLists>();
        l->lists = s.lists();
        std::lock_guard lk(snap_mutex_);
        published_ = std::move(l);
    }

    // Stores the changes not yet stored in one synced write; the caller holds the persist
    // mutex. Refused while a block transaction is active: they stay for the next write.
    PoolResult write_due() {
        RecordOps ops;
        uint64_t changes;
        {
            std::lock_guard lk(dirty_mutex_);
            if (dirty_.empty()) {
                stored_changes_ = changes_;
                return {};
            }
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
            batch.Put(*cf, k, rocksdb::Slice(reinterpret_cast<const char*>(value.data()),
                                             value.size()));
        }
        pace_.spent(batch.GetDataSize(), start);
        auto w = store_.write_batch(batch, true);
        std::lock_guard lk(dirty_mutex_);
        if (!w) {
            // Back under the changes made meanwhile: a delete among those cancels its store.
            for (auto& [seq, op] : ops) {
                auto it = dirty_.find(seq);
                if (it == dirty_.end()) {
                    dirty_.emplace(seq, std::move(op));
                } else if (op.entry && !it->second.entry) {
                    dirty_.erase(it);
                }
            }
            return w;
        }
        stored_changes_ = std::max(stored_changes_, changes);
        return {};
    }

    bool due() {
        std::lock_guard lk(dirty_mutex_);
        return !dirty_.empty();
    }

    void write_loop() {
        std::unique_lock lk(wake_mutex_);
        while (!stopping_) {
            wake_.wait(lk, [&] { return stopping_ || due(); });
            if (stopping_) break;
            // Changes of the next interval join this write, and the budget spaces the writes.
            wake_.wait_for(lk, WRITE_INTERVAL, [&] { return stopping_; });
            if (stopping_) break;
            wake_.wait_until(lk, pace_.next(), [&] { return stopping_; });
            if (stopping_) break;
            lk.unlock();
            bool written;
            {
                std::lock_guard persist(persist_mutex_);
                written = write_due().has_value();
            }
            // Refused by a block transaction: the next turn after a pause.
            if (!written) std::this_thread::sleep_for(WRITE_INTERVAL);
            lk.lock();
        }
    }

    Storage& store_;
    std::shared_ptr<PoolState> committed_;
    std::optional<PoolState::Saved> undo_;
    RecordOps txn_ops_;            // the active transaction's changes (its owner only)
    uint64_t commit_changes_ = 0;  // the changes a committing transaction stores

    std::mutex snap_mutex_;  // held only to copy a pointer
    std::shared_ptr<const PoolLists> published_;

    std::mutex persist_mutex_;
    std::unique_lock<std::mutex> persist_lock_;  // held from before_commit to after_txn
    WritePace pace_;

    std::mutex dirty_mutex_;  // held only for bookkeeping
    RecordOps dirty_;          // changes outside transactions not yet stored
    uint64_t changes_ = 0;     // changes made outside transactions
    uint64_t stored_changes_ = 0;  // of them, those stored

    std::mutex wake_mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread writer_;
};

Pool& pool_of(Storage& store) {
    return static_cast<Pool&>(
        store.companion([](Storage& s) { return std::make_unique<Pool>(s); }));
}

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

Figures figures(Storage& store) { return Figures{pool_of(store).snapshot()}; }

MempoolCandidate candidate_of(const Held& h) {
    const PoolEntry& e = *h.entry;
    return MempoolCandidate{e.info->sender, fee_rate(e.info->fee, e.raw.size()), e.raw.size(),
                            e.raw, static_cast<PoolKind>(h.kind)};
}

// Nonce, balance, identical item, per-address cap, global cap, append, judged against the
// state and applied to it. An eviction made before a refusal stays. The caller holds the pool
// lock.
AdmitResult admit(PoolState& pool, Storage& store, const NewItem& item, uint64_t height) {
    auto last = read_nonce(store, item.sender);
    if (!last) return std::unexpected(last.error());
    uint64_t expected = sat_add(sat_add(*last, uint64_t{1}), pool.sender_count(item.sender));
    if (item.nonce != expected) {
        return fail("bad nonce: expected " + std::to_string(expected) + ", got " +
                    std::to_string(item.nonce));
    }

    auto balance = read_balance(store, item.sender);
    if (!balance) return std::unexpected(balance.error());
    Atoms spends = pool.spend_of(item.sender);
    Atoms spendable = spends > *balance ? Atoms{0} : *balance - spends;
    if (spendable < item.need) return fail("insufficient balance (mempool)");

    const H256 hash = sha256d(item.raw);
    if (pool.holds(item.kind, item.raw, hash)) return Admission::AlreadyPending;

    auto rate_of = [](const Held& h) { return fee_rate(h.entry->info->fee, h.entry->raw.size()); };
    Atoms rate = fee_rate(item.fee, item.raw.size());
    if (pool.sender_count(item.sender) >= MEMPOOL_PER_ADDR_MAX) {
        auto victim = pool.lowest_of_sender(item.sender);
        if (!victim || !(rate_of(*victim) < rate)) {
            return fail("per-address mempool limit (global)");
        }
        pool.evict_like(*victim);
    }

    if (pool.count() >= MEMPOOL_CAP) {
        auto victim = pool.lowest_global();
        if (!victim) return fail("mempool full");
        if (!(rate_of(*victim) < rate)) return fail("mempool full; fee/byte too low");
        pool.evict_like(*victim);
    }

    pool.append(item.kind, height, item.raw, ItemInfo{item.sender, item.fee, item.need}, hash);
    return Admission::Added;
}

// A change of the pool under its lock: `f` gets the state to change; readers see the result
// once it returns.
template <class F>
auto change_pool(Storage& store, F&& f) -> decltype(f(std::declval<PoolState&>())) {
    auto lock = lock_pool();
    Pool& pool = pool_of(store);
    auto state = pool.for_change();
    if (!state) return std::unexpected(state.error());
    auto r = f(**state);
    pool.changed();
    return r;
}

}  // namespace

std::unique_lock<std::recursive_mutex> lock_pool() {
    return std::unique_lock<std::recursive_mutex>(pool_mutex());
}

void mempool_load(Storage& store) { (void)pool_of(store); }

PoolResult mempool_flush(Storage& store) { return pool_of(store).flush(); }

PoolResult mempool_persist(Storage& store) { return pool_of(store).persist(); }

Atoms balance_or_zero(Storage& store, const H256& addr) {
    return read_balance(store, addr).value_or(Atoms{0});
}

uint64_t nonce_or_zero(Storage& store, const H256& addr) {
    return read_nonce(store, addr).value_or(0);
}

std::optional<H256> channel_owner_of(Storage& store, ByteView name) {
    auto raw = store.state_get(StateKey::channel_owner(name));
    if (!raw || !*raw || (*raw)->size() != 32) return std::nullopt;
    return H256::from_slice(**raw);
}

std::vector<PendingItem> get_pending(Storage& store, PoolKind kind) {
    return pool_of(store).snapshot()->lists[static_cast<size_t>(kind)].items();
}

void walk_pending(Storage& store, const std::function<bool(PoolKind, ByteView)>& f) {
    auto snap = pool_of(store).snapshot();
    for (PoolKind kind : ALL_KINDS)
        snap->lists[static_cast<size_t>(kind)].for_each_while(
            [&](const EntryPtr& e) { return f(kind, e->raw); });
}

std::expected<PendingLists, std::string> read_stored_pool(Storage& store) {
    auto lists = read_records(store);
    if (!lists) return std::unexpected(lists.error());
    return PendingLists{(*lists)[0].items(), (*lists)[1].items(), (*lists)[2].items()};
}

PendingLists get_pending_all(Storage& store) {
    auto snap = pool_of(store).snapshot();
    return PendingLists{snap->lists[0].items(), snap->lists[1].items(), snap->lists[2].items()};
}

PoolResult put_pending(Storage& store, PoolKind kind, const std::vector<PendingItem>& items) {
    return change_pool(store, [&](PoolState& pool) -> PoolResult {
        pool.replace(static_cast<size_t>(kind), items);
        return {};
    });
}

Atoms fee_rate(Atoms fee, uint64_t raw_len) {
    if (raw_len == 0) return 0;
    Atoms scaled = fee > ATOMS_MAX / FEE_RATE_SCALE ? ATOMS_MAX : fee * FEE_RATE_SCALE;
    return scaled / raw_len;
}

AdmitResult add_pending(Storage& store, PoolKind kind, ByteView raw) {
    auto item = check_item(kind, raw);
    if (!item) return std::unexpected(item.error());
    return change_pool(store, [&](PoolState& pool) -> AdmitResult {
        if (auto c = check_channel(store, *item); !c) return std::unexpected(c.error());
        return admit(pool, store, *item, store.last_height_or_absent().value_or(0));
    });
}

BatchAdmission readmit_pending_batch(Storage& store, const std::vector<Bytes>& txs,
                                     const std::vector<Bytes>& pubs,
                                     const std::vector<Bytes>& privs) {
    // The checks of the items alone depend on their bytes only: they run on every hardware
    // thread before the pool lock is taken.
    const size_t n_tx = txs.size(), n_pub = pubs.size(), n = n_tx + n_pub + privs.size();
    std::vector<std::optional<std::expected<NewItem, std::string>>> checked(n);
    parallel_for(n, verify_threads(), [&](size_t i) {
        if (i < n_tx) {
            checked[i] = check_item(PoolKind::Tx, txs[i]);
        } else if (i < n_tx + n_pub) {
            checked[i] = check_item(PoolKind::Pub, pubs[i - n_tx]);
        } else {
            checked[i] = check_item(PoolKind::Priv, privs[i - n_tx - n_pub]);
        }
    });

    BatchAdmission out;
    out.tx.reserve(txs.size());
    out.pub.reserve(pubs.size());
    out.priv.reserve(privs.size());
    auto lock = lock_pool();
    Pool& pool = pool_of(store);
    auto state = pool.for_change();
    // Refused changes are still judged, against a copy that is then dropped.
    std::optional<PoolState> scratch;
    if (!state) scratch.emplace(pool.scratch());
    PoolState& target = state ? **state : *scratch;
    const uint64_t height = store.last_height_or_absent().value_or(0);
    size_t next = 0;
    auto one = [&]() -> AdmitResult {
        const auto& item = *checked[next++];
        if (!item) return std::unexpected(item.error());
        if (auto c = check_channel(store, *item); !c) return std::unexpected(c.error());
        return admit(target, store, *item, height);
    };
    for (size_t i = 0; i < txs.size(); ++i) out.tx.push_back(one());
    for (size_t i = 0; i < pubs.size(); ++i) out.pub.push_back(one());
    for (size_t i = 0; i < privs.size(); ++i) out.priv.push_back(one());
    if (state) pool.changed();
    out.written = state ? PoolResult{} : PoolResult(std::unexpected(state.error()));
    return out;
}

uint64_t mempool_next_nonce(Storage& store, const H256& addr) {
    return sat_add(sat_add(nonce_or_zero(store, addr), uint64_t{1}), figures(store).sender_count(addr));
}

Atoms pending_spend_of(Storage& store, const H256& addr) {
    return figures(store).spend_of(addr);
}

Atoms spendable_balance(Storage& store, const H256& addr) {
    Atoms balance = balance_or_zero(store, addr);
    Atoms spends = pending_spend_of(store, addr);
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
    std::unordered_map<H256, SpendSum> sums;
    figures(store).for_each_decodable(
        [&](size_t, const PoolEntry& e) { sums[e.info->sender].add(e.info->spend); });
    std::unordered_map<H256, Atoms> out;
    for (const auto& [addr, sum] : sums) out.emplace(addr, sum.saturated());
    return out;
}

std::optional<MempoolCandidate> mempool_victim(Storage& store) {
    auto lock = lock_pool();
    auto victim = pool_of(store).current().lowest_global();
    if (!victim) return std::nullopt;
    return candidate_of(*victim);
}

std::optional<MempoolCandidate> mempool_victim_of(Storage& store, const H256& addr) {
    auto lock = lock_pool();
    auto victim = pool_of(store).current().lowest_of_sender(addr);
    if (!victim) return std::nullopt;
    return candidate_of(*victim);
}

PoolResult mempool_evict(Storage& store, PoolKind kind, ByteView raw) {
    return change_pool(store, [&](PoolState& pool) -> PoolResult {
        pool.remove_if(static_cast<size_t>(kind),
                       [&](const PoolEntry& e) { return same_bytes(e.raw, raw); });
        return {};
    });
}

PoolResult remove_pending_raws(Storage& store, PoolKind kind, const std::vector<Bytes>& raws) {
    return change_pool(store, [&](PoolState& pool) -> PoolResult {
        pool.remove_raws(static_cast<size_t>(kind), raws);
        return {};
    });
}

PoolResult mempool_readmit_stored(Storage& store) {
    return change_pool(store, [&](PoolState& pool) -> PoolResult {
        struct Stored {
            size_t kind;
            EntryPtr entry;
            std::optional<std::expected<NewItem, std::string>> checked;
        };
        std::vector<Stored> all;
        all.reserve(pool.count());
        for (size_t k = 0; k < 3; ++k)
            pool.lists()[k].for_each([&](const EntryPtr& e) { all.push_back({k, e, {}}); });
        const unsigned threads = verify_threads();
        parallel_for(all.size(), threads, [&](size_t i) {
            all[i].checked = check_item(static_cast<PoolKind>(all[i].kind), all[i].entry->raw);
        });
        // Each sender's items in nonce order, as they were admitted. Senders do not bear on
        // each other: the global cap held when the items were admitted, and evicts nothing
        // from fewer items.
        std::vector<size_t> order;
        for (size_t i = 0; i < all.size(); ++i)
            if (*all[i].checked) order.push_back(i);
        auto item_of = [&](size_t i) -> const NewItem& { return **all[i].checked; };
        std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
            const NewItem& a = item_of(x);
            const NewItem& b = item_of(y);
            if (a.sender != b.sender) return a.sender < b.sender;
            if (a.nonce != b.nonce) return a.nonce < b.nonce;
            return all[x].entry->seq < all[y].entry->seq;
        });
        std::vector<std::pair<size_t, size_t>> senders;  // ranges of `order`
        for (size_t b = 0; b < order.size();) {
            size_t e = b + 1;
            while (e < order.size() && item_of(order[e]).sender == item_of(order[b]).sender) ++e;
            senders.emplace_back(b, e);
            b = e;
        }
        // Admission's nonce, balance, identical-item and per-address checks, one sender per
        // task: an identical item carries the nonce of the one kept before it.
        std::vector<char> keep(all.size(), 0);
        parallel_for(senders.size(), threads, [&](size_t g) {
            const auto [b, e] = senders[g];
            const H256& sender = item_of(order[b]).sender;
            auto last = read_nonce(store, sender);
            auto balance = read_balance(store, sender);
            if (!last || !balance) return;
            uint64_t expected = sat_add(*last, uint64_t{1});
            SpendSum spent;
            uint64_t kept = 0;
            for (size_t j = b; j < e && kept < MEMPOOL_PER_ADDR_MAX; ++j) {
                const NewItem& item = item_of(order[j]);
                const Atoms spends = spent.saturated();
                const Atoms spendable = spends > *balance ? Atoms{0} : *balance - spends;
                if (item.nonce != expected || spendable < item.need) continue;
                if (!check_channel(store, item)) continue;
                keep[order[j]] = 1;
                ++kept;
                expected = sat_add(expected, uint64_t{1});
                spent.add(item.need);
            }
        });
        for (size_t i = 0; i < all.size(); ++i)
            if (!keep[i]) pool.drop(all[i].kind, all[i].entry);
        return {};
    });
}

PoolResult mempool_gc(Storage& store, uint64_t height) {
    uint64_t cutoff = height >= MEMPOOL_TTL_BLOCKS ? height - MEMPOOL_TTL_BLOCKS : 0;
    return change_pool(store, [&](PoolState& pool) -> PoolResult {
        for (size_t k = 0; k < 3; ++k)
            pool.remove_if(k, [&](const PoolEntry& e) { return e.height < cutoff; });
        return {};
    });
}

}  // namespace varnok
