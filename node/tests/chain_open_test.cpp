// Chain opening: genesis records on a new database, reopening, restoring lost records and the
// fatal refusals of a foreign or damaged genesis.
#include <gtest/gtest.h>

#include "chain/maintenance.h"
#include "chain_test_support.h"
#include "types/u256.h"

using namespace varnok;
using namespace varnok::testing;

namespace {

// The tests open a chain in a temporary directory, check or damage its records through the store,
// and in several cases close it and open the same path again. Recovery is judged by comparing
// digest text taken before the damage with text taken after reopening, so a lost or altered record
// shows up without being listed; a few bookkeeping records, such as the applying-block marker, are
// left out of the digests. Refusals are checked as process deaths with their message. The genesis
// hash comes from the hex constant and not from hashing the block, so the two can be held against
// each other.
H256 builtin_genesis_hash() {
    return *h256_from_hex(GENESIS_HEADER_HASH_HEX);
}

}  // namespace

TEST(ChainOpen, NewDatabaseGetsEveryGenesisRecord) {
    TempDir dir;
    auto chain = Chain::open(dir.path(), test_hooks());
    Storage& s = chain->store();
    const H256 g = builtin_genesis_hash();
    // Ties the block built in code to the constant. The lookups below use g as their key, so they
    // would search for another block if the two drifted apart.
    EXPECT_EQ(make_genesis().header.hash(), g);
    EXPECT_EQ(chain->tip_hash(), g);
    EXPECT_EQ(chain->tip_height(), 0u);
    EXPECT_EQ(s.last_height_or_absent(), 0u);
    EXPECT_EQ(s.get_main_hash_at_or_absent(0), g);
    // Lookup by hash and lookup by height must both give the full genesis block.
    EXPECT_EQ(*s.get_block_by_hash_or_absent(g), make_genesis());
    EXPECT_EQ(*s.load_block_or_absent(0), make_genesis());
    BlockMeta m = *s.get_meta_or_absent(g);
    EXPECT_EQ(m.height, 0u);
    EXPECT_EQ(m.timestamp, GENESIS_TIME);
    EXPECT_EQ(m.target, MIN_TARGET);
    EXPECT_EQ(m.prev, H256::zero());
    // Genesis has no parent whose work could be added, so its cumulative work is just the work of
    // its own target.
    EXPECT_EQ(u256_from_be(m.cum_work_be), work_from_target_h256(MIN_TARGET));
    EXPECT_EQ(count_records(s, CF_BLOCKS), 1u);
    EXPECT_EQ(count_records(s, CF_HASH2HEIGHT), 1u);
    EXPECT_EQ(chain->tip_block(), make_genesis());
}

TEST(ChainOpen, ReopeningChangesNothing) {
    TempDir dir;
    std::string before;
    {
        auto chain = Chain::open(dir.path(), test_hooks());
        // The text is kept outside the inner block because the first chain goes out of scope
        // there, before the second opening.
        before = digest_text(digests(chain->store(), all_cfs()));
    }
    auto chain = Chain::open(dir.path(), test_hooks());
    EXPECT_EQ(digest_text(digests(chain->store(), all_cfs())), before);
}

