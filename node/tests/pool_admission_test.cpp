// Admission to the pending pool: every refusal in its order, what a refusal leaves behind,
// spends, nonces, identical items, both caps with their evictions, and concurrent admission.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "pool/pool.h"
#include "state_test_support.h"

namespace varnok {
namespace {

using testing::dump_all;
using testing::Key;
using testing::TempStore;

using K = PoolKind;

AdmitResult admit(Storage& s, K kind, ByteView raw) {
    return add_pending(s, kind, raw);
}

// Each Env is a new store with two funded accounts. Neither has a used nonce, so the first item
// either one sends must carry nonce 1.
struct Env {
    TempStore store;
    Key a = Key::from_byte(0x0a);
    Key b = Key::from_byte(0x0b);
    Env() {
        testing::set_balance(*store, a.addr, 1000);
        testing::set_balance(*store, b.addr, 1000);
    }
};

Bytes with_extra_byte(Bytes raw) {
    raw.push_back(0);
    return raw;
}

// The length stays the same, so a flipped byte can break the signature without disturbing the size
// or trailing-byte checks.
Bytes flip(Bytes raw, size_t at) {
    raw[at] ^= 0x01;
    return raw;
}

// Signature length field of 63 with 63 bytes after it.
Bytes short_sig(Bytes raw) {
    // The item ends in a two-byte little-endian length and 64 signature bytes, which puts the low
    // length byte 66 from the end. Dropping one byte at the end keeps the field and the data in
    // agreement, so the length 63 itself is what gets refused.
    size_t at = raw.size() - 66;
    raw[at] = 63;
    raw.pop_back();
    return raw;
}

// Each row carries one input and the exact error expected for it. Rows named "beats" have two
// faults at once and expect the text of the check that runs first, which pins the order: wire
// form, trailing bytes, size, signature, channel owner, nonce, balance.
TEST(MempoolAdmission, RefusalsInOrder) {
    struct Row {
        const char* name;
        K kind;
        std::function<void(Env&)> setup;  // may be empty
        std::function<Bytes(Env&)> raw;
        std::string error;
    };
    // The builders return closures because the keys exist only once a row's Env has been made. The
    // arguments are captured by value, since the closure runs long after the builder has returned.
    auto tx = [](uint64_t nonce, Atoms amount = 10, Atoms fee = 1) {
        return [=](Env& e) { return testing::transfer_raw(e.a, e.b.addr, amount, fee, nonce); };
    };
    auto pub = [](uint64_t nonce, size_t payload = 5, Atoms fee = 1) {
        return [=](Env& e) {
            return testing::pub_raw(e.a, "room", std::string(payload, 'p'), fee, nonce);
        };
    };
    auto priv = [](uint64_t nonce, size_t ct = 5, Atoms fee = 1) {
        return [=](Env& e) { return testing::priv_raw(e.a, ct, fee, nonce); };
    };
    // The owner is written straight into the state, so a's otherwise valid posts to "room" become
    // posts by a non-owner.
    auto owned_by_b = [](Env& e) {
        ASSERT_TRUE(e.store->state_put(StateKey::channel_owner(as_bytes("room")), e.b.addr.view()));
    };
    // Unsigned: all-zero signature. Foreign: signed by b's key while naming a as sender.
    auto unsigned_tx = [](Env& e) {
        TransferTx t = testing::signed_transfer(e.a, e.b.addr, 10, 1, 1);
        t.sig = SigBytes{};
        return testing::wire(t);
    };
    auto foreign_tx = [](Env& e) {
        TransferTx t = testing::signed_transfer(e.b, e.b.addr, 10, 1, 1);
        // The sender is replaced after signing, so the signature itself is well formed but does
        // not match the address it is checked for.
        t.from = e.a.addr;
        return testing::wire(t);
    };
    auto foreign_pub = [](Env& e) {
        PlainMsg m = testing::signed_pub(e.b, "room", "x", 1, 1);
        m.sender = e.a.addr;
        return testing::wire(m);
    };
    // No nonce of a is used or pending in these rows, so 1 is expected and an item with nonce 2
    // gives this text.
    const std::string nonce_text = "bad nonce: expected 1, got 2";
    const std::string poor = "insufficient balance (mempool)";
    // pub: 158 + 4 + payload; priv: 245 + ciphertext.
    const size_t pub_max_payload = MAX_MSG_BYTES - 162;
    // Here and for the public payload the overhead is subtracted from the limit, so an item built
    // with this many bytes is exactly at the limit and one byte more is over it.
    const size_t priv_max_ct = MAX_PRIVMSG_BYTES - 245;

    // Balance rows start from 1000: an amount of 1000 with fee 1 is one too many. In the
    // saturating row the largest amount plus 5 would wrap round to 4, which a could pay, so the
    // row fails if the sum is allowed to wrap.
    const std::vector<Row> rows = {
        // transfers
        {"tx empty", K::Tx, {}, [](Env&) { return Bytes{}; }, "bad tx wire v1"},
        {"tx coinbase tag",
         K::Tx,
         {},
         [&](Env& e) {
             // The first wire byte is the type tag. The rest of the item stays a valid transfer,
             // so the tag alone causes the refusal.
             auto r = tx(1)(e);
             r[0] = 0x01;
             return r;
         },
         "bad tx wire v1"},
        {"tx sig length 63",
         K::Tx,
         {},
         [&](Env& e) { return short_sig(tx(1)(e)); },
         "bad tx wire v1"},
        {"tx cut short",
         K::Tx,
         {},
         [&](Env& e) {
             auto r = tx(1)(e);
             // A transfer is 203 bytes with its signature in the last 64, so a cut at 150 leaves
             // only 11 signature bytes.
             r.resize(150);
             return r;
         },
         "bad tx wire v1"},
        {"tx trailing byte beats bad signature",
         K::Tx,
         {},
         [&](Env& e) { return with_extra_byte(flip(tx(1)(e), 150)); },
         "tx trailing bytes"},
        {"tx flipped signature beats bad nonce",
         K::Tx,
         {},
         [&](Env& e) { return flip(tx(7)(e), 150); },
         "tx bad signature"},
        {"tx flipped amount",
         K::Tx,
         {},
         [&](Env& e) { return flip(tx(1)(e), 100); },
         "tx bad signature"},
        {"tx unsigned", K::Tx, {}, unsigned_tx, "tx bad signature"},
        {"tx signed by another key", K::Tx, {}, foreign_tx, "tx bad signature"},
        {"tx nonce beats balance", K::Tx, {}, tx(2, 5000), nonce_text},
        {"tx nonce already used", K::Tx,
         [](Env& e) { testing::set_last_nonce(*e.store, e.a.addr, 4); }, tx(4),
         "bad nonce: expected 5, got 4"},
        {"tx amount plus fee above balance", K::Tx, {}, tx(1, 1000, 1), poor},
        {"tx amount plus fee saturates", K::Tx, {}, tx(1, ~Atoms{0}, 5), poor},
        // public messages
        {"pub empty", K::Pub, {}, [](Env&) { return Bytes{}; }, "bad msg wire v1"},
        {"pub upper-case channel",
         K::Pub,
         {},
         [&](Env& e) {
             auto r = pub(1)(e);
             // Byte 66 is the first letter of the channel name, so "room" becomes "Room". This is
             // refused while decoding, before the signature that the change also breaks.
             r[66] = 'R';
             return r;
         },
         "bad msg wire v1"},
        {"pub sig length 63",
         K::Pub,
         {},
         [&](Env& e) { return short_sig(pub(1)(e)); },
         "bad msg wire v1"},
        {"pub trailing byte beats size",
         K::Pub,
         {},
         [&](Env& e) { return with_extra_byte(pub(1, pub_max_payload)(e)); },
         "msg trailing bytes"},
        {"pub 1202 bytes beats bad signature",
         K::Pub,
         {},
         [&](Env& e) { return flip(pub(1, pub_max_payload + 1)(e), 100); },
         "msg too large"},
        {"pub flipped signature beats non-owner", K::Pub, owned_by_b,
         [&](Env& e) {
             auto r = pub(1)(e);
             // Ten bytes from the end is within the signature. The channel belongs to b here, so
             // the post would also fail the owner check that comes later.
             return flip(r, r.size() - 10);
         },
         "msg bad signature"},
        {"pub signed by another key", K::Pub, {}, foreign_pub, "msg bad signature"},
        {"pub non-owner beats bad nonce", K::Pub, owned_by_b, pub(9),
         "channel post by non-owner (mempool)"},
        {"pub nonce beats balance", K::Pub, {}, pub(2, 5, 5000), nonce_text},
        {"pub fee above balance", K::Pub, {}, pub(1, 5, 1001), poor},
        // private messages
        {"priv empty", K::Priv, {}, [](Env&) { return Bytes{}; }, "bad priv wire v1"},
        {"priv public-message tag",
         K::Priv,
         {},
         [&](Env& e) {
             auto r = priv(1)(e);
             r[0] = 0x11;
             return r;
         },
         "bad priv wire v1"},
        {"priv trailing byte beats size",
         K::Priv,
         {},
         [&](Env& e) { return with_extra_byte(priv(1, priv_max_ct)(e)); },
         "priv msg trailing bytes"},
        {"priv 1602 bytes beats bad signature",
         K::Priv,
         {},
         [&](Env& e) { return flip(priv(1, priv_max_ct + 1)(e), 100); },
         "priv msg too large"},
        {"priv flipped ciphertext",
         K::Priv,
         {},
         [&](Env& e) { return flip(priv(1)(e), 180); },
         "privmsg bad signature"},
        {"priv nonce beats balance", K::Priv, {}, priv(2, 5, 5000), nonce_text},
        {"priv fee above balance", K::Priv, {}, priv(1, 5, 1001), poor},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row gets its own store, so an owner or nonce set for one row cannot change the
        // result of the next.
        Env e;
        // A row without a setup holds an empty std::function, and calling that would throw.
        if (row.setup) row.setup(e);
        // Something already pending, so a refusal has a list it could damage.
        ASSERT_TRUE(
            add_pending(*e.store, PoolKind::Tx, testing::transfer_raw(e.b, e.a.addr, 1, 1, 1)));
        Bytes raw = row.raw(e);
        // The dump is taken after the setup and after the input is built, so the refused admission
        // is the only thing between the two dumps.
        auto before = dump_all(*e.store);
        auto r = admit(*e.store, row.kind, raw);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), row.error);
        // The whole store is compared, not just the pool, so a refusal that wrote anything at all
        // would be noticed.
        EXPECT_EQ(dump_all(*e.store), before);
    }
}

