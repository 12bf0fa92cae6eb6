// The command layer over the real `varnok` of this build, at its default time limits: a node
// that stops reading (SIGSTOP) holds only the commands that need its menu; overlapping starts
// leave one reachable child; wallet answers and thread counts the node would misread are
// refused; a start right after a stop mines; app_session tells what runs.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <future>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "driver_test_support.h"
#include "lib/app_state.h"
#include "lib/commands.h"

using namespace varnok::app;
using namespace varnok::app::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Has to meet the node's rule for a new password, because create_wallet sends it to a node that is
// making a wallet.
const std::string PASSWORD = "Password1";
using Clock = std::chrono::steady_clock;

// The time runs from the send to the reply, so it includes the time a command spent queued behind
// others.
struct Timed {
    CommandResult result;
    std::chrono::milliseconds took;
};

std::string text_of(const CommandResult& r) {
    return r ? r->dump() : "error: " + r.error();
}

// The layer with the default limits, one call at a time or several in flight.
class RealLayer {
public:
    explicit RealLayer(const fs::path& gui) : layer_(sink, settings_for(gui)) {}

    // The promise is shared because the reply may run after send has returned, on whichever thread
    // the layer answers from.
    std::future<Timed> send(const std::string& cmd, const json& args = json::object()) {
        auto done = std::make_shared<std::promise<Timed>>();
        auto fut = done->get_future();
        auto t0 = Clock::now();
        bool known = layer_.invoke(cmd, args, [done, t0](CommandResult r) {
            done->set_value({std::move(r), std::chrono::duration_cast<std::chrono::milliseconds>(
                                               Clock::now() - t0)});
        });
        // This relies on invoke dropping the callback when it returns false: a promise takes one
        // value, and a second set_value would throw.
        if (!known) done->set_value({std::unexpected("not a command: " + cmd), 0ms});
        return fut;
    }
    // Getting the answer uses up the future, so each one can be waited for successfully once.
    // After a timeout the future is still valid and took holds the limit itself, so the default
    // 150s reads as 150000 ms.
    Timed wait(std::future<Timed>& f, std::chrono::seconds limit = 150s) {
        if (f.wait_for(limit) != std::future_status::ready)
            return {std::unexpected("no answer within the limit"), limit};
        return f.get();
    }
    Timed call(const std::string& cmd, const json& args = json::object()) {
        auto f = send(cmd, args);
        return wait(f);
    }
    // The value of a call that must succeed; null after a failure (reported).
    nlohmann::ordered_json ok(const std::string& cmd, const json& args = json::object()) {
        Timed t = call(cmd, args);
        // The streamed text is evaluated only when the expectation fails, so error() is not read
        // from a result that holds a value.
        EXPECT_TRUE(t.result.has_value()) << cmd << " " << args.dump() << ": " << t.result.error();
        return t.result ? *t.result : nlohmann::ordered_json();
    }
    // An unexpected success is reported here and gives "", so the caller's comparison with the
    // expected message fails as well.
    std::string fails(const std::string& cmd, const json& args = json::object()) {
        Timed t = call(cmd, args);
        EXPECT_FALSE(t.result.has_value()) << cmd << " answered " << t.result->dump();
        return t.result ? "" : t.result.error();
    }
    AppState& state() { return layer_.state(); }

    // Declared before layer_ because members are initialised in declaration order and layer_ is
    // built from this pointer. Moved below, it would be handed over before it was constructed.
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

private:
    // Static because it runs while layer_ is still being built. Only the save folder is replaced;
    // every time limit keeps its default, which is what these tests measure.
    static CommandSettings settings_for(const fs::path& gui) {
        CommandSettings s;
        s.gui_save_dir = gui;
        return s;
    }
    CommandLayer layer_;
};

fs::path varnok_exe() {
    return build_dir() / "varnok";
}

