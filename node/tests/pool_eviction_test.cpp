// Leaving the pending pool: fee rate, victim order and its tie-breaks, eviction, removal of
// mined items and expiry by admission height.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "pool/pool.h"
#include "state_test_support.h"

namespace varnok {
namespace {

using testing::Key;
using testing::TempStore;

// Covers the ways an item leaves the pending pool, from the rate that ranks it to the records left
// in the database. Lists are mostly filled through put_pending, which sets a whole list with
// chosen admission heights and takes bytes that do not decode. mempool_victim then picks the
// lowest item across the lists, and its kind and raw bytes are what mempool_evict needs to remove
// it. get_pending shows a change as soon as the operation returns, while stored records are
// compared only after flush_pool. Block transactions matter too: a removal on the transaction's
// own thread shares its fate, and expiry from another thread is refused.
constexpr Atoms ATOMS_MAX = ~Atoms{0};

// The rate is fee * 1000000 / len in integer arithmetic, and a zero length yields 0 instead of a
// division. The product saturates before the division, so an oversized fee with length 2 gives
// ATOMS_MAX / 2 and not the true quotient.
TEST(MempoolFeeRate, ScaledTruncatedAndSaturating) {
    struct Case {
        Atoms fee;
        uint64_t len;
        Atoms rate;
    };
    const Case cases[] = {
        {1, 203, 4926},  // 1000000 / 203, truncated
        {203, 203, 1000000},
        {0, 203, 0},
        {5, 0, 0},                  // no length: no rate
        {ATOMS_MAX, 1, ATOMS_MAX},  // product saturates
        {ATOMS_MAX / 1000000 + 1, 2, ATOMS_MAX / 2},
        {ATOMS_MAX / 1000000, 1, (ATOMS_MAX / 1000000) * 1000000},  // largest exact product
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(fee_rate(c.fee, c.len) == c.rate)
            << u128_to_string(c.fee) << " / " << c.len << " gave "
            << u128_to_string(fee_rate(c.fee, c.len));
    }
}

// The fixture is built anew for each test, so the store starts empty every time. The three keys
// are fixed bytes, which keeps senders distinct.
class MempoolVictims : public ::testing::Test {
protected:
    TempStore store;
    Key a = Key::from_byte(0x31);
    Key b = Key::from_byte(0x32);
    Key c = Key::from_byte(0x33);

