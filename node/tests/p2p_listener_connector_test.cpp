// The listener and the outbound connector with the real peer session: a frame-speaking probe
// against the listener, and two in-process nodes (a listener's and a connector's loop, each
// with its own chain) that shake hands with each other.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <functional>

#include "p2p/conn/connector.h"
#include "p2p/conn/handshake.h"
#include "p2p/conn/listener.h"
#include "p2p/peers/books.h"
#include "p2p_loop_support.h"
#include "p2p_session_support.h"

namespace varnok {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::Probe;

constexpr const char* ADVERTISED = "198.51.100.4:1111";

class ListenerConnector : public testing::SessionFixture {
protected:
    void SetUp() override {
        testing::SessionFixture::SetUp();
        set_env("VARNOK_UPNP", "0");
        set_env("VARNOK_SELF_ADDR", ADVERTISED);
    }
    void TearDown() override {
        connector_loop_.reset();
        listener_loop_.reset();
        testing::SessionFixture::TearDown();
    }

    bool logged(const std::string& text, std::chrono::milliseconds limit = 10s) const {
        return testing::wait_until([&] { return new_log().find(text) != std::string::npos; },
                                   limit);
    }
    size_t count(const std::string& text) const {
        std::string log = new_log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }

    // Starts the listener of the first node on a port of the system's choice; returns the
    // port once the advertised address is settled.
    uint16_t start_listener() {
        listener_loop_.emplace();
        listener_loop_->spawn(listener_task("0.0.0.0:0", chain_));
        EXPECT_TRUE(logged("listening on 0.0.0.0:"));
        std::string log = new_log();
        uint16_t port =
            static_cast<uint16_t>(std::stoul(log.substr(log.find("listening on 0.0.0.0:") + 21)));
        EXPECT_TRUE(testing::wait_until([] { return self_addr_get().has_value(); }));
        return port;
    }
    // The second node dials `addr` with its own chain.
    void start_connector(const std::string& addr) {
        connector_loop_.emplace();
        asio::post(connector_loop_->loop(), [this, addr] {
            ASSERT_TRUE(
                spawn_outbound_connector(connector_loop_->loop().get_executor(), chain2_, addr));
        });
    }

    // Keys of the registered peers with the given direction.
    static std::vector<std::string> peers(bool inbound) {
        std::lock_guard lock(peer_registry().mu);
        std::vector<std::string> out;
        for (const auto& [key, e] : peer_registry().value)
            if (e.inbound == inbound) out.push_back(key);
        return out;
    }
    // The one inbound peer, once there is exactly one.
    static std::string the_inbound_peer() {
        std::vector<std::string> in;
        EXPECT_TRUE(testing::wait_until([&] { return (in = peers(true)).size() == 1; }));
        return in.empty() ? std::string() : in[0];
    }
    static bool tip_known(const std::string& peer) {
        std::lock_guard lock(sync_state().mu);
        return sync_state().value.tips.contains(peer);
    }
    static size_t failures_of_loopback() {
        std::lock_guard lock(inbound_failures().mu);
        auto it = inbound_failures().value.find(asio::ip::make_address("127.0.0.1"));
        return it == inbound_failures().value.end() ? 0 : it->second.failures.size();
    }
    static std::optional<PeerTrueInfo> record(const std::string& addr) {
        auto& book = peer_true_book();
        std::lock_guard lock(book.mu);
        load_peerstrue(book.value);
        for (const auto& r : book.value.data.records)
            if (r.addr == addr) return r;
        return std::nullopt;
    }

