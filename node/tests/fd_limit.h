// Descriptor exhaustion for tests: the process's limit lowered to the lowest free descriptor,
// so that the next socket, pipe or file fails with "Too many open files".
//
//   NoFreeDescriptors none;   // ... call what must cope ...
//   none.restore();           // before reading files again
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

namespace varnok::testing {

// Lowest descriptor number free now.
inline int lowest_free_fd() {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    return fd;
}

// UBSan's vptr check reads the vtable of a type it meets for the first time through a pipe;
// with no descriptor free that pipe fails and the check reports a valid object as one with an
// invalid vptr. A timer waited for on an event loop, which the listener's retry pause is, is
// met here first. The unwinding of an event-loop service whose construction failed cannot be
// met beforehand, so tests that starve that construction do not run under the sanitizers.
inline void meet_types_before_starving() {
    boost::asio::io_context io;
    boost::asio::steady_timer timer(io, std::chrono::milliseconds(1));
    timer.async_wait([](const boost::system::error_code&) {});
    io.run();
}

class NoFreeDescriptors {
public:
    NoFreeDescriptors() {
        meet_types_before_starving();
        ok_ = ::getrlimit(RLIMIT_NOFILE, &old_) == 0;
        rlimit tight = old_;
        tight.rlim_cur = static_cast<rlim_t>(lowest_free_fd());
        ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
    }
    ~NoFreeDescriptors() { restore(); }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

    bool ok() const { return ok_; }
    void restore() {
        if (ok_) ::setrlimit(RLIMIT_NOFILE, &old_);
        ok_ = false;
    }

private:
    rlimit old_{};
    bool ok_ = false;
};

}  // namespace varnok::testing
