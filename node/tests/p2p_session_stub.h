// Test-only stand-ins for the peer session and the three synchronisation steps, for the tests
// of the listener, the connector and the outbound manager. Include in exactly one file of a
// test program. The session registers its peer, then reads one byte at a time:
//   'E' is echoed, 'H' completes the handshake (noted, then echoed), 'Q' ends it quietly,
//   'X' ends it with invalid data, 'T' with a time-out; the end of the stream ends it with
//   the stream's error ("early eof").
// Every session and every synchronisation step is recorded with the stack size of the thread
// it ran on.
#pragma once

#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/conn/outbound.h"
#include "p2p/conn/session.h"
#include "p2p/frames/frame_io.h"
#include "p2p/frames/writer_queue.h"
#include "p2p/tables.h"

namespace varnok {
namespace testing {

struct StubRecord {
    std::string what;  // "session", "watchdog", "select", "catch_up"
    std::string addr;  // sessions only
    bool inbound = false;
    size_t stack_bytes = 0;
    pthread_t thread{};
};

inline Guarded<std::vector<StubRecord>>& stub_records() {
    static auto* r = new Guarded<std::vector<StubRecord>>;
    return *r;
}

inline std::vector<StubRecord> stub_records_copy() {
    std::lock_guard lock(stub_records().mu);
    return stub_records().value;
}

inline void stub_records_clear() {
    std::lock_guard lock(stub_records().mu);
    stub_records().value.clear();
}

inline size_t this_thread_stack() {
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return size;
}

inline void stub_record(std::string what, std::string addr = {}, bool inbound = false) {
    StubRecord r{std::move(what), std::move(addr), inbound, this_thread_stack(), pthread_self()};
    std::lock_guard lock(stub_records().mu);
    stub_records().value.push_back(std::move(r));
}

}  // namespace testing

boost::asio::awaitable<std::expected<void, NetError>> peer_session(
    std::shared_ptr<Chain>, boost::asio::ip::tcp::socket stream, std::string peer_addr,
    bool inbound) {
    namespace asio = boost::asio;
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    auto [tx, rx] = make_writer_queue(16);
    register_peer(PeerEntry{peer_addr, mono_now(), tx, inbound});
    testing::stub_record("session", peer_addr, inbound);
    for (;;) {
        char b = 0;
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(&b, 1), token);
        if (ec) co_return std::unexpected(net_error_from(ec));
        switch (b) {
            case 'H':
                note_handshake(peer_addr);
                [[fallthrough]];
            case 'E': {
                auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(&b, 1), token);
                if (wec) co_return std::unexpected(net_error_from(wec));
                break;
            }
            case 'Q':
                co_return std::expected<void, NetError>{};
            case 'X':
                co_return std::unexpected(invalid_data("bad frame"));
            case 'T':
                co_return std::unexpected(NetError{NetErrKind::TimedOut, "hello timeout", {}});
            default:
                break;
        }
    }
}

void sync_watchdog(Storage&) {
    testing::stub_record("watchdog");
}
void select_sync_source(Storage&) {
    testing::stub_record("select");
}
void sync_catch_up(Storage&) {
    testing::stub_record("catch_up");
}

}  // namespace varnok
