/*
 * Hands messages from senders on any thread to one receiver, either straight into its waiting
 * handler or through a bounded deque. One mutex per queue guards the deque, the sender count and
 * the parked handler. A receive that finds nothing parks its handler; a send, the last sender's
 * departure or the loop's shutdown takes it out under the lock, so it is used at most once. The
 * first receive that has to wait registers the queue with a service of its event loop, whose
 * shutdown reaches the queue that way.
 */
#include "p2p/frames/writer_queue.h"

#include <boost/asio/post.hpp>

namespace varnok {

namespace detail {

// Posting instead of calling means the handler does not run inside the sender's call or under the
// queue's lock. The lambda is mutable because handler and value are moved out when it runs.
void WriterQueueCore::complete(Handler h, const boost::asio::any_io_executor& ex,
                               std::optional<NetMsg> v) {
    boost::asio::post(
        ex, [h = std::move(h), v = std::move(v)]() mutable { std::move(h)(std::move(v)); });
}

bool WriterQueueCore::try_send(NetMsg&& m) {
    std::unique_lock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    // A parked handler implies an empty deque, so handing the message over directly keeps the
    // order. The capacity test comes first: with capacity 0 a send fails even while a receive
    // waits.
    if (waiter_) {
        Handler h = std::move(*waiter_);
        // Moving from an optional leaves it engaged; without the reset the next send would take an
        // empty handler.
        waiter_.reset();
        auto work = std::move(waiter_work_);
        lock.unlock();
        complete(std::move(h), work, std::move(m));
        return true;
    }
    items_.push_back(std::move(m));
    return true;
}

std::optional<NetMsg> WriterQueueCore::try_receive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    NetMsg m = std::move(items_.front());
    items_.pop_front();
    return m;
}

void WriterQueueCore::start_receive(Handler h, boost::asio::any_io_executor work) {
    std::unique_lock lock(mu_);
    if (!items_.empty()) {
        NetMsg m = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        complete(std::move(h), work, std::move(m));
    } else if (closed_) {
        lock.unlock();
        complete(std::move(h), work, std::nullopt);
    } else if (loop_gone_) {
        return;  // h goes without running, as everything else of that loop
    } else {
        if (!watched_) {
            // Set before the lock is released, so the queue registers once. The service's lock is
            // then taken without holding this one.
            watched_ = true;
            lock.unlock();
            auto& ctx = boost::asio::query(work, boost::asio::execution::context);
            bool alive =
                boost::asio::use_service<WriterQueueService>(ctx).watch(shared_from_this());
            lock.lock();
            if (!alive) {
                loop_gone_ = true;
                return;
            }
            // A send or the close may have come while the lock was free.
            if (!items_.empty() || closed_) {
                std::optional<NetMsg> v;
                if (!items_.empty()) {
                    v = std::move(items_.front());
                    items_.pop_front();
                }
                lock.unlock();
                complete(std::move(h), work, std::move(v));
                return;
            }
        }
        waiter_ = std::move(h);
        waiter_work_ = std::move(work);
    }
}

void WriterQueueCore::loop_gone() {
    std::optional<Handler> h;
    boost::asio::any_io_executor work;
    {
        std::lock_guard lock(mu_);
        loop_gone_ = true;
        h.swap(waiter_);
        work = std::move(waiter_work_);
    }
    // h is destroyed here, outside the lock: the waiting task's frame may drop senders.
}

bool WriterQueueService::watch(const std::shared_ptr<WriterQueueCore>& core) {
    std::lock_guard lock(mu_);
    if (down_) return false;
    std::erase_if(cores_, [](const auto& w) { return w.expired(); });
    cores_.push_back(core);
    return true;
}

void WriterQueueService::shutdown() {
    std::vector<std::weak_ptr<WriterQueueCore>> cores;
    {
        std::lock_guard lock(mu_);
        down_ = true;
        // Taken out first, so that loop_gone, which can destroy a waiting task, runs without the
        // service's lock.
        cores.swap(cores_);
    }
    for (const auto& w : cores) {
        if (auto core = w.lock()) core->loop_gone();
    }
}

void WriterQueueCore::add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
}

void WriterQueueCore::drop_sender() {
    std::unique_lock lock(mu_);
    if (--senders_ != 0) return;
    closed_ = true;
    // Queued messages stay for later receives; a parked handler means there are none, so it gets
    // the end at once.
    if (!waiter_) return;
    Handler h = std::move(*waiter_);
    waiter_.reset();
    auto work = std::move(waiter_work_);
    lock.unlock();
    complete(std::move(h), work, std::nullopt);
}

size_t WriterQueueCore::size() {
    std::lock_guard lock(mu_);
    return items_.size();
}

bool WriterQueueCore::closed() {
    std::lock_guard lock(mu_);
    return closed_;
}

}  // namespace detail

WriterSender::WriterSender(std::shared_ptr<detail::WriterQueueCore> core) : core_(std::move(core)) {
    if (core_) core_->add_sender();
}

WriterSender::WriterSender(const WriterSender& other) : WriterSender(other.core_) {}

WriterSender& WriterSender::operator=(const WriterSender& other) {
    if (this != &other) {
        WriterSender copy(other);
        *this = std::move(copy);
    }
    return *this;
}

WriterSender& WriterSender::operator=(WriterSender&& other) noexcept {
    if (this != &other) {
        release();
        // The moved-from pointer is null, so the sender count passes over unchanged and the
        // other's destructor drops nothing.
        core_ = std::move(other.core_);
    }
    return *this;
}

WriterSender::~WriterSender() {
    release();
}

void WriterSender::release() {
    if (core_) core_->drop_sender();
    core_.reset();
}

bool WriterSender::try_send(NetMsg m) const {
    return core_ && core_->try_send(std::move(m));
}

std::pair<WriterSender, WriterReceiver> make_writer_queue(size_t capacity) {
    auto core = std::make_shared<detail::WriterQueueCore>(capacity);
    return {WriterSender(core), WriterReceiver(core)};
}

}  // namespace varnok
