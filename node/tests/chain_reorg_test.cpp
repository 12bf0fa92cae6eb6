// Disconnection and reorganisation: state after a switch of branches equals the state of a
// chain that only ever saw the winning branch; a failed switch leaves the database as it was.
#include <gtest/gtest.h>

#include "chain_fixture.h"

using namespace varnok;
using namespace varnok::testing;

namespace {

class Reorg : public ChainFixture {
protected:
    // Applies the blocks to a fresh chain and returns its digests.
    std::map<std::string, std::string> reference(const std::vector<Block>& blocks,
                                                 const std::vector<std::string_view>& cfs) {
        TempDir dir("ref");
        auto ref = Chain::open(dir.path(), test_hooks());
        for (const Block& b : blocks) {
            auto r = apply_received_block(*ref, b);
            EXPECT_TRUE(r) << r.error();
        }
        return digests(ref->store(), cfs);
    }

    // Main-chain blocks from height 1 to the tip.
    std::vector<Block> main_blocks() {
        std::vector<Block> out;
        for (uint64_t h = 1; h <= chain_->tip_height(); ++h)
            out.push_back(
                *store().get_block_by_hash_or_absent(*store().get_main_hash_at_or_absent(h)));
        return out;
    }

    std::vector<std::string_view> chain_cfs() {
        std::vector<std::string_view> v = state_cfs();
        v.push_back(CF_MAIN_INDEX);
        v.push_back(CF_BEST_TIP);
        return v;
    }
};

}  // namespace

TEST_F(Reorg, ConnectThenDisconnectRestoresTheState) {
    fund(alice_);
    extend({{transfer_raw(alice_, bob_.addr, 70, 1, 2)}, {pub_raw(alice_, "room", "a", 0, 1)}});
    const auto before = digests(store(), state_cfs());
    // This block also matures a reward and hands the channel to carol.
    Block b = next(
        {{transfer_raw(alice_, carol_.addr, 5, 2, 4), transfer_raw(bob_, alice_.addr, 3, 1, 1)},
         {pub_raw(alice_, "room", "owner:" + h256_to_hex(carol_.addr), 1, 3)},
         {priv_raw(bob_, 40, 1, 2)}},
        carol_.addr);
    const H256 hash = b.header.hash();
    {
        auto pool = lock_pool();
        auto txn = begin_block_txn_holding(store(), pool);
        ASSERT_TRUE(txn);
        ASSERT_TRUE(chain_->accept_block(b));
        ASSERT_EQ(stored_owner(store(), "room"), carol_.addr);
        ASSERT_TRUE(chain_->disconnect_one(hash));
        ASSERT_TRUE(commit_block_txn(std::move(*txn)));
    }
    EXPECT_EQ(digests(store(), state_cfs()), before);
    EXPECT_EQ(stored_owner(store(), "room"), alice_.addr);
    // The undo record was consumed together with the disconnection.
    auto undo = store().get(CF_UNDO, hash.view());
    ASSERT_TRUE(undo);
    EXPECT_FALSE(undo->has_value());
}

