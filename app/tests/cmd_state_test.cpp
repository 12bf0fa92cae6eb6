// The application state as node start, choosing, cancelling and stopping change it, with the
// fake node's real processes; the wallet-prompt answers; and the command layer's threads.
#include <signal.h>

#include <algorithm>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "driver/operations.h"
#include "driver_test_support.h"
#include "lib/commands.h"
#include "lib/dispatch.h"
#include "lib/node_control.h"

using namespace varnok::app;
using namespace varnok::app::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The script of a node whose wallet opens without a question. Its first line, "read" and the
// newline, is five characters long, so READY.substr(5) is the same script for use after other
// reads.
const std::string READY = "read\nout @@WALLET_ADDR@@ addr=" + FAKE_NODE_ADDR + "\nmenu\n";

// The error text of a failed result, or "" for a success.
template <typename T>
std::string err(const std::expected<T, std::string>& r) {
    return r ? "" : r.error();
}

// Signal 0 only asks whether the process exists, and a zombie still does, so false means the child
// was reaped too. The check on pid matters because kill treats 0 and -1 as groups of processes,
// and Wallets::pid returns -1 on failure.
bool alive(pid_t pid) {
    EXPECT_GT(pid, 0);
    return pid > 0 && ::kill(pid, 0) == 0;
}

// Every process whose parent is this test, zombies included.
std::set<pid_t> own_children() {
    // Unlike a check for one pid, this also finds children whose pid the test never learned.
    std::set<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_text(e.path() / "stat");
        size_t end = stat.rfind(')');  // the name in parentheses may hold spaces
        if (end == std::string::npos) continue;
        std::istringstream rest(stat.substr(end + 1));
        std::string st;
        pid_t ppid = 0;
        if (rest >> st >> ppid && ppid == ::getpid()) out.insert(std::stoi(name));
    }
    return out;
}

// Folders of fake nodes, one per start.
class Wallets {
public:
    // Writes `script` into a new folder; the folder's path.
    std::string folder(const std::string& script) {
        // Each folder is held through a pointer, so it stays in place when the vector grows and
        // lasts as long as this object. The "hang" added at the end is reached only by scripts
        // that do not exit earlier.
        auto& d = dirs_.emplace_back(std::make_unique<TempDir>());
        write_text(d->path() / "fake_node.script", script + "\nhang\n");
        return d->path().string();
    }
    static pid_t pid(const std::string& dir) {
        // The child writes its pid file itself, some time after the start, so this polls: 2000
        // tries 5 ms apart, about ten seconds, before giving up with -1.
        for (int i = 0; i < 2000; ++i) {
            std::string t = read_text(fs::path(dir) / "fake_pid.txt");
            if (!t.empty()) return std::stoi(t);
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }
    static std::string input(const std::string& dir) {
        return read_text(fs::path(dir) / "fake_stdin.bin");
    }

private:
    std::vector<std::unique_ptr<TempDir>> dirs_;
};

class StateTest : public ::testing::Test {
protected:
    // Generous waits unless a test shortens them.
    std::expected<std::string, std::string> start(uint32_t id, const std::string& dir,
                                                  DriverSettings settings = test_settings()) {
        // Blocks until the node asks its first question, opens its wallet or fails. The value
        // names what it wants: "choice", "create", "unlock", or "ready" for nothing.
        return node_start_task(state, sink, {id, fake_node(), dir, "", "", "lite", std::nullopt},
                               settings);
    }
    // Returns a copy made under the lock, so the tests can compare it after the lock is released.
    std::vector<uint32_t> ids() {
        std::scoped_lock lk(state.mutex);
        std::vector<uint32_t> out;
        for (const auto& [id, ref] : state.nodes) out.push_back(id);
        return out;
    }
    std::optional<uint32_t> active() {
        std::scoped_lock lk(state.mutex);
        return state.active;
    }
    std::optional<uint32_t> pending() {
        std::scoped_lock lk(state.mutex);
        return state.pending;
    }
    // Runs while the members still exist. They are destroyed in reverse order, the folders in w
    // first, so the nodes have to be stopped before that.
    void TearDown() override { node_stop(state); }

    AppState state;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    Wallets w;
};

}  // namespace

// With no active wallet yet, the first start makes its wallet active as well as pending. There is
// no address, because the script stops at the choice prompt before printing one.
TEST_F(StateTest, FirstStartIsPendingAndActive) {
    std::string d = w.folder("read\nout @@PROMPT_WALLET_CHOICE@@");
    EXPECT_EQ(start(1, d).value_or("?"), "choice");
    EXPECT_EQ(active(), 1u);
    EXPECT_EQ(pending(), 1u);
    EXPECT_TRUE(node_running(state));
    EXPECT_FALSE(node_address(state));
    EXPECT_FALSE(pending_address(state));
    EXPECT_EQ(node_log(state), std::vector<std::string>{"@@PROMPT_WALLET_CHOICE@@"});
}