// Both size limits are inclusive. The sizes are asserted first, because an item that came out
// shorter would pass without testing the limit.
TEST(MempoolAdmission, LargestItemsPass) {
    Env e;
    Bytes p = testing::pub_raw(e.a, "room", std::string(MAX_MSG_BYTES - 162, 'p'), 1, 1);
    Bytes q = testing::priv_raw(e.a, MAX_PRIVMSG_BYTES - 245, 1, 2);
    ASSERT_EQ(p.size(), MAX_MSG_BYTES);
    ASSERT_EQ(q.size(), MAX_PRIVMSG_BYTES);
    EXPECT_EQ(add_pending(*e.store, PoolKind::Pub, p), Admission::Added);
    EXPECT_EQ(add_pending(*e.store, PoolKind::Priv, q), Admission::Added);
}

// Items are stamped with the last height at the moment they are admitted. Raising it from 41 to 42
// halfway shows that items already pending keep the height they got.
TEST(MempoolAdmission, StoresItemWithTipHeightInAdmissionOrder) {
    Env e;
    testing::set_last_height(*e.store, 41);
    Bytes t1 = testing::transfer_raw(e.a, e.b.addr, 5, 1, 1);
    Bytes p2 = testing::pub_raw(e.a, "room", "hello", 1, 2);
    Bytes v3 = testing::priv_raw(e.a, 10, 1, 3);
    Bytes t4 = testing::transfer_raw(e.a, e.b.addr, 6, 1, 4);
    ASSERT_EQ(add_pending(*e.store, PoolKind::Tx, t1), Admission::Added);
    ASSERT_EQ(add_pending(*e.store, PoolKind::Pub, p2), Admission::Added);  // one nonce sequence
    ASSERT_EQ(add_pending(*e.store, PoolKind::Priv, v3), Admission::Added);
    testing::set_last_height(*e.store, 42);
    ASSERT_EQ(add_pending(*e.store, PoolKind::Tx, t4), Admission::Added);
    EXPECT_EQ(get_pending(*e.store, PoolKind::Tx), (std::vector<PendingItem>{{41, t1}, {42, t4}}));
    EXPECT_EQ(get_pending(*e.store, PoolKind::Pub), (std::vector<PendingItem>{{41, p2}}));
    EXPECT_EQ(get_pending(*e.store, PoolKind::Priv), (std::vector<PendingItem>{{41, v3}}));
    // The three lists share one nonce sequence per sender, so four pending items, two transfers
    // and two messages, make 5 the next nonce.
    EXPECT_EQ(mempool_next_nonce(*e.store, e.a.addr), 5u);
    EXPECT_EQ(mempool_count(*e.store), 4u);
    // A transfer spends its amount and fee, a message only its fee: 6 + 1 + 1 + 7 = 15.
    EXPECT_TRUE(pending_spend_of(*e.store, e.a.addr) == 5 + 1 + 1 + 1 + 6 + 1);
}

