// Canonical encoding (version 1) of the operations and their identifiers.
#pragma once

#include <cstdint>

#include "tx.h"
#include "types.h"

namespace varnok {

inline constexpr uint8_t TX_PAYMENT = 0x01;
inline constexpr uint8_t MSG_PUBLIC = 0x02;
inline constexpr uint8_t MSG_PRIVATE = 0x03;
inline constexpr uint8_t COINBASE = 0x04;
inline constexpr uint8_t CANONICAL_V1 = 0x01;

void encode_v1(const TransferTx& item, Bytes& out);
void encode_v1(const PlainMsg& item, Bytes& out);
void encode_v1(const PrivMsg& item, Bytes& out);
void encode_v1(const CoinbaseTx& item, Bytes& out);

// SHA-256d of CANONICAL_V1 followed by encode_v1(item).
H256 id_v1(const TransferTx& item);
H256 id_v1(const PlainMsg& item);
H256 id_v1(const PrivMsg& item);
H256 id_v1(const CoinbaseTx& item);

}  // namespace varnok
