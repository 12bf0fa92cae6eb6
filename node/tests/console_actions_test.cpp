// The acting menu items over a fixture chain and a wallet file in a folder of their own:
// channel posts and reading, coin transfers, the exports, the payout hand-off's environment
// and the mining items over their cells.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "chain_fixture.h"
#include "console_test_support.h"
#include "main/actions.h"
#include "main/mining.h"
#include "main/payout.h"
#include "main/views.h"
#include "wallet/file.h"

namespace varnok {
namespace {

using testing::contains;
using testing::ScriptedConsole;

// Typed amounts have up to 18 decimals, so 0.25 coins are COIN / 4 atoms.
constexpr Atoms COIN = 1000000000000000000ull;
// Encrypts the wallet file in SetUp, and the signing tests have to type it again.
constexpr const char* PASSWORD = "Password1";

// A node whose wallet file is ./wallet.json of a temporary working folder.
class ConsoleActions : public testing::ChainFixture {
protected:
    // Read while the fixture is constructed, before SetUp changes the folder, so TearDown can go
    // back to it.
    std::filesystem::path old_cwd_ = std::filesystem::current_path();
    // Must stay declared before me_, whose initializer reads the signing key from it; members are
    // initialized in declaration order.
    Wallet full_ = testing::wallet_from_phrase(testing::PINNED_PHRASE);
    testing::Key me_ = testing::Key::from_seed(full_.sign_priv);
    NodeContext node_;
    // The fakes record what they are asked to do. The tests read the relayed messages and the
    // mining starts from them.
    testing::FakeNetwork net_;
    testing::FakeMiner miner_;

    // The folder changes first because the wallet path is relative. The file is saved from the
    // full wallet, and the node's copy loses its secrets last, once the address has been taken
    // from it. An item that signs therefore has to get the key from the file with the typed
    // password.
    void SetUp() override {
        std::filesystem::current_path(dir_.path());
        ASSERT_TRUE(save_wallet_encrypted("./wallet.json", full_, PASSWORD));
        node_.chain = chain_;
        node_.wallet = full_;
        node_.address = address_bytes(node_.wallet);
        // Makes sure that the test key and the wallet agree on the address, since later checks use
        // me_ in place of the node.
        ASSERT_EQ(node_.address, me_.addr);
        wipe_secrets(node_.wallet);
        node_.net = &net_;
        node_.miner = &miner_;
    }
    // The working folder belongs to the whole process, so leaving it changed would affect tests
    // that run afterwards.
    void TearDown() override { std::filesystem::current_path(old_cwd_); }

