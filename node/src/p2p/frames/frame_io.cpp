/*
 * Provides the buffer a frame body is read into, from the heap or from its own mapping, and sorts
 * stream errors into NetError kinds.
 */
#include "p2p/frames/frame_io.h"

#include <sys/mman.h>

#include <boost/asio/error.hpp>
#include <new>

namespace varnok {

namespace {
// Bodies from this size on get a mapping of their own.
constexpr size_t MAPPED_BODY_BYTES = 1 << 20;
}  // namespace

FrameBody::FrameBody(size_t n) : size_(n) {
    // A body of exactly 1 MiB is already mapped; small_ then stays empty.
    if (n >= MAPPED_BODY_BYTES) {
        void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<uint8_t*>(p);
        mapped_ = true;
        return;
    }
    small_.resize(n);
    data_ = small_.data();
}

FrameBody::~FrameBody() {
    // munmap needs the length given to mmap, so size_ must not change in between.
    if (mapped_) ::munmap(data_, size_);
}

NetError net_error_from(const boost::system::error_code& ec) {
    namespace err = boost::asio::error;
    if (ec == err::eof) return NetError{NetErrKind::UnexpectedEof, "early eof", ec};
    NetErrKind kind = NetErrKind::Io;
    if (ec == err::timed_out) kind = NetErrKind::TimedOut;
    if (ec == err::broken_pipe) kind = NetErrKind::BrokenPipe;
    return NetError{kind, ec.message(), ec};
}

}  // namespace varnok
