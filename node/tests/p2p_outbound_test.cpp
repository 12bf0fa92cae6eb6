/*
 * Exercises the outbound side of the peer network over real loopback sockets: resolving peer
 * texts, dialling with a time limit, the long-lived connector of each address, the choice of
 * addresses to dial and the cycle that starts connectors. The fixture runs connectors on a
 * separate loop thread, so tests learn what happened from log lines, the task list, the peer book
 * and accepted sockets. Sessions and the synchronisation steps are stubs; a test steers a session
 * by writing one byte to it or dropping the socket. Variables must be set after SetUp and before
 * the connector starts, because TearDown clears them. Sessions are aged by moving the test clock
 * with advance, while back-off waits pass in real time.
 */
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
#include "p2p/peers/limits.h"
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
    // A socket handed back in T stays tied to this context, so the context is static; a local one
    // would be destroyed while the caller still uses the socket.
    static asio::io_context io;
    // Starts empty, so T needs no default constructor; the coroutine fills it before run returns.
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
        asio::detached);
    // A context that ran out of work stays stopped, and run would then return at once. Without the
    // restart, the second call in the process would leave the result empty.
    io.restart();
    io.run();
    return std::move(*out);
}

// Several tests call TearDown and SetUp themselves to give each case of a loop fresh state, so
// both must work repeatedly within one test.
class Outbound : public testing::NetFixture {
protected:
    void SetUp() override {
        testing::net_log_dir();
        testing::NetFixture::SetUp();
        testing::stub_records_clear();
    }
    // The loop goes first, so that its connectors are gone before the variables they are
    // configured by and the base fixture's state are taken away.
    void TearDown() override {
        loop_.reset();
        // The environment belongs to the whole process, so a variable left set would change the
        // tests that follow. A test using a further variable has to add it here.
        for (const char* v :
             {"VARNOK_RECONNECT_BACKOFFS", "VARNOK_CONNECT_TIMEOUT_SECS", "VARNOK_MAX_OUTBOUND",
              "VARNOK_OUTBOUND_TASKS_CAP", "VARNOK_FILE_CONNECT_CANDIDATES",
              "VARNOK_PEERS_RELOAD_SECS", "VARNOK_OUTBOUND_PER_GROUP", "VARNOK_LOCAL_NETWORK"}) {
            ::unsetenv(v);
        }
        testing::NetFixture::TearDown();
    }

    // Creates the loop on first use and starts the connector from the loop's own thread. It
    // returns before the connector exists, so callers must wait for a log line, a task or a
    // connection. A failed assertion inside the posted lambda is recorded but leaves only the
    // lambda, not the test.
    void start_connector(const std::string& addr) {
        if (!loop_) loop_.emplace();
        asio::post(loop_->loop(), [this, addr] {
            ASSERT_TRUE(spawn_outbound_connector(loop_->loop().get_executor(), nullptr, addr));
        });
    }
    static bool has_task(const std::string& addr) {
        return connector_tasks_for_tests().contains(addr);
    }
    // An ordered set, so that tests can compare whole task lists without depending on the order in
    // which connectors were started.
    static std::set<std::string> tasks() {
        const auto t = connector_tasks_for_tests();
        return {t.begin(), t.end()};
    }
    // Loads, appends and writes back under one hold of the book's lock, so the entry is added to
    // what is already stored. A saved address goes into a separate list and gets no record.
    void seed_record(const std::string& addr, bool saved = false) {
        auto& book = peer_true_book();
        std::lock_guard lock(book.mu);
        load_peerstrue(book.value);
        if (saved) {
            book.value.data.saved.push_back(addr);
        } else {
            // The fourth value is the time of the last success, here second 1 of the Unix epoch.
            // The record is therefore long past its keep time, and two failures in a row are
            // enough to remove it.
            book.value.data.records.push_back(PeerTrueInfo{addr, 0, 1, 1, 0});
        }
        save_peerstrue(book.value);
    }
    // Returns a copy, so callers can look at it after the lock is released. An absent record gives
    // an empty optional.
    static std::optional<PeerTrueInfo> record(const std::string& addr) {
        auto& book = peer_true_book();
        std::lock_guard lock(book.mu);
        for (const auto& r : book.value.data.records)
            if (r.addr == addr) return r;
        return std::nullopt;
    }
    static void big_list_on() { update_big_list_mode(BIG_LIST_ON); }

