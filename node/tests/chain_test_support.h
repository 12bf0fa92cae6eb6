// Building real blocks for chain tests: coinbase, roots and the header fields a parent demands,
// plus normalised digests of the database's column families. Shared by the chain unit tests,
// the crash helper program and the chain benchmark.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "block.h"
#include "canonical.h"
#include "chain/apply.h"
#include "chain/chain.h"
#include "crypto.h"
#include "db_digest.h"
#include "emission.h"
#include "params.h"
#include "pow.h"
#include "sig.h"
#include "storage/records.h"
#include "storage/storage.h"
#include "temp_dir.h"
#include "test_keys.h"
#include "wire.h"

namespace varnok::testing {

// Fixed clock far enough after genesis for any test chain.
inline constexpr uint64_t TEST_NOW = GENESIS_TIME + 100000000;
inline constexpr uint64_t TEST_SPACING = 600;

inline ChainHooks test_hooks() {
    ChainHooks h;
    h.pow_check = [](const Header&) { return true; };
    h.adjusted_now = []() -> std::expected<uint64_t, std::string> { return TEST_NOW; };
    h.system_now = [] { return TEST_NOW; };
    return h;
}

template <class T>
T decode_item(const Bytes& raw) {
    ByteView c(raw.data(), raw.size());
    return *dec_v1<T>(c);
}

inline Atoms fees_of(const std::vector<Bytes>& txs, const std::vector<Bytes>& msgs,
                     const std::vector<Bytes>& privs) {
    Atoms f = 0;
    for (const Bytes& r : txs) f += decode_item<TransferTx>(r).fee;
    for (const Bytes& r : msgs) f += decode_item<PlainMsg>(r).fee;
    for (const Bytes& r : privs) f += decode_item<PrivMsg>(r).fee;
    return f;
}

// The items of one block besides its coinbase.
struct Body {
    std::vector<Bytes> txs{};
    std::vector<Bytes> msgs{};
    std::vector<Bytes> privs{};
};

// Target a child of `parent` must carry, from the chain's own medians.
inline H256 child_target(Chain& chain, const H256& parent) {
    BlockMeta pm = *chain.store().get_meta_or_absent(parent);
    uint64_t h = pm.height + 1;
    if (h >= RETARGET_INTERVAL && h % RETARGET_INTERVAL == 0) {
        H256 start = *chain.ancestor_hash(parent, RETARGET_INTERVAL - 1);
        uint64_t end_mtp = *chain.mtp_by_hash(parent);
        uint64_t start_mtp = *chain.mtp_by_hash(start);
        return retarget_honest(pm.target, end_mtp > start_mtp ? end_mtp - start_mtp : 0);
    }
    return pm.target;
}

// Sets the coinbase and the canonical roots after the caller changed the body or header.
inline void seal(Block& b) {
    CoinbaseTx cb;
    cb.miner = b.header.miner;
    cb.height = b.header.height;
    cb.reward = coinbase_reward(b.header.height);
    std::vector<Bytes> transfers(b.txs.begin() + (b.txs.empty() ? 0 : 1), b.txs.end());
    cb.fees = fees_of(transfers, b.msgs, b.priv_msgs);
    Bytes cbraw;
    enc_v1(cb, cbraw);
    if (b.txs.empty())
        b.txs.push_back(cbraw);
    else
        b.txs[0] = cbraw;
    auto roots = recompute_merkle_roots_from_block(b);
    if (roots) {
        b.header.merkle_tx = roots->merkle_tx;
        b.header.merkle_pub = roots->merkle_pub;
        b.header.merkle_priv = roots->merkle_priv;
    }
}

// A valid child of `parent` (spacing seconds after it) paying `miner`. `salt` goes into
// `extra` so that sibling blocks with the same body differ.
inline Block child_block(Chain& chain, const H256& parent, const H256& miner, Body body = {},
                         uint64_t salt = 0, uint64_t spacing = TEST_SPACING) {
    BlockMeta pm = *chain.store().get_meta_or_absent(parent);
    Block b;
    Header& h = b.header;
    h.version = BASE_VERSION;
    h.prev_hash = parent;
    h.height = pm.height + 1;
    h.timestamp = pm.timestamp + spacing;
    h.target = child_target(chain, parent);
    h.miner = miner;
    h.extra.fill('0');
    std::string s = std::to_string(salt);
    std::copy(s.begin(), s.end(), h.extra.begin());
    b.txs.push_back({});
    for (Bytes& t : body.txs) b.txs.push_back(std::move(t));
    b.msgs = std::move(body.msgs);
    b.priv_msgs = std::move(body.privs);
    seal(b);
    return b;
}

// Normalised digest of state families: zero balances and nonces are left out (disconnection
// may leave such records where none existed) and by-address reward lists are sorted.
inline bool normalise_record(std::string_view cf, const std::string& k, std::string& v) {
    if (cf == CF_STATE_BALANCES && v == std::string(16, '\0')) return false;
    if (cf == CF_STATE_NONCES && v == std::string(8, '\0')) return false;
    if (cf == CF_META && (k == META_APPLYING_BLOCK || k == META_MATURITY_SWEPT_TO)) return false;
    // Expiry writes empty pool lists back; an empty list equals an absent one.
    if (cf == CF_META && v == std::string(8, '\0') &&
        (k == META_PENDING_TX || k == META_PENDING_PUB || k == META_PENDING_PRIV))
        return false;
    if (cf == CF_PENDING_REWARDS_BY_ADDR) {
        auto list = decode_reward_by_addr_list(as_bytes(v));
        if (list) {
            std::stable_sort(list->begin(), list->end(), [](auto& a, auto& b) {
                return a.height != b.height ? a.height < b.height : a.amount < b.amount;
            });
            Bytes e = encode_reward_by_addr_list(*list);
            v.assign(e.begin(), e.end());
        }
    }
    return true;
}

inline std::map<std::string, std::string> digests(Storage& store,
                                                  const std::vector<std::string_view>& cfs) {
    return family_digests(store, cfs, normalise_record);
}

inline const std::vector<std::string_view>& state_cfs() {
    static const std::vector<std::string_view> v = {CF_STATE_BALANCES, CF_STATE_NONCES, CF_CHANNELS,
                                                    CF_PENDING_REWARDS_BY_HEIGHT,
                                                    CF_PENDING_REWARDS_BY_ADDR};
    return v;
}

inline Atoms stored_balance(Storage& store, const H256& addr) {
    auto raw = store.state_get(StateKey::balance(addr));
    if (!raw || !*raw) return 0;
    return decode_balance(**raw).value_or(0);
}

inline uint64_t stored_nonce(Storage& store, const H256& addr) {
    auto raw = store.state_get(StateKey::nonce(addr));
    if (!raw || !*raw) return 0;
    return decode_u64_be(**raw).value_or(0);
}

inline std::optional<H256> stored_owner(Storage& store, std::string_view channel) {
    auto raw = store.state_get(StateKey::channel_owner(as_bytes(channel)));
    if (!raw || !*raw || (*raw)->size() != 32) return std::nullopt;
    return H256::from_slice(**raw);
}

inline bool has_marker(Storage& store) {
    auto raw = store.get(CF_META, as_bytes(META_APPLYING_BLOCK));
    return raw && raw->has_value();
}

}  // namespace varnok::testing
