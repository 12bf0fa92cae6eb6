#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "chain_test_support.h"
#include "p2p/books.h"
#include "p2p/listener.h"
#include "p2p/start.h"
#include "p2p_loop_support.h"
#include "p2p_session_stub.h"
#include "p2p_test_support.h"

namespace varnok {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

class Listener : public testing::NetFixture {
protected:
    void SetUp() override {
        testing::net_log_dir();
        testing::NetFixture::SetUp();
        ::setenv("VARNOK_UPNP", "0", 1);
        testing::stub_records_clear();
    }
    void TearDown() override {
        for (const char* v : {"VARNOK_UPNP", "VARNOK_SELF_ADDR", "VARNOK_REQUIRE_UPNP",
                              "VARNOK_MAX_INBOUND", "VARNOK_MAX_INBOUND_PER_IP"}) {
            ::unsetenv(v);
        }
        loop_.reset();
        testing::NetFixture::TearDown();
    }

    // Starts the listener on a port of the system's choice; returns it once it is settled.
    uint16_t start(const testing::LogMark& mark) {
        loop_.emplace();
        loop_->spawn(listener_task("0.0.0.0:0", nullptr));
        EXPECT_TRUE(mark.wait_for("listening on 0.0.0.0:"));
        std::string log = mark.since();
        size_t at = log.find("listening on 0.0.0.0:") + 21;
        uint16_t port = static_cast<uint16_t>(std::stoul(log.substr(at)));
        // Accepting once the advertised address is settled.
        EXPECT_TRUE(mark.wait_for("UPnP mapping failed or unavailable"));
        return port;
    }

    tcp::socket connect(uint16_t port) {
        tcp::socket s(io_);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        return s;
    }
    static std::string local_text(const tcp::socket& s) {
        return "127.0.0.1:" + std::to_string(s.local_endpoint().port());
    }
    static size_t inbound_count() {
        std::lock_guard lock(peer_registry().mu);
        size_t n = 0;
        for (const auto& [k, e] : peer_registry().value) n += e.inbound ? 1 : 0;
        return n;
    }
    // The server closed the connection without sending a byte.
    static bool closed_silently(tcp::socket& s) {
        s.non_blocking(false);
        char b;
        boost::system::error_code ec;
        size_t n = s.read_some(asio::buffer(&b, 1), ec);
        return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
    }
    static bool echoes(tcp::socket& s) {
        char b = 'E';
        asio::write(s, asio::buffer(&b, 1));
        b = 0;
        boost::system::error_code ec;
        asio::read(s, asio::buffer(&b, 1), ec);
        return !ec && b == 'E';
    }

    asio::io_context io_;
    std::optional<testing::LoopThread> loop_;
};

}  // namespace
}  // namespace varnok

namespace varnok {
namespace {

TEST_F(Listener, PortTakenStopsTheListenerOnly) {
    testing::LogMark mark;
    tcp::acceptor taken(io_, tcp::endpoint(asio::ip::address_v4::any(), 0));
    uint16_t port = taken.local_endpoint().port();
    auto done = std::async(std::launch::async, [port] {
        p2p_listener_thread_main("0.0.0.0:" + std::to_string(port), nullptr);
    });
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
    const Case cases[] = {
        {"198.51.100.4:1111", "1", "198.51.100.4:1111", true, false},
        {"no-colon-here", nullptr, "no-colon-here", false, false},
        {nullptr, nullptr, std::nullopt, false, false},
        {nullptr, "1", std::nullopt, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.self_addr ? c.self_addr : "(unset)");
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
            ASSERT_TRUE(testing::wait_until([] { return self_addr_get().has_value(); }));
            EXPECT_EQ(mark.count("UPnP mapping failed"), 0u);
        }
        std::string log = mark.since();
        if (!c.stops) {
            EXPECT_EQ(mark.count("listener stopped"), 0u);
        }
        std::string port = log.substr(log.find("listening on 0.0.0.0:") + 21);
        port = port.substr(0, port.find('\n'));
        EXPECT_TRUE(is_own_addr("127.0.0.1:" + port));
        {
            std::lock_guard lock(own_address_set().mu);
            EXPECT_TRUE(own_address_set().value.contains("127.0.0.1:" + port));
        }
        EXPECT_EQ(self_addr_get(), c.advertised);
        if (c.advertised) {
            EXPECT_TRUE(is_own_addr(*c.advertised));
        }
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
            ASSERT_TRUE(testing::wait_until([&] { return inbound_count() == i + 1; }));
            EXPECT_TRUE(echoes(kept.back()));
        }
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
        std::lock_guard lock(inbound_failures().mu);
        inbound_failures().value[asio::ip::make_address("127.0.0.1")].ban_until = now() + 30s;
    }
    testing::LogMark mark;
    uint16_t port = start(mark);
    tcp::socket s = connect(port);
    EXPECT_TRUE(mark.wait_for("inbound reject <- " + local_text(s) + " (temp banned 30s)"));
    EXPECT_TRUE(closed_silently(s));
    EXPECT_EQ(mark.count("limits:"), 0u);
    EXPECT_EQ(inbound_count(), 0u);
}

