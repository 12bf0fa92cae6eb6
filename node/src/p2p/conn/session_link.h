// What a session, its writer task and its block-stream tasks share on their event loop: the
// signal that the writer took a message (room in a queue) and the writer's end.
//
//   bool queued = co_await send_waiting(link, control, NetMsg(msg::Pong{}));
//
// Everything here belongs to one single-threaded loop.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "p2p/frames/msg.h"
#include "p2p/frames/writer_queue.h"

namespace varnok {

struct SessionLink {
    explicit SessionLink(const boost::asio::any_io_executor& ex) : ended(ex) {
        ended.expires_at(boost::asio::steady_timer::time_point::max());
    }
    // Waits of the tasks that wait for room in a queue; each is woken when the writer takes
    // a message or ends.
    std::vector<std::shared_ptr<boost::asio::steady_timer>> room_waiters;
    boost::asio::steady_timer ended;  // cancelled when the writer ends
    bool writer_ended = false;
    bool writer_panicked = false;
    std::expected<void, NetError> writer_result;

    void wake_room() {
        for (auto& t : room_waiters) t->cancel();
    }
};

// Fixed waits of a session: the wait for one frame, the writer's wait for the socket to take
// bytes and the four periodic timers (Tip, Ping, Peers, mempool check).
struct SessionTimings {
    std::chrono::milliseconds frame_wait{180000};
    std::chrono::milliseconds writer_idle{180000};
    std::array<std::chrono::milliseconds, 4> ticks{
        std::chrono::milliseconds(10000), std::chrono::milliseconds(30000),
        std::chrono::milliseconds(60000), std::chrono::milliseconds(90000)};
};
SessionTimings session_timings();
// Shorter waits for tests; none puts the fixed ones back. Read when a session starts.
void set_session_timings_for_tests(std::optional<SessionTimings> t);

// Queues the message, waiting for room; false once the writer has ended (the queue is then
// as good as closed and the message is dropped).
boost::asio::awaitable<bool> send_waiting(std::shared_ptr<SessionLink> link, const WriterSender& tx,
                                          NetMsg m);

}  // namespace varnok
