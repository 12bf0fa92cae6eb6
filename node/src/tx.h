// The on-chain operations: coinbase, transfer, public message, private message.
#pragma once

#include <array>
#include <cstdint>

#include "types.h"

namespace varnok {

struct TransferTx {
    H256 from;  // sender address
    H256 to;
    Atoms amount = 0;
    Atoms fee = 0;
    PubKeyBytes from_pubkey{};
    uint64_t nonce = 0;
    SigBytes sig{};
    friend bool operator==(const TransferTx&, const TransferTx&) = default;
};

struct PlainMsg {
    H256 sender;
    Bytes channel;  // 1 to 32 bytes of [a-z0-9]
    Bytes payload;
    Atoms fee = 0;
    PubKeyBytes from_pubkey{};
    uint64_t nonce = 0;
    SigBytes sig{};
    friend bool operator==(const PlainMsg&, const PlainMsg&) = default;
};

struct PrivMsg {
    H256 from_addr;
    Atoms fee = 0;
    std::array<uint8_t, 32> from_enc_pub{};  // sender's X25519 public key
    std::array<uint8_t, 32> to_enc_pub{};    // recipient's X25519 public key
    std::array<uint8_t, 24> aead_nonce{};
    Bytes ciphertext;
    PubKeyBytes from_pubkey{};
    uint64_t nonce = 0;
    SigBytes sig{};
    friend bool operator==(const PrivMsg&, const PrivMsg&) = default;
};

struct CoinbaseTx {
    H256 miner;
    Atoms reward = 0;
    Atoms fees = 0;
    uint64_t height = 0;
    friend bool operator==(const CoinbaseTx&, const CoinbaseTx&) = default;
};

}  // namespace varnok
