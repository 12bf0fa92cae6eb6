#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <set>

#include "chain_test_support.h"
#include "p2p/commands.h"
#include "p2p/conn/connector.h"
#include "p2p/conn/outbound.h"
#include "p2p/peers/books.h"
#include "p2p/peers/dial.h"
#include "p2p_loop_support.h"
#include "p2p_session_stub.h"
#include "p2p_test_support.h"

namespace varnok {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Runs the task to its end on a loop that outlives what the task returns.
template <class T>
T run_sync(asio::awaitable<T> task) {
    static asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
        asio::detached);
    io.restart();
    io.run();
    return std::move(*out);
}

class Outbound : public testing::NetFixture {
protected:
    void SetUp() override {
        testing::net_log_dir();
        testing::NetFixture::SetUp();
        testing::stub_records_clear();
    }
    void TearDown() override {
        loop_.reset();
        for (const char* v : {"VARNOK_RECONNECT_BACKOFFS", "VARNOK_CONNECT_TIMEOUT_SECS",
                              "VARNOK_MAX_OUTBOUND", "VARNOK_OUTBOUND_TASKS_CAP",
                              "VARNOK_FILE_CONNECT_CANDIDATES", "VARNOK_PEERS_RELOAD_SECS"}) {
            ::unsetenv(v);
        }
        testing::NetFixture::TearDown();
    }

    void start_connector(const std::string& addr) {
        if (!loop_) loop_.emplace();
        asio::post(loop_->loop(), [this, addr] {
            ASSERT_TRUE(spawn_outbound_connector(loop_->loop().get_executor(), nullptr, addr));
        });
    }
    static bool has_task(const std::string& addr) {
        std::lock_guard lock(connector_tasks().mu);
        return connector_tasks().value.contains(addr);
    }
    static std::set<std::string> tasks() {
        std::lock_guard lock(connector_tasks().mu);
        return {connector_tasks().value.begin(), connector_tasks().value.end()};
    }
    void seed_record(const std::string& addr, bool saved = false) {
        auto& book = peer_true_book();
        std::lock_guard lock(book.mu);
        load_peerstrue(book.value);
        if (saved) {
            book.value.data.saved.push_back(addr);
        } else {
            book.value.data.records.push_back(PeerTrueInfo{addr, 0, 1, 1, 0});
        }
        save_peerstrue(book.value);
    }
    static std::optional<PeerTrueInfo> record(const std::string& addr) {
        auto& book = peer_true_book();
        std::lock_guard lock(book.mu);
        for (const auto& r : book.value.data.records)
            if (r.addr == addr) return r;
        return std::nullopt;
    }
    static void big_list_on() {
        std::lock_guard lock(big_list().mu);
        big_list().value.on = true;
    }

    std::optional<testing::LoopThread> loop_;
};

TEST_F(Outbound, ResolvesPeerTexts) {
    struct Case {
        std::string text;
        std::string first;  // endpoint text, or the error
        bool ok;
    };
    const Case cases[] = {
        {"127.0.0.1:1111", "127.0.0.1:1111", true},
        {"[::1]:7", "[::1]:7", true},
        {"localhost:9", "127.0.0.1:9", true},
        {"localhost:99999", "invalid port value", false},
        {"localhost:+9", "invalid port value", false},
        {"localhost:", "invalid port value", false},
        {"[::1:7", "invalid socket address", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = run_sync(resolve_peer_text(c.text));
        ASSERT_EQ(r.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.error(), c.first);
            continue;
        }
        std::vector<std::string> shown;
        for (const auto& ep : *r) {
            std::ostringstream s;
            s << ep;
            shown.push_back(s.str());
        }
        EXPECT_NE(std::find(shown.begin(), shown.end(), c.first), shown.end());
    }
}

