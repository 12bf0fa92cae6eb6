// The log facade for the fuzz targets: records are dropped and fatal() aborts, which
// libFuzzer reports as a crash with the text. Stands in for log/log.cpp, whose rotating
// logger the decoders never use.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/log.h"

namespace varnok {

bool log_enabled(LogLevel) {
    return false;
}

void log_record(LogLevel, std::string_view, const char*, unsigned, std::string_view) {}

void fatal(std::string_view text, std::source_location where) {
    std::fprintf(stderr, "fatal at %s:%u: %.*s\n", where.file_name(),
                 static_cast<unsigned>(where.line()), static_cast<int>(text.size()), text.data());
    std::abort();
}

}  // namespace varnok
