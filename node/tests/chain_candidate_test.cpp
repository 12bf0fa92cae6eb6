// Candidate building: header fields the chain demands, selection by fee rate under the nonce
// sequence and the per-sender cap, and candidates that become valid blocks.
#include <gtest/gtest.h>

#include "chain_fixture.h"
#include "merkle.h"

using namespace varnok;
using namespace varnok::testing;

namespace {

// Builds candidates from the tip and the pending pool, then checks their header, the items chosen,
// or whether the finished block is accepted. A candidate comes with a zero miner and no entry of
// its own at the front of the transactions, so complete_and_apply fills in both, seals the block
// and sends it through the fixture's apply. Pool lists arrive by two routes: put_pending stores
// them as given, even with a bad signature inside, while add_pending puts an item through
// admission first.
class Candidate : public ChainFixture {
protected:
    // Completes a candidate the way the miner does and applies it.
    std::string complete_and_apply(Block b) {
        b.header.miner = miner_.addr;
        b.txs.insert(b.txs.begin(), Bytes{});
        seal(b);
        return apply(std::move(b));
    }
};

std::vector<PendingItem> items(const std::vector<Bytes>& raws) {
    std::vector<PendingItem> out;
    // The order of the input is kept, because the selection cases depend on pool order. All items
    // get the entry height 0.
    for (const Bytes& r : raws) out.push_back({0, r});
    return out;
}

}  // namespace

TEST_F(Candidate, EmptyPoolGivesAnEmptyProposalOnTheTip) {
    extend_n(3);
    Block c = chain_->build_candidate();
    // The root of an empty list is the expected value for all three roots, as nothing is proposed.
    const H256 empty = merkle_root(std::span<const H256>());
    EXPECT_EQ(c.header.version, BASE_VERSION);
    EXPECT_EQ(c.header.prev_hash, chain_->tip_hash());
    EXPECT_EQ(c.header.height, 4u);
    EXPECT_EQ(c.header.target, chain_->tip_meta().target);
    EXPECT_EQ(c.header.merkle_tx, empty);
    EXPECT_EQ(c.header.merkle_pub, empty);
    EXPECT_EQ(c.header.merkle_priv, empty);
    EXPECT_EQ(c.header.timestamp, TEST_NOW);
    EXPECT_EQ(c.header.miner, H256::zero());
    EXPECT_EQ(c.header.nonce, 0u);
    // The extra field holds 32 ASCII '0' characters, not 32 zero bytes.
    EXPECT_EQ(std::string(c.header.extra.begin(), c.header.extra.end()), std::string(32, '0'));
    EXPECT_TRUE(c.txs.empty() && c.msgs.empty() && c.priv_msgs.empty());
}

TEST_F(Candidate, ClockBehindTheMedianGivesMedianPlusOne) {
    extend_n(5);
    // Read before the chain is closed, to be compared with the candidate of the reopened one.
    const uint64_t mtp = *chain_->mtp_by_hash(chain_->tip_hash());
    ChainHooks hooks = test_hooks();
    hooks.system_now = [] { return GENESIS_TIME; };
    chain_.reset();
    chain_ = Chain::open(dir_.path(), hooks);
    // A timestamp equal to the median is refused, so median plus one is the lowest the chain
    // accepts.
    EXPECT_EQ(chain_->build_candidate().header.timestamp, mtp + 1);
}

