// Serving block requests: the pacing of a session's GetBlocks and the task that streams one
// chunk of main-chain blocks followed by a closing Tip.
//
//   switch (getblocks_pacer_check(pacer, mono_now(), running, spacing, limit)) ...
//   co_spawn(ex, serve_block_stream(chain, link, bulk, control, from), handler);
//
// The pacer is plain data of one session; the stream task runs on the session's loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "p2p/conn/session_link.h"
#include "p2p/tables.h"

namespace varnok {

class Chain;

struct GetBlocksPacer {
    std::optional<Instant> last_request;
    uint32_t violations = 0;
};

enum class PacerVerdict { Serve, Ignore, Refuse };

PacerVerdict getblocks_pacer_check(GetBlocksPacer& pacer, Instant now, bool stream_running,
                                   std::chrono::milliseconds min_spacing, uint64_t max_violations);

// Blocks from `from_height` (at most one chunk) on the bulk queue, then a Tip whose locator
// starts at the last block sent; a request above the best tip gets only a Tip on the control
// queue. Ends early and silently once the writer has ended.
boost::asio::awaitable<void> serve_block_stream(std::shared_ptr<Chain> chain,
                                                std::shared_ptr<SessionLink> link,
                                                WriterSender bulk, WriterSender control,
                                                uint64_t from_height);

}  // namespace varnok
