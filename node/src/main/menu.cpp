/*
 * Shows the numbered menu, reads one line, turns it into an item number and runs that item, over
 * and over until an item asks to end. The loop, the single pass, the parser and the dispatcher are
 * separate functions, and the AfterItem value carries the decision to stop from the dispatcher up
 * to the loop. Items share the NodeContext, whose mining flags decide what the menu prints and
 * which items are refused. Pool changes are flushed to the chain's store before the process ends,
 * and also before a mode change, which may never come back to the loop.
 */
#include "main/menu.h"

#include <chrono>
#include <thread>

#include "chain/chain.h"
#include "console_protocol.h"
#include "log/log.h"
#include "main/actions.h"
#include "main/exports.h"
#include "main/mining.h"
#include "main/mode.h"
#include "main/payout.h"
#include "main/views.h"
#include "pool/pool.h"
#include "util/unicode.h"
#include "wallet/wallet.h"

namespace varnok {

using console_text::MenuItem;

namespace {

// The two-digit numbers the parser accepts. A new item needs an entry here, a case in
// run_menu_item and a line in menu_text. 21 and 23 are accepted though the menu does not print
// them.
constexpr int TWO_DIGIT_ITEMS[] = {10, 11, 12, 13, 14, 15, 16, 17, 18,
                                   19, 20, 21, 22, 23, 24, 30, 31, 34};

// Three gates stand before the phrase: the exact word, the wallet password, and a phrase that is
// really present. Leaving at the first two happens before any unlocked wallet exists, so there is
// nothing to wipe on those paths.
void show_seed_item(Console& c, NodeContext& node) {
    say(c,
        "\nWARNING: the seed phrase gives full access to the wallet.\n"
        "Do not show it to anyone and do not store it in unsafe places.\n"
        "If you copy it, make sure clipboard history/synchronization will not\n"
        "keep it permanently, and clear the clipboard after use.\n");
    if (prompt_line(c, "To show the seed phrase, type SHOW: ") != console_text::SEED_SHOW_WORD) {
        sayln(c, "Canceled.");
        return;
    }
    // The password is asked again although the node already holds an open wallet, and the phrase
    // is taken from this fresh unlock, not from node.wallet.
    auto unlocked = confirm_wallet_password(c.io, node.wallet, std::string(WALLET_FILE),
                                            "show the seed phrase");
    if (!unlocked) {
        sayln(c, unlocked.error());
        return;
    }
    // Moved into a local so that one named object holds the secrets until the wipe below.
    Wallet copy = std::move(*unlocked);
    // A phrase made of white space alone counts as not saved.
    if (!copy.mnemonic || unicode::trim(*copy.mnemonic).empty()) {
        sayln(c, "The seed phrase is not saved inside encrypted wallet.json.");
        sayln(c,
              "If this is an old wallet, you will be able to add it to the encrypted file at "
              "the next startup.");
    } else if (auto shown = show_seed_securely(c.io, *copy.mnemonic); !shown) {
        errln(c, "Could not display the seed phrase securely: " + shown.error());
    }
    // Shown, missing or failed, each branch above falls through to this wipe. An early return
    // added after the unlock would skip it.
    wipe_secrets(copy);
}

// The pool's latest changes reach the database before the process ends or replaces itself.
void store_pending_pool(NodeContext& node) {
    // Without a chain there is no store to write to, so this does nothing.
    if (!node.chain) return;
    // A failed flush is only logged: the exit or the mode change goes ahead regardless.
    if (auto r = mempool_flush(node.chain->store()); !r) {
        VLOG_WARN("varnok", "pending pool not stored at exit: " + r.error());
    }
}

void mode_change_item(Console& c, NodeContext& node) {
    // The running flag covers solo and pool mining alike, so either one blocks the change.
    if (node.mining.running->load()) {
        sayln(c, "Stop mining first, then change the node mode.");
        return;
    }
    // Must come before the mode change, since a change that goes ahead does not return and the
    // flush in run_menu is then never reached.
    store_pending_pool(node);
    change_node_mode(c, node.mode);
}

}  // namespace

// Only items 1 and 15 vary. Item 1 depends on the mode alone, while for item 15 Lite wins over the
// running flag, so a Lite node sees the "Advanced node only" text whatever the flag says.
std::string menu_text(NodeMode mode, bool mining_running) {
    bool lite = mode == NodeMode::Lite;
    std::string t = "\n" + std::string(console_text::MENU_HEADER) + "\n";
    t += lite ? "1) Solo mining (Advanced node only)\n" : "1) Solo mining\n";
    t += "2) Balance\n3) Status\n4) Block headers (last N)\n5) Write a channel message\n"
         "6) Read channel (last N)\n7) Send coins\n10) Show blocks\n11) Connected nodes\n"
         "12) View transactions\n13) Address balance / Top wallets\n14) Lock wallet and exit\n";
    t += lite             ? "15) Pool mining (Advanced node only)\n"
         : mining_running ? std::string(console_text::MENU_POOL_RUNNING) + "\n"
                          : "15) Start Pitshare mining\n";
    t += "16) Payouts from file (payout.json)\n"
         "17) Export sent transactions for an address to a file\n"
         "18) Download blocks to a file\n19) Wallet operations\n20) My channels\n"
         "22) Show seed phrase\n24) Stop pool mining\n30) Show solo mining hashrate\n"
         "31) Binary IP / peerstrue\n34) Change node mode\n0) Exit\n> ";
    return t;
}

// Accepts exactly one or two ASCII digits. "7" gives 7 and "24" gives 2 * 10 + 4 = 24, which is in
// the table. "07" also computes 7, but the table has no such entry, so it is refused, as are "25",
// "+7" and an empty line.
std::optional<int> parse_menu_choice(std::string_view t) {
    if (t.size() == 1 && t[0] >= '0' && t[0] <= '9') return t[0] - '0';
    if (t.size() == 2 && t[0] >= '0' && t[0] <= '9' && t[1] >= '0' && t[1] <= '9') {
        int n = (t[0] - '0') * 10 + (t[1] - '0');
        for (int item : TWO_DIGIT_ITEMS) {
            if (item == n) return n;
        }
    }
    return std::nullopt;
}

// Raises the stop flag and allows the miner a fixed half second; it does not wait for the miner to
// report its end. The caller ends the process, not this function.
void exit_item(Console& c, NodeContext& node) {
    if (node.mining.running->load()) {
        sayln(c, "Stopping pool mining before exit...");
        node.mining.stop->exchange(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    sayln(c, "Exit.");
}

AfterItem run_menu_item(Console& c, NodeContext& node, int item) {
    // Dereferenced for every item, even those that do not use it, so node.chain must be set before
    // the menu runs.
    Chain& chain = *node.chain;
    switch (static_cast<MenuItem>(item)) {
        case MenuItem::Exit:
            exit_item(c, node);
            return AfterItem::Exit;
        case MenuItem::SoloMining:
            item_solo_mining(c, node);
            break;
        case MenuItem::Balance:
            item_balance(c, chain, node.address);
            break;
        case MenuItem::Status:
            item_status(c, chain, *node.net);
            break;
        case MenuItem::BlockHeaders:
            item_block_headers(c, chain);
            break;
        case MenuItem::WriteChannel:
            item_write_channel(c, node);
            break;
        case MenuItem::ReadChannel:
            item_read_channel(c, chain);
            break;
        case MenuItem::SendCoins:
            item_send_coins(c, node);
            break;
        // The refusal goes out both as text for a person and as an error block with the code
        // "disabled" and the same text in hex for a program reading the console.
        case MenuItem::SendPrivateMessage:
            sayln(c, PM_DISABLED_TEXT);
            emit_machine_block(c, console_text::KIND_SEND_PM_ERR,
                               {{console_text::FIELD_CODE, "disabled"},
                                {console_text::FIELD_MSG_HEX, hex_of_text(PM_DISABLED_TEXT)}});
            break;
        case MenuItem::ReadPrivateMessages:
            sayln(c, PM_DISABLED_TEXT);
            break;
        case MenuItem::ShowBlocks:
            item_show_blocks(c, chain);
            break;
        case MenuItem::ConnectedNodes:
            item_connected_nodes(c, *node.net);
            break;
        case MenuItem::ViewTransactions:
            item_tx_viewer(c, chain);
            break;
        case MenuItem::BalancesTop:
            item_balances_top(c, chain);
            break;
        case MenuItem::LockAndExit:
            sayln(c, "Done: wallet locked. A password will be required at the next startup.");
            return AfterItem::Exit;
        case MenuItem::PoolMining:
            item_pool_mining(c, node);
            break;
        case MenuItem::Payouts:
            item_payouts(c);
            break;
        case MenuItem::ExportSent:
            item_export_sent(c, chain);
            break;
        case MenuItem::ExportBlocks:
            item_export_blocks(c, chain);
            break;
        case MenuItem::WalletOperations:
            item_wallet_operations(c, chain, node.address);
            break;
        case MenuItem::MyChannels:
            item_my_channels(c, chain, node.address);
            break;
        case MenuItem::KeyLookup:
            sayln(c, "X25519 address lookup is disabled in this Varnok build.");
            break;
        case MenuItem::ShowSeed:
            show_seed_item(c, node);
            break;
        case MenuItem::SentKeys:
            sayln(c, "The X25519 sent-keys list is disabled in this Varnok build.");
            break;
        case MenuItem::StopMining:
            item_stop_mining(c, node);
            break;
        case MenuItem::SoloHashrate:
            item_solo_hashrate(c, node);
            break;
        case MenuItem::PeerLists:
            item_peer_lists(c, *node.net);
            break;
        case MenuItem::ChangeMode:
            mode_change_item(c, node);
            break;
    }
    // Reached by each case that breaks, and by a number without a case, which does nothing. Items
    // that end the program return earlier.
    return AfterItem::Menu;
}

// Reads the running flag afresh on each pass, so the label of item 15 follows a miner that has
// started or ended since the last menu.
AfterItem menu_pass(Console& c, NodeContext& node) {
    say(c, menu_text(node.mode, node.mining.running->load()));
    flush_out(c);
    auto line = read_trimmed(c);
    if (!line) {
        // A failure that will repeat (the reader has given up) ends the program like item 0.
        if (!input_ended(c)) return AfterItem::Menu;
        return run_menu_item(c, node, 0);
    }
    // An empty line at the end of input counts as item 0; otherwise the loop would print "Invalid
    // input." forever. An empty line with input still open does go on to the parser and is
    // refused. A last line with text, such as "3", still runs its item first.
    if (line->empty() && input_ended(c)) return run_menu_item(c, node, 0);
    auto item = parse_menu_choice(*line);
    if (!item) {
        sayln(c, "Invalid input.");
        return AfterItem::Menu;
    }
    return run_menu_item(c, node, *item);
}

void run_menu(Console& c, NodeContext& node) {
    while (menu_pass(c, node) == AfterItem::Menu) {
    }
    // The exits of items 0 and 14 and of ended input all pass through here, so the pool needs
    // storing in one place only.
    store_pending_pool(node);
    exit_process(0);
}

}  // namespace varnok
