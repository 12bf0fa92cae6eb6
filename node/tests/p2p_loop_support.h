// Support for tests that run network tasks: an event loop on a thread of its own, a log file
// the tests can read, and bounded waits.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "log/log.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace varnok::testing {

// One logger for the whole test program, in a folder of its own.
inline const TempDir& net_log_dir() {
    static TempDir* dir = [] {
        auto* d = new TempDir("p2p_log");
        ::setenv("VARNOK_LOG_DIR", d->path().c_str(), 1);
        ::setenv("VARNOK_LOG_LEVEL", "info", 1);
        install_logger();
        return d;
    }();
    return *dir;
}

inline std::string net_log_text() {
    std::ifstream in(net_log_dir().path() / "log1", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Log lines written since the mark was taken.
class LogMark {
public:
    LogMark() : start_(net_log_text().size()) {}
    std::string since() const { return net_log_text().substr(start_); }
    bool wait_for(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return wait_until([&] { return since().find(text) != std::string::npos; }, limit);
    }
    size_t count(const std::string& text) const {
        std::string s = since();
        size_t n = 0;
        for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
        return n;
    }

private:
    size_t start_;
};

// An event loop running on its own thread until the object goes; then the loop stops and is
// destroyed with every task still on it.
class LoopThread {
public:
    LoopThread() : work_(boost::asio::make_work_guard(loop_)), thread_([this] { loop_.run(); }) {}
    ~LoopThread() {
        work_.reset();
        loop_.stop();
        thread_.join();
    }
    template <class Awaitable>
    void spawn(Awaitable task) {
        boost::asio::co_spawn(loop_, std::move(task), boost::asio::detached);
    }
    boost::asio::io_context& loop() { return loop_; }

private:
    boost::asio::io_context loop_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

// A listening socket on 127.0.0.1 with a free port, used synchronously by the test.
struct LoopbackServer {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor{
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
    uint16_t port() const { return acceptor.local_endpoint().port(); }
    // The next connection, or none within `limit`.
    std::optional<boost::asio::ip::tcp::socket> accept_within(std::chrono::milliseconds limit) {
        acceptor.non_blocking(true);
        std::optional<boost::asio::ip::tcp::socket> got;
        wait_until(
            [&] {
                boost::system::error_code ec;
                boost::asio::ip::tcp::socket s(io);
                acceptor.accept(s, ec);
                if (!ec) got.emplace(std::move(s));
                return got.has_value();
            },
            limit);
        return got;
    }
};

// A port on which nothing listens (bound once, then released).
inline uint16_t closed_port() {
    LoopbackServer s;
    return s.port();
}

}  // namespace varnok::testing
