#include "state/mempool.h"

#include <array>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "crypto.h"
#include "params.h"
#include "sig.h"
#include "state/channels.h"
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

// The list holding the items keep(i) accepts, in order, then `extra` when given.
template <class Keep>
ListData rewrite(const ListData& in, Keep&& keep, const PendingItem* extra = nullptr) {
    ListData out;
    out.data.reserve(8 + in.data.size() + (extra ? 16 + extra->raw.size() : 0));
    out.data.resize(8);
    out.spans.reserve(in.spans.size() + (extra ? 1 : 0));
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
    if (extra) {
        size_t at = out.data.size();
        out.data.resize(at + 16);
        put_u64_le(out.data, at, extra->height);
        put_u64_le(out.data, at + 8, extra->raw.size());
        out.data.insert(out.data.end(), extra->raw.begin(), extra->raw.end());
        out.spans.push_back({extra->height, at, at + 16, out.data.size()});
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

template <class T>
std::optional<T> decode_whole(ByteView raw) {
    ByteView cursor = raw;
    auto item = dec_v1<T>(cursor);
    if (!item || !cursor.empty()) return std::nullopt;
    return std::move(*item);
}

std::optional<ItemInfo> inspect(PoolKind kind, ByteView raw) {
    switch (kind) {
        case PoolKind::Tx:
            if (auto t = decode_whole<TransferTx>(raw)) {
                return ItemInfo{t->from, t->fee, sat_add(t->amount, t->fee)};
            }
            return std::nullopt;
        case PoolKind::Pub:
            if (auto m = decode_whole<PlainMsg>(raw)) return ItemInfo{m->sender, m->fee, m->fee};
            return std::nullopt;
        case PoolKind::Priv:
            if (auto m = decode_whole<PrivMsg>(raw)) {
                return ItemInfo{m->from_addr, m->fee, m->fee};
            }
            return std::nullopt;
    }
    return std::nullopt;
}

struct VictimRef {
    size_t kind = 0;
    size_t index = 0;
};

// The three lists read once and decoded once, kept in step with every write made from it.
class PoolView {
public:
    static std::expected<PoolView, std::string> load(Storage& store) {
        PoolView v;
        for (PoolKind k : ALL_KINDS) {
            auto list = read_list(store, k);
            if (!list) return std::unexpected(list.error());
            size_t i = static_cast<size_t>(k);
            v.info_[i].reserve(list->size());
            for (size_t n = 0; n < list->size(); ++n) {
                v.info_[i].push_back(inspect(k, list->raw(n)));
            }
            v.lists_[i] = std::move(*list);
        }
        return v;
    }

    const ListData& list(PoolKind k) const { return lists_[static_cast<size_t>(k)]; }

    uint64_t count() const {
        return lists_[0].size() + lists_[1].size() + lists_[2].size();
    }

    uint64_t sender_count(const H256& addr) const {
        uint64_t n = 0;
        for (const auto& infos : info_) {
            for (const auto& i : infos) n += (i && i->sender == addr) ? 1 : 0;
        }
        return n;
    }

    std::unordered_map<H256, uint64_t> sender_counts() const {
        std::unordered_map<H256, uint64_t> counts;
        for (const auto& infos : info_) {
            for (const auto& i : infos) {
                if (i) ++counts[i->sender];
            }
        }
        return counts;
    }

    Atoms spend_of(const H256& addr) const {
        Atoms sum = 0;
        for (const auto& infos : info_) {
            for (const auto& i : infos) {
                if (i && i->sender == addr) sum = sat_add(sum, i->spend);
            }
        }
        return sum;
    }

    MempoolCandidate candidate(const VictimRef& r) const {
        ByteView raw = lists_[r.kind].raw(r.index);
        const ItemInfo& info = *info_[r.kind][r.index];
        return MempoolCandidate{info.sender, fee_rate(info.fee, raw.size()), raw.size(),
                                Bytes(raw.begin(), raw.end()), static_cast<uint8_t>(r.kind)};
    }

    std::vector<MempoolCandidate> candidates() const {
        std::vector<MempoolCandidate> out;
        for (size_t k = 0; k < 3; ++k) {
            for (size_t i = 0; i < lists_[k].size(); ++i) {
                if (info_[k][i]) out.push_back(candidate({k, i}));
            }
        }
        return out;
    }

    // Lowest decodable item in scan order, optionally of one sender: the first met among
    // those lowest in the victim order. The lowest rate and length are found first, so that
    // hashes are taken only of the items that tie at that rate and length, not of every tie
    // met on the way.
    std::optional<VictimRef> lowest(const std::optional<H256>& sender) const {
        struct Seen {
            VictimRef ref;
            Atoms rate;
            uint64_t len;
        };
        std::vector<Seen> seen;
        for (size_t k = 0; k < 3; ++k) {
            for (size_t i = 0; i < lists_[k].size(); ++i) {
                const auto& info = info_[k][i];
                if (!info || (sender && info->sender != *sender)) continue;
                uint64_t len = lists_[k].raw(i).size();
                seen.push_back({{k, i}, fee_rate(info->fee, len), len});
            }
        }
        if (seen.empty()) return std::nullopt;
        Atoms low_rate = seen.front().rate;
        uint64_t low_len = seen.front().len;
        for (const Seen& c : seen) {
            if (c.rate < low_rate || (c.rate == low_rate && c.len < low_len)) {
                low_rate = c.rate;
                low_len = c.len;
            }
        }
        std::optional<VictimRef> best;
        std::optional<H256> best_hash;
        for (const Seen& c : seen) {
            if (c.rate != low_rate || c.len != low_len) continue;
            if (!best) {
                best = c.ref;
                continue;
            }
            if (!best_hash) best_hash = sha256d(lists_[best->kind].raw(best->index));
            H256 hash = sha256d(lists_[c.ref.kind].raw(c.ref.index));
            if (hash < *best_hash) {
                best = c.ref;
                best_hash = hash;
            }
        }
        return best;
    }

    // Removes every item of the list equal to raw and writes the list back.
    PoolResult evict(Storage& store, PoolKind k, ByteView raw) {
        size_t ki = static_cast<size_t>(k);
        const ListData& old = lists_[ki];
        std::vector<bool> keep(old.size());
        std::vector<std::optional<ItemInfo>> kept_info;
        kept_info.reserve(old.size());
        for (size_t i = 0; i < old.size(); ++i) {
            keep[i] = !same_bytes(old.raw(i), raw);
            if (keep[i]) kept_info.push_back(info_[ki][i]);
        }
        lists_[ki] = rewrite(old, [&](size_t i) { return keep[i]; });
        info_[ki] = std::move(kept_info);
        return write_list(store, k, lists_[ki]);
    }

    // Writes the kind's list with the item appended.
    PoolResult append(Storage& store, PoolKind k, const PendingItem& item) const {
        const ListData& old = lists_[static_cast<size_t>(k)];
        return write_list(store, k, rewrite(old, [](size_t) { return true; }, &item));
    }

private:
    std::array<ListData, 3> lists_;
    std::array<std::vector<std::optional<ItemInfo>>, 3> info_;
};

// Raw reads that report a database error; absent or of another length is 0.
std::expected<Atoms, std::string> read_balance(Storage& store, const H256& addr) {
    auto raw = store.state_get(StateKey::balance(addr));
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return Atoms{0};
    return decode_balance(**raw).value_or(Atoms{0});
}

std::expected<uint64_t, std::string> read_nonce(Storage& store, const H256& addr) {
    auto raw = store.state_get(StateKey::nonce(addr));
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return uint64_t{0};
    return decode_u64_be(**raw).value_or(0);
}

// What admission knows of the new item once its own checks have passed.
struct NewItem {
    PoolKind kind;
    ByteView raw;
    H256 sender;
    uint64_t nonce;
    Atoms fee;
    Atoms need;  // amount + fee for a transfer, fee for a message
};

// Nonce, balance, identical item, per-address cap, global cap, append. The caller holds the
// pool lock.
AdmitResult admit_checked(Storage& store, const NewItem& item) {
    auto view = PoolView::load(store);
    if (!view) return std::unexpected(view.error());

    auto last = read_nonce(store, item.sender);
    if (!last) return std::unexpected(last.error());
    uint64_t expected = sat_add(sat_add(*last, uint64_t{1}), view->sender_count(item.sender));
    if (item.nonce != expected) {
        return fail("bad nonce: expected " + std::to_string(expected) + ", got " +
                    std::to_string(item.nonce));
    }

    auto balance = read_balance(store, item.sender);
    if (!balance) return std::unexpected(balance.error());
    Atoms spends = view->spend_of(item.sender);
    Atoms spendable = spends > *balance ? Atoms{0} : *balance - spends;
    if (spendable < item.need) return fail("insufficient balance (mempool)");

    const ListData& own = view->list(item.kind);
    for (size_t i = 0; i < own.size(); ++i) {
        if (same_bytes(own.raw(i), item.raw)) return Admission::AlreadyPending;
    }

    Atoms rate = fee_rate(item.fee, item.raw.size());
    if (view->sender_count(item.sender) >= MEMPOOL_PER_ADDR_MAX) {
        auto victim = view->lowest(item.sender);
        if (!victim) return fail("per-address mempool limit (global)");
        MempoolCandidate c = view->candidate(*victim);
        if (!(c.fee_rate < rate)) return fail("per-address mempool limit (global)");
        if (auto e = view->evict(store, kind_from_byte(c.kind), c.raw); !e) {
            return std::unexpected(e.error());
        }
    }

    if (view->count() >= MEMPOOL_CAP) {
        auto victim = view->lowest(std::nullopt);
        if (!victim) return fail("mempool full");
        MempoolCandidate c = view->candidate(*victim);
        if (!(c.fee_rate < rate)) return fail("mempool full; fee/byte too low");
        if (auto e = view->evict(store, kind_from_byte(c.kind), c.raw); !e) {
            return std::unexpected(e.error());
        }
    }

    PendingItem added{store.last_height().value_or(0), Bytes(item.raw.begin(), item.raw.end())};
    if (auto w = view->append(store, item.kind, added); !w) return std::unexpected(w.error());
    return Admission::Added;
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
    ByteView cursor = raw;
    auto tx = dec_v1<TransferTx>(cursor);
    if (!tx) return fail("bad tx wire v1");
    if (!cursor.empty()) return fail("tx trailing bytes");
    if (!verify_sig(*tx)) return fail("tx bad signature");
    auto lock = lock_pool();
    return admit_checked(store, NewItem{PoolKind::Tx, raw, tx->from, tx->nonce, tx->fee,
                                        sat_add(tx->amount, tx->fee)});
}

AdmitResult add_pending_pub(Storage& store, ByteView raw) {
    ByteView cursor = raw;
    auto msg = dec_v1<PlainMsg>(cursor);
    if (!msg) return fail("bad msg wire v1");
    if (!cursor.empty()) return fail("msg trailing bytes");
    if (raw.size() > MAX_MSG_BYTES) return fail("msg too large");
    if (!verify_sig(*msg)) return fail("msg bad signature");
    if (!is_valid_utf8(msg->channel)) return fail("invalid channel utf8");
    auto lock = lock_pool();
    if (auto owner = channel_owner_of(store, msg->channel); owner && *owner != msg->sender) {
        return fail("channel post by non-owner (mempool)");
    }
    return admit_checked(
        store, NewItem{PoolKind::Pub, raw, msg->sender, msg->nonce, msg->fee, msg->fee});
}

AdmitResult add_pending_priv(Storage& store, ByteView raw) {
    ByteView cursor = raw;
    auto msg = dec_v1<PrivMsg>(cursor);
    if (!msg) return fail("bad priv wire v1");
    if (!cursor.empty()) return fail("priv msg trailing bytes");
    if (raw.size() > MAX_PRIVMSG_BYTES) return fail("priv msg too large");
    if (!verify_sig(*msg)) return fail("privmsg bad signature");
    auto lock = lock_pool();
    return admit_checked(
        store, NewItem{PoolKind::Priv, raw, msg->from_addr, msg->nonce, msg->fee, msg->fee});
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
    auto r = view.lowest(std::nullopt);
    if (!r) return std::nullopt;
    return view.candidate(*r);
}

std::optional<MempoolCandidate> mempool_lowest_of_sender(Storage& store, const H256& addr) {
    auto lock = lock_pool();
    PoolView view = load_or_empty(store);
    auto r = view.lowest(addr);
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
