#include "state/mempool.h"

#include <array>
#include <deque>
#include <limits>
#include <set>
#include <span>
#include <string_view>
#include <unordered_set>

#include "crypto.h"
#include "parallel.h"
#include "params.h"
#include "sig.h"
#include "state/channels.h"
#include "state/state.h"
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

PoolKind kind_from_byte(uint8_t kind) {
    if (kind == 0) return PoolKind::Tx;
    if (kind == 1) return PoolKind::Pub;
    return PoolKind::Priv;
}

constexpr std::array<PoolKind, 3> ALL_KINDS = {PoolKind::Tx, PoolKind::Pub, PoolKind::Priv};

// One stored list as read: its encoding in the current form and where each item lies in it.
// Rewrites copy the records of the items they keep unchanged, so nothing is decoded into
// separate buffers and the bytes written are those encode_pending_items would give.
struct ListData {
    Bytes data;
    std::vector<PendingItemSpan> spans;

    size_t size() const { return spans.size(); }
    ByteView raw(size_t i) const {
        const PendingItemSpan& s = spans[i];
        return ByteView(data).subspan(s.raw_begin, s.end - s.raw_begin);
    }
    std::vector<PendingItem> items() const {
        std::vector<PendingItem> out;
        out.reserve(spans.size());
        for (size_t i = 0; i < spans.size(); ++i) {
            ByteView r = raw(i);
            out.push_back({spans[i].height, Bytes(r.begin(), r.end())});
        }
        return out;
    }
};

