// The menu loop's passes and the items that live in it: the dispatch of a line, end of input,
// items 0, 8, 9, 14, 21, 23, the seed display behind the password, the mode-change refusal
// while mining, and what Ctrl+C does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "chain_test_support.h"
#include "console_test_support.h"
#include "main/menu.h"
#include "main/signals.h"
#include "wallet/file.h"

namespace varnok {
namespace {

using testing::contains;
using testing::ScriptedConsole;

// Tests drive menu_pass with scripted lines over a node that has a fresh database and recording
// fakes for the network and the miner, so no mining thread runs. SetUp builds the node, drive runs
// a bounded number of passes, and first_reply cuts one item's answer out of the captured output,
// so an expectation can compare a whole reply. Mining states are set by hand through the flags in
// node_.mining.
class ConsoleMenu : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so node_, which holds the open chain, goes before
    // the folder its database lies in.
    testing::TempDir dir_;
    NodeContext node_;
    testing::FakeNetwork net_;
    testing::FakeMiner miner_;

    void SetUp() override {
        node_.net = &net_;
        node_.miner = &miner_;
        node_.chain = Chain::open((dir_.path() / "db").string(), testing::test_hooks());
        node_.wallet = testing::wallet_from_phrase(testing::PINNED_PHRASE);
        // The address is taken before the wipe, so it does not depend on what wipe_secrets leaves.
        // A test that needs the phrase builds its own wallet, as the seed test does.
        node_.address = address_bytes(node_.wallet);
        wipe_secrets(node_.wallet);
    }

