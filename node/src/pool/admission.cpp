/*
 * Decides which transfers and messages enter the pending pool, and rechecks or removes those
 * already there. An item first passes checks on its own bytes, then is judged under the pool lock
 * against the stored state plus what its sender already has pending. Changes go through
 * change_pool, which takes the lock, obtains a changeable state and announces the result. The
 * batch path does these steps itself, so that it can still give verdicts when the change is
 * refused. The victim queries take the same lock but change nothing.
 */
#include "params.h"
#include "pool/pool.h"
#include "pool/writer.h"
#include "sig.h"
#include "state/channels.h"
#include "state/state.h"
#include "util/parallel.h"
#include "util/signed_items.h"
#include "wire.h"

namespace varnok {

using namespace pool_detail;

namespace {

std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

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
    // A view, not a copy: the bytes given to check_item must outlive this item.
    ByteView raw;
    H256 sender;
    uint64_t nonce;
    Atoms fee;
    // The transfer sum saturates, so an overflowing amount plus fee becomes a huge need instead of
    // wrapping to a small one.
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
            return NewItem{PoolKind::Tx, raw,     tx->from,
                           tx->nonce,    tx->fee, sat_add(tx->amount, tx->fee),
                           std::nullopt};
        }
        case PoolKind::Pub: {
            auto msg = dec_exact_v1<PlainMsg>(raw, "bad msg wire v1", "msg trailing bytes");
            if (!msg) return fail(msg.error());
            // Size is tested before the signature, so an oversized message costs no verification.
            if (raw.size() > MAX_MSG_BYTES) return fail("msg too large");
            if (!verify_sig(*msg)) return fail("msg bad signature");
            record_signature_held(raw);
            if (!is_valid_utf8(msg->channel)) return fail("invalid channel utf8");
            return NewItem{PoolKind::Pub,          raw, msg->sender, msg->nonce, msg->fee, msg->fee,
                           std::move(msg->channel)};
        }
        case PoolKind::Priv: {
            auto msg = dec_exact_v1<PrivMsg>(raw, "bad priv wire v1", "priv msg trailing bytes");
            if (!msg) return fail(msg.error());
            if (raw.size() > MAX_PRIVMSG_BYTES) return fail("priv msg too large");
            if (!verify_sig(*msg)) return fail("privmsg bad signature");
            record_signature_held(raw);
            return NewItem{PoolKind::Priv, raw,      msg->from_addr, msg->nonce,
                           msg->fee,       msg->fee, std::nullopt};
        }
    }
    // Reached only when kind is none of the enumerators. The text is one is_item_fault knows, so
    // this counts as the item's fault as well.
    return fail("bad priv wire v1");
}

}  // namespace

// Every failure check_item returns: a fault of the item itself, so of whoever sent it.
bool is_item_fault(std::string_view error) {
    // Whole strings are compared, so a refusal added or reworded in check_item must be changed
    // here too. Refusals that depend on the pool or the state, such as a wrong nonce or a low
    // balance, are deliberately absent: the same bytes may pass later.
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
    // Only public messages carry a channel, so transfers and private messages pass at once.
    if (!item.channel) return {};
    if (auto owner = channel_owner_of(store, *item.channel); owner && *owner != item.sender) {
        return fail("channel post by non-owner (mempool)");
    }
    return {};
}

MempoolCandidate candidate_of(const Held& h) {
    const PoolEntry& e = *h.entry;
    // The rate is computed from fee and size just as admit does it, so a new item has to exceed
    // this figure, not merely equal it, to displace the candidate.
    return MempoolCandidate{e.info->sender, fee_rate(e.info->fee, e.raw.size()), e.raw.size(),
                            e.raw, static_cast<PoolKind>(h.kind)};
}