    std::optional<testing::LoopThread> loop_;
};

TEST_F(Outbound, ResolvesPeerTexts) {
    struct Case {
        std::string text;
        std::string first;  // endpoint text, or the error
        bool ok;
    };
    // Only plain digits up to 65535 pass as a port: 99999, a leading plus sign and an empty port
    // give the same error. The missing bracket in the last case fails earlier, as an address.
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
        // A name such as localhost may resolve to an IPv6 address too, in either order, so the
        // expected endpoint only has to be somewhere in the list.
        EXPECT_NE(std::find(shown.begin(), shown.end(), c.first), shown.end());
    }
}

TEST_F(Outbound, ConnectTriesEveryAddressUntilOneTakes) {
    testing::LoopbackServer open;
    auto loopback = asio::ip::make_address("127.0.0.1");
    tcp::endpoint closed(loopback, testing::closed_port());
    // The closed endpoint stands first, so success is possible only if its refusal is passed over
    // and the second endpoint is tried.
    auto r = run_sync(connect_endpoints({closed, tcp::endpoint(loopback, open.port())}));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->remote_endpoint().port(), open.port());
    EXPECT_TRUE(open.accept_within(2s));

    // With no endpoint left to try, the caller gets the system's error text.
    auto refused = run_sync(connect_endpoints({closed}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Connection refused");
}

// A listener whose accept queue is full: further connection attempts hang.
struct FullBacklog {
    // Never run; it only backs the sockets. It is declared before the acceptor and the fillers, so
    // it is destroyed after them.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::vector<tcp::socket> fillers;
    FullBacklog() {
        acceptor.open(tcp::v4());
        acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // On Linux a backlog of 0 still admits one connection, which is why a filler is needed to
        // make the queue full. Nothing here ever accepts, so the queue stays full.
        acceptor.listen(0);
        for (int i = 0; i < 2; ++i) {
            fillers.emplace_back(io);
            fillers.back().open(tcp::v4());
            fillers.back().non_blocking(true);  // the system's connect, which never waits
            auto ep = acceptor.local_endpoint();
            (void)::connect(fillers.back().native_handle(), ep.data(), ep.size());
        }
        // The connects above return before their handshakes are done, so the kernel gets a moment
        // to queue them before a test relies on the queue being full.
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
    // The limit is 500 ms; the wide margin tolerates a slow machine yet still tells the limit from
    // the system's own, far longer connect time-out.
    EXPECT_LT(took, 5s);

    testing::LoopbackServer open;
    auto ok = run_sync(connect_peer("localhost:" + std::to_string(open.port()), std::nullopt));
    EXPECT_TRUE(ok.has_value());
}

TEST_F(Outbound, ConnectorLogsTimeout) {
    ::setenv("VARNOK_CONNECT_TIMEOUT_SECS", "1", 1);
    FullBacklog full;
    std::string addr = "localhost:" + std::to_string(full.port());
    // Taken before the connector starts, so that even its first log line falls after the mark.
    testing::LogMark mark;
    start_connector(addr);
    EXPECT_TRUE(mark.wait_for("connect " + addr + " timeout after 1s"));
}

TEST_F(Outbound, RefusedConnectsAreRetriedAndRecorded) {
    // A reached peer that fails is kept and retried; only a week after its last success does
    // its record go, at its second failure in a row.
    struct Case {
        uint64_t since_success;
        bool kept;
    };
    for (Case c : {Case{86400, true}, Case{PEERSTRUE_KEEP_SECS, false}}) {
        SCOPED_TRACE(c.since_success);
        TearDown();
        SetUp();
        ::setenv("VARNOK_RECONNECT_BACKOFFS", "1", 1);
        std::string addr = "localhost:" + std::to_string(testing::closed_port());
        {
            auto& book = peer_true_book();
            std::lock_guard lock(book.mu);
            load_peerstrue(book.value);
            // Replaces the whole list, so the dial list checked below can hold this address or
            // nothing. The success time is set back by the case's age: one day for the kept
            // record, the full keep time for the other.
            book.value.data.records = {
                PeerTrueInfo{addr, 0, 3, unix_now_secs() - c.since_success, 0}};
            save_peerstrue(book.value);
        }
        testing::LogMark mark;
        start_connector(addr);
        const std::string refused = "connect " + addr + " failed: Connection refused";
        // Removal is due at the second failure, so waiting for a third goes past that point, and
        // also shows that the connector keeps retrying after its record is gone.
        ASSERT_TRUE(testing::wait_until([&] { return mark.count(refused) >= 3; }));
        const std::string removed = "peerstrue removed after 2 failed connects: " + addr;
        if (c.kept) {
            ASSERT_TRUE(record(addr));
            EXPECT_GE(record(addr)->fails_in_row, 3);
            EXPECT_EQ(mark.count(removed), 0u);
            EXPECT_EQ(peerstrue_dial_list(), std::vector<std::string>{addr});
        } else {
            EXPECT_FALSE(record(addr));
            EXPECT_EQ(mark.count(removed), 1u);
            EXPECT_EQ(peerstrue_dial_list(), std::vector<std::string>{});
        }
        EXPECT_TRUE(has_task(addr));  // not in big-list mode: never pruned
        EXPECT_EQ(mark.count("prune peer"), 0u);
    }
}

TEST_F(Outbound, BigListModePrunesOnlyUnsavedUntriedAddresses) {
    // Unknown is known only from the peer file, Saved is also in the saved list, and Tried has had
    // a success in this run.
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
            // The log line may come before the connector has left the task list, so this waits
            // instead of checking once.
            EXPECT_TRUE(testing::wait_until([&] { return !has_task(addr); }));
            // Exactly two failures lead to the prune. The address then moves from peers.txt to
            // peersnc.txt and is banned, which keeps it from being offered again.
            EXPECT_EQ(mark.count("connect " + addr + " failed"), 2u);
            EXPECT_TRUE(is_banned(addr));
            EXPECT_EQ(read("peers.txt").find(addr), std::string::npos);
            EXPECT_NE(read("peersnc.txt").find(addr), std::string::npos);
        } else {
            // A third failure is one more than an unknown address gets, so reaching it shows that
            // the peer outlived the point of pruning.
            ASSERT_TRUE(testing::wait_until(
                [&] { return mark.count("connect " + addr + " failed") >= 3; }));
            EXPECT_TRUE(has_task(addr));
            EXPECT_EQ(mark.count("prune peer"), 0u);
            EXPECT_FALSE(is_banned(addr));
        }
    }
}

