// Start-up maintenance: index repair after damaged or interrupted writes, the sweep of
// rewards that are still queued well below the tip, the by-address reward index rebuild, and
// the pool's expiry and judgement.
#include <gtest/gtest.h>

#include "chain/maintenance.h"
#include "chain_fixture.h"
#include "state_test_support.h"

using namespace varnok;
using namespace varnok::testing;

namespace {

// Puts the store into states that ordinary block application would not leave, runs a maintenance
// step on it and checks the records that remain. The helpers write single records directly, so a
// test can claim a tall chain or queue a reward without mining. Queued rewards are held twice, in
// a list by height and a list by address, and the helpers do not keep the two in step: a test sets
// both where both matter. Index repair, the sweep and the address rebuild are called one by one,
// while the pool tests go through run_startup_maintenance.
class Maintenance : public ChainFixture {
protected:
    // Changes only the stored number; the blocks, the main index and the best tip stay as they
    // were. The sweep and the rebuild take their height limits from this record.
    void set_last_height(uint64_t h) {
        ASSERT_TRUE(store().put(CF_META, as_bytes(META_LAST_HEIGHT), encode_u64_be(h)));
    }
    void set_swept(uint64_t h) {
        ASSERT_TRUE(store().put(CF_META, as_bytes(META_MATURITY_SWEPT_TO), encode_u64_be(h)));
    }
    // Empty both when the read fails and when there is no record.
    std::optional<uint64_t> swept() {
        auto raw = store().get(CF_META, as_bytes(META_MATURITY_SWEPT_TO));
        if (!raw || !*raw) return std::nullopt;
        return decode_u64_be(**raw);
    }
    // Replaces the whole list at this height. No balance and no by-address entry is touched.
    void queue_at(uint64_t h, std::vector<AddrAmount> list) {
        ASSERT_TRUE(
            store().state_put(StateKey::rewards_by_height(h), encode_addr_amount_list(list)));
    }
    void by_addr(const H256& a, std::vector<RewardByAddrEntry> list) {
        ASSERT_TRUE(
            store().state_put(StateKey::rewards_by_addr(a), encode_reward_by_addr_list(list)));
    }
    // Empty means that the record is absent, which the tests use to show that an address with
    // nothing left has no record at all.
    std::optional<std::vector<RewardByAddrEntry>> read_by_addr(const H256& a) {
        auto raw = store().state_get(StateKey::rewards_by_addr(a));
        if (!raw || !*raw) return std::nullopt;
        return *decode_reward_by_addr_list(**raw);
    }
    bool queued_at(uint64_t h) {
        auto raw = store().state_get(StateKey::rewards_by_height(h));
        return raw && raw->has_value();
    }
};

}  // namespace

TEST_F(Maintenance, RepairOfACleanChainChangesNothing) {
    extend_n(5);
    const std::string before = digest_text(digests(store(), all_cfs()));
    ASSERT_TRUE(repair_chain_indexes(store()));
    // The digest covers all column families, so a repair that rewrote a value differently anywhere
    // would show.
    EXPECT_EQ(digest_text(digests(store(), all_cfs())), before);
}