// Nonce, balance, identical item, per-address cap, global cap, append, judged against the
// state and applied to it. An eviction made before a refusal stays. The caller holds the pool
// lock.
AdmitResult admit(PoolState& pool, Storage& store, const NewItem& item, uint64_t height) {
    auto last = read_nonce(store, item.sender);
    if (!last) return std::unexpected(last.error());
    // Pending items take the nonces right after the last one in the state. With last nonce 7 and
    // two items pending, only 10 is accepted: a gap is refused, and so is a second item for a
    // nonce already pending.
    uint64_t expected = sat_add(sat_add(*last, uint64_t{1}), pool.sender_count(item.sender));
    if (item.nonce != expected) {
        return fail("bad nonce: expected " + std::to_string(expected) + ", got " +
                    std::to_string(item.nonce));
    }

    auto balance = read_balance(store, item.sender);
    if (!balance) return std::unexpected(balance.error());
    Atoms spends = pool.spend_of(item.sender);
    // The comparison keeps the subtraction from going below zero when the balance has shrunk under
    // the pending items. With balance 100 and 70 pending, a need of 30 passes and 31 is refused.
    Atoms spendable = spends > *balance ? Atoms{0} : *balance - spends;
    if (spendable < item.need) return fail("insufficient balance (mempool)");

    const H256 hash = sha256d(item.raw);
    // The nonce check comes first, so a resent item often fails there: with last nonce 7 and items
    // 8 and 9 pending, another copy of 9 meets an expected 10. This line catches a copy whose
    // nonce does match, as can happen once an eviction has lowered the sender's count.
    if (pool.holds(item.kind, item.raw, hash)) return Admission::AlreadyPending;

    auto rate_of = [](const Held& h) { return fee_rate(h.entry->info->fee, h.entry->raw.size()); };
    Atoms rate = fee_rate(item.fee, item.raw.size());
    if (pool.sender_count(item.sender) >= MEMPOOL_PER_ADDR_MAX) {
        auto victim = pool.lowest_of_sender(item.sender);
        // A tie keeps the older item: the newcomer must pay strictly more per byte than the
        // sender's cheapest one.
        if (!victim || !(rate_of(*victim) < rate)) {
            return fail("per-address mempool limit (global)");
        }
        pool.evict_like(*victim);
    }

    // Counted after the per-address eviction, which may already have made room, so that one
    // newcomer need not push out two items.
    if (pool.count() >= MEMPOOL_CAP) {
        auto victim = pool.lowest_global();
        if (!victim) return fail("mempool full");
        if (!(rate_of(*victim) < rate)) return fail("mempool full; fee/byte too low");
        pool.evict_like(*victim);
    }

    // The height stored here is what mempool_gc later measures the item's age from.
    pool.append(item.kind, height, item.raw, ItemInfo{item.sender, item.fee, item.need}, hash);
    return Admission::Added;
}

// A change of the pool under its lock: `f` gets the state to change; readers see the result
// once it returns.
template <class F>
auto change_pool(Storage& store, F&& f) -> decltype(f(std::declval<PoolState&>())) {
    Pool& pool = pool_of(store);
    PoolHold hold(pool.passed_lock());
    auto state = pool.for_change();
    // When the pool refuses changes, f is not run at all and the caller gets the pool's error.
    if (!state) return std::unexpected(state.error());
    auto r = f(**state);
    // Called even when f returns a refusal, because admit may have evicted an item before
    // refusing.
    pool.changed();
    return r;
}

}  // namespace

// A failed read also gives 0 here, so a caller cannot tell it from an empty account. Admission
// uses read_balance instead, to refuse in that case.
Atoms balance_or_zero(Storage& store, const H256& addr) {
    return read_balance(store, addr).value_or(Atoms{0});
}

uint64_t nonce_or_zero(Storage& store, const H256& addr) {
    return read_nonce(store, addr).value_or(0);
}

std::optional<H256> channel_owner_of(Storage& store, ByteView name) {
    auto raw = store.state_get(StateKey::channel_owner(name));
    // No owner is returned for a failed read, an absent record or one that is not exactly 32 bytes
    // long.
    if (!raw || !*raw || (*raw)->size() != 32) return std::nullopt;
    return H256::from_slice(**raw);
}

PoolResult put_pending(Storage& store, PoolKind kind, const std::vector<PendingItem>& items) {
    return change_pool(store, [&](PoolState& pool) -> PoolResult {
        // The given items take the place of this kind's list. None of the admission checks are
        // called on this path.
        pool.replace(static_cast<size_t>(kind), items);
        return {};
    });
}

AdmitResult add_pending(Storage& store, PoolKind kind, ByteView raw) {
    // Done before change_pool takes the lock, so signature verification does not hold up other
    // users of the pool.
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
    // Each task writes only its own preallocated slot, so no lock is needed. Slots run transfers,
    // public, private: with 2 transfers and 3 public messages, slot 4 is pubs[2] and slot 5 is
    // privs[0].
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
    Pool& pool = pool_of(store);
    PoolHold hold(pool.passed_lock());
    auto state = pool.for_change();
    // Refused changes are still judged, against a copy that is then dropped.
    std::optional<PoolState> scratch;
    if (!state) scratch.emplace(pool.scratch());
    PoolState& target = state ? **state : *scratch;
    const uint64_t height = store.last_height_or_absent().value_or(0);
    size_t next = 0;
    auto one = [&]() -> AdmitResult {
        // next walks the slots in the order they were filled, so the three loops below must keep
        // the order transfers, public, private.
        const auto& item = *checked[next++];
        if (!item) return std::unexpected(item.error());
        if (auto c = check_channel(store, *item); !c) return std::unexpected(c.error());
        // Each verdict builds on the items admitted before it. One sender's nonces must therefore
        // rise in that same order: with last nonce 7, a transfer with nonce 9 is refused even if a
        // public message with nonce 8 follows.
        return admit(target, store, *item, height);
    };
    for (size_t i = 0; i < txs.size(); ++i) out.tx.push_back(one());
    for (size_t i = 0; i < pubs.size(); ++i) out.pub.push_back(one());
    for (size_t i = 0; i < privs.size(); ++i) out.priv.push_back(one());
    if (state) pool.changed();
    // Tells the caller whether the verdicts took effect; the three lists are filled either way.
    out.written = state ? PoolResult{} : PoolResult(std::unexpected(state.error()));
    return out;
}