TEST_F(StateTest, StartingTheActiveWalletAgainKillsItsChildFirst) {
    std::string d1 = w.folder(READY);
    ASSERT_EQ(start(1, d1).value_or("?"), "ready");
    pid_t old = Wallets::pid(d1);
    ASSERT_TRUE(node_set_active(state, 1));
    // This node exits with code 4 before any prompt, so the start fails after the old child has
    // already been killed. Nothing is restored: wallet 1 loses its entry and is no longer active.
    std::string d2 = w.folder("read\nexit 4");
    auto r = start(1, d2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "The node stopped before the wallet prompt (exit code 4). Close any other varnok "
              "process, then start it again.");
    EXPECT_FALSE(alive(old));
    EXPECT_FALSE(active());
    EXPECT_TRUE(ids().empty());
}

TEST_F(StateTest, AStartKillsAPendingWalletThatIsNotActive) {
    std::string d1 = w.folder(READY), d2 = w.folder(READY), d3 = w.folder(READY);
    ASSERT_TRUE(start(1, d1));
    ASSERT_TRUE(node_set_active(state, 1));
    // Wallet 1 stays active while wallet 2 is only pending. That makes wallet 2 the one the third
    // start replaces, leaving ids 1 and 3.
    ASSERT_TRUE(start(2, d2));
    EXPECT_EQ(active(), 1u);
    EXPECT_EQ(pending(), 2u);
    ASSERT_TRUE(start(3, d3));
    EXPECT_FALSE(alive(Wallets::pid(d2)));
    EXPECT_TRUE(alive(Wallets::pid(d1)));
    EXPECT_EQ(ids(), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(pending(), 3u);
    EXPECT_EQ(active(), 1u);
    // Cancelling kills it; the active one stays.
    node_cancel_pending(state);
    EXPECT_FALSE(alive(Wallets::pid(d3)));
    EXPECT_EQ(ids(), std::vector<uint32_t>{1});
    EXPECT_FALSE(pending());
}

TEST_F(StateTest, CancellingAPendingWalletThatIsActiveKeepsItsNode) {
    std::string d = w.folder(READY);
    ASSERT_TRUE(start(1, d));
    // The only wallet is both pending and active here, so cancelling clears the pending mark and
    // leaves its process, entry and address alone.
    node_cancel_pending(state);
    EXPECT_FALSE(pending());
    EXPECT_EQ(active(), 1u);
    EXPECT_TRUE(node_running(state));
    EXPECT_EQ(node_address(state), FAKE_NODE_ADDR);
}

TEST_F(StateTest, ChoosingAWalletWhoseNodeEndedKillsTheOthers) {
    std::string d1 = w.folder(READY), d2 = w.folder(READY + "exit 0");
    ASSERT_TRUE(start(1, d1));
    ASSERT_TRUE(start(2, d2));
    NodeHandlePtr second = state.nodes.at(2).node;
    // Waits until the layer has noticed the exit; otherwise the choice below might still be made
    // on a node marked as running.
    ASSERT_TRUE(wait_state(*second, [](const NodeShared& s) { return !s.running; }));
    // What counts is the entry, not the process: id 9 has none and is refused, while wallet 2 is
    // accepted although its node has ended.
    EXPECT_EQ(err(node_set_active(state, 9)), "that wallet's node is not running");
    ASSERT_TRUE(node_set_active(state, 2));
    EXPECT_FALSE(alive(Wallets::pid(d1)));
    EXPECT_EQ(ids(), std::vector<uint32_t>{2});
    EXPECT_EQ(active(), 2u);
    EXPECT_FALSE(pending());
    EXPECT_FALSE(node_running(state));
}

TEST_F(StateTest, StopKillsEveryChildAndASecondStopDoesNothing) {
    std::string d1 = w.folder(READY), d2 = w.folder(READY);
    ASSERT_TRUE(start(1, d1));
    ASSERT_TRUE(start(2, d2));
    node_stop(state);
    // The pid can still be read after the kill, because the file lies in the test's folder and the
    // node does not remove it.
    EXPECT_FALSE(alive(Wallets::pid(d1)));
    EXPECT_FALSE(alive(Wallets::pid(d2)));
    EXPECT_TRUE(ids().empty());
    EXPECT_FALSE(active());
    EXPECT_FALSE(pending());
    node_stop(state);
    EXPECT_TRUE(ids().empty());
    EXPECT_FALSE(node_running(state));
    EXPECT_TRUE(node_log(state).empty());
}

TEST_F(StateTest, AStartWhoseWaitFailsKillsItsChild) {
    std::string d = w.folder("read\nout booting");
    // All waits are cut to 300 ms, then the one for the wallet prompt is set to 2 s. The script
    // prints a line that is no prompt, so that wait is the one that runs out.
    DriverSettings settings = short_settings(300ms);
    settings.wallet_prompt_timeout = 2s;
    const std::set<pid_t> before = own_children();
    auto r = start(1, d, settings);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "timed out waiting for the node wallet prompt");
    // Under load the child may be killed before it wrote its pid, so its absence is checked
    // among this process's children: neither running nor left unreaped.
    const std::set<pid_t> after = own_children();
    // Checks that every child present now was there before. std::includes needs sorted ranges,
    // which a std::set gives; a child that has since gone does no harm.
    EXPECT_TRUE(std::includes(before.begin(), before.end(), after.begin(), after.end()))
        << after.size() << " children after, " << before.size() << " before";
    EXPECT_TRUE(ids().empty());
}