TEST_F(Outbound, ConnectTriesEveryAddressUntilOneTakes) {
    testing::LoopbackServer open;
    auto loopback = asio::ip::make_address("127.0.0.1");
    tcp::endpoint closed(loopback, testing::closed_port());
    auto r = run_sync(connect_endpoints({closed, tcp::endpoint(loopback, open.port())}));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->remote_endpoint().port(), open.port());
    EXPECT_TRUE(open.accept_within(2s));

    auto refused = run_sync(connect_endpoints({closed}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Connection refused");
}

// A listener whose accept queue is full: further connection attempts hang.
struct FullBacklog {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::vector<tcp::socket> fillers;
    FullBacklog() {
        acceptor.open(tcp::v4());
        acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor.listen(0);
        for (int i = 0; i < 2; ++i) {
            fillers.emplace_back(io);
            fillers.back().open(tcp::v4());
            fillers.back().non_blocking(true);  // the system's connect, which never waits
            auto ep = acceptor.local_endpoint();
            (void)::connect(fillers.back().native_handle(), ep.data(), ep.size());
        }
        std::this_thread::sleep_for(100ms);
    }
    uint16_t port() { return acceptor.local_endpoint().port(); }
};

TEST_F(Outbound, ConnectIsBoundedByItsTimeout) {
    FullBacklog full;
    auto start = std::chrono::steady_clock::now();
    auto r = run_sync(
        connect_peer("localhost:" + std::to_string(full.port()), std::chrono::milliseconds(500)));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().timed_out);
    EXPECT_LT(took, 5s);

    testing::LoopbackServer open;
    auto ok = run_sync(connect_peer("localhost:" + std::to_string(open.port()), std::nullopt));
    EXPECT_TRUE(ok.has_value());
}

TEST_F(Outbound, ConnectorLogsTimeout) {
    ::setenv("VARNOK_CONNECT_TIMEOUT_SECS", "1", 1);
    FullBacklog full;
    std::string addr = "localhost:" + std::to_string(full.port());
    testing::LogMark mark;
    start_connector(addr);
    EXPECT_TRUE(mark.wait_for("connect " + addr + " timeout after 1s"));
}

TEST_F(Outbound, RefusedConnectsAreRetriedAndRecorded) {
    ::setenv("VARNOK_RECONNECT_BACKOFFS", "1", 1);
    std::string addr = "localhost:" + std::to_string(testing::closed_port());
    seed_record(addr);
    testing::LogMark mark;
    start_connector(addr);
    EXPECT_TRUE(mark.wait_for("peerstrue removed after 2 failed connects: " + addr));
    EXPECT_EQ(mark.count("connect " + addr + " failed: Connection refused"), 2u);
    EXPECT_FALSE(record(addr));
    EXPECT_TRUE(testing::wait_until(
        [&] { return mark.count("connect " + addr + " failed: Connection refused") >= 3; }));
    EXPECT_TRUE(has_task(addr));  // not in big-list mode: never pruned
    EXPECT_EQ(mark.count("prune peer"), 0u);
}

TEST_F(Outbound, BigListModePrunesOnlyUnsavedUntriedAddresses) {
    enum class Kind { Unknown, Saved, Tried };
    for (Kind kind : {Kind::Unknown, Kind::Saved, Kind::Tried}) {
        SCOPED_TRACE(static_cast<int>(kind));
        TearDown();
        SetUp();
        ::setenv("VARNOK_RECONNECT_BACKOFFS", "1", 1);
        big_list_on();
        std::string addr = "localhost:" + std::to_string(testing::closed_port());
        write("peers.txt", addr + "\n");
        if (kind == Kind::Saved) seed_record(addr, true);
        // A handshake earlier in this run; its record goes after two failures, the peer stays.
        if (kind == Kind::Tried) note_peer_success(addr);
        testing::LogMark mark;
        start_connector(addr);
        if (kind == Kind::Unknown) {
            ASSERT_TRUE(mark.wait_for("prune peer after failures: " + addr));
            EXPECT_TRUE(testing::wait_until([&] { return !has_task(addr); }));
            EXPECT_EQ(mark.count("connect " + addr + " failed"), 2u);
            EXPECT_TRUE(is_banned(addr));
            EXPECT_EQ(read("peers.txt").find(addr), std::string::npos);
            EXPECT_NE(read("peersnc.txt").find(addr), std::string::npos);
        } else {
            ASSERT_TRUE(testing::wait_until(
                [&] { return mark.count("connect " + addr + " failed") >= 3; }));
            EXPECT_TRUE(has_task(addr));
            EXPECT_EQ(mark.count("prune peer"), 0u);
            EXPECT_FALSE(is_banned(addr));
        }
    }
}