bool same_bytes(ByteView a, ByteView b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

void put_u64_le(Bytes& out, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The list holding the items keep(i) accepts, in order, then the `extra` items.
struct ExtraItem {
    uint64_t height = 0;
    ByteView raw;
};

template <class Keep>
ListData rewrite(const ListData& in, Keep&& keep, std::span<const ExtraItem> extra = {}) {
    size_t extra_bytes = 0;
    for (const ExtraItem& e : extra) extra_bytes += 16 + e.raw.size();
    ListData out;
    out.data.reserve(8 + in.data.size() + extra_bytes);
    out.data.resize(8);
    out.spans.reserve(in.spans.size() + extra.size());
    // Records that follow each other in the input are copied in one piece.
    size_t run_begin = 0;
    size_t run_end = 0;
    auto flush = [&] {
        out.data.insert(out.data.end(), in.data.begin() + static_cast<std::ptrdiff_t>(run_begin),
                        in.data.begin() + static_cast<std::ptrdiff_t>(run_end));
        run_begin = run_end = 0;
    };
    size_t out_size = 8;
    for (size_t i = 0; i < in.spans.size(); ++i) {
        if (!keep(i)) continue;
        const PendingItemSpan& s = in.spans[i];
        if (run_end != s.begin) {
            flush();
            run_begin = s.begin;
        }
        run_end = s.end;
        out.spans.push_back({s.height, out_size, out_size + (s.raw_begin - s.begin),
                             out_size + (s.end - s.begin)});
        out_size = out.spans.back().end;
    }
    flush();
    for (const ExtraItem& e : extra) {
        size_t at = out.data.size();
        out.data.resize(at + 16);
        put_u64_le(out.data, at, e.height);
        put_u64_le(out.data, at + 8, e.raw.size());
        out.data.insert(out.data.end(), e.raw.begin(), e.raw.end());
        out.spans.push_back({e.height, at, at + 16, out.data.size()});
    }
    put_u64_le(out.data, 0, out.spans.size());
    return out;
}

// Reads one list. A database error is returned, so that no rewrite can replace a list that
// could not be read; an absent or undecodable value is an empty list.
std::expected<ListData, std::string> read_list(Storage& store, PoolKind kind) {
    auto raw = store.get(CF_META, as_bytes(list_key(kind)));
    if (!raw) return std::unexpected(raw.error());
    ListData list;
    if (!*raw) return list;
    if (auto spans = locate_pending_items(**raw)) {
        list.data = std::move(**raw);
        list.spans = std::move(*spans);
        return list;
    }
    if (auto legacy = decode_byte_lists(**raw)) {
        uint64_t h = store.last_height().value_or(0);
        std::vector<PendingItem> items;
        items.reserve(legacy->size());
        for (Bytes& b : *legacy) items.push_back({h, std::move(b)});
        Bytes data = encode_pending_items(items);
        if (auto spans = locate_pending_items(data)) {
            list.data = std::move(data);
            list.spans = std::move(*spans);
        }
    }
    return list;
}

PoolResult write_list(Storage& store, PoolKind kind, const ListData& list) {
    return store.put(CF_META, as_bytes(list_key(kind)), list.data);
}

PoolResult write_list(Storage& store, PoolKind kind, const std::vector<PendingItem>& items) {
    return store.put(CF_META, as_bytes(list_key(kind)), encode_pending_items(items));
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


// Where an item lies in scan order: "pending_tx", then "pending_pub", then "pending_priv",
// each in stored order (evicted items keep their place, appended ones come after the rest).
struct Ref {
    size_t kind = 0;
    size_t index = 0;
};

bool ref_before(const Ref& a, const Ref& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.index < b.index;
}

// One item of a list as the view holds it.
struct Entry {
    uint64_t height = 0;
    ByteView raw;  // into the list as read, or into one of the view's own copies
    std::optional<ItemInfo> info;  // none when undecodable
    bool alive = true;             // false once evicted
    std::optional<H256> hash;      // SHA-256d of raw, taken once it is needed
};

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

struct SenderData {
    uint64_t count = 0;
    SpendSum spend;
    std::vector<Ref> refs;  // its decodable items still held
};

// Position in the victim order: rate, length, hash, then scan order, so that the first met
// among equal items is the lowest.
struct VictimKey {
    Atoms rate = 0;
    uint64_t len = 0;
    H256 hash;
    Ref ref;

    friend bool operator<(const VictimKey& a, const VictimKey& b) {
        if (a.rate != b.rate) return a.rate < b.rate;
        if (a.len != b.len) return a.len < b.len;
        if (a.hash != b.hash) return a.hash < b.hash;
        return ref_before(a.ref, b.ref);
    }
};

std::string_view text_of(ByteView raw) {
    return std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size());
}

// The three lists read once and decoded once. Evictions and appends change the view only;
// `write_changed` stores every list they touched. The per-sender counts and spends are kept
// in step with every change. The index of raw bytes per list and the ordered victim index
// are built at their second use, so that a view asked once (a single admission) pays only
// for a scan, and a view asked many times (a batch) answers each question without one.
// Views into the view's own buffers: it is moved, never copied.
class PoolView {
public:
    PoolView() = default;
    PoolView(PoolView&&) = default;
    PoolView& operator=(PoolView&&) = default;
    PoolView(const PoolView&) = delete;
    PoolView& operator=(const PoolView&) = delete;

    static std::expected<PoolView, std::string> load(Storage& store) {
        PoolView v;
        for (PoolKind k : ALL_KINDS) {
            auto list = read_list(store, k);
            if (!list) return std::unexpected(list.error());
            size_t ki = static_cast<size_t>(k);
            List& l = v.lists_[ki];
            l.stored = std::move(*list);
            l.entries.reserve(l.stored.size());
            for (size_t n = 0; n < l.stored.size(); ++n) {
                ByteView raw = l.stored.raw(n);
                v.add_entry(ki, Entry{l.stored.spans[n].height, raw, inspect(k, raw), true,
                                      std::nullopt});
            }
        }
        return v;
    }

    uint64_t count() const { return count_; }

    uint64_t sender_count(const H256& addr) const {
        auto it = senders_.find(addr);
        return it == senders_.end() ? 0 : it->second.count;
    }

    Atoms spend_of(const H256& addr) const {
        auto it = senders_.find(addr);
        return it == senders_.end() ? Atoms{0} : it->second.spend.saturated();
    }

    std::unordered_map<H256, uint64_t> sender_counts() const {
        std::unordered_map<H256, uint64_t> counts;
        for (const auto& [addr, s] : senders_) {
            if (s.count != 0) counts.emplace(addr, s.count);
        }
        return counts;
    }

    std::unordered_map<H256, Atoms> sender_spends() const {
        std::unordered_map<H256, Atoms> spends;
        for (const auto& [addr, s] : senders_) {
            if (s.count != 0) spends.emplace(addr, s.spend.saturated());
        }
        return spends;
    }

    Atoms rate_of(const Ref& r) const {
        const Entry& e = at(r);
        return fee_rate(e.info->fee, e.raw.size());
    }

    MempoolCandidate candidate(const Ref& r) const {
        const Entry& e = at(r);
        return MempoolCandidate{e.info->sender, rate_of(r), e.raw.size(),
                                Bytes(e.raw.begin(), e.raw.end()), static_cast<uint8_t>(r.kind)};
    }

    std::vector<MempoolCandidate> candidates() const {
        std::vector<MempoolCandidate> out;
        for_each_candidate([&](const Ref& r) { out.push_back(candidate(r)); });
        return out;
    }

    // Whether the kind's list holds an item with exactly these bytes.
    bool holds(PoolKind k, ByteView raw) { return !matching(static_cast<size_t>(k), raw).empty(); }

    // Lowest decodable item of the pool; none without one.
    std::optional<Ref> lowest_global() {
        if (!victims_) {
            if (global_searches_++ == 0) {
                return lowest_by_scan([&](auto&& f) { for_each_candidate(f); });
            }
            build_victim_index();
        }
        if (victims_->empty()) return std::nullopt;
        return victims_->begin()->ref;
    }

    // Lowest decodable item of one sender.
    std::optional<Ref> lowest_of_sender(const H256& addr) {
        auto it = senders_.find(addr);
        if (it == senders_.end()) return std::nullopt;
        const std::vector<Ref>& refs = it->second.refs;
        return lowest_by_scan([&](auto&& f) {
            for (const Ref& r : refs) f(r);
        });
    }

    // Removes every item of the victim's list equal to the victim.
    void evict_like(const Ref& victim) {
        List& l = lists_[victim.kind];
        ByteView raw = at(victim).raw;  // entries are never freed, so this stays valid
        for (size_t i : matching(victim.kind, raw)) remove_entry({victim.kind, i});
        if (l.by_raw) l.by_raw->erase(text_of(raw));
        l.dirty = true;
    }

    void append(PoolKind k, uint64_t height, ByteView raw, const ItemInfo& info) {
        const Bytes& copy = owned_.emplace_back(raw.begin(), raw.end());
        size_t ki = static_cast<size_t>(k);
        add_entry(ki, Entry{height, ByteView(copy), info, true, std::nullopt});
        lists_[ki].dirty = true;
    }

    // Writes every list changed since loading, in the order of the kinds; the first failing
    // write ends it and is returned.
    PoolResult write_changed(Storage& store) {
        for (PoolKind k : ALL_KINDS) {
            List& l = lists_[static_cast<size_t>(k)];
            if (!l.dirty) continue;
            const size_t stored = l.stored.size();
            std::vector<ExtraItem> added;
            for (size_t i = stored; i < l.entries.size(); ++i) {
                if (l.entries[i].alive) added.push_back({l.entries[i].height, l.entries[i].raw});
            }
            ListData out = rewrite(l.stored, [&](size_t i) { return l.entries[i].alive; }, added);
            if (auto w = write_list(store, k, out); !w) return w;
            l.dirty = false;
        }
        return {};
    }

private:
    struct List {
        ListData stored;
        std::vector<Entry> entries;  // the stored items first, then the appended ones
        // Alive items by raw bytes, once built.
        std::optional<std::unordered_map<std::string_view, std::vector<size_t>>> by_raw;
        int raw_searches = 0;
        bool dirty = false;
    };

    const Entry& at(const Ref& r) const { return lists_[r.kind].entries[r.index]; }
    Entry& at(const Ref& r) { return lists_[r.kind].entries[r.index]; }

    const H256& hash_of(const Ref& r) {
        Entry& e = at(r);
        if (!e.hash) e.hash = sha256d(e.raw);
        return *e.hash;
    }

    VictimKey key_of(const Ref& r) {
        return VictimKey{rate_of(r), at(r).raw.size(), hash_of(r), r};
    }

    template <class F>
    void for_each_candidate(F&& f) const {
        for (size_t k = 0; k < 3; ++k) {
            const std::vector<Entry>& entries = lists_[k].entries;
            for (size_t i = 0; i < entries.size(); ++i) {
                if (entries[i].alive && entries[i].info) f(Ref{k, i});
            }
        }
    }

    // Lowest of the items `visit` presents. The lowest rate and length are found first, so
    // that hashes are taken only of the items that tie at that rate and length.
    template <class Visit>
    std::optional<Ref> lowest_by_scan(Visit&& visit) {
        bool any = false;
        Atoms low_rate = 0;
        uint64_t low_len = 0;
        visit([&](const Ref& r) {
            Atoms rate = rate_of(r);
            uint64_t len = at(r).raw.size();
            if (!any || rate < low_rate || (rate == low_rate && len < low_len)) {
                low_rate = rate;
                low_len = len;
            }
            any = true;
        });
        if (!any) return std::nullopt;
        std::optional<Ref> best;
        visit([&](const Ref& r) {
            if (rate_of(r) != low_rate || at(r).raw.size() != low_len) return;
            if (!best) {
                best = r;
                return;
            }
            const H256 best_hash = hash_of(*best);
            const H256& hash = hash_of(r);
            if (hash < best_hash || (hash == best_hash && ref_before(r, *best))) best = r;
        });
        return best;
    }

    void build_victim_index() {
        victims_.emplace();
        for_each_candidate([&](const Ref& r) { victims_->insert(key_of(r)); });
    }

    // Alive items of the list with exactly these bytes, in stored order.
    std::vector<size_t> matching(size_t kind, ByteView raw) {
        List& l = lists_[kind];
        if (!l.by_raw && l.raw_searches++ != 0) {
            l.by_raw.emplace();
            l.by_raw->reserve(l.entries.size());
            for (size_t i = 0; i < l.entries.size(); ++i) {
                if (l.entries[i].alive) (*l.by_raw)[text_of(l.entries[i].raw)].push_back(i);
            }
        }
        if (l.by_raw) {
            auto it = l.by_raw->find(text_of(raw));
            return it == l.by_raw->end() ? std::vector<size_t>{} : it->second;
        }
        std::vector<size_t> out;
        for (size_t i = 0; i < l.entries.size(); ++i) {
            if (l.entries[i].alive && same_bytes(l.entries[i].raw, raw)) out.push_back(i);
        }
        return out;
    }

    void add_entry(size_t kind, Entry e) {
        List& l = lists_[kind];
        const Ref r{kind, l.entries.size()};
        l.entries.push_back(std::move(e));
        ++count_;
        const Entry& added = l.entries.back();
        if (l.by_raw) (*l.by_raw)[text_of(added.raw)].push_back(r.index);
        if (!added.info) return;
        SenderData& s = senders_[added.info->sender];
        ++s.count;
        s.spend.add(added.info->spend);
        s.refs.push_back(r);
        if (victims_) victims_->insert(key_of(r));
    }

    // Marks one item evicted; the caller drops its bytes from the raw index.
    void remove_entry(const Ref& r) {
        Entry& e = at(r);
        e.alive = false;
        --count_;
        if (!e.info) return;
        SenderData& s = senders_[e.info->sender];
        --s.count;
        s.spend.sub(e.info->spend);
        std::erase_if(s.refs, [&](const Ref& x) { return x.kind == r.kind && x.index == r.index; });
        if (victims_) victims_->erase(key_of(r));
    }

    std::array<List, 3> lists_;
    std::deque<Bytes> owned_;  // bytes of the appended items
    std::unordered_map<H256, SenderData> senders_;
    uint64_t count_ = 0;
    std::optional<std::set<VictimKey>> victims_;
    int global_searches_ = 0;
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
            return NewItem{PoolKind::Tx, raw, tx->from, tx->nonce, tx->fee,
                           sat_add(tx->amount, tx->fee), std::nullopt};
        }
        case PoolKind::Pub: {
            auto msg = dec_exact_v1<PlainMsg>(raw, "bad msg wire v1", "msg trailing bytes");
            if (!msg) return fail(msg.error());
            if (raw.size() > MAX_MSG_BYTES) return fail("msg too large");
            if (!verify_sig(*msg)) return fail("msg bad signature");
            if (!is_valid_utf8(msg->channel)) return fail("invalid channel utf8");
            return NewItem{PoolKind::Pub, raw,      msg->sender,          msg->nonce,
                           msg->fee,      msg->fee, std::move(msg->channel)};
        }
        case PoolKind::Priv: {
            auto msg = dec_exact_v1<PrivMsg>(raw, "bad priv wire v1", "priv msg trailing bytes");
            if (!msg) return fail(msg.error());
            if (raw.size() > MAX_PRIVMSG_BYTES) return fail("priv msg too large");
            if (!verify_sig(*msg)) return fail("privmsg bad signature");
            return NewItem{PoolKind::Priv, raw, msg->from_addr, msg->nonce,
                           msg->fee,       msg->fee, std::nullopt};
        }
    }
    return fail("bad priv wire v1");
}