// Pending spends are taken off the balance before a new item is judged. Of 100, the first transfer
// takes 60 + 10 and leaves 30. A cost of 31 is then refused, while exactly 30 is accepted and
// leaves nothing.
TEST(MempoolAdmission, SpendableCountsPendingSpends) {
    Env e;
    testing::set_balance(*e.store, e.a.addr, 100);
    ASSERT_TRUE(
        add_pending(*e.store, PoolKind::Tx, testing::transfer_raw(e.a, e.b.addr, 60, 10, 1)));
    EXPECT_TRUE(spendable_balance(*e.store, e.a.addr) == 30);
    auto too_much =
        add_pending(*e.store, PoolKind::Tx, testing::transfer_raw(e.a, e.b.addr, 21, 10, 2));
    EXPECT_EQ(too_much.error(), "insufficient balance (mempool)");
    // Nonce 2 is used again here because the refused transfer did not take it.
    EXPECT_EQ(add_pending(*e.store, PoolKind::Tx, testing::transfer_raw(e.a, e.b.addr, 20, 10, 2)),
              Admission::Added);
    // A message's fee is a spend too.
    EXPECT_EQ(
        add_pending(*e.store, PoolKind::Pub, testing::pub_raw(e.a, "room", "x", 1, 3)).error(),
        "insufficient balance (mempool)");
    // With nothing left to spend, a message with a zero fee still gets in. Its nonce is 3 again,
    // since the refused message left no trace.
    EXPECT_EQ(add_pending(*e.store, PoolKind::Pub, testing::pub_raw(e.a, "room", "x", 0, 3)),
              Admission::Added);
}

