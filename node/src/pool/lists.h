// The pool's lists and indexes: the items, the lists as shared runs, and the state with its
// sender, victim and hash indexes. Internal to pool/.
#pragma once

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crypto.h"
#include "pool/pool.h"

namespace varnok::pool_detail {

constexpr Atoms ATOMS_MAX = ~Atoms{0};
constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

inline Atoms sat_add(Atoms a, Atoms b) {
    return a + b < a ? ATOMS_MAX : a + b;
}
inline uint64_t sat_add(uint64_t a, uint64_t b) {
    return a + b < a ? U64_MAX : a + b;
}

constexpr std::array<PoolKind, 3> ALL_KINDS = {PoolKind::Tx, PoolKind::Pub, PoolKind::Priv};

inline bool same_bytes(ByteView a, ByteView b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// What admission and the victim search need of one decodable item.
struct ItemInfo {
    H256 sender;
    Atoms fee = 0;
    Atoms spend = 0;  // amount + fee for a transfer, fee for a message
};

std::optional<ItemInfo> inspect(PoolKind kind, ByteView raw);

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
            groups.push_back(
                std::make_shared<Group>(Group{std::make_shared<Run>(Run{std::move(e)})}));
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
        auto git = std::lower_bound(
            groups.begin(), groups.end(), seq,
            [](const GroupPtr& g, uint64_t s) { return g->back()->back()->seq < s; });
        if (git == groups.end()) return;
        auto rit =
            std::lower_bound((*git)->begin(), (*git)->end(), seq,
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

VictimKey key_of(size_t kind, const PoolEntry& e);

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
void merge_op(RecordOps& ops, uint64_t seq, RecordOp op);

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

}  // namespace varnok::pool_detail
