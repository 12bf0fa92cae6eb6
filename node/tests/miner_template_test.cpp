// Block templates on a real chain with the proof-of-work bypass: filters, fee-rate order and
// its tie-break, one nonce table across kinds, staged channel owners, budgets, the coinbase,
// the timestamp from the main chain's median, and blocks that pass the checks and connect.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "chain_fixture.h"
#include "merkle.h"
#include "miner/template.h"
#include "template_pool.h"
#include "util/signed_items.h"
#include "wire.h"

using namespace varnok;
using namespace varnok::testing;

namespace {

std::vector<PendingItem> items(const std::vector<Bytes>& raws) {
    std::vector<PendingItem> out;
    for (const Bytes& r : raws) out.push_back({0, r});
    return out;
}

std::string owner_payload(const H256& a) {
    return "owner:" + h256_to_hex(a);
}

class Template : public ChainFixture {
protected:
    void pool(const std::vector<Bytes>& txs, const std::vector<Bytes>& pubs = {},
              const std::vector<Bytes>& privs = {}) {
        ASSERT_TRUE(put_pending(store(), PoolKind::Tx, items(txs)));
        ASSERT_TRUE(put_pending(store(), PoolKind::Pub, items(pubs)));
        ASSERT_TRUE(put_pending(store(), PoolKind::Priv, items(privs)));
    }
    Block assemble() {
        auto b = assemble_candidate(*chain_, miner_.addr);
        EXPECT_TRUE(b) << (b ? "" : b.error());
        return b ? *b : Block{};
    }
    static std::vector<Bytes> transfers_of(const Block& b) {
        return std::vector<Bytes>(b.txs.begin() + 1, b.txs.end());
    }
};

}  // namespace

TEST_F(Template, EmptyPoolGivesACoinbaseOnlyBlockThatConnects) {
    extend_n(3);
    const Block b = assemble();
    ASSERT_EQ(b.txs.size(), 1u);
    EXPECT_TRUE(b.msgs.empty() && b.priv_msgs.empty());
    const CoinbaseTx cb = decode_item<CoinbaseTx>(b.txs[0]);
    EXPECT_EQ(cb.miner, miner_.addr);
    EXPECT_EQ(cb.height, 4u);
    EXPECT_EQ(cb.reward, coinbase_reward(4));
    EXPECT_EQ(cb.fees, Atoms(0));
    EXPECT_EQ(b.header.prev_hash, chain_->tip_hash());
    EXPECT_EQ(b.header.height, 4u);
    EXPECT_EQ(b.header.target, chain_->tip_meta().target);
    EXPECT_EQ(b.header.miner, miner_.addr);
    EXPECT_EQ(b.header.nonce, 0u);
    EXPECT_EQ(b.header.timestamp, TEST_NOW);
    EXPECT_TRUE(validate_block_stateless(b));
    ASSERT_TRUE(apply_mined_block(*chain_, b));
    EXPECT_EQ(chain_->tip_hash(), b.header.hash());
}

TEST_F(Template, ExtraIsThirtyTwoCharactersOfTheAlphabet) {
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::set<char> seen;
    for (int i = 0; i < 50; ++i) {
        const auto extra = random_extra();
        for (uint8_t c : extra) {
            ASSERT_NE(alphabet.find(char(c)), std::string::npos);
            seen.insert(char(c));
        }
    }
    EXPECT_EQ(seen.size(), alphabet.size());  // 1600 draws reach every character
}

