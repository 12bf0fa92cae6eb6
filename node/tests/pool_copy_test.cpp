// The pool's in-memory copy against a reference model of one-by-one admission (every operation
// reading the lists, changing them and writing them back), and the copy's readers.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <set>

#include "chain_fixture.h"
#include "crypto.h"
#include "state_test_support.h"
#include "wire.h"

namespace varnok {
namespace {

using namespace std::chrono_literals;
using testing::Key;

constexpr std::array<std::string_view, 3> LIST_KEYS = {"tx", "pub", "priv"};

// One stored list in the encoding of a whole list, none when the records cannot be read.
std::optional<Bytes> stored_list(Storage& store, size_t kind) {
    auto lists = read_stored_pool(store);
    if (!lists) return std::nullopt;
    return encode_pending_items(kind == 0 ? lists->tx : kind == 1 ? lists->pub : lists->priv);
}

// The pool as the plain one-by-one code kept it: three lists, every question a scan.
class ReferencePool {
public:
    struct Info {
        H256 sender;
        Atoms fee = 0;
        Atoms spend = 0;
        uint64_t nonce = 0;
    };
    struct Item {
        uint64_t height = 0;
        Bytes raw;
        std::optional<Info> info;
    };

    static std::optional<Info> info_of(size_t kind, const Bytes& raw) {
        if (kind == 0) {
            auto t = dec_whole_v1<TransferTx>(raw);
            if (!t) return std::nullopt;
            return Info{t->from, t->fee, t->amount + t->fee, t->nonce};
        }
        if (kind == 1) {
            auto m = dec_whole_v1<PlainMsg>(raw);
            if (!m) return std::nullopt;
            return Info{m->sender, m->fee, m->fee, m->nonce};
        }
        auto m = dec_whole_v1<PrivMsg>(raw);
        if (!m) return std::nullopt;
        return Info{m->from_addr, m->fee, m->fee, m->nonce};
    }

    void put(size_t kind, const std::vector<PendingItem>& items) {
        lists_[kind].clear();
        for (const PendingItem& it : items)
            lists_[kind].push_back({it.height, it.raw, info_of(kind, it.raw)});
    }

    // "added", "already pending" or the refusal text, as admission answers.
    std::string admit(Storage& store, size_t kind, const Bytes& raw, uint64_t height) {
        const Info in = *info_of(kind, raw);
        uint64_t count = 0;
        Atoms spends = 0;
        for (const auto& l : lists_)
            for (const Item& it : l)
                if (it.info && it.info->sender == in.sender) {
                    ++count;
                    spends = spends + it.info->spend < spends ? ~Atoms{0} : spends + it.info->spend;
                }
        const uint64_t expected = nonce_or_zero(store, in.sender) + 1 + count;
        if (in.nonce != expected)
            return "bad nonce: expected " + std::to_string(expected) + ", got " +
                   std::to_string(in.nonce);
        const Atoms balance = balance_or_zero(store, in.sender);
        const Atoms spendable = spends > balance ? 0 : balance - spends;
        if (spendable < in.spend) return "insufficient balance (mempool)";
        for (const Item& it : lists_[kind])
            if (it.raw == raw) return "already pending";
        const Atoms rate = fee_rate(in.fee, raw.size());
        if (count >= MEMPOOL_PER_ADDR_MAX) {
            auto v = lowest([&](const Item& it) { return it.info->sender == in.sender; });
            if (!v || !(rate_of(*v) < rate)) return "per-address mempool limit (global)";
            evict(v->first, v->second->raw);
        }
        if (total() >= MEMPOOL_CAP) {
            auto v = lowest([](const Item&) { return true; });
            if (!v) return "mempool full";
            if (!(rate_of(*v) < rate)) return "mempool full; fee/byte too low";
            evict(v->first, v->second->raw);
        }
        lists_[kind].push_back({height, raw, in});
        return "added";
    }

    void evict(size_t kind, Bytes raw) {
        std::erase_if(lists_[kind], [&](const Item& it) { return it.raw == raw; });
    }
    void gc(uint64_t height) {
        const uint64_t cutoff = height >= MEMPOOL_TTL_BLOCKS ? height - MEMPOOL_TTL_BLOCKS : 0;
        for (auto& l : lists_) std::erase_if(l, [&](const Item& it) { return it.height < cutoff; });
    }

