/*
 * Exercises the stateless validation of blocks: roots recomputed from raw item bytes, the refusal
 * texts and which of two wins, the byte sums per list, and signature checking on several threads
 * against a sequential reference. A test fills a BlockSpec with decoded items, lets build() write
 * a block that agrees with itself, and compares outcome() with the expected text. Edits of the
 * spec are carried into the fees and roots, while edits of the built block leave everything else
 * as it was, so they break just the rule they aim at, or two rules whose order is in question.
 */
#include "block.h"

#include <gtest/gtest.h>

#include <functional>

#include "block_samples.h"
#include "canonical.h"
#include "crypto.h"
#include "emission.h"
#include "merkle.h"
#include "params.h"
#include "sig.h"
#include "wire.h"

namespace varnok {
namespace {

using namespace block_samples;

// In the built block txs[0] is the coinbase, so the two transfers are b.txs[1] and b.txs[2]. The
// fees add up to 100 + 200 + 300 + 400 = 1000. The rows below count on these positions and
// amounts.
BlockSpec small_valid_spec() {
    BlockSpec s;
    s.txs = {transfer(1, 100), transfer(2, 200)};
    s.msgs = {pub_msg(3, 300)};
    s.privs = {priv_msg(4, 400)};
    return s;
}

// Maps success to "ok", so that a passing block and a refusal can be compared as plain strings and
// a mismatch prints the refusal.
std::string outcome(const std::expected<void, std::string>& r) {
    return r ? std::string("ok") : r.error();
}

TEST(BlockRoots, CoinbaseOnlyBlock) {
    BlockSpec s;  // height 1, no items
    Block b = s.build();
    auto roots = recompute_merkle_roots_from_block(b);
    ASSERT_TRUE(roots.has_value()) << roots.error();
    // The root of a single id is that id itself, with no further hashing.
    EXPECT_EQ(roots->merkle_tx, id_v1(s.coinbase()));
    // An empty list has the hash of zero bytes as its root, not an all-zero value.
    EXPECT_EQ(roots->merkle_pub, sha256d(ByteView{}));
    EXPECT_EQ(roots->merkle_priv, sha256d(ByteView{}));
    EXPECT_EQ(outcome(validate_block_stateless(b)), "ok");
    // Exactly the first phase's reward and no fees.
    EXPECT_TRUE(s.coinbase().reward == 240 * COIN);
    EXPECT_TRUE(s.coinbase().fees == 0);
}

TEST(BlockRoots, RootsFollowItemLists) {
    BlockSpec s = small_valid_spec();
    Block b = s.build();
    auto roots = recompute_merkle_roots_from_block(b);
    ASSERT_TRUE(roots.has_value()) << roots.error();
    // The coinbase id is the first leaf, ahead of the transfers in block order.
    std::vector<H256> tx_ids = {id_v1(s.coinbase()), id_v1(s.txs[0]), id_v1(s.txs[1])};
    EXPECT_EQ(roots->merkle_tx, merkle_root_from_ids(tx_ids));
    EXPECT_EQ(roots->merkle_pub, id_v1(s.msgs[0]));
    EXPECT_EQ(roots->merkle_priv, id_v1(s.privs[0]));
    EXPECT_EQ(outcome(validate_block_stateless(b)), "ok");

    // Swapping two transfers changes the root; the header then no longer matches.
    std::swap(b.txs[1], b.txs[2]);
    auto swapped = recompute_merkle_roots_from_block(b);
    ASSERT_TRUE(swapped.has_value());
    EXPECT_NE(swapped->merkle_tx, roots->merkle_tx);
    // The coinbase stays in front and the fee sum does not depend on order, so no earlier rule
    // breaks and the stale root in the header is what gets reported.
    EXPECT_EQ(outcome(validate_block_stateless(b)), "merkle_tx mismatch (canonical)");
}

// One row per refusal, in checking order; rows that break two rules show which one wins.
TEST(BlockChecks, RefusalsInOrder) {
    struct Row {
        const char* name;
        // Makes a fresh block on each call, so the damage done for one run cannot reach the next.
        // The argument says whether to add the padding.
        std::function<Block(bool)> make;
        const char* want;
    };
    // Padded blocks carry enough extra signed transfers, without fees, to take the parallel
    // signature path; they must give the same texts.
    static const std::vector<TransferTx> padding = [] {
        std::vector<TransferTx> v;
        // Nonces from 1000000 up keep these ids apart from those of the rows, which use small
        // nonces, so the padding never causes a duplicate. The zero fee leaves the sums of the
        // overflow rows as they are.
        for (uint64_t i = 0; i < 64; ++i) v.push_back(transfer(1000000 + i, 0));
        return v;
    }();
    // The first edit changes decoded items before build(), so coinbase and roots follow it. The
    // second changes the finished block, whose coinbase and header then stay as written.
    auto with = [](std::function<void(BlockSpec&)> edit_spec,
                   std::function<void(Block&)> edit_block = nullptr) {
        // Captures by value, because both edits are parameters of the outer lambda and would be
        // gone by the time a row is run.
        return [=](bool padded) {
            BlockSpec s = small_valid_spec();
            // A row may pass nullptr for either edit; calling an empty std::function would throw.
            if (edit_spec) edit_spec(s);
            // Added after the edit, so a row that replaces txs still gets it. It is written behind
            // txs, so b.txs[1] and b.txs[2] remain the transfers of the row.
            if (padded) s.padding = padding;
            Block b = s.build();
            if (edit_block) edit_block(b);
            return b;
        };
    };
    // The signature ends each signed item, so this flips one bit of it and leaves length, tag and
    // other fields alone. The item still decodes, and the expected refusal is about the signature.
    auto corrupt_sig = [](Bytes& raw) { raw[raw.size() - 1] ^= 0x01; };

    const std::vector<Row> rows = {
        {"valid block", with(nullptr), "ok"},
        {"upper-case extra", with(nullptr, [](Block& b) { b.header.extra[7] = 'A'; }),
         "header.extra must be exactly 32 bytes of [0-9a-z]"},
        {"zero byte in extra", with(nullptr, [](Block& b) { b.header.extra[31] = 0; }),
         "header.extra must be exactly 32 bytes of [0-9a-z]"},
        {"bad extra beats a missing coinbase",
         with(nullptr,
              [](Block& b) {
                  // Two faults at once: the header text is looked at before the list of transfers,
                  // so the missing coinbase goes unmentioned.
                  b.header.extra[0] = '-';
                  b.txs.clear();
              }),
         "header.extra must be exactly 32 bytes of [0-9a-z]"},
        {"no coinbase", with(nullptr, [](Block& b) { b.txs.clear(); }), "no coinbase in block"},
        {"coinbase of 72 bytes", with(nullptr, [](Block& b) { b.txs[0].pop_back(); }),
         "bad coinbase bytes (must be wire v1)"},
        {"coinbase tagged as transfer", with(nullptr, [](Block& b) { b.txs[0][0] = 0x02; }),
         "bad coinbase bytes (must be wire v1)"},
        {"coinbase of 74 bytes", with(nullptr, [](Block& b) { b.txs[0].push_back(0); }),
         "coinbase trailing bytes"},
        {"bad coinbase beats a bad transfer",
         with(nullptr,
              [](Block& b) {
                  b.txs[0].push_back(0);
                  // Ten bytes cannot hold a transfer, yet the expected text is about the coinbase,
                  // which is decoded first.
                  b.txs[1].resize(10);
              }),
         "coinbase trailing bytes"},
        {"truncated transfer", with(nullptr, [](Block& b) { b.txs[2].resize(202); }),
         "bad transfer tx bytes"},
        {"coinbase where a transfer belongs",
         with(nullptr, [](Block& b) { b.txs.push_back(b.txs[0]); }), "bad transfer tx bytes"},
        {"transfer with a trailing byte", with(nullptr, [](Block& b) { b.txs[1].push_back(7); }),
         "tx trailing bytes"},
        {"bad transfer beats a bad public message",
         with(nullptr,
              [](Block& b) {
                  b.txs[2].push_back(7);
                  // Offset 65 is the channel length, after the tag (1), from_pubkey (32) and
                  // sender (32); offset 66 is the first character of the name.
                  b.msgs[0][65] = 0;
              }),
         "tx trailing bytes"},
        {"channel length zero", with(nullptr, [](Block& b) { b.msgs[0][65] = 0; }),
         "bad pub msg bytes"},
        {"upper-case channel", with(nullptr, [](Block& b) { b.msgs[0][66] = 'N'; }),
         "bad pub msg bytes"},
        {"public message with a trailing byte",
         with(nullptr, [](Block& b) { b.msgs[0].push_back(1); }), "pub msg trailing bytes"},
        {"bad public beats a bad private message",
         with(nullptr,
              [](Block& b) {
                  b.msgs[0].push_back(1);
                  b.priv_msgs[0].resize(100);
              }),
         "pub msg trailing bytes"},
        {"truncated private message", with(nullptr, [](Block& b) { b.priv_msgs[0].resize(244); }),
         "bad priv msg bytes"},
        {"private message tagged as public",
         with(nullptr, [](Block& b) { b.priv_msgs[0][0] = TAG_MSG_PUB; }), "bad priv msg bytes"},
        {"private message with a trailing byte",
         with(nullptr, [](Block& b) { b.priv_msgs[0].push_back(1); }), "priv msg trailing bytes"},
        {"transfer fees overflow", with([](BlockSpec& s) {
             // 2^127 + 2^127 is 2^128, one more than a u128 holds. total_fees() wraps to 0 + 300 +
             // 400 = 700, so the coinbase is well formed and the refusal must come from the
             // validator's own sum. The first transfer is unsigned, which shows that fees are
             // added before signatures are checked.
             s.txs = {transfer(1, HALF_U128, false), transfer(2, HALF_U128)};
         }),
         "tx fees overflow (u128)"},
        {"transfer fees overflow before public ones", with([](BlockSpec& s) {
             // Both lists overflow here, and the transfers are summed first.
             s.txs = {transfer(1, U128_MAX), transfer(2, 1)};
             s.msgs = {pub_msg(3, U128_MAX), pub_msg(4, 1)};
         }),
         "tx fees overflow (u128)"},
        {"an undecodable public message beats a transfer fee overflow",
         with(
             [](BlockSpec& s) {
                 // The extra byte on the message is found first, so the lists are decoded before
                 // the transfer fees are summed.
                 s.txs = {transfer(1, U128_MAX), transfer(2, 1)};
             },
             [](Block& b) { b.msgs[0].push_back(1); }),
         "pub msg trailing bytes"},
        {"public fees overflow", with([](BlockSpec& s) {
             s.msgs = {pub_msg(3, HALF_U128), pub_msg(4, HALF_U128)};
         }),
         "pub fees overflow (u128)"},
        {"private fees overflow", with([](BlockSpec& s) {
             s.privs = {priv_msg(4, U128_MAX), priv_msg(5, 1)};
         }),
         "priv fees overflow (u128)"},
        {"transfer and public sums overflow together", with([](BlockSpec& s) {
             // Each list fits on its own with 2^127; only adding the two sums passes the maximum.
             s.txs = {transfer(1, HALF_U128)};
             s.msgs = {pub_msg(3, HALF_U128)};
             s.privs = {};
         }),
         "total fees overflow (u128)"},
        {"the private sum tips the total over", with([](BlockSpec& s) {
             // (U128_MAX - 5) + 5 is exactly the maximum and still fits, so the private fee of 1
             // is what overflows.
             s.txs = {transfer(1, U128_MAX - 5)};
             s.msgs = {pub_msg(3, 5)};
             s.privs = {priv_msg(4, 1)};
         }),
         "total fees overflow (u128)"},
        {"fee overflow beats a wrong coinbase height",
         with(
             [](BlockSpec& s) {
                 s.txs = {transfer(1, U128_MAX), transfer(2, 1)};
             },
             [](Block& b) { b.header.height = 9; }),
         "tx fees overflow (u128)"},
        {"coinbase height differs from the header",
         with(nullptr, [](Block& b) { b.header.height = 2; }), "coinbase.height mismatch"},
        {"height mismatch beats a miner mismatch",
         with(nullptr,
              [](Block& b) {
                  // The coinbase was written for height 1 and for bob, so both header fields now
                  // disagree with it.
                  b.header.height = 2;
                  b.header.miner = alice().addr;
              }),
         "coinbase.height mismatch"},
        {"coinbase miner differs from the header",
         with(nullptr, [](Block& b) { b.header.miner = alice().addr; }),
         "coinbase.miner != header.miner"},
        {"reward one atom short",
         with(nullptr,
              [](Block& b) {
                  // An edit of the block sees only bytes, so the row builds the same spec again to
                  // get the decoded coinbase, changes one field and writes it back. The padding is
                  // absent from this copy but carries no fee, so the result suits the padded run
                  // as well.
                  auto s = small_valid_spec();
                  auto cb = s.coinbase();
                  cb.reward -= 1;
                  // enc_v1 appends, so the old 73 bytes must go first; otherwise the entry would
                  // hold 146 bytes and be refused for trailing bytes.
                  b.txs[0].clear();
                  enc_v1(cb, b.txs[0]);
              }),
         "coinbase.reward mismatch"},
        {"reward of the wrong phase",
         with([](BlockSpec& s) { s.height = 52561; },
              [](Block& b) {
                  auto s = small_valid_spec();
                  // Has to repeat the height set by the first edit. With the default of 1 the
                  // coinbase would break the height rule as well.
                  s.height = 52561;
                  auto cb = s.coinbase();
                  // 240 COIN is right at height 1 but must be refused at 52561, where another
                  // phase applies.
                  cb.reward = 240 * COIN;
                  b.txs[0].clear();
                  enc_v1(cb, b.txs[0]);
              }),
         "coinbase.reward mismatch"},
        {"fees omit the private message's fee",
         with(nullptr,
              [](Block& b) {
                  auto s = small_valid_spec();
                  auto cb = s.coinbase();
                  // Leaves 1000 - 400 = 600 in the coinbase while the items still add up to 1000.
                  cb.fees -= s.privs[0].fee;
                  b.txs[0].clear();
                  enc_v1(cb, b.txs[0]);
              }),
         "coinbase.fees mismatch total fees"},
        {"two identical transfers", with([](BlockSpec& s) {
             s.txs = {transfer(1, 100), transfer(1, 100)};
         }),
         "duplicate tx id"},
        {"duplicate transfers with bad signatures", with([](BlockSpec& s) {
             // Both transfers carry an all-zero signature, so this text shows that ids are
             // compared before signatures are checked.
             s.txs = {transfer(1, 100, false), transfer(1, 100, false)};
         }),
         "duplicate tx id"},
        {"transfers differing only in signature share an id", with([](BlockSpec& s) {
             // The signature is not part of the id: the signed and the unsigned form of one
             // transfer count as the same item.
             s.txs = {transfer(1, 100), transfer(1, 100, false)};
         }),
         "duplicate tx id"},
        {"duplicate transfers beat duplicate messages", with([](BlockSpec& s) {
             s.txs = {transfer(1, 100), transfer(1, 100)};
             s.msgs = {pub_msg(3, 300), pub_msg(3, 300)};
         }),
         "duplicate tx id"},
        {"two identical public messages", with([](BlockSpec& s) {
             s.msgs = {pub_msg(3, 300), pub_msg(3, 300)};
         }),
         "duplicate pub id"},
        {"duplicate public beats duplicate private", with([](BlockSpec& s) {
             s.msgs = {pub_msg(3, 300), pub_msg(3, 300)};
             s.privs = {priv_msg(4, 400), priv_msg(4, 400)};
         }),
         "duplicate pub id"},
        {"two identical private messages", with([](BlockSpec& s) {
             s.privs = {priv_msg(4, 400), priv_msg(4, 400)};
         }),
         "duplicate priv id"},
        {"an odd list and its last item repeated share a root, but not a block",
         with([](BlockSpec& s) {
             s.msgs = {pub_msg(3, 1), pub_msg(5, 1), pub_msg(5, 1)};
         }),
         "duplicate pub id"},
        {"wrong merkle_tx", with(nullptr, [](Block& b) { b.header.merkle_tx.bytes[0] ^= 1; }),
         "merkle_tx mismatch (canonical)"},
        {"wrong root beats a bad signature",
         with(nullptr,
              [&](Block& b) {
                  // This damage leaves the transfer decodable, so only the root changed on the
                  // next line stands between it and the signature check.
                  corrupt_sig(b.txs[1]);
                  b.header.merkle_tx.bytes[31] ^= 1;
              }),
         "merkle_tx mismatch (canonical)"},
        {"wrong merkle_tx beats wrong merkle_pub",
         with(nullptr,
              [](Block& b) {
                  b.header.merkle_tx = H256::zero();
                  b.header.merkle_pub = H256::zero();
              }),
         "merkle_tx mismatch (canonical)"},
        {"wrong merkle_pub", with(nullptr, [](Block& b) { b.header.merkle_pub = H256::zero(); }),
         "merkle_pub mismatch (canonical)"},
        {"wrong merkle_priv", with(nullptr, [](Block& b) { b.header.merkle_priv = H256::zero(); }),
         "merkle_priv mismatch (canonical)"},
        {"roots of empty lists must be the empty root",
         with([](BlockSpec& s) { s.privs.clear(); },
              [](Block& b) { b.header.merkle_priv = H256::zero(); }),
         "merkle_priv mismatch (canonical)"},
        // 158 + 4 + 1040 = 1202 bytes.
        {"public message of 1202 bytes",
         with([](BlockSpec& s) { s.msgs = {pub_msg(3, 300, 1040)}; }), "msg too large"},
        {"public message of 1201 bytes passes",
         with([](BlockSpec& s) { s.msgs = {pub_msg(3, 300, 1039)}; }), "ok"},
        {"an oversized public message beats a bad transfer signature",
         with([](BlockSpec& s) { s.msgs = {pub_msg(3, 300, 1040)}; },
              [&](Block& b) { corrupt_sig(b.txs[1]); }),
         "msg too large"},
        // 245 + 1357 = 1602 bytes.
        {"private message of 1602 bytes",
         with([](BlockSpec& s) { s.privs = {priv_msg(4, 400, 1357)}; }), "priv msg too large"},
        {"private message of 1601 bytes passes",
         with([](BlockSpec& s) { s.privs = {priv_msg(4, 400, 1356)}; }), "ok"},
        {"oversized public message beats oversized private", with([](BlockSpec& s) {
             s.msgs = {pub_msg(3, 300, 1040)};
             s.privs = {priv_msg(4, 400, 1357)};
         }),
         "msg too large"},
        {"bad transfer signature", with(nullptr, [&](Block& b) { corrupt_sig(b.txs[2]); }),
         "tx bad signature"},
        {"transfer sender is not the key's address", with([](BlockSpec& s) {
             s.txs[0].from = bob().addr;
             // Signed after the sender was changed, so the signature matches the content. What
             // fails is that the address does not belong to the key.
             sign(s.txs[0], alice().seed);
         }),
         "tx bad signature"},
        {"bad public signature", with(nullptr, [&](Block& b) { corrupt_sig(b.msgs[0]); }),
         "msg bad signature"},
        {"public message signed by a key of another address", with([](BlockSpec& s) {
             s.msgs[0].sender = bob().addr;
             // As with the transfer above, the signature itself covers the altered sender; the
             // refusal comes from the address.
             sign(s.msgs[0], alice().seed);
         }),
         "msg bad signature"},
        {"bad private signature", with(nullptr, [&](Block& b) { corrupt_sig(b.priv_msgs[0]); }),
         "privmsg bad signature"},
        {"transfer signature failure is reported before message failures",
         with(nullptr,
              [&](Block& b) {
                  // One item of each list is damaged, the private message first, to show that the
                  // report follows the order of the lists and not that of the edits.
                  corrupt_sig(b.priv_msgs[0]);
                  corrupt_sig(b.msgs[0]);
                  corrupt_sig(b.txs[2]);
              }),
         "tx bad signature"},
        {"public signature failure before private",
         with(nullptr,
              [&](Block& b) {
                  corrupt_sig(b.priv_msgs[0]);
                  corrupt_sig(b.msgs[0]);
              }),
         "msg bad signature"},
    };
    // Each row runs without and with the 64 extra transfers, and each block is validated with the
    // default thread count, with 1 and with 4. The text must be the same each time.
    for (bool padded : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (padded ? ", padded" : ""));
            Block b = row.make(padded);
            EXPECT_EQ(outcome(validate_block_stateless(b)), row.want);
            EXPECT_EQ(outcome(validate_block_stateless(b, 1)), row.want);
            EXPECT_EQ(outcome(validate_block_stateless(b, 4)), row.want);
        }
    }
}

