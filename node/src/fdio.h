// Small helpers over raw file descriptors.
#pragma once

#include <string_view>

namespace varnok {

// Writes every byte, retrying short writes and EINTR; false (errno kept) on failure.
bool write_all(int fd, std::string_view text);

}  // namespace varnok