    // A public message of exactly `len` bytes with the given fee.
    Bytes pub_of_len(const Key& k, size_t len, Atoms fee, uint64_t nonce = 1) {
        // With the room "room", everything but the text takes 162 bytes, so a length of 300 leaves
        // 138 for the text. A len below 162 would wrap the unsigned subtraction.
        return testing::pub_raw(k, "room", std::string(len - 162, 'p'), fee, nonce);
    }
};

TEST_F(MempoolVictims, OrderAndTieBreaks) {
    // Equal rates (fee proportional to length): the shorter goes first, whatever its height.
    Bytes short_pub = pub_of_len(a, 300, 300);
    // Both public messages pay one atom per byte, a rate of 1000000. The 203-byte transfers with
    // fee 203 below have that same rate, so only length or hash can separate these items.
    Bytes long_pub = pub_of_len(b, 600, 600);
    // Equal rates and lengths: the lower SHA-256d goes first.
    Bytes t1 = testing::transfer_raw(a, b.addr, 1, 203, 2);
    Bytes t2 = testing::transfer_raw(b, a.addr, 1, 203, 2);
    // Which transfer hashes lower is not known beforehand, so it is worked out here. The cases
    // list the pair in both orders to show that position does not decide.
    Bytes lower_hash = sha256d(t1) < sha256d(t2) ? t1 : t2;
    // Fee 100 over 203 bytes gives 100000000 / 203 = 492610 truncated, below the 1000000 of the
    // others. The two cheap transfers tie on rate and length, leaving the hash to choose between
    // them.
    Bytes cheap = testing::transfer_raw(c, a.addr, 1, 100, 1);
    Bytes cheap2 = testing::transfer_raw(b, c.addr, 1, 100, 1);
    bool cheap_lower = sha256d(cheap) < sha256d(cheap2);
    Bytes cheap_lo = cheap_lower ? cheap : cheap2;
    Bytes cheap_hi = cheap_lower ? cheap2 : cheap;

    struct Case {
        const char* name;
        std::vector<PendingItem> txs, pubs;
        Bytes lowest;
    };
    const Case cases[] = {
        {"shorter of equal rates, later height", {}, {{5, long_pub}, {900, short_pub}}, short_pub},
        {"shorter of equal rates, listed first", {}, {{900, short_pub}, {5, long_pub}}, short_pub},
        {"lower hash of equal rate and length", {{1, t1}, {1, t2}}, {}, lower_hash},
        {"lower hash, other listing order", {{1, t2}, {1, t1}}, {}, lower_hash},
        {"lower rate beats everything", {{1, t1}, {1, cheap}}, {{1, short_pub}}, cheap},
        {"ties above the lowest rate decide nothing", {{1, t2}, {1, cheap}, {1, t1}}, {}, cheap},
        {"lowest pair split by others",
         {{1, cheap_hi}, {1, t1}, {1, cheap_lo}},
         {{1, short_pub}},
         cheap_lo},
        {"undecodable items are never victims", {{0, Bytes{0x02, 0x00}}, {1, t1}}, {}, t1},
        {"copies of each, interleaved",
         {},
         {{1, long_pub}, {2, short_pub}, {3, long_pub}, {4, short_pub}},
         short_pub},
        {"one sender's items of two lists", {{1, cheap}}, {{1, pub_of_len(c, 300, 300, 2)}}, cheap},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        // The store is shared by all cases, so both lists are written each time, even when empty.
        // This replaces what the previous case left; skipping an empty list would let old items
        // compete.
        ASSERT_TRUE(put_pending(*store, PoolKind::Tx, cs.txs));
        ASSERT_TRUE(put_pending(*store, PoolKind::Pub, cs.pubs));
        auto low = mempool_victim(*store);
        ASSERT_TRUE(low);
        EXPECT_EQ(low->raw, cs.lowest);
        // The lowest of the pool is also the lowest of its sender's items.
        auto own = mempool_victim_of(*store, low->sender);
        ASSERT_TRUE(own);
        EXPECT_EQ(own->raw, cs.lowest);
    }
}

// Looks at the same pool per sender and as a whole. The lone byte 0x77 does not decode: it takes a
// place in the pool but has no sender and no rate.
TEST_F(MempoolVictims, FieldsAndLowestOfSender) {
    Bytes a_tx = testing::transfer_raw(a, b.addr, 7, 50, 1);
    Bytes a_pub = pub_of_len(a, 200, 1, 2);
    Bytes b_priv = testing::priv_raw(b, 10, 0, 1);
    ASSERT_TRUE(put_pending(*store, PoolKind::Tx, {{0, a_tx}, {0, Bytes{0x77}}}));
    ASSERT_TRUE(put_pending(*store, PoolKind::Pub, {{0, a_pub}}));
    ASSERT_TRUE(put_pending(*store, PoolKind::Priv, {{0, b_priv}}));

    // The sender's lists are compared together: the message's rate is 1000000 / 200 = 5000, while
    // the transfer's is 50000000 / 203 = 246305, so the message is the lower.
    EXPECT_EQ(mempool_victim_of(*store, a.addr)->raw, a_pub);
    EXPECT_EQ(mempool_victim_of(*store, b.addr)->raw, b_priv);
    EXPECT_FALSE(mempool_victim_of(*store, c.addr));
    EXPECT_EQ(mempool_sender_counts(*store),
              (std::unordered_map<H256, uint64_t>{{a.addr, 2}, {b.addr, 1}}));
    // Four entries against three in the sender counts: the undecodable one is counted here only.
    EXPECT_EQ(mempool_count(*store), 4u);

    // Evicted one by one, the victims come out lowest first with their list, sender, length
    // and rate; the undecodable entry never does.
    struct Victim {
        Bytes raw;
        PoolKind kind;
        H256 sender;
        uint64_t raw_len;
        Atoms rate;
    };
    const Victim order[] = {
        {b_priv, PoolKind::Priv, b.addr, b_priv.size(), 0},
        {a_pub, PoolKind::Pub, a.addr, 200, fee_rate(1, 200)},
        {a_tx, PoolKind::Tx, a.addr, 203, fee_rate(50, 203)},
    };
    for (const Victim& v : order) {
        auto got = mempool_victim(*store);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->raw, v.raw);
        EXPECT_EQ(got->kind, v.kind);
        EXPECT_EQ(got->sender, v.sender);
        EXPECT_EQ(got->raw_len, v.raw_len);
        EXPECT_TRUE(got->fee_rate == v.rate) << u128_to_string(got->fee_rate);
        // Each victim has to be evicted before the next round, or mempool_victim would return the
        // same item again.
        ASSERT_TRUE(mempool_evict(*store, got->kind, got->raw));
    }
    EXPECT_FALSE(mempool_victim(*store));
    // What remains is the 0x77 entry, so a pool can be non-empty and still offer no victim. A loop
    // that evicts until the count reaches zero would not end.
    EXPECT_EQ(mempool_count(*store), 1u);
}

TEST_F(MempoolVictims, EmptyPoolHasNoVictim) {
    EXPECT_FALSE(mempool_victim(*store));
    EXPECT_FALSE(mempool_victim_of(*store, a.addr));
    // One undecodable entry makes the pool non-empty, yet the answer is the same as for an empty
    // one.
    ASSERT_TRUE(put_pending(*store, PoolKind::Priv, {{0, Bytes{0x12}}}));
    EXPECT_FALSE(mempool_victim(*store));
}

TEST(MempoolEvict, RemovesEveryCopyAndKeepsOrder) {
    TempStore store;
    Bytes x{0x02, 1}, y{0x02, 2}, z{0x02, 3};
    ASSERT_TRUE(put_pending(*store, PoolKind::Pub, {{1, x}, {2, y}, {3, x}, {4, z}}));
    // Eviction matches on the raw bytes, so both copies of x go, the one at height 1 and the one
    // at height 3.
    ASSERT_TRUE(mempool_evict(*store, PoolKind::Pub, x));
    EXPECT_EQ(get_pending(*store, PoolKind::Pub), (std::vector<PendingItem>{{2, y}, {4, z}}));
    // Evicting from a list that does not hold the item still succeeds and changes nothing.
    ASSERT_TRUE(mempool_evict(*store, PoolKind::Priv, x));
    // The check above read memory. The records reach the database separately, so they are flushed
    // before being read back.
    testing::flush_pool(*store);
    auto stored = read_stored_pool(*store);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->pub, (std::vector<PendingItem>{{2, y}, {4, z}}));
    EXPECT_TRUE(stored->priv.empty());
}