// A public message's channel, when owned, must be the sender's. The caller holds the pool
// lock.
PoolResult check_channel(Storage& store, const NewItem& item) {
    if (!item.channel) return {};
    if (auto owner = channel_owner_of(store, *item.channel); owner && *owner != item.sender) {
        return fail("channel post by non-owner (mempool)");
    }
    return {};
}

// Nonce, balance, identical item, per-address cap, global cap, append, judged against the
// view and applied to it; the caller writes the view back. An eviction made before a refusal
// stays in the view. The caller holds the pool lock.
AdmitResult admit(PoolView& view, Storage& store, const NewItem& item, uint64_t height) {
    auto last = read_nonce(store, item.sender);
    if (!last) return std::unexpected(last.error());
    uint64_t expected = sat_add(sat_add(*last, uint64_t{1}), view.sender_count(item.sender));
    if (item.nonce != expected) {
        return fail("bad nonce: expected " + std::to_string(expected) + ", got " +
                    std::to_string(item.nonce));
    }

    auto balance = read_balance(store, item.sender);
    if (!balance) return std::unexpected(balance.error());
    Atoms spends = view.spend_of(item.sender);
    Atoms spendable = spends > *balance ? Atoms{0} : *balance - spends;
    if (spendable < item.need) return fail("insufficient balance (mempool)");

    if (view.holds(item.kind, item.raw)) return Admission::AlreadyPending;

    Atoms rate = fee_rate(item.fee, item.raw.size());
    if (view.sender_count(item.sender) >= MEMPOOL_PER_ADDR_MAX) {
        auto victim = view.lowest_of_sender(item.sender);
        if (!victim || !(view.rate_of(*victim) < rate)) {
            return fail("per-address mempool limit (global)");
        }
        view.evict_like(*victim);
    }

    if (view.count() >= MEMPOOL_CAP) {
        auto victim = view.lowest_global();
        if (!victim) return fail("mempool full");
        if (!(view.rate_of(*victim) < rate)) return fail("mempool full; fee/byte too low");
        view.evict_like(*victim);
    }

    view.append(item.kind, height, item.raw, ItemInfo{item.sender, item.fee, item.need});
    return Admission::Added;
}

