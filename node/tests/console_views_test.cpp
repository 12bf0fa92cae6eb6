// The read-only menu items as functions over a fixture chain, scripted answers and captured
// output: balance and status, headers and block dumps (also of damaged records), the
// transaction viewer, balances, wallet operations, own channels and the peer views.
#include <gtest/gtest.h>

#include "chain_fixture.h"
#include "console_test_support.h"
#include "main/views.h"
#include "pool/pool.h"

namespace varnok {
namespace {

using testing::contains;
using testing::ScriptedConsole;

// One VRNK in atoms, 10^18. The constant fits 64 bits but its multiples soon do not: 235 * COIN is
// above 2^64, so amounts must be computed in Atoms.
constexpr Atoms COIN = 1000000000000000000ull;

// The chain comes from ChainFixture, and tests grow it with fund, extend and extend_n before they
// call an item. The helpers differ by the item's signature: run is for items that take the chain
// alone, run_for for those that also take an address. Each call uses a new console, so the
// returned text holds the output of one call and can be compared as a whole or counted by line.
class ConsoleViews : public testing::ChainFixture {
protected:
    std::string balance_of(const H256& addr) {
        ScriptedConsole io;
        item_balance(io.c, *chain_, addr);
        return io.out();
    }

    // The error stream is handed back only when asked for. With console set to true the item
    // believes it writes to a terminal and leaves out its machine lines.
    std::string run(void (*item)(Console&, Chain&), std::string answers, std::string* err = nullptr,
                    bool console = false) {
        ScriptedConsole io(std::move(answers));
        io.is_console = console;
        item(io.c, *chain_);
        if (err) *err = io.err();
        return io.out();
    }

