#include "miner/console_out.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "log/log.h"

namespace varnok {

void print_or_die(std::FILE* stream, std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() ||
        std::fflush(stream) != 0) {
        const char* name = stream == stderr ? "stderr" : "stdout";
        fatal(std::string("failed printing to ") + name + ": " + std::strerror(errno));
    }
}

}  // namespace varnok