// One admission on its own: the item's checks, then under the pool lock the lists read,
// judged and every changed list written. A failed write outranks the judgement, as the
// eviction it loses may precede a refusal.
AdmitResult admit_single(Storage& store, PoolKind kind, ByteView raw) {
    auto item = check_item(kind, raw);
    if (!item) return std::unexpected(item.error());
    auto lock = lock_pool();
    if (auto c = check_channel(store, *item); !c) return std::unexpected(c.error());
    auto view = PoolView::load(store);
    if (!view) return std::unexpected(view.error());
    AdmitResult r = admit(*view, store, *item, store.last_height().value_or(0));
    if (auto w = view->write_changed(store); !w) return std::unexpected(w.error());
    return r;
}

PoolView load_or_empty(Storage& store) {
    auto view = PoolView::load(store);
    if (view) return std::move(*view);
    return PoolView{};
}

PoolResult remove_raws(Storage& store, PoolKind kind, const std::vector<Bytes>& raws) {
    auto lock = lock_pool();
    std::unordered_set<std::string_view> gone;
    gone.reserve(raws.size());
    for (const Bytes& r : raws) {
        gone.insert(std::string_view(reinterpret_cast<const char*>(r.data()), r.size()));
    }
    auto list = read_list(store, kind);
    if (!list) return std::unexpected(list.error());
    return write_list(store, kind, rewrite(*list, [&](size_t i) {
                          ByteView r = list->raw(i);
                          return !gone.contains(std::string_view(
                              reinterpret_cast<const char*>(r.data()), r.size()));
                      }));
}

}  // namespace

