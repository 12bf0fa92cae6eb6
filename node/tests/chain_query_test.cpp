// Balance listing, pending rewards and the transaction viewer's walks over the main chain.
#include <gtest/gtest.h>

#include "canonical.h"
#include "chain/queries.h"
#include "chain_fixture.h"

using namespace varnok;
using namespace varnok::testing;

namespace {

// Two tests write balances, reward lists and the last height straight into the store, which gives
// exact control over what counts as pending without mining. The third mines real blocks, because
// transaction lookups need stored blocks, a main index and metadata. Results are compared as whole
// rows, so order and limits are checked along with the amounts. An ASSERT_TRUE that fails inside a
// helper leaves only that helper, and the test body goes on.
class Query : public ChainFixture {
protected:
    void balance(const H256& a, Atoms v) {
        ASSERT_TRUE(store().state_put(StateKey::balance(a), encode_balance(v)));
    }
    void queue_at(uint64_t h, std::vector<AddrAmount> list) {
        ASSERT_TRUE(
            store().state_put(StateKey::rewards_by_height(h), encode_addr_amount_list(list)));
    }
};

}  // namespace

TEST_F(Query, BalanceListing) {
    const Key dave = Key::numbered(5), erin = Key::numbered(6);
    // Stands in for a tip at height 100, so rewards queued at 150 and 160 are pending and the one
    // at 90 is not.
    ASSERT_TRUE(store().put(CF_META, as_bytes(META_LAST_HEIGHT), encode_u64_be(100)));
    balance(alice_.addr, 100);  // pending spends of 130 exceed it
    // Amount 120 plus fee 10 makes 130 against a balance of 100, so the available part must stop
    // at 0 and not go below it.
    ASSERT_TRUE(
        put_pending(store(), PoolKind::Tx, {{0, transfer_raw(alice_, bob_.addr, 120, 10, 1)}}));
    queue_at(150, {{alice_.addr, 7}, {carol_.addr, 50}});
    queue_at(90, {{alice_.addr, 1000}});  // at or below the tip: not pending any more
    balance(bob_.addr, 0);                // a zero record is not listed
    balance(dave.addr, 20);
    queue_at(160, {{dave.addr, 30}});
    balance(erin.addr, 3);

    auto rows = list_balances(store(), 10);
    ASSERT_TRUE(rows);
    // A row holds address, available, pending rewards and total, sorted by falling total. The
    // total starts from the stored balance, not the available part: alice has 100 + 7 = 107
    // although nothing is available. Carol is listed for her reward alone, and bob is absent
    // because an unconfirmed incoming transfer does not count.
    const std::vector<BalanceRow> want = {
        {alice_.addr, 0, 7, 107},
        {dave.addr, 20, 30, 50},
        {carol_.addr, 0, 50, 50},  // equal total, smaller available
        {erin.addr, 3, 0, 3},
    };
    EXPECT_EQ(*rows, want);
    // The limit applies after sorting, so two rows means the two largest totals.
    auto two = list_balances(store(), 2);
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, std::vector<BalanceRow>(want.begin(), want.begin() + 2));
    auto none = list_balances(store(), 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(spendable_balance(store(), alice_.addr), 0u);
}

TEST_F(Query, PendingRewardsOfOneAddress) {
    ASSERT_TRUE(store().put(CF_META, as_bytes(META_LAST_HEIGHT), encode_u64_be(100)));
    ASSERT_TRUE(store().state_put(StateKey::rewards_by_addr(alice_.addr),
                                  encode_reward_by_addr_list({{150, 4}, {90, 1}, {120, 0}})));
    using Rows = std::vector<std::pair<uint64_t, Atoms>>;
    // Height 90 is dropped as already reached and the rest is sorted by height. The zero amount at
    // 120 is kept as a row.
    EXPECT_EQ(list_pending_rewards(store(), alice_.addr), (Rows{{120, 0}, {150, 4}}));
    // Without a by-address record the height lists are scanned and summed per height.
    queue_at(150, {{bob_.addr, 5}, {carol_.addr, 1}, {bob_.addr, 6}});
    queue_at(99, {{bob_.addr, 5}});
    // Bob's two entries at 150 give 5 + 6 = 11. Carol's entry is not his, and height 99 lies below
    // the tip.
    EXPECT_EQ(list_pending_rewards(store(), bob_.addr), (Rows{{150, 11}}));
    EXPECT_TRUE(list_pending_rewards(store(), miner_.addr).empty());
}

