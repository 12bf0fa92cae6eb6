// Block acceptance and connection through real block application: every kind of item, the
// header and body refusals, nonce sequences, net balance changes, maturity and retargeting.
#include <gtest/gtest.h>

#include <atomic>

#include "chain_fixture.h"
#include "types/u256.h"

using namespace varnok;
using namespace varnok::testing;

namespace {

class Accept : public ChainFixture {};

// An edit changes the header's hash, so the block is sealed again afterwards unless the caller
// declines. The block is taken by value and the caller's own copy stays as it was.
Block with_header(Block b, const std::function<void(Header&)>& edit, bool reseal = true) {
    edit(b.header);
    if (reseal) seal(b);
    return b;
}

}  // namespace

TEST_F(Accept, ConnectsEveryKindOfItem) {
    const Atoms funds = fund(alice_);
    const uint64_t h = chain_->tip_height() + 1;
    // The nonces follow the order of connection: public message 1, transfer 2, private message 3.
    // The fees are 5, 7 and 3.
    Bytes msg = pub_raw(alice_, "news", "hello", 5, 1);
    Bytes tx = transfer_raw(alice_, bob_.addr, 1000, 7, 2);
    Bytes priv = priv_raw(alice_, 40, 3, 3);
    // Pending copies of the items disappear from the pool when the block connects.
    ASSERT_TRUE(add_pending(store(), PoolKind::Pub, msg));
    ASSERT_TRUE(add_pending(store(), PoolKind::Tx, tx));
    ASSERT_TRUE(add_pending(store(), PoolKind::Priv, priv));
    ASSERT_EQ(mempool_count(store()), 3u);

    // A body lists transfers, public messages, private messages, in that order, which is not the
    // order in which they are connected.
    extend({{tx}, {msg}, {priv}}, carol_.addr);

    EXPECT_EQ(chain_->tip_height(), h);
    EXPECT_EQ(stored_balance(store(), alice_.addr), funds - 5 - 1007 - 3);
    EXPECT_EQ(stored_balance(store(), bob_.addr), 1000u);
    EXPECT_EQ(stored_nonce(store(), alice_.addr), 3u);
    // The first post to an unowned channel makes its sender the owner.
    EXPECT_EQ(stored_owner(store(), "news"), alice_.addr);
    EXPECT_EQ(mempool_count(store()), 0u);
    // The miner's reward and the fees wait for maturity.
    EXPECT_EQ(stored_balance(store(), carol_.addr), 0u);
    auto queued = store().state_get(StateKey::rewards_by_height(h + COINBASE_MATURITY));
    // The outer value tells whether the read succeeded, the inner one whether a record exists.
    ASSERT_TRUE(queued && *queued);
    auto list = decode_addr_amount_list(**queued);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].addr, carol_.addr);
    // 15 is the sum of the three fees, 5 + 7 + 3, paid to the miner in the same entry as the
    // reward.
    EXPECT_EQ((*list)[0].amount, coinbase_reward(h) + 15);
    EXPECT_EQ(store().get_main_hash_at_or_absent(h), chain_->tip_hash());
    EXPECT_EQ(store().last_height_or_absent(), h);
    EXPECT_FALSE(has_marker(store()));
}

TEST_F(Accept, RefusalsLeaveNoTrace) {
    fund(alice_);
    // This post uses up alice's nonce 1, so 2 is her next valid one in the cases below, and it
    // makes her the owner of the channel.
    extend({{}, {pub_raw(alice_, "owned", "mine", 0, 1)}, {}});
    const H256 tip = chain_->tip_hash();
    const uint64_t mtp = *chain_->mtp_by_hash(tip);
    const std::string before = digest_text(digests(store(), all_cfs()));
    // 2^127 is one more than the largest signed 128-bit value, the smallest amount that this limit
    // refuses.
    const Atoms big = static_cast<Atoms>(1) << 127;

    struct Case {
        const char* expected;
        std::function<Block()> make;
    };
    // Cases meant to fail on something else carry the right nonce, 2 for alice and 1 for bob,
    // because a wrong one would be refused first or hide the reason. Bob's posts have fee 0, so
    // his empty balance plays no part in the ownership refusals.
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
             // One above the limit, computed as a 256-bit number and turned back into big-endian
             // bytes, so that a carry runs through correctly.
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
             // Nonce 1 was spent by the post in the setup, so this is a repeat, whereas the
             // transfer case above with nonce 3 leaves a gap.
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
    // The cases share one chain, and the digest over the column families proves that a refusal
    // wrote nothing the next case could see. The accepted block comes after the loop because it
    // moves the tip.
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
    // Declared before the chain so that it is destroyed after it; the chain's files lie in this
    // directory.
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
    // Items of one kind are taken in the order listed, not sorted by nonce: after the message with
    // nonce 1 the chain expects 2 and meets 3.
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
    // Flipping a bit in the last byte leaves nonce, amount and the other fields readable, so the
    // item can still fail for one of those reasons instead.
    auto bad = [](Bytes raw) {
        raw.back() ^= 1;  // inside the signature
        return raw;
    };
    const H256 to = bob_.addr;
    struct Case {
        const char* expected;
        Body body;
    };
    // Most bodies hold two faults, and the expected text belongs to the one met first. In the
    // first case the message's nonce 5 is refused before the transfer's broken signature counts,
    // since messages connect first. In the second the message's signature comes before the
    // transfer's nonce 9. Within one item kind the list order decides, so a zero amount in the
    // first transfer beats a bad signature in the second.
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
        // Connection writes inside this transaction. It is not committed here and ends with the
        // iteration, so the next case starts from the same state and the digest after the loop
        // still matches.
        auto txn = begin_block_txn(store());
        ASSERT_TRUE(txn);
        auto r = chain_->connect_on_active_tip(b);
        EXPECT_EQ(r ? std::string() : r.error(), c.expected);
    }
    EXPECT_EQ(digest_text(digests(store(), all_cfs())), before);
}

