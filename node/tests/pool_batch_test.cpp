// Batch re-admission against the same items admitted one by one: identical results and
// stored bytes over seeded mixes of nonces, balances, duplicates, identical pending items,
// both caps and the stored list forms; the lists are read once per batch; a refused write.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "pool/pool.h"
#include "state_test_support.h"

namespace varnok {
namespace {

using testing::Key;
using testing::TempStore;

constexpr std::array<std::string_view, 3> LIST_KEYS = {META_PENDING_TX, META_PENDING_PUB,
                                                       META_PENDING_PRIV};

const std::vector<Key>& keys() {
    static const std::vector<Key> k = [] {
        std::vector<Key> out;
        for (uint8_t i = 0; i < 8; ++i) out.push_back(Key::from_byte(0x31 + i));
        return out;
    }();
    return k;
}

// How the "pending_pub" list is stored before the admissions.
enum class PubForm { Current, Legacy, Garbage };

// How the pool's item count stands against the global cap.
enum class Fill { None, NearCap, OverCap, UndecodableOnly };

struct Scenario {
    std::map<size_t, Atoms> balances;
    std::map<size_t, uint64_t> last_nonces;
    std::array<std::vector<PendingItem>, 3> pool;
    PubForm pub_form = PubForm::Current;
    std::array<std::vector<Bytes>, 3> batch;
};

Bytes signed_item(std::mt19937& rng, size_t kind, const Key& k, uint64_t nonce, int min_fee) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const Atoms fee = static_cast<Atoms>(pick(min_fee, 6));
    switch (kind) {
        case 0:
            return testing::transfer_raw(k, keys()[0].addr, static_cast<Atoms>(pick(1, 30)), fee,
                                         nonce);
        case 1:
            return testing::pub_raw(k, pick(0, 3) == 0 ? "owned" : "room",
                                    std::string(static_cast<size_t>(pick(1, 300)), 'p'), fee,
                                    nonce);
        default:
            return testing::priv_raw(k, static_cast<size_t>(pick(1, 300)), fee, nonce);
    }
}

// A pool (fees from 2, so that the block's cheapest items meet full caps) and the items of a
// disconnected block: per sender a run of nonces after the last
// used one, with gaps, a sender at the per-address cap, items already pending, duplicates,
// swapped neighbours, out-of-range nonces and bytes that do not decode.
Scenario make_scenario(uint32_t seed, Fill fill, PubForm pub_form) {
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto kind = [&] { return static_cast<size_t>(pick(0, 2)); };
    Scenario sc;
    sc.pub_form = pub_form;
    const std::array<Atoms, 5> balances = {0, 8, 60, 1000, ~Atoms{0}};
    for (size_t s = 0; s < keys().size(); ++s) {
        const Key& k = keys()[s];
        sc.balances[s] = s == 0 ? balances.back() : balances[static_cast<size_t>(pick(0, 4))];
        const uint64_t last = static_cast<uint64_t>(pick(0, 3));
        if (last > 0) sc.last_nonces[s] = last;
        // Sender 0 sits at the per-address cap; the others hold a few items, some after a gap.
        const int pending =
            s == 0 ? static_cast<int>(MEMPOOL_PER_ADDR_MAX) : (pick(0, 1) == 0 ? 0 : pick(1, 4));
        const uint64_t first = last + 1 + (s != 0 && pick(0, 2) == 0 ? 1 : 0);
        if (fill != Fill::UndecodableOnly) {
            for (int i = 0; i < pending; ++i) {
                size_t kd = kind();
                uint64_t h = static_cast<uint64_t>(pick(0, 7));
                sc.pool[kd].push_back({h, signed_item(rng, kd, k, first + i, s == 0 ? 3 : 2)});
            }
        }
        // The block's run for this sender, mostly of one kind.
        const uint64_t run = static_cast<uint64_t>(pick(1, 8));
        const size_t main_kind = kind();
        for (uint64_t n = 0; n < run; ++n) {
            size_t kd = pick(0, 3) == 0 ? kind() : main_kind;
            uint64_t nonce = last + 1 + n;
            if (s == 0) nonce = last + 1 + MEMPOOL_PER_ADDR_MAX + (pick(0, 3) == 0 ? 1 : 0);
            if (pick(0, 9) == 0) nonce += static_cast<uint64_t>(pick(1, 3));
            sc.batch[kd].push_back(signed_item(rng, kd, k, nonce, 1));
        }
    }
    for (size_t kd = 0; kd < 3; ++kd) {
        auto& items = sc.batch[kd];
        // Items already pending, and copies of earlier items of the batch.
        for (int i = 0; i < 3 && !sc.pool[kd].empty(); ++i) {
            const auto& src =
                sc.pool[kd][static_cast<size_t>(pick(0, static_cast<int>(sc.pool[kd].size()) - 1))];
            items.insert(items.begin() + pick(0, static_cast<int>(items.size())), src.raw);
        }
        for (int i = 0; i < 2 && !items.empty(); ++i) {
            Bytes copy = items[static_cast<size_t>(pick(0, static_cast<int>(items.size()) - 1))];
            items.insert(items.begin() + pick(0, static_cast<int>(items.size())), copy);
        }
        for (int i = 0; i < 2 && items.size() > 1; ++i) {
            size_t at = static_cast<size_t>(pick(0, static_cast<int>(items.size()) - 2));
            std::swap(items[at], items[at + 1]);
        }
        items.insert(items.begin() + pick(0, static_cast<int>(items.size())), Bytes{0x77, 0x01});
    }
    // The coinbase heads the block's transfers and never decodes as a transfer.
    sc.batch[0].insert(sc.batch[0].begin(), Bytes(73, 0x01));
    // Undecodable items count toward the global cap only.
    if (fill != Fill::None) {
        uint64_t held = sc.pool[0].size() + sc.pool[1].size() + sc.pool[2].size();
        int64_t offset = fill == Fill::OverCap   ? pick(1, 2)
                         : fill == Fill::NearCap ? pick(-3, -1)
                                                 : 0;
        uint64_t target = static_cast<uint64_t>(static_cast<int64_t>(MEMPOOL_CAP) + offset);
        for (uint64_t i = held; i < target; ++i) sc.pool[2].push_back({1, Bytes{0x12}});
        // Not all at the end: undecodable items before and after the decodable ones.
        std::rotate(sc.pool[2].begin(), sc.pool[2].begin() + sc.pool[2].size() / 2,
                    sc.pool[2].end());
    }
    return sc;
}

void install(Storage& s, const Scenario& sc) {
    for (auto [i, b] : sc.balances) testing::set_balance(s, keys()[i].addr, b);
    for (auto [i, n] : sc.last_nonces) testing::set_last_nonce(s, keys()[i].addr, n);
    testing::set_last_height(s, 9);
    ASSERT_TRUE(s.state_put(StateKey::channel_owner(as_bytes("owned")), keys()[1].addr.view()));
    for (size_t kd = 0; kd < 3; ++kd) {
        Bytes value = encode_pending_items(sc.pool[kd]);
        if (kd == 1 && sc.pub_form == PubForm::Legacy) {
            std::vector<Bytes> raws;
            for (const auto& it : sc.pool[kd]) raws.push_back(it.raw);
            value = encode_byte_lists(raws);
        } else if (kd == 1 && sc.pub_form == PubForm::Garbage) {
            value = Bytes{0x05, 0x00, 0x01};
        }
        ASSERT_TRUE(s.put(CF_META, as_bytes(LIST_KEYS[kd]), value));
    }
}

std::string show(const AdmitResult& r) {
    if (!r) return "error: " + r.error();
    return *r == Admission::Added ? "added" : "already pending";
}

std::array<std::optional<Bytes>, 3> stored_lists(Storage& s) {
    testing::flush_pool(s);
    std::array<std::optional<Bytes>, 3> out;
    for (size_t kd = 0; kd < 3; ++kd) {
        auto v = s.get(CF_META, as_bytes(LIST_KEYS[kd]));
        EXPECT_TRUE(v.has_value());
        if (v) out[kd] = *v;
    }
    return out;
}

// Runs the scenario's items one by one on one database and as a batch on another set up the
// same way; expects equal results and equal stored records. Returns the results.
std::array<std::vector<std::string>, 3> expect_batch_matches(const Scenario& sc) {
    TempStore one_by_one;
    TempStore batched;
    install(*one_by_one, sc);
    install(*batched, sc);

    std::array<std::vector<std::string>, 3> expected;
    for (const Bytes& raw : sc.batch[0]) {
        expected[0].push_back(show(add_pending(*one_by_one, PoolKind::Tx, raw)));
    }
    for (const Bytes& raw : sc.batch[1]) {
        expected[1].push_back(show(add_pending(*one_by_one, PoolKind::Pub, raw)));
    }
    for (const Bytes& raw : sc.batch[2]) {
        expected[2].push_back(show(add_pending(*one_by_one, PoolKind::Priv, raw)));
    }

    BatchAdmission got = readmit_pending_batch(*batched, sc.batch[0], sc.batch[1], sc.batch[2]);
    EXPECT_TRUE(got.written) << got.written.error();
    const std::array<const std::vector<AdmitResult>*, 3> results = {&got.tx, &got.pub, &got.priv};
    for (size_t kd = 0; kd < 3; ++kd) {
        EXPECT_EQ(results[kd]->size(), expected[kd].size());
        for (size_t i = 0; i < expected[kd].size() && i < results[kd]->size(); ++i) {
            EXPECT_EQ(show((*results[kd])[i]), expected[kd][i]) << "kind " << kd << " item " << i;
        }
    }
    auto lists_one = stored_lists(*one_by_one);
    auto lists_batch = stored_lists(*batched);
    for (size_t kd = 0; kd < 3; ++kd) {
        EXPECT_TRUE(lists_one[kd] == lists_batch[kd]) << "list " << LIST_KEYS[kd];
    }
    EXPECT_EQ(testing::dump_all(*one_by_one), testing::dump_all(*batched));
    return expected;
}

TEST(MempoolBatch, MatchesAdmissionsOneByOne) {
    struct Row {
        uint32_t seed;
        Fill fill;
        PubForm form;
    };
    std::vector<Row> rows;
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        rows.push_back({seed, Fill::None,
                        seed % 3 == 0   ? PubForm::Legacy
                        : seed % 3 == 1 ? PubForm::Current
                                        : PubForm::Garbage});
    }
    rows.push_back({21, Fill::NearCap, PubForm::Current});
    rows.push_back({22, Fill::NearCap, PubForm::Legacy});
    rows.push_back({23, Fill::OverCap, PubForm::Current});
    rows.push_back({24, Fill::UndecodableOnly, PubForm::Current});