TEST_F(Outbound, CleanEndRedialsAtOnceAndAnErrorWaits) {
    ::setenv("VARNOK_RECONNECT_BACKOFFS", "30", 1);
    testing::LoopbackServer server;
    std::string addr = "localhost:" + std::to_string(server.port());
    seed_record(addr);
    testing::LogMark mark;
    start_connector(addr);

    auto first = server.accept_within(5s);
    ASSERT_TRUE(first);
    ASSERT_TRUE(testing::wait_until([&] { return is_connected(addr); }));
    {
        std::lock_guard lock(peer_registry().mu);
        EXPECT_FALSE(peer_registry().value.at(addr).inbound);
    }
    advance(HANGUP_AFTER_HANDSHAKE);  // long enough not to count as hanging up at once
    asio::write(*first, asio::buffer("Q", 1));
    auto second = server.accept_within(3s);  // far below the 30 s back-off
    ASSERT_TRUE(second);
    EXPECT_EQ(mark.count("outbound connected -> " + addr), 2u);
    EXPECT_EQ(mark.count("outbound session "), 0u);

    asio::write(*second, asio::buffer("X", 1));
    EXPECT_TRUE(mark.wait_for("outbound session " + addr + " ended: bad frame"));
    EXPECT_TRUE(testing::wait_until([&] { return !is_connected(addr); }));
    // A short session counts as a failed connect.
    ASSERT_TRUE(record(addr));
    EXPECT_EQ(record(addr)->fails_in_row, 1);
    EXPECT_FALSE(server.accept_within(1500ms));
}

TEST_F(Outbound, HangingUpRightAfterTheHandshakeWaitsTheFirstBackoff) {
    ::setenv("VARNOK_RECONNECT_BACKOFFS", "2,30", 1);
    testing::LoopbackServer server;
    std::string addr = "localhost:" + std::to_string(server.port());
    seed_record(addr);
    testing::LogMark mark;
    start_connector(addr);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto conn = server.accept_within(5s);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(testing::wait_until([&] { return is_connected(addr); }));
        advance(9s);  // ends quietly within 10 s of its handshake
        asio::write(*conn, asio::buffer("Q", 1));
        ASSERT_TRUE(testing::wait_until([&] { return !is_connected(addr); }));
        // No redial at once; the next comes after the first step (2 s) every time, not 30 s.
        EXPECT_FALSE(server.accept_within(1200ms));
    }
    EXPECT_EQ(mark.count("outbound session "), 0u);  // quiet ends are not logged
    ASSERT_TRUE(record(addr));
    EXPECT_EQ(record(addr)->fails_in_row, 0);
}