// With a single back-off of 30 s, a new connection within 3 s can only come from a redial without
// a wait. The first session ends with Q, a quiet end; the second with X, an error.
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
    // The redial after the error is 30 s away, so a short look is enough to see that none comes at
    // once.
    EXPECT_FALSE(server.accept_within(1500ms));
}

TEST_F(Outbound, HangingUpRightAfterTheHandshakeWaitsTheFirstBackoff) {
    ::setenv("VARNOK_RECONNECT_BACKOFFS", "2,30", 1);
    testing::LoopbackServer server;
    std::string addr = "localhost:" + std::to_string(server.port());
    seed_record(addr);
    testing::LogMark mark;
    start_connector(addr);
    // If quiet ends moved along the back-off list, the redial after the second round would wait 30
    // s and the third round's accept would fail at its 5 s limit.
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
    // A quiet end soon after connecting delays the redial but does not count as a failure in the
    // book, unlike a session that ends with an error.
    EXPECT_EQ(record(addr)->fails_in_row, 0);
}

TEST_F(Outbound, LongSessionResetsTheBackoff) {
    struct Case {
        bool long_session;
        bool redial_soon;  // within 8 s: back to the first wait (1 s), not the second (20 s)
        bool record_kept;
    };
    // Both cases lose the first session early: one failure, then a wait of 1 s. A second session
    // of 61 s starts the list again, so the third connect comes after about 1 s and the record
    // stays. A short second one is the second failure in a row: the wait becomes 20 s, past the 8
    // s allowed, and the old record goes.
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
        // Must be read while the third socket is still in scope, which is why the result of the
        // accept is kept in a variable.
        EXPECT_EQ(record(addr).has_value(), c.record_kept);
    }
}