TEST(MempoolRemove, MinedItemsLeaveTheirLists) {
    TempStore store;
    Key a = Key::from_byte(0x41);
    Bytes t1 = testing::transfer_raw(a, a.addr, 1, 1, 1);
    Bytes t2 = testing::transfer_raw(a, a.addr, 1, 1, 2);
    Bytes t3 = testing::transfer_raw(a, a.addr, 1, 1, 3);
    Bytes p1 = testing::pub_raw(a, "room", "x", 1, 4);
    Bytes v1 = testing::priv_raw(a, 4, 1, 5);
    ASSERT_TRUE(put_pending(*store, PoolKind::Tx, {{1, t1}, {2, t2}, {3, t3}}));
    ASSERT_TRUE(put_pending(*store, PoolKind::Pub, {{4, p1}}));
    ASSERT_TRUE(put_pending(*store, PoolKind::Priv, {{5, v1}}));

    Bytes coinbase(73, 0x01);
    // Only t2 is in the list. A block also brings raws the pool never held, such as its coinbase,
    // and these are passed over without an error.
    ASSERT_TRUE(remove_pending_raws(*store, PoolKind::Tx, {coinbase, t2, Bytes{9, 9}}));
    ASSERT_TRUE(remove_pending_raws(*store, PoolKind::Pub, {p1}));
    ASSERT_TRUE(remove_pending_raws(*store, PoolKind::Priv, {}));
    EXPECT_EQ(get_pending(*store, PoolKind::Tx), (std::vector<PendingItem>{{1, t1}, {3, t3}}));
    EXPECT_TRUE(get_pending(*store, PoolKind::Pub).empty());
    EXPECT_EQ(get_pending(*store, PoolKind::Priv), (std::vector<PendingItem>{{5, v1}}));
}

