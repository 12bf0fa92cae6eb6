// A chain in a temporary folder with the proof-of-work bypass, plus helpers to extend it.
#pragma once

#include <gtest/gtest.h>

#include "chain_test_support.h"
#include "pool/pool.h"

namespace varnok::testing {

class ChainFixture : public ::testing::Test {
protected:
    TempDir dir_;
    std::shared_ptr<Chain> chain_ = Chain::open(dir_.path(), test_hooks());
    Key miner_ = Key::numbered(1);
    Key alice_ = Key::numbered(2);
    Key bob_ = Key::numbered(3);
    Key carol_ = Key::numbered(4);

    Storage& store() { return chain_->store(); }

    // "" on success, else the refusal text.
    std::string apply(Block b) {
        auto r = apply_received_block(*chain_, std::move(b));
        return r ? std::string() : r.error();
    }

    Block next(Body body = {}, std::optional<H256> miner = std::nullopt, uint64_t salt = 0) {
        return child_block(*chain_, chain_->tip_hash(), miner.value_or(miner_.addr),
                           std::move(body), salt);
    }

    // Applies a child of the tip and returns its hash.
    H256 extend(Body body = {}, std::optional<H256> miner = std::nullopt) {
        Block b = next(std::move(body), miner);
        H256 h = b.header.hash();
        std::string err = apply(std::move(b));
        EXPECT_EQ(err, "");
        return h;
    }

    void extend_n(uint64_t n, std::optional<H256> miner = std::nullopt) {
        for (uint64_t i = 0; i < n; ++i) extend({}, miner);
    }

    // Mines block 1 for `who` and enough empty blocks for its reward to mature.
    Atoms fund(const Key& who) {
        EXPECT_EQ(chain_->tip_height(), 0u);
        extend({}, who.addr);
        extend_n(COINBASE_MATURITY);
        EXPECT_EQ(stored_balance(store(), who.addr), coinbase_reward(1));
        return coinbase_reward(1);
    }
};

}  // namespace varnok::testing