TEST_F(Outbound, BannedAddressEndsItsConnector) {
    ::setenv("VARNOK_RECONNECT_BACKOFFS", "1", 1);
    std::string addr = "localhost:" + std::to_string(testing::closed_port());
    {
        // Puts the address into both shared tables by hand, so that the checks at the end show the
        // connector clearing them as it stops.
        std::lock_guard lock(sync_state().mu);
        sync_state().value.priority.insert(addr);
        sync_state().value.tips[addr] = PeerTip{{}, now(), 5, {}};
    }
    testing::LogMark mark;
    start_connector(addr);
    // Waiting for a failure proves that the connector was running before the ban; otherwise the
    // test could pass with one that never started.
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
    // The first case uses the name, which is not taken as an own address, so only the cap of 0
    // holds it back. The second leaves the cap at its default, so only the own-address rule does.
    for (Case c : {Case{"0", true}, Case{nullptr, false}}) {
        TearDown();
        SetUp();
        if (c.max_outbound) ::setenv("VARNOK_MAX_OUTBOUND", c.max_outbound, 1);
        testing::LoopbackServer server;
        std::string addr =
            (c.by_name ? "localhost:" : "127.0.0.1:") + std::to_string(server.port());
        testing::LogMark mark;
        start_connector(addr);
        // The server really listens, so a dial would show up here as a connection.
        EXPECT_FALSE(server.accept_within(1500ms));
        EXPECT_EQ(mark.count("connect "), 0u);
        // The connector stays alive without dialling; neither a full table nor an own address ends
        // it.
        EXPECT_TRUE(has_task(addr));
    }
}

TEST_F(Outbound, PickFileCandidatesDrawFromTheWholeFile) {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "10.0.0." + std::to_string(i) + ":1111\n";
    write("peers.txt", text);
    const auto all = read_peer_list(path("peers.txt"));
    EXPECT_TRUE(pick_file_candidates(path("peers.txt"), 0).empty());
    // At one fixed moment, draws of 32 differ and between them reach every entry: no window.
    std::set<std::string> reached;
    // One draw misses a given entry with a chance of 68 in 100. If draws are uniform, missing it
    // 40 times running has a chance of about 2 in 10 million, so failing by bad luck is very
    // unlikely.
    for (int draw = 0; draw < 40; ++draw) {
        auto got = pick_file_candidates(path("peers.txt"), 32);
        ASSERT_EQ(got.size(), 32u);
        ASSERT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 32u);
        for (const auto& a : got) {
            ASSERT_NE(std::find(all.begin(), all.end(), a), all.end()) << a;
            reached.insert(a);
        }
    }
    EXPECT_EQ(reached.size(), 100u);

    // Fewer than asked: the whole list in file order, repeats, own, banned and bad skipped.
    write("peers.txt",
          "5.5.5.5:1, 6.6.6.6:1\n127.0.0.1:1111\n5.5.5.5:1\n0.0.0.0:1\n9.9.9.9:1 # x\n7.7.7.7:1\n");
    ban_add("9.9.9.9:1");
    // Two addresses on one line separated by a comma count as two entries, and text after a hash
    // sign is ignored; the banned entry shows that the ban matches without it.
    EXPECT_EQ(pick_file_candidates(path("peers.txt"), 10),
              (std::vector<std::string>{"5.5.5.5:1", "6.6.6.6:1", "7.7.7.7:1"}));
}