    std::string run_for(void (*item)(Console&, Chain&, const H256&), const H256& addr,
                        std::string answers, bool console = false) {
        ScriptedConsole io(std::move(answers));
        io.is_console = console;
        item(io.c, *chain_, addr);
        return io.out();
    }
};

TEST_F(ConsoleViews, BalanceSplitsAvailablePendingAndLocked) {
    // An address the chain has never seen has zero balances, and the pending and locked lines are
    // left out when there is nothing to show.
    EXPECT_EQ(balance_of(bob_.addr), "Available (>= 7/7 conf): 0 VRNK\nBalance (total): 0 VRNK\n");
    fund(alice_);
    // The block that holds the transfer counts as its first confirmation, so 6 more are needed for
    // 7. Five more blocks leave 1 to go, and the sixth makes the 1.5 VRNK available.
    extend({{testing::transfer_raw(alice_, bob_.addr, COIN + COIN / 2, COIN / 100, 1)}});
    EXPECT_EQ(balance_of(bob_.addr),
              "Available (>= 7/7 conf): 0 VRNK\n"
              "Pending confirmation (1..6/7 conf): 1.5 VRNK (at least 6 more blocks)\n"
              "Balance (total): 1.5 VRNK\n");
    extend_n(5);
    EXPECT_TRUE(contains(balance_of(bob_.addr), "1.5 VRNK (at least 1 more blocks)"));
    extend();
    EXPECT_EQ(balance_of(bob_.addr),
              "Available (>= 7/7 conf): 1.5 VRNK\nBalance (total): 1.5 VRNK\n");

    // A spend waiting in the pool lowers what is available, not the total.
    ASSERT_TRUE(add_pending(store(), PoolKind::Tx,
                            testing::transfer_raw(alice_, carol_.addr, 10 * COIN, COIN, 2)));
    // Alice had one reward of 240 and paid 1.5 plus a fee of 0.01, which leaves 238.49. The
    // waiting transfer holds back 10 plus its fee of 1, so 227.49 is available.
    EXPECT_EQ(balance_of(alice_.addr),
              "Available (>= 7/7 conf): 227.49 VRNK\nBalance (total): 238.49 VRNK\n");
}

TEST_F(ConsoleViews, PendingTransfersTakeTheNearestConfirmation) {
    fund(alice_);
    // A transfer to oneself moves the amount from available to pending until it is confirmed. The
    // fee is 0, so Alice's total stays 240.
    extend({{testing::transfer_raw(alice_, alice_.addr, 2 * COIN, 0, 1)}});  // to itself
    extend_n(2);
    extend({{testing::transfer_raw(alice_, alice_.addr, 3 * COIN, 0, 2)}});
    // Confirmations 4 and 1: pending is the sum, the nearer one needs 3 more blocks.
    TipSummary s = chain_tip_summary(*chain_, alice_.addr);
    // The first transfer's block has three blocks above it, so 4 confirmations and 3 to go; the
    // second has 1 and needs 6. The sum is 2 + 3 = 5, and the smaller wait is reported. Available
    // is 240 - 5 = 235.
    EXPECT_EQ(s.pending, 5 * COIN);
    EXPECT_EQ(s.pending_blocks, 3u);
    EXPECT_EQ(s.available, 235 * COIN);
}

TEST_F(ConsoleViews, LockedRewardShowsBlocksToMaturity) {
    extend({}, alice_.addr);
    // A reward unlocks once 100 blocks lie on top of its own: 60 are there, so 40 are missing.
    extend_n(60);
    EXPECT_EQ(balance_of(alice_.addr),
              "Available (>= 7/7 conf): 0 VRNK\n"
              "Locked (mining): 240 VRNK (at least 40 more blocks)\n"
              "Balance (total): 240 VRNK\n");
}

TEST_F(ConsoleViews, StatusAgainstPeerTips) {
    extend_n(3);
    H256 tip = chain_->tip_hash();
    std::string hash = h256_to_hex(tip);
    // The network height is the larger of the own height and the best peer's. A peer at 15 leaves
    // 15 - 3 = 12 blocks to load, while a peer at 1 does not pull the height below 3. With no peer
    // tip the own height stands in for the network's, and the node counts as synced.
    struct Case {
        std::optional<BestPeerTip> best;
        bool console;
        std::string lines;
        std::string machine;
    } cases[] = {
        {std::nullopt, false, "Height: 3/3\nSync:   synced\nNetwork tip source: unknown yet\n",
         "@@STATUS@@ local_height=3 network_height=3 blocks_left=0 synced=1 peer_tips=0 "
         "best_peer= hash=" +
             hash + "\n"},
        {BestPeerTip{"10.0.0.5:1111", 15, 2}, false,
         "Height: 3/15\nSync:   downloading, 12 blocks left\n"
         "Network tip source: 2 peers, best 10.0.0.5:1111\n",
         "@@STATUS@@ local_height=3 network_height=15 blocks_left=12 synced=0 peer_tips=2 "
         "best_peer=10.0.0.5:1111 hash=" +
             hash + "\n"},
        {BestPeerTip{"10.0.0.6:1111", 1, 1}, false,
         "Height: 3/3\nSync:   synced\nNetwork tip source: 1 peers, best 10.0.0.6:1111\n",
         "@@STATUS@@ local_height=3 network_height=3 blocks_left=0 synced=1 peer_tips=1 "
         "best_peer=10.0.0.6:1111 hash=" +
             hash + "\n"},
        {std::nullopt, true, "Height: 3/3\nSync:   synced\nNetwork tip source: unknown yet\n", ""},
    };
    for (const auto& k : cases) {
        testing::FakeNetwork net;
        net.best = k.best;
        ScriptedConsole io;
        io.is_console = k.console;
        item_status(io.c, *chain_, net);
        // The hash, target and version lines are the same in all cases and sit between the varying
        // lines and the machine line, which is empty for a terminal.
        std::string want = k.lines + "Hash:   " + hash +
                           "\nTarget: " + h256_to_hex(chain_->tip_meta().target) +
                           "\nVersion: 536870912\n" + k.machine;
        EXPECT_EQ(io.out(), want);
    }
}

TEST_F(ConsoleViews, BlockHeadersList) {
    extend_n(5);
    // The chain has six blocks, heights 0 to 5, fewer than the default of 20. An answer that is
    // not a number, is negative or overflows 64 bits therefore lists them all, as does the end of
    // input. A valid count takes the newest blocks but prints them in ascending order: "+2" gives
    // 4 and 5.
    struct Case {
        const char* answer;
        std::vector<uint64_t> heights;
    } cases[] = {
        {"\n", {0, 1, 2, 3, 4, 5}},
        {"abc\n", {0, 1, 2, 3, 4, 5}},
        {"-3\n", {0, 1, 2, 3, 4, 5}},
        {"+2\n", {4, 5}},
        {"1\n", {5}},
        {"", {0, 1, 2, 3, 4, 5}},
        {"99999999999999999999\n", {0, 1, 2, 3, 4, 5}},
    };
    for (const auto& k : cases) {
        std::string out = run(item_block_headers, k.answer);
        std::string listed;
        // Collects the heights in printed order. The marker is 11 characters long, and the height
        // runs from there to the next space.
        for (size_t p = out.find("--- block #"); p != std::string::npos;
             p = out.find("--- block #", p + 1)) {
            listed += out.substr(p + 11, out.find(' ', p + 11) - p - 11) + ",";
        }
        std::string want;
        for (uint64_t h : k.heights) want += std::to_string(h) + ",";
        EXPECT_EQ(listed, want) << k.answer;
    }
    std::string out = run(item_block_headers, "1\n");
    Block tip = chain_->tip_block();
    EXPECT_TRUE(
        contains(out, "\n--- block #5 ---\nhash:        " + h256_to_hex(tip.header.hash())));
    EXPECT_TRUE(contains(out, "\nversion:     536870912 (0x20000000)\n"));
    EXPECT_TRUE(contains(
        out, "\ntimestamp:   " + format_utc_time(static_cast<int64_t>(tip.header.timestamp)) +
                 " (unix=" + std::to_string(tip.header.timestamp) + ")\n"));
    std::string zeros_hex;
    for (int i = 0; i < 32; ++i) zeros_hex += "30";  // extra is 32 ASCII '0' bytes here
    EXPECT_TRUE(contains(out, "\nextra:       " + zeros_hex + "\n"));
    // Zero is a valid number, so it does not fall back to 20 but gets its own refusal.
    EXPECT_EQ(run(item_block_headers, "0\n"), "How many headers to show? [20]: N must be >= 1\n");
    // Height 0 must be the genesis block itself, so its hash is compared with a freshly made one.
    EXPECT_TRUE(
        contains(run(item_block_headers, "\n"),
                 "--- block #0 ---\nhash:        " + h256_to_hex(make_genesis().header.hash())));
}

TEST_F(ConsoleViews, BlockViewerDumpsItemsAndStopsAtDamage) {
    fund(alice_);
    // Messages take their nonces before the transfers of the same block.
    Bytes tx = testing::transfer_raw(alice_, bob_.addr, 3 * COIN, COIN / 10, 2);
    Bytes msg = testing::pub_raw(alice_, "news", "hello", 0, 1);
    H256 good = extend({{tx}, {msg}});
    uint64_t t = chain_->tip_height();

    std::string out = run(item_show_blocks, "1\n" + h256_to_hex(good) + "\n");
    // Ids are computed from decoded items, so the expected text depends on the same id_v1 the
    // chain uses.
    TransferTx dt = testing::decode_item<TransferTx>(tx);
    PlainMsg dm = testing::decode_item<PlainMsg>(msg);
    // The coinbase is entry 0 of the block's list, but transfers are numbered from 00 after it.
    EXPECT_TRUE(contains(
        out, "  [tx #00] " + h256_to_hex(alice_.addr) + " -> " + h256_to_hex(bob_.addr) +
                 "  amount=3 VRNK  fee=0.1 VRNK  nonce=2  id=" + h256_to_hex(id_v1(dt)) + "\n"));
    EXPECT_TRUE(contains(out, "  [msg #00] chan='news' from=" + h256_to_hex(alice_.addr) +
                                  " fee=0 VRNK nonce=1 id=" + h256_to_hex(id_v1(dm)) +
                                  " bytes=" + std::to_string(msg.size()) + "\n"));
    // Here the reward and the fees are printed apart, 240 and 0.1. The transaction viewer shows
    // their sum instead.
    EXPECT_TRUE(contains(out, "  [coinbase] miner=" + h256_to_hex(miner_.addr) +
                                  " reward=240 VRNK fees=0.1 VRNK height=" + std::to_string(t)));

    EXPECT_EQ(run(item_show_blocks, "0\n"),
              "Blocks:\n  1) Find by hash\n  2) Show by height range\n"
              "  0) Back\nChoice [2]: ");
    // A "0x" prefix is refused in this item, while the transaction viewer accepts one.
    EXPECT_TRUE(
        contains(run(item_show_blocks, "1\n0x" + h256_to_hex(good) + "\n"), "Invalid hex."));
    // 64 hex digits are a well-formed hash, so this reaches the lookup and fails there, not in the
    // parser.
    EXPECT_TRUE(contains(run(item_show_blocks, "1\n" + std::string(64, 'e') + "\n"),
                         "Block with this hash was not found."));

    // Ranges: reversed bounds, a start above the tip, both above the tip.
    auto listed = [&](const std::string& answers) {
        std::string o = run(item_show_blocks, answers);
        std::string l;
        for (size_t p = o.find("--- block #"); p != std::string::npos;
             p = o.find("--- block #", p + 1))
            l += o.substr(p + 11, o.find(' ', p + 11) - p - 11) + ",";
        return l;
    };
    // Reversed bounds are swapped, and the list is ascending either way.
    EXPECT_EQ(listed("2\n7\n3\n"), "3,4,5,6,7,");
    // An unknown choice falls back to 2, the range. A start above the tip with an empty end lists
    // the tip alone, but when both bounds lie above the tip nothing is listed.
    EXPECT_EQ(listed("x\n" + std::to_string(t + 5) + "\n\n"), std::to_string(t) + ",");
    EXPECT_EQ(listed("\n" + std::to_string(t + 5) + "\n" + std::to_string(t + 9) + "\n"), "");

    // Damaged records: a missing index entry, an index entry without a block, a block whose
    // transfer does not decode (a warning) and whose message does not decode (the range ends).
    ASSERT_TRUE(store().del_main_hash_at(2));
    H256 nowhere;
    nowhere.bytes.fill(0x77);
    ASSERT_TRUE(store().set_main_hash_at(3, nowhere));
    // A copy of the tip block serves as the damaged one. The changed nonce gives it another hash,
    // so storing it does not overwrite the real tip block.
    Block bad = chain_->tip_block();
    bad.header.nonce = 99;
    // Goes in at index 1, because index 0 is the coinbase, which must still decode for the dump to
    // get as far as the transfers.
    bad.txs.insert(bad.txs.begin() + 1, Bytes{0x02, 0x00});
    bad.msgs.insert(bad.msgs.begin(), Bytes{0x11, 0x01});
    // The hash covers the header alone, so the two broken entries do not affect it.
    H256 bad_hash = bad.header.hash();
    ASSERT_TRUE(store().put_block_by_hash(bad_hash, bad));
    ASSERT_TRUE(store().set_main_hash_at(4, bad_hash));
    std::string err;
    // The gaps at heights 2 and 3 are each reported in one line and the listing goes on. Height 4
    // prints a warning for the transfer and then fails on the message, which ends the range before
    // 5.
    out = run(item_show_blocks, "2\n2\n6\n", &err);
    EXPECT_TRUE(contains(out, "--- block #2 --- (no main hash)\n"));
    EXPECT_TRUE(
        contains(out, "--- block #3 --- (block_by_hash missing: " + std::string(64, '7') + ")\n"));
    EXPECT_EQ(err, "[WARN] bad transfer tx bytes (len=2)\n[ERR] bad pub msg bytes\n");
    EXPECT_TRUE(
        contains(out, "  [tx #01] "));  // the good transfer after the bad one keeps its number
    EXPECT_FALSE(contains(out, "--- block #5 ---"));
}

TEST_F(ConsoleViews, EmptyTransactionSetAndPaddedNumbers) {
    Block b;
    // A small version shows that the hex form is padded to eight digits.
    b.header.version = 1;
    ScriptedConsole io;
    ASSERT_TRUE(print_block_details(io.c, b));
    EXPECT_TRUE(contains(io.out(), "\nversion:     1 (0x00000001)\n"));
    EXPECT_TRUE(contains(io.out(), "\n(empty transaction set)\n"));
    // The first entry is taken as the coinbase, and one byte cannot decode as one. Unlike a bad
    // transfer, this is returned as an error and not just warned about.
    b.txs.push_back(Bytes{0x01});
    ScriptedConsole io2;
    EXPECT_EQ(print_block_details(io2.c, b).error(), "bad coinbase wire v1");
}

TEST_F(ConsoleViews, TransactionViewer) {
    fund(alice_);
    Bytes tx = testing::transfer_raw(alice_, bob_.addr, 5 * COIN, COIN / 2, 1);
    H256 id = id_v1(testing::decode_item<TransferTx>(tx));
    // Bob is made the miner of the block that pays him, so he gets two rows at one height and
    // their order can be checked.
    extend({{tx}}, bob_.addr);
    uint64_t t = chain_->tip_height();
    std::string when = format_utc_time(static_cast<int64_t>(chain_->tip_meta().timestamp));

    // Bob mined the block that pays him: the MINED row comes first.
    std::string bob_upper = h256_to_hex(bob_.addr);
    for (char& ch : bob_upper) ch = static_cast<char>(std::toupper(ch));
    // The address may have a "0x" prefix and capital letters. The empty line after it takes the
    // default count.
    std::string out = run(item_tx_viewer, "1\n0x" + bob_upper + "\n\n");
    CoinbaseTx cb = testing::decode_item<CoinbaseTx>(chain_->tip_block().txs[0]);
    std::string h = " h=" + std::to_string(t) + " time=" + when;
    // The mined amount includes the fees: 240 + 0.5 = 240.5. The fee shown for the coinbase itself
    // is 0.
    EXPECT_TRUE(contains(out, "(N): MINED" + h + " tx=0x" + h256_to_hex(id_v1(cb)) +
                                  " amount=240.5 fee=0\nIN   " + h + " tx=0x" + h256_to_hex(id) +
                                  " amount=5 fee=0.5\n"));
    // Alice also has the older reward from funding, so a count of 1 must leave the newest row, the
    // transfer.
    out = run(item_tx_viewer, "1\n" + h256_to_hex(alice_.addr) + "\n+1\n");
    EXPECT_TRUE(
        contains(out, "(N): OUT  " + h + " tx=0x" + h256_to_hex(id) + " amount=5 fee=0.5\n"));
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4);  // three menu lines and one row
    // A count of 0 finds nothing, even for an address that has transactions.
    EXPECT_TRUE(contains(run(item_tx_viewer, "1\n" + h256_to_hex(alice_.addr) + "\n0\n"),
                         "No transactions found.\n"));
    EXPECT_TRUE(contains(run(item_tx_viewer, "1\n" + h256_to_hex(carol_.addr) + "\n\n"),
                         "No transactions found.\n"));

