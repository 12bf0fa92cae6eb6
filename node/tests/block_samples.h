// Signed sample items and a builder of blocks whose coinbase and roots agree with their items;
// shared by the block tests and the consensus benchmarks.
#pragma once

#include <vector>

#include "block.h"
#include "canonical.h"
#include "crypto.h"
#include "emission.h"
#include "merkle.h"
#include "params.h"
#include "sig.h"
#include "wire.h"

namespace varnok::block_samples {

inline constexpr Atoms COIN = static_cast<Atoms>(1000000000000000000ull);
inline constexpr Atoms U128_MAX = ~static_cast<Atoms>(0);
inline constexpr Atoms HALF_U128 = static_cast<Atoms>(1) << 127;

struct Key {
    Ed25519Seed seed{};
    PubKeyBytes pub{};
    H256 addr;

    explicit Key(uint8_t tag) {
        seed.fill(tag);
        pub = ed25519_public_from_seed(seed);
        addr = addr_from_pubkey(pub);
    }
};

inline const Key& alice() {
    static const Key k(0x11);
    return k;
}
inline const Key& bob() {
    static const Key k(0x22);
    return k;
}

template <size_t N>
void put(Bytes& out, const std::array<uint8_t, N>& a) {
    out.insert(out.end(), a.begin(), a.end());
}
template <class T>
void put_le(Bytes& out, T v) {
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Private messages have no encoder of their own: written here field by field.
inline Bytes encode_priv(const PrivMsg& m) {
    Bytes out;
    out.reserve(245 + m.ciphertext.size());
    out.push_back(TAG_MSG_PRIV);
    put(out, m.from_pubkey);
    put(out, m.from_addr.bytes);
    put_le(out, m.fee);
    put_le(out, m.nonce);
    put(out, m.from_enc_pub);
    put(out, m.to_enc_pub);
    put(out, m.aead_nonce);
    put_le(out, static_cast<uint16_t>(m.ciphertext.size()));
    out.insert(out.end(), m.ciphertext.begin(), m.ciphertext.end());
    put_le(out, static_cast<uint16_t>(64));
    put(out, m.sig);
    return out;
}

inline TransferTx transfer(uint64_t nonce, Atoms fee, bool signed_ = true) {
    TransferTx tx;
    tx.from = alice().addr;
    tx.to = bob().addr;
    tx.amount = 5 * COIN;
    tx.fee = fee;
    tx.nonce = nonce;
    tx.from_pubkey = alice().pub;
    if (signed_) sign(tx, alice().seed);
    return tx;
}

inline PlainMsg pub_msg(uint64_t nonce, Atoms fee, size_t payload_len = 10, bool signed_ = true) {
    PlainMsg m;
    m.sender = alice().addr;
    m.channel = {'n', 'e', 'w', 's'};
    m.payload.assign(payload_len, 'p');
    m.fee = fee;
    m.nonce = nonce;
    m.from_pubkey = alice().pub;
    if (signed_) sign(m, alice().seed);
    return m;
}

inline PrivMsg priv_msg(uint64_t nonce, Atoms fee, size_t ct_len = 40, bool signed_ = true) {
    PrivMsg m;
    m.from_addr = bob().addr;
    m.fee = fee;
    m.from_enc_pub.fill(0x31);
    m.to_enc_pub.fill(0x32);
    m.aead_nonce.fill(0x33);
    m.ciphertext.assign(ct_len, 0xc7);
    m.nonce = nonce;
    m.from_pubkey = bob().pub;
    if (signed_) {
        Bytes canon;
        encode_v1(m, canon);
        m.sig = ed25519_sign(bob().seed, preimage_with_domain_and_chain(DOMAIN_PRIVMSG_V2, canon));
    }
    return m;
}

// Items of a block in decoded form; build() writes a block whose coinbase and roots agree.
struct BlockSpec {
    uint64_t height = 1;
    H256 miner = bob().addr;
    std::vector<TransferTx> txs;
    std::vector<PlainMsg> msgs;
    std::vector<PrivMsg> privs;
    // Written after `txs`; kept apart so that edits of `txs` leave it in place.
    std::vector<TransferTx> padding;

    Atoms total_fees() const {
        Atoms total = 0;
        for (const auto& x : txs) total += x.fee;
        for (const auto& x : padding) total += x.fee;
        for (const auto& x : msgs) total += x.fee;
        for (const auto& x : privs) total += x.fee;
        return total;
    }

    CoinbaseTx coinbase() const {
        return CoinbaseTx{miner, coinbase_reward(height), total_fees(), height};
    }

    Block build() const {
        Block b;
        b.header.version = BASE_VERSION;
        b.header.height = height;
        b.header.miner = miner;
        b.header.timestamp = GENESIS_TIME + 600 * height;
        b.header.target = MIN_TARGET;
        b.header.extra.fill('0');
        std::vector<H256> tx_ids, pub_ids, priv_ids;
        CoinbaseTx cb = coinbase();
        b.txs.emplace_back();
        enc_v1(cb, b.txs.back());
        tx_ids.push_back(id_v1(cb));
        for (const auto* list : {&txs, &padding}) {
            for (const auto& x : *list) {
                b.txs.emplace_back();
                enc_v1(x, b.txs.back());
                tx_ids.push_back(id_v1(x));
            }
        }
        for (const auto& x : msgs) {
            b.msgs.emplace_back();
            enc_v1(x, b.msgs.back());
            pub_ids.push_back(id_v1(x));
        }
        for (const auto& x : privs) {
            b.priv_msgs.push_back(encode_priv(x));
            priv_ids.push_back(id_v1(x));
        }
        b.header.merkle_tx = merkle_root_from_ids(tx_ids);
        b.header.merkle_pub = merkle_root_from_ids(pub_ids);
        b.header.merkle_priv = merkle_root_from_ids(priv_ids);
        return b;
    }
};

}  // namespace varnok::block_samples