TEST_F(StateTest, PasswordIsWrittenTwiceOnlyForANewPassword) {
    // "read 2" takes both copies of the new password before the address is printed. Had the
    // password been written once, the script would stay there and the answer would not be "ready".
    std::string create =
        w.folder("read\nout @@PROMPT_WALLET_PASSWORD_CREATE@@\nread 2\n" + READY.substr(5));
    ASSERT_EQ(start(1, create).value_or("?"), "create");
    EXPECT_EQ(wallet_password(state, "Secret 1").value_or("?"), "ready");
    // The leading newline is what the start itself wrote for the script's first "read"; the two
    // password lines follow it.
    EXPECT_EQ(Wallets::input(create), "\nSecret 1\nSecret 1\n");

    std::string unlock = w.folder(
        "read\nout @@PROMPT_WALLET_PASSWORD_UNLOCK@@\nread\nout @@PROMPT_WALLET_PASSWORD_UNLOCK@@"
        "\nread\n" +
        READY.substr(5));
    ASSERT_EQ(start(2, unlock).value_or("?"), "unlock");
    // The blanks are part of the password and are sent as typed, as the recorded input below
    // shows. The node repeats its unlock question, which is reported as a wrong password and
    // leaves it ready for another try.
    EXPECT_EQ(err(wallet_password(state, " a ")), "Wrong password. Try again.");
    EXPECT_EQ(wallet_password(state, "b").value_or("?"), "ready");
    EXPECT_EQ(Wallets::input(unlock), "\n a \nb\n");

    // Once the wallet is open, no password question waits: the node would read the answer
    // as a menu choice ("0" ends it), so nothing is written.
    std::string none = w.folder(READY + "read");
    ASSERT_EQ(start(3, none).value_or("?"), "ready");
    for (const char* pw : {"c", "0", "Secret 1"}) {
        EXPECT_EQ(err(wallet_password(state, pw)), "The node is not asking for a wallet password.");
    }
    EXPECT_EQ(err(wallet_mnemonic(state, "0")), "The node is not asking for a seed phrase.");
    // Leaves time for a wrongly written answer to arrive and be recorded by the script's extra
    // "read" before the input is compared.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Wallets::input(none), "\n");
}