// An identical item is recognised only after its nonce has been accepted, so a plain resend
// normally ends in a nonce error and not in AlreadyPending.
TEST(MempoolAdmission, IdenticalItem) {
    Env e;
    Bytes t1 = testing::transfer_raw(e.a, e.b.addr, 1, 1, 1);
    Bytes t2 = testing::transfer_raw(e.a, e.b.addr, 1, 1, 2);
    Bytes t3 = testing::transfer_raw(e.a, e.b.addr, 1, 1, 3);
    for (const Bytes& t : {t1, t2, t3})
        ASSERT_EQ(add_pending(*e.store, PoolKind::Tx, t), Admission::Added);
    // The pending copy already counts toward the expected nonce.
    EXPECT_EQ(add_pending(*e.store, PoolKind::Tx, t2).error(), "bad nonce: expected 4, got 2");

    // With a gap in the sender's pending nonces the newest item's nonce is expected again.
    ASSERT_TRUE(mempool_evict(*e.store, PoolKind::Tx, t1));
    // Nonces 2 and 3 remain after the eviction, and 3 is what the pool expects next. Resending t3
    // therefore passes the nonce check, is found to be pending already, and must leave the store
    // as it was.
    auto before = dump_all(*e.store);
    EXPECT_EQ(add_pending(*e.store, PoolKind::Tx, t3), Admission::AlreadyPending);
    EXPECT_EQ(dump_all(*e.store), before);
}

TEST(MempoolAdmission, PostToUnownedChannelFromAnySender) {
    Env e;
    EXPECT_EQ(add_pending(*e.store, PoolKind::Pub, testing::pub_raw(e.a, "free", "x", 1, 1)),
              Admission::Added);
    EXPECT_EQ(add_pending(*e.store, PoolKind::Pub, testing::pub_raw(e.b, "free", "y", 1, 1)),
              Admission::Added);
    // The pool records no owner.
    EXPECT_EQ(channel_owner_of(*e.store, as_bytes("free")), std::nullopt);
    // A stored owner of another length is treated as no owner.
    ASSERT_TRUE(e.store->state_put(StateKey::channel_owner(as_bytes("odd")), Bytes(31, 7)));
    // The stored owner has 31 bytes where an address has 32. If it counted as an owner, this post
    // would be refused as one by a non-owner. The nonce is 2 because a's post to "free" is still
    // pending.
    EXPECT_EQ(add_pending(*e.store, PoolKind::Pub, testing::pub_raw(e.a, "odd", "x", 1, 2)),
              Admission::Added);
}