    Bytes encoded(size_t kind) const {
        std::vector<PendingItem> items;
        for (const Item& it : lists_[kind]) items.push_back({it.height, it.raw});
        return encode_pending_items(items);
    }
    const std::vector<Item>& list(size_t kind) const { return lists_[kind]; }

private:
    using Victim = std::pair<size_t, const Item*>;
    static Atoms rate_of(const Victim& v) {
        return fee_rate(v.second->info->fee, v.second->raw.size());
    }
    uint64_t total() const { return lists_[0].size() + lists_[1].size() + lists_[2].size(); }

    template <class Pick>
    std::optional<Victim> lowest(Pick&& pick) const {
        std::optional<Victim> best;
        for (size_t k = 0; k < 3; ++k)
            for (const Item& it : lists_[k]) {
                if (!it.info || !pick(it)) continue;
                if (!best) {
                    best = Victim{k, &it};
                    continue;
                }
                const Atoms r = fee_rate(it.info->fee, it.raw.size());
                const Atoms br = rate_of(*best);
                if (r != br ? r < br
                    : it.raw.size() != best->second->raw.size()
                        ? it.raw.size() < best->second->raw.size()
                        : sha256d(it.raw) < sha256d(best->second->raw))
                    best = Victim{k, &it};
            }
        return best;
    }

    std::array<std::vector<Item>, 3> lists_;
};

std::string show(const AdmitResult& r) {
    if (!r) return r.error();
    return *r == Admission::Added ? "added" : "already pending";
}

// A seeded mix of admissions (valid, off-nonce, unfunded, repeated, over both caps),
// evictions, expiry, mined removals with their state changes, and re-admissions, applied to
// the pool and to the model: the same answers, and once the writer has run the same stored
// bytes; a reopened store holds the same pool.
TEST(MempoolCopy, SeededMixMatchesOneByOneAdmission) {
    std::set<std::string> seen;  // answers met, cut to their first words
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        testing::TempDir dir;
        auto store = Storage::open(dir.file("db"));
        ReferencePool model;
        std::mt19937 rng(seed);
        auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };

        // Undecodable filler close to the cap, so that admissions evict; it never expires.
        std::vector<PendingItem> filler;
        for (uint64_t i = 0; i < MEMPOOL_CAP - 80; ++i)
            filler.push_back({uint64_t{1} << 40, encode_u64_be(i)});
        ASSERT_TRUE(put_pending(*store, PoolKind::Priv, filler));
        model.put(2, filler);

        std::vector<Key> senders;
        for (uint32_t i = 0; i < 3; ++i) {
            senders.push_back(Key::numbered(700 + seed * 10 + i));
            testing::set_balance(*store, senders.back().addr, i == 2 ? 3 : 100000);
        }
        uint64_t height = 0;
        testing::set_last_height(*store, height);
        std::vector<std::pair<size_t, Bytes>> mined;
        auto next_nonce = [&](const Key& k) { return mempool_next_nonce(*store, k.addr); };