// Each case deletes records of a complete genesis database; reopening must bring the full
// set back.
TEST(ChainOpen, LostGenesisRecordsAreRestored) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string_view, Bytes>> deletions;
    };
    const H256 g = builtin_genesis_hash();
    // By-hash families are keyed by the raw hash bytes, height families by the height as eight
    // big-endian bytes.
    const Bytes gkey(g.bytes.begin(), g.bytes.end());
    const Bytes h0 = encode_u64_be(0);
    const Bytes tip(BEST_TIP_KEY.begin(), BEST_TIP_KEY.end());
    const std::vector<Case> cases = {
        {"best tip", {{CF_BEST_TIP, tip}}},
        {"block by hash", {{CF_BLOCKS_BY_HASH, gkey}}},
        {"block by hash and meta", {{CF_BLOCKS_BY_HASH, gkey}, {CF_META_BY_HASH, gkey}}},
        {"main index entry", {{CF_MAIN_INDEX, h0}}},
        {"blocks record", {{CF_BLOCKS, h0}}},
        {"main index and best tip", {{CF_MAIN_INDEX, h0}, {CF_BEST_TIP, tip}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string full;
        {
            auto chain = Chain::open(dir.path(), test_hooks());
            full = digest_text(digests(chain->store(), all_cfs()));
            // The digest above is taken before these deletions, so a match after reopening shows
            // that the opening itself wrote the records back.
            for (const auto& [cf, key] : c.deletions) ASSERT_TRUE(chain->store().del(cf, key));
        }
        auto chain = Chain::open(dir.path(), test_hooks());
        EXPECT_EQ(digest_text(digests(chain->store(), all_cfs())), full);
        EXPECT_EQ(chain->tip_hash(), g);
    }
}

// Block 0 restored into a longer chain: the chain keeps its height and tip through the
// opening and the start-up repair.
TEST(ChainOpen, BlockZeroRestoredIntoALongerChainKeepsTheTip) {
    TempDir dir;
    std::string full;
    H256 tip;
    {
        auto chain = Chain::open(dir.path(), test_hooks());
        // Each block is built on the current tip, so the three get heights 1 to 3.
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(apply_received_block(
                *chain, child_block(*chain, chain->tip_hash(), Key::numbered(1).addr)));
        tip = chain->tip_hash();
        full = digest_text(digests(chain->store(), all_cfs()));
        // Only one of the two height 0 records goes. The main index entry stays, which sets this
        // case apart from the fatal one below where both are deleted.
        ASSERT_TRUE(chain->store().del(CF_BLOCKS, encode_u64_be(0)));
    }
    auto chain = Chain::open(dir.path(), test_hooks());
    // Compared before maintenance runs, so the restoration is credited to the opening alone.
    EXPECT_EQ(digest_text(digests(chain->store(), all_cfs())), full);
    ASSERT_TRUE(run_startup_maintenance(*chain));
    EXPECT_EQ(chain->tip_hash(), tip);
    EXPECT_EQ(chain->store().last_height_or_absent(), 3u);
}

TEST(ChainOpenDeath, ForeignOrMissingGenesisIsFatal) {
    // In this style the death statement runs in a freshly started test process, which repeats the
    // set-up before it, instead of in a plain fork that may inherit locks held by other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const H256 g = builtin_genesis_hash();
    {
        // A stored genesis that hashes differently.
        TempDir dir;
        {
            auto chain = Chain::open(dir.path(), test_hooks());
            Block other = make_genesis();
            // The changed nonce gives the header another hash, while the block is still stored
            // under g. Key and content then disagree.
            other.header.nonce = 1;
            ASSERT_TRUE(chain->store().put_block_by_hash(g, other));
        }
        EXPECT_DEATH(Chain::open(dir.path(), test_hooks()),
                     "existing DB uses a different genesis: expected " +
                         std::string(GENESIS_HEADER_HASH_HEX));
    }
    {
        // last_height present but block 0 in neither record.
        TempDir dir;
        {
            auto chain = Chain::open(dir.path(), test_hooks());
            // Losing either record alone is repaired, as the restore cases show. With both gone
            // the opening must refuse, even though the copy stored by hash is still there.
            ASSERT_TRUE(chain->store().del(CF_MAIN_INDEX, encode_u64_be(0)));
            ASSERT_TRUE(chain->store().del(CF_BLOCKS, encode_u64_be(0)));
        }
        EXPECT_DEATH(Chain::open(dir.path(), test_hooks()),
                     "storage is corrupted: cannot load block #0");
    }
}

TEST(ChainOpenDeath, TipAccessorsAreFatalWithoutRecords) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    auto chain = Chain::open(dir.path(), test_hooks());
    const H256 g = chain->tip_hash();
    // The tip hash was saved first, and the best tip record is deleted last. Each death can then
    // be put down to the record removed just before it.
    ASSERT_TRUE(chain->store().del(CF_META_BY_HASH, g.view()));
    EXPECT_DEATH(chain->tip_meta(), "tip meta missing");
    ASSERT_TRUE(chain->store().del(CF_BLOCKS_BY_HASH, g.view()));
    EXPECT_DEATH(chain->tip_block(), "tip block missing");
    ASSERT_TRUE(chain->store().del(CF_BEST_TIP, as_bytes(BEST_TIP_KEY)));
    EXPECT_DEATH(chain->tip_hash(), "best tip missing");
}