    testing::TempDir chain2_dir_{"p2p_chain2"};
    std::shared_ptr<Chain> chain2_ = open_chain(chain2_dir_);
    std::optional<testing::LoopThread> listener_loop_;
    std::optional<testing::LoopThread> connector_loop_;
};

TEST_F(ListenerConnector, InboundSessionsAreRegisteredAndTheirEndsNoted) {
    struct Case {
        const char* name;
        const char* hello_timeout;              // VARNOK_HELLO_TIMEOUT_SECS, null: default
        std::function<void(Probe&)> after_tip;  // what the probe does after the node's Tip
        const char* ended;                      // the warning's error text, null: none
        size_t failures;                        // inbound failures noted for 127.0.0.1
    };
    const Case cases[] = {
        {"handshake, then the probe leaves", nullptr,
         [](Probe& p) {
             p.send(NetMsg(own_hello()));
             EXPECT_TRUE(p.recv_kind<msg::Peers>());
         },
         nullptr, 0},
        {"wrong network", nullptr,
         [](Probe& p) {
             msg::Hello h = own_hello();
             h.network_id = 1;
             p.send(NetMsg(h));
         },
         "wrong network", 1},
        {"silent past the hello time-out", "1", [](Probe&) {}, "hello timeout", 1},
        // Hanging up before the handshake counts, so a storm of such connections is banned.
        {"gone before its hello", nullptr, [](Probe&) {}, "early eof", 1},
    };
    grow(*chain_, 2, miner_.addr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.hello_timeout) set_env("VARNOK_HELLO_TIMEOUT_SECS", c.hello_timeout);
        uint16_t port = start_listener();
        auto probe = std::make_unique<Probe>(port);

        auto hello = probe->recv_kind<msg::Hello>();
        ASSERT_TRUE(hello);
        EXPECT_EQ(hello->listen_addr, ADVERTISED);  // the address the listener settled
        auto tip = probe->recv_kind<msg::Tip>();
        ASSERT_TRUE(tip);
        EXPECT_EQ(tip->hash, chain_->tip_hash());

        const std::string key = the_inbound_peer();
        EXPECT_TRUE(key.starts_with("127.0.0.1:")) << key;
        EXPECT_TRUE(logged("inbound accepted <- " + key));
        EXPECT_TRUE(peers(false).empty());

        c.after_tip(*probe);
        if (!c.ended) {
            // Still registered while the probe holds the connection.
            EXPECT_TRUE(is_connected(key));
            probe.reset();
        } else if (std::string(c.ended) == "early eof") {
            probe.reset();
        }
        ASSERT_TRUE(testing::wait_until([&] { return !is_connected(key); }));
        if (c.ended) {
            EXPECT_TRUE(logged("inbound session " + key + " ended: " + c.ended));
        } else {
            EXPECT_EQ(count("inbound session "), 0u);
        }
        EXPECT_EQ(failures_of_loopback(), c.failures);
    }
}

TEST_F(ListenerConnector, TwoNodesShakeHandsAndEachEndUnregisters) {
    struct Case {
        const char* name;
        bool listener_stops;  // else the connector's node stops
    };
    for (Case c : {Case{"connector's node stops", false}, Case{"listener's node stops", true}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        set_env("VARNOK_RECONNECT_BACKOFFS", "1");
        uint16_t port = start_listener();
        const std::string dialled = "localhost:" + std::to_string(port);
        start_connector(dialled);

        ASSERT_TRUE(logged("outbound connected -> " + dialled));
        const std::string inbound = the_inbound_peer();
        EXPECT_TRUE(logged("inbound accepted <- " + inbound));
        // The session registers its peer just after the connect is logged.
        ASSERT_TRUE(testing::wait_until([&] { return !peers(false).empty(); }));
        EXPECT_EQ(peers(false), std::vector<std::string>{dialled});
        // Each side took the other's Tip, which only a finished handshake lets through.
        ASSERT_TRUE(testing::wait_until([&] { return tip_known(dialled) && tip_known(inbound); }));
        // The dialling side records the peer it reached.
        ASSERT_TRUE(testing::wait_until([&] { return record(dialled).has_value(); }));
        EXPECT_EQ(record(dialled)->ok, 1u);

        // Frames still in flight when a side closes may turn its end into a reset, which
        // counts as no inbound failure and leads to a redial all the same.
        std::this_thread::sleep_for(500ms);
        if (c.listener_stops) {
            listener_loop_.reset();  // its sessions go with its loop
            ASSERT_TRUE(testing::wait_until([&] { return !is_connected(dialled); }));
            EXPECT_TRUE(logged("connect " + dialled + " failed: Connection refused"));
        } else {
            connector_loop_.reset();
            ASSERT_TRUE(testing::wait_until([&] { return !is_connected(inbound); }));
            EXPECT_EQ(failures_of_loopback(), 0u);
        }
        EXPECT_EQ(count("outbound connected -> "), 1u);
        EXPECT_EQ(count("inbound accepted <- "), 1u);
    }
}

TEST_F(ListenerConnector, RefusedOutboundHandshakeCountsAsAFailedConnect) {
    set_env("VARNOK_RECONNECT_BACKOFFS", "30");
    testing::LoopbackServer server;
    const std::string dialled = "localhost:" + std::to_string(server.port());
    {
        auto& book = peer_true_book();
        std::lock_guard lock(book.mu);
        load_peerstrue(book.value);
        book.value.data.records.push_back(PeerTrueInfo{dialled, 0, 1, 1, 0});
        save_peerstrue(book.value);
    }
    start_connector(dialled);
    auto conn = server.accept_within(5s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(testing::wait_until([&] { return is_connected(dialled); }));
    {
        std::lock_guard lock(peer_registry().mu);
        EXPECT_FALSE(peer_registry().value.at(dialled).inbound);
    }
    msg::Hello h = own_hello();
    h.network_id = 1;
    asio::write(*conn, asio::buffer(*encode_frame(NetMsg(h))));
    EXPECT_TRUE(logged("outbound session " + dialled + " ended: wrong network"));
    ASSERT_TRUE(testing::wait_until([&] { return !is_connected(dialled); }));
    ASSERT_TRUE(record(dialled));
    EXPECT_EQ(record(dialled)->fails_in_row, 1);
    EXPECT_FALSE(server.accept_within(1500ms));  // waits its back-off
}

}  // namespace
}  // namespace varnok
