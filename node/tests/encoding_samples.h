// Sample items for the encoding tests. Every field holds a distinct value, and amounts use
// their high 64 bits, so a swapped, dropped or narrowed field shows up in the bytes.
#pragma once

#include <string>
#include <string_view>

#include "tx.h"
#include "types.h"

namespace varnok::samples {

// For literals known to be valid hex; the result of from_hex is dereferenced unchecked.
inline Bytes hex(std::string_view s) {
    return *from_hex(s);
}

// Builds the hex text of a repeated byte, the counterpart of filled(): rep("a1", 3) gives
// "a1a1a1". The count is in bytes, so the text has twice as many digits.
inline std::string rep(std::string_view byte_hex, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += byte_hex;
    return out;
}

template <size_t N>
std::array<uint8_t, N> filled(uint8_t v) {
    std::array<uint8_t, N> a;
    a.fill(v);
    return a;
}

inline H256 h(uint8_t v) {
    return H256{filled<32>(v)};
}

// 0x0102030405060708_090a0b0c0d0e0f10; little-endian 100f0e0d0c0b0a090807060504030201.
inline constexpr Atoms BIG_AMOUNT =
    (static_cast<Atoms>(0x0102030405060708ull) << 64) | 0x090a0b0c0d0e0f10ull;
// Written out by hand rather than computed, so it must be changed together with BIG_AMOUNT.
inline constexpr std::string_view BIG_AMOUNT_LE = "100f0e0d0c0b0a090807060504030201";

// Fees and height use separate byte runs, 11 to 18 and 21 to 28, so each byte in the output shows
// both its field and its position.
inline CoinbaseTx coinbase() {
    CoinbaseTx c;
    c.miner = h(0xa1);
    c.reward = BIG_AMOUNT;
    c.fees = 0x1112131415161718ull;
    c.height = 0x2122232425262728ull;
    return c;
}

// The addresses, key and signature are plain fill bytes, not derived from one another, so the item
// serves to check layout and not signing.
inline TransferTx transfer() {
    TransferTx t;
    t.from = h(0xb1);
    t.to = h(0xb2);
    t.amount = BIG_AMOUNT;
    // A small value beside the large amount: its two low bytes are 32 31 in little-endian order
    // and the rest are zero.
    t.fee = 0x3132ull;
    t.from_pubkey = filled<32>(0xb3);
    t.nonce = 0x4142434445464748ull;
    t.sig = filled<64>(0xb4);
    return t;
}

// Both texts are copied byte for byte, so a caller can pass other lengths, including empty, while
// the remaining fields stay fixed.
inline PlainMsg plain(std::string_view channel = "news", std::string_view payload = "hello") {
    PlainMsg m;
    m.sender = h(0xc1);
    m.channel = Bytes(channel.begin(), channel.end());
    m.payload = Bytes(payload.begin(), payload.end());
    m.fee = BIG_AMOUNT;
    m.from_pubkey = filled<32>(0xc3);
    m.nonce = 0x5152535455565758ull;
    m.sig = filled<64>(0xc4);
    return m;
}

// The length sets how many d6 bytes the ciphertext holds: 3 gives d6d6d6 and 0 leaves it empty. No
// encryption takes place.
inline PrivMsg priv(size_t ciphertext_len = 3) {
    PrivMsg m;
    m.from_addr = h(0xd1);
    m.fee = BIG_AMOUNT;
    m.from_enc_pub = filled<32>(0xd2);
    m.to_enc_pub = filled<32>(0xd3);
    m.aead_nonce = filled<24>(0xd5);
    m.ciphertext.assign(ciphertext_len, 0xd6);
    m.from_pubkey = filled<32>(0xd7);
    m.nonce = 0x6162636465666768ull;
    m.sig = filled<64>(0xd8);
    return m;
}

}  // namespace varnok::samples