        for (int step = 0; step < 600; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            const size_t op = pick(20);
            if (op < 15) {
                const Key& k = senders[pick(senders.size())];
                const uint64_t nonce = next_nonce(k) + (pick(8) == 0 ? 1 : 0);
                const Atoms fee = 1 + pick(6);
                const size_t kind = pick(3);
                Bytes raw = kind == 0 ? testing::transfer_raw(k, senders[0].addr, 1, fee, nonce)
                            : kind == 1
                                ? testing::pub_raw(k, "mix", std::string(pick(90), 'p'), fee, nonce)
                                : testing::priv_raw(k, 20 + pick(200), fee, nonce);
                for (int again = 0; again < (pick(6) == 0 ? 2 : 1); ++again) {
                    AdmitResult got = add_pending(*store, static_cast<PoolKind>(kind), raw);
                    ASSERT_EQ(show(got), model.admit(*store, kind, raw, height));
                    seen.insert(show(got).substr(0, 12));
                }
            } else if (op == 15) {
                const size_t kind = pick(3);
                if (model.list(kind).empty()) continue;
                Bytes raw = model.list(kind)[pick(model.list(kind).size())].raw;
                ASSERT_TRUE(mempool_evict(*store, static_cast<PoolKind>(kind), raw));
                model.evict(kind, raw);
            } else if (op == 16) {
                height += pick(2);
                testing::set_last_height(*store, height);
                ASSERT_TRUE(mempool_gc(*store, height));
                model.gc(height);
            } else if (op < 19) {
                // One sender's oldest pending transfer is mined: its nonce moves on.
                const Key& k = senders[pick(senders.size())];
                const uint64_t last = nonce_or_zero(*store, k.addr);
                for (size_t kind = 0; kind < 3; ++kind)
                    for (const auto& it : model.list(kind))
                        if (it.info && it.info->sender == k.addr && it.info->nonce == last + 1) {
                            Bytes raw = it.raw;
                            testing::set_last_nonce(*store, k.addr, last + 1);
                            std::vector<Bytes> one{raw};
                            ASSERT_TRUE(
                                remove_pending_raws(*store, static_cast<PoolKind>(kind), one));
                            model.evict(kind, raw);
                            mined.emplace_back(kind, raw);
                            goto done;
                        }
            done:;
            } else if (!mined.empty()) {
                // The last mined item's block is disconnected: its nonce goes back and the
                // item is offered again, with a stray item of another kind.
                auto [kind, raw] = mined.back();
                mined.pop_back();
                const H256 sender = ReferencePool::info_of(kind, raw)->sender;
                testing::set_last_nonce(*store, sender, nonce_or_zero(*store, sender) - 1);
                std::array<std::vector<Bytes>, 3> batch;
                batch[kind].push_back(raw);
                BatchAdmission got = readmit_pending_batch(*store, batch[0], batch[1], batch[2]);
                ASSERT_TRUE(got.written);
                const auto& results = kind == 0 ? got.tx : kind == 1 ? got.pub : got.priv;
                ASSERT_EQ(results.size(), 1u);
                EXPECT_EQ(show(results[0]), model.admit(*store, kind, raw, height));
            }
            if (step % 50 == 49) {
                ASSERT_TRUE(mempool_flush(*store));
                for (size_t kind = 0; kind < 3; ++kind) {
                    auto v = stored_list(*store, kind);
                    ASSERT_TRUE(v);
                    ASSERT_TRUE(*v == model.encoded(kind)) << LIST_KEYS[kind];
                }
            }
        }
        store.reset();  // closing stores what is left
        store = Storage::open(dir.file("db"));
        for (size_t kind = 0; kind < 3; ++kind) {
            auto v = stored_list(*store, kind);
            ASSERT_TRUE(v);
            EXPECT_TRUE(*v == model.encoded(kind)) << LIST_KEYS[kind];
            EXPECT_EQ(encode_pending_items(get_pending(*store, static_cast<PoolKind>(kind))),
                      model.encoded(kind));
        }
    }
    for (const char* answer :
         {"added", "bad nonce: e", "insufficient", "mempool full", "per-address "})
        EXPECT_TRUE(seen.contains(answer)) << "the mix never met " << answer;
}

// Blocks connected and disconnected through the chain, a reorganisation included: once the
// writer has run the stored lists are the pool's, and a reopened chain holds the same pool.
class PoolThroughTheChain : public testing::ChainFixture {};

TEST_F(PoolThroughTheChain, ReorganisationIsStoredAndReopensAlike) {
    fund(alice_);
    std::vector<Bytes> items;
    for (uint64_t n = 1; n <= 6; ++n)
        items.push_back(testing::transfer_raw(alice_, bob_.addr, 2, n, n));
    for (const Bytes& raw : items)
        ASSERT_EQ(add_pending(store(), PoolKind::Tx, raw), Admission::Added);
    const H256 fork = chain_->tip_hash();
    // A block mines the first four; the pool keeps the rest.
    extend({{items[0], items[1], items[2], items[3]}});
    ASSERT_EQ(get_pending(store(), PoolKind::Tx).size(), 2u);
    // A heavier branch without them from the fork: they are offered again behind the two
    // still pending, so the first two miss their nonce and the next two follow on.
    Block s1 = testing::child_block(*chain_, fork, carol_.addr, {}, 7);
    const H256 h1 = s1.header.hash();
    ASSERT_EQ(apply(std::move(s1)), "");
    ASSERT_EQ(apply(testing::child_block(*chain_, h1, carol_.addr, {}, 8)), "");
    const PendingLists after = get_pending_all(store());
    const uint64_t h = COINBASE_MATURITY + 1;
    EXPECT_EQ(after.tx, (std::vector<PendingItem>{
                            {h, items[4]}, {h, items[5]}, {h + 1, items[2]}, {h + 1, items[3]}}));

    ASSERT_TRUE(mempool_flush(store()));
    for (size_t kind = 0; kind < 3; ++kind) {
        auto v = stored_list(store(), kind);
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, encode_pending_items(get_pending(store(), static_cast<PoolKind>(kind))));
    }
    chain_.reset();
    chain_ = Chain::open(dir_.path(), testing::test_hooks());
    const PendingLists reopened = get_pending_all(store());
    EXPECT_EQ(reopened.tx, after.tx);
    EXPECT_EQ(reopened.pub, after.pub);
    EXPECT_EQ(reopened.priv, after.priv);
}

