// Small helpers over raw file descriptors.
#pragma once

#include <string>
#include <string_view>

namespace varnok {

// Writes every byte, retrying short writes and EINTR; false (errno kept) on failure.
bool write_all(int fd, std::string_view text);

// The system's text for errno: "No such file or directory (os error 2)".
std::string os_error_text(int err);

// write_all, fatal on failure ("failed printing to {name}: {error}").
void write_fd_or_die(int fd, std::string_view name, std::string_view text);

}  // namespace varnok
