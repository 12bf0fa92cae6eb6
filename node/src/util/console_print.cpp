#include "util/console_print.h"

#include <unistd.h>

#include "util/fdio.h"

namespace varnok {

void print_or_die(std::FILE* stream, std::string_view text) {
    // Whatever the stream holds goes first, so lines keep their order.
    std::fflush(stream);
    write_fd_or_die(::fileno(stream), stream == stderr ? "stderr" : "stdout", text);
}

}  // namespace varnok