TEST(MempoolPerAddressCap, EvictsOnlyForStrictlyHigherRate) {
    Env e;
    testing::set_balance(*e.store, e.a.addr, 1000000);
    // 50 transfers with fee 10 (rate 10 x 10^6 / 203), the 20th with fee 9, the lowest.
    std::vector<Bytes> items;
    for (uint64_t n = 1; n <= MEMPOOL_PER_ADDR_MAX; ++n) {
        // All these transfers have the same length, so comparing fee per byte comes down to
        // comparing fees. The single fee of 9, at nonce 20, makes that item the only candidate for
        // eviction.
        items.push_back(testing::transfer_raw(e.a, e.b.addr, 1, n == 20 ? 9 : 10, n));
        ASSERT_EQ(add_pending(*e.store, PoolKind::Tx, items.back()), Admission::Added);
    }
    auto before = dump_all(*e.store);
    // A fee of 9 only equals the lowest rate, and a tie evicts nothing. Otherwise equal items
    // could keep pushing each other out.
    auto equal =
        add_pending(*e.store, PoolKind::Tx, testing::transfer_raw(e.a, e.b.addr, 1, 9, 51));
    EXPECT_EQ(equal.error(), "per-address mempool limit (global)");
    EXPECT_EQ(dump_all(*e.store), before);

    // A public message of the same sender is counted against the same cap.
    auto pub = add_pending(*e.store, PoolKind::Pub, testing::pub_raw(e.a, "room", "x", 1, 51));
    // The public list is empty, so only a cap counted over all lists can refuse this. Its fee of 1
    // for 163 bytes is also below the lowest pending rate of 9 for 203, so it cannot evict.
    EXPECT_EQ(pub.error(), "per-address mempool limit (global)");

    // Nonce 51 is still free after the two refusals, and a fee of 10 beats the lowest rate.
    Bytes better = testing::transfer_raw(e.a, e.b.addr, 1, 10, 51);
    ASSERT_EQ(add_pending(*e.store, PoolKind::Tx, better), Admission::Added);
    auto list = get_pending(*e.store, PoolKind::Tx);
    ASSERT_EQ(list.size(), MEMPOOL_PER_ADDR_MAX);
    // One item left and one came in, so the sender stays exactly at the cap.
    EXPECT_EQ(mempool_sender_counts(*e.store)[e.a.addr], MEMPOOL_PER_ADDR_MAX);
    // Index 19 is the item with nonce 20, the one with fee 9.
    for (const auto& p : list) EXPECT_NE(p.raw, items[19]);
    EXPECT_EQ(list.back().raw, better);
    // Other senders are not limited by a's items.
    EXPECT_EQ(add_pending(*e.store, PoolKind::Tx, testing::transfer_raw(e.b, e.a.addr, 1, 1, 1)),
              Admission::Added);
}

// A pool at the global cap: `filler` undecodable entries in the private list plus the given
// decodable items of b in the transfer list.
void fill_pool(Env& e, uint64_t filler, const std::vector<Bytes>& decodable) {
    // The lists are written directly, without any admission check, which is how undecodable
    // entries get into the pool. The caller must choose the filler so that filler and decodable
    // items together make exactly MEMPOOL_CAP.
    std::vector<PendingItem> junk(filler, PendingItem{0, Bytes{0xee}});
    ASSERT_TRUE(put_pending(*e.store, PoolKind::Priv, junk));
    std::vector<PendingItem> txs;
    for (const Bytes& r : decodable) txs.push_back({0, r});
    ASSERT_TRUE(put_pending(*e.store, PoolKind::Tx, txs));
    ASSERT_EQ(mempool_count(*e.store), MEMPOOL_CAP);
}

