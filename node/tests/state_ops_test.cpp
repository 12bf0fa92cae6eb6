// State operations against a real database: values, refusals that write nothing, undo
// records, the reward queue, and that apply-then-revert restores every column family.
#include <gtest/gtest.h>

#include <thread>

#include "state/state.h"
#include "state_test_support.h"

namespace varnok {
namespace {

using testing::addr_of;
using testing::digest_all;
using testing::dump_all;
using testing::TempStore;

// All 128 bits set, the largest amount a 16-byte balance record can hold.
constexpr Atoms ATOMS_MAX = ~Atoms{0};

// Reads the stored bytes without decoding them, so tests can tell a missing record from one
// holding zero. A failed read also returns nothing, but it marks the test as failed.
std::optional<Bytes> raw_state(Storage& s, const StateKey& k) {
    auto r = s.state_get(k);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
}

// A refused operation must leave both the balance and the undo record as they were. Otherwise a
// later revert would reverse a change that never took place.
TEST(StateBalance, DebitAndCreditEdges) {
    struct Case {
        const char* name;
        std::optional<Atoms> start;  // none: no record
        bool debit;
        Atoms amount;
        std::string error;  // empty: succeeds
        Atoms end;
    };
    // The limits are tested from both sides: 50 from 50 succeeds and 51 does not, 1 + (ATOMS_MAX -
    // 1) just fits, and one more atom overflows.
    const Case cases[] = {
        {"debit whole balance", Atoms{50}, true, 50, "", 0},
        {"debit more than held", Atoms{50}, true, 51, "insufficient balance", 50},
        {"debit from nothing", std::nullopt, true, 1, "insufficient balance", 0},
        {"credit creates record", std::nullopt, false, 7, "", 7},
        {"credit to the top", Atoms{1}, false, ATOMS_MAX - 1, "", ATOMS_MAX},
        {"credit overflows", ATOMS_MAX, false, 1, "balance overflow", ATOMS_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempStore store;
        H256 a = addr_of(1);
        if (c.start) testing::set_balance(*store, a, *c.start);
        State state(*store);
        UndoDelta undo;
        auto r = c.debit ? state.debit_strict(a, c.amount, undo) : state.credit(a, c.amount, undo);
        auto rec = raw_state(*store, StateKey::balance(a));
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            ASSERT_TRUE(rec);
            EXPECT_EQ(rec->size(), 16u);  // a balance debited to 0 keeps its record
            EXPECT_TRUE(*decode_balance(*rec) == c.end);
            // A debit and a credit are logged in separate lists, since reverting one adds the
            // amount and reverting the other subtracts it.
            auto& list = c.debit ? undo.balance_sub : undo.balance_add;
            ASSERT_EQ(list.size(), 1u);
            EXPECT_EQ(list[0], (AddrAmount{a, c.amount}));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            EXPECT_EQ(undo, UndoDelta{});
            if (c.start) {
                EXPECT_TRUE(*decode_balance(*rec) == c.end);
            } else {
                // A failed debit must not leave a zero record behind for an address that had none.
                EXPECT_FALSE(rec);
            }
        }
    }
}

TEST(StateBalance, UnreadableRecordsAreNeverOverwritten) {
    TempStore store;
    H256 a = addr_of(2);
    // One byte short of the 16 a balance needs, and the nonce below is one short of 8.
    Bytes bad_balance(15, 0x01);
    Bytes bad_nonce(7, 0x01);
    ASSERT_TRUE(store->state_put(StateKey::balance(a), bad_balance));
    ASSERT_TRUE(store->state_put(StateKey::nonce(a), bad_nonce));
    State state(*store);
    UndoDelta undo;
    EXPECT_EQ(state.credit(a, 5, undo).error(), CORRUPTED_BALANCE_TEXT);
    // Even a debit of 0 is refused, so the record is read and checked whatever the amount.
    EXPECT_EQ(state.debit_strict(a, 0, undo).error(), CORRUPTED_BALANCE_TEXT);
    EXPECT_EQ(state.set_nonce(a, 3, undo).error(), CORRUPTED_NONCE_TEXT);
    EXPECT_EQ(raw_state(*store, StateKey::balance(a)), bad_balance);
    EXPECT_EQ(raw_state(*store, StateKey::nonce(a)), bad_nonce);
    EXPECT_EQ(undo, UndoDelta{});
}

// An address without a record counts as having nonce 0, and that 0 is logged as its previous
// value. The undo entries keep the order of the calls.
TEST(StateNonce, SetRecordsPreviousValue) {
    TempStore store;
    H256 fresh = addr_of(3), used = addr_of(4);
    testing::set_last_nonce(*store, used, 41);
    State state(*store);
    UndoDelta undo;
    ASSERT_TRUE(state.set_nonce(fresh, 1, undo));
    ASSERT_TRUE(state.set_nonce(used, 42, undo));
    ASSERT_EQ(undo.nonces_set.size(), 2u);
    EXPECT_EQ(undo.nonces_set[0], (NonceUndo{fresh, 0}));
    EXPECT_EQ(undo.nonces_set[1], (NonceUndo{used, 41}));
    EXPECT_EQ(*state.get_nonce(fresh), 1u);
    EXPECT_EQ(*state.get_nonce(used), 42u);
    // Eight bytes big-endian.
    EXPECT_EQ(raw_state(*store, StateKey::nonce(used)), (Bytes{0, 0, 0, 0, 0, 0, 0, 42}));
}

TEST(StateChannel, OwnerRecords) {
    TempStore store;
    State state(*store);
    Bytes news = {'n', 'e', 'w', 's'};
    Bytes none = {'x'};
    UndoDelta undo;

    // No record and none requested: undo entry, nothing written.
    ASSERT_TRUE(state.set_channel_owner(none, std::nullopt, undo));
    ASSERT_TRUE(state.set_channel_owner(news, addr_of(5), undo));
    // Changing the same channel twice logs two entries, each with the owner just before that call.
    // Going back therefore means applying them last to first: in forward order, news would end up
    // with addr_of(5) instead of no owner.
    ASSERT_TRUE(state.set_channel_owner(news, addr_of(6), undo));
    ASSERT_EQ(undo.channel_set.size(), 3u);
    EXPECT_EQ(undo.channel_set[0], (ChannelUndo{none, std::nullopt}));
    EXPECT_EQ(undo.channel_set[1], (ChannelUndo{news, std::nullopt}));
    EXPECT_EQ(undo.channel_set[2], (ChannelUndo{news, addr_of(5)}));
    EXPECT_FALSE(raw_state(*store, StateKey::channel_owner(none)));
    EXPECT_EQ(*state.get_channel_owner(news), addr_of(6));

    // Setting no owner on a channel that has one deletes its record. It does not store an empty or
    // zero value.
    ASSERT_TRUE(state.set_channel_owner(news, std::nullopt, undo));
    EXPECT_FALSE(raw_state(*store, StateKey::channel_owner(news)));
    EXPECT_EQ(*state.get_channel_owner(news), std::nullopt);

    ASSERT_TRUE(store->state_put(StateKey::channel_owner(news), Bytes(31, 0xaa)));
    EXPECT_EQ(state.get_channel_owner(news).error(), CORRUPTED_CHANNEL_OWNER_TEXT);
    // A new undo record, because the earlier one already holds entries and could not show that the
    // refused call added none.
    UndoDelta untouched;
    EXPECT_EQ(state.set_channel_owner(news, addr_of(7), untouched).error(),
              CORRUPTED_CHANNEL_OWNER_TEXT);
    EXPECT_EQ(untouched, UndoDelta{});
}

// A missing record reads as an empty list, which is how the queue represents a height with no
// rewards.
std::vector<AddrAmount> by_height(Storage& s, uint64_t h) {
    auto raw = raw_state(s, StateKey::rewards_by_height(h));
    return raw ? *decode_addr_amount_list(*raw) : std::vector<AddrAmount>{};
}

std::vector<RewardByAddrEntry> by_addr(Storage& s, const H256& a) {
    auto raw = raw_state(s, StateKey::rewards_by_addr(a));
    return raw ? *decode_reward_by_addr_list(*raw) : std::vector<RewardByAddrEntry>{};
}

// Each pending reward is kept in two lists, one under its height and one under its address.
// Enqueuing, maturing and removing have to update both, and the test reads the stored lists after
// these steps to confirm it.
TEST(StateRewards, EnqueueMatureInOrderAndRemove) {
    TempStore store;
    State state(*store);
    H256 a = addr_of(8), b = addr_of(9);
    testing::set_balance(*store, a, 1);
    UndoDelta undo;
    ASSERT_TRUE(state.enqueue_pending_reward(100, b, 20, undo));
    ASSERT_TRUE(state.enqueue_pending_reward(100, a, 10, undo));
    ASSERT_TRUE(state.enqueue_pending_reward(101, a, 30, undo));
    // There is room for a single enqueued reward in an undo record, so after three calls only the
    // last one remains.
    EXPECT_EQ(undo.enqueued_reward, (EnqueuedReward{101, a, 30}));
    // The address b was queued first and stays first, so the list keeps insertion order.
    EXPECT_EQ(by_height(*store, 100), (std::vector<AddrAmount>{{b, 20}, {a, 10}}));
    EXPECT_EQ(by_addr(*store, a), (std::vector<RewardByAddrEntry>{{100, 10}, {101, 30}}));

    UndoDelta m;
    // A height with nothing due succeeds and leaves matured_at_h unset, so a revert has nothing to
    // take back.
    auto none = state.mature_rewards_at_height(99, m);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(m.matured_at_h);

    auto matured = state.mature_rewards_at_height(100, m);
    ASSERT_TRUE(matured);
    EXPECT_EQ(*matured, (std::vector<AddrAmount>{{b, 20}, {a, 10}}));
    EXPECT_EQ(m.matured_at_h, (MaturedAt{100, {{b, 20}, {a, 10}}}));
    EXPECT_TRUE(m.balance_add.empty());  // maturation is undone through matured_at_h
    // The seeded 1 plus the matured 10. The other address had no balance record and starts from 0.
    EXPECT_TRUE(*state.get_balance(a) == 11);
    EXPECT_TRUE(*state.get_balance(b) == 20);
    EXPECT_FALSE(raw_state(*store, StateKey::rewards_by_height(100)));
    EXPECT_FALSE(raw_state(*store, StateKey::rewards_by_addr(b)));  // emptied lists go
    EXPECT_EQ(by_addr(*store, a), (std::vector<RewardByAddrEntry>{{101, 30}}));

    auto before = digest_all(*store);
    // Height, address and amount must all match an entry. The amount 31 and the height 102 match
    // none, and such a call succeeds without touching the database.
    ASSERT_TRUE(state.remove_from_pending_reward(101, a, 31));  // not queued
    ASSERT_TRUE(state.remove_from_pending_reward(102, a, 30));
    EXPECT_EQ(digest_all(*store), before);
    // This was the last entry in both lists, so both records are deleted instead of being left as
    // empty lists.
    ASSERT_TRUE(state.remove_from_pending_reward(101, a, 30));
    EXPECT_FALSE(raw_state(*store, StateKey::rewards_by_height(101)));
    EXPECT_FALSE(raw_state(*store, StateKey::rewards_by_addr(a)));
}

// The balance is already at its maximum, so paying out a single atom must fail instead of wrapping
// round to 0.
TEST(StateRewards, MatureOverflowFails) {
    TempStore store;
    State state(*store);
    H256 a = addr_of(10);
    testing::set_balance(*store, a, ATOMS_MAX);
    UndoDelta undo;
    ASSERT_TRUE(state.enqueue_pending_reward(5, a, 1, undo));
    EXPECT_EQ(state.mature_rewards_at_height(5, undo).error(), "balance overflow on mature");
}

// A block's worth of changes on top of existing records, made through State inside a block
// transaction: every kind of operation and an undo record that reverses them all.
UndoDelta apply_sample_block(Storage& s) {
    State state(s);
    UndoDelta undo;
    H256 a = addr_of(0x11), b = addr_of(0x12), miner = addr_of(0x13);
    Bytes chan = {'c', 'h', 'a', 't'};
    Bytes fresh = {'n', 'e', 'w'};
    EXPECT_TRUE(state.debit_strict(a, 30, undo));
    EXPECT_TRUE(state.credit(b, 25, undo));
    EXPECT_TRUE(state.set_nonce(a, 8, undo));
    EXPECT_TRUE(state.set_channel_owner(chan, b, undo));
    EXPECT_TRUE(state.set_channel_owner(fresh, a, undo));
    // Height 150 already holds a reward for b, so this one is appended to an existing list. For a
    // moment the miner has rewards at both 50 and 150, and maturing height 50 must remove only the
    // first.
    EXPECT_TRUE(state.enqueue_pending_reward(150, miner, 5, undo));
    EXPECT_TRUE(state.mature_rewards_at_height(50, undo));
    return undo;
}

// Each address that the sample block debits, credits or pays already has a balance record here,
// and a has a nonce. This matters because a revert writes zeros instead of deleting records, so an
// address without one would make the digests differ.
void seed_sample_state(Storage& s) {
    H256 a = addr_of(0x11), b = addr_of(0x12), miner = addr_of(0x13);
    testing::set_balance(s, a, 100);
    testing::set_balance(s, b, 3);
    testing::set_balance(s, miner, 1);
    testing::set_last_nonce(s, a, 7);
    ASSERT_TRUE(s.state_put(StateKey::channel_owner(as_bytes("chat")), a.view()));
    // One reward due at 50 for the miner, which holds no other pending reward.
    ASSERT_TRUE(
        s.state_put(StateKey::rewards_by_height(50), encode_addr_amount_list({{miner, 40}})));
    ASSERT_TRUE(
        s.state_put(StateKey::rewards_by_addr(miner), encode_reward_by_addr_list({{50, 40}})));
    ASSERT_TRUE(s.state_put(StateKey::rewards_by_height(150), encode_addr_amount_list({{b, 9}})));
    ASSERT_TRUE(s.state_put(StateKey::rewards_by_addr(b), encode_reward_by_addr_list({{150, 9}})));
}

TEST(StateUndo, ApplyThenRevertRestoresEveryColumnFamily) {
    TempStore store;
    seed_sample_state(*store);
    auto before = digest_all(*store);

    UndoDelta undo;
    {
        // State objects built on the same store work inside this transaction until the guard is
        // committed or dropped.
        auto guard = begin_block_txn(*store);
        ASSERT_TRUE(guard);
        undo = apply_sample_block(*store);
        ASSERT_TRUE(commit_block_txn(std::move(*guard)));
    }
    // Without this check the test would also pass if the block had changed nothing at all.
    ASSERT_NE(digest_all(*store), before);
    EXPECT_EQ(undo.balance_sub.size(), 1u);
    EXPECT_EQ(undo.channel_set.size(), 2u);
    ASSERT_TRUE(undo.matured_at_h);

    // The record survives its storage round trip, as disconnection reads it back.
    auto stored = decode_undo(encode_undo(undo));
    ASSERT_TRUE(stored);
    {
        auto guard = begin_block_txn(*store);
        ASSERT_TRUE(guard);
        // The revert uses the decoded copy, so a field lost in encoding would show up as a
        // difference in the final digest.
        auto r = State(*store).revert_undo(*stored);
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(commit_block_txn(std::move(*guard)));
    }
    EXPECT_EQ(digest_all(*store), before);
}

TEST(StateUndo, AbandonedTransactionLeavesDatabaseUntouched) {
    TempStore store;
    seed_sample_state(*store);
    auto before = dump_all(*store);
    {
        auto guard = begin_block_txn(*store);
        // The guard is never passed to commit_block_txn here, so leaving the scope abandons the
        // writes.
        ASSERT_TRUE(guard);
        apply_sample_block(*store);
        // Another thread reads the committed state while the block is being applied.
        Atoms seen = 0;
        // The open transaction is visible only to the thread that began it: the other thread reads
        // the committed 100 while this one reads 100 - 30 = 70. Joining before the comparison
        // makes it safe to read seen without a lock.
        std::thread([&] { seen = *State(*store).get_balance(addr_of(0x11)); }).join();
        EXPECT_TRUE(seen == 100);
        EXPECT_TRUE(*State(*store).get_balance(addr_of(0x11)) == 70);
    }  // dropped unfinished
    EXPECT_EQ(dump_all(*store), before);
}

// The undo record keeps the credited amount and the previous nonce, not whether a record existed.
// Reverting subtracts 5 from 5 and writes 16 zero bytes, and the nonce goes back to 0 as 8 zero
// bytes.
TEST(StateUndo, RevertLeavesZeroRecordsWhereNoneExisted) {
    TempStore store;
    H256 a = addr_of(0x21);
    State state(*store);
    UndoDelta undo;
    ASSERT_TRUE(state.credit(a, 5, undo));
    ASSERT_TRUE(state.set_nonce(a, 1, undo));
    ASSERT_TRUE(state.revert_undo(undo));
    EXPECT_EQ(raw_state(*store, StateKey::balance(a)), Bytes(16, 0));
    EXPECT_EQ(raw_state(*store, StateKey::nonce(a)), Bytes(8, 0));
}

TEST(StateUndo, RevertRefusesUnderflow) {
    TempStore store;
    H256 a = addr_of(0x22);
    testing::set_balance(*store, a, 4);
    // These undo records are built by hand, since no real operation would log them for this
    // balance. Taking back 5 from a balance of 4 would go below zero.
    UndoDelta added;
    added.balance_add.push_back({a, 5});
    EXPECT_EQ(State(*store).revert_undo(added).error(), "underflow undo balance_add");
    UndoDelta matured;
    // Taking back a matured reward also subtracts from the balance, but it is checked on its own
    // path with its own error text.
    matured.matured_at_h = MaturedAt{9, {{a, 5}}};
    EXPECT_EQ(State(*store).revert_undo(matured).error(), "underflow on undo matured");
    UndoDelta subbed;
    // Undoing a debit adds the amount back, and 4 + ATOMS_MAX does not fit in 128 bits.
    subbed.balance_sub.push_back({a, ATOMS_MAX});
    EXPECT_EQ(State(*store).revert_undo(subbed).error(), "overflow undo balance_sub");
}

}  // namespace
}  // namespace varnok
