/*
 * Answers a peer's block requests in two steps. The pacer judges a request by the time since the
 * one before; the stream then reads main-chain blocks one at a time and queues each through a send
 * that waits while the queue is full. The closing Tip goes through the same bulk queue, so it
 * follows the chunk's blocks. The session link carries the state shared with the writer: its end
 * and the timers of waiting sends.
 */
#include "p2p/sync/stream.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "chain/chain.h"
#include "p2p/net_log.h"
#include "p2p/sync/sync.h"
#include "p2p/tunables.h"

namespace varnok {

boost::asio::awaitable<bool> send_waiting(std::shared_ptr<SessionLink> link, const WriterSender& tx,
                                          NetMsg m) {
    namespace asio = boost::asio;
    auto room = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    for (;;) {
        if (link->writer_ended) co_return false;
        if (tx.try_send(m)) co_return true;
        // Full: wait until the writer takes something (or a short while, whichever is first).
        room->expires_after(std::chrono::milliseconds(200));
        // Listed only for the length of one wait and erased right after, so retries do not pile up
        // entries.
        link->room_waiters.push_back(room);
        co_await room->async_wait(asio::as_tuple(asio::use_awaitable));
        std::erase(link->room_waiters, room);
        auto state = co_await asio::this_coro::cancellation_state;
        // The wait's error comes back as a value, so a wake-up by the writer and a cancelled task
        // look alike; only the cancellation state tells them apart.
        if (state.cancelled() != asio::cancellation_type::none) co_return false;
    }
}

PacerVerdict getblocks_pacer_check(GetBlocksPacer& pacer, Instant now, bool stream_running,
                                   std::chrono::milliseconds min_spacing, uint64_t max_violations) {
    bool spaced = !pacer.last_request || now < *pacer.last_request ||
                  now - *pacer.last_request >= min_spacing;
    // Moves on hurried requests too: with a spacing of 1000 ms, requests at 0, 600 and 1200 ms
    // make two violations in a row. A limit of 3 ignores both and refuses a third; one spaced
    // request clears the count.
    pacer.last_request = now;
    if (!spaced) {
        if (pacer.violations < std::numeric_limits<uint32_t>::max()) ++pacer.violations;
        return pacer.violations < max_violations ? PacerVerdict::Ignore : PacerVerdict::Refuse;
    }
    pacer.violations = 0;
    return stream_running ? PacerVerdict::Ignore : PacerVerdict::Serve;
}

boost::asio::awaitable<void> serve_block_stream(std::shared_ptr<Chain> chain,
                                                std::shared_ptr<SessionLink> link,
                                                WriterSender bulk, WriterSender control,
                                                uint64_t from_height) {
    Storage& store = chain->store();
    uint64_t top = best_tip_of(store).first;
    if (from_height > top) {
        NetMsg tip(best_tip_msg(store));
        co_await send_waiting(link, control, std::move(tip));
        co_return;
    }
    control = WriterSender();  // only the bulk queue is used from here on
    uint64_t chunk = stream_blocks_chunk();
    // The first test keeps the sum from wrapping. From 101 with a chunk of 50 and a top of 120,
    // last is min(120, 150) = 120.
    uint64_t last = from_height > std::numeric_limits<uint64_t>::max() - (chunk - 1)
                        ? top
                        : std::min(top, from_height + chunk - 1);
    uint64_t sent = from_height == 0 ? 0 : from_height - 1;
    for (uint64_t h = from_height; h <= last; ++h) {
        std::optional<Block> block;
        if (auto hash = store.get_main_hash_at_or_absent(h))
            block = store.get_block_by_hash_or_absent(*hash);
        if (!block) block = store.load_block_or_absent(h);
        if (!block) {
            P2P_WARN("cannot serve block stream: missing canonical block height=" +
                     std::to_string(h) + " tip=" + std::to_string(top));
            break;
        }
        NetMsg m(msg::Block{std::move(*block)});
        block.reset();
        bool queued = co_await send_waiting(link, bulk, std::move(m));
        if (!queued) co_return;
        sent = h;
    }
    // Read again, since the chain may have moved while the sends waited.
    auto [height, hash] = best_tip_of(store);
    // A request from 101 starts with sent at 100; still 100 here means no block went out, and the
    // locator starts at the tip instead.
    if (sent < from_height) sent = height;
    NetMsg closing(msg::Tip{height, hash, build_locator(store, sent)});
    co_await send_waiting(link, bulk, std::move(closing));
}

}  // namespace varnok
