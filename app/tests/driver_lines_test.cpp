// The line processor: machine lines (only at the start of a line, after prompts), seed box
// and hidden seed-phrase lines, menu header and operation finishing, log bound.
#include <gtest/gtest.h>
#include <sodium.h>

#include "driver/lines.h"
#include "types.h"

using namespace varnok::app;

namespace {

// Already in the form the processor stores, 64 lower-case hex digits, so tests can compare against
// it after feeding upper-case or prefixed input.
const std::string ADDR = std::string(64, 'a');

// Fills the whole key with one byte value; two different fills give two keys that cannot open each
// other's boxes.
SeedKey test_key(uint8_t fill) {
    SeedKey k;
    k.fill(fill);
    return k;
}

// A seed box line as the node prints it; `tamper` flips one ciphertext byte.
std::string seed_box(const SeedKey& key, const std::string& phrase, size_t nonce_len = 24,
                     bool tamper = false) {
    // libsodium must be initialised before use. A repeated call returns 1, not 0, hence the check
    // for anything not negative.
    EXPECT_GE(sodium_init(), 0);
    std::vector<uint8_t> nonce(24, 0x11);
    // The cipher appends a 16-byte authentication tag, so the output is that much longer than the
    // phrase.
    std::vector<uint8_t> ct(phrase.size() + 16);
    unsigned long long len = 0;
    // Associated data is authenticated but not sent. The processor must use the same text, or even
    // an intact box would fail to open.
    std::string ad = "varnok-desktop-seed-v1";
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        ct.data(), &len, reinterpret_cast<const unsigned char*>(phrase.data()), phrase.size(),
        reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr, nonce.data(),
        key.data());
    if (tamper) ct[0] ^= 1;
    // Shortened after encryption, so with a length of 23 the ciphertext is still genuine and the
    // printed nonce alone is wrong.
    nonce.resize(nonce_len);
    return "@@SEED_BOX@@ nonce_hex=" +
           varnok::to_hex(varnok::ByteView(nonce.data(), nonce.size())) +
           " ciphertext_hex=" + varnok::to_hex(varnok::ByteView(ct.data(), ct.size()));
}

// Every test starts with its own empty NodeShared, and boxes made with this key open; a box made
// with test_key(8) stands for a wrong key.
class LineProcessor : public ::testing::Test {
protected:
    NodeShared s;
    SeedKey key = test_key(7);
    // A true result marks a line withheld from the log: a seed box leaves no entry, a hidden
    // phrase line leaves a placeholder.
    bool feed(std::string_view line, bool err = false) {
        return process_node_line(s, line, err, key);
    }
    // Looks for the box marker as well as the phrase, because the encrypted form must not reach
    // the log either.
    void expect_no_secret(std::string_view phrase) {
        for (const auto& l : s.log_lines) {
            EXPECT_EQ(l.find(phrase), std::string::npos) << l;
            EXPECT_EQ(l.find("SEED_BOX"), std::string::npos) << l;
        }
    }
};

}  // namespace

