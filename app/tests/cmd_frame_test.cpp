// The node operation commands against the fake node: the exact bytes each writes, the checks
// that keep a refused argument from reaching the node, results, time-outs and stopped nodes.
#include <signal.h>

#include <future>
#include <thread>

#include "driver_test_support.h"
#include "lib/dispatch.h"
#include "lib/node_control.h"

using namespace varnok::app;
using namespace varnok::app::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// 64 lower-case hex digits. The text begins with letters, so upper(HEX) differs from it, and
// HEX.substr(1) gives the 63 digits used for refusals.
const std::string HEX = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";

std::string upper(std::string s) {
    // std::toupper is undefined for negative values, which a plain char may hold, hence the cast.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// One fake node, started through node_start as wallet 1 and so active. `body` runs after the
// start-up answers, the address and the first menu.
class Frame {
public:
    // Writes the script, starts the node and expects "ready", so a test begins with an active
    // wallet. That word must come even with `first_menu` false: start-up does not wait for the
    // menu, which lets a test hold it back. `advanced` selects the node mode in which mining is
    // allowed.
    explicit Frame(const std::string& body, bool advanced = false, bool first_menu = true,
                   DriverSettings settings = test_settings())
        : settings_(settings), prefix_(advanced ? "1111\n1\n\n" : "\n") {
        // The start-up reads must match `prefix_`: three lines in advanced mode ("1111", "1" and
        // an empty one), one empty line otherwise. A mismatch would shift the later reads by a
        // line. The closing `hang` keeps the process alive after the body, so a node that should
        // exit needs an `exit` in its script.
        std::string script = std::string(advanced ? "read 3\n" : "read\n") +
                             "out @@WALLET_ADDR@@ addr=" + FAKE_NODE_ADDR + "\n" +
                             (first_menu ? "menu\n" : "") + body + "\nhang\n";
        // The script has to be on disk before the node starts, since this folder is handed to the
        // node as its working folder.
        write_text(dir_.path() / "fake_node.script", script);
        NodeStartArgs a{1,           fake_node(), dir_.path().string(),
                        "",          "",          advanced ? "advanced" : "lite",
                        std::nullopt};
        // value_or(error()) folds both outcomes into one string, so a failed start shows its
        // reason in the comparison.
        auto word = node_start_task(state, sink, a, settings_);
        EXPECT_EQ(word.value_or(word.error()), "ready");
    }
    // Runs before the members are destroyed, so the node is stopped before its folder goes away.
    ~Frame() { node_stop(state); }

    // Returns when the command has its result, so a test that needs two commands at once calls it
    // from another thread. The optional is dereferenced unchecked: `cmd` must be a known name.
    CommandResult call(const std::string& cmd, const json& args = json::object()) {
        CommandSettings cs;
        CommandContext ctx{state, sink, cs};
        return *invoke_handler(ctx, cmd, args);
    }
    // Bytes the node received after its start-up answers.
    std::string written() {
        std::string all = read_text(dir_.path() / "fake_stdin.bin");
        EXPECT_TRUE(all.starts_with(prefix_)) << all;
        // std::min keeps substr from throwing if the file is still shorter than the start-up
        // answers; the result is then empty.
        return all.substr(std::min(all.size(), prefix_.size()));
    }
    // Waits (bounded) until the node has received `n` bytes after its start-up answers.
    bool wait_written(size_t n) {
        // 2000 rounds of 5 ms give at least ten seconds. Tests use this to know that a command has
        // been sent: "2\n" is two bytes, so wait_written(2) returns once node_balance has written
        // its line.
        for (int i = 0; i < 2000; ++i) {
            if (written().size() >= n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    pid_t pid() { return std::stoi(read_text(dir_.path() / "fake_pid.txt")); }
    // Needs an active wallet, since the result of active_node is used unchecked.
    NodeHandlePtr node() { return active_node(state)->node; }

    AppState state;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

private:
    TempDir dir_;
    DriverSettings settings_;
    std::string prefix_;
};

std::string error_of(const CommandResult& r) {
    // An unexpected success is turned into text too, so the comparison with the expected error
    // fails and shows the answer.
    return r ? "answered " + r->dump() : r.error();
}

}  // namespace

TEST(OperationFrame, WritesExactlyTheCommandLines) {
    struct Case {
        const char* cmd;
        json args;
        int lines;  // what the fake node reads before its menu
        std::string bytes;
        bool advanced = false;
        bool password = false;  // the node asks for the password after lines - 1
    };
    // Text goes to the node as given, blanks included, but the address for node_tx_recent is
    // trimmed, lower-cased and given one `0x`. Its limit is held to 1..100000: 0 becomes 1 and
    // 250000 becomes 100000, while node_wallet_ops sends both unchanged. The tab must match
    // exactly: "confirmed" gives 3, "confirming" gives 2, and "Confirmed" or " confirmed" falls
    // back to 1.
    const Case cases[] = {
        {"node_status", {}, 1, "3\n"},
        {"node_balance", {}, 1, "2\n"},
        {"node_peers", {}, 1, "11\n"},
        {"node_my_channels", {}, 1, "20\n"},
        {"mining_stop", {}, 1, "24\n"},
        {"mining_solo_hashrate", {}, 1, "30\n"},
        {"node_read_channel", {{"name", ""}, {"n", 0}}, 3, "6\n\n0\n"},
        {"node_read_channel",
         {{"name", " News "}, {"n", 4294967295u}},
         3,
         "6\n News \n4294967295\n"},
        {"node_write_channel",
         {{"name", " news "}, {"text", " hi "}, {"fee", ""}, {"password", "Pass word1"}},
         5,
         "5\n news \n hi \n\nPass word1\n",
         false,
         true},
        {"node_write_channel",
         {{"name", "a"},
          {"text", std::string(1024, 'x')},
          {"fee", "0.000000000000000001"},
          {"password", "P"}},
         5,
         "5\na\n" + std::string(1024, 'x') + "\n0.000000000000000001\nP\n",
         false,
         true},
        {"node_send_coins",
         {{"to", " " + upper(HEX) + " "}, {"amount", "1.5"}, {"fee", "+0"}, {"password", "P1"}},
         5,
         "7\n " + upper(HEX) + " \n1.5\n+0\nP1\n",
         false,
         true},
        {"node_seed", {{"password", " Pw 1 "}}, 3, "22\nSHOW\n Pw 1 \n"},
        {"mining_start_solo", {{"threads", 0}}, 2, "1\n0\n", true},
        {"mining_start", {{"host", ""}, {"account", ""}, {"threads", 12}}, 4, "15\n\n\n12\n", true},
        {"mining_start",
         {{"host", "pool:1"}, {"account", "0x0X" + upper(HEX)}, {"threads", 1}},
         4,
         "15\npool:1\n0x0X" + upper(HEX) + "\n1\n",
         true},
        {"node_wallet_ops", {{"tab", "confirmed"}, {"limit", 0}}, 3, "19\n3\n0\n"},
        {"node_wallet_ops", {{"tab", "confirming"}, {"limit", 250000}}, 3, "19\n2\n250000\n"},
        {"node_wallet_ops", {{"tab", "Confirmed"}, {"limit", 1}}, 3, "19\n1\n1\n"},
        {"node_wallet_ops", {{"tab", " confirmed"}, {"limit", 1}}, 3, "19\n1\n1\n"},
        {"node_wallet_ops", {{"tab", ""}, {"limit", 1}}, 3, "19\n1\n1\n"},
        {"node_tx_recent",
         {{"address", " \t0X" + upper(HEX) + "  "}, {"limit", 0}},
         4,
         "12\n1\n0x" + HEX + "\n1\n"},
        {"node_tx_recent",
         {{"address", HEX}, {"limit", 250000}},
         4,
         "12\n1\n0x" + HEX + "\n100000\n"},
        {"node_tx_recent",
         {{"address", HEX}, {"limit", 100000}},
         4,
         "12\n1\n0x" + HEX + "\n100000\n"},
        {"node_tx_recent",
         {{"address", "0x" + HEX}, {"limit", 99999}},
         4,
         "12\n1\n0x" + HEX + "\n99999\n"},
        {"node_tx_find", {{"hash", "0x" + HEX}}, 3, "12\n2\n0x" + HEX + "\n"},
    };
    for (const auto& c : cases) {
        // For a transfer of five lines the script reads four, prints the password request and
        // reads the fifth. The request is needed because the password is held back until the node
        // asks. node_seed sends its password without this request, so its three lines are read at
        // once.
        std::string reads = c.password ? "read " + std::to_string(c.lines - 1) +
                                             "\nout Password confirmation is required to sign "
                                             "and send this transfer.\nread"
                                       : "read " + std::to_string(c.lines);
        Frame f(reads + "\nmenu", c.advanced);
        // Empty braces in the table make a null json, which is replaced by an empty object here.
        // The answer is ignored, since these scripts print no result; the bytes are what is
        // compared.
        f.call(c.cmd, c.args.is_null() ? json::object() : c.args);
        EXPECT_EQ(f.written(), c.bytes) << c.cmd << " " << c.args.dump();
    }
}

// POOL_HOST is set to blanks so that an empty host has no usable default and is refused; in the
// test above the empty line is sent to the node. The variable belongs to the whole process, so it
// is removed at the end.
TEST(OperationFrame, RefusedArgumentsWriteNothing) {
    ::setenv("POOL_HOST", "   ", 1);
    struct Case {
        const char* cmd;
        json args;
        std::string error;
        bool advanced = false;
    };
    // The refusal repeats the prompts that lead up to it: the blank pool host in brackets, then
    // the login prompt with the wallet's own address as its default.
    const std::string own_default = "[   ]: Login (account, hex64) [" + FAKE_NODE_ADDR + "]: ";
    // The node would start that many threads and run out of memory.
    const uint32_t cpus = std::max(1u, std::thread::hardware_concurrency());
    // The lower bound of 1 covers hardware_concurrency returning 0 when the count is unknown. On 8
    // processors the limit is 32 threads, and 4 * cpus + 1 gives 33, the first refused count.
    const std::string too_many = "Too many mining threads: at most " + std::to_string(4 * cpus) +
                                 " (4 per logical processor).";
    // Several cases sit one step past a limit: 33 characters in a channel name, 1025 in a message,
    // 19 decimals in a fee. "0x0x" plus 62 digits loses one prefix and keeps 64 characters, but
    // the remaining x is not a hex digit. A recipient may have no prefix at all, though
    // node_tx_find accepts one. Passwords that read as a number, such as "24" or " 0 ", are
    // refused before anything is sent.
    const Case cases[] = {
        {"mining_start_solo", {{"threads", 4294967295u}}, too_many, true},
        {"mining_start_solo", {{"threads", 4 * cpus + 1}}, too_many, true},
        {"mining_start",
         {{"host", "p:1"}, {"account", ""}, {"threads", 4 * cpus + 1}},
         too_many,
         true},
        {"node_tx_recent",
         {{"address", HEX.substr(1)}, {"limit", 1}},
         "Invalid address format: 64 hex characters required."},
        {"node_tx_recent",
         {{"address", "g" + HEX.substr(1)}, {"limit", 1}},
         "Invalid address format: 64 hex characters required."},
        {"node_tx_find",
         {{"hash", "0x0x" + HEX.substr(2)}},
         "Invalid hash format. Expected 64 hex characters."},
        // A refused channel name followed by the fee "0" would make the node leave its menu.
        {"node_write_channel",
         {{"name", "Bad!"}, {"text", "t"}, {"fee", "0"}, {"password", "P"}},
         "The node rejected it: Invalid channel name. Only [a-z0-9], length 1..32, is allowed."},
        {"node_write_channel",
         {{"name", std::string(33, 'a')}, {"text", "t"}, {"fee", "0"}, {"password", "P"}},
         "The node rejected it: Invalid channel name. Only [a-z0-9], length 1..32, is allowed."},
        {"node_write_channel",
         {{"name", "a"}, {"text", ""}, {"fee", "0"}, {"password", "P"}},
         "The node rejected it: Message is empty \u2014 canceled."},
        {"node_write_channel",
         {{"name", "a"}, {"text", std::string(1025, 'x')}, {"fee", "0"}, {"password", "P"}},
         "The message is too large to fit in one transaction."},
        {"node_write_channel",
         {{"name", "a"}, {"text", "t"}, {"fee", "0.0000000000000000001"}, {"password", "P"}},
         "Invalid fee amount"},
        {"node_write_channel",
         {{"name", "a"}, {"text", "t"}, {"fee", "-1"}, {"password", "P"}},
         "Invalid fee amount"},
        // A password the menu would take as an item after a refusal it cannot see.
        {"node_write_channel",
         {{"name", "a"}, {"text", "t"}, {"fee", "0"}, {"password", " 0 "}},
         "Wrong wallet password. Try again."},
        {"node_write_channel",
         {{"name", "a"}, {"text", "a\nb"}, {"fee", "0"}, {"password", "P"}},
         "invalid args `text` for command `node_write_channel`: line breaks are not allowed"},
        // A refused recipient followed by the amount "1" would start mining.
        {"node_send_coins",
         {{"to", HEX.substr(2)}, {"amount", "1"}, {"fee", "0"}, {"password", "P"}},
         "The node rejected it: Invalid hex."},
        {"node_send_coins",
         {{"to", "0x" + HEX}, {"amount", "1"}, {"fee", "0"}, {"password", "P"}},
         "The node rejected it: Invalid hex."},
        {"node_send_coins",
         {{"to", HEX}, {"amount", "1e3"}, {"fee", "0"}, {"password", "P"}},
         "The node rejected it: Invalid amount."},
        {"node_send_coins",
         {{"to", HEX}, {"amount", "1"}, {"fee", "1..0"}, {"password", "P"}},
         "Invalid fee amount"},
        {"node_send_coins",
         {{"to", HEX}, {"amount", "1"}, {"fee", "0"}, {"password", "24"}},
         "Wrong wallet password. Try again."},
        {"node_send_coins",
         {{"to", HEX}, {"amount", "1"}, {"fee", "0"}, {"password", "P\r"}},
         "invalid args `password` for command `node_send_coins`: line breaks are not allowed"},
        {"node_seed",
         {{"password", std::string("P\0", 2)}},
         "invalid args `password` for command `node_seed`: line breaks are not allowed"},
        {"node_read_channel",
         {{"name", "a\n3"}, {"n", 1}},
         "invalid args `name` for command `node_read_channel`: line breaks are not allowed"},
        {"mining_start",
         {{"host", ""}, {"account", ""}, {"threads", 1}},
         "[   ]: Pool address is not specified.",
         true},
        {"mining_start",
         {{"host", "p:1"}, {"account", HEX.substr(1)}, {"threads", 1}},
         own_default + "Invalid account/login. A hex64 wallet address is required.",
         true},
        {"mining_start_solo", {{"threads", 1}}, "Mining is disabled in Lite wallet node mode."},
        {"mining_start",
         {{"host", "p:1"}, {"account", ""}, {"threads", 1}},
         "Pool mining is disabled in Lite wallet node mode."},
    };
    for (const auto& c : cases) {
        // The script reads one line. A refused command that wrote something would use up that read
        // and put its bytes before the "3\n" of node_status, so the last check would fail.
        Frame f("read 1\nmenu", c.advanced);
        EXPECT_EQ(error_of(f.call(c.cmd, c.args)), c.error) << c.cmd << " " << c.args.dump();
        // The node is untouched and still in step: the next command is the only input.
        EXPECT_TRUE(f.call("node_status").has_value());
        EXPECT_EQ(f.written(), "3\n") << c.cmd << " " << c.args.dump();
    }
    ::unsetenv("POOL_HOST");
}

TEST(OperationFrame, ResultsComeFromTheSlots) {
    {
        // The fields of the @@STATUS@@ line become the keys of the answer, for example
        // local_height=7 becomes localHeight. The record has to be printed before `menu`, because
        // the returning menu ends the command.
        Frame f(
            "read\nout > Height: 7/9\nout @@STATUS@@ local_height=7 network_height=9 "
            "blocks_left=2 synced=0 peer_tips=1 best_peer=p:1 hash=" +
            HEX + "\nmenu");
        auto r = f.call("node_status");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)["localHeight"], 7);
        EXPECT_EQ((*r)["networkHeight"], 9);
        EXPECT_EQ((*r)["bestPeer"], "p:1");
        // Key order is part of the answer: an object with sorted keys would begin with bestPeer.
        EXPECT_TRUE(r->dump().starts_with("{\"height\":"));
    }
    {
        // Nothing printed: the empty record.
        Frame f("read\nmenu");
        EXPECT_EQ(f.call("node_status")->dump(),
                  "{\"height\":0,\"localHeight\":0,\"networkHeight\":0,\"blocksLeft\":0,"
                  "\"synced\":false,\"peerTips\":0,\"bestPeer\":\"\",\"syncPercentX100\":0,"
                  "\"syncText\":\"\",\"hash\":\"\",\"target\":\"\",\"version\":\"\"}");
    }
    {
        // One node serves three commands in turn, each ended by a menu with no result before it.
        // What silence means depends on the command: an "unknown" record for the hashrate, an
        // error text for the seed and for the transaction.
        Frame f("read\nmenu\nread 3\nmenu\nread 3\nmenu");
        EXPECT_EQ(f.call("mining_solo_hashrate")->dump(),
                  "{\"status\":\"unknown\",\"hps\":0,\"threads\":0,\"uptime\":0}");
        EXPECT_EQ(error_of(f.call("node_seed", {{"password", "P"}})),
                  "The seed phrase is not stored in this wallet file.");
        EXPECT_EQ(error_of(f.call("node_tx_find", {{"hash", HEX}})), "Transaction not found.");
    }
    {
        // The script prints several prompts on one line, and the outcome follows "Wallet password:
        // " on a line of its own. The returned text has to begin at "OK.", with that prompt cut
        // off.
        Frame f(
            "read 4\nout > Channel name [a-z0-9, up to 32]: Message text: Fee (in VRNK, min "
            "0): \nout Password confirmation is required to sign and send this message.\n"
            "read\nout Wallet password: OK. Message in channel 'news' was queued (fee = 0).\n"
            "menu\nread 3\nseedbox alpha beta gamma\nmenu");
        EXPECT_EQ(*f.call("node_write_channel",
                          {{"name", "news"}, {"text", "t"}, {"fee", "0"}, {"password", "P"}}),
                  "OK. Message in channel 'news' was queued (fee = 0).");
        EXPECT_EQ(*f.call("node_seed", {{"password", "P"}}), "alpha beta gamma");
        // The phrase leaves the node's state with the command and was never an event.
        NodeHandlePtr node = f.node();
        // The mutex goes with `data`, so it is held while the seed is looked at.
        std::scoped_lock lk(node->shared->mutex);
        EXPECT_FALSE(node->shared->data.seed);
        for (const auto& l : f.sink->lines()) EXPECT_EQ(l.find("alpha"), std::string::npos) << l;
    }
}

TEST(OperationFrame, TimeOutsAndStoppedNodes) {
    // Each copy shortens one limit, so the error shows which wait ran out: the one for a menu
    // before anything is sent, or the one for the end of the operation.
    DriverSettings menu_quick = test_settings(), op_quick = test_settings();
    menu_quick.menu_ready_timeout = 300ms;
    op_quick.operation_timeout = 300ms;
    {
        Frame f("", false, false, menu_quick);  // never shows its menu
        EXPECT_EQ(error_of(f.call("node_balance")), "node is busy (menu not ready)");
        // Without a menu nothing may be written, since the node is not ready to read a choice.
        EXPECT_EQ(f.written(), "");
    }
    {
        Frame f("read\nhang", false, true, op_quick);
        EXPECT_EQ(error_of(f.call("node_balance")), "operation timed out");
    }
    {
        Frame f("read\nexit 0");
        // One exit gives two errors: the command under way learns that the node stopped, and the
        // next one finds it not running.
        EXPECT_EQ(error_of(f.call("node_balance")), "node stopped during operation");
        EXPECT_EQ(error_of(f.call("node_balance")), "node is not running");
        EXPECT_FALSE(*f.call("node_running"));
    }
    {
        // The exit comes well after the call has begun waiting for the menu, even on a loaded
        // machine; an exit noticed before the call is the "not running" case above.
        Frame f("sleep 1500\nexit 0", false, false);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(error_of(f.call("node_status")), "node stopped");
        // The wait must end with the node's exit, about 1.5 seconds after the script reaches its
        // sleep, and not run on towards a time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    }
}

TEST(OperationFrame, StopWhileACommandWaits) {
    DriverSettings slow = test_settings();
    // 60 seconds is longer than the 20 second wait below, so an answer within that wait comes from
    // the stop and not from a time-out.
    slow.operation_timeout = 60s;
    Frame f("read\nhang", false, true, slow);
    pid_t pid = f.pid();
    auto waiting = std::async(std::launch::async, [&] { return f.call("node_balance"); });
    // Makes sure that the command has sent its line and is waiting for the node, so the stop
    // arrives in the middle of an operation. An earlier stop could give a different error.
    ASSERT_TRUE(f.wait_written(2));
    auto t0 = std::chrono::steady_clock::now();
    node_stop(f.state);
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(error_of(waiting.get()), "node stopped during operation");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    // Signal 0 sends nothing and just tests whether the process exists. A killed child that had
    // not been reaped would still exist as a zombie, and the call would return 0.
    EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
}

TEST(OperationFrame, ASecondCommandWaitsForTheFirst) {
    Frame f("read\nsleep 300\nmenu\nread\nout @@STATUS@@ local_height=4\nmenu");
    auto first = std::async(std::launch::async, [&] { return f.call("node_balance"); });
    // The second call starts after the first has sent its line. The 300 ms pause before the menu
    // keeps the first one under way meanwhile, so the two overlap.
    ASSERT_TRUE(f.wait_written(2));
    auto second = std::async(std::launch::async, [&] { return f.call("node_status"); });
    EXPECT_TRUE(first.get().has_value());
    auto status = second.get();
    ASSERT_TRUE(status) << status.error();
    // A second call that did not wait its turn would take the first menu as its own end and return
    // without this height.
    EXPECT_EQ((*status)["localHeight"], 4);
    EXPECT_EQ(f.written(), "2\n3\n");
}

TEST(OperationFrame, ThePasswordIsSentOnlyWhenTheNodeAsksForIt) {
    // A balance refusal ends the item before the password prompt: the password is never sent,
    // so the node cannot read it as a menu choice, and the next command stays in step.
    Frame f(
        "read 4\nout > Recipient address (64 hex): Amount (in VRNK): Fee (in VRNK): Not "
        "enough confirmed balance for this operation. Required amount + fee: 1 VRNK, "
        "available confirmed: 0 VRNK.\nmenu\nread\nout @@STATUS@@ local_height=3\nmenu");
    // The node's long refusal comes back as a text of the app's own. With no password request
    // printed, the menu that follows ends the command.
    EXPECT_EQ(error_of(f.call("node_send_coins",
                              {{"to", HEX}, {"amount", "1"}, {"fee", "0"}, {"password", "Pw1"}})),
              "Not enough balance for this operation. Lower the amount or fee, or wait until "
              "coins/rewards get confirmations.");
    auto status = f.call("node_status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["localHeight"], 3);
    // Item 7 with recipient, amount and fee is followed directly by the 3 of node_status; "Pw1"
    // does not appear.
    EXPECT_EQ(f.written(), "7\n" + HEX + "\n1\n0\n3\n");
}

TEST(OperationFrame, APasswordRequestFollowedByOtherOutputIsStillSeen) {
    // The request is followed by another line and a flood, so it is not the latest output for
    // long. Looking at the last line alone could miss it; the password would then not be sent, and
    // the script would stay at its `read`.
    Frame f(
        "read 4\nout Password confirmation is required to sign and send this transfer.\n"
        "err [p2p] a line from another thread\nflood 3000 [p2p] busy\nread\n"
        "out Wallet password: OK. Transaction was queued. Mine a block for it to go through.\n"
        "menu");
    auto r = f.call("node_send_coins",
                    {{"to", HEX}, {"amount", "1"}, {"fee", "0"}, {"password", "Pw1"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "OK. Transaction was queued. Mine a block for it to go through.");
    EXPECT_EQ(f.written(), "7\n" + HEX + "\n1\n0\nPw1\n");
}

TEST(OperationFrame, MiningStartsNothingWhileTheNodeSaysMiningRuns) {
    // The thread count would be read as a menu choice ("5" posts a message), so a start while
    // the latest menu says mining runs first asks for a fresh menu (an empty line): a stop still
    // under way when its menu was printed is over by now, and the start goes ahead.
    const std::string running =
        "out === VARNOK ===\nout 15) Pool mining is already running\nout 0) Exit\nraw > \n";
    // The two menus differ in the text of item 15, which is what tells the app whether mining
    // runs.
    const std::string stopped =
        "out === VARNOK ===\nout 15) Start Pitshare mining\nout 0) Exit\nraw > \n";
    // Nine lines are read in seven steps: two for the first start, one for each refused start, one
    // for the stop, one for the refresh, two for the last start and one for node_status. The empty
    // line of a refresh is answered with "Invalid input." and a new menu.
    Frame f("read 2\nout > \u26cf\ufe0f  Solo mining started in the background.\n" + running +
                "read\nout > Invalid input.\n" + running +  // second start: still running
                "read\nout > Invalid input.\n" + running +  // pool start: still running
                "read\nout > \u23f3 Pool-mining stop command sent.\n" + running +
                "sleep 300\nout \u23f9\ufe0f Solo mining stopped.\n" +
                "read\nout > Invalid input.\n" + stopped +  // the stop is over
                "read 2\nout > \u26cf\ufe0f  Solo mining started in the background.\n" + running +
                "read\nout @@STATUS@@ local_height=2\nmenu",
            true);
    EXPECT_EQ(*f.call("mining_start_solo", {{"threads", 3}}), "Solo mining started.");
    // The count 5 must not show up in the bytes below. What goes out is the empty line, and the
    // fresh menu still says that mining runs.
    EXPECT_EQ(*f.call("mining_start_solo", {{"threads", 5}}), "Mining is already running.");
    EXPECT_EQ(*f.call("mining_start", {{"host", "p:1"}, {"account", ""}, {"threads", 5}}),
              "Mining is already running.");
    // The stop answers once the miner has said it ended.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(*f.call("mining_stop"), "Mining stop command sent.");
    // The script sleeps 300 ms between the menu after the stop command and the line that says
    // mining stopped, so answering at that menu would be too early.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    // The latest menu at this point was printed before the miner ended and still says that mining
    // runs. The empty line brings the new menu, and then 1 and 2 are sent.
    EXPECT_EQ(*f.call("mining_start_solo", {{"threads", 2}}), "Solo mining started.");
    EXPECT_EQ((*f.call("node_status"))["localHeight"], 2);
    // In groups: "1\n3\n" is the start, two empty lines belong to the refused starts, "24\n" is
    // the stop, one empty line asks for the fresh menu, "1\n2\n" is the new start and "3\n" the
    // status.
    EXPECT_EQ(f.written(), "1\n3\n\n\n24\n\n1\n2\n3\n");
}