TEST_F(Listener, SessionEndsAreNotedAndUnregistered) {
    struct Case {
        char last;  // 0: the client just closes
        std::string logged;
        size_t failures;
    };
    const Case cases[] = {
        {'X', " ended: bad frame", 1},
        {'T', " ended: hello timeout", 1},
        {0, " ended: early eof", 0},
        {'Q', "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        TearDown();
        SetUp();
        testing::LogMark mark;
        uint16_t port = start(mark);
        std::optional<tcp::socket> s = connect(port);
        std::string text = local_text(*s);
        ASSERT_TRUE(testing::wait_until([&] { return is_connected(text); }));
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
        std::lock_guard lock(inbound_failures().mu);
        auto it = inbound_failures().value.find(asio::ip::make_address("127.0.0.1"));
        size_t n = it == inbound_failures().value.end() ? 0 : it->second.failures.size();
        EXPECT_EQ(n, c.failures);
    }
}

// Lowest descriptor number free now.
int lowest_free_fd() {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    return fd;
}

TEST_F(Listener, AcceptErrorIsLoggedAndAcceptingGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime opens descriptors of its own, which the lowered limit refuses.
    GTEST_SKIP() << "needs the process-wide descriptor limit to itself";
#endif
    testing::LogMark mark;
    uint16_t port = start(mark);
    tcp::socket s(io_);
    s.open(tcp::v4());
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free_fd());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    std::this_thread::sleep_for(1200ms);  // the listener meets the limit at least twice
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_FALSE(ec);
    EXPECT_TRUE(mark.wait_for("accept failed: Too many open files; accepting again"));
    EXPECT_TRUE(mark.wait_for("inbound accepted <- " + local_text(s)));
    EXPECT_TRUE(echoes(s));
    EXPECT_EQ(mark.count("listener stopped"), 0u);
}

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
    size_t before = thread_count();
    p2p_start(chain, "0.0.0.0:0");
    start_outbound_manager(chain);
    ASSERT_TRUE(mark.wait_for("listening on 0.0.0.0:"));
    std::string log = mark.since();
    uint16_t port =
        static_cast<uint16_t>(std::stoul(log.substr(log.find("listening on 0.0.0.0:") + 21)));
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
    for (const auto& r : records) {
        if (r.what == "watchdog") sync = r;
        if (r.what == "session") session = r;
    }
    ASSERT_TRUE(sync && session);
    // glibc may hand a thread the cached, larger stack of an ended one: at least 2 MiB.
    EXPECT_GE(sync->stack_bytes, NET_THREAD_STACK_BYTES);
    EXPECT_GE(session->stack_bytes, NET_THREAD_STACK_BYTES);
    EXPECT_TRUE(session->inbound);
    EXPECT_FALSE(pthread_equal(sync->thread, session->thread));
    ::unsetenv("VARNOK_PEERS_RELOAD_SECS");
}

}  // namespace
}  // namespace varnok
