#include "canonical.h"

#include "crypto.h"
#include "wire.h"

namespace varnok {

namespace {

constexpr std::string_view CHANNEL_NOT_TEXT = "channel must be ASCII lower-alnum";

template <class T>
H256 id_of(const T& item) {
    Bytes buf;
    buf.push_back(CANONICAL_V1);
    encode_v1(item, buf);
    return sha256d(buf);
}

}  // namespace

// Layout: tag 01, from 32, to 32, amount u128, fee u128, nonce u64 (105 bytes).
void encode_v1(const TransferTx& item, Bytes& out) {
    put_u8(out, TX_PAYMENT);
    put_raw(out, item.from.view());
    put_raw(out, item.to.view());
    put_u128(out, item.amount);
    put_u128(out, item.fee);
    put_u64(out, item.nonce);
}

// Layout: tag 02, channel (u8 length), sender 32, fee u128, nonce u64, payload (u16 length)
// (60 + c + p bytes).
void encode_v1(const PlainMsg& item, Bytes& out) {
    put_u8(out, MSG_PUBLIC);
    put_channel(out, item.channel, CHANNEL_NOT_TEXT);
    put_raw(out, item.sender.view());
    put_u128(out, item.fee);
    put_u64(out, item.nonce);
    put_bytes16(out, item.payload);
}

// Layout: tag 03, from_addr 32, from_enc_pub 32, to_enc_pub 32, aead_nonce 24, ciphertext
// (u16 length), fee u128, nonce u64 (147 + n bytes).
void encode_v1(const PrivMsg& item, Bytes& out) {
    put_u8(out, MSG_PRIVATE);
    put_raw(out, item.from_addr.view());
    put_raw(out, item.from_enc_pub);
    put_raw(out, item.to_enc_pub);
    put_raw(out, item.aead_nonce);
    put_bytes16(out, item.ciphertext);
    put_u128(out, item.fee);
    put_u64(out, item.nonce);
}

// Layout: tag 04, miner 32, reward u128, fees u128, height u64 (73 bytes).
void encode_v1(const CoinbaseTx& item, Bytes& out) {
    put_u8(out, COINBASE);
    put_raw(out, item.miner.view());
    put_u128(out, item.reward);
    put_u128(out, item.fees);
    put_u64(out, item.height);
}

H256 id_v1(const TransferTx& item) {
    return id_of(item);
}
H256 id_v1(const PlainMsg& item) {
    return id_of(item);
}
H256 id_v1(const PrivMsg& item) {
    return id_of(item);
}
H256 id_v1(const CoinbaseTx& item) {
    return id_of(item);
}

}  // namespace varnok