TEST_F(Outbound, LongSessionResetsTheBackoff) {
    struct Case {
        bool long_session;
        bool redial_soon;  // within 8 s: back to the first wait (1 s), not the second (20 s)
        bool record_kept;
    };
    for (Case c : {Case{true, true, true}, Case{false, false, false}}) {
        SCOPED_TRACE(c.long_session ? "long" : "short");
        TearDown();
        SetUp();
        ::setenv("VARNOK_RECONNECT_BACKOFFS", "1,20", 1);
        testing::LoopbackServer server;
        std::string addr = "localhost:" + std::to_string(server.port());
        seed_record(addr);
        start_connector(addr);
        auto first = server.accept_within(5s);
        ASSERT_TRUE(first);
        ASSERT_TRUE(testing::wait_until([&] { return is_connected(addr); }));
        first.reset();  // short session: failure, then the 1 s wait
        auto second = server.accept_within(5s);
        ASSERT_TRUE(second);
        ASSERT_TRUE(testing::wait_until([&] { return is_connected(addr); }));
        if (c.long_session) advance(61s);
        second.reset();
        // Held open while the book is read: dropping it would end a third,
        // short session and count as the record's second failure.
        auto third = server.accept_within(8s);
        EXPECT_EQ(third.has_value(), c.redial_soon);
        EXPECT_EQ(record(addr).has_value(), c.record_kept);
    }
}

TEST_F(Outbound, BannedAddressEndsItsConnector) {
    ::setenv("VARNOK_RECONNECT_BACKOFFS", "1", 1);
    std::string addr = "localhost:" + std::to_string(testing::closed_port());
    {
        std::lock_guard lock(sync_state().mu);
        sync_state().value.priority.insert(addr);
        sync_state().value.tips[addr] = PeerTip{{}, now(), 5, {}};
    }
    testing::LogMark mark;
    start_connector(addr);
    ASSERT_TRUE(mark.wait_for("connect " + addr + " failed"));
    ban_add(addr);
    ASSERT_TRUE(testing::wait_until([&] { return !has_task(addr); }));
    std::lock_guard lock(sync_state().mu);
    EXPECT_FALSE(sync_state().value.priority.contains(addr));
    EXPECT_FALSE(sync_state().value.tips.contains(addr));
}

TEST_F(Outbound, NeverDialsOwnAddressesOrPastTheOutboundCap) {
    struct Case {
        const char* max_outbound;
        bool by_name;  // "localhost:P", else "127.0.0.1:P" (loopback counts as own)
    };
    for (Case c : {Case{"0", true}, Case{nullptr, false}}) {
        TearDown();
        SetUp();
        if (c.max_outbound) ::setenv("VARNOK_MAX_OUTBOUND", c.max_outbound, 1);
        testing::LoopbackServer server;
        std::string addr =
            (c.by_name ? "localhost:" : "127.0.0.1:") + std::to_string(server.port());
        testing::LogMark mark;
        start_connector(addr);
        EXPECT_FALSE(server.accept_within(1500ms));
        EXPECT_EQ(mark.count("connect "), 0u);
        EXPECT_TRUE(has_task(addr));
    }
}

TEST_F(Outbound, PickFileCandidatesTakesAWindow) {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "10.0.0." + std::to_string(i) + ":1111\n";
    auto entry = [](int i) { return "10.0.0." + std::to_string(i) + ":1111"; };
    struct Case {
        std::string file;
        uint64_t unix_secs;
        uint64_t count;
        std::vector<std::string> want;
    };
    std::vector<std::string> window;
    for (int i = 0; i < 32; ++i) window.push_back(entry((90 + i) % 100));
    const Case cases[] = {
        {text, 1700000090, 0, {}},
        {text, 1700000090, 32, window},
        {text, 1700000000, 3, {entry(0), entry(1), entry(2)}},
        // Fewer than asked: the whole list in file order, repeats, own, banned and bad skipped.
        {"5.5.5.5:1, 6.6.6.6:1\n127.0.0.1:1111\n5.5.5.5:1\n0.0.0.0:1\n9.9.9.9:1 # x\n7.7.7.7:1\n",
         1700000001,
         10,
         {"5.5.5.5:1", "6.6.6.6:1", "7.7.7.7:1"}},
    };
    ban_add("9.9.9.9:1");
    for (const Case& c : cases) {
        write("peers.txt", c.file);
        set_unix(c.unix_secs);
        EXPECT_EQ(pick_file_candidates(path("peers.txt"), c.count), c.want);
    }
}