    // Looked up by id, the block time is printed as plain Unix seconds, not as the formatted time
    // used in the rows.
    out = run(item_tx_viewer, "2\n" + h256_to_hex(id) + "\n");
    EXPECT_TRUE(contains(
        out, "): tx     : 0x" + h256_to_hex(id) + "\nblock  : " + std::to_string(t) +
                 "\ntime   : " + std::to_string(chain_->tip_meta().timestamp) +
                 "\ntype   : transfer\nfrom   : 0x" + h256_to_hex(alice_.addr) + "\nto     : 0x" +
                 h256_to_hex(bob_.addr) + "\namount : 5\nfee    : 0.5\n"));
    out = run(item_tx_viewer, "2\n" + h256_to_hex(id_v1(cb)) + "\n");
    EXPECT_TRUE(contains(out, "type   : coinbase\nfrom   : -\nto     : 0x" +
                                  h256_to_hex(bob_.addr) + "\namount : 240.5\nfee    : 0\n"));

    // A transfer only waiting in the pool is not on the chain.
    Bytes pending = testing::transfer_raw(alice_, carol_.addr, COIN, 0, 2);
    ASSERT_TRUE(add_pending(store(), PoolKind::Tx, pending));
    EXPECT_TRUE(
        contains(run(item_tx_viewer,
                     "2\n" + h256_to_hex(id_v1(testing::decode_item<TransferTx>(pending))) + "\n"),
                 "Transaction not found.\n"));