// Children of this test that run the node program.
std::set<pid_t> node_children() {
    std::set<pid_t> out;
    // The kernel's exe link names the resolved file, so a build folder reached through a symlink
    // would match nothing without canonical(). It throws when the file is missing; SetUp checks
    // for that first.
    const fs::path exe = fs::canonical(varnok_exe());
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_text(e.path() / "stat");
        // The process name stands in parentheses and may itself hold blanks or parentheses, so
        // fields are counted from the last one. For "812 (a b) S 77 ..." the rest gives state "S"
        // and parent 77.
        size_t end = stat.rfind(')');
        if (end == std::string::npos) continue;
        std::istringstream rest(stat.substr(end + 1));
        std::string st;
        pid_t ppid = 0;
        // Zombies are left out: a child that was killed but not yet reaped does not count as a
        // running node here.
        if (!(rest >> st >> ppid) || ppid != ::getpid() || st == "Z") continue;
        std::error_code ec;
        // A process can end between the listing and this read. The error_code form then returns an
        // empty path, which does not equal exe, where the other form would throw.
        if (fs::read_symlink(e.path() / "exe", ec) == exe) out.insert(std::stoi(name));
    }
    return out;
}

// A listen port below the kernel's range for outgoing connections (32768 and up): a port the
// kernel hands out is free only until the next connection takes it, and the suites beside this
// one open thousands. Picked at random, like the functional tests' ports.
uint16_t free_port() {
    // Static, so the generator is seeded once and later calls continue its sequence.
    static std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<int> pick(20000, 31999);
    for (;;) {
        auto port = static_cast<uint16_t>(pick(rng));
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // Binding the wildcard address fails when another socket holds the port on any local IPv4
        // address, so one attempt covers them all.
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return port;
    }
}

// The folder must exist before the two empty peer files can be written, and both must be there
// before the node starts with it as working directory. A port is picked only for advanced mode;
// lite mode passes an empty string.
json start_args(const fs::path& dir, bool advanced = false, uint32_t wallet = 1) {
    fs::create_directories(dir);
    write_text(dir / "peers.txt", "");
    write_text(dir / "peersnc.txt", "");
    return {{"id", wallet},
            {"exe", varnok_exe().string()},
            {"cwd", dir.string()},
            {"port", advanced ? std::to_string(free_port()) : ""},
            {"peer", ""},
            {"mode", advanced ? "advanced" : "lite"},
            {"portForwarding", false}};
}

class RealNodeLayer : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed assertion in SetUp makes googletest skip the test body. The variable is set
        // here so that the nodes started later inherit it.
        ASSERT_TRUE(fs::exists(varnok_exe())) << varnok_exe();
        ::setenv("VARNOK_LOG_DIR", root.path().c_str(), 1);
    }
    // The layer is a local of the test body, so it is already destroyed when this runs, and root
    // goes after both.
    void TearDown() override { ::unsetenv("VARNOK_LOG_DIR"); }

    // A new wallet's node, unlocked.
    void create_wallet(RealLayer& app, const fs::path& dir, bool advanced = false) {
        // The three answers follow the node's own order: the choice prompt, the question for a new
        // password, then the open wallet. A failed ASSERT leaves only this helper, not the calling
        // test.
        ASSERT_EQ(text_of(app.call("node_start", start_args(dir, advanced)).result), "\"choice\"");
        ASSERT_EQ(app.ok("wallet_create"), "create");
        ASSERT_EQ(app.ok("wallet_password", {{"pw", PASSWORD}}), "ready");
    }

    TempDir root;
};

}  // namespace