TEST_F(Outbound, PickFileCandidatesTakeOneLearnedAddressPerNetworkGroup) {
    // Two senders hand out 40 addresses each, each sender's in one /16 (one /32 for IPv6);
    // the user's own lines share a /16 among themselves.
    std::string mine;
    for (int i = 0; i < 5; ++i) mine += "44.3.0." + std::to_string(i) + ":1111\n";
    // Written before the merges below, so these five count as the user's own lines and the merged
    // ones as learned.
    write("peers.txt", mine);
    std::vector<std::string> from_a, from_b;
    for (int i = 0; i < 40; ++i) {
        from_a.push_back("44.1." + std::to_string(i) + ".1:1111");
        from_b.push_back("[2a00:1450:" + std::to_string(i) + "::1]:1111");
    }
    merge_received_peers(from_a, "8.8.8.8:1111");
    merge_received_peers(from_b, "8.8.4.4:1111");
    struct Case {
        const char* per_group;
        size_t learned;  // taken of each sender's group
    };
    for (Case c : {Case{nullptr, 1}, Case{"2", 2}}) {
        SCOPED_TRACE(c.per_group ? c.per_group : "default");
        if (c.per_group) ::setenv("VARNOK_OUTBOUND_PER_GROUP", c.per_group, 1);
        auto got = pick_file_candidates(path("peers.txt"), 32);
        ::unsetenv("VARNOK_OUTBOUND_PER_GROUP");
        auto held = [&](std::string_view prefix) {
            return static_cast<size_t>(std::count_if(
                got.begin(), got.end(), [&](const auto& a) { return a.starts_with(prefix); }));
        };
        EXPECT_EQ(held("44.3.0."), 5u);
        EXPECT_EQ(held("44.1."), c.learned);
        EXPECT_EQ(held("[2a00:1450:"), c.learned);
        // Gives 5 + 2 × 1 = 7 by default and 5 + 2 × 2 = 9 with the raised limit. Places are left
        // unfilled, although 32 were asked for, sooner than a group going over its share.
        EXPECT_EQ(got.size(), 5 + 2 * c.learned);
    }
}

TEST(OutboundPlaces, KeepHalfForTriedPeersAndOnePerGroup) {
    using Take = OutboundPlaces::Take;
    auto learned = [](int group, bool tried = false) {
        return OutboundKind{"v4:44." + std::to_string(group), tried};
    };
    // Without a group the per-group limit does not apply, so six reached peers can be taken one
    // after another below.
    const OutboundKind given{std::nullopt, false}, reached{std::nullopt, true};
    enum class Op { Take, GiveBack, MarkTried };
    struct Step {
        std::string addr;
        OutboundKind kind;
        Take want;
        Op op = Op::Take;
    };
    // Each step depends on the places left by those before it, so their order matters. The cap is
    // 16 with one place per group. Seven learned addresses and u0 make 8 untried; c7 and r0 to r5
    // bring the total to 15. Marking u0 as tried lowers the untried to 7, which lets u1 in as the
    // sixteenth.
    std::vector<Step> steps = {
        {"a0", learned(0), Take::Taken},
        {"a0", learned(0), Take::Full},  // one place per address
        {"a1", learned(0), Take::GroupFull},
        {"a2", learned(0, true), Take::GroupFull},  // a reached address of the group too
    };
    for (int g = 1; g < 7; ++g) steps.push_back({"b" + std::to_string(g), learned(g), Take::Taken});
    steps.push_back({"u0", given, Take::Taken});  // 8 untried of 16: the rest is kept
    steps.push_back({"b7", learned(7), Take::Full});
    steps.push_back({"u1", given, Take::Full});
    steps.push_back({"c7", learned(7, true), Take::Taken});
    for (int i = 0; i < 6; ++i) steps.push_back({"r" + std::to_string(i), reached, Take::Taken});
    // A handshake turns an untried place into a tried one: one more untried address fits.
    steps.push_back({"u0", given, Take::Taken, Op::MarkTried});
    steps.push_back({"u1", given, Take::Taken});
    steps.push_back({"r6", reached, Take::Full});  // all 16 taken
    steps.push_back({"a0", learned(0), Take::Taken, Op::GiveBack});
    steps.push_back({"a3", learned(0), Take::Taken});  // its group and untried place are free
    // Group 5 is taken as well, but the answer is Full: a full table is reported ahead of a full
    // group. A connector ends on the second and stays on the first, so the difference matters.
    steps.push_back({"a4", learned(5, true), Take::Full});
    OutboundPlaces places;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const Step& st = steps[i];
        if (st.op == Op::GiveBack) {
            places.give_back(st.addr);
        } else if (st.op == Op::MarkTried) {
            places.mark_tried(st.addr);
        } else {
            EXPECT_EQ(places.take(st.addr, st.kind, 16, 1), st.want);
        }
    }
    // Replacing a0 by a3 left both counts as they were: 16 places taken, 8 of them untried.
    EXPECT_EQ(places.taken(), 16u);
    EXPECT_EQ(places.untried().size(), 8u);

    // A raised group limit, and a cap of one (nothing kept).
    OutboundPlaces two;
    EXPECT_EQ(two.take("a", learned(0), 16, 2), Take::Taken);
    EXPECT_EQ(two.take("b", learned(0), 16, 2), Take::Taken);
    EXPECT_EQ(two.take("c", learned(0), 16, 2), Take::GroupFull);
    OutboundPlaces one;
    EXPECT_EQ(one.take("a", given, 1, 1), Take::Taken);
    // With a single place there is no half to keep back, so an untried address may hold it and a
    // reached one is then turned away.
    EXPECT_EQ(one.take("b", reached, 1, 1), Take::Full);
}

