// On-chain byte form (wire v1) of the operations, written and read field by field.
#pragma once

#include <cstdint>
#include <expected>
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
    uint8_t tag = 0;           // BadTag: the byte found
    std::string_view text{};   // Malformed: fixed text
    friend bool operator==(const WireErr&, const WireErr&) = default;
};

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

}  // namespace varnok
