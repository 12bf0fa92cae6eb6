// Damaged records at opening and in the start-up repair, corrupted state values, and the
// readers that must take one consistent look (the tip for a candidate, the pool for balances).
#include <gtest/gtest.h>
#include <unistd.h>

#include "chain/maintenance.h"
#include "chain/queries.h"
#include "chain_fixture.h"
#include "state/state.h"

using namespace varnok;
using namespace varnok::testing;

namespace {

// A chain of three blocks above genesis in `dir`; returns the tip.
H256 build_three(const TempDir& dir) {
    auto chain = Chain::open(dir.path(), test_hooks());
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(apply_received_block(
            *chain, child_block(*chain, chain->tip_hash(), Key::numbered(1).addr)));
    return chain->tip_hash();
}

bool batch_puts_block_zero(Storage& s, const rocksdb::WriteBatch& batch) {
    struct Find : rocksdb::WriteBatch::Handler {
        uint32_t cf = 0;
        bool found = false;
        rocksdb::Status PutCF(uint32_t id, const rocksdb::Slice& k,
                              const rocksdb::Slice&) override {
            found |= id == cf && k == rocksdb::Slice(std::string(8, '\0'));
            return rocksdb::Status::OK();
        }
    } f;
    f.cf = s.cf_handle(CF_BLOCKS)->GetID();
    (void)batch.Iterate(&f);
    return f.found;
}

// A process killed right after block 0 is restored into a longer chain reopens at its height
// with its tip, not at genesis.
TEST(ChainDamage, KillAfterRestoringBlockZeroKeepsTheHeight) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const H256 tip = build_three(dir);
    {
        auto store = Storage::open(dir.path());
        ASSERT_TRUE(store->del(CF_BLOCKS, encode_u64_be(0)));
    }
    EXPECT_EXIT(
        {
            ChainHooks hooks = test_hooks();
            hooks.store_opened = [](Storage& s) {
                s.set_write_hook_for_test([&s](const rocksdb::WriteBatch& b, bool) {
                    if (batch_puts_block_zero(s, b)) _exit(7);
                });
            };
            (void)Chain::open(dir.path(), hooks);
            _exit(0);
        },
        ::testing::ExitedWithCode(7), "");
    auto chain = Chain::open(dir.path(), test_hooks());
    EXPECT_EQ(chain->store().last_height_or_absent(), 3u);
    ASSERT_TRUE(run_startup_maintenance(*chain));
    EXPECT_EQ(chain->tip_hash(), tip);
}

// A record that exists but does not decode is fatal, naming it; it is never taken for a
// missing record that the repair could cut the chain back over.
TEST(ChainDamage, UndecodableRecordsAreFatalAtOpeningAndInTheRepair) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::string_view cf;
        std::function<Bytes(const H256& tip)> key;
        Bytes value;
        bool at_open;  // else in the repair
        const char* text;
    };
    auto tip_key = [](const H256& t) { return Bytes(t.bytes.begin(), t.bytes.end()); };
    const std::vector<Case> cases = {
        {"last_height of 3 bytes", CF_META,
         [](const H256&) { return Bytes(META_LAST_HEIGHT.begin(), META_LAST_HEIGHT.end()); },
         Bytes(3, 1), true, "meta record last_height"},
        {"tip metadata cut short", CF_META_BY_HASH, tip_key, Bytes(20, 1), true,
         "meta_by_hash record"},
        {"tip block undecodable", CF_BLOCKS_BY_HASH, tip_key, Bytes(40, 1), true,
         "blocks_by_hash record"},
        {"main index entry of 31 bytes", CF_MAIN_INDEX,
         [](const H256&) { return encode_u64_be(3); }, Bytes(31, 1), false, "main_index record 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const H256 tip = build_three(dir);
        {
            auto store = Storage::open(dir.path());
            ASSERT_TRUE(store->put(c.cf, c.key(tip), c.value));
        }
        if (c.at_open) {
            EXPECT_DEATH((void)Chain::open(dir.path(), test_hooks()), c.text);
        } else {
            EXPECT_DEATH(
                {
                    auto chain = Chain::open(dir.path(), test_hooks());
                    (void)repair_chain_indexes(chain->store());
                },
                c.text);
        }
    }
}

