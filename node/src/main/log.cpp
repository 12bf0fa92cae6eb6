/*
 * Drops every ordinary log record and gives the process one way to die: a message on stderr, then
 * abort.
 */
#include "main/log.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace varnok {

// Placeholder until the rotating logger is installed: nothing is enabled.
bool log_enabled(LogLevel) { return false; }

void log_record(LogLevel, std::string_view, const char*, unsigned, std::string_view) {}

void fatal(std::string_view text, std::source_location where) {
    std::string line = "panicked at " + std::string(where.file_name()) + ":" +
                       std::to_string(where.line()) + ":" + std::to_string(where.column()) +
                       ":\n" + std::string(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    // abort need not flush stdio buffers, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

}  // namespace varnok