TEST_F(Outbound, KindOfAnAddressFollowsWhereItCameFrom) {
    const std::string saved = "44.0.0.1:1111", prio = "44.0.0.2:1111", mine = "44.0.0.3:1111",
                      learned = "44.9.0.1:1111", reached = "44.9.0.2:1111",
                      learned_given = "44.9.0.3:1111", recorded = "44.9.0.4:1111",
                      local_name = "localhost:4001", local_ip = "[::1]:4001";
    seed_record(saved, true);
    seed_record(recorded);
    note_peer_success(reached);
    priority_set_add(prio);
    priority_set_add(learned_given);
    struct Case {
        std::string addr;
        // Passed in by the caller, since the same address may be listed by the user or learned;
        // the two rows for the recorded address differ only in this.
        bool in_user_file;
        OutboundKind want;
    };
    const Case cases[] = {
        {saved, false, {std::nullopt, true}},
        {prio, false, {std::nullopt, true}},
        {mine, true, {std::nullopt, false}},
        {learned, false, {"v4:44.9", false}},
        {reached, false, {"v4:44.9", true}},
        {learned_given, false, {std::nullopt, true}},
        {recorded, false, {"v4:44.9", true}},  // a record not among the user's lines
        {recorded, true, {std::nullopt, true}},
        {"[2a00:1450:4001::1]:1111", false, {"v6:2a001450", false}},
        {local_name, false, {std::nullopt, false}},  // loopback: no group
        {local_ip, false, {std::nullopt, false}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outbound_kind(c.addr, c.in_user_file), c.want) << c.addr << " " << c.in_user_file;
}

TEST_F(Outbound, LearnedAddressesOfATakenGroupEndTheirConnector) {
    // Two connectors for learned addresses of one /16, started together on the loop: the
    // first holds the group's place while it dials, the second ends without a dial (a later
    // cycle may offer it again). The kernel refuses broadcast at once: nothing leaves.
    ::setenv("VARNOK_RECONNECT_BACKOFFS", "30", 1);
    const std::string first = "255.255.255.255:1111", second = "255.255.255.255:1112";
    testing::LogMark mark;
    if (!loop_) loop_.emplace();
    // Both are started from one handler, which fixes their order; two separate posts from
    // start_connector would let the first run before the second exists.
    asio::post(loop_->loop(), [this, first, second] {
        ASSERT_TRUE(spawn_outbound_connector(loop_->loop().get_executor(), nullptr, first));
        ASSERT_TRUE(spawn_outbound_connector(loop_->loop().get_executor(), nullptr, second));
    });
    ASSERT_TRUE(mark.wait_for("connect " + first + " failed"));
    EXPECT_TRUE(testing::wait_until([&] { return !has_task(second); }));
    EXPECT_TRUE(has_task(first));  // waiting its back-off
    EXPECT_EQ(mark.count("connect " + second), 0u);

    // The user's own lines of that group are not held back.
    TearDown();
    SetUp();
    ::setenv("VARNOK_RECONNECT_BACKOFFS", "30", 1);
    testing::LogMark mark2;
    loop_.emplace();
    asio::post(loop_->loop(), [this, first, second] {
        // The last argument marks the address as one of the user's own lines, which takes it out
        // of the group limit.
        ASSERT_TRUE(spawn_outbound_connector(loop_->loop().get_executor(), nullptr, first, true));
        ASSERT_TRUE(spawn_outbound_connector(loop_->loop().get_executor(), nullptr, second, true));
    });
    EXPECT_TRUE(mark2.wait_for("connect " + second + " failed"));
    EXPECT_TRUE(has_task(second));
}

class OutboundCycle : public Outbound {
protected:
    // Declared before the chain, so the directory exists when the chain opens in it and is removed
    // only after the fixture has let go of the chain.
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
        // The two entries go straight into the set, giving the cycle something to clean out:
        // afterwards only the usable priority address may remain.
        std::lock_guard lock(sync_state().mu);
        sync_state().value.priority.insert(banned);         // banned after it was added
        sync_state().value.priority.insert("127.0.0.1:9");  // own
    }
    auto [tx, rx] = make_writer_queue(4);
    // A registered peer counts as connected, so the cycle must leave it out although peers.txt
    // lists it.
    register_peer(PeerEntry{connected, now(), tx, false});
    write("peers.txt", saved + "\n" + file + "\n" + connected + "\n" + banned + "\n");

    asio::io_context idle;  // never run: connectors are started, not run
    outbound_cycle(idle.get_executor(), chain_, path("peers.txt"));
    // The saved address is also in peers.txt yet gets one connector. The connected, banned and own
    // addresses get none.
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
    // Saved peers come first, then priority ones, then the file, so a cap of 2 leaves out the
    // address from peers.txt.
    EXPECT_EQ(tasks(), (std::set<std::string>{"2.0.0.1:1111", "2.0.0.2:1111"}));
}

