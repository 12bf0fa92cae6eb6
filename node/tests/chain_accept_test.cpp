// Block acceptance and connection through real block application: every kind of item, the
// header and body refusals, nonce sequences, net balance changes, maturity and retargeting.
#include <gtest/gtest.h>

#include "chain_fixture.h"

using namespace varnok;
using namespace varnok::testing;

namespace {

class Accept : public ChainFixture {};

Block with_header(Block b, const std::function<void(Header&)>& edit, bool reseal = true) {
    edit(b.header);
    if (reseal) seal(b);
    return b;
}

}  // namespace

TEST_F(Accept, ConnectsEveryKindOfItem) {
    const Atoms funds = fund(alice_);
    const uint64_t h = chain_->tip_height() + 1;
    Bytes msg = pub_raw(alice_, "news", "hello", 5, 1);
    Bytes tx = transfer_raw(alice_, bob_.addr, 1000, 7, 2);
    Bytes priv = priv_raw(alice_, 40, 3, 3);
    // Pending copies of the items disappear from the pool when the block connects.
    ASSERT_TRUE(add_pending_pub(store(), msg));
    ASSERT_TRUE(add_pending_tx(store(), tx));
    ASSERT_TRUE(add_pending_priv(store(), priv));
    ASSERT_EQ(mempool_count(store()), 3u);

    extend({{tx}, {msg}, {priv}}, carol_.addr);

    EXPECT_EQ(chain_->tip_height(), h);
    EXPECT_EQ(stored_balance(store(), alice_.addr), funds - 5 - 1007 - 3);
    EXPECT_EQ(stored_balance(store(), bob_.addr), 1000u);
    EXPECT_EQ(stored_nonce(store(), alice_.addr), 3u);
    EXPECT_EQ(stored_owner(store(), "news"), alice_.addr);
    EXPECT_EQ(mempool_count(store()), 0u);
    // The miner's reward and the fees wait for maturity.
    EXPECT_EQ(stored_balance(store(), carol_.addr), 0u);
    auto queued = store().state_get(StateKey::rewards_by_height(h + COINBASE_MATURITY));
    ASSERT_TRUE(queued && *queued);
    auto list = decode_addr_amount_list(**queued);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].addr, carol_.addr);
    EXPECT_EQ((*list)[0].amount, coinbase_reward(h) + 15);
    EXPECT_EQ(store().get_main_hash_at(h), chain_->tip_hash());
    EXPECT_EQ(store().last_height(), h);
    EXPECT_FALSE(has_marker(store()));
}

