// Reading and writing whole frames over an Asio stream, from a coroutine on the stream's loop.
//
//   auto m = co_await read_frame(socket, cap);      // NetMsg or NetError
//   auto ok = co_await write_frame(socket, NetMsg(msg::Ping{}));
//
// The length is checked against the cap before any body byte is read, and the body buffer is
// exactly the announced length. Only one task may write to a stream, so frames never
// interleave.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <expected>
#include <system_error>

#include "p2p/frames/msg.h"

namespace varnok {

// The kind and text of a stream error; the end of the stream is "early eof".
NetError net_error_from(const boost::system::error_code& ec);

// The body of one frame being read. A large one is mapped on its own, so that its pages go
// back to the system as soon as it is freed instead of staying with the allocator.
class FrameBody {
public:
    explicit FrameBody(size_t n);
    ~FrameBody();
    FrameBody(const FrameBody&) = delete;
    FrameBody& operator=(const FrameBody&) = delete;
    uint8_t* data() { return data_; }
    ByteView view() const { return ByteView(data_, size_); }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    bool mapped_ = false;
    Bytes small_;
};

// `frame_len`, when given, receives the frame's length on the wire (also when its body does
// not decode), for budgets that count bytes.
template <class Stream>
boost::asio::awaitable<std::expected<NetMsg, NetError>> read_frame(Stream& stream, uint64_t cap,
                                                                   DecodeCaps caps = {},
                                                                   uint64_t* frame_len = nullptr) {
    namespace asio = boost::asio;
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    uint8_t len[4];
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(len), token);
    if (ec) co_return std::unexpected(net_error_from(ec));
    auto size = check_frame_len(len, cap);
    if (!size) co_return std::unexpected(std::move(size.error()));
    FrameBody body(*size);
    auto [ec2, n2] = co_await asio::async_read(stream, asio::buffer(body.data(), *size), token);
    if (ec2) co_return std::unexpected(net_error_from(ec2));
    if (frame_len) *frame_len = sizeof len + *size;
    co_return decode_msg_body(body.view(), caps);
}

template <class Stream>
boost::asio::awaitable<std::expected<void, NetError>> write_frame(Stream& stream, const NetMsg& m) {
    namespace asio = boost::asio;
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    auto frame = encode_frame(m);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    // Length first, then the body, each completely.
    for (auto [from, to] : {std::pair<size_t, size_t>{0, 4}, {4, frame->size()}}) {
        while (from < to) {
            auto [ec, n] = co_await stream.async_write_some(
                asio::buffer(frame->data() + from, to - from), token);
            if (ec) co_return std::unexpected(net_error_from(ec));
            if (n == 0) {
                co_return std::unexpected(
                    NetError{NetErrKind::WriteZero, "failed to write whole buffer", {}});
            }
            from += n;
        }
    }
    co_return std::expected<void, NetError>{};
}

}  // namespace varnok
