// Shared helpers of the state and pending-pool tests: a real database in a fresh folder,
// signing keys, signed on-chain items, and a digest of every column family.
#pragma once

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "canonical.h"
#include "crypto.h"
#include "params.h"
#include "sig.h"
#include "storage/records.h"
#include "storage/storage.h"
#include "tx.h"
#include "wire.h"

namespace varnok::testing {

// A database in a folder of its own, removed afterwards.
class TempStore {
public:
    TempStore() {
        static std::atomic<int> counter{0};
        dir_ = std::filesystem::temp_directory_path() /
               ("varnok_state_test_" + std::to_string(::getpid()) + "_" +
                std::to_string(counter.fetch_add(1)));
        std::filesystem::remove_all(dir_);
        store_ = Storage::open(dir_.string());
    }
    ~TempStore() {
        store_.reset();
        std::filesystem::remove_all(dir_);
    }
    Storage& operator*() { return *store_; }
    Storage* operator->() { return store_.get(); }
    Storage& get() { return *store_; }

private:
    std::filesystem::path dir_;
    std::unique_ptr<Storage> store_;
};

struct Key {
    Ed25519Seed seed{};
    PubKeyBytes pub{};
    H256 addr;

    static Key from_byte(uint8_t b) {
        Key k;
        k.seed.fill(b);
        k.pub = ed25519_public_from_seed(k.seed);
        k.addr = addr_from_pubkey(k.pub);
        return k;
    }
};

inline H256 addr_of(uint8_t b) {
    H256 h;
    h.bytes.fill(b);
    return h;
}

inline TransferTx signed_transfer(const Key& k, const H256& to, Atoms amount, Atoms fee,
                                  uint64_t nonce) {
    TransferTx t;
    t.from = k.addr;
    t.to = to;
    t.amount = amount;
    t.fee = fee;
    t.nonce = nonce;
    sign(t, k.seed);
    return t;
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

inline Bytes transfer_raw(const Key& k, const H256& to, Atoms amount, Atoms fee,
                          uint64_t nonce) {
    return wire(signed_transfer(k, to, amount, fee, nonce));
}

inline PlainMsg signed_pub(const Key& k, std::string_view channel, std::string_view payload,
                           Atoms fee, uint64_t nonce) {
    PlainMsg m;
    m.sender = k.addr;
    m.channel.assign(channel.begin(), channel.end());
    m.payload.assign(payload.begin(), payload.end());
    m.fee = fee;
    m.nonce = nonce;
    sign(m, k.seed);
    return m;
}

inline Bytes pub_raw(const Key& k, std::string_view channel, std::string_view payload,
                     Atoms fee, uint64_t nonce) {
    return wire(signed_pub(k, channel, payload, fee, nonce));
}

// The library has no private-message signer or encoder; the tests build both by hand.
inline PrivMsg signed_priv(const Key& k, size_t ciphertext_len, Atoms fee, uint64_t nonce) {
    PrivMsg m;
    m.from_addr = k.addr;
    m.fee = fee;
    m.from_enc_pub.fill(0x21);
    m.to_enc_pub.fill(0x22);
    m.aead_nonce.fill(0x23);
    m.ciphertext.assign(ciphertext_len, 0x24);
    m.nonce = nonce;
    m.from_pubkey = k.pub;
    Bytes canonical;
    encode_v1(m, canonical);
    m.sig = ed25519_sign(k.seed, preimage_with_domain_and_chain(DOMAIN_PRIVMSG_V2, canonical));
    return m;
}

inline void put_le(Bytes& out, unsigned __int128 v, size_t width) {
    for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline Bytes wire(const PrivMsg& m) {
    Bytes out{TAG_MSG_PRIV};
    out.insert(out.end(), m.from_pubkey.begin(), m.from_pubkey.end());
    out.insert(out.end(), m.from_addr.bytes.begin(), m.from_addr.bytes.end());
    put_le(out, m.fee, 16);
    put_le(out, m.nonce, 8);
    out.insert(out.end(), m.from_enc_pub.begin(), m.from_enc_pub.end());
    out.insert(out.end(), m.to_enc_pub.begin(), m.to_enc_pub.end());
    out.insert(out.end(), m.aead_nonce.begin(), m.aead_nonce.end());
    put_le(out, m.ciphertext.size(), 2);
    out.insert(out.end(), m.ciphertext.begin(), m.ciphertext.end());
    put_le(out, 64, 2);
    out.insert(out.end(), m.sig.begin(), m.sig.end());
    return out;
}

inline Bytes priv_raw(const Key& k, size_t ciphertext_len, Atoms fee, uint64_t nonce) {
    return wire(signed_priv(k, ciphertext_len, fee, nonce));
}

inline void set_balance(Storage& s, const H256& addr, Atoms v) {
    ASSERT_TRUE(s.state_put(StateKey::balance(addr), encode_balance(v)));
}

inline void set_last_nonce(Storage& s, const H256& addr, uint64_t n) {
    ASSERT_TRUE(s.state_put(StateKey::nonce(addr), encode_u64_be(n)));
}

inline void set_last_height(Storage& s, uint64_t h) {
    ASSERT_TRUE(s.put(CF_META, as_bytes(META_LAST_HEIGHT), encode_u64_be(h)));
}

// Every record of every column family, read straight from the database.
inline std::map<std::string, std::map<Bytes, Bytes>> dump_all(Storage& s) {
    std::map<std::string, std::map<Bytes, Bytes>> out;
    for (std::string_view cf : COLUMN_FAMILIES) {
        auto& records = out[std::string(cf)];
        std::unique_ptr<rocksdb::Iterator> it(
            s.db()->NewIterator(rocksdb::ReadOptions(), s.cf_handle(cf)));
        for (it->SeekToFirst(); it->Valid(); it->Next()) {
            auto k = it->key();
            auto v = it->value();
            records[Bytes(k.data(), k.data() + k.size())] = Bytes(v.data(), v.data() + v.size());
        }
        EXPECT_TRUE(it->status().ok()) << it->status().ToString();
    }
    return out;
}

// SHA-256 over every family's records in key order, one digest per family.
inline std::map<std::string, std::string> digest_all(Storage& s) {
    std::map<std::string, std::string> out;
    for (auto& [cf, records] : dump_all(s)) {
        Sha256 h;
        for (auto& [k, v] : records) {
            Bytes len;
            put_le(len, k.size(), 8);
            put_le(len, v.size(), 8);
            h.update(len).update(k).update(v);
        }
        out[cf] = h256_to_hex(h.finish());
    }
    return out;
}

}  // namespace varnok::testing