    std::map<std::string, int> seen;  // outcomes over all rows, to show the mixes reach them
    for (const Row& row : rows) {
        SCOPED_TRACE("seed " + std::to_string(row.seed));
        for (const auto& results :
             expect_batch_matches(make_scenario(row.seed, row.fill, row.form))) {
            for (const std::string& r : results) ++seen[r.substr(0, r.find(':', 7))];
        }
    }
    for (const char* outcome :
         {"added", "already pending", "error: bad nonce", "error: insufficient balance (mempool)",
          "error: per-address mempool limit (global)", "error: mempool full",
          "error: mempool full; fee/byte too low", "error: bad tx wire v1",
          "error: bad msg wire v1", "error: bad priv wire v1",
          "error: channel post by non-owner (mempool)"}) {
        EXPECT_GT(seen[outcome], 0) << outcome;
    }
}

// Evictions whose effects later items of the same batch depend on.
TEST(MempoolBatch, LaterItemsSeeEarlierEvictions) {
    const Key& a = keys()[1];
    const Key& b = keys()[2];
    auto tx = [](const Key& k, Atoms amount, Atoms fee, uint64_t nonce) {
        return testing::transfer_raw(k, keys()[0].addr, amount, fee, nonce);
    };
    auto padded = [](std::vector<PendingItem> decodable) {
        std::vector<PendingItem> list(MEMPOOL_CAP - decodable.size(), PendingItem{1, Bytes{0x02}});
        list.insert(list.begin() + 10, decodable.begin(), decodable.end());
        return list;
    };
    struct Row {
        const char* name;
        Scenario sc;
        std::vector<std::string> tx_results;
    };
    std::vector<Row> rows;
    {
        // The full pool's only decodable item is evicted, then offered again: it is no longer
        // pending, and now ranks lowest.
        Row r{"evicted item offered again", {}, {"added", "error: mempool full; fee/byte too low"}};
        r.sc.balances = {{1, 100}, {2, 100}};
        Bytes victim = tx(a, 1, 1, 1);
        r.sc.pool[0] = padded({{3, victim}});
        r.sc.batch[0] = {tx(b, 1, 2, 1), victim};
        rows.push_back(std::move(r));
    }
    {
        // Each newcomer outbids the one before it, so items appended by the batch become its
        // victims in turn.
        Row r{"appended items evicted in turn", {}, {"added", "added", "added"}};
        r.sc.balances = {{1, 100}, {2, 100}, {3, 100}, {4, 100}};
        r.sc.pool[0] = padded({{3, tx(a, 1, 1, 1)}});
        r.sc.batch[0] = {tx(b, 1, 2, 1), tx(keys()[3], 1, 3, 1), tx(keys()[4], 1, 4, 1)};
        rows.push_back(std::move(r));
    }
    {
        // Victims of equal rate and length go in the order of their hashes.
        Row r{"equal rates evicted by hash", {}, {"added", "added", "added"}};
        r.sc.balances = {{7, 100}};
        std::vector<PendingItem> victims;
        for (size_t k = 1; k <= 6; ++k) victims.push_back({3, tx(keys()[k], 1, 1, 1)});
        r.sc.pool[0] = padded(victims);
        r.sc.batch[0] = {tx(keys()[7], 1, 2, 1), tx(keys()[7], 1, 2, 2), tx(keys()[7], 1, 2, 3)};
        rows.push_back(std::move(r));
    }
    {
        // A victim stored twice goes as a whole, leaving room for two appends.
        Row r{
            "victim stored twice", {}, {"added", "added", "error: mempool full; fee/byte too low"}};
        r.sc.balances = {{1, 100}, {2, 100}};
        Bytes victim = tx(a, 1, 1, 1);
        r.sc.pool[0] = padded({{3, victim}, {4, victim}});
        r.sc.batch[0] = {tx(b, 1, 2, 1), tx(b, 1, 2, 2), tx(b, 1, 2, 3)};
        rows.push_back(std::move(r));
    }
    {
        // At the per-address cap, the first item evicts the cheapest pending one and frees its
        // spend; the second is judged with that spend gone and meets the cap at an equal rate.
        Row r{"evicted spend is freed", {}, {"added", "error: per-address mempool limit (global)"}};
        std::vector<PendingItem> own;
        own.push_back({2, tx(a, 1, 2, 1)});
        for (uint64_t n = 2; n <= MEMPOOL_PER_ADDR_MAX; ++n) own.push_back({2, tx(a, 1, 3, n)});
        r.sc.balances = {{1, 3 + 4 * (MEMPOOL_PER_ADDR_MAX - 1) + 4}};
        r.sc.pool[0] = own;
        r.sc.batch[0] = {tx(a, 1, 3, MEMPOOL_PER_ADDR_MAX + 1),
                         tx(a, 0, 3, MEMPOOL_PER_ADDR_MAX + 1)};
        rows.push_back(std::move(r));
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(expect_batch_matches(row.sc)[0], row.tx_results);
    }
}

