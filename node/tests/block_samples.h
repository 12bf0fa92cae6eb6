// Signed sample items and a builder of blocks whose coinbase and roots agree with their items;
// shared by the block tests and the consensus benchmarks.
#pragma once

#include <string>
#include <vector>

#include "block.h"
#include "canonical.h"
#include "crypto.h"
#include "emission.h"
#include "merkle.h"
#include "params.h"
#include "sig.h"
#include "test_keys.h"
#include "wire.h"

namespace varnok::block_samples {

inline constexpr Atoms COIN = static_cast<Atoms>(1000000000000000000ull);
inline constexpr Atoms U128_MAX = ~static_cast<Atoms>(0);
inline constexpr Atoms HALF_U128 = static_cast<Atoms>(1) << 127;

using testing::Key;

inline const Key& alice() {
    static const Key k = Key::from_byte(0x11);
    return k;
}
inline const Key& bob() {
    static const Key k = Key::from_byte(0x22);
    return k;
}

// Signed by their sender unless `signed_` is false (then the signature is all zeros).
inline TransferTx transfer(uint64_t nonce, Atoms fee, bool signed_ = true) {
    TransferTx tx = testing::unsigned_transfer(alice(), bob().addr, 5 * COIN, fee, nonce);
    if (signed_) sign(tx, alice().seed);
    return tx;
}

inline PlainMsg pub_msg(uint64_t nonce, Atoms fee, size_t payload_len = 10, bool signed_ = true) {
    PlainMsg m = testing::unsigned_pub(alice(), "news", std::string(payload_len, 'p'), fee, nonce);
    if (signed_) sign(m, alice().seed);
    return m;
}

inline PrivMsg priv_msg(uint64_t nonce, Atoms fee, size_t ct_len = 40, bool signed_ = true) {
    PrivMsg m = testing::unsigned_priv(bob(), ct_len, fee, nonce);
    if (signed_) testing::sign_priv(m, bob());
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
            b.priv_msgs.push_back(testing::wire(x));
            priv_ids.push_back(id_v1(x));
        }
        b.header.merkle_tx = merkle_root_from_ids(tx_ids);
        b.header.merkle_pub = merkle_root_from_ids(pub_ids);
        b.header.merkle_priv = merkle_root_from_ids(priv_ids);
        return b;
    }
};

}  // namespace varnok::block_samples