// A populated chain whose last_height is gone is refused, not rebuilt as a new one.
TEST(ChainDamage, MissingLastHeightOnAPopulatedChainIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    build_three(dir);
    {
        auto store = Storage::open(dir.path());
        ASSERT_TRUE(store->del(CF_META, as_bytes(META_LAST_HEIGHT)));
    }
    EXPECT_DEATH((void)Chain::open(dir.path(), test_hooks()), "last_height is missing");
}

class CorruptedState : public ChainFixture {
protected:
    void corrupt(const StateKey& k) { ASSERT_TRUE(store().state_put(k, Bytes(5, 9))); }
};

// One rule for a balance or nonce record that does not decode: refused with its text, by
// admission, by connection, by the reward sweep and by reverting.
TEST_F(CorruptedState, IsRefusedEverywhere) {
    fund(alice_);
    const Bytes tx = transfer_raw(alice_, bob_.addr, 5, 1, 1);

    corrupt(StateKey::nonce(alice_.addr));
    auto admitted = add_pending(store(), PoolKind::Tx, tx);
    ASSERT_FALSE(admitted);
    EXPECT_EQ(admitted.error(), CORRUPTED_NONCE_TEXT);
    EXPECT_EQ(apply(next({{tx}})), CORRUPTED_NONCE_TEXT);
    ASSERT_TRUE(store().state_put(StateKey::nonce(alice_.addr), encode_u64_be(0)));

    corrupt(StateKey::balance(alice_.addr));
    admitted = add_pending(store(), PoolKind::Tx, tx);
    ASSERT_FALSE(admitted);
    EXPECT_EQ(admitted.error(), CORRUPTED_BALANCE_TEXT);
    EXPECT_EQ(apply(next({{tx}})), CORRUPTED_BALANCE_TEXT);
    ASSERT_TRUE(store().state_put(StateKey::balance(alice_.addr), encode_balance(1000)));

    // Reverting a block that credited bob reads his corrupted balance.
    const H256 top = extend({{tx}});
    corrupt(StateKey::balance(bob_.addr));
    {
        auto txn = begin_block_txn(store());
        ASSERT_TRUE(txn);
        auto r = chain_->disconnect_one(top);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), CORRUPTED_BALANCE_TEXT);
    }

    // The sweep credits a queued reward over a corrupted balance only by refusing.
    ASSERT_TRUE(store().put(CF_META, as_bytes(META_MATURITY_SWEPT_TO), encode_u64_be(0)));
    ASSERT_TRUE(store().state_put(StateKey::rewards_by_height(1),
                                  encode_addr_amount_list({{bob_.addr, 10}})));
    ASSERT_TRUE(store().put(CF_META, as_bytes(META_LAST_HEIGHT), encode_u64_be(1000)));
    auto swept = sweep_matured_rewards(store());
    ASSERT_FALSE(swept);
    EXPECT_EQ(swept.error(), CORRUPTED_BALANCE_TEXT);
    auto balances = list_balances(store(), 10);
    ASSERT_FALSE(balances);
    EXPECT_EQ(balances.error(), CORRUPTED_BALANCE_TEXT);
}

// A candidate reads the tip once, and the balance list reads the pool once whatever the
// number of addresses.
TEST_F(CorruptedState, CandidateAndBalancesTakeOneLook) {
    fund(alice_);
    for (const Key* k : {&bob_, &carol_, &miner_})
        ASSERT_TRUE(store().state_put(StateKey::balance(k->addr), encode_balance(100)));
    ASSERT_TRUE(add_pending(store(), PoolKind::Tx, transfer_raw(alice_, bob_.addr, 5, 1, 1)));

    std::map<std::string, int> reads;
    store().set_get_hook_for_test([&](std::string_view cf, ByteView k) {
        reads[std::string(cf) + "/" + std::string(k.begin(), k.end())] += 1;
    });
    const Block candidate = chain_->build_candidate();
    const int tip_reads = reads["best_tip/tip"];
    reads.clear();
    auto rows = list_balances(store(), 10);
    const int pool_reads = reads["meta/pending_tx"];
    store().set_get_hook_for_test({});

    EXPECT_EQ(tip_reads, 1);
    EXPECT_EQ(candidate.header.prev_hash, chain_->tip_hash());
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 4u);
    EXPECT_LE(pool_reads, 1);
}

}  // namespace