TEST_F(StateTest, WalletAnswersGoOnlyToTheQuestionTheNodeAsks) {
    // The script asks for the phrase twice, so the first one counts as refused and the second
    // leads to the question for a new password.
    std::string d = w.folder(
        "read\nout @@PROMPT_WALLET_CHOICE@@\nexpect 2\nout @@PROMPT_WALLET_MNEMONIC@@\nread\n"
        "out @@PROMPT_WALLET_MNEMONIC@@\nread\nout @@PROMPT_WALLET_PASSWORD_CREATE@@\nread 2\n" +
        READY.substr(5));
    ASSERT_EQ(start(1, d).value_or("?"), "choice");
    EXPECT_EQ(wallet_restore(state).value_or("?"), "mnemonic");
    // A phrase kept one word a line is one line of single blanks.
    EXPECT_EQ(err(wallet_mnemonic(state, "alpha\nbeta")),
              "Invalid seed phrase. Check the words and try again.");
    // The node still waits for a phrase: a restore asked again writes nothing, a create is
    // refused (its "1" would be read as the phrase).
    EXPECT_EQ(wallet_restore(state).value_or("?"), "mnemonic");
    EXPECT_EQ(err(wallet_create(state)),
              "The node is waiting for a seed phrase; start it again to create a new wallet.");
    // Runs of blanks, tabs and line ends become one space and those at either end are dropped, so
    // the node receives "gamma delta".
    EXPECT_EQ(wallet_mnemonic(state, " \tgamma\r\n \t delta\n").value_or("?"), "create");
    EXPECT_EQ(err(wallet_restore(state)),
              "The node is not asking whether to create or restore a wallet.");
    // A password the node's rule refuses is refused here: the node would read one line and
    // take the copy for the next attempt.
    for (const char* weak :
         {"Short1", "longbutlower", "\u00c4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4"}) {
        // "Short1" has six characters and "longbutlower" no capital. The third has a capital but
        // seven characters; it takes 14 bytes in UTF-8, so its refusal shows that characters are
        // counted, not bytes.
        EXPECT_EQ(err(wallet_password(state, weak)), "The password was not accepted. Try again.")
            << weak;
    }
    // One character longer than the refused one: eight with a capital and no digit, which is
    // enough.
    EXPECT_EQ(
        wallet_password(state, "\u00c4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4").value_or("?"),
        "ready");
    // Holds every line the node was sent. Neither the repeated restore, the refused create nor the
    // weak passwords left anything in it.
    EXPECT_EQ(Wallets::input(d),
              "\n2\nalpha beta\ngamma delta\n\u00c4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\n"
              "\u00c4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\n");
}

TEST_F(StateTest, CommandsAndStopsFromManyThreads) {
    std::string d1 = w.folder(READY + "serve\non 3\nmenu\nend\non 2\nmenu\nend");
    ASSERT_TRUE(start(1, d1));
    // Tells both threads to finish; atomic because they read it while the main thread writes it.
    std::atomic<bool> quit = false;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (!quit) {
            auto r = node_status(state);
            // Between a stop and the next start there is no active wallet and the call returns at
            // once; the pause keeps this loop from spinning.
            if (!r && r.error() == "no active wallet") std::this_thread::sleep_for(1ms);
        }
    });
    threads.emplace_back([&] {
        while (!quit) {
            (void)node_balance(state);
            (void)node_running(state);
            (void)node_log(state);
            (void)node_address(state);
        }
    });
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(100ms);
        // Stops the node while both threads are probably inside a command on it. Their results are
        // not compared: the test is that nothing crashes or hangs.
        node_stop(state);
        std::string d = w.folder(READY + "serve\non 3\nmenu\nend\non 2\nmenu\nend");
        ASSERT_TRUE(start(1, d));
        ASSERT_TRUE(node_set_active(state, 1));
    }
    quit = true;
    // The threads use state by reference, so they must end before the fixture takes it down.
    for (auto& t : threads) t.join();
}

namespace {

// Answers collected from the layer, with the thread each came on.
struct Answers {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, CommandResult>> got;
    std::vector<std::thread::id> threads;

    Reply reply(std::string tag) {
        // The callback keeps a pointer to this object, so the tests declare Answers before the
        // layer, which is then destroyed first.
        return [this, tag](CommandResult r) {
            std::scoped_lock lk(mu);
            got.emplace_back(tag, std::move(r));
            threads.push_back(std::this_thread::get_id());
            cv.notify_all();
        };
    }
    bool wait(size_t n, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lk(mu);
        // Counts all answers since the object was made, not new ones: after wait(1), a test
        // expecting four more calls wait(5).
        return cv.wait_for(lk, limit, [&] { return got.size() >= n; });
    }
    std::vector<std::string> tags() {
        std::scoped_lock lk(mu);
        std::vector<std::string> out;
        for (const auto& [t, r] : got) out.push_back(t);
        return out;
    }
};

// Leaves out portForwarding, which a start accepts.
json start_args(uint32_t id, const std::string& dir) {
    return {{"id", id},   {"exe", fake_node()}, {"cwd", dir},
            {"port", ""}, {"peer", ""},         {"mode", "lite"}};
}

// Thirty seconds is longer than the 8-second pause in the script below, so the slow balance ends
// with an answer and not a timeout.
CommandSettings slow_settings() {
    return with_waits<CommandSettings>(30s);
}

}  // namespace