class OutboundCycle : public Outbound {
protected:
    testing::TempDir chain_dir_{"p2p_chain"};
    std::shared_ptr<Chain> chain_ = Chain::open(chain_dir_.path(), testing::test_hooks());
};

TEST_F(OutboundCycle, DialsEachEligibleAddressOnceAndRunsTheSyncSteps) {
    const std::string saved = "1.0.0.1:1111", reached = "1.0.0.2:1111", prio = "1.0.0.3:1111",
                      file = "1.0.0.4:1111", connected = "1.0.0.5:1111", banned = "1.0.0.6:1111";
    seed_record(saved, true);
    seed_record(reached);
    ban_add(banned);
    priority_set_add(prio);
    {
        std::lock_guard lock(sync_state().mu);
        sync_state().value.priority.insert(banned);         // banned after it was added
        sync_state().value.priority.insert("127.0.0.1:9");  // own
    }
    auto [tx, rx] = make_writer_queue(4);
    register_peer(PeerEntry{connected, now(), tx, false});
    write("peers.txt", saved + "\n" + file + "\n" + connected + "\n" + banned + "\n");

    asio::io_context idle;  // never run: connectors are started, not run
    outbound_cycle(idle.get_executor(), chain_, path("peers.txt"));
    EXPECT_EQ(tasks(), (std::set<std::string>{saved, reached, prio, file}));
    EXPECT_EQ(read("peers.txt").find(banned), std::string::npos);
    {
        std::lock_guard lock(sync_state().mu);
        EXPECT_EQ(sync_state().value.priority, (std::unordered_set<std::string>{prio}));
    }
    std::vector<std::string> steps;
    for (const auto& r : testing::stub_records_copy()) steps.push_back(r.what);
    EXPECT_EQ(steps, (std::vector<std::string>{"watchdog", "select", "catch_up"}));

    // A second cycle starts nothing new while the first connectors live.
    outbound_cycle(idle.get_executor(), chain_, path("peers.txt"));
    EXPECT_EQ(tasks().size(), 4u);
}

TEST_F(OutboundCycle, TaskCapKeepsTheListOrder) {
    ::setenv("VARNOK_OUTBOUND_TASKS_CAP", "2", 1);
    seed_record("2.0.0.1:1111", true);
    priority_set_add("2.0.0.2:1111");
    write("peers.txt", "2.0.0.3:1111\n");
    asio::io_context idle;
    outbound_cycle(idle.get_executor(), chain_, path("peers.txt"));
    EXPECT_EQ(tasks(), (std::set<std::string>{"2.0.0.1:1111", "2.0.0.2:1111"}));
}

TEST_F(OutboundCycle, EmptyBooksStillRunTheSyncSteps) {
    asio::io_context idle;
    outbound_cycle(idle.get_executor(), chain_, path("peers.txt"));
    EXPECT_TRUE(tasks().empty());
    EXPECT_EQ(testing::stub_records_copy().size(), 3u);
}

TEST_F(OutboundCycle, ManagerDialsABootstrapPeerInTheNextCycle) {
    ::setenv("VARNOK_PEERS_RELOAD_SECS", "1", 1);
    loop_.emplace();
    loop_->spawn(outbound_manager(chain_));
    ASSERT_TRUE(testing::wait_until([] { return testing::stub_records_copy().size() >= 3; }));
    testing::LoopbackServer server;
    std::string addr = "localhost:" + std::to_string(server.port());
    add_bootstrap_peers(addr);
    auto conn = server.accept_within(5s);
    EXPECT_TRUE(conn);
    EXPECT_TRUE(testing::wait_until([&] { return is_connected(addr); }));
    size_t cycles = 0;
    for (const auto& r : testing::stub_records_copy()) cycles += r.what == "catch_up";
    EXPECT_GE(cycles, 2u);
}

}  // namespace
}  // namespace varnok
