/*
 * Pushes text through write(2) until nothing is left, and turns an errno value into the wording of
 * a fatal message.
 */
#include "util/fdio.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/log.h"

namespace varnok {

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A short write is no failure: of 10 bytes with n = 4, the other 6 go in the next turn.
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

void write_fd_or_die(int fd, std::string_view name, std::string_view text) {
    if (!write_all(fd, text)) {
        fatal("failed printing to " + std::string(name) + ": " + os_error_text(errno));
    }
}

}  // namespace varnok