TEST_F(Reorg, SwitchesToStrictlyMoreWorkAndBack) {
    const Atoms funds = fund(alice_);
    const H256 fork = chain_->tip_hash();
    const uint64_t f = chain_->tip_height();
    const std::vector<Block> common = main_blocks();

    // Branch A: three blocks with a message, transfers and a reward to carol.
    std::vector<Block> a;
    a.push_back(next(
        {{transfer_raw(alice_, bob_.addr, 100, 1, 2)}, {pub_raw(alice_, "chan", "first", 0, 1)}},
        carol_.addr, 1));
    ASSERT_EQ(apply(a.back()), "");
    a.push_back(next({{transfer_raw(bob_, carol_.addr, 10, 0, 1)}}, carol_.addr, 1));
    ASSERT_EQ(apply(a.back()), "");
    a.push_back(next({}, carol_.addr, 1));
    ASSERT_EQ(apply(a.back()), "");
    const H256 a_tip = chain_->tip_hash();
    const auto a3 = digests(store(), state_cfs());

    // Branch B from the fork: equal work keeps the tip, one more block takes it.
    std::vector<Block> b;
    H256 parent = fork;
    for (int i = 0; i < 4; ++i) {
        Body body;
        if (i == 0) body.txs.push_back(transfer_raw(alice_, carol_.addr, 50, 1, 1));
        b.push_back(child_block(*chain_, parent, bob_.addr, std::move(body), 2));
        parent = b.back().header.hash();
        ASSERT_EQ(apply(b.back()), "");
        if (i < 3) {
            EXPECT_EQ(chain_->tip_hash(), a_tip);
            EXPECT_EQ(digests(store(), state_cfs()), a3);
        }
    }
    EXPECT_EQ(chain_->tip_hash(), b.back().header.hash());
    EXPECT_EQ(chain_->tip_height(), f + 4);
    EXPECT_EQ(stored_balance(store(), alice_.addr), funds - 51);
    EXPECT_EQ(stored_balance(store(), bob_.addr), 0u);
    EXPECT_EQ(stored_nonce(store(), alice_.addr), 1u);
    EXPECT_EQ(stored_owner(store(), "chan"), std::nullopt);
    std::vector<Block> with_b = common;
    with_b.insert(with_b.end(), b.begin(), b.end());
    EXPECT_EQ(digests(store(), chain_cfs()), reference(with_b, chain_cfs()));
    // Disconnection offered A's items to the pool from the top down: bob's transfer still had
    // its funds and alice's message its nonce; alice's transfer (nonce 2) came after a gap.
    auto pending_tx = get_pending(store(), PoolKind::Tx);
    ASSERT_EQ(pending_tx.size(), 1u);
    EXPECT_EQ(pending_tx[0].raw, a[1].txs[1]);
    auto pending_pub = get_pending(store(), PoolKind::Pub);
    ASSERT_EQ(pending_pub.size(), 1u);
    EXPECT_EQ(pending_pub[0].raw, a[0].msgs[0]);

    // Branch A grows past B and wins again.
    for (int i = 0; i < 2; ++i) {
        a.push_back(child_block(*chain_, a.back().header.hash(), carol_.addr, {}, 1));
        ASSERT_EQ(apply(a.back()), "");
    }
    EXPECT_EQ(chain_->tip_hash(), a.back().header.hash());
    EXPECT_EQ(stored_owner(store(), "chan"), alice_.addr);
    std::vector<Block> with_a = common;
    with_a.insert(with_a.end(), a.begin(), a.end());
    std::vector<std::string_view> with_meta = chain_cfs();
    with_meta.push_back(CF_META);
    EXPECT_EQ(digests(store(), with_meta), reference(with_a, with_meta));
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_EQ(store().get_main_hash_at_or_absent(f + 1 + i), a[i].header.hash());
    EXPECT_EQ(store().get_main_hash_at_or_absent(f + 6), std::nullopt);
}

TEST_F(Reorg, FailedSwitchKeepsTheOldTip) {
    fund(alice_);
    const H256 fork = chain_->tip_hash();
    const uint64_t f = chain_->tip_height();
    extend({{transfer_raw(alice_, bob_.addr, 100, 1, 1)}}, carol_.addr);
    extend_n(2, carol_.addr);
    const H256 tip = chain_->tip_hash();
    // A side branch whose third block reuses a nonce: stored while it is lighter, refused
    // when it would become the main chain.
    H256 parent = fork;
    for (int i = 0; i < 4; ++i) {
        Body body;
        if (i == 0) body.txs.push_back(transfer_raw(alice_, carol_.addr, 5, 0, 1));
        if (i == 2) body.txs.push_back(transfer_raw(alice_, carol_.addr, 5, 0, 1));
        Block blk = child_block(*chain_, parent, bob_.addr, std::move(body), 3);
        parent = blk.header.hash();
        if (i < 3) {
            ASSERT_EQ(apply(blk), "");
            continue;
        }
        const std::string before = digest_text(digests(store(), all_cfs()));
        EXPECT_EQ(apply(blk), "reorg failed at height " + std::to_string(f + 3) + ": tx bad nonce");
        EXPECT_EQ(digest_text(digests(store(), all_cfs())), before);
    }
    EXPECT_EQ(chain_->tip_hash(), tip);
    EXPECT_EQ(store().get_meta_or_absent(parent), std::nullopt);
}
