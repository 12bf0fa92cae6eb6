// Reply classification: prompt stripping, the command and seed reply rules in order, and the
// three text mappings, English and Russian.
#include <gtest/gtest.h>

#include "driver/replies.h"

using namespace varnok::app;

namespace {

// The long texts are named because the tables below compare against them exactly; a changed
// wording in the driver has to be changed here too.
const std::string WAITING =
    "A previous message or transfer is still waiting to be included in a block. Wait for the "
    "next block, then send again.";
const std::string FEE_SHORT =
    "Not enough balance to pay this fee. Lower the fee or wait until coins/rewards get "
    "confirmations.";
const std::string FUNDS_SHORT =
    "Not enough balance for this operation. Lower the amount or fee, or wait until "
    "coins/rewards get confirmations.";

}  // namespace

// Prompts are printed without a line break, so a reply can arrive behind several of them. Known
// prompts are removed one after another from the start, along with leading > signs, and the rest
// is trimmed: the first case loses three prompts and keeps "Invalid fee.". A default in brackets
// after a removed prompt stays, as in "[8]: ⛏️  Solo". A line that holds nothing but a prompt
// becomes empty.
TEST(DriverReplies, StripPrompts) {
    const std::pair<std::string, std::string> cases[] = {
        {"> Recipient address (64 hex): Amount (in VRNK): Fee (in VRNK): Invalid fee.",
         "Invalid fee."},
        {">>Wallet password:   OK. done  ", "OK. done"},
        {"Имя канала [a-z0-9, до 32]: Текст сообщения: Комиссия (в VRNK, min 0): x", "x"},
        {"How many mining threads to use? [8]: ⛏️  Solo", "[8]: ⛏️  Solo"},
        {"Pool address (host:port) [a:1]: Login (account, hex64) [b]: c",
         "[a:1]: Login (account, hex64) [b]: c"},
        {"Wallet password: ", ""},
        {"Text Message text: x", "Text Message text: x"},  // only at the start
        {"Channel name: How many to show? [20]: x", "Channel name: How many to show? [20]: x"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(strip_prompts(in), want) << in;
}

// For a transfer, text from "OK." onward becomes the result, a recognised refusal becomes a mapped
// error, and a line that fits neither is kept in last_reply. The password confirmation notice and
// a bare prompt leave all three fields empty. The mining operations differ: they keep the whole
// line in last_reply even when it also gives a result.
TEST(DriverReplies, CommandReplyRulesInOrder) {
    struct Case {
        NodeOp op;
        std::string message;
        std::optional<std::string> result;
        std::optional<std::string> error;
        std::string last_reply;
    };
    // Several lines hold words of more than one rule, which fixes the order. "mempool full;
    // fee/byte too low" mentions a fee but must give the mempool text, while "insufficient balance
    // (mempool) fee" must give the fee text and not the mempool one. For mining, a nullopt result
    // beside a filled last_reply means the line was kept but did not settle the operation.
    const Case cases[] = {
        {NodeOp::SendCoins,
         "Wallet password: OK. Transaction was queued. Mine a block for it to go through.",
         "OK. Transaction was queued. Mine a block for it to go through.", std::nullopt, ""},
        {NodeOp::SendCoins, "[cli] tx rejected: mempool full; fee/byte too low", std::nullopt,
         "The network mempool is full right now. Try again shortly.", ""},
        {NodeOp::SendCoins, "[cli] tx rejected: bad nonce: expected 3", std::nullopt, WAITING, ""},
        {NodeOp::WriteChannel, "[cli] pubmsg rejected: channel post by non-owner (mempool)",
         std::nullopt, "This channel belongs to another wallet \u2014 you can only read it.", ""},
        {NodeOp::SendCoins, "Invalid fee.", std::nullopt, "Invalid fee amount", ""},
        {NodeOp::SendCoins, "tx rejected: insufficient balance (mempool) fee", std::nullopt,
         FEE_SHORT, ""},
        {NodeOp::SendCoins, "Password confirmation is required to sign and send this transfer.",
         std::nullopt, std::nullopt, ""},
        {NodeOp::SendCoins, "Wallet password: ", std::nullopt, std::nullopt, ""},
        {NodeOp::SendCoins, "Something else", std::nullopt, std::nullopt, "Something else"},
        // rule 2 before rule 3: a line with both keeps the confirmation
        {NodeOp::SendCoins, "rejected: x OK. y", "OK. y", std::nullopt, ""},
        {NodeOp::MiningStart, "⛏️  Solo mining started in the background.",
         "Solo mining started.", std::nullopt, "⛏️  Solo mining started in the background."},
        {NodeOp::MiningStart, "⛏️  Pool mining is already running in the background.",
         "Mining is already running.", std::nullopt,
         "⛏️  Pool mining is already running in the background."},
        {NodeOp::MiningStart, "Соло-майнинг запущен", "Solo mining started.", std::nullopt,
         "Соло-майнинг запущен"},
        {NodeOp::MiningStart, "You can now use the other menu items.", std::nullopt, std::nullopt,
         "You can now use the other menu items."},
        {NodeOp::MiningStop, "⏳ Pool-mining stop command sent.", "Mining stop command sent.",
         std::nullopt, "⏳ Pool-mining stop command sent."},
        {NodeOp::MiningStop, "Pool mining is not running now.", std::nullopt, std::nullopt,
         "Pool mining is not running now."},
        {NodeOp::MiningStop, "Майнинг НЕ ЗАПУЩЕН", "Mining is not running now.", std::nullopt,
         "Майнинг НЕ ЗАПУЩЕН"},
    };
    for (const auto& c : cases) {
        // A new state for each case keeps a result or error of one line from showing up in the
        // next. The parser receives only the state and the line, so the operation kind has to be
        // set before the call.
        NodeShared s;
        s.op_kind = c.op;
        parse_command_reply_line(s, c.message);
        EXPECT_EQ(s.op_result, c.result) << c.message;
        EXPECT_EQ(s.op_error, c.error) << c.message;
        EXPECT_EQ(s.last_reply, c.last_reply) << c.message;
    }
}

// Result and error are separate fields, and a later line of one sort does not clear the other.
// After a refusal and then an OK line both are set, so a reader has to choose which one counts;
// run_op in the real node test looks at the error first.
TEST(DriverReplies, LaterLinesOverwrite) {
    NodeShared s;
    s.op_kind = NodeOp::SendCoins;
    parse_command_reply_line(s, "Invalid fee.");
    parse_command_reply_line(s, "OK. fine");
    EXPECT_EQ(s.op_error, "Invalid fee amount");
    EXPECT_EQ(s.op_result, "OK. fine");
}

// Only known failures may set an error here. A mention of the seed phrase or of wallet.json is not
// enough: the SHOW prompt and "wallet.json fine" leave it empty. A request to enter the wallet
// password counts as a wrong password. The two wallet.json failures pass through in the node's own
// words, and the "not saved" replies in both languages share one text.
TEST(DriverReplies, SeedReplyRules) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"Wallet password: Wrong wallet password. Try again.", "Wrong wallet password. Try again."},
        {"Enter the wallet password.", "Wrong wallet password. Try again."},
        {"wallet.json is not encrypted; action canceled.",
         "wallet.json is not encrypted; action canceled."},
        {"Could not read wallet.json: gone", "Could not read wallet.json: gone"},
        {"The seed phrase is not saved inside encrypted wallet.json.",
         "The seed phrase is not stored in this wallet file."},
        {"Сид-фраза не сохранена в файле", "The seed phrase is not stored in this wallet file."},
        {"To show the seed phrase, type SHOW: ", std::nullopt},
        {"wallet.json fine", std::nullopt},
    };
    for (const auto& [msg, err] : cases) {
        NodeShared s;
        s.op_kind = NodeOp::Seed;
        parse_seed_reply_line(s, msg);
        EXPECT_EQ(s.op_error, err) << msg;
    }
}