std::optional<MempoolCandidate> mempool_victim(Storage& store) {
    Pool& pool = pool_of(store);
    PoolHold hold(pool.passed_lock());
    // Only looks: the candidate stays in the pool until a separate call removes it.
    auto victim = pool.current().lowest_global();
    if (!victim) return std::nullopt;
    return candidate_of(*victim);
}

std::optional<MempoolCandidate> mempool_victim_of(Storage& store, const H256& addr) {
    Pool& pool = pool_of(store);
    PoolHold hold(pool.passed_lock());
    auto victim = pool.current().lowest_of_sender(addr);
    if (!victim) return std::nullopt;
    return candidate_of(*victim);
}

PoolResult mempool_evict(Storage& store, PoolKind kind, ByteView raw) {
    return change_pool(store, [&](PoolState& pool) -> PoolResult {
        // Removes each entry of this kind with identical bytes; finding none still counts as
        // success.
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
            // Empty until the parallel pass fills it. The result holds a view into entry->raw, so
            // the entry is kept beside it.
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
        // Items that fail their own checks are left out of order, so their keep flag stays 0 and
        // they are dropped at the end.
        for (size_t i = 0; i < all.size(); ++i)
            if (*all[i].checked) order.push_back(i);
        auto item_of = [&](size_t i) -> const NewItem& { return **all[i].checked; };
        // Sorting by sender first makes each sender one contiguous run. For equal nonces the lower
        // seq comes first, so the earlier entry gets the first chance to be kept.
        std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
            const NewItem& a = item_of(x);
            const NewItem& b = item_of(y);
            if (a.sender != b.sender) return a.sender < b.sender;
            if (a.nonce != b.nonce) return a.nonce < b.nonce;
            return all[x].entry->seq < all[y].entry->seq;
        });
        std::vector<std::pair<size_t, size_t>> senders;  // ranges of `order`
        // Ranges are half-open: senders A, A, B give (0, 2) and (2, 3).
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
            // If the nonce or balance cannot be read, the sender's flags stay 0 and its items are
            // dropped.
            if (!last || !balance) return;
            uint64_t expected = sat_add(*last, uint64_t{1});
            SpendSum spent;
            uint64_t kept = 0;
            for (size_t j = b; j < e && kept < MEMPOOL_PER_ADDR_MAX; ++j) {
                const NewItem& item = item_of(order[j]);
                const Atoms spends = spent.saturated();
                const Atoms spendable = spends > *balance ? Atoms{0} : *balance - spends;
                // A skipped item does not advance expected. With last nonce 7 and stored nonces 7,
                // 8, 8, 10, the first 8 is kept, the second no longer matches 9, and 10 is behind
                // a gap. An item the balance cannot cover likewise blocks the later nonces, unless
                // another item with its nonce fits.
                if (item.nonce != expected || spendable < item.need) continue;
                if (!check_channel(store, item)) continue;
                keep[order[j]] = 1;
                ++kept;
                expected = sat_add(expected, uint64_t{1});
                spent.add(item.need);
            }
        });
        // The pool is changed only here, after the parallel tasks have finished, so they never
        // touch it while it is being altered.
        for (size_t i = 0; i < all.size(); ++i)
            if (!keep[i]) pool.drop(all[i].kind, all[i].entry);
        return {};
    });
}

PoolResult mempool_gc(Storage& store, uint64_t height) {
    // An item admitted at height h stays through h + MEMPOOL_TTL_BLOCKS and goes one block later.
    // Below that many blocks the cutoff is 0, which avoids an unsigned wrap that would empty the
    // pool.
    uint64_t cutoff = height >= MEMPOOL_TTL_BLOCKS ? height - MEMPOOL_TTL_BLOCKS : 0;
    return change_pool(store, [&](PoolState& pool) -> PoolResult {
        for (size_t k = 0; k < 3; ++k)
            pool.remove_if(k, [&](const PoolEntry& e) { return e.height < cutoff; });
        return {};
    });
}

}  // namespace varnok