TEST_F(Template, FeeRateOrderAndItsTieBreak) {
    PlainMsg longer_m = signed_pub(alice_, "c", std::string(300, 'x'), 100, 1);
    PlainMsg shorter_m = signed_pub(alice_, "c", "x", 100, 1);
    TemplateItem<PlainMsg> longer{longer_m, wire(longer_m)}, shorter{shorter_m, wire(shorter_m)};
    // Same fee, fewer bytes: the higher rate.
    EXPECT_TRUE(mempool_fee_order(shorter, longer));
    EXPECT_FALSE(mempool_fee_order(longer, shorter));
    // Equal rates: the smaller SHA-256d of the raw bytes first.
    TransferTx a = signed_transfer(alice_, bob_.addr, 5, 100, 1);
    TransferTx b = signed_transfer(bob_, alice_.addr, 5, 100, 1);
    TemplateItem<TransferTx> ia{a, wire(a)}, ib{b, wire(b)};
    const bool a_first = sha256d(ia.raw) < sha256d(ib.raw);
    EXPECT_EQ(mempool_fee_order(ia, ib), a_first);
    EXPECT_EQ(mempool_fee_order(ib, ia), !a_first);
    EXPECT_FALSE(mempool_fee_order(ia, ia));
}

TEST_F(Template, SelectionByKindWithOneNonceTable) {
    struct Case {
        const char* name;
        std::vector<Bytes> txs, pubs, privs;
        std::vector<Bytes> want_txs, want_pubs, want_privs;
    };
    const Bytes t1 = transfer_raw(alice_, bob_.addr, 5, 10, 1);
    const Bytes t2_hi = transfer_raw(alice_, bob_.addr, 5, 900, 2);
    const Bytes t_bob_mid = transfer_raw(bob_, alice_.addr, 5, 50, 1);
    const Bytes p2 = pub_raw(alice_, "news", "hello", 10, 2);
    const Bytes p1 = pub_raw(alice_, "news", "hello", 10, 1);
    const Bytes v3 = priv_raw(alice_, 40, 10, 3);
    const Bytes v2 = priv_raw(alice_, 40, 10, 2);
    Bytes forged = transfer_raw(carol_, bob_.addr, 5, 999, 1);
    forged[100] ^= 1;
    Bytes trailing = transfer_raw(carol_, bob_.addr, 5, 998, 1);
    trailing.push_back(0);
    const Bytes zero_amount = transfer_raw(carol_, bob_.addr, 0, 997, 1);
    const Bytes carol_ok = transfer_raw(carol_, bob_.addr, 1, 1, 1);
    const Bytes too_big_priv = priv_raw(bob_, MAX_PRIVMSG_BYTES - 245 + 1, 10, 1);
    const std::vector<Case> cases = {
        {"a higher fee out of nonce order is met first and skipped; the rest by rate",
         {t2_hi, t1, t_bob_mid},
         {},
         {},
         {t_bob_mid, t1},
         {},
         {}},
        {"transfer 1 and message 2: the message is examined first and skipped",
         {t1},
         {p2},
         {},
         {t1},
         {},
         {}},
        {"message 1, transfer 2, private 3: all of them, in kind order",
         {t2_hi},
         {p1},
         {v3},
         {t2_hi},
         {p1},
         {v3}},
        {"private 2 after transfer 1 continues the sequence", {t1}, {}, {v2}, {t1}, {}, {v2}},
        {"bad signature, trailing bytes, zero amount and oversize are skipped",
         {forged, trailing, zero_amount, carol_ok},
         {},
         {too_big_priv},
         {carol_ok},
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pool(c.txs, c.pubs, c.privs);
        const Block b = assemble();
        EXPECT_EQ(transfers_of(b), c.want_txs);
        EXPECT_EQ(b.msgs, c.want_pubs);
        EXPECT_EQ(b.priv_msgs, c.want_privs);
        EXPECT_TRUE(validate_block_stateless(b));
    }
}

TEST_F(Template, ChannelOwnershipIsStagedWithinTheBlock) {
    struct Case {
        const char* name;
        std::vector<Bytes> pubs;
        std::vector<Bytes> want;
    };
    const Bytes alice_hi = pub_raw(alice_, "room", "a", 900, 1);
    const Bytes bob_lo = pub_raw(bob_, "room", "b", 10, 1);
    const Bytes give_to_carol = pub_raw(alice_, "hall", owner_payload(carol_.addr), 900, 1);
    const Bytes carol_after = pub_raw(carol_, "hall", "mine", 10, 1);
    const Bytes alice_after = pub_raw(alice_, "hall", "still mine?", 10, 2);
    const Bytes alice_again = pub_raw(alice_, "room", "again", 10, 2);
    const std::vector<Case> cases = {
        {"first in fee order becomes the owner; the other sender is skipped",
         {bob_lo, alice_hi},
         {alice_hi}},
        {"the owner's own later post passes", {alice_again, alice_hi}, {alice_hi, alice_again}},
        {"an owner: payload hands the channel to the named address",
         {give_to_carol, carol_after, alice_after},
         {give_to_carol, carol_after}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pool({}, c.pubs);
        const Block b = assemble();
        EXPECT_EQ(b.msgs, c.want);
    }
}

TEST_F(Template, StoredOwnerAndStoredNonceAreRespected) {
    fund(alice_);
    extend({{transfer_raw(alice_, bob_.addr, 5, 1, 2)}, {pub_raw(alice_, "club", "x", 1, 1)}});
    const Bytes bob_post = pub_raw(bob_, "club", "y", 50, 1);
    const Bytes stale_nonce = transfer_raw(alice_, bob_.addr, 5, 1, 2);
    const Bytes next_nonce = transfer_raw(alice_, bob_.addr, 6, 1, 3);
    pool({stale_nonce, next_nonce}, {bob_post});
    const Block b = assemble();
    EXPECT_TRUE(b.msgs.empty());
    EXPECT_EQ(transfers_of(b), std::vector<Bytes>{next_nonce});
}

TEST_F(Template, PrivateBudgetStopsAtItsLimitAndFeesReachTheCoinbase) {
    const size_t cipher = MAX_PRIVMSG_BYTES - 245;  // 1,601-byte items
    std::vector<Bytes> privs;
    const size_t fit = MAX_SUM_PRIVMSG_BYTES / MAX_PRIVMSG_BYTES;
    Atoms want_fees = 0;
    // Falling fees keep the nonce order in the fee-rate order.
    for (uint64_t n = 1; n <= fit + 1; ++n) {
        privs.push_back(priv_raw(alice_, cipher, 100000 - n, n));
        if (n <= fit) want_fees += 100000 - n;
    }
    ASSERT_EQ(privs[0].size(), MAX_PRIVMSG_BYTES);
    pool({}, {}, privs);
    const Block b = assemble();
    EXPECT_EQ(b.priv_msgs.size(), fit);
    EXPECT_EQ(decode_item<CoinbaseTx>(b.txs[0]).fees, want_fees);
    EXPECT_TRUE(validate_block_stateless(b));
}

TEST_F(Template, FullBlockOfEveryKindConnects) {
    fund(alice_);
    const Bytes t1 = transfer_raw(alice_, bob_.addr, 1000, 7, 1);
    const Bytes p2 = pub_raw(alice_, "town", "hi", 5, 2);  // examined first: skipped
    const Bytes v2 = priv_raw(alice_, 64, 3, 2);
    const Bytes p_bob = pub_raw(bob_, "bobs", "hey", 0, 1);
    pool({t1}, {p2, p_bob}, {v2});
    const Block b = assemble();
    EXPECT_EQ(transfers_of(b), std::vector<Bytes>{t1});
    EXPECT_EQ(b.msgs, std::vector<Bytes>{p_bob});
    EXPECT_EQ(b.priv_msgs, std::vector<Bytes>{v2});
    EXPECT_EQ(decode_item<CoinbaseTx>(b.txs[0]).fees, Atoms(10));
    std::vector<H256> ids{id_v1(decode_item<CoinbaseTx>(b.txs[0])),
                          id_v1(decode_item<TransferTx>(t1))};
    EXPECT_EQ(b.header.merkle_tx, merkle_root_from_ids(ids));
    ASSERT_TRUE(validate_block_stateless(b));
    auto r = apply_mined_block(*chain_, b);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(stored_owner(store(), "bobs"), bob_.addr);
}

TEST_F(Template, SlowClockGivesTheChainMedianPlusOneAndTheBlockConnects) {
    extend_n(4);  // five blocks with genesis: the median is the block at height 2
    const uint64_t mtp = GENESIS_TIME + 2 * TEST_SPACING;
    ASSERT_EQ(chain_->mtp_by_hash(chain_->tip_hash()), mtp);
    ChainHooks hooks = test_hooks();
    hooks.system_now = [] { return GENESIS_TIME; };
    chain_.reset();
    chain_ = Chain::open(dir_.path(), hooks);
    const Block b = assemble();
    EXPECT_EQ(b.header.timestamp, mtp + 1);
    auto r = apply_mined_block(*chain_, b);
    EXPECT_TRUE(r) << r.error();
}

namespace {

// The header's proof-of-work bytes, then each list with its count and item lengths.
H256 block_digest(Block b) {
    b.header.extra.fill(0);  // the only random field
    Bytes enc;
    const auto pre = encode_pow_v1(b.header);
    enc.insert(enc.end(), pre.begin(), pre.end());
    for (const auto* list : {&b.txs, &b.msgs, &b.priv_msgs}) {
        put_u64(enc, list->size());
        for (const Bytes& raw : *list) {
            put_u64(enc, raw.size());
            enc.insert(enc.end(), raw.begin(), raw.end());
        }
    }
    return sha256d(enc);
}

}  // namespace

// A busy pool (gaps and repeats in nonce runs, equal fee rates, bad signatures, trailing
// bytes, channel contests, a stored nonce and owner, the private-message budget overrun)
// gives, byte for byte, the block the straightforward assembler gave: every item decoded
// and verified anew, and the fee-rate tie-break hashing both items on each comparison.
TEST_F(Template, BusyPoolGivesTheReferenceBlock) {
    fund(alice_);
    extend({{transfer_raw(alice_, bob_.addr, 5, 1, 2)}, {pub_raw(alice_, "news", "x", 1, 1)}});
    TemplatePool p = make_template_pool(40, 50, 20261216);
    for (uint32_t s = 0; s < 30; ++s) {
        const Key k = Key::numbered(3000 + s);
        for (uint64_t n = 1; n <= 50; ++n)
            p.priv.push_back({0, priv_raw(k, MAX_PRIVMSG_BYTES - 245 - s % 3, 1000 - n, n)});
    }
    for (uint64_t n = 3; n <= 40; ++n) {
        p.tx.push_back({0, transfer_raw(alice_, bob_.addr, 1, n % 4, n)});
        p.pub.push_back({0, pub_raw(alice_, "news", "y", n % 3, n)});
    }
    ASSERT_TRUE(put_pending(store(), PoolKind::Tx, p.tx));
    ASSERT_TRUE(put_pending(store(), PoolKind::Pub, p.pub));
    ASSERT_TRUE(put_pending(store(), PoolKind::Priv, p.priv));
    const Block b = assemble();
    EXPECT_TRUE(validate_block_stateless(b));
    EXPECT_EQ(b.txs.size() - 1, 386u);
    EXPECT_EQ(b.msgs.size(), 29u);
    EXPECT_EQ(b.priv_msgs.size(), 1311u);  // the private budget is reached
    // Recorded from that assembler.
    EXPECT_EQ(h256_to_hex(block_digest(b)),
              "00ff123e7b09721a2b738a508f5fa11784d7a20f1a905caed0eeaef88fc81de6");
}

// Each signature is checked once while its item stays pending, failures included; only the
// items met by the latest template are kept.
TEST(TemplateSigCache, ChecksOncePerPendingItem) {
    TemplateSigCache cache;
    int calls = 0;
    auto ok = [&] {
        ++calls;
        return true;
    };
    auto bad = [&] {
        ++calls;
        return false;
    };
    H256 d1, d2;
    d1.bytes.fill(3);
    d2.bytes.fill(4);
    cache.begin();
    EXPECT_TRUE(cache.check(d1, ok));
    EXPECT_FALSE(cache.check(d2, bad));
    cache.finish();
    EXPECT_EQ(calls, 2);
    cache.begin();  // both verdicts remembered
    EXPECT_TRUE(cache.check(d1, bad));
    EXPECT_FALSE(cache.check(d2, ok));
    cache.finish();
    EXPECT_EQ(calls, 2);
    cache.begin();  // d2 no longer met: forgotten
    EXPECT_TRUE(cache.check(d1, bad));
    cache.finish();
    EXPECT_EQ(cache.size(), 1u);
    cache.begin();
    EXPECT_TRUE(cache.check(d2, ok));
    cache.finish();
    EXPECT_EQ(calls, 3);
}

// Templates on one tip share the cache and give the same block; an item with the id of a
// verified one but another signature is still refused; verdicts outlive a block.
TEST_F(Template, CacheKeepsTheBlockAndKeysOnTheWholeItem) {
    const Bytes good = transfer_raw(alice_, bob_.addr, 5, 10, 1);
    Bytes forged = good;
    forged[forged.size() - 1] ^= 0x01;  // same id: the id leaves the signature out
    ASSERT_EQ(id_v1(decode_item<TransferTx>(good)), id_v1(decode_item<TransferTx>(forged)));
    TemplateSigCache cache;
    pool({good});
    auto first = assemble_candidate(*chain_, miner_.addr, &cache);
    auto second = assemble_candidate(*chain_, miner_.addr, &cache);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(transfers_of(*first), std::vector<Bytes>{good});
    first->header.extra = second->header.extra;
    EXPECT_EQ(*first, *second);
    pool({forged});
    auto third = assemble_candidate(*chain_, miner_.addr, &cache);
    ASSERT_TRUE(third);
    EXPECT_TRUE(transfers_of(*third).empty());
    // Assembly goes by the remembered verdict: a forged item remembered as good is taken.
    TemplateSigCache seeded;
    seeded.begin();
    seeded.check(sha256d(forged), [] { return true; });
    seeded.finish();
    auto trusted = assemble_candidate(*chain_, miner_.addr, &seeded);
    ASSERT_TRUE(trusted);
    EXPECT_EQ(transfers_of(*trusted), std::vector<Bytes>{forged});
    extend();
    pool({good, forged});
    auto fourth = assemble_candidate(*chain_, miner_.addr, &cache);
    ASSERT_TRUE(fourth);
    EXPECT_EQ(transfers_of(*fourth), std::vector<Bytes>{good});
}

// An item admission verified is not verified again by a template: the template goes by
// admission's record (a forged item recorded as held is taken). Refused items leave no
// record, and records age out after two generations.
TEST_F(Template, AdmissionsVerdictIsReused) {
    forget_signed_items();
    fund(alice_);
    const Bytes good = transfer_raw(alice_, bob_.addr, 5, 10, 1);
    Bytes forged = good;
    forged[forged.size() - 1] ^= 0x01;
    TemplateSigCache cache;
    cache.begin();
    EXPECT_EQ(cache.known(sha256d(good)), std::nullopt);
    ASSERT_TRUE(add_pending(store(), PoolKind::Tx, good));
    EXPECT_FALSE(add_pending(store(), PoolKind::Tx, forged));
    EXPECT_EQ(cache.known(sha256d(good)), std::optional<bool>(true));
    EXPECT_EQ(cache.known(sha256d(forged)), std::nullopt);
    cache.finish();

    pool({forged});
    EXPECT_TRUE(transfers_of(assemble()).empty());
    record_signature_held(forged);
    EXPECT_EQ(transfers_of(assemble()), std::vector<Bytes>{forged});

    for (uint64_t i = 0; i < 2 * SIGNED_ITEMS_GENERATION; ++i) {
        const Bytes other = encode_u64_be(i);
        record_signature_held(other);
    }
    EXPECT_FALSE(signature_known_held(sha256d(forged)));
    EXPECT_TRUE(transfers_of(assemble()).empty());
    forget_signed_items();
}