TEST(MempoolGlobalCap, RefusalsAndEviction) {
    {
        SCOPED_TRACE("only undecodable items: no victim");
        Env e;
        fill_pool(e, MEMPOOL_CAP, {});
        auto before = dump_all(*e.store);
        // An undecodable item has no fee rate to compare, so it is never picked as the victim.
        // Even a fee of 100 finds nothing to replace.
        auto r =
            add_pending(*e.store, PoolKind::Tx, testing::transfer_raw(e.a, e.b.addr, 1, 100, 1));
        EXPECT_EQ(r.error(), "mempool full");
        EXPECT_EQ(dump_all(*e.store), before);
        // Undecodable items count for nobody: a's nonce and spendable are untouched.
        EXPECT_EQ(mempool_next_nonce(*e.store, e.a.addr), 1u);
        EXPECT_TRUE(spendable_balance(*e.store, e.a.addr) == 1000);
    }
    Env e;
    // The cheaper item is stored behind the dearer one, so the victim has to be found by its rate;
    // taking the front of the list would remove the wrong item.
    Bytes victim = testing::transfer_raw(e.b, e.a.addr, 1, 5, 1);
    Bytes other = testing::transfer_raw(e.b, e.a.addr, 1, 9, 2);
    fill_pool(e, MEMPOOL_CAP - 2, {other, victim});
    auto before = dump_all(*e.store);
    // A fee of 5 ties with the victim's at the same length, so the newcomer is refused and the
    // store stays unchanged.
    auto same = add_pending(*e.store, PoolKind::Tx, testing::transfer_raw(e.a, e.b.addr, 1, 5, 1));
    EXPECT_EQ(same.error(), "mempool full; fee/byte too low");
    EXPECT_EQ(dump_all(*e.store), before);

    // A fee of 6 is above the victim's 5 but below the 9 of the other item, so just one of them
    // can be replaced. The total stays at the cap.
    Bytes better = testing::transfer_raw(e.a, e.b.addr, 1, 6, 1);
    ASSERT_EQ(add_pending(*e.store, PoolKind::Tx, better), Admission::Added);
    EXPECT_EQ(mempool_count(*e.store), MEMPOOL_CAP);
    // Victim and newcomer share the list: it holds the newcomer and not the victim.
    EXPECT_EQ(get_pending(*e.store, PoolKind::Tx),
              (std::vector<PendingItem>{{0, other}, {0, better}}));
}

// The victim is searched for across all lists, not just the newcomer's. The public message pays no
// fee, so a transfer with fee 1 outbids it, and it must disappear from the public list while the
// private list keeps its length.
TEST(MempoolGlobalCap, VictimOfAnotherListIsRemovedFromIt) {
    Env e;
    Bytes low_pub = testing::pub_raw(e.b, "room", "x", 0, 1);
    // One place is left free for the public message, which brings the pool to exactly the cap.
    std::vector<PendingItem> junk(MEMPOOL_CAP - 1, PendingItem{0, Bytes{0xee}});
    ASSERT_TRUE(put_pending(*e.store, PoolKind::Priv, junk));
    ASSERT_TRUE(put_pending(*e.store, PoolKind::Pub, {{3, low_pub}}));
    Bytes t = testing::transfer_raw(e.a, e.b.addr, 1, 1, 1);
    ASSERT_EQ(add_pending(*e.store, PoolKind::Tx, t), Admission::Added);
    EXPECT_TRUE(get_pending(*e.store, PoolKind::Pub).empty());
    EXPECT_EQ(get_pending(*e.store, PoolKind::Tx).size(), 1u);
    EXPECT_EQ(get_pending(*e.store, PoolKind::Priv).size(), MEMPOOL_CAP - 1);
}