TEST_F(Candidate, SelectionFollowsFeeRateNonceOrderAndCap) {
    fund(alice_);
    struct Case {
        const char* name;
        std::vector<Bytes> txs, msgs;
        std::vector<Bytes> want_txs, want_msgs;
    };
    std::vector<Bytes> sixty, thirty_msgs, thirty_txs;
    for (uint64_t n = 1; n <= 60; ++n) sixty.push_back(transfer_raw(alice_, bob_.addr, 1, 1, n));
    for (uint64_t n = 1; n <= 30; ++n) thirty_msgs.push_back(pub_raw(alice_, "c", "m", 1, n));
    // The messages use nonces 1 to 30 and these transfers 31 to 60. With a cap of 50 per sender,
    // 30 messages leave room for 20 transfers, nonces 31 to 50.
    for (uint64_t n = 31; n <= 60; ++n)
        thirty_txs.push_back(transfer_raw(alice_, bob_.addr, 1, 1, n));
    Bytes low1 = transfer_raw(alice_, bob_.addr, 1, 1, 1);
    // The transfer with nonce 2 pays 900 and is met first, while nonce 1 is still due. It is
    // passed over and not tried again once nonce 1 is taken, so the candidate holds only this one.
    Bytes high2 = transfer_raw(alice_, bob_.addr, 1, 900, 2);
    // Shares nonce 1 with the honest transfer but pays more, so it is met first. If it used up the
    // nonce, the honest one would be lost.
    Bytes forged = transfer_raw(alice_, bob_.addr, 2, 900, 1);
    forged[100] ^= 1;  // signature no longer verifies
    Bytes honest = transfer_raw(alice_, bob_.addr, 3, 1, 1);
    const std::vector<Case> cases = {
        {"sixty transfers: the first fifty in pool order",
         sixty,
         {},
         std::vector<Bytes>(sixty.begin(), sixty.begin() + 50),
         {}},
        {"messages take the first nonces and count against the cap", thirty_txs, thirty_msgs,
         std::vector<Bytes>(thirty_txs.begin(), thirty_txs.begin() + 20), thirty_msgs},
        {"a higher-paying later nonce met first is skipped", {low1, high2}, {}, {low1}, {}},
        {"an unverified item does not take the nonce", {forged, honest}, {}, {honest}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Storing a list replaces the previous one, so an empty list also clears what the case
        // before left behind.
        ASSERT_TRUE(put_pending(store(), PoolKind::Tx, items(c.txs)));
        ASSERT_TRUE(put_pending(store(), PoolKind::Pub, items(c.msgs)));
        Block cand = chain_->build_candidate();
        EXPECT_EQ(cand.txs, c.want_txs);
        EXPECT_EQ(cand.msgs, c.want_msgs);
    }
}

TEST_F(Candidate, CompletedCandidatesAreValidBlocks) {
    fund(alice_);
    // Nonces 1, 2 and 3 are spread over the three pools, so the block is valid only if the
    // sender's sequence is followed across them.
    ASSERT_TRUE(add_pending(store(), PoolKind::Pub, pub_raw(alice_, "news", "x", 2, 1)));
    ASSERT_TRUE(add_pending(store(), PoolKind::Tx, transfer_raw(alice_, bob_.addr, 9, 3, 2)));
    ASSERT_TRUE(add_pending(store(), PoolKind::Priv, priv_raw(alice_, 40, 1, 3)));
    Block c = chain_->build_candidate();
    ASSERT_EQ(c.txs.size() + c.msgs.size() + c.priv_msgs.size(), 3u);
    EXPECT_EQ(complete_and_apply(c), "");
    EXPECT_EQ(stored_balance(store(), bob_.addr), 9u);
    // Applying the block also takes its items out of the pool.
    EXPECT_EQ(mempool_count(store()), 0u);
}

TEST_F(Candidate, RetargetHeightCarriesTheNewTarget) {
    // Leaves the tip one below the interval, so the next candidate falls exactly on the retarget
    // height.
    extend_n(RETARGET_INTERVAL - 1);
    Block at = chain_->build_candidate();
    EXPECT_EQ(at.header.height, RETARGET_INTERVAL);
    EXPECT_NE(at.header.target, chain_->tip_meta().target);
    EXPECT_EQ(complete_and_apply(at), "");
    Block after = chain_->build_candidate();
    // One block past the boundary the target is carried over from the tip, which is now the
    // retarget block. Applying both blocks shows that building and validation compute the same
    // target.
    EXPECT_EQ(after.header.target, at.header.target);
    EXPECT_EQ(complete_and_apply(after), "");
}