// Readers on other threads finish while an admission holds the pool lock and while a block
// application is held open before its commit; they see the committed pool, never the
// application's own. An admission racing the application waits for it and cannot bring the
// mined item back.
TEST(PoolReaders, NeverWaitAndSeeOnlyCommittedLists) {
    testing::TempDir dir;
    std::function<void(int)> probe;
    ChainHooks hooks = testing::test_hooks();
    hooks.apply_probe = [&](int point) {
        if (probe) probe(point);
    };
    auto chain = Chain::open(dir.path(), hooks);
    const Key alice = Key::numbered(2), bob = Key::numbered(3);
    auto extend = [&](const H256& miner, testing::Body body = {}) {
        return apply_received_block(
            *chain, testing::child_block(*chain, chain->tip_hash(), miner, std::move(body)));
    };
    ASSERT_TRUE(extend(alice.addr));
    for (uint64_t i = 0; i < COINBASE_MATURITY; ++i) ASSERT_TRUE(extend(bob.addr));
    Storage& store = chain->store();
    const Bytes mined = testing::transfer_raw(alice, bob.addr, 5, 1, 1);
    ASSERT_EQ(add_pending(store, PoolKind::Tx, mined), Admission::Added);

    using Seen = std::tuple<size_t, uint64_t, uint64_t, size_t>;
    auto read_all = [&] {
        return std::async(std::launch::async, [&]() -> Seen {
            return {get_pending(store, PoolKind::Tx).size(), mempool_count(store),
                    mempool_next_nonce(store, alice.addr), get_pending_all(store).tx.size()};
        });
    };
    const Seen before{1, 1, 2, 1};
    {
        auto held = lock_pool();  // an admission in progress
        auto r = read_all();
        ASSERT_EQ(r.wait_for(10s), std::future_status::ready) << "a reader waited for the pool";
        EXPECT_EQ(r.get(), before);
    }

    std::promise<void> at_commit, release;
    auto released = release.get_future().share();
    probe = [&](int point) {
        if (point != APPLY_BEFORE_COMMIT) return;
        at_commit.set_value();
        released.wait_for(30s);
    };
    Block b = testing::child_block(*chain, chain->tip_hash(), bob.addr, {{mined}});
    auto applying = std::async(std::launch::async, [&] { return apply_received_block(*chain, b); });
    at_commit.get_future().wait();

    auto r = read_all();
    ASSERT_EQ(r.wait_for(10s), std::future_status::ready) << "a reader waited for the block";
    EXPECT_EQ(r.get(), before) << "readers see the committed pool during the application";

    // The mined item offered again while the block is being applied.
    auto racing =
        std::async(std::launch::async, [&] { return add_pending(store, PoolKind::Tx, mined); });
    EXPECT_EQ(racing.wait_for(300ms), std::future_status::timeout) << "admission did not wait";
    release.set_value();
    ASSERT_TRUE(applying.get());
    const AdmitResult again = racing.get();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "bad nonce: expected 2, got 1");
    probe = {};

    EXPECT_TRUE(get_pending(store, PoolKind::Tx).empty());
    ASSERT_TRUE(mempool_flush(store));
    auto stored = stored_list(store, 0);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, encode_pending_items({}));
}

}  // namespace
}  // namespace varnok