// Lists of the older stored form (whole lists under their meta keys, with heights or bare
// byte strings) are converted once at loading: the items keep their order and heights (bare
// ones take the last height), the old keys go, and a reopened store reads the same pool from
// the records alone, with new items after them.
TEST(MempoolLists, OlderFormsAreConvertedOnceAtLoading) {
    struct Case {
        const char* name;
        bool bare;
    };
    for (const Case c : {Case{"with heights", false}, Case{"bare byte strings", true}}) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const std::string path = dir.file("db");
        const Key a = Key::from_byte(0x0a), b = Key::from_byte(0x0b);
        const Bytes t1 = testing::transfer_raw(b, a.addr, 1, 1, 1);
        const Bytes t2 = testing::transfer_raw(b, a.addr, 1, 1, 2);
        const Bytes p1 = testing::pub_raw(a, "room", "x", 1, 1);
        const Bytes junk{1, 2, 3};  // undecodable items are kept as they were
        const std::vector<PendingItem> tx{{3, t1}, {4, t2}}, pub{{5, p1}, {6, junk}};
        // The bare form stores only the raw bytes, so the heights 3 to 6 given above are lost on
        // encoding.
        auto encode = [&](const std::vector<PendingItem>& items) {
            if (!c.bare) return encode_pending_items(items);
            std::vector<Bytes> raws;
            for (const PendingItem& it : items) raws.push_back(it.raw);
            return encode_byte_lists(raws);
        };
        // This gives the list expected after loading: unchanged for the form with heights, and
        // with every height set to 7, the last height stored below, for the bare form.
        auto heights = [&](std::vector<PendingItem> items) {
            if (c.bare)
                for (PendingItem& it : items) it.height = 7;
            return items;
        };
        {
            // The block ends the first store before the same path is opened again, so the second
            // one can know only what was written to disk.
            auto store = Storage::open(path);
            // The last height must be stored before the pool is first read, because the conversion
            // gives it to the bare items.
            testing::set_last_height(*store, 7);
            testing::set_balance(*store, a.addr, 1000);
            testing::set_balance(*store, b.addr, 1000);
            ASSERT_TRUE(store->put(CF_META, as_bytes(META_PENDING_TX), encode(tx)));
            ASSERT_TRUE(store->put(CF_META, as_bytes(META_PENDING_PUB), encode(pub)));
            // The old lists are in place before this first read, and what comes back is already
            // the converted pool.
            EXPECT_EQ(get_pending(*store, PoolKind::Tx), heights(tx));
            EXPECT_EQ(get_pending(*store, PoolKind::Pub), heights(pub));
            EXPECT_EQ(mempool_next_nonce(*store, b.addr), 3u);
            // The private key was never written, so it is simply absent; the other two must have
            // been removed by the conversion.
            for (auto k : {META_PENDING_TX, META_PENDING_PUB, META_PENDING_PRIV})
                EXPECT_EQ(store->get(CF_META, as_bytes(k)).value(), std::nullopt) << k;
            // This reads the stored records themselves, so it shows that the conversion was
            // written out and not just held in memory.
            auto stored = read_stored_pool(*store);
            ASSERT_TRUE(stored) << stored.error();
            EXPECT_EQ(stored->tx, heights(tx));
            EXPECT_EQ(stored->pub, heights(pub));
        }
        auto store = Storage::open(path);
        EXPECT_EQ(get_pending(*store, PoolKind::Tx), heights(tx));
        const Bytes t3 = testing::transfer_raw(b, a.addr, 1, 1, 3);
        ASSERT_EQ(add_pending(*store, PoolKind::Tx, t3), Admission::Added);
        // The pool is flushed before its records are read, so that the comparison below covers the
        // new transfer as well.
        testing::flush_pool(*store);
        auto stored = read_stored_pool(*store);
        ASSERT_TRUE(stored) << stored.error();
        std::vector<PendingItem> want = heights(tx);
        // The reopened store still has last height 7, so the new transfer gets it and goes behind
        // the converted items.
        want.push_back({7, t3});
        EXPECT_EQ(stored->tx, want);
    }
}

// Three stray bytes are no valid list. Reading gives an empty list instead of an error, and the
// next admission works as if nothing had been stored.
TEST(MempoolLists, UndecodableListReadsEmptyAndIsReplaced) {
    Env e;
    ASSERT_TRUE(e.store->put(CF_META, as_bytes(META_PENDING_PUB), Bytes{1, 2, 3}));
    EXPECT_TRUE(get_pending(*e.store, PoolKind::Pub).empty());
    Bytes p = testing::pub_raw(e.a, "room", "x", 1, 1);
    ASSERT_EQ(add_pending(*e.store, PoolKind::Pub, p), Admission::Added);
    EXPECT_EQ(get_pending(*e.store, PoolKind::Pub), (std::vector<PendingItem>{{0, p}}));
}

