// Process-wide logging facade and the single fatal-error path.
//
//   VLOG_INFO("varnok::p2p", "connected to " + addr);
//   fatal("impossible state");   // logs target "panic", then aborts
//
// Safe from any thread. Until a logger is installed, records are dropped.
#pragma once

#include <source_location>
#include <string_view>

namespace varnok {

enum class LogLevel : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

bool log_enabled(LogLevel level);
void log_record(LogLevel level, std::string_view target, const char* file, unsigned line,
                std::string_view message);

// Logs the text with target "panic" (when a logger is installed) and ends the process at once.
[[noreturn]] void fatal(std::string_view text,
                        std::source_location where = std::source_location::current());

}  // namespace varnok

#define VARNOK_LOG(level, target, msg)                                              \
    do {                                                                            \
        if (::varnok::log_enabled(level))                                           \
            ::varnok::log_record(level, target, __FILE__, __LINE__, (msg));          \
    } while (0)
#define VLOG_ERROR(target, msg) VARNOK_LOG(::varnok::LogLevel::Error, target, msg)
#define VLOG_WARN(target, msg) VARNOK_LOG(::varnok::LogLevel::Warn, target, msg)
#define VLOG_INFO(target, msg) VARNOK_LOG(::varnok::LogLevel::Info, target, msg)
#define VLOG_DEBUG(target, msg) VARNOK_LOG(::varnok::LogLevel::Debug, target, msg)
#define VLOG_TRACE(target, msg) VARNOK_LOG(::varnok::LogLevel::Trace, target, msg)