TEST_F(Accept, OnlyTheNetChangeMustBeCovered) {
    // Bob's net change is 10 - 9 - 2 = -1 in the refused block and 10 - 9 - 1 = 0 in the accepted
    // one. Summing per address over the block is what lets him spend coins that arrive in it.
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
    // The 500 sent to herself cancels out. What remains is 10 sent to bob in the earlier block and
    // the fee of 4.
    EXPECT_EQ(stored_balance(store(), alice_.addr), funds - 10 - 4);
    EXPECT_EQ(stored_nonce(store(), alice_.addr), 3u);
}

TEST_F(Accept, RewardMaturesExactlyAtHeightPlusMaturity) {
    const uint64_t h = chain_->tip_height() + 1;
    extend({}, carol_.addr);
    // Together with the block at h this brings the tip to h + COINBASE_MATURITY - 1, the last
    // height at which the reward is still locked.
    extend_n(COINBASE_MATURITY - 1);
    EXPECT_EQ(stored_balance(store(), carol_.addr), 0u);
    EXPECT_EQ(chain_->tip_height(), h + COINBASE_MATURITY - 1);
    extend();
    EXPECT_EQ(stored_balance(store(), carol_.addr), coinbase_reward(h));
    // Paying out removes the reward from both indexes, by height and by address. The records are
    // absent, not left behind as empty lists.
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
    // Alice still pays 1 + 9 = 10, but with the zero address as miner neither the reward nor the
    // fee of 9 is queued for anyone.
    EXPECT_EQ(stored_balance(store(), alice_.addr), funds - 10);
    auto q = store().state_get(StateKey::rewards_by_height(h + COINBASE_MATURITY));
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->has_value());
}

TEST_F(Accept, RetargetAtTheWindowBoundary) {
    // Leaves the tip at 143, so that the next block, 144, is the first one due for a new target.
    extend_n(RETARGET_INTERVAL - 1);
    ASSERT_EQ(chain_->tip_height(), RETARGET_INTERVAL - 1);
    // Medians ending at 143 (the timestamp of 138) and at genesis.
    const uint64_t elapsed = 138 * TEST_SPACING;
    const H256 expected = retarget_honest(MIN_TARGET, elapsed);
    // Were the computed target equal to the old one, the refusals below would have nothing to
    // detect.
    ASSERT_NE(expected, MIN_TARGET);
    EXPECT_EQ(apply(with_header(next(), [](Header& h) { h.target = MIN_TARGET; })),
              "invalid retarget (must match MTP-based value)");
    // next() fills in the retargeted value itself; the comparison checks the block builder against
    // the formula before the chain judges the block.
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
    // Taken after the first application, so that the second one has to leave the store exactly as
    // the first did.
    const std::string before = digest_text(digests(store(), all_cfs()));
    EXPECT_EQ(apply(b), "");
    EXPECT_EQ(digest_text(digests(store(), all_cfs())), before);
}

TEST_F(Accept, MissingBestTipTakesTheFastPathFromAnyStoredParent) {
    extend_n(3);
    ASSERT_TRUE(store().del(CF_BEST_TIP, as_bytes(BEST_TIP_KEY)));
    // The parent is block 1 while the stored chain reaches height 3. With the best-tip record
    // gone, the new block becomes the tip at height 2 although a longer chain is stored.
    Block b = child_block(*chain_, *store().get_main_hash_at_or_absent(1), miner_.addr, {}, 7);
    ASSERT_EQ(apply(b), "");
    EXPECT_EQ(store().get_best_tip_or_absent(), b.header.hash());
    EXPECT_EQ(store().last_height_or_absent(), 2u);
}