TEST_F(OutboundCycle, EmptyBooksStillRunTheSyncSteps) {
    asio::io_context idle;
    outbound_cycle(idle.get_executor(), chain_, path("peers.txt"));
    EXPECT_TRUE(tasks().empty());
    // One record for each of the three steps; having no peer to dial does not cut the cycle short.
    EXPECT_EQ(testing::stub_records_copy().size(), 3u);
}

TEST_F(OutboundCycle, ManagerDialsABootstrapPeerAtOnce) {
    // The manager sleeps its default 30 s after its first cycle; the new peer wakes it.
    loop_.emplace();
    loop_->spawn(outbound_manager(chain_));
    // The three records show that the first cycle has run its steps, so the new peer can be
    // dialled only by a later one.
    ASSERT_TRUE(testing::wait_until([] { return testing::stub_records_copy().size() >= 3; }));
    testing::LoopbackServer server;
    std::string addr = "localhost:" + std::to_string(server.port());
    add_bootstrap_peers(addr);
    // Far below the 30 s sleep, so a connection in this time means that the manager was woken.
    auto conn = server.accept_within(2s);
    EXPECT_TRUE(conn);
    EXPECT_TRUE(testing::wait_until([&] { return is_connected(addr); }));
    size_t cycles = 0;
    // Sessions are recorded in the same list, so its size says nothing about cycles. The catch-up
    // step is the last of each cycle, so counting it counts the cycles that got through their
    // steps.
    for (const auto& r : testing::stub_records_copy()) cycles += r.what == "catch_up";
    EXPECT_GE(cycles, 2u);
}

}  // namespace
}  // namespace varnok
