/*
 * Sorts Asio stream errors into NetError kinds: end of stream, timeout and broken pipe are told
 * apart, everything else becomes Io.
 */
#include "p2p/frame_io.h"

#include <boost/asio/error.hpp>

namespace varnok {

NetError net_error_from(const boost::system::error_code& ec) {
    namespace err = boost::asio::error;
    if (ec == err::eof) return NetError{NetErrKind::UnexpectedEof, "early eof", ec};
    NetErrKind kind = NetErrKind::Io;
    if (ec == err::timed_out) kind = NetErrKind::TimedOut;
    if (ec == err::broken_pipe) kind = NetErrKind::BrokenPipe;
    return NetError{kind, ec.message(), ec};
}

}  // namespace varnok