    struct Result {
        std::string out;
        std::string err;
    };
    // Hands over the typed input at once, one line for each prompt in the order asked, and returns
    // both streams after the item ends. The flag console defaults to false, which is the mode
    // where items also print the @@ lines for a program to read.
    Result run(void (*item)(Console&, NodeContext&), std::string answers, bool console = false) {
        ScriptedConsole io(std::move(answers));
        io.is_console = console;
        item(io.c, node_);
        return {io.out(), io.err()};
    }
    // The same for items that need the chain alone, without a wallet or network.
    Result run_chain(void (*item)(Console&, Chain&), std::string answers, bool console = false) {
        ScriptedConsole io(std::move(answers));
        io.is_console = console;
        item(io.c, *chain_);
        return {io.out(), io.err()};
    }
};

TEST_F(ConsoleActions, ChannelPostRefusals) {
    std::string name32(32, 'a');
    // Answers come in the order channel name, text, fee, password, and each script reaches one
    // refusal. Several also show what is accepted on the way: blanks around a name are dropped, a
    // 32-character name and 1024 bytes of text pass, a text of blanks alone is not empty, and an
    // empty fee means 0 and leads on to the password.
    struct Case {
        std::string answers;
        std::string ends_with;
    } cases[] = {
        {"\n", "Invalid channel name. Only [a-z0-9], length 1..32, is allowed.\n"},
        {std::string(33, 'a') + "\n",
         "Invalid channel name. Only [a-z0-9], length 1..32, is allowed.\n"},
        {"News\n", "Invalid channel name. Only [a-z0-9], length 1..32, is allowed.\n"},
        {"a-b\n", "Invalid channel name. Only [a-z0-9], length 1..32, is allowed.\n"},
        {"caf\xc3\xa9\n", "Invalid channel name. Only [a-z0-9], length 1..32, is allowed.\n"},
        {" x \n\n", "Message text: Message is empty \u2014 canceled.\n"},
        {name32 + "\n\r\n", "Message is empty \u2014 canceled.\n"},
        {"n\n" + std::string(1025, 'x') + "\n",
         "Message too long: 1025 bytes. Limit: 1024 bytes.\n"},
        {"n\n" + std::string(1024, 'x') + "\nabc\n", "Fee (in VRNK, min 0): Invalid fee.\n"},
        {"n\n" + std::string(400, ' ') + "\n1\n",
         "Not enough confirmed balance to pay this fee. Available confirmed: 0 VRNK, required fee: "
         "1 VRNK. Lower the fee or wait for confirmations.\n"},
        {"n\nhi\n\nWrong1Pass\n", "Wrong wallet password. Try again.\n"},
        {"n\nhi\n\n\n", "Enter the wallet password.\n"},
    };
    for (const auto& k : cases) {
        Result r = run(item_write_channel, k.answers);
        // Comparing the end of the output shows that nothing was asked or printed after the
        // refusal. The failure text is cut to 40 characters because some answers exceed a
        // thousand.
        EXPECT_TRUE(r.out.ends_with(k.ends_with)) << k.answers.substr(0, 40) << "\n" << r.out;
    }
    // 400 two-byte characters count 800 bytes and pass the length check.
    std::string wide;
    for (int i = 0; i < 400; ++i) wide += "\xd0\xb6";
    EXPECT_TRUE(contains(run(item_write_channel, "n\n" + wide + "\nx\n").out, "Invalid fee."));
    // Covers the refusals above together: none of them may leave a message in the pool or send one
    // out.
    EXPECT_TRUE(get_pending(store(), PoolKind::Pub).empty());
    EXPECT_TRUE(net_.relayed_pub.empty());
}

TEST_F(ConsoleActions, ChannelPostIsPooledAndRelayedOnce) {
    // The name loses its surrounding blanks, while the text keeps them and loses just the carriage
    // return. The empty third line stands for a fee of 0.
    Result r =
        run(item_write_channel, " hello \n  two words \r\n\n" + std::string(PASSWORD) + "\n");
    EXPECT_TRUE(contains(r.out,
                         "\nPassword confirmation is required to sign and send this message.\n"
                         "Wallet password: "));
    EXPECT_TRUE(r.out.ends_with(std::string("Wallet password: ") +
                                "OK. Message in channel 'hello' was queued (fee = 0).\n"))
        << r.out;
    auto pool = get_pending(store(), PoolKind::Pub);
    ASSERT_EQ(pool.size(), 1u);
    ASSERT_EQ(net_.relayed_pub.size(), 1u);
    // The relayed bytes must be those stored in the pool, not a second encoding of the message.
    EXPECT_EQ(net_.relayed_pub[0], pool[0].raw);
    PlainMsg m = testing::decode_item<PlainMsg>(pool[0].raw);
    EXPECT_EQ(std::string(m.payload.begin(), m.payload.end()), "  two words ");
    // The first message of an address carries nonce 1.
    EXPECT_EQ(m.nonce, 1u);
    EXPECT_TRUE(verify_sig(m));

    // The nonce ignores the pending message: the pool refuses the next one.
    r = run(item_write_channel, "hello\nagain\n\n" + std::string(PASSWORD) + "\n");
    // The refusal goes to the error stream, and the count below stays at one, so a message that
    // the pool turns down is not relayed.
    EXPECT_TRUE(r.err.starts_with("[cli] pubmsg rejected: bad nonce: expected ")) << r.err;
    EXPECT_EQ(net_.relayed_pub.size(), 1u);
    EXPECT_FALSE(contains(r.out, "OK."));
}

TEST_F(ConsoleActions, ChannelPostRefusedByThePool) {
    // Another address owns the channel.
    extend({{}, {testing::pub_raw(bob_, "taken", "mine", 0, 1)}});
    // The password is right, so the message gets past the console's own checks and it is the pool
    // that refuses it.
    Result r = run(item_write_channel, "taken\nhi\n\n" + std::string(PASSWORD) + "\n");
    EXPECT_EQ(r.err, "[cli] pubmsg rejected: channel post by non-owner (mempool)\n");
    // Passes the console's 1024 bytes but not the pool's encoded size.
    r = run(item_write_channel,
            std::string(20, 'q') + "\n" + std::string(1024, 'x') + "\n\n" + PASSWORD + "\n");
    EXPECT_EQ(r.err, "[cli] pubmsg rejected: msg too large\n");
    EXPECT_TRUE(net_.relayed_pub.empty());
}

TEST_F(ConsoleActions, ChannelReading) {
    // A post that tries to pass for a line of the node's own to the desktop application.
    const std::string forged = "hi\n@@WALLET_ADDR@@ addr=" + std::string(64, 'a') + " @@@";
    // Heights are fixed by the calls: nine empty blocks, then a post at 10, an empty 11, four
    // posts at 12 and an empty 13, which is the tip shown below.
    extend_n(9);
    extend({{}, {testing::pub_raw(alice_, "news", "ten", 0, 1)}});  // height 10
    extend();
    extend({{},
            {testing::pub_raw(alice_, "news", "first", 0, 2),
             testing::pub_raw(bob_, "other", "x", 0, 1),
             testing::pub_raw(alice_, "news", "\xff", 0, 3),
             testing::pub_raw(bob_, "forge", forged, 0, 2)}});  // height 12
    extend();
    std::string a = h256_to_hex(alice_.addr);
    // Looks up the block time through the main chain hash. The height must exist, since the
    // results are dereferenced unchecked.
    auto time_at = [&](uint64_t h) {
        return format_utc_time(static_cast<int64_t>(
            store().get_meta_or_absent(*store().get_main_hash_at_or_absent(h))->timestamp));
    };
    // Rows run from oldest to newest, and posts in one block keep their order there. The byte 0xff
    // is not valid UTF-8, so its row shows a placeholder.
    std::string row10 = "[h=10] [" + time_at(10) + "] " + a + ": ten\n";
    std::string row12a = "[h=12] [" + time_at(12) + "] " + a + ": first\n";
    std::string row12b = "[h=12] [" + time_at(12) + "] " + a + ": [binary]\n";

    Result r = run_chain(item_read_channel, "news\n\n", true);
    // With a console the output has no @@ lines, which an exact comparison proves.
    EXPECT_EQ(r.out, "Channel name: How many to show? [20]: Latest messages in channel 'news':\n" +
                         row10 + row12a + row12b + "=== END CHANNEL ===\n");
    // A leading plus sign is accepted, and the limit picks the newest posts: both from height 12,
    // with the one from height 10 left out.
    r = run_chain(item_read_channel, "news\n+2\n", true);
    EXPECT_TRUE(r.out.ends_with(":\n" + row12a + row12b + "=== END CHANNEL ===\n"));

    // A count that is not a number falls back to the default of 20, so the three posts are shown.
    r = run_chain(item_read_channel, " news \nabc\n");
    std::string begin = "@@CHANNEL_BEGIN@@ name_hex=" + hex_of_text("news") + " tip=13\n";
    // Time and text are hex encoded, so no blank or line break in them can split the row. The
    // placeholder for unreadable text is encoded the same way.
    auto machine = [&](uint64_t h, const std::string& text) {
        return "@@CHANNEL_ROW@@ h=" + std::to_string(h) + " from=" + a +
               " time_hex=" + hex_of_text(time_at(h)) + " text_hex=" + hex_of_text(text) + "\n";
    };
    EXPECT_EQ(r.out, "Channel name: How many to show? [20]: " + begin +
                         "Latest messages in channel 'news':\n" + machine(10, "ten") + row10 +
                         machine(12, "first") + row12a + machine(12, "[binary]") + row12b +
                         "@@CHANNEL_END@@\n=== END CHANNEL ===\n");

    r = run_chain(item_read_channel, "forge\n\n");
    EXPECT_TRUE(contains(r.out, " text_hex=" + hex_of_text(forged) + "\n"));
    // In the readable row the line break becomes a visible \n and the second of two adjacent @
    // signs becomes \x40, so @@@ turns into @\x40@. The hex field above still holds the exact
    // text.
    EXPECT_TRUE(contains(r.out, h256_to_hex(bob_.addr) + ": hi\\n@\\x40WALLET_ADDR@\\x40 addr=" +
                                    std::string(64, 'a') + " @\\x40@\n"));
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // The desktop application takes the kind after the first "@@" of any line.
        if (size_t at = line.find("@@"); at != std::string::npos) {
            EXPECT_TRUE(line.substr(at).starts_with("@@CHANNEL_")) << line;
        }
    }

