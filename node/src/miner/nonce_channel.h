// A multi-producer channel of nonces from hashing workers to the thread that runs their job.
// The receiver learns when every sender has gone. A channel may be bounded: past its
// capacity a send is dropped and counted.
//
//   auto ch = std::make_shared<NonceChannel>();
//   ch->add_sender();                      // once per worker, before it starts
//   ch->send(nonce); ch->drop_sender();    // worker
//   auto r = ch->recv_for(50ms);           // runner: Got, Timeout or Closed
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>

namespace varnok {

class NonceChannel {
public:
    explicit NonceChannel(size_t capacity = std::numeric_limits<size_t>::max())
        : capacity_(capacity) {}

    enum class Recv { Got, Timeout, Closed };

    void add_sender() {
        std::lock_guard lk(mu_);
        ++senders_;
    }
    void drop_sender() {
        std::lock_guard lk(mu_);
        if (senders_ > 0 && --senders_ == 0) cv_.notify_all();
    }
    // False when the nonce was dropped because the channel is full.
    bool send(uint64_t nonce) {
        std::lock_guard lk(mu_);
        if (queue_.size() >= capacity_) {
            ++dropped_;
            return false;
        }
        queue_.push_back(nonce);
        cv_.notify_one();
        return true;
    }
    // Waits up to `wait` for a nonce; Closed when none is queued and no sender is left.
    Recv recv_for(std::chrono::nanoseconds wait, uint64_t& out) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, wait, [&] { return !queue_.empty() || senders_ == 0; });
        if (!queue_.empty()) {
            out = queue_.front();
            queue_.pop_front();
            return Recv::Got;
        }
        return senders_ == 0 ? Recv::Closed : Recv::Timeout;
    }
    std::optional<uint64_t> try_recv() {
        std::lock_guard lk(mu_);
        if (queue_.empty()) return std::nullopt;
        uint64_t v = queue_.front();
        queue_.pop_front();
        return v;
    }
    uint64_t dropped() const {
        std::lock_guard lk(mu_);
        return dropped_;
    }

private:
    const size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<uint64_t> queue_;
    size_t senders_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace varnok
