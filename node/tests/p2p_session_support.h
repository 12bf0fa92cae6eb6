// Loopback set-up of the session tests: a temporary chain with the proof-of-work bypass, the
// network fixture, a host that runs peer_session on an accepted socket in its own thread and
// event loop, and a probe that speaks frames over a plain blocking socket with a bounded wait.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "chain_test_support.h"
#include "log/log.h"
#include "p2p/conn/session.h"
#include "p2p/conn/session_link.h"
#include "p2p/frames/msg.h"
#include "p2p/tables.h"
#include "p2p_loop_support.h"
#include "p2p_test_support.h"

namespace varnok::testing {

using SessionEnd = std::expected<void, NetError>;

// Runs one peer_session on the first connection accepted on 127.0.0.1; the result arrives
// once the session has ended and its peer was unregistered, as the real callers do.
class SessionHost {
public:
    SessionHost(std::shared_ptr<Chain> chain, std::string peer_addr, bool inbound = true)
        : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
          done_(result_.get_future()) {
        boost::asio::co_spawn(
            io_,
            [this, chain, peer_addr, inbound]() -> boost::asio::awaitable<void> {
                auto sock = co_await acceptor_.async_accept(boost::asio::use_awaitable);
                auto r = co_await peer_session(chain, std::move(sock), peer_addr, inbound);
                unregister_peer(peer_addr);
                result_.set_value(std::move(r));
            },
            boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~SessionHost() {
        io_.stop();
        thread_.join();
    }
    uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // The session's result, or none when it is still running after `wait`.
    std::optional<SessionEnd> result(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        if (done_.wait_for(wait) != std::future_status::ready) return std::nullopt;
        return done_.get();
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::promise<SessionEnd> result_;
    std::future<SessionEnd> done_;
    std::thread thread_;
};

// The far end of a session: whole frames over a blocking socket, every read bounded.
class Probe {
public:
    explicit Probe(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~Probe() { ::close(fd_); }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    void send_bytes(const Bytes& b) {
        size_t off = 0;
        while (off < b.size()) {
            ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    void send(const NetMsg& m) { send_bytes(*encode_frame(m)); }

    // The next whole frame, or none on end of stream, a bad frame or `wait` without bytes.
    std::optional<NetMsg> recv(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        uint8_t len[4];
        if (!read_exact(len, 4, wait)) return std::nullopt;
        uint32_t n = len[0] | len[1] << 8 | len[2] << 16 | static_cast<uint32_t>(len[3]) << 24;
        Bytes body(n);
        if (!read_exact(body.data(), n, wait)) return std::nullopt;
        auto m = decode_msg_body(body);
        if (!m) return std::nullopt;
        return *m;
    }
    // The next message of kind T, skipping others; none when the stream ends first.
    template <class T>
    std::optional<T> recv_kind(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        while (auto m = recv(wait)) {
            if (auto* t = std::get_if<T>(&*m)) return *t;
        }
        return std::nullopt;
    }
    // Whether the node closes the connection within `wait` (frames before that are skipped).
    bool closed_within(std::chrono::milliseconds wait) {
        auto end = std::chrono::steady_clock::now() + wait;
        uint8_t buf[4096];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return true;
        }
        return false;
    }
    // Our Hello, then the node's Hello and Tip; returns that Tip.
    std::optional<msg::Tip> handshake(const msg::Hello& hello) {
        send(NetMsg(hello));
        if (!recv_kind<msg::Hello>()) return std::nullopt;
        return recv_kind<msg::Tip>();
    }

private:
    bool read_exact(uint8_t* out, size_t n, std::chrono::milliseconds wait) {
        size_t got = 0;
        while (got < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
            ssize_t r = ::recv(fd_, out + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    int fd_ = -1;
};

// Network fixture plus a chain in its own folder; session timers long enough not to tick
// during a test unless the test shortens them.
class SessionFixture : public NetFixture {
protected:
    void SetUp() override {
        net_log_dir();
        NetFixture::SetUp();
        SessionTimings t;
        for (auto& tick : t.ticks) tick = std::chrono::hours(1);
        set_session_timings_for_tests(t);
        log_start_ = net_log_text().size();
    }
    void TearDown() override {
        set_session_timings_for_tests(std::nullopt);
        for (const char* v : set_vars_) ::unsetenv(v);
        NetFixture::TearDown();
    }
    void set_env(const char* name, const std::string& value) {
        ::setenv(name, value.c_str(), 1);
        set_vars_.push_back(name);
    }
    std::string new_log() const { return net_log_text().substr(log_start_); }

    static std::shared_ptr<Chain> open_chain(const TempDir& dir) {
        return Chain::open(dir.path(), test_hooks());
    }
    static void grow(Chain& chain, uint64_t n, const H256& miner, uint64_t salt = 0) {
        for (uint64_t i = 0; i < n; ++i) {
            Block b = child_block(chain, chain.tip_hash(), miner, {}, salt);
            auto r = apply_received_block(chain, std::move(b));
            ASSERT_TRUE(r) << r.error();
        }
    }

    TempDir chain_dir_{"p2p_chain"};
    std::shared_ptr<Chain> chain_ = open_chain(chain_dir_);
    Key miner_ = Key::numbered(1);
    std::vector<const char*> set_vars_;
    size_t log_start_ = 0;
};

}  // namespace varnok::testing