    // Names are compared with case, so this finds nothing. The begin and end lines are printed
    // even for an empty result, so a reader can tell that the listing is finished.
    r = run_chain(item_read_channel, "NEWS\n5\n");
    EXPECT_EQ(r.out, "Channel name: How many to show? [20]: @@CHANNEL_BEGIN@@ name_hex=" +
                         hex_of_text("NEWS") +
                         " tip=13\nNo messages found in channel 'NEWS'.\n@@CHANNEL_END@@\n"
                         "=== END CHANNEL ===\n");
}

TEST_F(ConsoleActions, TransferRefusals) {
    std::string bob = h256_to_hex(bob_.addr);
    // Answers come in the order address, amount, fee. The first address has 64 characters but
    // contains an x, the next two are one digit short and one too long. The fee is checked alone
    // before the sum, which is why the fee of 2 gets its own message. The large amount is 2^128 -
    // 1 atoms, and with an empty fee the sum still fits.
    struct Case {
        std::string answers;
        std::string reply;
    } cases[] = {
        {"0x" + bob.substr(2) + "\n", "Invalid hex.\n"},
        {bob.substr(1) + "\n", "Invalid hex.\n"},
        {bob + "a\n", "Invalid hex.\n"},
        {std::string(63, 'a') + "g\n", "Invalid hex.\n"},
        {bob + "\nten\n1\n", "Invalid amount.\n"},
        {bob + "\n1\n1,5\n", "Invalid fee.\n"},
        {bob + "\n1\n2\n",
         "Not enough confirmed balance to pay this fee. Available confirmed: 0 VRNK, required fee: "
         "2 VRNK. Lower the fee or wait for confirmations.\n"},
        {bob + "\n340282366920938463463.374607431768211455\n\n",
         "Not enough confirmed balance for this operation. Required amount + fee: "
         "340282366920938463463.374607431768211455 VRNK, available confirmed: 0 VRNK. Lower the "
         "amount or fee, or wait for confirmations.\n"},
    };
    for (const auto& k : cases) {
        Result r = run(item_send_coins, k.answers);
        EXPECT_TRUE(r.out.ends_with(k.reply)) << k.answers << "\n" << r.out;
        // The refusals come before the password prompt, so no key is unlocked for a transfer that
        // cannot go through.
        EXPECT_FALSE(contains(r.out, "Wallet password")) << k.answers;
    }
    std::string upper = bob;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
    // Upper-case digits and surrounding blanks are accepted: the answer gets past the address
    // check and fails on the balance instead.
    EXPECT_TRUE(contains(run(item_send_coins, "  " + upper + "  \n1\n\n").out,
                         "Required amount + fee: 1 VRNK"));
    EXPECT_TRUE(get_pending(store(), PoolKind::Tx).empty());
}

TEST_F(ConsoleActions, LockedRewardEstimate) {
    // Rewards of heights 1 and 6 mature at 101 and 106; with the tip at 97 they are 4 and 9
    // blocks away.
    extend({}, me_.addr);
    extend_n(4);
    extend({}, me_.addr);
    extend_n(91);
    ASSERT_EQ(chain_->tip_height(), 97u);
    std::string bob = h256_to_hex(bob_.addr);
    // Each reward is 240, so 300 needs both of them and waits for height 106, which is 9 blocks
    // after 97. The line shows the amount needed, not the 480 that are locked.
    Result r = run(item_send_coins, bob + "\n300\n\n");
    EXPECT_TRUE(
        r.out.ends_with("available confirmed: 0 VRNK. Lower the amount or fee, or wait "
                        "for confirmations.\nLocked (mining): 300 VRNK.\nIn about 9 "
                        "block(s), there should be enough funds to send.\n"))
        << r.out;
    // One reward of 240 is enough for 200, so the wait ends at 101, 4 blocks away.
    r = run(item_send_coins, bob + "\n200\n\n");
    EXPECT_TRUE(
        r.out.ends_with("Locked (mining): 200 VRNK.\nIn about 4 block(s), there should be "
                        "enough funds to send.\n"));
    // Both rewards together give 480, which is less than 500, so no number of blocks is offered
    // and the full locked sum is shown.
    r = run(item_send_coins, bob + "\n500\n\n");
    EXPECT_TRUE(
        r.out.ends_with("There are also locked rewards (mining): 480 VRNK, but even with "
                        "them it may still be insufficient.\n"));
}

TEST_F(ConsoleActions, TransferPendingIncomingLines) {
    fund(alice_);
    // The transfer sits in the tip block and has one confirmation. Seven are needed before it
    // counts as confirmed, hence the 6 more blocks in the replies.
    extend({{testing::transfer_raw(alice_, me_.addr, 3 * COIN, 0, 1)}});
    std::string bob = h256_to_hex(bob_.addr);
    Result r = run(item_send_coins, bob + "\n1\n1\n");
    EXPECT_TRUE(
        r.out.ends_with("required fee: 1 VRNK. Lower the fee or wait for confirmations.\n"
                        "Pending confirmation: 3 VRNK (at least 6 more blocks).\n"));
    // Without a fee the refusal comes from the check of amount plus fee, which words the pending
    // line differently from the fee check above.
    r = run(item_send_coins, bob + "\n1\n\n");
    EXPECT_TRUE(
        r.out.ends_with("Currently pending confirmation: 3 VRNK (will become safe in at "
                        "least 6 blocks).\n"));
    // Channel posts refuse the same fee with a third wording, which also names the range of
    // confirmations.
    r = run(item_write_channel, "n\nhi\n1\n");
    EXPECT_TRUE(
        r.out.ends_with("Pending confirmation (1..6/7 conf): 3 VRNK (at least 6 more "
                        "blocks).\n"));
}

TEST_F(ConsoleActions, TransferIsSignedPooledAndRelayed) {
    fund(me_);
    std::string bob = h256_to_hex(bob_.addr);
    Result r = run(item_send_coins, bob + "\n10.5\n0.25\n" + PASSWORD + "\n");
    EXPECT_TRUE(
        contains(r.out, "Password confirmation is required to sign and send this transfer."));
    EXPECT_TRUE(r.out.ends_with(std::string("Wallet password: ") +
                                "OK. Transaction was queued. Mine a block for it to go through.\n"))
        << r.out;
    auto pool = get_pending(store(), PoolKind::Tx);
    ASSERT_EQ(pool.size(), 1u);
    ASSERT_EQ(net_.relayed_tx.size(), 1u);
    EXPECT_EQ(net_.relayed_tx[0], pool[0].raw);
    TransferTx t = testing::decode_item<TransferTx>(pool[0].raw);
    EXPECT_EQ(t.to, bob_.addr);
    // Decimals must turn into exact atoms: 10.5 is ten coins and a half, with no rounding.
    EXPECT_EQ(t.amount, 10 * COIN + COIN / 2);
    EXPECT_EQ(t.fee, COIN / 4);
    EXPECT_EQ(t.nonce, 1u);
    EXPECT_TRUE(verify_sig(t));

    r = run(item_send_coins, bob + "\n1\n\n" + PASSWORD + "\n");
    // The first transfer is still pending, so the item signs with nonce 1 again while the pool
    // already expects 2.
    EXPECT_TRUE(r.err.starts_with("[cli] tx rejected: bad nonce: expected 2")) << r.err;
    EXPECT_EQ(net_.relayed_tx.size(), 1u);

    r = run(item_send_coins, bob + "\n1\n\nnot it\n");
    EXPECT_TRUE(
        r.out.ends_with(std::string("Wallet password: ") + "Wrong wallet password. Try again.\n"))
        << r.out;
    EXPECT_FALSE(contains(r.out + r.err, PASSWORD));
}

TEST_F(ConsoleActions, MiningItems) {
    node_.mode = NodeMode::Lite;
    // Both items must refuse before they reach the miner. The empty start lists checked after the
    // loop confirm it.
    for (auto item : {item_solo_mining, item_pool_mining}) {
        Result r = run(item, "4\n");
        EXPECT_TRUE(
            r.out.ends_with("is disabled in Lite wallet node mode.\nChoose menu item 34 and "
                            "switch to Advanced node to enable mining and full network "
                            "participation.\n"));
    }
    EXPECT_TRUE(miner_.solo.empty());
    EXPECT_TRUE(miner_.pool.empty());
    EXPECT_EQ(run(item_solo_hashrate, "").out,
              "=== Solo mining hashrate ===\nStatus: stopped\nHashrate: 0 H/s\n"
              "@@SOLO_HASHRATE@@ status=stopped hps=0 threads=0 uptime=0\n");
    EXPECT_EQ(run(item_stop_mining, "").out, "Pool mining is not running now.\n");

    node_.mode = NodeMode::Advanced;
    // References into the fake miner, so starts made later in the test show up here without
    // another lookup.
    const std::vector<SoloStart>& solo = miner_.solo;
    const std::vector<PoolStart>& pool = miner_.pool;
    node_.thread_default = 8;
    // An empty answer takes the default. Zero, a negative number, trailing letters and 2^64, which
    // does not fit in 64 bits, all give one thread.
    struct Threads {
        const char* answer;
        uint64_t want;
    } threads[] = {{"\n", 8},
                   {" 12 \n", 12},
                   {"+3\n", 3},
                   {"0\n", 1},
                   {"-1\n", 1},
                   {"3x\n", 1},
                   {"18446744073709551616\n", 1}};
    for (const auto& t : threads) {
        // A start is refused while the running flag is set, so it is cleared for each round. The
        // stop flag is raised on purpose, to show that starting clears it.
        node_.mining.running->store(false);
        node_.mining.stop->store(true);
        // Built before the run, because the item replaces the default with the count it used. The
        // round after 12 is therefore offered 12.
        std::string prompt =
            "How many mining threads to use? [" + std::to_string(node_.thread_default) + "]: ";
        Result r = run(item_solo_mining, t.answer);
        EXPECT_TRUE(r.out.starts_with(prompt)) << t.answer;  // offers the count last used
        ASSERT_FALSE(solo.empty());
        EXPECT_EQ(solo.back().threads, t.want) << t.answer;
        EXPECT_EQ(node_.thread_default, t.want);
        EXPECT_TRUE(node_.mining.running->load());
        EXPECT_FALSE(node_.mining.stop->load());
        EXPECT_TRUE(
            r.out.ends_with("\u26cf\ufe0f  Solo mining started in the background.\nYou can "
                            "now use the other menu items.\nChoose item 24 or press Ctrl+C "
                            "to stop it.\n"));
    }
    EXPECT_EQ(solo.back().miner, me_.addr);
    // Compares the handle and not the value: the miner and the menu have to share one flag for
    // either to see the other's change.
    EXPECT_EQ(solo.back().running, node_.mining.running);

    // Mining runs: second starts refused, the rate shown, the stop sent.
    EXPECT_EQ(run(item_pool_mining, "").out,
              "\u26cf\ufe0f  Pool mining is already running in the background.\nTo stop it, "
              "choose item 24.\n");
    node_.mining.solo_hashrate->store(1234567);
    std::string rate = run(item_solo_hashrate, "").out;
    // The last round above started one thread. The uptime depends on the clock, so its value is
    // left open here and in the next check.
    EXPECT_TRUE(contains(rate, "Status: running\nThreads: 1\nUptime: "));
    EXPECT_TRUE(contains(rate,
                         "Hashrate: 1.23 MH/s\n@@SOLO_HASHRATE@@ status=running hps=1234567 "
                         "threads=1 uptime="));
    // The reply speaks of pool mining although solo mining was started, because one item stops
    // both.
    EXPECT_EQ(run(item_stop_mining, "").out,
              "\u23f3 Pool-mining stop command sent.\nMining will stop after the next stop-flag "
              "check.\n");
    EXPECT_TRUE(node_.mining.stop->load());

    // Pool: the login rules.
    node_.mining.running->store(false);
    std::string own = h256_to_hex(me_.addr);
    std::string upper(64, 'A');
    // The 0x prefix is dropped and upper case becomes lower case. Other lengths and digits outside
    // hex are refused.
    struct Login {
        std::string answer;
        std::string login;  // "" when refused
    } logins[] = {{"\n", own},
                  {"0x" + upper + "\n", std::string(64, 'a')},
                  {std::string(63, 'a') + "\n", ""},
                  {std::string(65, 'a') + "\n", ""},
                  {std::string(63, 'a') + "g\n", ""}};
    for (const auto& l : logins) {
        // An accepted login leaves the running flag set, which would make the next round end
        // before its prompts.
        node_.mining.running->store(false);
        size_t before = pool.size();
        // The empty first line accepts the default pool address, then come the login and two
        // threads.
        Result r = run(item_pool_mining, "\n" + l.answer + "2\n");
        if (l.login.empty()) {
            EXPECT_TRUE(
                r.out.ends_with("Invalid account/login. A hex64 wallet address is "
                                "required.\n"));
            EXPECT_EQ(pool.size(), before);
        } else {
            ASSERT_EQ(pool.size(), before + 1);
            EXPECT_EQ(pool.back().login, l.login);
            EXPECT_EQ(pool.back().pool_addr, std::string(DEFAULT_POOL_ENDPOINT));
            EXPECT_EQ(pool.back().threads, 2u);
        }
    }
    ::setenv("POOL_HOST", "", 1);
    // POOL_HOST is set but empty, which replaces the built-in endpoint with nothing. The prompt
    // offers empty brackets, and an empty answer is refused. The variable is removed afterwards
    // because it is shared by the whole process.
    node_.mining.running->store(false);
    EXPECT_TRUE(run(item_pool_mining, "\n")
                    .out.ends_with("Pool address (host:port) []: Pool "
                                   "address is not specified.\n"));
    ::unsetenv("POOL_HOST");

    // Values below 1000 stay whole, and larger ones are divided by powers of 1000 and shown with
    // two decimals: 1234567 / 1000000 gives 1.23.
    for (auto [h, text] :
         std::vector<std::pair<uint64_t, std::string>>{{999, "999 H/s"},
                                                       {1000, "1.00 KH/s"},
                                                       {1234567, "1.23 MH/s"},
                                                       {2500000000, "2.50 GH/s"}}) {
        EXPECT_EQ(hashrate_text(h), text);
    }
}

TEST_F(ConsoleActions, PayoutToolNeverGetsTheSeedKey) {
    ::setenv(std::string(SEED_KEY_ENV).c_str(), std::string(64, '1').c_str(), 1);
    ::setenv("VARNOK_CONSOLE_TEST_MARK", "kept", 1);
    // Collected while both variables are set. The seed key is removed right after, so it does not
    // stay in the environment of later tests.
    auto env = payout_environment();
    ::unsetenv(std::string(SEED_KEY_ENV).c_str());
    bool kept = false;
    for (const auto& e : env) {
        // The equals sign limits the match to this exact name, so a longer name with the same
        // beginning would not trip the check.
        EXPECT_FALSE(e.starts_with(std::string(SEED_KEY_ENV) + "=")) << e;
        kept |= e == "VARNOK_CONSOLE_TEST_MARK=kept";
    }
    // Without the marker an empty environment would pass too. It shows that other variables are
    // still handed on.
    EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace varnok