// The mapping functions are called directly here, without a NodeShared, so each table shows the
// text choice apart from the rules that decide whether a line is a reply at all.
TEST(DriverReplies, MappingTables) {
    // The match ignores case, as the first row shows. An unknown reason is appended to "The node
    // rejected it: ", and a blank one gets a sentence of its own, so the user does not see a text
    // that ends in a colon.
    const std::pair<std::string, std::string> send[] = {
        {"WRONG WALLET PASSWORD", "Wrong wallet password. Try again."},
        {"bad nonce: expected 4", WAITING},
        {"channel post by non-owner (mempool)",
         "This channel belongs to another wallet \u2014 you can only read it."},
        {"Invalid fee.", "Invalid fee amount"},
        {"insufficient funds for fee", FEE_SHORT},
        {"insufficient balance (mempool) and fee", FEE_SHORT},  // rule 5 before rule 6
        {"insufficient balance (mempool)", FUNDS_SHORT},
        {"Not enough confirmed balance for this operation.", FUNDS_SHORT},
        {"tx too large", "The message is too large to fit in one transaction."},
        {"Message too long: 2000 bytes.", "The message is too large to fit in one transaction."},
        {"mempool full", "The network mempool is full right now. Try again shortly."},
        {"weird", "The node rejected it: weird"},
        {"  ", "The node rejected the message."},
    };
    for (const auto& [in, want] : send) EXPECT_EQ(map_send_reply_error(in), want) << in;

    // Pool and solo wording is more specific than the plain "mining started", so it has to win
    // when both fit: "Майнинг в пул запущен" gives the pool text, not the general one. When no
    // phrase fits, the text from the pickaxe sign onward is returned, trimmed; without that sign,
    // the line with its prompts stripped.
    const std::pair<std::string, std::string> start[] = {
        {"⛏️  Pitshare mining started.", "Pool mining started."},
        {"Майнинг в пул запущен", "Pool mining started."},
        {"solo worker started", "Solo mining started."},
        {"Mining is ALREADY RUNNING", "Mining is already running."},
        {"уже запущено", "Mining is already running."},
        {"mining started somewhere", "Mining started."},
        {"Запущено", "Mining started."},  // Unicode lower case: З -> з
        {"note ⛏️  Threads: 4 ", "⛏️  Threads: 4"},
        {"How many mining threads to use? [4]: nothing", "[4]: nothing"},
    };
    for (const auto& [in, want] : start) EXPECT_EQ(mining_start_reply_text(in), want) << in;

    // "не запущен" contains the word for started, yet it has to read as not running. The mapping
    // accepts the English "Pool mining is not running now." as well, although
    // parse_command_reply_line gives no result for that line. An unknown line comes back
    // unchanged.
    const std::pair<std::string, std::string> stop[] = {
        {"Pool mining is not running now.", "Mining is not running now."},
        {"Майнинг не запущен", "Mining is not running now."},
        {"STOP requested", "Mining stop command sent."},
        {"Майнинг остановлен", "Mining stop command sent."},
        {"команда отправлена", "Mining stop command sent."},
        {"other", "other"},
    };
    for (const auto& [in, want] : stop) EXPECT_EQ(mining_stop_reply_text(in), want) << in;
}