// A removal made while the block transaction is open is visible at once to its thread, but becomes
// lasting only with the commit. Dropping the guard uncommitted brings the item back into the pool.
TEST(MempoolRemove, InsideBlockTransactionJoinsItsCommit) {
    TempStore store;
    Bytes t{0x02, 7};
    ASSERT_TRUE(put_pending(*store, PoolKind::Tx, {{1, t}}));
    {
        auto guard = begin_block_txn(*store);
        ASSERT_TRUE(guard);
        ASSERT_TRUE(remove_pending_raws(*store, PoolKind::Tx, {t}));
        EXPECT_TRUE(get_pending(*store, PoolKind::Tx).empty());
    }  // abandoned
    EXPECT_EQ(get_pending(*store, PoolKind::Tx).size(), 1u);
    {
        auto guard = begin_block_txn(*store);
        ASSERT_TRUE(guard);
        ASSERT_TRUE(remove_pending_raws(*store, PoolKind::Tx, {t}));
        // The commit takes the guard by move, so it cannot be used afterwards.
        ASSERT_TRUE(commit_block_txn(std::move(*guard)));
    }
    EXPECT_TRUE(get_pending(*store, PoolKind::Tx).empty());
}

// After a change the stored records are exactly the items it kept, whatever form the pool was
// stored in before: no removed item, no list of the older form survives it.
TEST(MempoolRewrite, StoresExactlyWhatIsKept) {
    const Bytes a{0x02, 1}, b{0x02, 2, 2}, c{0x02, 3}, d{0x02, 4, 4, 4}, e{0x02, 5};
    const std::vector<PendingItem> stored = {{10, a}, {20, b}, {30, c}, {40, d}, {50, e}};
    // The older form holds no heights, so every item read from it gets one and the same height.
    auto with_height = [](uint64_t h, std::vector<Bytes> raws) {
        std::vector<PendingItem> out;
        for (auto& r : raws) out.push_back({h, std::move(r)});
        return out;
    };
    struct Case {
        const char* name;
        Bytes value;  // stored under "pending_pub" (the older form) before the operation
        std::function<PoolResult(Storage&)> op;
        std::vector<PendingItem> kept;
    };
    Bytes current = encode_pending_items(stored);
    Bytes trailing = current;
    // The extra byte after the last item must neither spoil the reading of the five items nor be
    // carried into the new records.
    trailing.push_back(0x77);
    Bytes legacy = encode_byte_lists({a, b, c, d, e});  // read with height 7, the last height
    const std::vector<Case> cases = {
        {"evict a middle item",
         trailing,
         [&](Storage& s) { return mempool_evict(s, PoolKind::Pub, c); },
         {{10, a}, {20, b}, {40, d}, {50, e}}},
        {"remove first, third and last",
         trailing,
         [&](Storage& s) {
             return remove_pending_raws(s, PoolKind::Pub, {a, c, e});
         },
         {{20, b}, {40, d}}},
        {"remove nothing", trailing,
         [&](Storage& s) { return remove_pending_raws(s, PoolKind::Pub, {}); }, stored},
        {"expire the two oldest",
         trailing,
         [&](Storage& s) { return mempool_gc(s, 42); },
         {{30, c}, {40, d}, {50, e}}},
        {"expire all", trailing, [&](Storage& s) { return mempool_gc(s, 100); }, {}},
        {"legacy, evict", legacy, [&](Storage& s) { return mempool_evict(s, PoolKind::Pub, b); },
         with_height(7, {a, c, d, e})},
        {"legacy, remove all",
         legacy,
         [&](Storage& s) {
             return remove_pending_raws(s, PoolKind::Pub, {a, b, c, d, e});
         },
         {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempStore store;
        // The height has to be set before the operation, because items of the older form take it
        // when they are read.
        testing::set_last_height(*store, 7);
        // Written straight to the database, past the pool, so that the operation below is what
        // first finds the value there.
        ASSERT_TRUE(store->put(CF_META, as_bytes(META_PENDING_PUB), k.value));
        ASSERT_TRUE(k.op(*store));
        testing::flush_pool(*store);
        auto v = read_stored_pool(*store);
        ASSERT_TRUE(v) << v.error();
        EXPECT_EQ(v->pub, k.kept);
        // The old key must be gone in every case, including the one that removes nothing; a
        // leftover list would be a second copy of the pool.
        EXPECT_EQ(store->get(CF_META, as_bytes(META_PENDING_PUB)).value(), std::nullopt);
        // The new form keeps one record per item, so the count shows that no removed item still
        // has one.
        EXPECT_EQ(testing::count_records(*store, CF_POOL_ITEMS), k.kept.size());
    }
}

// The last height at which an item survives is its own plus 12: one admitted at 100 is kept at 112
// and gone at 113. At height 0 nothing expires, so the subtraction of 12 must not wrap.
TEST(MempoolExpiry, ItemsLiveTwelveBlocksPastAdmission) {
    struct Case {
        uint64_t gc_height;
        std::vector<uint64_t> surviving;  // admission heights left in each list
    };
    const Case cases[] = {
        {0, {0, 1, 100, 101}}, {12, {0, 1, 100, 101}}, {13, {1, 100, 101}}, {14, {100, 101}},
        {112, {100, 101}},     {113, {101}},           {114, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gc_height);
        TempStore store;
        std::vector<PendingItem> items;
        // The heights are deliberately out of order, so expiry cannot stop at the first item young
        // enough to keep. The height also serves as the second byte, making each item distinct.
        for (uint64_t h : {101, 0, 100, 1}) {
            items.push_back({h, Bytes{0x02, static_cast<uint8_t>(h)}});
        }
        ASSERT_TRUE(put_pending(*store, PoolKind::Tx, items));
        ASSERT_TRUE(put_pending(*store, PoolKind::Pub, items));
        ASSERT_TRUE(put_pending(*store, PoolKind::Priv, items));
        ASSERT_TRUE(mempool_gc(*store, c.gc_height));
        for (PoolKind k : {PoolKind::Tx, PoolKind::Pub, PoolKind::Priv}) {
            std::vector<uint64_t> left;
            for (const auto& p : get_pending(*store, k)) left.push_back(p.height);
            std::vector<uint64_t> want;
            for (uint64_t h : {101, 0, 100, 1}) {  // stored order is kept
                if (std::find(c.surviving.begin(), c.surviving.end(), h) != c.surviving.end()) {
                    want.push_back(h);
                }
            }
            EXPECT_EQ(left, want);
        }
    }
}

TEST(MempoolExpiry, EmptyPoolStoresNothingAndWriteRefusalStopsIt) {
    TempStore store;
    // Expiry on an empty pool succeeds and leaves no trace, neither item records nor empty lists
    // under the old keys.
    ASSERT_TRUE(mempool_gc(*store, 50));
    testing::flush_pool(*store);
    EXPECT_EQ(testing::count_records(*store, CF_POOL_ITEMS), 0u);
    for (auto key : {META_PENDING_TX, META_PENDING_PUB, META_PENDING_PRIV})
        EXPECT_EQ(store->get(CF_META, as_bytes(key)).value(), std::nullopt) << key;
    ASSERT_TRUE(put_pending(*store, PoolKind::Tx, {{0, Bytes{0x02}}}));
    auto guard = begin_block_txn(*store);
    ASSERT_TRUE(guard);
    PoolResult r;
    // The transaction belongs to this thread, so the expiry runs on another. It has to return a
    // refusal and not wait, since the guard is held across the join and waiting would never end.
    // The join also makes r readable afterwards.
    std::thread([&] { r = mempool_gc(*store, 50); }).join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TXN_WRITE_REFUSED);
    // Admitted at height 0, the item was due to go at 50, so its presence shows that the refused
    // expiry changed nothing in memory.
    EXPECT_EQ(get_pending(*store, PoolKind::Tx).size(), 1u);
}

}  // namespace
}  // namespace varnok