TEST_F(Accept, PendingItemsExpireThirteenBlocksAfterAdmission) {
    fund(alice_);
    // The item is admitted at this tip height. It is still pending once the tip reaches admitted +
    // MEMPOOL_TTL_BLOCKS and disappears with the block after that.
    const uint64_t admitted = chain_->tip_height();
    // Empty blocks never include it; only expiry removes it.
    ASSERT_TRUE(add_pending(store(), PoolKind::Tx, transfer_raw(alice_, bob_.addr, 5, 1, 1)));
    while (chain_->tip_height() < admitted + MEMPOOL_TTL_BLOCKS) extend();
    EXPECT_EQ(get_pending(store(), PoolKind::Tx).size(), 1u);
    extend();
    EXPECT_TRUE(get_pending(store(), PoolKind::Tx).empty());
}

namespace {

// Atomic because the parallel pass checks signatures from several threads. Relaxed order is
// enough, as the counter protects no other data.
std::atomic<uint64_t> sig_checks{0};
void count_sig_check() {
    sig_checks.fetch_add(1, std::memory_order_relaxed);
}

// Counts verify_sig calls while it lives.
class SigCheckCount {
public:
    // The counter is reset before the hook goes in. It is shared by the whole process, so two of
    // these objects must not live at the same time.
    SigCheckCount() {
        sig_checks = 0;
        set_verify_sig_hook_for_test(count_sig_check);
    }
    ~SigCheckCount() { set_verify_sig_hook_for_test(nullptr); }
    // Reads and clears in one step, so each call reports the checks made since the previous one.
    uint64_t take() { return sig_checks.exchange(0); }
};

Bytes with_bad_sig(Bytes raw) {
    raw.back() ^= 1;  // inside the signature
    return raw;
}

}  // namespace

// An application checks each signature of its block once: arrival checks and connection
// share one pass, also when the block is this node's own. A block that moves the tip to a
// heavier branch is checked once too; the blocks of that branch that arrived earlier are
// checked again as they are connected, once each.
TEST_F(Accept, EachSignatureIsCheckedOncePerApplication) {
    fund(alice_);
    // The side branch starts here, where alice has not spent anything yet, so its nonces begin at
    // 1 whatever the three main-chain blocks hold.
    const H256 fork = chain_->tip_hash();
    extend_n(3);
    uint64_t nonce = 1;
    // Up to 32 items take the sequential path of the pass, more the parallel one.
    auto body = [&](size_t transfers, size_t pubs, size_t privs) {
        // Nonces are handed out in connection order, public messages before transfers before
        // private ones. They carry on from one block to the next through the captured counter.
        Body b;
        for (size_t i = 0; i < pubs; ++i) b.msgs.push_back(pub_raw(alice_, "c", "m", 0, nonce++));
        for (size_t i = 0; i < transfers; ++i)
            b.txs.push_back(transfer_raw(alice_, bob_.addr, 1, 0, nonce++));
        for (size_t i = 0; i < privs; ++i) b.privs.push_back(priv_raw(alice_, 40, 0, nonce++));
        return b;
    };
    SigCheckCount count;
    H256 parent = fork;
    // 40 transfers take the parallel path, 3 and 1 the sequential one. The parent hash is read
    // before the block is moved away.
    for (size_t transfers : {40, 3, 1}) {
        Block b = child_block(*chain_, parent, carol_.addr, body(transfers, 0, 0), 7);
        parent = b.header.hash();
        ASSERT_EQ(apply(std::move(b)), "");  // as heavy as the main chain at most: stored only
        EXPECT_EQ(count.take(), transfers);
    }
    // Three blocks against three do not move the tip; a branch has to be strictly heavier to take
    // over.
    EXPECT_NE(chain_->tip_hash(), parent);
    Block heavier = child_block(*chain_, parent, carol_.addr, body(35, 0, 0), 7);
    const H256 side_tip = heavier.header.hash();
    ASSERT_EQ(apply(std::move(heavier)), "");
    EXPECT_EQ(chain_->tip_hash(), side_tip);
    // The three earlier blocks are checked again while they are connected, 40 + 3 + 1 = 44, and
    // the arriving block adds its 35 once, 79 in total. A second pass over the new block would
    // give 114.
    EXPECT_EQ(count.take(), 40u + 3 + 1 + 35);

    extend(body(1, 1, 1));
    EXPECT_EQ(count.take(), 3u);
    // 30 + 10 + 5 = 45 items take the parallel path. The mined block below has 20 + 8 + 4 = 32,
    // the largest number still handled sequentially.
    extend(body(30, 10, 5));
    EXPECT_EQ(count.take(), 45u);
    Block mined = next(body(20, 8, 4));
    ASSERT_TRUE(apply_mined_block(*chain_, mined));
    EXPECT_EQ(count.take(), 32u);
    EXPECT_EQ(chain_->tip_hash(), mined.header.hash());
}

