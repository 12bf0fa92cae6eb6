#include "p2p/sync/requests.h"

#include <algorithm>

namespace varnok {

Instant::duration BlockRequests::wait_before_next(Instant now,
                                                  std::chrono::milliseconds spacing) const {
    if (!taken_) return Instant::duration::zero();
    const auto gap = taken_by_answer_ ? spacing + std::chrono::milliseconds(1)
                                      : spacing + spacing / 8 + std::chrono::milliseconds(5);
    if (now < *taken_ || now - *taken_ >= gap) return Instant::duration::zero();
    return gap - (now - *taken_);
}

void BlockRequests::sent(uint64_t from, bool again, Instant now) {
    chunk_last_.reset();
    last_sent_ = taken_ = now;
    asked_from_ = from;
    taken_by_answer_ = false;
    first_block_marks_ = !again;
}

bool BlockRequests::arrived(uint64_t height, bool from_download, Instant now) {
    if (first_block_marks_ && asked_from_ && height == *asked_from_) {
        taken_ = now;
        taken_by_answer_ = true;
        first_block_marks_ = false;
    }
    return from_download && asked_from_ && height >= *asked_from_;
}

void BlockRequests::chunk_block(uint64_t height) {
    chunk_last_ = std::max(chunk_last_.value_or(0), height);
}

std::optional<NextRequest> BlockRequests::at_tip(uint64_t common, bool head, uint64_t asked,
                                                 Instant now) const {
    // The chunk is in: the source gets our tip once per chunk rather than after every block.
    if (common >= asked && head) return NextRequest{common + 1, false};
    // The chunk went onto a branch that forks below it: carry on after its last block.
    if (common < asked && chunk_last_ && *chunk_last_ >= asked) {
        return NextRequest{*chunk_last_ + 1, false};
    }
    // Nothing came of the request (it may have been ignored): ask again.
    if (!chunk_last_ && last_sent_ && now >= *last_sent_ &&
        now - *last_sent_ >= UNANSWERED_REQUEST_RETRY) {
        return NextRequest{asked, true};
    }
    return std::nullopt;
}

}  // namespace varnok
