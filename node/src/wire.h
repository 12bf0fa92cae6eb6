// On-chain byte form (wire v1) of the operations, written and read field by field.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "tx.h"
#include "types.h"

namespace varnok {

inline constexpr uint8_t TAG_TX_COINBASE = 0x01;
inline constexpr uint8_t TAG_TX_TRANSFER = 0x02;
inline constexpr uint8_t TAG_MSG_PUB = 0x11;
inline constexpr uint8_t TAG_MSG_PRIV = 0x12;

struct WireErr {
    enum class Kind { Eof, BadTag, BadLen, Malformed };
    Kind kind = Kind::Eof;
    uint8_t tag = 0;          // BadTag: the byte found
    std::string_view text{};  // Malformed: fixed text
    friend bool operator==(const WireErr&, const WireErr&) = default;
};

// Field writers shared by the on-chain and the canonical encoders (little-endian integers).
void put_u8(Bytes& out, uint8_t v);
void put_u16(Bytes& out, uint16_t v);
void put_u64(Bytes& out, uint64_t v);
void put_u128(Bytes& out, Atoms v);
void put_raw(Bytes& out, ByteView bytes);
// u16 length, then the bytes; a string longer than 65535 bytes cannot be written (fatal).
void put_bytes16(Bytes& out, ByteView bytes);
// Length byte, then the name. A name that is not UTF-8 ends the process with `not_text`; one
// that breaks the length or charset rule ends it with the texts of the channel writer.
void put_channel(Bytes& out, ByteView channel, std::string_view not_text);

// A digit 0-9 or a lower-case letter a-z.
constexpr bool is_channel_byte(uint8_t b) {
    return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z');
}
// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_utf8(ByteView bytes);

// Appends the on-chain form. There is no encoder for PrivMsg.
void enc_v1(const CoinbaseTx& item, Bytes& out);
void enc_v1(const TransferTx& item, Bytes& out);
void enc_v1(const PlainMsg& item, Bytes& out);

// Reads one item from the front of `cursor` and advances it past the item; what follows
// is left for the caller to refuse.
template <class T>
std::expected<T, WireErr> dec_v1(ByteView& cursor);

template <>
std::expected<CoinbaseTx, WireErr> dec_v1<CoinbaseTx>(ByteView& cursor);
template <>
std::expected<TransferTx, WireErr> dec_v1<TransferTx>(ByteView& cursor);
template <>
std::expected<PlainMsg, WireErr> dec_v1<PlainMsg>(ByteView& cursor);
template <>
std::expected<PrivMsg, WireErr> dec_v1<PrivMsg>(ByteView& cursor);

// Decodes one item that must fill `raw` exactly: `bad` when it does not decode, `trailing`
// when bytes are left after it.
template <class T>
std::expected<T, std::string_view> dec_exact_v1(ByteView raw, std::string_view bad,
                                                std::string_view trailing) {
    ByteView cursor = raw;
    auto item = dec_v1<T>(cursor);
    if (!item) return std::unexpected(bad);
    if (!cursor.empty()) return std::unexpected(trailing);
    return std::move(*item);
}

// The item when `raw` holds exactly one, else nothing.
template <class T>
std::optional<T> dec_whole_v1(ByteView raw) {
    ByteView cursor = raw;
    auto item = dec_v1<T>(cursor);
    if (!item || !cursor.empty()) return std::nullopt;
    return std::move(*item);
}

}  // namespace varnok