// Eight senders admit at the same time, one thread each. Every sender has its own key, so no
// thread depends on the nonces of another, and an item that is lost or refused shows up in the
// totals.
TEST(MempoolConcurrency, ParallelAdmissionsLoseNothing) {
    TempStore store;
    constexpr int THREADS = 8;
    constexpr uint64_t PER_THREAD = 12;
    std::vector<Key> keys;
    std::vector<std::vector<Bytes>> items(THREADS);
    // The items are built and signed before any thread starts, so the threads do little but admit
    // and the admissions overlap as much as possible.
    for (int t = 0; t < THREADS; ++t) {
        keys.push_back(Key::from_byte(static_cast<uint8_t>(0x40 + t)));
        testing::set_balance(*store, keys[t].addr, 1000);
        for (uint64_t n = 1; n <= PER_THREAD; ++n) {
            // Each thread mixes the three lists, so every list is contended.
            switch (n % 3) {
                case 0:
                    items[t].push_back(testing::transfer_raw(keys[t], keys[0].addr, 1, 1, n));
                    break;
                case 1:
                    items[t].push_back(testing::pub_raw(keys[t], "room", "x", 1, n));
                    break;
                default:
                    items[t].push_back(testing::priv_raw(keys[t], 8, 1, n));
                    break;
            }
        }
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The index t is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&, t] {
            // A thread must send its items in nonce order, since each one is accepted only as the
            // sender's next nonce.
            for (uint64_t n = 1; n <= PER_THREAD; ++n) {
                const Bytes& raw = items[t][n - 1];
                // The choice of list has to match the switch that built the items: n = 3 is a
                // transfer, n = 4 a public message, n = 5 a private one.
                auto r = n % 3 == 0   ? add_pending(*store, PoolKind::Tx, raw)
                         : n % 3 == 1 ? add_pending(*store, PoolKind::Pub, raw)
                                      : add_pending(*store, PoolKind::Priv, raw);
                if (!r || *r != Admission::Added) failures.fetch_add(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // That is 8 * 12 = 96 items over the three lists.
    EXPECT_EQ(mempool_count(*store), THREADS * PER_THREAD);
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(mempool_next_nonce(*store, keys[t].addr), PER_THREAD + 1);
    }
    // Each sender's items keep their admission order within a list.
    auto txs = get_pending(*store, PoolKind::Tx);
    for (int t = 0; t < THREADS; ++t) {
        std::vector<Bytes> own;
        for (const auto& p : txs) {
            // Bytes 33 to 64 of a transfer hold the sender's address, which is enough to pick out
            // this sender's items without decoding them.
            if (keys[t].addr == H256::from_slice(ByteView(p.raw).subspan(33, 32))) {
                own.push_back(p.raw);
            }
        }
        std::vector<Bytes> expected;
        // Transfers are the items with nonces 3, 6, 9 and 12. Those of different senders may
        // interleave in any way, but each sender's own must stay in this order.
        for (uint64_t n = 3; n <= PER_THREAD; n += 3) expected.push_back(items[t][n - 1]);
        EXPECT_EQ(own, expected);
    }
}

TEST(MempoolTransaction, AdmissionDuringAnotherThreadsBlockIsRefused) {
    Env e;
    Bytes mine = testing::transfer_raw(e.a, e.b.addr, 1, 1, 1);
    Bytes theirs = testing::transfer_raw(e.b, e.a.addr, 1, 1, 1);
    // The transaction belongs to the thread that opens it. That thread can still admit items,
    // while writes from another thread are refused until the commit.
    auto guard = begin_block_txn(*e.store);
    ASSERT_TRUE(guard);
    // The applying thread admits into its own transaction.
    ASSERT_EQ(add_pending(*e.store, PoolKind::Tx, mine), Admission::Added);
    // The result starts out as a success, so the refusal checked below can only have come from the
    // other thread.
    AdmitResult other = Admission::Added;
    std::vector<PendingItem> seen;
    // The thread is joined in the same statement, so both results are complete before they are
    // read.
    std::thread([&] {
        other = add_pending(*e.store, PoolKind::Tx, theirs);
        seen = get_pending(*e.store, PoolKind::Tx);
    }).join();
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), TXN_WRITE_REFUSED);
    EXPECT_TRUE(seen.empty());  // the uncommitted admission is not visible elsewhere
    // The guard is moved into the commit and must not be used afterwards. Only now does the first
    // transfer become part of the committed pool; the refused one was not queued and does not turn
    // up later.
    ASSERT_TRUE(commit_block_txn(std::move(*guard)));
    EXPECT_EQ(get_pending(*e.store, PoolKind::Tx), (std::vector<PendingItem>{{0, mine}}));
}

}  // namespace
}  // namespace varnok
