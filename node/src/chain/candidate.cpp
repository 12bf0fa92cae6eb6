/*
 * Builds an unmined block on the current tip from the pending items in the pool. Each pending list
 * is decoded, checked for signatures and sorted by fee rate, then filtered by sender nonce, items
 * per sender and byte limits before the raw bytes are copied into the block. The three selections
 * share their nonce and count tables, so the order of their calls matters. The header takes its
 * height and target from the tip read at the start.
 */
#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_map>

#include "chain/chain.h"
#include "crypto.h"
#include "log/log.h"
#include "merkle.h"
#include "params.h"
#include "pool/pool.h"
#include "pow.h"
#include "sig.h"
#include "state/state.h"
#include "wire.h"

namespace varnok {

namespace {

struct Annotated {
    H256 sender;
    Atoms fee_rate = 0;
    uint64_t nonce = 0;
    bool verified = false;
    // Points into the PendingItem the entry was made from, so the pending lists must outlive the
    // annotated entries and the pointer lists selected from them.
    const Bytes* raw = nullptr;
};

template <class T>
std::vector<Annotated> annotate(const std::vector<PendingItem>& items) {
    std::vector<Annotated> out;
    out.reserve(items.size());
    for (const PendingItem& it : items) {
        auto item = dec_whole_v1<T>(it.raw);
        if (!item) continue;
        Annotated a;
        if constexpr (std::is_same_v<T, TransferTx>)
            a.sender = item->from;
        else if constexpr (std::is_same_v<T, PlainMsg>)
            a.sender = item->sender;
        else
            a.sender = item->from_addr;
        a.fee_rate = fee_rate(item->fee, it.raw.size());
        a.nonce = item->nonce;
        a.verified = verify_sig(*item);
        a.raw = &it.raw;
        out.push_back(a);
    }
    // Ordering by rate alone with a stable sort keeps items of equal rate in pool order.
    std::stable_sort(out.begin(), out.end(), [](const Annotated& x, const Annotated& y) {
        return x.fee_rate > y.fee_rate;
    });
    return out;
}

// Keeps items while the running sum stays within the limit, skipping those that do not fit.
std::vector<const Bytes*> take_to_limit(const std::vector<const Bytes*>& list, uint64_t limit) {
    std::vector<const Bytes*> kept;
    uint64_t sum = 0;
    for (const Bytes* b : list) {
        // With a limit of 100 and sizes 60, 50 and 30, the 50 would make 110 and is skipped, while
        // the 30 still fits and gives 90.
        if (sum + b->size() > limit) continue;
        sum += b->size();
        kept.push_back(b);
    }
    return kept;
}

uint64_t bytes_of(const std::vector<const Bytes*>& list) {
    uint64_t s = 0;
    for (const Bytes* b : list) s += b->size();
    return s;
}

H256 raw_root(const std::vector<Bytes>& items) {
    std::vector<H256> ids;
    ids.reserve(items.size());
    for (const Bytes& b : items) ids.push_back(sha256d(b));
    return merkle_root(ids);
}

}  // namespace

Header Chain::base_on(const H256& tip, const BlockMeta& tm) {
    Header h;
    h.version = BASE_VERSION;
    h.prev_hash = tip;
    h.height = tm.height + 1;
    h.target = tm.target;
    if (h.height >= RETARGET_INTERVAL && h.height % RETARGET_INTERVAL == 0) {
        // With an interval of 10, block 10 builds on tip 9 and nine steps back reach block 0.
        // Header validation walks the same window, so the two must change together.
        auto start = ancestor_hash(tip, RETARGET_INTERVAL - 1);
        if (!start) fatal("retarget window start missing");
        auto end_mtp = mtp_by_hash(tip);
        auto start_mtp = mtp_by_hash(*start);
        if (!end_mtp || !start_mtp) fatal("retarget window meta missing");
        const uint64_t elapsed = *end_mtp > *start_mtp ? *end_mtp - *start_mtp : 0;
        h.target = clamp_to_min_target(retarget_honest(tm.target, elapsed));
    }
    return h;
}

Header Chain::candidate_base() {
    const H256 tip = tip_hash();
    const auto tm = store_->get_meta_or_absent(tip);
    if (!tm) fatal("tip meta missing");
    return base_on(tip, *tm);
}

Block Chain::build_candidate() {
    // The tip is read once: a block applied meanwhile must not mix two tips.
    const H256 tip = tip_hash();
    const auto read_tm = store_->get_meta_or_absent(tip);
    if (!read_tm) fatal("tip meta missing");
    const BlockMeta tm = *read_tm;
    const Header next = base_on(tip, tm);
    const uint64_t height = next.height;
    const H256 target = next.target;

    const PendingLists pending = get_pending_all(*store_);
    const std::vector<PendingItem>& privs = pending.priv;
    const std::vector<PendingItem>& txs = pending.tx;
    const std::vector<PendingItem>& pubs = pending.pub;
    const std::vector<Annotated> a_priv = annotate<PrivMsg>(privs);
    const std::vector<Annotated> a_tx = annotate<TransferTx>(txs);
    const std::vector<Annotated> a_pub = annotate<PlainMsg>(pubs);

    std::unordered_map<H256, uint64_t> selected_count;
    std::unordered_map<H256, uint64_t> next_nonce;
    // A sender whose stored nonce cannot be read has none of its items proposed.
    std::unordered_map<H256, bool> unreadable;
    // The first call for a sender reads storage and later ones see the advanced value. The pointer
    // stays valid as other senders are added, because unordered_map does not move its elements.
    auto expected_nonce = [&](const H256& addr) -> uint64_t* {
        auto it = next_nonce.find(addr);
        if (it == next_nonce.end()) {
            if (unreadable.contains(addr)) return nullptr;
            auto last = State(*store_).get_nonce(addr);
            if (!last) {
                unreadable.emplace(addr, true);
                return nullptr;
            }
            it = next_nonce.emplace(addr, *last + 1).first;
        }
        return &it->second;
    };
    auto select = [&](const std::vector<Annotated>& items, uint64_t limit) {
        std::vector<const Bytes*> out;
        uint64_t bytes = 0;
        // There is a single pass in fee order, and an item whose nonce is not the next one is not
        // revisited: if 5 is next but 6 pays more, 6 is passed over first and 5 is then matched.
        for (const Annotated& a : items) {
            if (selected_count[a.sender] >= MEMPOOL_PER_ADDR_MAX) continue;
            if (!a.verified) continue;
            uint64_t* next = expected_nonce(a.sender);
            if (next == nullptr || a.nonce != *next) continue;
            *next += 1;
            if (bytes + a.raw->size() > limit) continue;
            bytes += a.raw->size();
            selected_count[a.sender] += 1;
            out.push_back(a.raw);
        }
        return out;
    };
    // A sender has one nonce sequence for all three kinds, and connecting a block consumes it in
    // this order: public messages, transfers, private messages. Selecting in another order could
    // propose nonces that fail there.
    std::vector<const Bytes*> s_pub =
        take_to_limit(select(a_pub, MAX_SUM_MSG_BYTES), MAX_SUM_MSG_BYTES);
    std::vector<const Bytes*> s_tx =
        take_to_limit(select(a_tx, MAX_SUM_TX_BYTES), MAX_SUM_TX_BYTES);
    std::vector<const Bytes*> s_priv =
        take_to_limit(select(a_priv, MAX_SUM_PRIVMSG_BYTES), MAX_SUM_PRIVMSG_BYTES);

    const uint64_t budget = MAX_BLOCK_TOTAL_BYTES - HEADER_ENCODED_LEN;
    uint64_t total = bytes_of(s_pub) + bytes_of(s_tx) + bytes_of(s_priv);
    for (auto* list : {&s_pub, &s_tx, &s_priv}) {
        while (total > budget && !list->empty()) {
            total -= list->back()->size();
            list->pop_back();
        }
    }

    Block b;
    for (const Bytes* r : s_tx) b.txs.push_back(*r);
    for (const Bytes* r : s_pub) b.msgs.push_back(*r);
    for (const Bytes* r : s_priv) b.priv_msgs.push_back(*r);

    Header& h = b.header;
    h.version = next.version;
    h.prev_hash = next.prev_hash;
    h.merkle_tx = raw_root(b.txs);
    h.merkle_pub = raw_root(b.msgs);
    h.merkle_priv = raw_root(b.priv_msgs);
    const uint64_t base = mtp_by_hash(tip).value_or(tm.timestamp);
    // A header must be later than its parent's median time: a median of 1000 gives at least 1001
    // even if the clock is behind. The largest value is left alone, since adding 1 would wrap to
    // 0.
    const uint64_t after = base == UINT64_MAX ? base : base + 1;
    if (!hooks_.system_now && std::chrono::system_clock::now().time_since_epoch().count() < 0)
        fatal("system clock is before 1970");
    h.timestamp = std::max(after, system_now_secs());
    h.target = target;
    h.nonce = 0;
    h.height = height;
    // These are '0' characters, which extra_is_valid accepts; zero bytes would be rejected.
    h.extra.fill('0');
    h.miner = H256::zero();
    return b;
}

}  // namespace varnok