    // The choice is compared as a whole, so "12" is not read as 1.
    std::string err;
    EXPECT_TRUE(contains(run(item_tx_viewer, "12\n"), "Unknown choice\n"));
    // Text that is not hex and valid hex of the wrong length get different messages, both on the
    // error stream.
    run(item_tx_viewer, "1\nxyz\n", &err);
    EXPECT_EQ(err, "Error: invalid hex\n");
    run(item_tx_viewer, "2\nabcd\n", &err);
    EXPECT_EQ(err, "Error: expected 32 bytes of hex (64 characters)\n");
    // The end of input is an unknown choice here, not a default.
    EXPECT_EQ(run(item_tx_viewer, ""),
              "Transaction viewer:\n  1) Last N transactions by address\n"
              "  2) Search transaction by hash\nChoose [1/2]: Unknown choice\n");
}

TEST_F(ConsoleViews, AddressBalanceAndTopWallets) {
    fund(alice_);
    // The waiting transfer costs Alice 10 plus a fee of 1, so 240 - 11 = 229 is available while
    // the total stays 240. Carol, who would receive it, still has 0: pool entries add nothing to
    // the receiver.
    ASSERT_TRUE(add_pending(store(), PoolKind::Tx,
                            testing::transfer_raw(alice_, carol_.addr, 10 * COIN, COIN, 1)));
    std::string err;
    EXPECT_EQ(run(item_balances_top, "1\n" + h256_to_hex(carol_.addr) + "\n"),
              "Menu 13 \u2014 Balances/Top:\n  1) View wallet balance by address\n"
              "  2) View top N wallets\nChoose [1/2]: Enter address (32-byte hex): Address:    " +
                  h256_to_hex(carol_.addr) + "\nAvailable: 0\nTotal:    0\n");
    EXPECT_TRUE(contains(run(item_balances_top, " 1 \n" + h256_to_hex(alice_.addr) + "\n"),
                         "Available: 229\nTotal:    240\n"));
    // 24000 is 100 rewards of 240, none of them mature; the oldest needs one more block.
    EXPECT_TRUE(contains(run(item_balances_top, "1\n" + h256_to_hex(miner_.addr) + "\n"),
                         "Locked: 24000 (at least 1 more blocks)\nTotal:    24000\n"));

    std::string out = run(item_balances_top, "2\n3\n");
    // The address column is 64 characters wide, the length of a hex address: 7 for the word and 57
    // spaces.
    std::string header = "    #  " + std::string("Address") + std::string(57, ' ') +
                         "       Available          Locked           Total\n";
    EXPECT_TRUE(contains(out, header));
    // Rows are ordered by total, largest first, so the miner leads although nothing of it is
    // available.
    EXPECT_TRUE(contains(out, "    1  " + h256_to_hex(miner_.addr) +
                                  "               0           24000           24000\n"));
    EXPECT_TRUE(contains(out, "    2  " + h256_to_hex(alice_.addr) +
                                  "             229               0             240\n"));
    // Three menu lines, the header and two rows. Three wallets were asked for, but just two have a
    // balance; Carol's incoming transfer is still in the pool.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3 + 1 + 2);
    EXPECT_TRUE(contains(run(item_balances_top, "2\n0\n"), "The list is empty.\n"));
    // A count that is not a number takes the default, which is at least 2, since a second row
    // appears.
    EXPECT_TRUE(contains(run(item_balances_top, "2\nabc\n"), "    2  "));
    for (const char* bad : {"12\n", "0\n", "\n"}) {
        EXPECT_TRUE(contains(run(item_balances_top, bad), "Unknown choice\n")) << bad;
    }
    // Three hex digits do not make whole bytes, so this is reported as invalid hex and not as a
    // wrong length.
    run(item_balances_top, "1\n123\n", &err);
    EXPECT_EQ(err, "Error: invalid hex\n");
}

TEST_F(ConsoleViews, WalletOperations) {
    fund(alice_);
    // The two empty lines take the default choice, the mempool, and the default count.
    EXPECT_TRUE(contains(run_for(item_wallet_operations, alice_.addr, "\n\n"),
                         "This wallet has no operations waiting in the mempool.\n"));
    // Sender and receiver are the same, yet the list shows it as a single TX OUT row. The message
    // in the same block has the lower nonce.
    Bytes tx = testing::transfer_raw(alice_, alice_.addr, 2 * COIN, COIN / 4, 2);
    H256 tx_id = id_v1(testing::decode_item<TransferTx>(tx));
    extend({{tx}, {testing::pub_raw(alice_, "mine", "line\nbreak", 0, 1)}});
    uint64_t t = chain_->tip_height();
    std::string when = format_utc_time(static_cast<int64_t>(chain_->tip_meta().timestamp));
    std::string a = h256_to_hex(alice_.addr);
    std::string h = "[h=" + std::to_string(t) + "] [" + when + "] ";

    std::string out = run_for(item_wallet_operations, alice_.addr, "2\n\n");
    EXPECT_TRUE(contains(out,
                         "=== Wallet operations ===\n  1) Waiting in mempool (0 conf)\n"
                         "  2) Waiting for block confirmations (1..6/7 conf)\n"
                         "  3) Confirmed (>= 7/7 conf)\n  0) Back\nChoice [1]: "));
    // The block is the tip, so both rows have 1 of 7 confirmations, and the transfer comes before
    // the message. The line break in the text is printed as a backslash and an n, which keeps a
    // message on one row.
    EXPECT_TRUE(contains(out, "\nPending-confirmation operations (latest 2):\n" + h +
                                  "(1/7) TX OUT tx=" + h256_to_hex(tx_id) +
                                  " amount=2 fee=0.25 from=" + a + " to=" + a + "\n" + h +
                                  "(1/7) PUB chan='mine' fee=0 text=line\\nbreak\n"));
    // N = 0 still lists the first row.
    EXPECT_TRUE(contains(run_for(item_wallet_operations, alice_.addr, "2\n0\n"),
                         "(latest 1):\n" + h + "(1/7) TX OUT"));
    // Alice's own reward of block 1 is confirmed long ago.
    out = run_for(item_wallet_operations, alice_.addr, "3\n1\n");
    EXPECT_TRUE(contains(out, "\nLatest 1 operations (newest to oldest):\n[h=1] ["));
    // At tip height t block 1 has t confirmations, itself included, and the count is printed in
    // full even though 7 are enough.
    EXPECT_TRUE(contains(out, "(" + std::to_string(t) + "/7) COINBASE reward=240 fees=0\n"));
    // Six more blocks bring the two operations to 7 confirmations. They move from list 2, which is
    // then empty, to list 3, where transfers and messages no longer carry the counter.
    extend_n(6);
    out = run_for(item_wallet_operations, alice_.addr, "3\n2\n");
    EXPECT_TRUE(contains(out, "(newest to oldest):\n" + h + "TX OUT from=" + a + " to=" + a +
                                  " amount=2 fee=0.25\n" + h +
                                  "PUB chan='mine' fee=0 text=line\\nbreak\n"));
    EXPECT_TRUE(contains(run_for(item_wallet_operations, alice_.addr, "2\n\n"),
                         "No operations are currently in blocks but have not reached 7/7 "
                         "confirmations yet.\n"));
    EXPECT_TRUE(contains(run_for(item_wallet_operations, bob_.addr, "3\n\n"),
                         "This wallet has no confirmed operations yet.\n"));

    // Pool rows: newest admission first, transfers before messages at one height.
    ASSERT_TRUE(
        add_pending(store(), PoolKind::Tx, testing::transfer_raw(alice_, bob_.addr, COIN, 0, 3)));
    ASSERT_TRUE(
        add_pending(store(), PoolKind::Pub, testing::pub_raw(alice_, "mine", "\xff\xfe", 0, 4)));
    // "x" is no choice and falls back to 1, the mempool.
    out = run_for(item_wallet_operations, alice_.addr, "x\n\n");
    std::string mh = std::to_string(chain_->tip_height());
    EXPECT_TRUE(contains(out, "\nPending operations (latest 2 of 2):\nTX OUT mem_h=" + mh));
    // The message bytes are not valid UTF-8, so a placeholder is printed and raw bytes never reach
    // the output. mem_h is the tip height at which the entry was admitted.
    EXPECT_TRUE(contains(out, "    amount=1  fee=0\nPUB OUT mem_h=" + mh +
                                  " chan='mine' fee=0 \n    text=[binary]\n"));
    // Here a count of 0 really lists no rows, unlike the pending-confirmation list above, and the
    // header still gives the full number.
    EXPECT_TRUE(
        contains(run_for(item_wallet_operations, alice_.addr, "1\n0\n"), "(latest 0 of 2):\n"));
    // Choice 0 returns before the question about the count.
    EXPECT_EQ(run_for(item_wallet_operations, alice_.addr, "0\n").find("How many"),
              std::string::npos);
}

TEST_F(ConsoleViews, MyChannels) {
    fund(alice_);
    // On a pipe the begin and end markers are printed even with no channels, so a reader can tell
    // an empty list from a missing one. On a terminal they are left out.
    EXPECT_EQ(run_for(item_my_channels, alice_.addr, ""),
              "This wallet has no own channels yet.\n@@MY_CHANNELS_BEGIN@@\n@@MY_CHANNELS_END@@\n"
              "=== END MY CHANNELS ===\n");
    EXPECT_EQ(run_for(item_my_channels, alice_.addr, "", true),
              "This wallet has no own channels yet.\n=== END MY CHANNELS ===\n");

    extend({{}, {testing::pub_raw(alice_, "zeta", "old", 0, 1)}});
    uint64_t first = chain_->tip_height();
    // Two messages to zeta in one block test that the later one supplies the text, and that this
    // block replaces the older one as the last activity. The channel beta has a text that is not
    // valid UTF-8, and bobs belongs to another wallet.
    extend({{},
            {testing::pub_raw(alice_, "zeta", "first", 0, 2),
             testing::pub_raw(alice_, "zeta", "later", 0, 3),
             testing::pub_raw(alice_, "beta", "\xff", 0, 4),
             testing::pub_raw(bob_, "bobs", "not mine", 0, 1)}});
    uint64_t second = chain_->tip_height();
    extend({{}, {testing::pub_raw(alice_, "alpha", "one", 0, 5)}});
    (void)first;
    // A channel whose one message still waits in the pool is not listed; the name must not appear
    // below.
    ASSERT_TRUE(add_pending(store(), PoolKind::Pub, testing::pub_raw(alice_, "pend", "x", 0, 6)));
    std::string out = run_for(item_my_channels, alice_.addr, "");
    // Both lookups are dereferenced unchecked, which holds because the block at this height was
    // just added.
    std::string t2 = format_utc_time(static_cast<int64_t>(
        store().get_meta_or_absent(*store().get_main_hash_at_or_absent(second))->timestamp));
    std::string act = "block " + std::to_string(second) + " \u2022 " + t2;
    EXPECT_TRUE(
        out.starts_with("\n=== My channels ===\nChannels found: 3\n@@MY_CHANNELS_BEGIN@@\n"
                        "@@MY_CHANNEL_ROW@@ name_hex=" +
                        hex_of_text("alpha")));
    // On a pipe a machine row stands before the readable entry of the same channel, with name,
    // activity and text in hex.
    EXPECT_TRUE(contains(
        out,
        "@@MY_CHANNEL_ROW@@ name_hex=" + hex_of_text("beta") + " activity_hex=" + hex_of_text(act) +
            " last_text_hex=" + hex_of_text("[binary]") + "\n2. beta\n   Last activity: " + act +
            "\n   Last message: [binary]\n\n@@MY_CHANNEL_ROW@@ name_hex=" + hex_of_text("zeta")));
    EXPECT_TRUE(contains(out, "3. zeta\n   Last activity: " + act +
                                  "\n   Last message: later\n\n"
                                  "@@MY_CHANNELS_END@@\n=== END MY CHANNELS ===\n"));
    // These are the UTF-8 bytes of the bullet in the activity text: the hex is made from the
    // encoded bytes, not from code points.
    EXPECT_TRUE(contains(hex_of_text(act), "e280a2"));
    EXPECT_FALSE(contains(out, "bobs"));
    EXPECT_FALSE(contains(out, "pend"));
}

TEST(ConsolePeers, ConnectedNodesCountsDistinctIps) {
    testing::FakeNetwork none;
    ScriptedConsole io;
    item_connected_nodes(io.c, none);
    // With no peers the active and the total section have the same body, so it is built once and
    // used twice.
    std::string empty_section =
        "Outgoing: 0 (unique IPs: 0)\n  (none)\nIncoming:  0 (unique IPs: 0)\n  (none)\n";
    EXPECT_EQ(io.out(),
              "\n=== Connected nodes ===\n\n\u2014 Active (responded within \u226430s) \u2014\n" +
                  empty_section + "\n\u2014 Total open TCP \u2014\n" + empty_section +
                  "\nHint: if the Active section is empty, nodes have been silent for "
                  ">30s. You can increase the window in peers_live_snapshot().\n");

    testing::FakeNetwork net;
    // The first list holds incoming peers and the second outgoing ones. Two ports on one address
    // count as two connections but one IP.
    net.live = PeerLists{{"10.0.0.1:5000", "10.0.0.1:5001"}, {}};
    // [::1] and [0:0::1] are two spellings of one address, so four incoming entries give two
    // distinct IPs. A host name counts as an address of its own.
    net.all = PeerLists{{"10.0.0.1:5000", "10.0.0.1:5001", "[::1]:7", "[0:0::1]:8"},
                        {"host.example:1111", "10.0.0.9:1111"}};
    ScriptedConsole io2;
    item_connected_nodes(io2.c, net);
    // The window passed to the network must agree with the 30 seconds named in the section title.
    EXPECT_EQ(net.asked_window, 30u);
    EXPECT_TRUE(contains(io2.out(),
                         "Outgoing: 0 (unique IPs: 0)\n  (none)\nIncoming:  2 (unique IPs: 1)\n"
                         "  <- 10.0.0.1:5000\n  <- 10.0.0.1:5001\n"));
    EXPECT_TRUE(contains(io2.out(),
                         "Outgoing: 2 (unique IPs: 2)\n  -> host.example:1111\n"
                         "  -> 10.0.0.9:1111\nIncoming:  4 (unique IPs: 2)\n"));
}

TEST(ConsolePeers, PeerListsSubmenu) {
    testing::FakeNetwork net;
    // The answers alternate between a choice and its argument. In turn they save a peer, list it,
    // delete it, try to delete an unknown one, ban one, list the bans, fail to unban "x", unban
    // the real one and show the combined view. Two invalid choices, the exit and one unread line
    // follow.
    ScriptedConsole io(
        "2\n10.0.0.7\n1\n3\n10.0.0.7:1111\n3\nnone\n5\n9.9.9.9:1\n7\n6\nx\n6\n9.9.9.9:1\n"
        "4\n8\n\n0\n3\n");
    item_peer_lists(io.c, net);
    std::string out = io.out();
    EXPECT_TRUE(contains(out,
                         "IP or IP:port to save [default port 1111]: Saved priority IP added: "
                         "10.0.0.7:1111\n"));
    EXPECT_TRUE(
        contains(out, "\nSaved priority IP: 1\n  10.0.0.7:1111\nThese IPs are tried first"));
    EXPECT_TRUE(contains(out, "delete from saved list: Deleted from saved priority list.\n"));
    EXPECT_TRUE(contains(out, "This IP was not in saved priority list.\n"));
    EXPECT_TRUE(contains(out, "Banned IP: 9.9.9.9:1\n"));
    EXPECT_TRUE(contains(out, "\nBanned IP: 1\n  9.9.9.9:1\n"));
    EXPECT_TRUE(contains(out, "This IP was not banned.\n"));
    EXPECT_TRUE(contains(out, "Unbanned.\n"));
    // The saved list is empty again after the deletion. The second part comes from the fixed entry
    // in FakeNetwork, whose two zero times are printed as a dash.
    EXPECT_TRUE(contains(out,
                         "\nSaved priority IP: 0\n  (empty)\n\nSuccessful binary IP: 1\n"
                         "  1.1.1.1:1111 | ok=3 | fails_in_row=1 | last_ok=- | last_fail=-\n"));
    EXPECT_EQ(testing::count_of(out, "Invalid input.\n"), 2u);  // "8" and the empty line
    // "0" left the submenu: the "3" after it was not read here.
    EXPECT_EQ(io.s.in.reads(), 18u);
}

TEST(ConsolePeers, EmptyListsRefusedEditAndEndOfInput) {
    testing::FakeNetwork none;
    ScriptedConsole io("1\n2\n\n7\n");
    item_peer_lists(io.c, none);  // ends at the end of input
    std::string out = io.out();
    EXPECT_TRUE(contains(out, "\nSaved priority IP: 0\n  (empty)\n"));
    // The empty answer reaches save_peer, which refuses it. The item prints that error text and
    // stays in the submenu, since the 7 after it is still served.
    EXPECT_TRUE(contains(out, "[default port 1111]: Error: Invalid peer.\n"));
    EXPECT_TRUE(none.saved.empty());
    EXPECT_TRUE(contains(out, "\nBanned IP: 0\n  (empty)\n"));
    EXPECT_TRUE(io.s.in.ended());
}

// A long chain written straight into the store (blocks, metadata, index, tip), for the scans
// that walk the whole main chain.
class ConsoleLongChain : public testing::ChainFixture {
protected:
    // Writes the records directly and skips the chain's own block processing. An ASSERT that fails
    // here leaves just this helper, not the test, so the caller checks the tip height afterwards.
    void build(uint64_t n) {
        H256 parent = chain_->tip_hash();
        for (uint64_t i = 0; i < n; ++i) {
            testing::Body body;
            // Every hundredth block carries a message from Alice, with nonces 1, 2, 3 and so on.
            // As 100 % 7 is 2, the names run c0, c2, c4, c6, c1, c3, c5 and repeat, which gives
            // the seven channels that item 20 must find.
            if (i % 100 == 0)
                body.msgs.push_back(
                    testing::pub_raw(alice_, "c" + std::to_string(i % 7), "m", 0, i / 100 + 1));
            Block b = testing::child_block(*chain_, parent, miner_.addr, std::move(body));
            H256 h = b.header.hash();
            BlockMeta pm = *store().get_meta_or_absent(parent);
            // The cumulative work is copied from the parent without adding any.
            BlockMeta m{pm.height + 1, b.header.target, b.header.timestamp, parent, pm.cum_work_be};
            ASSERT_TRUE(store().put_block_by_hash(h, b));
            ASSERT_TRUE(store().put_meta(h, m));
            ASSERT_TRUE(store().set_main_hash_at(m.height, h));
            parent = h;
        }
        // The tip is set last, once every record it leads to is in the store.
        ASSERT_TRUE(store().set_best_tip(parent));
    }
};

TEST_F(ConsoleLongChain, FullScansReadEachBlockOnce) {
    constexpr uint64_t N = 10000;
    build(N);
    ASSERT_EQ(chain_->tip_height(), N);
    // Counts reads per block key. The hook holds a reference to this map, so it must be removed
    // before the map goes out of scope, and it is installed after build so that building is not
    // counted.
    std::map<std::string, int> reads;
    store().set_get_hook_for_test([&](std::string_view cf, ByteView key) {
        if (cf == CF_BLOCKS_BY_HASH) ++reads[std::string(key.begin(), key.end())];
    });
    // A null answers field means that the script is taken from answers12 below, because those
    // texts are built at run time. They are used in the order of the table.
    struct Scan {
        const char* name;
        std::function<void(ScriptedConsole&)> run;
        const char* answers;
        const char* expect;
    } scans[] = {
        {"item 12, by address", [&](ScriptedConsole& io) { item_tx_viewer(io.c, *chain_); },
         nullptr, "No transactions found."},
        {"item 12, by id", [&](ScriptedConsole& io) { item_tx_viewer(io.c, *chain_); }, nullptr,
         "Transaction not found."},
        {"item 19, confirmed",
         [&](ScriptedConsole& io) { item_wallet_operations(io.c, *chain_, bob_.addr); },
         "3\n99999\n", "This wallet has no confirmed operations yet."},
        {"item 20", [&](ScriptedConsole& io) { item_my_channels(io.c, *chain_, alice_.addr); }, "",
         "Channels found: 7"},
    };
    std::string carol = h256_to_hex(carol_.addr);
    // Carol has no transactions and no transaction has the id of 64 fives, so neither search can
    // stop early and both must walk the whole chain.
    std::string answers12[] = {"1\n" + carol + "\n99999\n", "2\n" + std::string(64, '5') + "\n"};
    int i = 0;
    for (auto& s : scans) {
        // Cleared for each scan, or the second scan would show two reads per block.
        reads.clear();
        std::string answers = s.answers ? s.answers : answers12[i++];
        ScriptedConsole io(answers);
        auto start = std::chrono::steady_clock::now();
        s.run(io);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
        // The time is printed for information and never checked, so a slow machine does not fail
        // the test.
        std::cout << "[ timing ] " << s.name << " over " << N << " blocks: " << ms << " ms\n";
        EXPECT_TRUE(contains(io.out(), s.expect)) << s.name;
        // The two checks work together: at least N different blocks were read, and none of them
        // twice.
        EXPECT_GE(reads.size(), N) << s.name;
        int most = 0;
        for (const auto& [_, count] : reads) most = std::max(most, count);
        EXPECT_EQ(most, 1) << s.name;
    }
    store().set_get_hook_for_test({});
}

}  // namespace
}  // namespace varnok