// Each case damages the top of a five-block chain; the repair settles on the highest
// consistent block, cuts main_index above it and removes the journal marker.
TEST_F(Maintenance, RepairSettlesOnTheHighestConsistentBlock) {
    struct Case {
        const char* name;
        uint64_t expect_tip;
        // The hashes are indexed by height: element 0 is genesis and element 5 the top block.
        std::function<void(Storage&, const std::vector<H256>&)> damage;
    };
    // A block counts only if its own records and its link to the entry below agree. With height 4
    // naming block 2, height 4 fails because that block has another height, and height 5 fails
    // because its parent is no longer the block indexed below it, so the repair settles on 3.
    const std::vector<Case> cases = {
        {"metadata of the top block missing", 4,
         [](Storage& s, const std::vector<H256>& m) {
             ASSERT_TRUE(s.del(CF_META_BY_HASH, m[5].view()));
         }},
        {"body of the top block missing", 4,
         [](Storage& s, const std::vector<H256>& m) {
             // The metadata and the index entry are still there, but a block without its body
             // cannot be the tip.
             ASSERT_TRUE(s.del(CF_BLOCKS_BY_HASH, m[5].view()));
         }},
        {"main index names a block of another height", 3,
         [](Storage& s, const std::vector<H256>& m) { ASSERT_TRUE(s.set_main_hash_at(4, m[2])); }},
        {"index entry of the top block missing", 4,
         [](Storage& s, const std::vector<H256>&) { ASSERT_TRUE(s.del_main_hash_at(5)); }},
        {"last_height ahead of the index", 5,
         [](Storage& s, const std::vector<H256>&) {
             ASSERT_TRUE(s.put(CF_META, as_bytes(META_LAST_HEIGHT), encode_u64_be(9)));
         }},
        // A damaged last_height far above the index: only the stored entries are tested.
        {"last_height damaged to a huge value", 5,
         [](Storage& s, const std::vector<H256>&) {
             ASSERT_TRUE(
                 s.put(CF_META, as_bytes(META_LAST_HEIGHT), encode_u64_be(uint64_t{1} << 62)));
         }},
        {"last_height damaged to the largest value", 5,
         [](Storage& s, const std::vector<H256>&) {
             // Adding one to this value wraps to 0, and stepping down from it one height at a time
             // would not finish in any useful time.
             ASSERT_TRUE(s.put(CF_META, as_bytes(META_LAST_HEIGHT), encode_u64_be(UINT64_MAX)));
         }},
        {"best tip pointing elsewhere", 5,
         [](Storage& s, const std::vector<H256>& m) {
             // The main index is intact here, so it decides and the best tip is written back to
             // block 5.
             ASSERT_TRUE(s.put(CF_BEST_TIP, as_bytes(BEST_TIP_KEY), m[1].view()));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps one case's damage out of the next.
        TempDir dir;
        auto chain = Chain::open(dir.path(), test_hooks());
        std::vector<H256> main = {chain->tip_hash()};
        for (int i = 0; i < 5; ++i) {
            Block b = child_block(*chain, chain->tip_hash(), miner_.addr);
            main.push_back(b.header.hash());
            ASSERT_TRUE(apply_received_block(*chain, b));
        }
        Storage& s = chain->store();
        // Planted before the damage, so each case also looks like an application that was cut
        // short.
        ASSERT_TRUE(set_applying_block(s, main[5], 6, 1));
        c.damage(s, main);
        ASSERT_TRUE(repair_chain_indexes(s));
        // Best tip, last_height and main index must all end on the same block; a repair that moved
        // just one of them would leave the chain inconsistent.
        EXPECT_EQ(s.get_best_tip_or_absent(), main[c.expect_tip]);
        EXPECT_EQ(s.last_height_or_absent(), c.expect_tip);
        for (uint64_t h = c.expect_tip + 1; h <= 5; ++h)
            EXPECT_FALSE(s.get_main_hash_at_or_absent(h)) << h;
        EXPECT_FALSE(has_marker(s));
    }
}

TEST_F(Maintenance, ABlockWhoseParentLinkDiffersIsNotValid) {
    extend_n(2);
    // A block at height 2 that names the right height and hash but another parent.
    Block stray = child_block(*chain_, *store().get_main_hash_at_or_absent(1), bob_.addr, {}, 5);
    // The header keeps height 2 but now names genesis as its parent.
    stray.header.prev_hash = *store().get_main_hash_at_or_absent(0);
    seal(stray);
    // Taken after the edit and the sealing, because the parent hash is part of what is hashed. The
    // records below must be filed under the final hash.
    const H256 h = stray.header.hash();
    // Copied from the real block 2, so height and parent look right in the metadata. With body,
    // metadata and index entry all present, only the parent link inside the block itself
    // disagrees.
    BlockMeta m = *store().get_meta_or_absent(*store().get_main_hash_at_or_absent(2));
    ASSERT_TRUE(store().put_block_by_hash(h, stray));
    ASSERT_TRUE(store().put_meta(h, m));  // metadata still names the height-1 parent
    ASSERT_TRUE(store().set_main_hash_at(2, h));
    ASSERT_TRUE(repair_chain_indexes(store()));
    EXPECT_EQ(store().last_height_or_absent(), 1u);
}

TEST_F(Maintenance, NoValidBlockChangesNothing) {
    ASSERT_TRUE(set_applying_block(store(), H256::zero(), 1, 0));
    // The chain holds genesis alone, so without this entry the repair has no height to settle on.
    ASSERT_TRUE(store().del_main_hash_at(0));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(repair_chain_indexes(store()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[storage] repair_chain_indexes: no valid canonical block found\n");
    // The repair reports success yet leaves the marker: with no valid block found it writes
    // nothing, not even the clean-up.
    EXPECT_TRUE(has_marker(store()));
}

TEST_F(Maintenance, SweepCreditsRewardsQueuedBelowTheBound) {
    const H256 a = alice_.addr, b = bob_.addr;
    // The bound is last_height minus 128, here 228 - 128 = 100. Rewards at heights 1 to 100 are
    // due.
    set_last_height(228);  // bound 100
    queue_at(0, {{a, 7}});
    queue_at(50, {{a, 10}, {b, 1}});
    // The bound itself is included. The amount of 0 adds nothing to the second address.
    queue_at(100, {{a, 5}, {b, 0}});
    // One above the bound; the large amount would stand out in the balance if it were paid too
    // early.
    queue_at(101, {{a, 1000}});
    // Out of height order on purpose, so entries must be found by their height and not by
    // position. The entry at 150 is not due and has to survive.
    by_addr(a, {{150, 3}, {50, 10}, {100, 5}});
    by_addr(b, {{50, 1}});
    // A balance that already exists shows that the sweep adds to it and does not overwrite it.
    ASSERT_TRUE(store().state_put(StateKey::balance(a), encode_balance(2)));
    ASSERT_TRUE(sweep_matured_rewards(store()));
    EXPECT_EQ(stored_balance(store(), a), 17u);  // 2 + 10 + 5, one write
    EXPECT_EQ(stored_balance(store(), b), 1u);
    EXPECT_TRUE(queued_at(0));  // height 0 is never swept
    EXPECT_FALSE(queued_at(50));
    EXPECT_FALSE(queued_at(100));
    EXPECT_TRUE(queued_at(101));
    EXPECT_EQ(read_by_addr(a), (std::vector<RewardByAddrEntry>{{150, 3}}));
    // Its last entry was paid, so the record is deleted and not stored as an empty list.
    EXPECT_EQ(read_by_addr(b), std::nullopt);
    EXPECT_EQ(swept(), 100u);
    // A second run finds nothing left to credit.
    ASSERT_TRUE(sweep_matured_rewards(store()));
    EXPECT_EQ(stored_balance(store(), a), 17u);
}

TEST_F(Maintenance, SweepMarkerFollowsTheBound) {
    struct Case {
        std::optional<uint64_t> last;
        std::optional<uint64_t> swept;
        uint64_t expect;
    };
    // With last_height 127 the bound stays at 0 and does not wrap below it, and a missing
    // last_height also gives 0. At 600 the bound is 472, so a marker of 500 is brought down to it;
    // at 300 it is 172, which the marker already has.
    for (const Case& c : std::vector<Case>{
             {127, std::nullopt, 0}, {std::nullopt, 5, 0}, {600, 500, 472}, {300, 172, 172}}) {
        TempDir dir;
        auto chain = Chain::open(dir.path(), test_hooks());
        Storage& s = chain->store();
        if (c.last) {
            ASSERT_TRUE(s.put(CF_META, as_bytes(META_LAST_HEIGHT), encode_u64_be(*c.last)));
        } else {
            // Opening a new chain stores a last_height, so the missing case has to delete it.
            ASSERT_TRUE(s.del(CF_META, as_bytes(META_LAST_HEIGHT)));
        }
        if (c.swept) {
            ASSERT_TRUE(s.put(CF_META, as_bytes(META_MATURITY_SWEPT_TO), encode_u64_be(*c.swept)));
        }
        // Height 480 lies above the highest bound of these cases, 472, so it must stay unpaid even
        // where the old marker of 500 was already past it.
        ASSERT_TRUE(s.state_put(StateKey::rewards_by_height(480),
                                encode_addr_amount_list({{alice_.addr, 9}})));
        ASSERT_TRUE(sweep_matured_rewards(s));
        auto raw = s.get(CF_META, as_bytes(META_MATURITY_SWEPT_TO));
        ASSERT_TRUE(raw && *raw);
        EXPECT_EQ(decode_u64_be(**raw), c.expect);
        EXPECT_EQ(stored_balance(s, alice_.addr), 0u);
    }
}

TEST_F(Maintenance, RebuildRecomputesTheAddressIndex) {
    const H256 a = alice_.addr, b = bob_.addr, c = carol_.addr;
    // Only queue entries strictly above this height are still pending for the rebuild.
    set_last_height(600);
    queue_at(700, {{a, 7}, {b, 0}});
    queue_at(650, {{a, 6}});
    queue_at(600, {{c, 4}});
    // A stale entry with no queued reward behind it; the rebuild must replace the list, not add to
    // it.
    by_addr(a, {{1, 1}});
    // Agrees with the queue, but height 600 is not above last_height, so this record has to go as
    // well.
    by_addr(c, {{600, 4}});
    ASSERT_TRUE(rebuild_pending_reward_indexes(store()));
    // Ascending by height, although 700 was queued before 650.
    EXPECT_EQ(read_by_addr(a), (std::vector<RewardByAddrEntry>{{650, 6}, {700, 7}}));
    EXPECT_EQ(read_by_addr(b), std::nullopt);  // an amount of 0 is left out
    EXPECT_EQ(read_by_addr(c), std::nullopt);  // at or below last_height
}

TEST_F(Maintenance, FullMaintenanceExpiresOldPendingItems) {
    fund(alice_);
    Bytes old_tx = transfer_raw(alice_, bob_.addr, 1, 1, 1);
    // The height is unsigned, so the tip must be at least 13 here or the subtraction would wrap.
    // The transfer is funded and has the next nonce, which leaves its age as the reason to drop
    // it.
    ASSERT_TRUE(put_pending(store(), PoolKind::Tx, {{chain_->tip_height() - 13, old_tx}}));
    ASSERT_TRUE(run_startup_maintenance(*chain_));
    EXPECT_TRUE(get_pending(store(), PoolKind::Tx).empty());
}

// At start the stored pool is judged again as admission would judge it, one sender at a time
// in nonce order whatever the lists it sits in: what was mined, what no balance covers, what
// is badly signed, out of sequence, repeated or undecodable goes; the rest keeps its order and
// heights, in memory and stored.
TEST_F(Maintenance, FullMaintenanceDropsWhatAdmissionWouldRefuse) {
    fund(alice_);
    const Key dave = Key::numbered(9);
    set_last_nonce(store(), carol_.addr, 1);  // carol's nonce 1 is in the chain
    const uint64_t h = chain_->tip_height();
    // Nonces 1 and 2 are transfers and 3 is a public message, one unbroken run over two lists.
    // Nonce 5 has no 4 before it and must go.
    const Bytes a1 = transfer_raw(alice_, bob_.addr, 1, 1, 1);
    const Bytes a2 = transfer_raw(alice_, bob_.addr, 1, 1, 2);
    const Bytes a3 = pub_raw(alice_, "room", "third", 1, 3);
    const Bytes a5 = pub_raw(alice_, "room", "gap", 1, 5);
    Bytes forged = transfer_raw(bob_, alice_.addr, 1, 1, 1);
    forged.back() ^= 1;
    // Amount and fee are both 0, so the missing balance cannot be what removes it; the nonce
    // already used does.
    const Bytes mined = transfer_raw(carol_, bob_.addr, 0, 0, 1);
    const Bytes unfunded = pub_raw(dave, "room", "no funds", 1, 1);
    const Bytes junk{0x02, 1};
    // The public messages listed first: the nonce order crosses the lists.
    ASSERT_TRUE(
        put_pending(store(), PoolKind::Pub, {{h, a3}, {h, a5}, {h - 1, unfunded}, {h, a3}}));
    // The first transfer is listed twice, at h - 2 and at h. The earlier entry is the one kept,
    // with its own height.
    ASSERT_TRUE(
        put_pending(store(), PoolKind::Tx,
                    {{h - 2, a1}, {h, forged}, {h, mined}, {h - 1, a2}, {h, junk}, {h, a1}}));
    ASSERT_TRUE(run_startup_maintenance(*chain_));

    // The survivors stay in their stored order and lists; judging by nonce does not sort them.
    const std::vector<PendingItem> tx{{h - 2, a1}, {h - 1, a2}}, pub{{h, a3}};
    EXPECT_EQ(get_pending(store(), PoolKind::Tx), tx);
    EXPECT_EQ(get_pending(store(), PoolKind::Pub), pub);
    // Writes the pool out before the stored copy is read back, so that the comparison below covers
    // the database and not just the lists in memory.
    ASSERT_TRUE(mempool_flush(store()));
    auto stored = read_stored_pool(store());
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->tx, tx);
    EXPECT_EQ(stored->pub, pub);
}