// The per-list byte sums, at and just past their limits. Unsigned items show that the sum
// check passed when the next failure is a signature.
TEST(BlockChecks, ListByteSums) {
    struct Row {
        const char* name;
        // Signed items only; the 73 bytes of the coinbase count towards the same sum.
        size_t transfers;
        // Payload lengths, not message sizes. Each message adds 158 bytes of fixed fields and 4
        // for the channel "news", so a payload of 1039 makes 1201 bytes, the largest size a single
        // message may have.
        std::vector<size_t> msg_payloads;
        // Ciphertext lengths; 245 bytes of fixed fields come on top, so 1356 makes the 1601 bytes
        // that are still allowed for one private message.
        std::vector<size_t> priv_ciphertexts;
        const char* want;
    };
    // 73 + 20661 * 203 = 4194256 fits; one more transfer passes 4194304.
    const size_t fill_tx = 20661;
    // 2619 messages of 1201 bytes and one of 309 fill 3145728 exactly.
    std::vector<size_t> msgs_at_limit(2619, 1039);
    // 147 + 162 = 309 bytes, the rest that 2619 * 1201 = 3145419 leaves below the limit.
    msgs_at_limit.push_back(147);
    std::vector<size_t> msgs_over = msgs_at_limit;
    // One more byte in the last message brings the sum to 3145729, while each message stays within
    // its own limit.
    msgs_over.back() = 148;
    // 1309 private messages of 1601 bytes and one of 1443 fill 2097152 exactly.
    std::vector<size_t> privs_at_limit(1309, 1356);
    // 1198 + 245 = 1443 bytes, and 1309 * 1601 + 1443 = 2097152.
    privs_at_limit.push_back(1198);
    std::vector<size_t> privs_over = privs_at_limit;
    privs_over.back() = 1199;

    const std::vector<Row> rows = {
        {"transfers at most the limit", fill_tx, {}, {}, "tx bad signature"},
        {"one transfer too many", fill_tx + 1, {}, {}, "ΣTx bytes exceed limit"},
        {"transfer sum beats message sum", fill_tx + 1, msgs_over, {}, "ΣTx bytes exceed limit"},
        {"messages exactly at the limit", 0, msgs_at_limit, {}, "msg bad signature"},
        {"messages one byte over", 0, msgs_over, {}, "ΣMsg bytes exceed limit"},
        {"message sum beats private sum", 0, msgs_over, privs_over, "ΣMsg bytes exceed limit"},
        {"private messages exactly at the limit", 0, {}, privs_at_limit, "privmsg bad signature"},
        {"private messages one byte over", 0, {}, privs_over, "ΣPriv bytes exceed limit"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        BlockSpec s;
        // One counter runs through all three lists, so no two items in a block share a nonce and a
        // duplicate id cannot take the place of the expected text.
        uint64_t nonce = 1;
        for (size_t i = 0; i < row.transfers; ++i) s.txs.push_back(transfer(nonce++, 1, false));
        for (size_t len : row.msg_payloads) s.msgs.push_back(pub_msg(nonce++, 1, len, false));
        for (size_t len : row.priv_ciphertexts) {
            s.privs.push_back(priv_msg(nonce++, 1, len, false));
        }
        EXPECT_EQ(outcome(validate_block_stateless(s.build())), row.want);
    }
}

// Independent sequential reference: decode each signed item in order and verify it.
std::string reference_outcome(const Block& b) {
    // Starts at 1 because the coinbase carries no signature.
    for (size_t i = 1; i < b.txs.size(); ++i) {
        ByteView c(b.txs[i]);
        // The decoded value is used without a test, so each item passed in must decode. The first
        // failure returns at once, which fixes the order: transfers, then public messages, then
        // private ones.
        if (!verify_sig(*dec_v1<TransferTx>(c))) return "tx bad signature";
    }
    for (const auto& raw : b.msgs) {
        ByteView c(raw);
        if (!verify_sig(*dec_v1<PlainMsg>(c))) return "msg bad signature";
    }
    for (const auto& raw : b.priv_msgs) {
        ByteView c(raw);
        if (!verify_sig(*dec_v1<PrivMsg>(c))) return "privmsg bad signature";
    }
    return "ok";
}

// Damages chosen items of a large valid block and requires that validation names the same failure
// as reference_outcome, whatever the number of threads.
TEST(BlockChecks, ParallelSignaturesReportTheSequentialFirstFailure) {
    BlockSpec s;
    // Each list gets its own range of nonces, and the payloads and ciphertexts grow by a byte per
    // item, so the items differ in id and the messages also in size.
    for (uint64_t i = 0; i < 300; ++i) s.txs.push_back(transfer(i + 1, 10 + i));
    for (uint64_t i = 0; i < 80; ++i) s.msgs.push_back(pub_msg(1000 + i, 7, 20 + i));
    for (uint64_t i = 0; i < 60; ++i) s.privs.push_back(priv_msg(2000 + i, 3, 30 + i));
    const Block good = s.build();
    // The undamaged block has to pass first; otherwise a refusal below could have a cause other
    // than the damage.
    ASSERT_EQ(outcome(validate_block_stateless(good)), "ok");

    enum Kind { T, P, Q };
    // Three kinds of damage: a flipped signature bit, an S at or above the group order, and
    // a foreign public key, which breaks the sender's address.
    auto damage = [](Bytes& raw, int how) {
        // The signature is the last 64 bytes of all three kinds of signed item, so one helper
        // serves them all. Byte 1, changed further down, is the first byte of from_pubkey, right
        // after the tag. Length and tag stay intact, as reference_outcome needs.
        size_t sig_at = raw.size() - 64;
        if (how == 0) raw[sig_at + 5] ^= 0x80;
        if (how == 1) raw[raw.size() - 1] = 0xff;
        if (how == 2) raw[1] ^= 0x01;
    };
    struct Case {
        const char* name;
        // Kind of list and index within it, not counting the coinbase. An item should be named
        // once per case, since two flips of the same kind would cancel out.
        std::vector<std::pair<Kind, size_t>> bad;
    };
    // Counted through the lists in order, transfers are 0 to 299, public messages 300 to 379 and
    // private ones 380 to 439. In runs of 16, T 287 = 17 * 16 + 15 ends its run, while P 4 = 304 =
    // 19 * 16 starts one. Workers taking such runs would meet the later failure sooner, yet the
    // earlier one must be reported.
    const std::vector<Case> cases = {
        {"none", {}},
        {"last private only", {{Q, 59}}},
        {"first transfer and everything else", {{T, 0}, {P, 0}, {Q, 0}, {T, 299}}},
        {"last transfer behind many message failures",
         {{P, 0}, {P, 1}, {P, 40}, {Q, 0}, {Q, 30}, {T, 299}}},
        {"a chunk boundary", {{T, 16}, {T, 15}, {Q, 2}}},
        // Later failures that a worker meets sooner than the first one.
        {"late transfer, early-found messages",
         {{T, 287}, {P, 4}, {P, 20}, {P, 36}, {P, 52}, {Q, 4}, {Q, 20}}},
        {"late transfer among many", {{T, 255}, {T, 271}, {P, 0}, {P, 16}, {P, 32}, {Q, 0}}},
        {"messages before privates", {{Q, 0}, {Q, 1}, {P, 79}}},
        {"late public among private failures", {{Q, 10}, {P, 78}, {Q, 59}}},
        {"every item", {}},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(cases[c].name);
        Block b = good;
        auto bad = cases[c].bad;
        // The last row is empty in the table and filled here with the 300 transfers and the 80
        // public messages. New cases must go before it, and the counts must match the loops that
        // built the block.
        if (c + 1 == cases.size()) {
            for (size_t i = 0; i < 300; ++i) bad.push_back({T, i});
            for (size_t i = 0; i < 80; ++i) bad.push_back({P, i});
        }
        int how = 0;
        for (auto [kind, index] : bad) {
            // The + 1 steps over the coinbase at the front of txs.
            Bytes& raw = kind == T   ? b.txs[index + 1]
                         : kind == P ? b.msgs[index]
                                     : b.priv_msgs[index];
            // The kind of damage goes by position in the list: the first entry gets a flipped bit,
            // the second a changed S, the third a foreign key, the fourth a flipped bit again.
            damage(raw, how++ % 3);
        }
        // Worked out from the damaged bytes, so the table needs no expected texts.
        const std::string want = reference_outcome(b);
        if (!bad.empty()) {
            // Makes sure the damage took effect. If it had not, both sides would say "ok" and the
            // comparison would prove nothing.
            ASSERT_NE(want, "ok");
        }
        // Runs from a single thread up to 33. Each count is tried three times because the order in
        // which threads finish can differ between runs, and a wrong choice of failure may show in
        // only some of them.
        for (unsigned threads : {1u, 2u, 3u, 8u, 33u}) {
            for (int round = 0; round < 3; ++round) {
                EXPECT_EQ(outcome(validate_block_stateless(b, threads)), want)
                    << threads << " threads";
            }
        }
        // Once more with the default thread count, as callers that pass none would get it.
        EXPECT_EQ(outcome(validate_block_stateless(b)), want);
    }
}

}  // namespace
}  // namespace varnok