TEST_F(RealNodeLayer, AStalledNodeHoldsOnlyTheCommandsThatNeedItsMenu) {
    RealLayer app(root.path() / "gui");
    create_wallet(app, root.path() / "w1");
    auto nodes = node_children();
    // Exactly one child is required, because the pid taken next is sent SIGSTOP.
    ASSERT_EQ(nodes.size(), 1u);
    const pid_t node = *nodes.begin();
    ASSERT_EQ(::kill(node, SIGSTOP), 0);

    auto peers = app.send("node_peers");
    auto status = app.send("node_status");  // queued behind the peers
    // Gives node_peers time to reach the frozen node and wait there, so that node_status is really
    // queued behind it when the stop comes.
    std::this_thread::sleep_for(300ms);
    // An empty answer means that only success is checked, as the address and the log differ from
    // run to run.
    struct Quick {
        const char* cmd;
        std::string answer;
    };
    const Quick quick[] = {
        {"node_running", "true"}, {"node_address", ""}, {"node_log", ""}, {"gui_read_all", "{}"}};
    std::map<std::string, std::chrono::milliseconds> quick_took;
    for (const Quick& q : quick) {
        Timed t = app.call(q.cmd);
        quick_took[q.cmd] = t.took;
        EXPECT_LT(t.took, 2s) << q.cmd;
        ASSERT_TRUE(t.result.has_value()) << q.cmd << ": " << t.result.error();
        if (!q.answer.empty()) {
            EXPECT_EQ(t.result->dump(), q.answer) << q.cmd;
        }
    }
    // A process under SIGSTOP does not act on SIGTERM until it is continued; only SIGKILL ends it
    // at once. An answer within two seconds therefore cannot depend on the node's cooperation.
    Timed stop = app.call("node_stop");
    std::cout << "with the node stopped: node_running answered in "
              << quick_took["node_running"].count() << " ms, node_stop in " << stop.took.count()
              << " ms\n";
    EXPECT_LT(stop.took, 2s);
    EXPECT_EQ(text_of(stop.result), "null");
    // The waiting command ends with the stop, and the one queued behind it at once.
    Timed p = app.wait(peers, 5s);
    EXPECT_EQ(text_of(p.result), "error: node stopped during operation");
    Timed s = app.wait(status, 5s);
    // This command never reached the node: by its turn the stop had already cleared the active
    // wallet.
    EXPECT_EQ(text_of(s.result), "error: no active wallet");
    Timed running = app.call("node_running");
    EXPECT_LT(running.took, 2s);
    EXPECT_EQ(text_of(running.result), "false");
    EXPECT_TRUE(node_children().empty());

    // A new start works.
    EXPECT_EQ(text_of(app.call("node_start", start_args(root.path() / "w2")).result), "\"choice\"");
    EXPECT_EQ(node_children().size(), 1u);
    app.ok("node_stop");
}

TEST_F(RealNodeLayer, OverlappingStartsLeaveNoUnreachableChild) {
    RealLayer app(root.path() / "gui");
    for (int round = 0; round < 2; ++round) {
        std::vector<std::future<Timed>> starts;
        for (uint32_t w = 1; w <= 4; ++w) {
            fs::path dir = root.path() / ("r" + std::to_string(round) + "w" + std::to_string(w));
            // All four starts are sent before any answer is awaited, so they compete. Each has its
            // own folder and wallet id, and the second round repeats the ids with new folders.
            starts.push_back(app.send("node_start", start_args(dir, false, w)));
        }
        int started = 0;
        for (auto& f : starts) {
            Timed t = app.wait(f, 60s);
            // Adds 1 for a start that reached the choice prompt and 0 for one that failed. A later
            // start may end an earlier one, so only one success is required.
            started += t.result && *t.result == "choice";
        }
        EXPECT_GE(started, 1);
        // Every child left is the active wallet's or the pending one's.
        std::set<pid_t> reachable;
        {
            AppState& st = app.state();
            // The state's lock covers active, pending and nodes, and the slot's own lock covers
            // the child whose pid is read. The state is locked first, then the slot.
            std::scoped_lock lk(st.mutex);
            // Both ids may name the same wallet, whose pid then enters the set once. An id without
            // an entry in nodes is skipped, since at() would throw.
            for (auto id : {st.active, st.pending}) {
                if (!id || !st.nodes.contains(*id)) continue;
                ChildSlot& slot = *st.nodes.at(*id).node->child;
                std::scoped_lock child(slot.mutex);
                if (slot.child) reachable.insert(slot.child->pid);
            }
        }
        auto children = node_children();
        std::cout << "round " << round << ": " << children.size() << " children, "
                  << reachable.size() << " reachable, " << started << " starts answered\n";
        // Equality checks both directions: an extra child would be one no command can reach, and
        // an extra reachable pid would belong to a process that is gone.
        EXPECT_EQ(children, reachable);
        EXPECT_FALSE(children.empty());
        app.ok("node_stop");
        // The next round counts children again, so leftovers from this one would spoil its result.
        EXPECT_TRUE(varnok::testing::wait_until([] { return node_children().empty(); }, 10s));
    }
}