std::unique_lock<std::recursive_mutex> lock_pool() {
    return std::unique_lock<std::recursive_mutex>(pool_mutex());
}

Atoms get_balance(Storage& store, const H256& addr) {
    return read_balance(store, addr).value_or(Atoms{0});
}

uint64_t get_nonce(Storage& store, const H256& addr) {
    return read_nonce(store, addr).value_or(0);
}

std::optional<H256> channel_owner_of(Storage& store, ByteView name) {
    auto raw = store.state_get(StateKey::channel_owner(name));
    if (!raw || !*raw || (*raw)->size() != 32) return std::nullopt;
    return H256::from_slice(**raw);
}

std::vector<PendingItem> get_pending(Storage& store, PoolKind kind) {
    auto lock = lock_pool();
    auto list = read_list(store, kind);
    if (!list) return {};
    return list->items();
}

std::vector<PendingItem> get_pending_tx(Storage& store) { return get_pending(store, PoolKind::Tx); }
std::vector<PendingItem> get_pending_pub(Storage& store) {
    return get_pending(store, PoolKind::Pub);
}
std::vector<PendingItem> get_pending_priv(Storage& store) {
    return get_pending(store, PoolKind::Priv);
}

PoolResult put_pending_tx(Storage& store, const std::vector<PendingItem>& items) {
    auto lock = lock_pool();
    return write_list(store, PoolKind::Tx, items);
}
PoolResult put_pending_pub(Storage& store, const std::vector<PendingItem>& items) {
    auto lock = lock_pool();
    return write_list(store, PoolKind::Pub, items);
}
PoolResult put_pending_priv(Storage& store, const std::vector<PendingItem>& items) {
    auto lock = lock_pool();
    return write_list(store, PoolKind::Priv, items);
}