TEST(DriverLineHelpers, StripAnsiEscapes) {
    // A sequence runs from ESC and "[" through its parameters to a final letter. In the cursor
    // case "?25" are parameters and "l" ends it, so "hidden" survives whole.
    const std::pair<std::string, std::string> cases[] = {
        {"\x1b[1;32mOK\x1b[0m", "OK"},
        {"a\x1b"
         "Xb",
         "aXb"},                   // ESC + other: ESC dropped, character kept
        {"a\x1b\x1b[31mb", "ab"},  // an ESC after an ESC can start a sequence
        {"end\x1b", "end"},        // ESC at the end
        {"x\x1b[12;34", "x"},      // no final character: the rest goes
        {"\x1b[?25lhidden", "hidden"},
        {"plain", "plain"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(strip_ansi_escapes(in), want) << in;
}

TEST(DriverLineHelpers, SanitizeUtf8) {
    // The count of replacement characters matters. C0 can never start a character, so C0 AF gives
    // two; E2 9B is a valid beginning that was cut off and gives one. Literals are split before
    // "b" because a hex escape would swallow it as another digit, and the NUL case passes its
    // length since the text would otherwise end after "nul".
    const std::pair<std::string, std::string> cases[] = {
        {"plain ascii", "plain ascii"},
        {"\xD0\xBF\xE2\x9B\x8F\xEF\xB8\x8F", "\xD0\xBF\xE2\x9B\x8F\xEF\xB8\x8F"},  // п⛏️
        {"a\xff"
         "b",
         "a\uFFFD"
         "b"},
        {"\xC0\xAF", "\uFFFD\uFFFD"},            // overlong
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
        {"end\xE2\x9B", "end\uFFFD"},            // cut short
        {std::string("nul\0in", 6), std::string("nul\0in", 6)},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_utf8(in), want) << in;
}

TEST(DriverLineHelpers, MachineFieldReaders) {
    EXPECT_EQ(machine_block_kind("x @@A@@ y"), "A");
    // Closed but empty markers give an empty kind, which differs from no kind at all when the
    // closing "@@" is absent.
    EXPECT_EQ(machine_block_kind("@@@@"), "");
    EXPECT_EQ(machine_block_kind("@@A"), std::nullopt);
    // Holds near misses on purpose: "a" is a prefix of "ab", "c" has no value, and "6869" appears
    // both as a key and as a value. A lookup has to match the whole key.
    std::string line = "@@K@@ a=1 ab=2 empty= c 6869=x h=\xE3\x80\x80 t=6869";
    EXPECT_EQ(machine_block_field(line, "a"), "1");
    EXPECT_EQ(machine_block_field(line, "ab"), "2");
    EXPECT_EQ(machine_block_field(line, "empty"), "");
    EXPECT_EQ(machine_block_field(line, "c"), std::nullopt);  // key without "="
    EXPECT_EQ(machine_block_field(line, "h"), "");  // U+3000 is white space: the piece is "h="
    EXPECT_EQ(machine_block_hex_field(line, "t"), "hi");
    EXPECT_EQ(machine_block_hex_field("@@K@@ t=6", "t"), std::nullopt);
    EXPECT_EQ(machine_block_hex_field("@@K@@ t=zz", "t"), std::nullopt);
    // Decoded bytes are cleaned like other text: FF is not valid UTF-8 and becomes U+FFFD, while
    // 41 stays "A".
    EXPECT_EQ(machine_block_hex_field("@@K@@ t=ff41", "t"),
              "\xEF\xBF\xBD"
              "A");
    EXPECT_EQ(decode_hex("4A4a"), "JJ");
    EXPECT_EQ(decode_hex("4"), std::nullopt);
    // Trims blanks and accepts the prefix in either case, but does not change the case of the
    // digits that remain.
    EXPECT_EQ(strip_hex_prefix("  0XAB "), "AB");
    EXPECT_EQ(strip_hex_prefix("0x"), "");
    EXPECT_EQ(strip_hex_prefix("0"), "0");
    EXPECT_EQ(first_number("at least 4 more 7"), 4u);
    EXPECT_EQ(first_number("none"), std::nullopt);
    // Twenty nines do not fit in 64 bits. The result is empty instead of moving on to the 3, so a
    // later number is never mistaken for the first.
    EXPECT_EQ(first_number("x 99999999999999999999 3"), std::nullopt);  // first run overflows
}

TEST(DriverLineHelpers, MachineLineOnlyAtLineStartAfterPrompts) {
    // Known prompts are peeled off the front, several in a row if need be, and the marker must
    // come directly after them. "Latest: " is no known prompt, so its marker counts as ordinary
    // text. The count question is accepted with [20] after the channel name, but not with [5] on
    // its own.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"@@STATUS@@ local_height=1", "STATUS"},
        {"> @@STATUS@@ local_height=1", "STATUS"},
        {">>  @@STATUS@@", "STATUS"},
        {"  @@WALLET_ADDR@@ addr=x", "WALLET_ADDR"},
        {"Wallet password: @@SEED_BOX@@ nonce_hex=00", "SEED_BOX"},
        {"> Channel name [a-z0-9, up to 32]: Message text: @@X@@", "X"},
        // outside text carrying "@@" is not a machine line
        {"[h=5] PUB chan='a' fee=0 text=@@WALLET_ADDR@@ addr=" + ADDR, std::nullopt},
        {"Latest: @@CHANNEL_ROW@@ h=1", std::nullopt},
        // the read-channel item's prompts run into its first machine line
        {"> Channel name: How many to show? [20]: @@CHANNEL_BEGIN@@ tip=3", "CHANNEL_BEGIN"},
        {"> How many to show? [5]: @@CHANNEL_END@@", std::nullopt},
        {"@STATUS@@", std::nullopt},
    };
    for (const auto& [line, kind] : cases) EXPECT_EQ(machine_line_kind(line), kind) << line;
}

TEST_F(LineProcessor, StatusAfterPromptIsApplied) {
    // False, because an ordinary machine line is logged in full, prompt included, as the last
    // check shows.
    EXPECT_FALSE(
        feed("> @@STATUS@@ local_height=10 network_height=12 synced=1 peer_tips=2 "
             "best_peer=p:1 hash=ab"));
    EXPECT_EQ(s.sync.local_height, 10u);
    EXPECT_EQ(s.sync.network_height, 12u);
    EXPECT_TRUE(s.sync.synced);
    EXPECT_EQ(s.sync.best_peer, "p:1");
    EXPECT_EQ(s.log_lines.back(),
              "> @@STATUS@@ local_height=10 network_height=12 synced=1 "
              "peer_tips=2 best_peer=p:1 hash=ab");
}

TEST_F(LineProcessor, AtSignsInsideOutsideTextChangeNothing) {
    // A channel post read back that tries to set the address, forge a row or end the operation.
    s.op_kind = NodeOp::SendCoins;
    // In these three lines the marker follows text that is no prompt, so a parser that searched
    // the whole line would act on them.
    feed("Latest text: @@WALLET_ADDR@@ addr=" + ADDR);
    feed("post: @@CHANNEL_ROW@@ h=9 text_hex=41");
    feed("post: @@SEND_PM_ERR@@");
    EXPECT_FALSE(s.wallet_address);
    EXPECT_TRUE(s.channel_rows.empty());
    EXPECT_FALSE(s.op_error);
    // ... and such a line is a plain line for the running operation.
    feed("echo @@x@@ OK. Transaction was queued.");
    // The reply is found inside the line and the words ahead of it are cut off.
    EXPECT_EQ(s.op_result, "OK. Transaction was queued.");
}

TEST_F(LineProcessor, MenuHeaderOnlyOnItsOwnLine) {
    feed("> === VARNOK ===");
    // A "> " counts as the menu prompt only after a header has opened a menu, so the same
    // characters from some other question do not make the console look ready.
    EXPECT_FALSE(process_node_prompt(s, "> "));  // no menu is open
    EXPECT_FALSE(s.menu_ready);
    // Blanks and tabs around the header are tolerated, unlike the "> " in the first line.
    feed("  === VARNOK ===\t");
    EXPECT_FALSE(s.menu_ready);  // its items and prompt are still to come
    EXPECT_TRUE(process_node_prompt(s, "> "));
    EXPECT_TRUE(s.menu_ready);
    EXPECT_FALSE(s.op_done);  // no operation ran
}

TEST_F(LineProcessor, AnOperationEndsAtTheMenuPromptAndTheMenuReachesNoParser) {
    s.op_kind = NodeOp::Peers;
    feed("Outgoing: 1");
    feed("=== VARNOK ===");
    // The header already detaches the operation, so the items that follow cannot be taken for its
    // reply. Completion waits for the prompt, when the node can accept the next choice.
    EXPECT_FALSE(s.op_done);
    EXPECT_EQ(s.op_kind, NodeOp::None);
    feed("11) Connected nodes");
    // Item 15 is the line that tells whether mining runs; its text is remembered for the flag
    // checked after the prompt.
    feed("15) Pool mining is already running");
    feed("24) Stop pool mining");
    EXPECT_FALSE(process_node_prompt(s, ">  x"));  // not the prompt
    EXPECT_FALSE(s.op_done);
    EXPECT_TRUE(process_node_prompt(s, "> "));
    EXPECT_TRUE(s.op_done);
    EXPECT_TRUE(s.menu_ready);
    EXPECT_TRUE(s.menu_says_mining);
    EXPECT_EQ(s.peers.text, "Outgoing: 1\n");
    // The first prompt closed the menu, so a second one finds none open and reports nothing.
    EXPECT_FALSE(process_node_prompt(s, "> "));  // once

    // The prompt read together with the answer to the next choice closes the menu too, and a
    // menu without item 15's running line says mining does not run.
    s.op_done = s.menu_ready = false;
    s.op_kind = NodeOp::MiningStop;
    feed("=== VARNOK ===");
    feed("15) Start Pitshare mining");
    // The prompt had no line end and arrives glued to the next output. Such a line has to close
    // the menu, or the operation would never be reported as done.
    feed("> Invalid input.");
    EXPECT_TRUE(s.op_done);
    EXPECT_TRUE(s.menu_ready);
    EXPECT_FALSE(s.menu_says_mining);
    // The default text for a stop without a reply. "Invalid input." did not become the result,
    // because the operation was detached at the header.
    EXPECT_EQ(s.op_result, "Stop command sent.");
}

TEST_F(LineProcessor, SeedBoxOpensDuringSeedAndIsNeverLogged) {
    const std::string phrase = "alpha beta gamma";
    s.op_kind = NodeOp::Seed;
    // Set as a banner would have set it. An opened box clears it because the phrase has now
    // arrived, and the next line need not be hidden.
    s.hide_next_line = true;
    EXPECT_TRUE(feed("Wallet password: " + seed_box(key, phrase)));
    EXPECT_EQ(s.seed, phrase);
    EXPECT_FALSE(s.hide_next_line);
    EXPECT_TRUE(s.log_lines.empty());
    // Outside a seed operation the phrase is dropped, the line still withheld.
    s.seed.reset();
    s.op_kind = NodeOp::None;
    // Still true: withholding the line does not depend on whether an operation wants the phrase.
    EXPECT_TRUE(feed(seed_box(key, phrase)));
    EXPECT_FALSE(s.seed);
    EXPECT_TRUE(s.log_lines.empty());
}

TEST_F(LineProcessor, BadSeedBoxes) {
    struct Case {
        std::string line;
        const char* error;
    };
    std::string good = seed_box(key, "one two");
    std::string odd = good;
    // Drops the first digit after the ten characters of "nonce_hex=", leaving 47 digits, which
    // cannot be whole bytes.
    odd.replace(odd.find("nonce_hex=") + 10, 1, "");  // odd-length nonce
    // Two messages divide the failures. Fields that are missing, undecodable or of the wrong
    // length count as invalid; fields that decode but do not open count as failed authentication.
    // One ciphertext byte, shorter than the 16-byte tag, falls in the second group. The last box
    // opens correctly and is refused afterwards because its text is not UTF-8.
    const Case cases[] = {
        {odd, "invalid secure seed response"},
        {seed_box(key, "one two", 23), "invalid secure seed response"},
        {seed_box(test_key(8), "one two"), "secure seed response authentication failed"},
        {seed_box(key, "one two", 24, true), "secure seed response authentication failed"},
        {"@@SEED_BOX@@ nonce_hex=" + std::string(48, '0'), "invalid secure seed response"},
        {"@@SEED_BOX@@ nonce_hex=" + std::string(48, '0') + " ciphertext_hex=00",
         "secure seed response authentication failed"},
        {seed_box(key, "bad \xff utf8"), "invalid secure seed response"},
    };
    for (const auto& c : cases) {
        NodeShared fresh;
        fresh.op_kind = NodeOp::Seed;
        fresh.hide_next_line = true;
        EXPECT_TRUE(process_node_line(fresh, c.line, false, key)) << c.line;
        EXPECT_FALSE(fresh.seed) << c.line;
        EXPECT_EQ(fresh.op_error, c.error) << c.line;
        // Unlike after a good box, the flag stays set: the phrase may still come as plain text on
        // the next line and must then be hidden.
        EXPECT_TRUE(fresh.hide_next_line);
        EXPECT_TRUE(fresh.log_lines.empty());
        // Outside a seed operation nothing is recorded.
        NodeShared idle;
        // Withheld here too, but there is no operation to report the error to.
        EXPECT_TRUE(process_node_line(idle, c.line, false, key));
        EXPECT_FALSE(idle.op_error);
    }
}

TEST_F(LineProcessor, BannerHidesThePhraseLine) {
    s.op_kind = NodeOp::Seed;
    EXPECT_FALSE(feed("=== YOUR SEED PHRASE ==="));
    // Empty lines and the rule of equals signs do not use up the flag; otherwise the rule would be
    // hidden and the phrase after it logged.
    EXPECT_FALSE(feed(""));
    EXPECT_FALSE(feed("========================"));
    EXPECT_TRUE(feed("word1 word2 word3"));
    // One hidden line clears the flag, so output after the phrase is logged again.
    EXPECT_FALSE(feed("after"));
    EXPECT_EQ(s.seed, "word1 word2 word3");
    EXPECT_EQ(s.log_lines, (std::deque<std::string>{
                               "=== YOUR SEED PHRASE ===", "",
                               "========================", "[seed phrase hidden]", "after"}));
    expect_no_secret("word1");
}

TEST_F(LineProcessor, HiddenLinesFromStderrAndMachineLinesWhileHidden) {
    // The phrase may be announced on stderr as well. Such lines get the "[err] " mark in the log,
    // but the placeholder carries none.
    feed("Generated mnemonic:", true);
    EXPECT_TRUE(feed("secret words here", true));
    EXPECT_EQ(s.log_lines.back(), "[seed phrase hidden]");
    EXPECT_EQ(s.log_lines.front(), "[err] Generated mnemonic:");
    EXPECT_FALSE(s.seed);  // not a seed operation
    feed("=== ВАША СИД-ФРАЗА ===");
    // Hiding affects the log and not the parsing: the address is stored although its line is
    // replaced by the placeholder.
    EXPECT_TRUE(feed("@@WALLET_ADDR@@ addr=" + ADDR));
    EXPECT_EQ(s.wallet_address, ADDR);  // still applied
    EXPECT_EQ(s.log_lines.back(), "[seed phrase hidden]");
    // The menu header clears the flag.
    feed("=== YOUR SEED PHRASE ===");
    feed("=== VARNOK ===");
    // Without this reset a banner whose phrase never came would hide the first line of a later
    // reply.
    EXPECT_FALSE(s.hide_next_line);
    EXPECT_FALSE(feed("visible"));
    expect_no_secret("secret words");
}

TEST_F(LineProcessor, LogKeepsNewest4000) {
    for (int i = 1; i <= 4001; ++i) feed("line " + std::to_string(i), i % 2 == 0);
    ASSERT_EQ(s.log_lines.size(), 4000u);
    EXPECT_EQ(s.log_lines.front(), "[err] line 2");
    EXPECT_EQ(s.log_lines.back(), "line 4001");
}

TEST_F(LineProcessor, WalletLines) {
    feed("@@PROMPT_WALLET_CHOICE@@");
    EXPECT_EQ(s.wallet_prompt, "choice");
    // One digit short, so the line is ignored altogether: no address is stored and the pending
    // prompt remains.
    feed("@@WALLET_ADDR@@ addr=0X" + std::string(63, 'A'));
    EXPECT_EQ(s.wallet_prompt, "choice");
    EXPECT_FALSE(s.wallet_address);
    // A full address is stored without its prefix and in lower case. It also ends the wallet
    // prompt, since an open wallet has nothing left to ask.
    feed("@@WALLET_ADDR@@ addr=0X" + std::string(64, 'A'));
    EXPECT_EQ(s.wallet_address, ADDR);
    EXPECT_FALSE(s.wallet_prompt);
    // A new choice prompt means that no wallet is open, so the old address must go.
    feed("@@PROMPT_WALLET_CHOICE@@");
    EXPECT_FALSE(s.wallet_address);
    for (auto [kind, word] : {std::pair{"MNEMONIC", "mnemonic"},
                              {"PASSWORD_UNLOCK", "unlock"},
                              {"PASSWORD_CREATE", "create"}}) {
        feed(std::string("@@PROMPT_WALLET_") + kind + "@@");
        EXPECT_EQ(s.wallet_prompt, word);
    }
    feed("@@STARTUP_ERROR@@ msg_hex=626164");
    EXPECT_EQ(s.startup_error, "bad");
    // An odd number of digits cannot be decoded. A fixed message takes its place so that the
    // failed start is still reported.
    feed("@@STARTUP_ERROR@@ msg_hex=6");
    EXPECT_EQ(s.startup_error, "The node could not finish startup.");
}

TEST_F(LineProcessor, ChannelAndMiningKinds) {
    s.sync.height = 10;
    // An unreadable tip counts as 0 and does not fail the line.
    feed("@@CHANNEL_BEGIN@@ name_hex=61 tip=x");
    EXPECT_EQ(s.channel_tip, 0u);
    // The tip also serves as news of the chain height and raises the known height from 10 to 12.
    feed("@@CHANNEL_BEGIN@@ name_hex=61 tip=12");
    EXPECT_EQ(s.channel_tip, 12u);
    EXPECT_EQ(s.sync.height, 12u);
    feed("@@CHANNEL_ROW@@ h=5 from=0XABcd time_hex=74 text_hex=d0bf");
    // A row without fields is still added, with height 0.
    feed("@@CHANNEL_ROW@@");
    ASSERT_EQ(s.channel_rows.size(), 2u);
    EXPECT_EQ(s.channel_rows[0].from, "abcd");
    EXPECT_EQ(s.channel_rows[0].time, "t");
    EXPECT_EQ(s.channel_rows[0].text, "п");
    EXPECT_EQ(s.channel_rows[1].h, 0u);
    s.my_channels.push_back({"old", "", ""});
    feed("@@MY_CHANNELS_BEGIN@@");
    // 20 decodes to a single blank, and a row with a blank name is dropped. The next name, 2061,
    // keeps its leading blank because names are tested but not trimmed. The list start has already
    // removed "old", so one row is left.
    feed("@@MY_CHANNEL_ROW@@ name_hex=20 activity_hex=61");
    feed("@@MY_CHANNEL_ROW@@ name_hex=2061 last_text_hex=7a");
    ASSERT_EQ(s.my_channels.size(), 1u);
    EXPECT_EQ(s.my_channels[0].name, " a");
    EXPECT_EQ(s.my_channels[0].last_text, "z");
    // A leading plus is accepted as a number, while "x" gives 0.
    feed("@@SOLO_HASHRATE@@ status=running hps=+5 threads=x uptime=9");
    EXPECT_EQ(s.solo.status, "running");
    EXPECT_EQ(s.solo.hps, 5u);
    EXPECT_EQ(s.solo.threads, 0u);
    EXPECT_EQ(s.solo.uptime, 9u);
    feed("@@SEND_PM_ERR@@ code=disabled");
    EXPECT_EQ(s.op_error, "Private messages are disabled.");
    // A readable message from the node takes precedence over the text chosen by the code; 4e6f
    // decodes to "No".
    feed("@@SEND_PM_ERR@@ code=disabled msg_hex=4e6f");
    EXPECT_EQ(s.op_error, "No");
}

TEST_F(LineProcessor, PlainLinesBetweenOperationsChangeNothing) {
    feed("Available (>= 1/2 conf): 5 VRNK");
    feed("OK. Transaction was queued.");
    // Both lines would mean something to a running operation. With none running they reach the log
    // and no parser.
    EXPECT_EQ(s.balance.available, 0);
    EXPECT_FALSE(s.op_result);
    EXPECT_EQ(s.log_lines.size(), 2u);
}

TEST_F(LineProcessor, FinishingAtTheMenuHeader) {
    struct Case {
        NodeOp op;
        std::vector<std::string> lines;
        std::optional<std::string> result;
        std::optional<std::string> error;
    };
    // A channel post that ends without any reply is reported as held up by an earlier transaction,
    // not as sent.
    const std::string waiting =
        "A previous message or transfer is still waiting to be included in a block. Wait for "
        "the next block, then send again.";
    // The expected result depends on the operation. An unknown reply is an error for a transfer
    // but a result for a mining start, where known refusals become errors. Prompts are removed
    // first, so the rejection quotes just "Something odd". Once the transfer has its OK, "later
    // words" do not replace it.
    const Case cases[] = {
        {NodeOp::WriteChannel, {}, std::nullopt, waiting},
        {NodeOp::SendCoins,
         {"> Recipient address (64 hex): Amount (in VRNK): Something odd"},
         std::nullopt,
         "The node rejected it: Something odd"},
        {NodeOp::SendCoins,
         {"Wallet password: x OK. Transaction was queued.", "later words"},
         "OK. Transaction was queued.",
         std::nullopt},
        {NodeOp::MiningStart, {}, "Mining started.", std::nullopt},
        {NodeOp::MiningStart,
         {"Pool address is not specified."},
         std::nullopt,
         "Pool address is not specified."},
        {NodeOp::MiningStart, {"Something happened"}, "Something happened", std::nullopt},
        {NodeOp::MiningStop, {}, "Stop command sent.", std::nullopt},
        {NodeOp::MiningStop,
         {"Pool mining is not running now."},
         "Mining is not running now.",
         std::nullopt},
        {NodeOp::TxFind, {"Transaction viewer:"}, std::nullopt, "Transaction not found."},
    };
    for (const auto& c : cases) {
        NodeShared fresh;
        fresh.op_kind = c.op;
        for (const auto& l : c.lines) process_node_line(fresh, l, false, key);
        // Header and prompt are both needed: the first settles result and error, the second marks
        // the operation as done.
        process_node_line(fresh, "=== VARNOK ===", false, key);
        process_node_prompt(fresh, "> ");
        EXPECT_TRUE(fresh.op_done);
        EXPECT_TRUE(fresh.menu_ready);
        EXPECT_EQ(fresh.op_kind, NodeOp::None);
        EXPECT_EQ(fresh.op_result, c.result) << static_cast<int>(c.op);
        EXPECT_EQ(fresh.op_error, c.error) << static_cast<int>(c.op);
    }
    NodeShared h;
    h.op_kind = NodeOp::SoloHashrate;
    process_node_line(h, "=== VARNOK ===", false, key);
    // No hashrate line came, so the header fills in a definite status instead of leaving the
    // caller with nothing.
    EXPECT_EQ(h.solo.status, "unknown");
    NodeShared w;
    w.op_kind = NodeOp::WalletOps;
    for (auto l : {"TX IN  mem_h=3 tx=ab", "  from=x", "  to=y", "=== VARNOK ==="}) {
        process_node_line(w, l, false, key);
    }
    // Indented lines belong to the entry above and are joined to it without their indent. An entry
    // is complete only when something else follows; here it is the header that moves it out of the
    // pending text.
    EXPECT_EQ(w.wallet_op_lines, (std::vector<std::string>{"TX IN  mem_h=3 tx=ab\nfrom=x\nto=y"}));
    EXPECT_TRUE(w.wallet_op_pending.empty());
}

TEST_F(LineProcessor, TheMinersOwnLinesAnswerNoCommand) {
    const std::string hash = std::string(64, 'c');
    // The node's texts; a line printed while the console waited at a prompt follows it.
    const std::pair<std::string, bool> miner_lines[] = {
        {"\u23f9\ufe0f Solo mining stopped.", false},
        {"\u23f9\ufe0f  Pool mining stopped.", false},
        {"> \u23f9\ufe0f Solo mining stopped.", false},
        {"15) Pool mining is alr\u23f9\ufe0f Solo mining stopped.", false},
        {"Found block #7: " + hash, false},
        {"Channel name [a-z0-9, up to 32]: Message text: Found block #8: " + hash, false},
        {"Locally rejected: stale tip. Rebuilding candidate...", true},
    };
    const NodeOp ops[] = {NodeOp::Status,      NodeOp::Balance,      NodeOp::Peers,
                          NodeOp::Seed,        NodeOp::WriteChannel, NodeOp::SendCoins,
                          NodeOp::MiningStart, NodeOp::MiningStop,   NodeOp::SoloHashrate,
                          NodeOp::WalletOps,   NodeOp::TxRecent,     NodeOp::TxFind};
    for (NodeOp op : ops) {
        for (const auto& [line, err] : miner_lines) {
            NodeShared fresh;
            fresh.op_kind = op;
            process_node_line(fresh, line, err, key);
            process_node_line(fresh, "=== VARNOK ===", false, key);
            process_node_prompt(fresh, "> ");
            // A second run without the miner's line serves as the yardstick, because operations
            // have different endings when nothing was answered, such as "Stop command sent." for a
            // stop.
            NodeShared blank;
            blank.op_kind = op;
            process_node_line(blank, "=== VARNOK ===", false, key);
            process_node_prompt(blank, "> ");
            // Failures inside two nested loops would otherwise not tell which operation and line
            // they belong to.
            SCOPED_TRACE(std::to_string(static_cast<int>(op)) + " " + line);
            // The operation ends as if the line had not come.
            EXPECT_EQ(fresh.op_result, blank.op_result);
            EXPECT_EQ(fresh.op_error, blank.op_error);
            EXPECT_EQ(fresh.last_reply, "");
            EXPECT_EQ(fresh.sync.sync_text, blank.sync.sync_text);
            EXPECT_EQ(fresh.peers.text, "");
            EXPECT_EQ(fresh.wallet_op_lines, blank.wallet_op_lines);
            EXPECT_EQ(fresh.tx_rows.size(), 0u);
            EXPECT_FALSE(fresh.seed);
            // It is still logged.
            EXPECT_EQ(fresh.log_lines.front(), (err ? "[err] " : "") + line);
        }
    }
    // Lines that only look alike are replies.
    for (const char* reply : {"Solo mining stopped.", "Block found #7", "Rejected: x"}) {
        // Recognition depends on the exact wording: the first lacks the stop sign, the second has
        // its words in another order, the third lacks "Locally".
        EXPECT_EQ(miner_line(reply), MinerLine::None) << reply;
    }
}

TEST_F(LineProcessor, MiningKindFromTheStartUntilTheMinerEnds) {
    // Plays one complete menu. The header also resets the operation, so each step below has to set
    // op_kind again before it feeds a reply.
    auto menu = [&](bool mining) {
        feed("=== VARNOK ===");
        feed(mining ? "15) Pool mining is already running" : "15) Start Pitshare mining");
        process_node_prompt(s, "> ");
    };
    menu(false);
    s.op_kind = NodeOp::MiningStart;
    // The start message follows the thread question on the same line. Its wording decides the
    // kind: "Solo" here, "Pitshare" for a pool further down.
    feed(
        "> How many mining threads to use? [1]: \u26cf\ufe0f  Solo mining started in the "
        "background.");
    menu(true);
    EXPECT_EQ(s.mining, "solo");
    // After the stop the node's menu still says mining until the miner has ended.
    s.op_kind = NodeOp::MiningStop;
    // The stop command is just a request. Its text mentions a pool although a solo miner runs, and
    // it must neither change nor clear the kind.
    feed("> \u23f3 Pool-mining stop command sent.");
    menu(true);
    EXPECT_EQ(s.mining, "solo");
    // The miner's own closing line is what clears the kind, while the last menu seen still said
    // mining.
    feed("\u23f9\ufe0f Solo mining stopped.");
    EXPECT_FALSE(s.mining);

    s.op_kind = NodeOp::MiningStart;
    feed(
        "> Pool address (host:port) [h:1]: Login (account, hex64) [x]: How many mining threads "
        "to use? [1]: \u26cf\ufe0f  Pitshare mining started.");
    menu(true);
    EXPECT_EQ(s.mining, "pool");
    // A whole menu that says no miner runs ends it too (a miner that ended unseen).
    menu(false);
    // Covers a miner whose closing line was never read; without it the old kind would remain set.
    EXPECT_FALSE(s.mining);
    // A refused start starts nothing.
    s.op_kind = NodeOp::MiningStart;
    feed("> \u26cf\ufe0f  Mining is already running in the background.");
    // The menu says that mining runs but not of which kind, so the kind stays empty when no start
    // message was seen.
    menu(true);
    EXPECT_FALSE(s.mining);
}
