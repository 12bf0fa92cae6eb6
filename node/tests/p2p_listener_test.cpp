/*
 * Runs the p2p listener as a task on a background event loop, or on threads of its own, and drives
 * it with blocking client sockets. Because the listener picks its port itself, a test first takes
 * a log mark, starts the listener, reads the port back from the log and then connects. Outcomes
 * are judged from log lines, the peer registry, the failure table and whether a socket echoes or
 * is closed. Settings come from environment variables and shared process state, so table-driven
 * tests tear the fixture down and set it up again before each row.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "chain_test_support.h"
#include "fd_limit.h"
#include "p2p/conn/listener.h"
#include "p2p/peers/books.h"
#include "p2p/peers/limits.h"
#include "p2p/start.h"
#include "p2p_loop_support.h"
#include "p2p_session_stub.h"
#include "p2p_test_support.h"
#include "upnp_fake_gateway.h"

namespace varnok {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The listener's own port out of its "listening on" line.
std::string listening_port(const testing::LogMark& mark) {
    std::string log = mark.since();
    size_t at = log.find("listening on 0.0.0.0:");
    if (at == std::string::npos) return {};
    std::string port = log.substr(at + 21);
    return port.substr(0, port.find('\n'));
}

// The log written since this was made, read through a descriptor opened now: while no
// descriptor is free the log file cannot be opened again.
class OpenLog {
public:
    // Remembers the end of the file at construction. If the open fails, start_ is 0 and ok()
    // returns false; callers check that before counting.
    OpenLog()
        : fd_(::open((testing::net_log_dir().path() / "log1").c_str(), O_RDONLY | O_CLOEXEC)),
          start_(fd_ < 0 ? 0 : ::lseek(fd_, 0, SEEK_END)) {}
    ~OpenLog() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenLog(const OpenLog&) = delete;
    OpenLog& operator=(const OpenLog&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Reads from start_ to the current end on every call, so repeated calls see new lines. pread
    // takes its own offset and needs no new descriptor, which lets this run while none is free.
    size_t count(std::string_view text) const {
        std::string s;
        char buf[4096];
        off_t at = start_;
        for (ssize_t n; (n = ::pread(fd_, buf, sizeof buf, at)) > 0; at += n)
            s.append(buf, static_cast<size_t>(n));
        size_t found = 0;
        for (size_t i = s.find(text); i != std::string::npos; i = s.find(text, i + 1)) ++found;
        return found;
    }

private:
    int fd_;
    off_t start_;
};

// Fixture that holds the client side in io_ and the listener's loop in loop_. The helpers for
// addresses and sessions assume that the client comes from 127.0.0.1.
class Listener : public testing::NetFixture {
protected:
    void SetUp() override {
        // The first call sets the log variables and installs the logger, so this must happen
        // before a listener writes the lines the tests wait for.
        testing::net_log_dir();
        testing::NetFixture::SetUp();
        ::setenv("VARNOK_UPNP", "0", 1);
        testing::stub_records_clear();
    }
    void TearDown() override {
        // The environment belongs to the whole process: a variable left set here would change the
        // caps or the address handling of the next test or table row.
        for (const char* v : {"VARNOK_UPNP", "VARNOK_SELF_ADDR", "VARNOK_REQUIRE_UPNP",
                              "VARNOK_MAX_INBOUND", "VARNOK_MAX_INBOUND_PER_IP"}) {
            ::unsetenv(v);
        }
        // Stops and joins the loop's thread first, so no listener task still runs while the base
        // fixture is torn down.
        loop_.reset();
        testing::NetFixture::TearDown();
    }

    // Starts the listener on a port of the system's choice; returns it once it is settled.
    uint16_t start(const testing::LogMark& mark) {
        // Works only with UPnP switched off, as SetUp leaves it, and no VARNOK_SELF_ADDR: with a
        // configured address the "mapping failed" line awaited below is not logged.
        loop_.emplace();
        loop_->spawn(listener_task("0.0.0.0:0", nullptr));
        EXPECT_TRUE(mark.wait_for("listening on 0.0.0.0:"));
        // Port 0 was asked for, so the real number is known only from the log line awaited just
        // above.
        uint16_t port = static_cast<uint16_t>(std::stoul(listening_port(mark)));
        // Accepting once the advertised address is settled.
        EXPECT_TRUE(mark.wait_for("UPnP mapping failed or unavailable"));
        return port;
    }

    tcp::socket connect(uint16_t port) {
        tcp::socket s(io_);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        return s;
    }
    // The client's local endpoint is what the server sees as the remote one. This text is
    // therefore both the key in the peer registry and the address in the log lines.
    static std::string local_text(const tcp::socket& s) {
        return "127.0.0.1:" + std::to_string(s.local_endpoint().port());
    }
    // Counts under the registry's mutex, since the loop thread changes the map meanwhile. Outbound
    // entries are skipped.
    static size_t inbound_count() {
        std::lock_guard lock(peer_registry().mu);
        size_t n = 0;
        for (const auto& [k, e] : peer_registry().value) n += e.inbound ? 1 : 0;
        return n;
    }
    // The server closed the connection without sending a byte.
    static bool closed_silently(tcp::socket& s) {
        // Blocking mode makes the read wait for the close itself. A reset counts as well as an end
        // of stream, as either may reach the client when the server drops a connection.
        s.non_blocking(false);
        char b;
        boost::system::error_code ec;
        size_t n = s.read_some(asio::buffer(&b, 1), ec);
        return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
    }
    // Sends one byte and expects the stub session to send it back, which shows the connection is
    // both open and served. The tests use 'H' to put the session past its handshake; the default
    // 'E' only probes it.
    static bool echoes(tcp::socket& s, char what = 'E') {
        char b = what;
        asio::write(s, asio::buffer(&b, 1));
        b = 0;
        boost::system::error_code ec;
        asio::read(s, asio::buffer(&b, 1), ec);
        return !ec && b == what;
    }
    // An address without an entry counts as 0, and find() avoids creating one, which would upset
    // tests that expect an empty table.
    static size_t failures_of_localhost() {
        std::lock_guard lock(inbound_failures().mu);
        auto it = inbound_failures().value.find(asio::ip::make_address("127.0.0.1"));
        return it == inbound_failures().value.end() ? 0 : it->second.failures.size();
    }

    // Never run: the client sockets and the acceptor on it use synchronous calls only.
    asio::io_context io_;
    std::optional<testing::LoopThread> loop_;
};

}  // namespace
}  // namespace varnok

namespace varnok {
namespace {

TEST_F(Listener, PortTakenStopsTheListenerOnly) {
    testing::LogMark mark;
    // Holds a port of the system's choice for the whole test, so the listener's bind to that same
    // port has to fail.
    tcp::acceptor taken(io_, tcp::endpoint(asio::ip::address_v4::any(), 0));
    uint16_t port = taken.local_endpoint().port();
    auto done = std::async(std::launch::async, [port] {
        p2p_listener_thread_main("0.0.0.0:" + std::to_string(port), nullptr);
    });
    // The listener's main function has to return by itself after the failed bind; nothing here
    // tells it to stop.
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_NE(mark.since().find("listener stopped: Address already in use"), std::string::npos)
        << mark.since();
    EXPECT_EQ(mark.since().find("listening on"), std::string::npos);
}

TEST_F(Listener, SettlesOwnAndAdvertisedAddresses) {
    struct Case {
        const char* self_addr;  // null: unset
        const char* require_upnp;
        std::optional<std::string> advertised;
        bool in_peers_file;
        bool stops;
    };
    // A configured address wins over the UPnP requirement, so the first row does not stop. The
    // second is advertised as given but, lacking a port, is not written to the peers file. Without
    // an address, the requirement alone decides between going on and stopping.
    const Case cases[] = {
        {"198.51.100.4:1111", "1", "198.51.100.4:1111", true, false},
        {"no-colon-here", nullptr, "no-colon-here", false, false},
        {nullptr, nullptr, std::nullopt, false, false},
        {nullptr, "1", std::nullopt, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.self_addr ? c.self_addr : "(unset)");
        // gtest has already called SetUp once; tearing down and setting up again gives every row a
        // fresh fixture, loop and environment.
        TearDown();
        SetUp();
        if (c.self_addr) ::setenv("VARNOK_SELF_ADDR", c.self_addr, 1);
        if (c.require_upnp) ::setenv("VARNOK_REQUIRE_UPNP", c.require_upnp, 1);
        testing::LogMark mark;
        loop_.emplace();
        loop_->spawn(listener_task("0.0.0.0:0", nullptr));
        ASSERT_TRUE(mark.wait_for("listening on 0.0.0.0:"));
        if (c.stops) {
            EXPECT_TRUE(mark.wait_for("listener stopped: UPnP required but failed"));
        } else if (!c.self_addr) {
            EXPECT_TRUE(mark.wait_for("UPnP mapping failed or unavailable"));
        } else {
            // Waits on the value itself, since the task sets it on the loop thread some time after
            // the "listening on" line.
            ASSERT_TRUE(testing::wait_until([] { return self_addr_get().has_value(); }));
            EXPECT_EQ(mark.count("UPnP mapping failed"), 0u);
        }
        if (!c.stops) {
            EXPECT_EQ(mark.count("listener stopped"), 0u);
        }
        std::string port = listening_port(mark);
        // The loopback form of the listening port counts as an own address in every row, even
        // where the listener then stops.
        EXPECT_TRUE(is_own_addr("127.0.0.1:" + port));
        {
            std::lock_guard lock(own_address_set().mu);
            EXPECT_TRUE(own_address_set().value.contains("127.0.0.1:" + port));
        }
        EXPECT_EQ(self_addr_get(), c.advertised);
        if (c.advertised) {
            EXPECT_TRUE(is_own_addr(*c.advertised));
        }
        // Rows without an address search for the byte 0x01, which a text file of addresses does
        // not hold, so filed is false for them.
        bool filed =
            read("peers.txt").find(c.self_addr ? c.self_addr : "\x01") != std::string::npos;
        EXPECT_EQ(filed, c.in_peers_file);
    }
}

TEST_F(Listener, AcceptsWithinTheCapsAndLogsRefusals) {
    struct Case {
        const char* max_inbound;
        const char* per_ip;
        size_t accepted;
        std::string limits;
    };
    const Case cases[] = {
        {nullptr, nullptr, 2, "(limits: inbound_total<= 8, inbound_per_ip<= 2)"},
        {nullptr, "1", 1, "(limits: inbound_total<= 8, inbound_per_ip<= 1)"},
        {"3", "10", 3, "(limits: inbound_total<= 3, inbound_per_ip<= 10)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limits);
        TearDown();
        SetUp();
        if (c.max_inbound) ::setenv("VARNOK_MAX_INBOUND", c.max_inbound, 1);
        if (c.per_ip) ::setenv("VARNOK_MAX_INBOUND_PER_IP", c.per_ip, 1);
        testing::LogMark mark;
        uint16_t port = start(mark);
        std::vector<tcp::socket> kept;
        for (size_t i = 0; i < c.accepted; ++i) {
            kept.push_back(connect(port));
            ASSERT_TRUE(mark.wait_for("inbound accepted <- " + local_text(kept.back())));
            // Waits for the registry as well as the log, so each connection holds its slot before
            // the next one arrives.
            ASSERT_TRUE(testing::wait_until([&] { return inbound_count() == i + 1; }));
            // Handshaken sessions keep their slots.
            EXPECT_TRUE(echoes(kept.back(), 'H'));
        }
        // One connection beyond the cap. The log has to name both limits in force, and the count
        // must not move.
        tcp::socket refused = connect(port);
        EXPECT_TRUE(mark.wait_for("inbound reject <- " + local_text(refused) + " " + c.limits));
        EXPECT_TRUE(closed_silently(refused));
        EXPECT_EQ(inbound_count(), c.accepted);
        // Each connection is its own peer, keyed by its source port.
        for (auto& s : kept) EXPECT_TRUE(is_connected(local_text(s)));
        // A refusal is no inbound failure.
        std::lock_guard lock(inbound_failures().mu);
        EXPECT_TRUE(inbound_failures().value.empty());
    }
}

TEST_F(Listener, TemporaryBanRefusesBeforeTheCaps) {
    ::setenv("VARNOK_MAX_INBOUND", "0", 1);
    {
        // The mutex is held only within this block, because the listener started below consults
        // the same table.
        std::lock_guard lock(inbound_failures().mu);
        inbound_failures().value[asio::ip::make_address("127.0.0.1")].ban_until = now() + 30s;
    }
    testing::LogMark mark;
    uint16_t port = start(mark);
    tcp::socket s = connect(port);
    // With a total cap of 0 the caps would refuse this connection too. The reason in the line
    // shows which check came first, and the absence of "limits:" confirms it.
    EXPECT_TRUE(mark.wait_for("inbound reject <- " + local_text(s) + " (temp banned 30s)"));
    EXPECT_TRUE(closed_silently(s));
    EXPECT_EQ(mark.count("limits:"), 0u);
    EXPECT_EQ(inbound_count(), 0u);
}

TEST_F(Listener, SessionEndsAreNotedAndUnregistered) {
    struct Case {
        bool handshake;
        char last;  // 0: the client just closes
        std::string logged;
        size_t failures;
    };
    // The stub session answers certain bytes with a certain end: 'X' a bad frame, 'T' a hello
    // timeout, 'Q' a clean end that logs nothing. The handshake matters only for a plain hang-up,
    // which counts as a failure before it and not after.
    const Case cases[] = {
        {false, 'X', " ended: bad frame", 1},
        {false, 'T', " ended: hello timeout", 1},
        // Before the handshake any end counts, so connecting and hanging up leads to a ban.
        {false, 0, " ended: early eof", 1},
        {false, 'Q', "", 0},
        {true, 'X', " ended: bad frame", 1},
        {true, 0, " ended: early eof", 0},
        {true, 'Q', "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged + (c.handshake ? " after the handshake" : ""));
        TearDown();
        SetUp();
        testing::LogMark mark;
        uint16_t port = start(mark);
        // Optional, so that reset() can close the socket in the rows where the client just hangs
        // up.
        std::optional<tcp::socket> s = connect(port);
        std::string text = local_text(*s);
        // The session must be seen registered first; otherwise the later wait for it to be gone
        // could succeed before it had even begun.
        ASSERT_TRUE(testing::wait_until([&] { return is_connected(text); }));
        if (c.handshake) {
            ASSERT_TRUE(echoes(*s, 'H'));
        }
        if (c.last) {
            asio::write(*s, asio::buffer(&c.last, 1));
        } else {
            s.reset();
        }
        ASSERT_TRUE(testing::wait_until([&] { return !is_connected(text); }));
        if (!c.logged.empty()) {
            EXPECT_TRUE(mark.wait_for("inbound session " + text + c.logged));
        } else {
            EXPECT_EQ(mark.count("inbound session "), 0u);
        }
        EXPECT_EQ(failures_of_localhost(), c.failures);
    }
}

TEST_F(Listener, SlotsGiveWayToNewcomersInTheirOrder) {
    ::setenv("VARNOK_MAX_INBOUND", "3", 1);
    ::setenv("VARNOK_MAX_INBOUND_PER_IP", "10", 1);
    testing::LogMark mark;
    uint16_t port = start(mark);
    auto from = [&](const char* ip) {
        tcp::socket s(io_);
        s.open(tcp::v4());
        s.bind(tcp::endpoint(asio::ip::make_address(ip), 0));
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        return s;
    };
    auto text = [](const tcp::socket& s) {
        return s.local_endpoint().address().to_string() + ":" +
               std::to_string(s.local_endpoint().port());
    };
    std::vector<tcp::socket> held;
    // Room for more than the eight sockets stored here, so the references that arrive() returns
    // are not invalidated by a reallocation.
    held.reserve(10);
    auto arrive = [&](const char* ip) -> tcp::socket& {
        held.push_back(from(ip));
        EXPECT_TRUE(mark.wait_for("inbound accepted <- " + text(held.back())));
        EXPECT_TRUE(testing::wait_until([&] { return is_connected(text(held.back())); }));
        return held.back();
    };
    // Checks one eviction from three sides: the log names the victim and the reason, the victim's
    // socket is closed, and the count is back at the cap of 3. The reason is matched only up to
    // the duration that follows it.
    auto gives_way = [&](size_t i, const char* why) {
        EXPECT_TRUE(mark.wait_for("inbound evicted <- " + text(held[i]) + " (" + why)) << i;
        EXPECT_TRUE(closed_silently(held[i])) << i;
        EXPECT_TRUE(testing::wait_until([&] { return inbound_count() == 3; }));
    };
    // a (silent), b (handshaken), both of 127.0.0.1; c (silent) of 127.0.0.2, which had
    // trouble lately: no grace for it.
    arrive("127.0.0.1");
    ASSERT_TRUE(echoes(arrive("127.0.0.1"), 'H'));
    note_short_session(asio::ip::make_address("127.0.0.2"));
    arrive("127.0.0.2");
    arrive("127.0.0.3");  // d
    // The slots were a, b and c when d came; c goes although a is older, because only c has lost
    // its grace.
    gives_way(2, "no handshake after ");
    // Every silent one within its grace: the oldest goes all the same; b keeps its slot.
    arrive("127.0.0.3");  // e
    gives_way(0, "no handshake after ");
    // Past the grace, silent ones first (d): then b, e and f hold the slots with handshakes.
    advance(3s);
    arrive("127.0.0.3");  // f
    // The slots were b, d and e. Both d and e are silent, and d came first, so it goes.
    gives_way(3, "no handshake after ");
    ASSERT_TRUE(echoes(held[4], 'H'));
    ASSERT_TRUE(echoes(held[5], 'H'));
    // b delivered something and is spared; of the idle others the IP holding the most slots
    // gives way, its oldest (e).
    note_inbound_useful(text(held[1]));
    arrive("127.0.0.4");  // g
    gives_way(4, "nothing delivered in ");
    // Once every slot was of use lately, the next connection is refused.
    ASSERT_TRUE(echoes(held[6], 'H'));
    note_inbound_useful(text(held[5]));
    note_inbound_useful(text(held[6]));
    // Uses from() and not arrive(), which would expect the connection to be accepted.
    tcp::socket refused = from("127.0.0.5");
    EXPECT_TRUE(mark.wait_for("inbound reject <- " + text(refused) + " (limits:"));
    EXPECT_TRUE(closed_silently(refused));
    // The refusal must cost nobody a slot: b, f and g still answer.
    for (size_t i : {1, 5, 6}) EXPECT_TRUE(echoes(held[i])) << i;
    // What they delivered grows old: the idle ones give way again, b the oldest.
    advance(601s);
    arrive("127.0.0.5");
    gives_way(1, "nothing delivered in ");
    // In order c, a, d, e and b; the refused connection evicted nobody.
    EXPECT_EQ(mark.count("inbound evicted <- "), 5u);
}

TEST_F(Listener, NoEvictionForAnIpAtItsOwnCap) {
    ::setenv("VARNOK_MAX_INBOUND", "2", 1);
    ::setenv("VARNOK_MAX_INBOUND_PER_IP", "2", 1);
    testing::LogMark mark;
    uint16_t port = start(mark);
    std::vector<tcp::socket> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(connect(port));
        ASSERT_TRUE(testing::wait_until([&] { return is_connected(local_text(held.back())); }));
    }
    // Both held sessions are silent and could give way under the total cap. The newcomer's own IP
    // is already at its cap of 2, though, so it is refused and both stay.
    tcp::socket refused = connect(port);
    EXPECT_TRUE(mark.wait_for("inbound reject <- " + local_text(refused) + " (limits:"));
    EXPECT_EQ(mark.count("inbound evicted <- "), 0u);
    for (auto& s : held) EXPECT_TRUE(echoes(s));
}

TEST_F(Listener, UpnpMappingIsAdvertisedAndRenewed) {
    struct Case {
        const char* name;
        int add_status;  // the gateway's answer to AddPortMapping
        const char* require_upnp;
        bool mapped;
        bool stops;
    };
    const Case cases[] = {
        {"gateway maps", 200, nullptr, true, false},
        {"mapping refused", 500, nullptr, false, false},
        {"mapping refused, mapping required", 500, "1", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ::unsetenv("VARNOK_UPNP");
        if (c.require_upnp) ::setenv("VARNOK_REQUIRE_UPNP", c.require_upnp, 1);
        // Declared before the gateway and the loop guard, so it outlives the handler that counts
        // in it.
        std::atomic<int> asked{0};
        testing::FakeGateway gw;
        // The loop goes first, whatever way this case ends: its tasks use the gateway.
        struct StopLoop {
            std::optional<testing::LoopThread>& loop;
            ~StopLoop() { loop.reset(); }
        } stop_loop{loop_};
        testing::make_working(gw);
        if (c.add_status != 200) gw.on_add = testing::reply(c.add_status, testing::soap_fault(718));
        // Renewals report another address, which must change nothing.
        gw.on_external = [&asked](int fd, const std::atomic<bool>&) {
            bool first = asked++ == 0;
            testing::send_all(
                fd, testing::http_response(
                        200, testing::external_ip(first ? "203.0.113.7" : "198.51.100.9")));
        };
        auto config = [&gw] {
            UpnpConfig cfg = testing::loopback_config(gw, upnp_config_from_env());
            // Short enough for several renewals to happen within the test.
            cfg.renew_period = 100ms;
            return cfg;
        };
        testing::LogMark mark;
        loop_.emplace();
        loop_->spawn(listener_task("0.0.0.0:0", nullptr, config));
        ASSERT_TRUE(mark.wait_for("listening on 0.0.0.0:"));
        const std::string port = listening_port(mark);
        const std::string advertised = "203.0.113.7:" + port;

        if (c.mapped) {
            ASSERT_TRUE(mark.wait_for("UPnP mapped TCP " + port + " -> advertise " + advertised));
            // The renewal maps again, twice at least, with the same arguments.
            ASSERT_TRUE(testing::wait_until([&] { return asked >= 3; }));
        } else if (c.stops) {
            ASSERT_TRUE(mark.wait_for("listener stopped: UPnP required but failed"));
        } else {
            ASSERT_TRUE(mark.wait_for("UPnP mapping failed or unavailable"));
        }
        EXPECT_EQ(mark.count("UPnP mapping failed or unavailable"), c.mapped ? 0u : 1u);
        EXPECT_EQ(mark.count("listener stopped"), c.stops ? 1u : 0u);

        ASSERT_FALSE(gw.searches().empty());
        EXPECT_EQ(gw.searches()[0], ssdp_search_request());
        size_t adds = 0;
        for (const auto& r : gw.requests()) {
            // The gateway also records other requests, such as the query for the external address;
            // only the mapping requests carry these arguments.
            if (r.soap_action.find("#AddPortMapping") == std::string::npos) continue;
            ++adds;
            const std::pair<const char*, std::string> args[] = {
                {"NewRemoteHost", ""},
                {"NewExternalPort", port},
                {"NewProtocol", "TCP"},
                {"NewInternalPort", port},
                {"NewInternalClient", "127.0.0.1"},
                {"NewEnabled", "1"},
                {"NewPortMappingDescription", "varnok-p2p"},
                {"NewLeaseDuration", "3600"},
            };
            for (const auto& [name, value] : args)
                EXPECT_EQ(testing::element(r.body, name), value) << name;
        }
        // The first mapping plus at least two renewals make 3; a refused mapping was still asked
        // for once.
        EXPECT_GE(adds, c.mapped ? 3u : 1u);

        EXPECT_EQ(self_addr_get(), c.mapped ? std::optional(advertised) : std::nullopt);
        EXPECT_EQ(is_own_addr(advertised), c.mapped);
        {
            std::lock_guard lock(own_address_set().mu);
            EXPECT_EQ(own_address_set().value.contains(advertised), c.mapped);
        }
        EXPECT_EQ(read("peers.txt").find(advertised) != std::string::npos, c.mapped);
        EXPECT_EQ(read("peers.txt").find("198.51.100.9"), std::string::npos);
        // Renewals are silent: the line appears once however many of them have run.
        EXPECT_EQ(mark.count("UPnP mapped"), c.mapped ? 1u : 0u);
        // A failed mapping that is not required costs only the advertised address; local
        // connections are still served.
        if (!c.stops) {
            tcp::socket s = connect(static_cast<uint16_t>(std::stoul(port)));
            EXPECT_TRUE(echoes(s));
        }

        // A failed first mapping leaves no renewal; a running one goes with the loop. Each
        // window is three renewal periods, in which a renewal left behind would search again.
        if (!c.mapped) std::this_thread::sleep_for(300ms);
        loop_.reset();
        ASSERT_TRUE(gw.sync());
        // Taken once the loop is gone, as the baseline: the count must stay the same over the next
        // 300 ms.
        size_t searches = gw.searches().size();
        if (!c.mapped) {
            EXPECT_EQ(searches, 1u);
        }
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(gw.sync());
        EXPECT_EQ(gw.searches().size(), searches);
    }
}

TEST_F(Listener, AcceptErrorIsLoggedAndAcceptingGoesOn) {
    testing::LogMark mark;
    uint16_t port = start(mark);
    tcp::socket s(io_);
    // Takes the client's descriptor now, because none can be had once the limit is in force; the
    // same goes for the log opened below.
    s.open(tcp::v4());
    OpenLog log;
    ASSERT_TRUE(log.ok());
    const std::string failed = "accept failed: Too many open files; accepting again";
    testing::NoFreeDescriptors none;
    ASSERT_TRUE(none.ok());
    boost::system::error_code ec;
    // The kernel completes the connection from the listen backlog before the server accepts it, so
    // this succeeds although the server has no descriptor for it yet.
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    // The listener meets the limit at least twice.
    const bool twice = testing::wait_until([&] { return log.count(failed) >= 2; });
    // Must come before the checks that use the mark, since the mark opens the log file anew on
    // each read.
    none.restore();
    ASSERT_FALSE(ec);
    EXPECT_TRUE(twice) << "the listener's accept failed " << log.count(failed) << " times";
    EXPECT_TRUE(mark.wait_for(failed));
    // The connection that waited in the backlog is taken up once descriptors are back, so the
    // failed accepts did not lose it.
    EXPECT_TRUE(mark.wait_for("inbound accepted <- " + local_text(s)));
    EXPECT_TRUE(echoes(s));
    EXPECT_EQ(mark.count("listener stopped"), 0u);
}

TEST_F(Listener, NoDescriptorsAtStartStopTheListenerWithALine) {
#if defined(__SANITIZE_ADDRESS__)
    // The loop's first socket service fails to build and is unwound while no descriptor is
    // free: see fd_limit.h on why the vptr check then reports a valid object.
    GTEST_SKIP() << "starves the construction of an event-loop service";
#endif
    testing::LogMark mark;
    // The loop and its thread are created while descriptors are still free, so that the shortage
    // meets the listener task itself.
    loop_.emplace();
    std::promise<void> ended;
    std::future<void> end = ended.get_future();
    // Declared outside the block so that the result is judged only after the descriptors are back.
    std::future_status status;
    {
        testing::NoFreeDescriptors none;
        ASSERT_TRUE(none.ok());
        // Wraps the listener task to learn when it returns; a detached task reports its end to
        // nobody.
        loop_->spawn([&]() -> asio::awaitable<void> {
            co_await listener_task("0.0.0.0:0", nullptr);
            ended.set_value();
        });
        status = end.wait_for(10s);
    }  // the log is read with descriptors back
    if (status != std::future_status::ready) loop_.reset();  // before `ended` goes
    ASSERT_EQ(status, std::future_status::ready);
    EXPECT_TRUE(mark.wait_for("listener stopped: "));
    // One line for the one failure: unlike an accept error, a failure at the start is not retried.
    EXPECT_EQ(mark.count("Too many open files"), 1u) << mark.since();
    EXPECT_EQ(mark.count("listening on"), 0u);
}

// Linux lists each thread of the process as a numbered entry in this folder; the names starting
// with a dot are the folder itself and its parent.
size_t thread_count() {
    size_t n = 0;
    DIR* d = ::opendir("/proc/self/task");
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

// Leaves the outbound thread running, so it comes last.
TEST_F(Listener, StartRunsOneOutboundThreadAndOneListenerThread) {
    testing::TempDir chain_dir("p2p_chain");
    auto chain = Chain::open(chain_dir.path(), testing::test_hooks());
    ::setenv("VARNOK_PEERS_RELOAD_SECS", "1", 1);
    testing::LogMark mark;
    // Taken before anything is started, so the difference at the end is exactly what the two calls
    // below added.
    size_t before = thread_count();
    p2p_start(chain, "0.0.0.0:0");
    // Asks for the outbound manager again after p2p_start. This must add no thread, which the
    // total of before + 2 checks: one outbound, one listener.
    start_outbound_manager(chain);
    ASSERT_TRUE(mark.wait_for("listening on 0.0.0.0:"));
    uint16_t port = static_cast<uint16_t>(std::stoul(listening_port(mark)));
    // The stub's "catch_up" record shows that the outbound side is really running before threads
    // are counted.
    ASSERT_TRUE(testing::wait_until([] {
        for (const auto& r : testing::stub_records_copy())
            if (r.what == "catch_up") return true;
        return false;
    }));
    EXPECT_TRUE(mark.wait_for("UPnP mapping failed or unavailable"));
    tcp::socket s = connect(port);
    EXPECT_TRUE(echoes(s));
    EXPECT_EQ(thread_count(), before + 2);

    auto records = testing::stub_records_copy();
    std::optional<testing::StubRecord> sync, session;
    // Keeps the last record of each kind: "watchdog" stands for the outbound thread, and "session"
    // for the listener thread, which served the echo above.
    for (const auto& r : records) {
        if (r.what == "watchdog") sync = r;
        if (r.what == "session") session = r;
    }
    ASSERT_TRUE(sync && session);
    // glibc may hand a thread the cached, larger stack of an ended one: at least 2 MiB.
    EXPECT_GE(sync->stack_bytes, NET_THREAD_STACK_BYTES);
    EXPECT_GE(session->stack_bytes, NET_THREAD_STACK_BYTES);
    EXPECT_TRUE(session->inbound);
    // The two kinds of work must not share a thread, which the thread count alone would not show.
    EXPECT_FALSE(pthread_equal(sync->thread, session->thread));
    ::unsetenv("VARNOK_PEERS_RELOAD_SECS");
}

}  // namespace
}  // namespace varnok