TEST(Layer, SynchronousCommandsRunOffTheCallerInArrivalOrder) {
    Wallets w;
    // Wallet 1 answers its balance only after a while, long enough for wallet 2 to start
    // meanwhile on a loaded machine under a sanitizer.
    std::string d1 = w.folder(READY + "read\nsleep 8000\nmenu");
    std::string d2 = w.folder(READY);
    Answers a;
    CommandLayer layer(std::make_shared<RecordingSink>(), slow_settings());
    ASSERT_TRUE(layer.invoke("node_start", start_args(1, d1), a.reply("start1")));
    ASSERT_TRUE(a.wait(1));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(layer.invoke("node_balance", json::object(), a.reply("balance")));
    ASSERT_TRUE(layer.invoke("node_running", json::object(), a.reply("running")));
    ASSERT_TRUE(layer.invoke("gui_read_all", json::object(), a.reply("gui")));
    ASSERT_TRUE(layer.invoke("node_start", start_args(2, d2), a.reply("start2")));
    // Names are case-sensitive. An unknown one returns false without a reply, so "never" is not
    // among the five answers awaited below.
    EXPECT_FALSE(layer.invoke("node_Stop", json::object(), a.reply("never")));
    // None of it held the caller.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
    ASSERT_TRUE(a.wait(5));
    // The start of wallet 2, and the commands that never wait on a node, overtook the balance
    // that waited on wallet 1's node; each kind kept its own order.
    auto tags = a.tags();
    auto at = [&](const std::string& t) { return std::find(tags.begin(), tags.end(), t); };
    EXPECT_EQ(tags.back(), "balance");
    EXPECT_LT(at("start1"), at("start2"));
    EXPECT_LT(at("running"), at("gui"));
    // The lists are read without the lock here because all five expected replies have come in.
    for (auto id : a.threads) EXPECT_NE(id, std::this_thread::get_id());
    for (auto& [tag, r] : a.got) EXPECT_TRUE(r.has_value()) << tag << ": " << r.error();
}

TEST(Layer, ShutdownStopsNodesStillStartingAndRefusesLaterCalls) {
    Wallets w;
    std::string ready = w.folder(READY);
    std::string silent = w.folder("read");
    Answers a;
    CommandLayer layer(std::make_shared<RecordingSink>(), slow_settings());
    ASSERT_TRUE(layer.invoke("node_start", start_args(1, ready), a.reply("ready")));
    ASSERT_TRUE(a.wait(1));
    ASSERT_TRUE(layer.invoke("node_start", start_args(2, silent), a.reply("silent")));
    // Waiting for the second pid proves that this child exists before the shutdown; otherwise
    // there might be no starting node to stop.
    pid_t p1 = Wallets::pid(ready), p2 = Wallets::pid(silent);
    ASSERT_GT(p2, 0);
    ASSERT_TRUE(layer.invoke("node_balance", json::object(), a.reply("balance")));
    auto t0 = std::chrono::steady_clock::now();
    layer.shutdown();
    // Well under the 30-second waits, so the shutdown has to break off the waiting start instead
    // of letting it time out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_FALSE(alive(p1));
    EXPECT_FALSE(alive(p2));
    // The interrupted start and the balance are still answered, each with an error, so no caller
    // is left without a reply.
    ASSERT_TRUE(a.wait(3));
    for (auto& [tag, r] : a.got) {
        if (tag != "ready") {
            EXPECT_FALSE(r.has_value()) << tag;
        }
    }
    // The name is known, so invoke still returns true; the refusal comes through the reply, as for
    // other failures.
    ASSERT_TRUE(layer.invoke("node_status", json::object(), a.reply("late")));
    ASSERT_TRUE(a.wait(4));
    EXPECT_EQ(err(a.got.back().second), "the application is shutting down");
    layer.shutdown();
}

TEST(Layer, NodeStopAlsoStopsAStartStillWaiting) {
    Wallets w;
    std::string silent = w.folder("read");
    Answers a;
    CommandLayer layer(std::make_shared<RecordingSink>(), slow_settings());
    ASSERT_TRUE(layer.invoke("node_start", start_args(1, silent), a.reply("start")));
    pid_t p = Wallets::pid(silent);
    ASSERT_GT(p, 0);
    ASSERT_TRUE(layer.invoke("node_stop", json::object(), a.reply("stop")));
    // Two answers are due, the stop's and the interrupted start's. The 10-second limit is below
    // the start's own wait, so a timeout of that start cannot pass for the stop's work.
    ASSERT_TRUE(a.wait(2, 10s));
    EXPECT_FALSE(alive(p));
    {
        // Both lists are checked under the state's lock: the killed start may not remain among the
        // nodes or among those still starting.
        std::scoped_lock lk(layer.state().mutex);
        EXPECT_TRUE(layer.state().nodes.empty());
        EXPECT_TRUE(layer.state().starting.empty());
    }
}
