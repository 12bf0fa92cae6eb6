// One session's block requests to its source: the height it asked from, when the peer took
// the request, and how far the answer has come. Plain data of one session, used on its loop;
// every time is passed in.
//
//   co_await sleep(requests.wait_before_next(now, spacing));
//   requests.sent(from, again, now);                    // as the GetBlocks goes out
//   bool in_chunk = requests.arrived(height, from_download, now);
//   if (auto next = requests.at_tip(common, head, asked, now)) ask from next->from
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "p2p/tables.h"

namespace varnok {

// A request of which no block arrived this long is asked again at the source's next Tip.
inline constexpr auto UNANSWERED_REQUEST_RETRY = std::chrono::seconds(5);

struct NextRequest {
    uint64_t from = 0;
    // The last request once more, nothing having come of it; otherwise the chunk is done.
    bool again = false;

    bool operator==(const NextRequest&) const = default;
};

class BlockRequests {
public:
    // How long a GetBlocks sent at `now` is to wait so that it reaches the peer no sooner after
    // the last than its pacer asks (taken to be our own `spacing`); zero when it may go now.
    // Counted from a block that answered the last request the spacing suffices; from our own
    // sending it gets a margin for delays on the way.
    Instant::duration wait_before_next(Instant now, std::chrono::milliseconds spacing) const;
    // A GetBlocks from `from` goes out at `now`; `again` when it repeats the last one (a block
    // arriving after it may answer the first).
    void sent(uint64_t from, bool again, Instant now);
    // The source has no block beyond ours: the next answer's first block marks its request.
    void caught_up() { first_block_marks_ = true; }
    // A block at `height` arrived at `now`, from the download or not. An answer starts at the
    // asked height, whether or not the download was dropped meanwhile; a block below it (say
    // one of ours relayed back) answers nothing. Whether the block belongs to the chunk.
    bool arrived(uint64_t height, bool from_download, Instant now);
    // A block of the chunk was stored, or was one this node had.
    void chunk_block(uint64_t height);
    // What the source's Tip at `now` calls for while its download runs: `common` is the height
    // the Tip's locator meets the main chain at, `head` whether its first pair does, `asked`
    // the download's requested height. None: wait for more of the chunk.
    std::optional<NextRequest> at_tip(uint64_t common, bool head, uint64_t asked,
                                      Instant now) const;

private:
    // Highest block of the current request that arrived from the download (applied or known).
    std::optional<uint64_t> chunk_last_;
    // When the last GetBlocks was sent, and the height it asked from.
    std::optional<Instant> last_sent_;
    std::optional<uint64_t> asked_from_;
    // Where the spacing of the next GetBlocks counts from: the sending of the last one (the
    // peer took it later) or the arrival of the first block that answered it (it was taken
    // before; `taken_by_answer_`).
    std::optional<Instant> taken_;
    bool taken_by_answer_ = false;
    bool first_block_marks_ = true;  // the next answer's first block sets `taken_`
};

}  // namespace varnok