TEST_F(RealNodeLayer, WalletAnswersThreadCountsMiningRestartsAndTheSession) {
    RealLayer app(root.path() / "gui");
    // The dump is compared as text. An ordered_json keeps insertion order, so these checks fix the
    // order of the fields too.
    auto session = [&] { return app.ok("app_session").dump(); };
    EXPECT_EQ(session(), R"({"active":null,"nodes":[]})");
    ASSERT_EQ(text_of(app.call("node_start", start_args(root.path() / "m1", true)).result),
              "\"choice\"");
    auto nodes = node_children();
    ASSERT_EQ(nodes.size(), 1u);
    const std::string pid = std::to_string(*nodes.begin());
    // The arguments are pasted in as raw JSON, so a string brings its own quotes, as in "choice"
    // with quotes, while true and null come bare.
    auto node_json = [&](const char* running, const char* unlocked, const char* waiting,
                         const char* mining) {
        return std::string(R"({"active":1,"nodes":[{"wallet":1,"lite":false,"running":)") +
               running + R"(,"pid":)" + pid + R"(,"unlocked":)" + unlocked + R"(,"waiting":)" +
               waiting + R"(,"mining":)" + mining + "}]}";
    };
    EXPECT_EQ(session(), node_json("true", "false", R"("choice")", "null"));
    ASSERT_EQ(app.ok("wallet_create"), "create");
    EXPECT_EQ(session(), node_json("true", "false", R"("create")", "null"));
    ASSERT_EQ(app.ok("wallet_password", {{"pw", PASSWORD}}), "ready");
    EXPECT_EQ(session(), node_json("true", "true", "null", "null"));

    // Once the wallet is open no answer reaches the menu: "0" would end the node, "34" open
    // the mode change, " 5 " start a channel post.
    for (const char* pw : {"0", " 5 ", "34", PASSWORD.c_str()}) {
        EXPECT_EQ(app.fails("wallet_password", {{"pw", pw}}),
                  "The node is not asking for a wallet password.")
            << pw;
    }
    EXPECT_EQ(app.fails("wallet_mnemonic", {{"words", "0"}}),
              "The node is not asking for a seed phrase.");
    // hardware_concurrency may return 0, which is raised to 1. With 8 processors the limit is 32,
    // so 33 is the smallest refused count; the other value tried is the largest 32-bit number.
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    const std::string too_many = "Too many mining threads: at most " + std::to_string(4 * cpus) +
                                 " (4 per logical processor).";
    for (uint64_t n : {uint64_t{4294967295u}, uint64_t{4 * cpus + 1}}) {
        EXPECT_EQ(app.fails("mining_start_solo", {{"threads", n}}), too_many) << n;
    }
    // Shows that none of the refused answers got through, since a "0" at the menu would have ended
    // the node.
    EXPECT_EQ(app.ok("node_running"), true);
    auto status = app.ok("node_status");
    EXPECT_EQ(status["localHeight"].is_number(), true) << status.dump();
    EXPECT_EQ(session(), node_json("true", "true", "null", "null"));

    ASSERT_EQ(app.ok("mining_start_solo", {{"threads", 1}}), "Solo mining started.");
    EXPECT_EQ(session(), node_json("true", "true", "null", R"("solo")"));
    // A start at once after each stop.
    int mined = 0;
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(app.ok("mining_stop"), "Mining stop command sent.");
        auto again = app.ok("mining_start_solo", {{"threads", 1}});
        mined += again == "Solo mining started.";
        // After a failed call ok returns null, and indexing that with a key gives null again, so
        // the check fails without throwing.
        EXPECT_EQ(app.ok("mining_solo_hashrate")["status"], "running") << i;
    }
    std::cout << "immediate starts after a stop that mined: " << mined << " of 10\n";
    EXPECT_EQ(mined, 10);
    EXPECT_EQ(app.ok("mining_stop"), "Mining stop command sent.");
    EXPECT_EQ(session(), node_json("true", "true", "null", "null"));
    EXPECT_EQ(app.ok("mining_solo_hashrate")["status"], "stopped");
    app.ok("node_stop");
    EXPECT_EQ(session(), R"({"active":null,"nodes":[]})");
}