// While the signatures are verified the block is already stored and connected inside the
// transaction; a bad signature still gives the stateless checks' text, whatever connection
// would have said, and the transaction is dropped: no record, no pool change.
TEST_F(Accept, BadSignatureOutranksConnectionAndLeavesNoTrace) {
    fund(alice_);
    extend({{}, {pub_raw(alice_, "owned", "mine", 0, 1)}, {}});
    // At this point alice's next nonce is 2. The transfer in the following block uses it, so
    // blocks built on the tip start at 3.
    const H256 fork = chain_->tip_hash();
    extend({{transfer_raw(alice_, bob_.addr, 50, 0, 2)}});
    const H256 tip = chain_->tip_hash();
    // Pending items that a connected block would take out of the pool.
    const Bytes pending = transfer_raw(alice_, bob_.addr, 7, 1, 3);
    ASSERT_TRUE(add_pending(store(), PoolKind::Tx, pending));
    ASSERT_TRUE(add_pending(store(), PoolKind::Pub, pub_raw(alice_, "owned", "more", 0, 4)));
    // Stored now, not by the pool's writer in the middle of a case's digests.
    ASSERT_TRUE(mempool_flush(store()));
    struct Case {
        const char* name;
        std::function<Block()> make;
        const char* expected;
    };
    // Alice has already sent 50 of this reward to bob, so sending the full amount would exceed her
    // balance.
    const Atoms all = coinbase_reward(1);
    std::vector<Bytes> many;
    // Nonces 3 to 42 make 40 transfers, more than the 32 that are checked sequentially. The broken
    // one at index 37 lies well past the start of the list.
    for (uint64_t n = 3; n < 43; ++n) many.push_back(transfer_raw(alice_, bob_.addr, 1, 0, n));
    std::vector<Bytes> many_one_bad = many;
    many_one_bad[37] = with_bad_sig(many_one_bad[37]);
    const std::vector<Case> cases = {
        {"connection would pass", [&] { return next({{with_bad_sig(pending)}}); },
         "tx bad signature"},
        {"connection would pass, parallel pass", [&] { return next({many_one_bad}); },
         "tx bad signature"},
        {"connection would refuse an earlier public message's nonce",
         [&] {
             return next({{with_bad_sig(pending)}, {pub_raw(alice_, "c", "x", 0, 9)}});
         },
         "tx bad signature"},
        {"connection would refuse a post by a non-owner",
         [&] {
             return next({{}, {with_bad_sig(pub_raw(bob_, "owned", "x", 0, 1))}});
         },
         "msg bad signature"},
        {"connection would refuse the balance",
         [&] {
             return next({{transfer_raw(alice_, bob_.addr, all, 0, 3)},
                          {},
                          {with_bad_sig(priv_raw(alice_, 40, 0, 4))}});
         },
         "privmsg bad signature"},
        {"the first bad signature in checking order",
         [&] {
             // Signatures are checked transfers first, unlike connection, which begins with public
             // messages. With both broken, the transfer's text is therefore the one reported.
             return next(
                 {{with_bad_sig(pending)}, {with_bad_sig(pub_raw(alice_, "c", "x", 0, 4))}});
         },
         "tx bad signature"},
        {"a lighter side branch",
         [&] { return child_block(*chain_, fork, bob_.addr, {{with_bad_sig(pending)}}, 5); },
         "tx bad signature"},
        {"a branch that would take over",
         [&] {
             // Stored beside the main chain without moving the tip; the block built on it would
             // make the branch the heavier one and so start a reorganisation.
             Block first = child_block(*chain_, fork, bob_.addr, {}, 6);
             EXPECT_EQ(apply(first), "");
             return child_block(
                 *chain_, first.header.hash(), bob_.addr,
                 {{transfer_raw(alice_, carol_.addr, 5, 0, 2), with_bad_sig(many[1])}}, 6);
         },
         "tx bad signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The block is made before the digests are taken because making it may itself store a
        // block, as the take-over case does. That record belongs to the state before.
        Block b = c.make();
        const std::string before = digest_text(digests(store(), all_cfs()));
        const auto pool = get_pending_all(store());
        EXPECT_EQ(apply(std::move(b)), c.expected);
        EXPECT_EQ(chain_->tip_hash(), tip);
        EXPECT_EQ(digest_text(digests(store(), all_cfs())), before);
        // The pool has its own writer, so its contents are compared directly as well as through
        // the store's digests.
        EXPECT_EQ(get_pending_all(store()).tx, pool.tx);
        EXPECT_EQ(get_pending_all(store()).pub, pool.pub);
        EXPECT_FALSE(has_marker(store()));
    }
}