TEST_F(Query, LookupsWalkTheMainChainOnly) {
    fund(alice_);
    // Block 102 mined by bob; block 103 holds alice's transfer and a message.
    extend({}, bob_.addr);
    const uint64_t mined_at = chain_->tip_height();
    Bytes tx = transfer_raw(alice_, bob_.addr, 44, 2, 2);
    // Alice's items share one nonce sequence across the lists of a block: the message takes nonce
    // 1 and the transfer nonce 2.
    Bytes msg = pub_raw(alice_, "room", "hi", 0, 1);
    const H256 b103 = extend({{tx}, {msg}});
    // A side branch transfer that never reaches the main chain.
    Bytes side_tx = transfer_raw(alice_, carol_.addr, 1, 1, 1);
    // Its parent is bob's block, so it competes with b103 at the same height. Equal work does not
    // move the tip, and the block is stored without joining the main chain.
    Block side = child_block(*chain_, *store().get_main_hash_at_or_absent(mined_at), carol_.addr,
                             {{side_tx}}, 4);
    ASSERT_EQ(apply(side), "");
    ASSERT_EQ(chain_->tip_hash(), b103);

    const TransferTx t = decode_item<TransferTx>(tx);
    auto found = find_tx_by_id(store(), id_v1(t));
    ASSERT_TRUE(found);
    // The time may be read from the tip because the tip is the block that holds the transfer.
    const ChainTxInfo want_tx{id_v1(t),
                              44,
                              2,
                              mined_at + 1,
                              chain_->tip_meta().timestamp,
                              alice_.addr,
                              bob_.addr,
                              ChainTxKind::Transfer};
    EXPECT_EQ(*found, want_tx);
    // A public message is in the main chain but is no transfer or coinbase, so its id finds
    // nothing.
    EXPECT_FALSE(find_tx_by_id(store(), id_v1(decode_item<PlainMsg>(msg))));
    EXPECT_FALSE(find_tx_by_id(store(), id_v1(decode_item<TransferTx>(side_tx))));

    const Block mined =
        *store().get_block_by_hash_or_absent(*store().get_main_hash_at_or_absent(mined_at));
    const CoinbaseTx cb = decode_item<CoinbaseTx>(mined.txs[0]);
    // Bob's block has no other items and thus no fees, so the amount is the plain reward for its
    // height. A coinbase has no sender.
    const ChainTxInfo want_cb{id_v1(cb), coinbase_reward(mined_at), 0,
                              mined_at,  mined.header.timestamp,    std::nullopt,
                              bob_.addr, ChainTxKind::Coinbase};
    EXPECT_EQ(find_tx_by_id(store(), id_v1(cb)), want_cb);

    // The walk goes from the newest block down, so with a limit of 1 the transfer hides the older
    // coinbase.
    EXPECT_EQ(address_activity_scan(store(), bob_.addr, 1), std::vector<ChainTxInfo>{want_tx});
    auto five = address_activity_scan(store(), bob_.addr, 5);
    ASSERT_GE(five.size(), 2u);
    EXPECT_EQ(five[0], want_tx);
    EXPECT_EQ(five[1], want_cb);
    EXPECT_TRUE(address_activity_scan(store(), bob_.addr, 0).empty());

    // A damaged last_height far above the index: the walk visits the stored entries only.
    for (uint64_t damaged : {uint64_t{1} << 62, UINT64_MAX}) {
        SCOPED_TRACE(damaged);
        // Counting down from such a height one by one would not finish in practice, and adding 1
        // to UINT64_MAX would wrap to 0.
        ASSERT_TRUE(store().put(CF_META, as_bytes(META_LAST_HEIGHT), encode_u64_be(damaged)));
        EXPECT_EQ(address_activity_scan(store(), bob_.addr, 1), std::vector<ChainTxInfo>{want_tx});
        EXPECT_EQ(find_tx_by_id(store(), id_v1(cb)), want_cb);
    }
    ASSERT_TRUE(store().set_best_tip(b103));

    // A block without metadata still yields rows, with time 0.
    ASSERT_TRUE(store().del(CF_META_BY_HASH, b103.view()));
    // The block and its header are still stored, so the time of 0 shows that rows take it from the
    // metadata.
    auto again = find_tx_by_id(store(), id_v1(t));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->time, 0u);
}