Key numbered_key(uint32_t n) {
    Key k;
    for (size_t b = 0; b < 4; ++b) k.seed[b] = static_cast<uint8_t>(n >> (8 * b));
    k.seed[31] = 0x77;
    k.pub = ed25519_public_from_seed(k.seed);
    k.addr = addr_from_pubkey(k.pub);
    return k;
}

// A block of 3,000 transfers from 100 senders over a pool of 1,000 items of 100 others.
TEST(MempoolBatch, ReadsNoListFromTheStore) {
    TempStore store;
    std::vector<PendingItem> pool;
    std::vector<Bytes> block;
    for (uint32_t i = 0; i < 100; ++i) {
        Key in_pool = numbered_key(i);
        for (uint64_t n = 1; n <= 10; ++n) {
            pool.push_back({0, testing::transfer_raw(in_pool, in_pool.addr, 1, 1, n)});
        }
        Key in_block = numbered_key(1000 + i);
        testing::set_balance(*store, in_block.addr, 1000);
        for (uint64_t n = 1; n <= 30; ++n) {
            block.push_back(testing::transfer_raw(in_block, in_pool.addr, 1, 1, n));
        }
    }
    ASSERT_TRUE(put_pending(*store, PoolKind::Tx, pool));

    std::map<std::string, int> list_reads;
    store->set_get_hook_for_test([&](std::string_view cf, ByteView key) {
        std::string k(reinterpret_cast<const char*>(key.data()), key.size());
        if (cf == CF_META && std::find(LIST_KEYS.begin(), LIST_KEYS.end(), k) != LIST_KEYS.end()) {
            ++list_reads[k];
        }
    });
    BatchAdmission got = readmit_pending_batch(*store, block, {}, {});
    store->set_get_hook_for_test({});

    ASSERT_TRUE(got.written);
    // The pool's copy is in memory: the batch reads no list from the store.
    EXPECT_TRUE(list_reads.empty());
    ASSERT_EQ(got.tx.size(), block.size());
    EXPECT_TRUE(std::all_of(got.tx.begin(), got.tx.end(),
                            [](const AdmitResult& r) { return r && *r == Admission::Added; }));
    EXPECT_EQ(get_pending(*store, PoolKind::Tx).size(), pool.size() + block.size());
}

TEST(MempoolBatch, WriteRefusedWhileAnotherThreadOwnsTheTransaction) {
    TempStore store;
    const Key& a = keys()[2];
    testing::set_balance(*store, a.addr, 100);
    ASSERT_TRUE(put_pending(*store, PoolKind::Tx, {}));
    const auto before = stored_lists(*store);

    std::optional<BlockTxnGuard> guard;
    std::thread owner([&] {
        auto g = begin_block_txn(*store);
        if (g) guard.emplace(std::move(*g));
    });
    owner.join();
    ASSERT_TRUE(guard.has_value());

    BatchAdmission got =
        readmit_pending_batch(*store, {testing::transfer_raw(a, a.addr, 5, 1, 1)}, {}, {});
    ASSERT_EQ(got.tx.size(), 1u);
    EXPECT_EQ(show(got.tx[0]), "added");
    ASSERT_FALSE(got.written);
    EXPECT_EQ(got.written.error(), TXN_WRITE_REFUSED);
    EXPECT_TRUE(stored_lists(*store) == before);
    guard.reset();
}

}  // namespace
}  // namespace varnok