Atoms fee_rate(Atoms fee, uint64_t raw_len) {
    if (raw_len == 0) return 0;
    Atoms scaled = fee > ATOMS_MAX / FEE_RATE_SCALE ? ATOMS_MAX : fee * FEE_RATE_SCALE;
    return scaled / raw_len;
}

AdmitResult add_pending_tx(Storage& store, ByteView raw) {
    return admit_single(store, PoolKind::Tx, raw);
}

AdmitResult add_pending_pub(Storage& store, ByteView raw) {
    return admit_single(store, PoolKind::Pub, raw);
}

AdmitResult add_pending_priv(Storage& store, ByteView raw) {
    return admit_single(store, PoolKind::Priv, raw);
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

    auto lock = lock_pool();
    auto view = PoolView::load(store);
    const uint64_t height = store.last_height().value_or(0);
    size_t next = 0;
    auto one = [&]() -> AdmitResult {
        const auto& item = *checked[next++];
        if (!item) return std::unexpected(item.error());
        if (auto c = check_channel(store, *item); !c) return std::unexpected(c.error());
        if (!view) return std::unexpected(view.error());
        return admit(*view, store, *item, height);
    };
    BatchAdmission out;
    out.tx.reserve(txs.size());
    out.pub.reserve(pubs.size());
    out.priv.reserve(privs.size());
    for (size_t i = 0; i < txs.size(); ++i) out.tx.push_back(one());
    for (size_t i = 0; i < pubs.size(); ++i) out.pub.push_back(one());
    for (size_t i = 0; i < privs.size(); ++i) out.priv.push_back(one());
    out.written = view ? view->write_changed(store) : PoolResult(std::unexpected(view.error()));
    return out;
}

