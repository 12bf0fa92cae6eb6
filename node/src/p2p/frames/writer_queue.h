// Bounded queue of messages from any number of senders to one writer task.
//
//   auto [tx, rx] = make_writer_queue(1024);
//   tx.try_send(NetMsg(msg::Ping{}));             // any thread, never waits
//   while (auto m = co_await rx.receive()) ...    // on the writer's loop
//
// Every copy of a WriterSender is one sender. The queue closes when the last sender is gone;
// the receiver then still gets what was queued before, and after that nothing. try_send is
// safe from any thread; the receiver belongs to one task on one event loop. When that loop is
// destroyed while the receiver waits, the waiting task is destroyed with it and later sends
// only queue.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "p2p/frames/msg.h"

namespace varnok {

namespace detail {

class WriterQueueCore : public std::enable_shared_from_this<WriterQueueCore> {
public:
    using Handler = boost::asio::any_completion_handler<void(std::optional<NetMsg>)>;

    explicit WriterQueueCore(size_t capacity) : capacity_(capacity) {}

    bool try_send(NetMsg&& m);
    std::optional<NetMsg> try_receive();
    // `work` keeps the receiver's loop running while it waits.
    void start_receive(Handler h, boost::asio::any_io_executor work);
    void add_sender();
    void drop_sender();
    size_t size();
    bool closed();
    // The receiver's loop is being destroyed: drop the waiting receive without running it.
    void loop_gone();

private:
    void complete(Handler h, const boost::asio::any_io_executor& ex, std::optional<NetMsg> v);

    std::mutex mu_;
    const size_t capacity_;
    std::deque<NetMsg> items_;
    size_t senders_ = 0;
    bool closed_ = false;
    std::optional<Handler> waiter_;
    boost::asio::any_io_executor waiter_work_;
    bool loop_gone_ = false;
    bool watched_ = false;  // registered with the receiver loop's WriterQueueService
};

// Tells the queues waiting on a loop when the loop shuts down.
class WriterQueueService : public boost::asio::execution_context::service {
public:
    using key_type = WriterQueueService;
    static inline boost::asio::execution_context::id id;
    explicit WriterQueueService(boost::asio::execution_context& ctx) : service(ctx) {}
    // False once the loop is shutting down.
    bool watch(const std::shared_ptr<WriterQueueCore>& core);

private:
    void shutdown() override;
    std::mutex mu_;
    std::vector<std::weak_ptr<WriterQueueCore>> cores_;
    bool down_ = false;
};

}  // namespace detail

class WriterSender {
public:
    WriterSender() = default;
    explicit WriterSender(std::shared_ptr<detail::WriterQueueCore> core);
    WriterSender(const WriterSender& other);
    WriterSender(WriterSender&& other) noexcept = default;
    WriterSender& operator=(const WriterSender& other);
    WriterSender& operator=(WriterSender&& other) noexcept;
    ~WriterSender();

    // Queues the message unless the queue is full or closed (then false, message dropped).
    bool try_send(NetMsg m) const;
    explicit operator bool() const { return core_ != nullptr; }

private:
    void release();
    std::shared_ptr<detail::WriterQueueCore> core_;
};

class WriterReceiver {
public:
    explicit WriterReceiver(std::shared_ptr<detail::WriterQueueCore> core)
        : core_(std::move(core)) {}

    // The next message, or none once the queue is closed and empty.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto receive(Token&& token = {}) {
        return boost::asio::async_initiate<Token, void(std::optional<NetMsg>)>(
            [core = core_](auto handler) {
                boost::asio::any_io_executor work =
                    boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
                core->start_receive(std::move(handler), std::move(work));
            },
            token);
    }
    std::optional<NetMsg> try_receive() { return core_->try_receive(); }
    size_t size() { return core_->size(); }
    bool closed() { return core_->closed(); }

private:
    std::shared_ptr<detail::WriterQueueCore> core_;
};

std::pair<WriterSender, WriterReceiver> make_writer_queue(size_t capacity);

}  // namespace varnok
