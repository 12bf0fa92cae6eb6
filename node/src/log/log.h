// Process-wide logging facade, the rotating log behind it and the single fatal-error path.
//
//   VLOG_INFO("varnok::p2p", "connected to " + addr);
//   fatal("impossible state");   // logs target "panic", then aborts
//
// Safe from any thread. Until a logger is installed, records are dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

namespace varnok {

enum class LogLevel : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

bool log_enabled(LogLevel level);
// `file` may be null (shown as "-"); a `line` of 0 means none.
void log_record(LogLevel level, std::string_view target, const char* file, unsigned line,
                std::string_view message);

// Logs the text with its source position, target "panic" (once the panic hook is installed),
// writes fatal_console_line(text) to standard error and ends the process at once, from any
// thread.
[[noreturn]] void fatal(std::string_view text,
                        std::source_location where = std::source_location::current());

// The one line a fatal error leaves on standard error: "Fatal error: " and the cause on one
// line (its lines trimmed and joined by a blank, other controls escaped), with no source
// position.
std::string fatal_console_line(std::string_view text);

// log1 never grows past this many bytes; the line that would pass it rotates first.
inline constexpr uint64_t LOG_ROTATE_BYTES = 104857600;

// Space kept allocated past the end of log1, so the last lines (a fatal error's record among
// them) still reach the file when the disk has filled up.
inline constexpr uint64_t LOG_RESERVE_BYTES = 65536;

// Filter from the text of VARNOK_LOG_LEVEL (null when unset): trimmed, lower-cased; "off",
// "error", "warn"/"warning", "debug", "trace"; anything else is info.
LogLevel log_level_from_text(const char* text);

// One log line: "[secs.mmm] LEVEL target (file:line): message\n".
std::string format_log_line(std::chrono::system_clock::time_point now, LogLevel level,
                            std::string_view target, const char* file, unsigned line,
                            std::string_view message);

// The current log file `log1` and the previous one `log2` in one directory. Every line is one
// write under the lock; before a line would take log1 past the limit, log2 is deleted, log1
// becomes log2 and a fresh log1 starts. Failures after opening are silent.
class RotLog {
public:
    // Opens (appending, creating) dir/log1; the error is the system's text.
    static std::expected<std::unique_ptr<RotLog>, std::string> open(
        const std::filesystem::path& dir, LogLevel filter,
        uint64_t rotate_bytes = LOG_ROTATE_BYTES);
    ~RotLog();
    RotLog(const RotLog&) = delete;
    RotLog& operator=(const RotLog&) = delete;

    bool enabled(LogLevel level) const;
    void log(LogLevel level, std::string_view target, const char* file, unsigned line,
             std::string_view message);
    // Lines are never held back; this only waits for a write in progress.
    void flush();

    LogLevel filter() const { return filter_; }

    // Like log, but gives up when the lock is not free within `wait` (the panic path must
    // not hang on a lock its own thread, or a stuck one, holds).
    bool log_within(std::chrono::milliseconds wait, LogLevel level, std::string_view target,
                    const char* file, unsigned line, std::string_view message);

private:
    RotLog(std::filesystem::path dir, LogLevel filter, uint64_t rotate_bytes, int fd,
           uint64_t size);
    void write_locked(const std::string& text);
    // Allocates LOG_RESERVE_BYTES past the end of log1 once less than half of it is left.
    void keep_reserve_locked();
    // Starts a fresh log1 when the new file and its reserve can be made; else keeps log1.
    void rotate_locked();

    const LogLevel filter_;
    const std::filesystem::path log1_;
    const std::filesystem::path log2_;
    const uint64_t rotate_bytes_;
    std::timed_mutex mu_;
    int fd_;                 // -1 when no file is open
    uint64_t size_;          // bytes of log1 as counted here
    uint64_t reserved_ = 0;  // log1 is allocated up to this offset
};

// Reads VARNOK_LOG_DIR (default ".") and VARNOK_LOG_LEVEL, opens log1 there and makes the
// logger the facade's. Once per process; a failure is fatal.
void install_logger();

// From now on fatal() also writes its report to the log; uncaught exceptions and other
// terminations take the same path.
void install_panic_hook();

}  // namespace varnok

#define VARNOK_LOG(level, target, msg)                                      \
    do {                                                                    \
        if (::varnok::log_enabled(level))                                   \
            ::varnok::log_record(level, target, __FILE__, __LINE__, (msg)); \
    } while (0)
#define VLOG_ERROR(target, msg) VARNOK_LOG(::varnok::LogLevel::Error, target, msg)
#define VLOG_WARN(target, msg) VARNOK_LOG(::varnok::LogLevel::Warn, target, msg)
#define VLOG_INFO(target, msg) VARNOK_LOG(::varnok::LogLevel::Info, target, msg)
#define VLOG_DEBUG(target, msg) VARNOK_LOG(::varnok::LogLevel::Debug, target, msg)
#define VLOG_TRACE(target, msg) VARNOK_LOG(::varnok::LogLevel::Trace, target, msg)