TEST_F(Accept, RefusalsLeaveNoTrace) {
    fund(alice_);
    extend({{}, {pub_raw(alice_, "owned", "mine", 0, 1)}, {}});
    const H256 tip = chain_->tip_hash();
    const uint64_t mtp = *chain_->mtp_by_hash(tip);
    const std::string before = digest_text(digests(store(), all_cfs()));
    const Atoms big = static_cast<Atoms>(1) << 127;

    struct Case {
        const char* expected;
        std::function<Block()> make;
    };
    const std::vector<Case> cases = {
        {"unknown parent",
         [&] { return with_header(next(), [](Header& h) { h.prev_hash.bytes[0] ^= 1; }); }},
        {"header.height mismatch",
         [&] { return with_header(next(), [](Header& h) { h.height += 1; }); }},
        {"bad header.version (top bits)",
         [&] { return with_header(next(), [](Header& h) { h.version = 0x40000000; }); }},
        {"bad header.version (not BASE_VERSION)",
         [&] { return with_header(next(), [](Header& h) { h.version = BASE_VERSION | 1; }); }},
        {"invalid target: above MIN_TARGET (diff < 1)",
         [&] {
             return with_header(
                 next(), [](Header& h) { h.target = u256_to_be(u256_from_be(MIN_TARGET) + 1); });
         }},
        {"target changed outside retarget interval",
         [&] { return with_header(next(), [](Header& h) { h.target.bytes[5] = 0xfe; }); }},
        {"timestamp <= MTP-11",
         [&] { return with_header(next(), [&](Header& h) { h.timestamp = mtp; }); }},
        {"timestamp too far in future",
         [&] { return with_header(next(), [](Header& h) { h.timestamp = TEST_NOW + 7201; }); }},
        {"tx bad nonce", [&] { return next({{transfer_raw(alice_, bob_.addr, 1, 1, 3)}}); }},
        {"tx amount must be > 0",
         [&] { return next({{transfer_raw(alice_, bob_.addr, 0, 1, 2)}}); }},
        {"amount/fee too large (> i128::MAX)",
         [&] { return next({{transfer_raw(alice_, bob_.addr, big, 0, 2)}}); }},
        {"insufficient balance",
         [&] { return next({{transfer_raw(bob_, alice_.addr, 1, 0, 1)}}); }},
        {"msg bad nonce",
         [&] {
             return next({{}, {pub_raw(alice_, "other", "x", 0, 1)}});
         }},
        {"privmsg bad nonce",
         [&] {
             return next({{}, {}, {priv_raw(alice_, 40, 0, 7)}});
         }},
        {"channel post by non-owner",
         [&] {
             return next({{}, {pub_raw(bob_, "owned", "hi", 0, 1)}});
         }},
        {"channel transfer by non-owner",
         [&] {
             return next(
                 {{}, {pub_raw(bob_, "owned", "owner:" + h256_to_hex(bob_.addr), 0, 1)}, {}});
         }},
        {"tx bad signature",
         [&] {
             Bytes t = transfer_raw(alice_, bob_.addr, 1, 1, 2);
             t[70] ^= 1;  // inside the recipient
             return next({{t}});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(apply(c.make()), c.expected);
        EXPECT_EQ(chain_->tip_hash(), tip);
        EXPECT_EQ(digest_text(digests(store(), all_cfs())), before);
    }
    // Exactly at the drift limit is accepted.
    EXPECT_EQ(apply(with_header(next(), [](Header& h) { h.timestamp = TEST_NOW + 7200; })), "");
}

TEST_F(Accept, RealProofOfWorkIsChecked) {
    TempDir dir;
    ChainHooks hooks = test_hooks();
    hooks.pow_check = nullptr;  // the real check
    auto chain = Chain::open(dir.path(), hooks);
    Block b = child_block(*chain, chain->tip_hash(), miner_.addr);
    // Search a few nonces: at the easiest target about one hash in 2^32 passes.
    while (valid_pow(b.header)) b.header.nonce++;
    auto r = apply_received_block(*chain, b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid pow");
}

TEST_F(Accept, OneNonceSequenceAcrossKinds) {
    fund(alice_);
    // Public messages come first, then transfers, then private messages.
    EXPECT_EQ(apply(next(
                  {{transfer_raw(alice_, bob_.addr, 1, 0, 1)}, {pub_raw(alice_, "c", "x", 0, 2)}})),
              "msg bad nonce");
    EXPECT_EQ(apply(next({{transfer_raw(alice_, bob_.addr, 1, 0, 3),
                           transfer_raw(alice_, bob_.addr, 1, 0, 2)},
                          {pub_raw(alice_, "c", "x", 0, 1)}})),
              "tx bad nonce");
    extend({{transfer_raw(alice_, bob_.addr, 1, 0, 2), transfer_raw(alice_, bob_.addr, 1, 0, 3)},
            {pub_raw(alice_, "c", "x", 0, 1)},
            {priv_raw(alice_, 40, 0, 4)}});
    EXPECT_EQ(stored_nonce(store(), alice_.addr), 4u);
}

// Connection on its own (as a reorganisation runs it, past the arrival checks): signatures
// are checked up front, yet each refusal is the one the item-by-item order meets first.
TEST_F(Accept, ConnectionRefusesAtTheFirstFailingItem) {
    fund(alice_);
    auto bad = [](Bytes raw) {
        raw.back() ^= 1;  // inside the signature
        return raw;
    };
    const H256 to = bob_.addr;
    struct Case {
        const char* expected;
        Body body;
    };
    const std::vector<Case> cases = {
        {"msg bad nonce",
         {{bad(transfer_raw(alice_, to, 1, 0, 2))}, {pub_raw(alice_, "c", "x", 0, 5)}}},
        {"msg bad signature",
         {{transfer_raw(alice_, to, 1, 0, 9)}, {bad(pub_raw(alice_, "c", "x", 0, 1))}}},
        {"msg bad signature",
         {{}, {pub_raw(alice_, "c", "x", 0, 1), bad(pub_raw(alice_, "c", "y", 0, 2))}}},
        {"tx amount must be > 0",
         {{transfer_raw(alice_, to, 0, 0, 1), bad(transfer_raw(alice_, to, 1, 0, 2))}}},
        {"tx bad signature",
         {{transfer_raw(alice_, to, 1, 0, 2), bad(transfer_raw(alice_, to, 1, 0, 3))},
          {pub_raw(alice_, "c", "x", 0, 1)}}},
        {"privmsg bad signature",
         {{transfer_raw(alice_, to, 1, 0, 2)},
          {pub_raw(alice_, "c", "x", 0, 1)},
          {bad(priv_raw(alice_, 40, 0, 3))}}},
        {"privmsg bad nonce",
         {{transfer_raw(alice_, to, 1, 0, 1)}, {}, {priv_raw(alice_, 40, 0, 1)}}},
        // The balance is compared only after every item passed.
        {"privmsg bad signature",
         {{transfer_raw(alice_, to, coinbase_reward(1), 1, 1)},
          {},
          {bad(priv_raw(alice_, 40, 0, 2))}}},
        {"insufficient balance",
         {{transfer_raw(alice_, to, coinbase_reward(1), 1, 1)}, {}, {priv_raw(alice_, 40, 0, 2)}}},
    };
    const std::string before = digest_text(digests(store(), all_cfs()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        Block b = next(c.body);
        auto txn = begin_block_txn(store());
        ASSERT_TRUE(txn);
        auto r = chain_->connect_on_active_tip(b);
        EXPECT_EQ(r ? std::string() : r.error(), c.expected);
    }
    EXPECT_EQ(digest_text(digests(store(), all_cfs())), before);
}

TEST_F(Accept, OnlyTheNetChangeMustBeCovered) {
    const Atoms funds = fund(alice_);
    // Bob holds nothing, receives 10 and spends 9 + fee in the same block.
    EXPECT_EQ(apply(next({{transfer_raw(alice_, bob_.addr, 10, 0, 1),
                           transfer_raw(bob_, carol_.addr, 9, 2, 1)}})),
              "insufficient balance");
    extend({{transfer_raw(alice_, bob_.addr, 10, 0, 1), transfer_raw(bob_, carol_.addr, 9, 1, 1)}});
    EXPECT_EQ(stored_balance(store(), bob_.addr), 0u);
    EXPECT_EQ(stored_balance(store(), carol_.addr), 9u);
    // A transfer to oneself costs the fee only; a message with fee 0 costs nothing.
    extend({{transfer_raw(alice_, alice_.addr, 500, 4, 3)}, {pub_raw(alice_, "z", "", 0, 2)}});
    EXPECT_EQ(stored_balance(store(), alice_.addr), funds - 10 - 4);
    EXPECT_EQ(stored_nonce(store(), alice_.addr), 3u);
}

TEST_F(Accept, RewardMaturesExactlyAtHeightPlusMaturity) {
    const uint64_t h = chain_->tip_height() + 1;
    extend({}, carol_.addr);
    extend_n(COINBASE_MATURITY - 1);
    EXPECT_EQ(stored_balance(store(), carol_.addr), 0u);
    EXPECT_EQ(chain_->tip_height(), h + COINBASE_MATURITY - 1);
    extend();
    EXPECT_EQ(stored_balance(store(), carol_.addr), coinbase_reward(h));
    auto left = store().state_get(StateKey::rewards_by_height(h + COINBASE_MATURITY));
    ASSERT_TRUE(left);
    EXPECT_FALSE(left->has_value());
    auto by_addr = store().state_get(StateKey::rewards_by_addr(carol_.addr));
    ASSERT_TRUE(by_addr);
    EXPECT_FALSE(by_addr->has_value());
}

TEST_F(Accept, ZeroMinerQueuesNothing) {
    const Atoms funds = fund(alice_);
    const uint64_t h = chain_->tip_height() + 1;
    extend({{transfer_raw(alice_, bob_.addr, 1, 9, 1)}}, H256::zero());
    EXPECT_EQ(stored_balance(store(), alice_.addr), funds - 10);
    auto q = store().state_get(StateKey::rewards_by_height(h + COINBASE_MATURITY));
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->has_value());
}

TEST_F(Accept, RetargetAtTheWindowBoundary) {
    extend_n(RETARGET_INTERVAL - 1);
    ASSERT_EQ(chain_->tip_height(), RETARGET_INTERVAL - 1);
    // Medians ending at 143 (the timestamp of 138) and at genesis.
    const uint64_t elapsed = 138 * TEST_SPACING;
    const H256 expected = retarget_honest(MIN_TARGET, elapsed);
    ASSERT_NE(expected, MIN_TARGET);
    EXPECT_EQ(apply(with_header(next(), [](Header& h) { h.target = MIN_TARGET; })),
              "invalid retarget (must match MTP-based value)");
    Block b144 = next();
    EXPECT_EQ(b144.header.target, expected);
    EXPECT_EQ(apply(b144), "");
    // After the boundary the new target holds.
    EXPECT_EQ(apply(with_header(next(), [](Header& h) { h.target = MIN_TARGET; })),
              "target changed outside retarget interval");
    EXPECT_EQ(apply(with_header(next(), [&](Header& h) { h.target = expected; })), "");
    EXPECT_EQ(chain_->tip_height(), RETARGET_INTERVAL + 1);
}

TEST_F(Accept, AlreadyStoredBlockIsAcceptedAgainWithoutChange) {
    Block b = next();
    ASSERT_EQ(apply(b), "");
    const std::string before = digest_text(digests(store(), all_cfs()));
    EXPECT_EQ(apply(b), "");
    EXPECT_EQ(digest_text(digests(store(), all_cfs())), before);
}

TEST_F(Accept, MissingBestTipTakesTheFastPathFromAnyStoredParent) {
    extend_n(3);
    ASSERT_TRUE(store().del(CF_BEST_TIP, as_bytes(BEST_TIP_KEY)));
    Block b = child_block(*chain_, *store().get_main_hash_at(1), miner_.addr, {}, 7);
    ASSERT_EQ(apply(b), "");
    EXPECT_EQ(store().get_best_tip(), b.header.hash());
    EXPECT_EQ(store().last_height(), 2u);
}

TEST_F(Accept, PendingItemsExpireThirteenBlocksAfterAdmission) {
    fund(alice_);
    const uint64_t admitted = chain_->tip_height();
    // Empty blocks never include it; only expiry removes it.
    ASSERT_TRUE(add_pending_tx(store(), transfer_raw(alice_, bob_.addr, 5, 1, 1)));
    while (chain_->tip_height() < admitted + MEMPOOL_TTL_BLOCKS) extend();
    EXPECT_EQ(get_pending_tx(store()).size(), 1u);
    extend();
    EXPECT_TRUE(get_pending_tx(store()).empty());
}
