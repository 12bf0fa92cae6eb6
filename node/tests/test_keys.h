// Deterministic signing keys and signed on-chain items in their wire form, for tests, test
// tools and benchmarks.
#pragma once

#include <string_view>

#include "canonical.h"
#include "crypto.h"
#include "params.h"
#include "sig.h"
#include "tx.h"
#include "wire.h"

namespace varnok::testing {

struct Key {
    Ed25519Seed seed{};
    PubKeyBytes pub{};
    H256 addr;

    static Key from_seed(const Ed25519Seed& seed) {
        Key k;
        k.seed = seed;
        k.pub = ed25519_public_from_seed(seed);
        k.addr = addr_from_pubkey(k.pub);
        return k;
    }
    // Every seed byte `b`.
    static Key from_byte(uint8_t b) {
        Ed25519Seed s;
        s.fill(b);
        return from_seed(s);
    }
    // `n` little-endian in the first four seed bytes, 0x5a in the last, zeros between.
    static Key numbered(uint32_t n) {
        Ed25519Seed s{};
        for (int i = 0; i < 4; ++i) s[i] = static_cast<uint8_t>(n >> (8 * i));
        s[31] = 0x5a;
        return from_seed(s);
    }
};

// Every field but the signature, which the signed_ forms add.
inline TransferTx unsigned_transfer(const Key& k, const H256& to, Atoms amount, Atoms fee,
                                    uint64_t nonce) {
    TransferTx t;
    t.from = k.addr;
    t.to = to;
    t.amount = amount;
    t.fee = fee;
    t.nonce = nonce;
    t.from_pubkey = k.pub;
    return t;
}

inline PlainMsg unsigned_pub(const Key& k, std::string_view channel, std::string_view payload,
                             Atoms fee, uint64_t nonce) {
    PlainMsg m;
    m.sender = k.addr;
    m.channel.assign(channel.begin(), channel.end());
    m.payload.assign(payload.begin(), payload.end());
    m.fee = fee;
    m.nonce = nonce;
    m.from_pubkey = k.pub;
    return m;
}

// Fixed encryption keys and nonce, and a ciphertext of `ciphertext_len` bytes.
inline PrivMsg unsigned_priv(const Key& k, size_t ciphertext_len, Atoms fee, uint64_t nonce) {
    PrivMsg m;
    m.from_addr = k.addr;
    m.fee = fee;
    m.nonce = nonce;
    m.from_enc_pub.fill(0x21);
    m.to_enc_pub.fill(0x22);
    m.aead_nonce.fill(0x23);
    m.ciphertext.assign(ciphertext_len, 0x24);
    m.from_pubkey = k.pub;
    return m;
}

// The library signs no private messages: sets sig over the canonical form of the others.
inline void sign_priv(PrivMsg& m, const Key& k) {
    Bytes canonical;
    encode_v1(m, canonical);
    m.sig = ed25519_sign(k.seed, preimage_with_domain_and_chain(DOMAIN_PRIVMSG_V2, canonical));
}

inline TransferTx signed_transfer(const Key& k, const H256& to, Atoms amount, Atoms fee,
                                  uint64_t nonce) {
    TransferTx t = unsigned_transfer(k, to, amount, fee, nonce);
    sign(t, k.seed);
    return t;
}

inline PlainMsg signed_pub(const Key& k, std::string_view channel, std::string_view payload,
                           Atoms fee, uint64_t nonce) {
    PlainMsg m = unsigned_pub(k, channel, payload, fee, nonce);
    sign(m, k.seed);
    return m;
}

inline PrivMsg signed_priv(const Key& k, size_t ciphertext_len, Atoms fee, uint64_t nonce) {
    PrivMsg m = unsigned_priv(k, ciphertext_len, fee, nonce);
    sign_priv(m, k);
    return m;
}

inline Bytes wire(const TransferTx& t) {
    Bytes out;
    enc_v1(t, out);
    return out;
}

inline Bytes wire(const PlainMsg& m) {
    Bytes out;
    enc_v1(m, out);
    return out;
}

// The library has no private-message encoder; the wire layout is written here.
inline Bytes wire(const PrivMsg& m) {
    Bytes out;
    out.reserve(245 + m.ciphertext.size());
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

inline Bytes transfer_raw(const Key& k, const H256& to, Atoms amount, Atoms fee, uint64_t nonce) {
    return wire(signed_transfer(k, to, amount, fee, nonce));
}

inline Bytes pub_raw(const Key& k, std::string_view channel, std::string_view payload, Atoms fee,
                     uint64_t nonce) {
    return wire(signed_pub(k, channel, payload, fee, nonce));
}

inline Bytes priv_raw(const Key& k, size_t ciphertext_len, Atoms fee, uint64_t nonce) {
    return wire(signed_priv(k, ciphertext_len, fee, nonce));
}

}  // namespace varnok::testing