    // Passes until one says Exit or `passes` have run; the output.
    std::string drive(ScriptedConsole& io, int passes, AfterItem* last = nullptr) {
        // Starting from Menu lets the first pass run. The loop ends early on another result, so a
        // test may allow more passes than it expects.
        AfterItem a = AfterItem::Menu;
        for (int i = 0; i < passes && a == AfterItem::Menu; ++i) a = menu_pass(io.c, node_);
        if (last) *last = a;
        return io.out();
    }
};

// What follows the prompt of the first pass, up to the next menu.
std::string first_reply(const std::string& out) {
    // The marker is the last menu line plus the prompt, 10 characters, which is the step added
    // below. Output without it gives an empty string, the same as an item that prints nothing.
    size_t start = out.find("0) Exit\n> ");
    if (start == std::string::npos) return "";
    start += 10;
    size_t end = out.find("\n=== VARNOK ===", start);
    return out.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST_F(ConsoleMenu, OneLineOneItem) {
    // The line is trimmed and then matched as text, not as a number: "  9  " is item 9, while "07"
    // and "7)" are refused.
    struct Case {
        const char* line;
        const char* reply;
    } cases[] = {
        {"  9  \n", "Private messages are disabled in this Varnok build.\n"},
        {"07\n", "Invalid input.\n"},
        {"7)\n", "Invalid input.\n"},
        {"\n", "Invalid input.\n"},
        {"25\n", "Invalid input.\n"},
        {"21\n", "X25519 address lookup is disabled in this Varnok build.\n"},
        {"23\n", "The X25519 sent-keys list is disabled in this Varnok build.\n"},
        {"\xff\n", ""},  // not UTF-8: the menu again, no message
    };
    for (const auto& k : cases) {
        ScriptedConsole io(k.line);
        AfterItem last;
        std::string out = drive(io, 1, &last);
        EXPECT_EQ(last, AfterItem::Menu) << k.line;
        EXPECT_EQ(first_reply(out), k.reply) << k.line;
        EXPECT_TRUE(out.starts_with("\n=== VARNOK ===\n")) << k.line;
    }
}

TEST_F(ConsoleMenu, PrivateMessageItemAddsMachineLineOnPipesOnly) {
    for (bool console : {false, true}) {
        ScriptedConsole io("8\n");
        io.is_console = console;
        std::string reply = first_reply(drive(io, 1));
        std::string want = "Private messages are disabled in this Varnok build.\n";
        if (!console) {
            want += "@@SEND_PM_ERR@@ code=disabled msg_hex=" +
                    hex_of_text("Private messages are disabled in this Varnok build.") + "\n";
        }
        EXPECT_EQ(reply, want);
    }
}

TEST_F(ConsoleMenu, EndOfInputEndsLikeItemZero) {
    // The first pass prints the status and the second meets the end of input. Five passes are
    // allowed, but the two menu titles counted below show that the loop stopped by itself.
    ScriptedConsole io("3\n");
    AfterItem last;
    std::string out = drive(io, 5, &last);
    EXPECT_EQ(last, AfterItem::Exit);
    EXPECT_TRUE(out.ends_with("> Exit.\n"));
    EXPECT_EQ(testing::count_of(out, "=== VARNOK ==="), 2u);
    EXPECT_TRUE(contains(out, "@@STATUS@@ local_height=0 "));
}

TEST_F(ConsoleMenu, ExitAndLock) {
    ScriptedConsole io("0\n");
    AfterItem last;
    EXPECT_EQ(first_reply(drive(io, 1, &last)), "Exit.\n");
    EXPECT_EQ(last, AfterItem::Exit);

    ScriptedConsole lock("14\n");
    EXPECT_EQ(first_reply(drive(lock, 1, &last)),
              "Done: wallet locked. A password will be required at the next startup.\n");
    EXPECT_EQ(last, AfterItem::Exit);

    // Nothing clears this flag here. FakeMiner has no recorded start, so its wait_ended would
    // return true at once; the 450 ms below must come from the exit path itself.
    node_.mining.running->store(true);
    ScriptedConsole mining("0\n");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(first_reply(drive(mining, 1, &last)), "Stopping pool mining before exit...\nExit.\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
    EXPECT_TRUE(node_.mining.stop->load());
    EXPECT_EQ(last, AfterItem::Exit);
}

TEST_F(ConsoleMenu, ModeChangeRefusedWhileMining) {
    node_.mining.running->store(true);
    ScriptedConsole io("34\n");
    EXPECT_EQ(first_reply(drive(io, 1)), "Stop mining first, then change the node mode.\n");
    EXPECT_TRUE(menu_text(NodeMode::Advanced, true).find("15) Pool mining is already running") !=
                std::string::npos);
}

TEST_F(ConsoleMenu, SeedDisplayNeedsShowAndThePassword) {
    // The item reads ./wallet.json: run in a folder of its own.
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    Wallet full = testing::wallet_from_phrase(testing::PINNED_PHRASE);
    ASSERT_TRUE(save_wallet_encrypted("./wallet.json", full, "Password1"));

    // The word must be SHOW in capitals, though spaces around it are dropped, as " SHOW " below
    // proves. The correct password is queued each time, so a wrongly accepted word would show up
    // as a password prompt.
    for (const char* answer : {"show\n", "Show\n", "SHOW!\n", "\n"}) {
        ScriptedConsole io(std::string("22\n") + answer + "Password1\n");
        std::string reply = first_reply(drive(io, 1));
        EXPECT_TRUE(reply.ends_with("type SHOW: Canceled.\n")) << answer;
        EXPECT_FALSE(contains(reply, "Wallet password")) << answer;
    }

    ScriptedConsole wrong("22\n SHOW \nWrongPass1\n");
    std::string reply = first_reply(drive(wrong, 1));
    EXPECT_TRUE(contains(reply, "Password confirmation is required to show the seed phrase."));
    EXPECT_TRUE(reply.ends_with("Wrong wallet password. Try again.\n"));

    ScriptedConsole right("22\nSHOW\nPassword1\n");
    // The key is set in the session's own environment. With it the phrase leaves as one machine
    // line with a nonce, and its words stay out of the output.
    right.s.env.vars[std::string(SEED_KEY_ENV)] = std::string(64, 'a');
    reply = first_reply(drive(right, 1));
    EXPECT_EQ(testing::count_of(reply, "@@SEED_BOX@@ nonce_hex="), 1u);
    EXPECT_FALSE(contains(right.out(), "legal winner"));

    // Without the key the phrase goes to the terminal device, and the captured output still lacks
    // it.
    ScriptedConsole device("22\nSHOW\nPassword1\n");
    drive(device, 1);
    EXPECT_EQ(device.s.terminal.shown_phrase(), testing::PINNED_PHRASE);
    EXPECT_FALSE(contains(device.out(), "legal winner"));

    // Same file and same password, so the confirmation and the password pass and the absent phrase
    // alone decides the reply.
    Wallet bare = full;
    bare.mnemonic.reset();
    ASSERT_TRUE(save_wallet_encrypted("./wallet.json", bare, "Password1"));
    ScriptedConsole none("22\nSHOW\nPassword1\n");
    reply = first_reply(drive(none, 1));
    EXPECT_TRUE(
        reply.ends_with("The seed phrase is not saved inside encrypted wallet.json.\n"
                        "If this is an old wallet, you will be able to add it to the "
                        "encrypted file at the next startup.\n"));
    // The working directory belongs to the whole process, so it is put back for later tests and
    // before dir_ is destroyed.
    std::filesystem::current_path(old);
}

TEST(ConsoleCtrlC, StopsMiningOrHints) {
    std::atomic<bool> running{false};
    std::atomic<bool> stop{false};
    EXPECT_EQ(handle_ctrl_c(running, stop),
              "\n(Ctrl+C) Mining is not running now. Press 0 in the menu to exit.\n");
    EXPECT_FALSE(stop.load());
    running = true;
    // A second press gives the same answer: the handler sets stop again and leaves running alone.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(handle_ctrl_c(running, stop),
                  "\n\u26cf\ufe0f  Ctrl+C received \u2014 stopping pool mining...\n");
        EXPECT_TRUE(stop.load());
        EXPECT_TRUE(running.load());  // the miner clears it when it has stopped
    }
}

}  // namespace
}  // namespace varnok