uint64_t mempool_next_nonce(Storage& store, const H256& addr) {
    auto lock = lock_pool();
    PoolView view = load_or_empty(store);
    return sat_add(sat_add(get_nonce(store, addr), uint64_t{1}), view.sender_count(addr));
}

Atoms pending_spend_of(Storage& store, const H256& addr) {
    auto lock = lock_pool();
    return load_or_empty(store).spend_of(addr);
}

Atoms spendable_balance(Storage& store, const H256& addr) {
    auto lock = lock_pool();
    Atoms balance = get_balance(store, addr);
    Atoms spends = pending_spend_of(store, addr);
    return spends > balance ? Atoms{0} : balance - spends;
}

uint64_t mempool_count(Storage& store) {
    auto lock = lock_pool();
    uint64_t n = 0;
    for (PoolKind k : ALL_KINDS) {
        auto list = read_list(store, k);
        if (list) n += list->size();
    }
    return n;
}

std::unordered_map<H256, uint64_t> mempool_sender_counts(Storage& store) {
    auto lock = lock_pool();
    return load_or_empty(store).sender_counts();
}

std::unordered_map<H256, Atoms> mempool_pending_spends(Storage& store) {
    auto lock = lock_pool();
    return load_or_empty(store).sender_spends();
}

bool ranks_below(const MempoolCandidate& a, const MempoolCandidate& b) {
    if (a.fee_rate != b.fee_rate) return a.fee_rate < b.fee_rate;
    if (a.raw_len != b.raw_len) return a.raw_len < b.raw_len;
    return sha256d(a.raw) < sha256d(b.raw);
}

std::vector<MempoolCandidate> mempool_candidates(Storage& store) {
    auto lock = lock_pool();
    return load_or_empty(store).candidates();
}

std::optional<MempoolCandidate> mempool_lowest_global(Storage& store) {
    auto lock = lock_pool();
    PoolView view = load_or_empty(store);
    auto r = view.lowest_global();
    if (!r) return std::nullopt;
    return view.candidate(*r);
}

std::optional<MempoolCandidate> mempool_lowest_of_sender(Storage& store, const H256& addr) {
    auto lock = lock_pool();
    PoolView view = load_or_empty(store);
    auto r = view.lowest_of_sender(addr);
    if (!r) return std::nullopt;
    return view.candidate(*r);
}

PoolResult mempool_evict(Storage& store, uint8_t kind, ByteView raw) {
    auto lock = lock_pool();
    PoolKind k = kind_from_byte(kind);
    auto list = read_list(store, k);
    if (!list) return std::unexpected(list.error());
    return write_list(store, k,
                      rewrite(*list, [&](size_t i) { return !same_bytes(list->raw(i), raw); }));
}

PoolResult remove_pending_tx_raws(Storage& store, const std::vector<Bytes>& raws) {
    return remove_raws(store, PoolKind::Tx, raws);
}
PoolResult remove_pending_pub_raws(Storage& store, const std::vector<Bytes>& raws) {
    return remove_raws(store, PoolKind::Pub, raws);
}
PoolResult remove_pending_priv_raws(Storage& store, const std::vector<Bytes>& raws) {
    return remove_raws(store, PoolKind::Priv, raws);
}

PoolResult mempool_gc(Storage& store, uint64_t height) {
    auto lock = lock_pool();
    uint64_t cutoff = height >= MEMPOOL_TTL_BLOCKS ? height - MEMPOOL_TTL_BLOCKS : 0;
    for (PoolKind k : ALL_KINDS) {
        auto list = read_list(store, k);
        if (!list) return std::unexpected(list.error());
        auto kept = rewrite(*list, [&](size_t i) { return list->spans[i].height >= cutoff; });
        if (auto w = write_list(store, k, kept); !w) return w;
    }
    return {};
}

}  // namespace varnok
