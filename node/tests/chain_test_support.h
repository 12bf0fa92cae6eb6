// Building real blocks for chain tests: deterministic keys, signed items, coinbase, roots and
// the header fields a parent demands, plus digests of the database's column families.
// Shared by the chain unit tests, the crash helper program and the chain benchmark.
#pragma once

#include <rocksdb/db.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "block.h"
#include "canonical.h"
#include "chain/apply.h"
#include "chain/chain.h"
#include "crypto.h"
#include "emission.h"
#include "params.h"
#include "pow.h"
#include "sig.h"
#include "storage/records.h"
#include "storage/storage.h"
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

// A unique folder below the system's temporary directory, removed on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& tag = "chain") {
        static std::atomic<int> counter{0};
        path_ =
            (std::filesystem::temp_directory_path() /
             ("varnok_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++)))
                .string();
        std::filesystem::remove_all(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct Key {
    Ed25519Seed seed{};
    PubKeyBytes pub{};
    H256 addr;
};

inline Key key_from(uint8_t n) {
    Key k;
    k.seed.fill(0);
    k.seed[0] = n;
    k.seed[31] = 0x5a;
    k.pub = ed25519_public_from_seed(k.seed);
    k.addr = addr_from_pubkey(k.pub);
    return k;
}

inline Bytes transfer_raw(const Key& from, const H256& to, Atoms amount, Atoms fee,
                          uint64_t nonce) {
    TransferTx tx;
    tx.from = from.addr;
    tx.to = to;
    tx.amount = amount;
    tx.fee = fee;
    tx.nonce = nonce;
    sign(tx, from.seed);
    Bytes out;
    enc_v1(tx, out);
    return out;
}

inline Bytes msg_raw(const Key& from, std::string_view channel, std::string_view payload, Atoms fee,
                     uint64_t nonce) {
    PlainMsg m;
    m.sender = from.addr;
    m.channel.assign(channel.begin(), channel.end());
    m.payload.assign(payload.begin(), payload.end());
    m.fee = fee;
    m.nonce = nonce;
    sign(m, from.seed);
    Bytes out;
    enc_v1(m, out);
    return out;
}

// There is no on-chain encoder for private messages, so the layout is written here.
inline Bytes priv_raw(const Key& from, Atoms fee, uint64_t nonce, size_t ciphertext_len = 40) {
    PrivMsg m;
    m.from_addr = from.addr;
    m.fee = fee;
    m.nonce = nonce;
    m.from_enc_pub.fill(0x11);
    m.to_enc_pub.fill(0x22);
    m.aead_nonce.fill(0x33);
    m.ciphertext.assign(ciphertext_len, 0x44);
    m.from_pubkey = from.pub;
    Bytes canonical;
    encode_v1(m, canonical);
    m.sig = ed25519_sign(from.seed, preimage_with_domain_and_chain(DOMAIN_PRIVMSG_V2, canonical));
    Bytes out;
    put_u8(out, TAG_MSG_PRIV);
    put_raw(out, m.from_pubkey);
    put_raw(out, m.from_addr.view());
    put_u128(out, m.fee);
    put_u64(out, m.nonce);
    put_raw(out, m.from_enc_pub);
    put_raw(out, m.to_enc_pub);
    put_raw(out, m.aead_nonce);
    put_bytes16(out, m.ciphertext);
    put_u16(out, 64);
    put_raw(out, m.sig);
    return out;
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
    BlockMeta pm = *chain.store().get_meta(parent);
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
    BlockMeta pm = *chain.store().get_meta(parent);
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
inline std::map<std::string, std::string> digests(Storage& store,
                                                  const std::vector<std::string_view>& cfs) {
    std::map<std::string, std::string> out;
    for (std::string_view name : cfs) {
        Sha256 hasher;
        std::unique_ptr<rocksdb::Iterator> it(
            store.db()->NewIterator(rocksdb::ReadOptions(), store.cf_handle(name)));
        for (it->SeekToFirst(); it->Valid(); it->Next()) {
            std::string k = it->key().ToString(), v = it->value().ToString();
            if (name == CF_STATE_BALANCES && v == std::string(16, '\0')) continue;
            if (name == CF_STATE_NONCES && v == std::string(8, '\0')) continue;
            if (name == CF_META && (k == META_APPLYING_BLOCK || k == META_MATURITY_SWEPT_TO))
                continue;
            // Expiry writes empty pool lists back; an empty list equals an absent one.
            if (name == CF_META && v == std::string(8, '\0') &&
                (k == META_PENDING_TX || k == META_PENDING_PUB || k == META_PENDING_PRIV))
                continue;
            if (name == CF_PENDING_REWARDS_BY_ADDR) {
                auto list = decode_reward_by_addr_list(as_bytes(v));
                if (list) {
                    std::stable_sort(list->begin(), list->end(), [](auto& a, auto& b) {
                        return a.height != b.height ? a.height < b.height : a.amount < b.amount;
                    });
                    Bytes e = encode_reward_by_addr_list(*list);
                    v.assign(e.begin(), e.end());
                }
            }
            std::string kl = std::to_string(k.size()) + ":";
            std::string vl = std::to_string(v.size()) + ":";
            hasher.update(as_bytes(kl));
            hasher.update(as_bytes(k));
            hasher.update(as_bytes(vl));
            hasher.update(as_bytes(v));
        }
        out[std::string(name)] = h256_to_hex(hasher.finish());
    }
    return out;
}

inline const std::vector<std::string_view>& state_cfs() {
    static const std::vector<std::string_view> v = {CF_STATE_BALANCES, CF_STATE_NONCES, CF_CHANNELS,
                                                    CF_PENDING_REWARDS_BY_HEIGHT,
                                                    CF_PENDING_REWARDS_BY_ADDR};
    return v;
}

inline std::vector<std::string_view> all_cfs() {
    return std::vector<std::string_view>(COLUMN_FAMILIES.begin(), COLUMN_FAMILIES.end());
}

// One text for a whole digest map.
inline std::string digest_text(const std::map<std::string, std::string>& d) {
    std::string s;
    for (const auto& [k, v] : d) s += k + "=" + v + ";";
    return h256_to_hex(sha256d(as_bytes(s)));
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
